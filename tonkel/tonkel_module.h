// The Tonkel script module: thin glue over the engine of tonkel.h.
#pragma once

#include "osk.h"

// Makes the module; 0, XDEVICEOPENED (made already, in this process) or
// XMODULEINIT.
int tonkel_module_init(OSK_vm* vm);
