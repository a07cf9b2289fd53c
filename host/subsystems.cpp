// Opening and closing the media and networking subsystems (not wired yet).
#include "trinx.h"

int trinx_open_subsystems() { return 0; }
void trinx_close_subsystems() {}
