// The trinx host: the binding table and the opening and closing of the media
// and networking subsystems around the script's main function.
#pragma once

#include "osk.h"
#include "trinx_version.h"

struct TrinxBinding {
  const char* name;
  int (*init)(OSK_vm* vm);
};

// The binding modules in the order they are initialised; ends with a null name.
extern const TrinxBinding kTrinxBindings[];

int trinx_module_init(OSK_vm* vm);

// Opens SDL, the event queue and the networking layers; answers the number of
// the step that failed (0 when all opened), having printed its message and
// closed the steps already opened.
int trinx_open_subsystems();
void trinx_close_subsystems();
