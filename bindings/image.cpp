// The SDL_image module's glue: Load through SDL_image, SavePNG through the
// PNG writer. It keeps no state of its own besides being open; Surfaces are
// the SDL module's.
#include "image.h"

#include <SDL_image.h>

#include "png_writer.h"
#include "sdl.h"

namespace {

bool open_flag = false;

const OSK_constant kConstants[] = {
    {"COMPRESS_OFF", 0}, {"COMPRESS_MAX", 9}, {"COMPRESS_DEFAULT", kPngCompressDefault}, {"UPSIDEDOWN", kPngUpsideDown},
    {nullptr, 0},
};

int image_Load(OSK_vm* vm) {
  const char* name = osk_value_text(osk_arg(vm, 0));
  if (!name) return XNEEDSTRING;
  SDL_Surface* s = IMG_Load(name);
  if (!s) return XDEVICEERROR;
  if (int code = sdl_surface_new(vm, s, osk_result(vm))) {
    SDL_FreeSurface(s);
    return code;
  }
  return XNONE;
}

int image_SavePNG(OSK_vm* vm) {
  const char* name = osk_value_text(osk_arg(vm, 0));
  if (!name) return XNEEDSTRING;
  SDL_Surface* s;
  if (int code = sdl_surface_arg(osk_arg(vm, 1), XCANTWRITE, &s)) return code;
  int flags = vm->argc > 2 ? osk_value_to_int(osk_arg(vm, 2)) : kPngCompressDefault;
  return png_save_file(name, s, flags) == 0 ? XNONE : XCANTWRITE;
}

int unload(OSK_module*, int closing, void*) {
  if (!closing) return XREFUSE;
  open_flag = false;
  return XNONE;
}

}  // namespace

int image_module_init(OSK_vm* vm) {
  if (open_flag) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "SDL_image", unload, nullptr);
  if (!m) return XMODULEINIT;
  bool ok = osk_export_cfunction(m, 1, "Load", 1, 0, 0, image_Load) &&
            osk_export_cfunction(m, 0, "SavePNG", 2, 1, 0, image_SavePNG) &&
            osk_export_constants(m, kConstants) == XNONE;
  // In the module table either way: its unload runs when the runtime closes.
  open_flag = ok;
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
