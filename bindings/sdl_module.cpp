// The SDL module's registration: its classes, functions and constants, in
// the order scripts and listings see them, and its unload.
#include "sdl_module.h"

// The one instance of the module's state, shared by its files. Because there is one,
// sdl_module_init refuses a second module while `open` is set.
SdlModule sdl_state;

namespace {

// Each entry comes from sdl_constants.def through X. The null entry ends the list for
// osk_export_constants.
const OSK_constant kConstants[] = {
#define X(name, value) {#name, static_cast<int32_t>(value)},
#include "sdl_constants.def"
#undef X
    {nullptr, 0},
};
// The count is fixed here, so adding or removing a line in sdl_constants.def stops the build until
// this number follows it.
static_assert(sizeof kConstants / sizeof kConstants[0] == 302 + 1);

const OSK_cfuncdef kFunctions[] = {
    {"GetVideoInfo", 1, 0, 0, sdl_GetVideoInfo},
    {"SetVideoMode", 1, 0, OSK_ANYARGS, sdl_SetVideoMode},
    {"Flip", 0, 0, 0, sdl_Flip},
    {"SetClipRect", 0, 0, 2, sdl_SetClipRect},
    {"Update", 0, 0, OSK_ANYARGS, sdl_Update},
    {"BlitSurface", 0, 1, 3, sdl_BlitSurface},
    {"FillRect", 0, 0, 3, sdl_FillRect},
    {"LockSurface", 1, 1, 0, sdl_LockSurface},
    {"UnlockSurface", 0, 1, 0, sdl_UnlockSurface},
    {"DisplayFormat", 1, 1, 0, sdl_DisplayFormat},
    {"DisplayFormatAlpha", 1, 1, 0, sdl_DisplayFormatAlpha},
    {"SetAlpha", 0, 1, 2, sdl_SetAlpha},
    {"SetColorKey", 0, 1, 2, sdl_SetColorKey},
    {"GetTicks", 1, 0, 0, sdl_GetTicks},
    {"Delay", 0, 1, 0, sdl_Delay},
    {"SetCaption", 0, 1, 1, sdl_SetCaption},
    {"GrabInput", 1, 1, 0, sdl_GrabInput},
    {"ShowCursor", 1, 1, 0, sdl_ShowCursor},
    {"WarpMouse", 0, 2, 0, sdl_WarpMouse},
    {"DetectJoysticks", 0, 0, 0, sdl_DetectJoysticks},
    {"NumJoysticks", 1, 0, 0, sdl_NumJoysticks},
    {"JoystickName", 1, 1, 0, sdl_JoystickName},
    {"MapColor", 1, 4, 1, sdl_MapColor},
    {"Plot", 0, 2, 0, sdl_Plot, 2},
    {"GetPixel", 1, 3, 0, sdl_GetPixel},
    {"PumpEvents", 0, 0, 0, sdl_PumpEvents},
    {"CheckEvent", 1, 0, 0, sdl_CheckEvent},
    {"PollEvent", 1, 0, 0, sdl_PollEvent},
    {"WaitEvent", 1, 0, 0, sdl_WaitEvent},
    {"EventState", 1, 1, 1, sdl_EventState},
    {"EnableUNICODE", 1, 1, 0, sdl_EnableUNICODE},
    {"EnableKeyRepeat", 0, 2, 0, sdl_EnableKeyRepeat},
    {"OpenAudio", 0, 3, 0, sdl_OpenAudio},
    {"CloseAudio", 0, 0, 0, sdl_CloseAudio},
    {"PlayAudio", 0, 1, 1, sdl_PlayAudio},
    {"AudioPosition", 1, 0, 0, sdl_AudioPosition},
    {"AudioBuffer", 1, 0, 0, sdl_AudioBuffer},
    {"AudioSpace", 1, 0, 0, sdl_AudioSpace},
};

// Runs only when the runtime closes; any other unload is refused. sdl_audio_close stops SDL's
// audio before it frees the ring the callback reads. Clearing `open` and setting the class ids to
// -1 leaves the state ready for the next sdl_module_init.
int unload(OSK_module*, int closing, void*) {
  if (!closing) return XREFUSE;
  sdl_forget_display();
  sdl_audio_close();
  sdl_gl_reset();
  sdl_state.open = false;
  sdl_state.rect_class = sdl_state.surface_class = sdl_state.lock_class = sdl_state.joystick_class = -1;
  return XNONE;
}

// The classes, their metamethods and the Rect copy; false when any failed.
bool export_classes(OSK_module* m) {
  OSK_vm* vm = m->vm;
  OSK_classdef* rect = osk_export_class(m, "Rect", COBJECT, sdl_rect_construct, nullptr, nullptr);
  if (!rect) return false;
  osk_set_metamethod(rect, MM::GETINDEX, sdl_rect_getindex);
  osk_set_metamethod(rect, MM::SETINDEX, sdl_rect_setindex);
  osk_set_cast(vm, rect->id, rect->id, sdl_rect_cast);
  sdl_state.rect_class = rect->id;

  OSK_classdef* surface = osk_export_class(m, "Surface", COBJECT, sdl_surface_construct, sdl_surface_destruct, nullptr);
  if (!surface) return false;
  osk_set_metamethod(surface, MM::GETINDEX, sdl_surface_getindex);
  sdl_state.surface_class = surface->id;

  OSK_classdef* lock = osk_export_class(m, "SurfaceLock", surface->id, sdl_lock_construct, sdl_lock_destruct, nullptr);
  if (!lock) return false;
  osk_set_metamethod(lock, MM::GETINDEX, sdl_lock_getindex);
  sdl_state.lock_class = lock->id;

  OSK_classdef* joystick =
      osk_export_class(m, "Joystick", COBJECT, sdl_joystick_construct, sdl_joystick_destruct, nullptr);
  if (!joystick) return false;
  osk_set_metamethod(joystick, MM::GETINDEX, sdl_joystick_getindex);
  sdl_state.joystick_class = joystick->id;
  return true;
}

}  // namespace

// An exact class match only, so an object of a derived class such as SurfaceLock does not pass as
// a Surface here.
bool sdl_is(const OSK_value* v, int32_t classid) {
  return osk_is_object(v) && static_cast<int32_t>(v->object->classid) == classid;
}

// The value is released even when the store fails, so callers hand over their reference and never
// release it themselves.
int sdl_store(OSK_object* table, const char* key, OSK_value value) {
  int code = osk_store_named(table, key, &value);
  osk_value_release(&value);
  return code;
}

void sdl_set_socket_lookup(SdlSocketLookup lookup) { sdl_state.socket_lookup = lookup; }

// A null pointer clears both hooks, after which sdl_gl_reset and sdl_gl_reload do nothing.
void sdl_set_gl_hooks(const SdlGlHooks* hooks) { sdl_state.gl = hooks ? *hooks : SdlGlHooks{}; }

void sdl_gl_reset() {
  if (sdl_state.gl.reset) sdl_state.gl.reset();
}

void sdl_gl_reload() {
  if (sdl_state.gl.reload) sdl_state.gl.reload();
}

int sdl_module_init(OSK_vm* vm) {
  if (sdl_state.open) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "SDL", unload, nullptr);
  if (!m) return XMODULEINIT;
  // Reset before any export, so an unload after a failed init finds audio closed and no display.
  sdl_state.display = nullptr;
  sdl_state.audio_open = false;
  sdl_state.audio_position.store(0);
  bool ok = export_classes(m) && osk_export_cfunctions(m, kFunctions);
  if (ok) ok = osk_export_constants(m, kConstants) == XNONE;
  // The module is in the module table either way: its unload runs when the
  // runtime closes, and it must find the state consistent.
  sdl_state.open = ok;
  // Drops the reference osk_create_module gave.
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
