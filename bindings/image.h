// The SDL_image script module: image files loaded into the SDL module's
// Surfaces, and Surfaces saved as PNG files. Registered after the SDL
// module, whose Surface class it uses.
#pragma once

#include "osk.h"

// Makes the module; 0, XDEVICEOPENED (made already, in this process) or
// XMODULEINIT.
int image_module_init(OSK_vm* vm);
