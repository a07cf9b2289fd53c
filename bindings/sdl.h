// The SDL script module: the display and surfaces, events and input
// devices, and a streaming 16-bit stereo audio output. SDL itself is opened
// by the host; the module only calls it, on the script's thread, except for
// the audio callback, which touches the ring and plain numbers only.
#pragma once

#include <cstdint>

#include "osk.h"

struct SDL_Rect;
struct SDL_Surface;

// Makes the module; 0, XDEVICEOPENED (made already, in this process) or
// XMODULEINIT.
int sdl_module_init(OSK_vm* vm);

// For the modules that take and make the SDL module's Surfaces.
//
// The SDL surface of a Surface object: XWRONGTYPE for any other value, and
// `empty` for a Surface that holds none (each module answers with its own
// code), so that no module hands SDL a null surface.
int sdl_surface_arg(const OSK_value* v, int empty, SDL_Surface** out);
// A new Surface object holding s, which it frees when it goes; on failure
// s is left to the caller.
int sdl_surface_new(OSK_vm* vm, SDL_Surface* s, OSK_value* result);
// The display's SDL surface, or null while there is none.
SDL_Surface* sdl_display_surface();
// The rectangle of a Rect object; XWRONGTYPE for any other value.
int sdl_rect_of(const OSK_value* v, SDL_Rect** out);

// Seams for modules that build on this one. Until they are installed, a
// network event's `socket` is nil and mode changes touch no GL entry points.
//
// The NET2 module's socket lookup: writes the script object of socket index
// (0 to 1023) to *out with one reference, or leaves it nil.
using SdlSocketLookup = void (*)(OSK_vm* vm, int index, OSK_value* out);
void sdl_set_socket_lookup(SdlSocketLookup lookup);

// The OpenGL module's entry points: reset forgets them (the display went
// away); reload loads them again after a mode change, when they were loaded.
struct SdlGlHooks {
  void (*reset)();
  void (*reload)();
};
void sdl_set_gl_hooks(const SdlGlHooks* hooks);

// The audio callback SDL runs: len bytes of stereo frames from the ring,
// silence for what the ring lacks. Tests call it themselves while they hold
// SDL's audio lock, to see exactly what the device would get.
void sdl_audio_callback(void* userdata, uint8_t* stream, int len);
