// The physicsbase script module: physspace, physbody and physconstraint over
// the physics core, the operations as functions, a few vector helpers and
// the constants.
#pragma once

#include "osk.h"

// Makes the module; 0, XDEVICEOPENED (made already, in this process) or
// XMODULEINIT.
int physicsbase_module_init(OSK_vm* vm);
