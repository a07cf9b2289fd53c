// The `trinx` script module: the host's version.
#include <initializer_list>

#include "trinx.h"

// Answers the host's version as an array of three integers: major, minor, micro. If an append
// fails, the array is released and the append's code is returned.
static int trinx_version(OSK_vm* vm) {
  OSK_array* a = osk_array_new(vm, 3);
  if (!a) return XMEMORY;
  for (int part : {kTrinxMajor, kTrinxMinor, kTrinxMicro}) {
    OSK_value v = osk_int(part);
    if (int code = osk_array_append(a, &v)) {
      osk_object_release(a);
      return code;
    }
  }
  *osk_result(vm) = osk_objref(a);
  return XNONE;
}

int trinx_module_init(OSK_vm* vm) {
  OSK_module* m = osk_create_module(vm, "trinx", osk_unload_at_close, nullptr);
  if (!m) return XMODULEINIT;
  // The export call answers a bool, so it is turned into an exception code here; the module is
  // released on both paths.
  int code = osk_export_cfunction(m, 1, "version", 0, 0, 0, trinx_version) ? XNONE : XMODULEINIT;
  osk_release(m);
  return code;
}
