// The module loader and the built-in modules made at start-up.
#pragma once

#include "osk.h"
#include "state.h"

// Lends the compiler the loader for include and import.
void osk_loader_open(OSK_state* S);

int osk_bil_init(OSK_vm* vm);
int osk_system_init(OSK_vm* vm, int argc, char** argv);
int osk_math_init(OSK_vm* vm);
int osk_io_init(OSK_vm* vm);
int osk_dir_init(OSK_vm* vm);
int osk_dsp_init(OSK_vm* vm);
