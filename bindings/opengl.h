// The OpenGL script module: about forty fixed-function OpenGL calls, with a
// texture upload from Surfaces, frame buffer read-back into Surfaces and a
// few drawing helpers. No OpenGL library is linked: the entry points are
// resolved at run time through SDL when a script calls Load, and again
// after each mode change of the SDL module's display.
#pragma once

#include "osk.h"

// Makes the module and installs its hooks in the SDL module; 0,
// XDEVICEOPENED (made already, in this process) or XMODULEINIT.
int opengl_module_init(OSK_vm* vm);

// How entry points are found: SDL_GL_LoadLibrary and SDL_GL_GetProcAddress
// unless a test installs others (Mesa answers every name, so a missing
// entry point can only be shown through this seam). Null puts SDL's back.
struct GlLoader {
  int (*load_library)(const char* name);  // name null: the default library
  void* (*get_proc)(const char* name);
};
void opengl_set_loader(const GlLoader* loader);
