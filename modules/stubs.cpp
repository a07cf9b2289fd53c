// Start-up seams for modules that are not built yet.
#include "modules.h"

int osk_math_init(OSK_vm*) { return XNONE; }
int osk_io_init(OSK_vm*) { return XNONE; }
int osk_dir_init(OSK_vm*) { return XNONE; }
int osk_dsp_init(OSK_vm*) { return XNONE; }
