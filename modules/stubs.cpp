// Start-up seams for modules that are not built yet.
#include "modules.h"

int osk_math_init(OSK_vm*) { return XNONE; }
int osk_io_init(OSK_vm*) { return XNONE; }
int osk_dir_init(OSK_vm*) { return XNONE; }
int osk_dsp_init(OSK_vm*) { return XNONE; }

void osk_vector_register(OSK_vm* vm) {
  static const char* const kNames[] = {"vector",     "vector_u8",  "vector_s8", "vector_u16", "vector_s16",
                                       "vector_u32", "vector_s32", "vector_f",  "vector_d"};
  for (int id = CVECTOR; id <= CVECTOR_D; id++) {
    osk_register_class(vm, id, kNames[id - CVECTOR], id == CVECTOR ? COBJECT : CVECTOR, nullptr, nullptr, nullptr);
  }
}

OSK_vector* osk_vector_new(OSK_vm*, int, int) { return nullptr; }

