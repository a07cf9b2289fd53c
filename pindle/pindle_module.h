// The Pindle script module: pixels, rectangles, surfaces, regions and
// pipes as classes, the drawing, generating and display functions, and the
// constants of the engine.
#pragma once

#include <cstdint>

#include "osk.h"

// The tags of PN_Surface's three-value form that make a window or a view.
constexpr int32_t kPnWindowTag = 0x57494E44;  // 'WIND'
constexpr int32_t kPnViewTag = 0x56494557;    // 'VIEW'

// Makes the module; 0, XDEVICEOPENED (made already), XDEVICEOPEN (no
// shared context) or XMODULEINIT. The SDL module must be made first: the
// display functions take its Surface objects.
int pindle_module_init(OSK_vm* vm);
