// The SDL module's shared state and its objects, for the module's own files
// (video, events, audio) and its registration. SDL keeps one display and
// one audio device per process, so the module state is one per process too.
#pragma once

#include <SDL.h>

#include <atomic>

#include "osk.h"
#include "ring.h"
#include "sdl.h"

struct RectObject : OSK_object {
  SDL_Rect rect;  // handed to SDL as it is: blits and fills write it back
};

struct SurfaceObject : OSK_object {
  SDL_Surface* surface;  // null: an empty Surface
};

struct SurfaceLockObject : OSK_object {
  SurfaceObject* held;  // one reference while locked, null once unlocked
};

struct JoystickObject : OSK_object {
  int32_t index;
  OSK_string* name;  // one reference
  SDL_Joystick* handle;
  int32_t generation;  // of the joystick subsystem it was opened in
};

struct SdlModule {
  bool open;
  int32_t rect_class;
  int32_t surface_class;
  int32_t lock_class;
  int32_t joystick_class;
  // The Surface that wraps SDL's display surface. No reference: the object
  // clears this when it goes.
  SurfaceObject* display;

  bool audio_open;
  RingBuffer ring;  // stereo frames, 4 bytes each: left, right, native int16
  std::atomic<int32_t> audio_position;

  SdlSocketLookup socket_lookup;
  SdlGlHooks gl;
};
extern SdlModule sdl_state;

// Numbers are read with osk_value_to_int (nil and objects as 0, reals
// rounded down).
bool sdl_is(const OSK_value* v, int32_t classid);
// Stores a value under a name in a new table (taking over its reference).
int sdl_store(OSK_object* table, const char* key, OSK_value value);

void sdl_gl_reset();
void sdl_gl_reload();

// Video (sdl_video.cpp)
int sdl_rect_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result);
int sdl_rect_getindex(OSK_object* self, OSK_value* key, OSK_value* result);
int sdl_rect_setindex(OSK_object* self, OSK_value* key, OSK_value* value);
int sdl_rect_cast(OSK_vm* vm, OSK_value* source, OSK_value* result, int target);
int sdl_surface_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result);
int sdl_surface_destruct(OSK_object* self);
int sdl_surface_getindex(OSK_object* self, OSK_value* key, OSK_value* result);
int sdl_lock_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result);
int sdl_lock_destruct(OSK_object* self);
int sdl_lock_getindex(OSK_object* self, OSK_value* key, OSK_value* result);
// Forgets the display surface object; it keeps nothing of SDL's.
void sdl_forget_display();
// The SDL surface of a Surface, for every module that draws into one:
// XWRONGTYPE for another value, XDEVICECONTROL for an empty Surface.
int sdl_surface_of(const OSK_value* v, SDL_Surface** out);

int sdl_GetVideoInfo(OSK_vm* vm);
int sdl_SetVideoMode(OSK_vm* vm);
int sdl_Flip(OSK_vm* vm);
int sdl_SetClipRect(OSK_vm* vm);
int sdl_Update(OSK_vm* vm);
int sdl_BlitSurface(OSK_vm* vm);
int sdl_FillRect(OSK_vm* vm);
int sdl_LockSurface(OSK_vm* vm);
int sdl_UnlockSurface(OSK_vm* vm);
int sdl_DisplayFormat(OSK_vm* vm);
int sdl_DisplayFormatAlpha(OSK_vm* vm);
int sdl_SetAlpha(OSK_vm* vm);
int sdl_SetColorKey(OSK_vm* vm);
int sdl_GetTicks(OSK_vm* vm);
int sdl_Delay(OSK_vm* vm);
int sdl_SetCaption(OSK_vm* vm);
int sdl_GrabInput(OSK_vm* vm);
int sdl_ShowCursor(OSK_vm* vm);
int sdl_WarpMouse(OSK_vm* vm);
int sdl_MapColor(OSK_vm* vm);
int sdl_Plot(OSK_vm* vm);
int sdl_GetPixel(OSK_vm* vm);

// Events and input devices (sdl_events.cpp)
int sdl_joystick_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result);
int sdl_joystick_destruct(OSK_object* self);
int sdl_joystick_getindex(OSK_object* self, OSK_value* key, OSK_value* result);

int sdl_DetectJoysticks(OSK_vm* vm);
int sdl_NumJoysticks(OSK_vm* vm);
int sdl_JoystickName(OSK_vm* vm);
int sdl_PumpEvents(OSK_vm* vm);
int sdl_CheckEvent(OSK_vm* vm);
int sdl_PollEvent(OSK_vm* vm);
int sdl_WaitEvent(OSK_vm* vm);
int sdl_EventState(OSK_vm* vm);
int sdl_EnableUNICODE(OSK_vm* vm);
int sdl_EnableKeyRepeat(OSK_vm* vm);

// Audio (sdl_audio.cpp)
void sdl_audio_close();
int sdl_OpenAudio(OSK_vm* vm);
int sdl_CloseAudio(OSK_vm* vm);
int sdl_PlayAudio(OSK_vm* vm);
int sdl_AudioPosition(OSK_vm* vm);
int sdl_AudioBuffer(OSK_vm* vm);
int sdl_AudioSpace(OSK_vm* vm);
