// The NET2 script module: IPaddress, Socket, the TCP functions and the
// network event constants, over the socket layer of net2.h. Network events
// reach scripts as SDL event tables (the SDL module reads the queue) that
// carry the Socket concerned, found through net2_socket_lookup.
#pragma once

#include "osk.h"

// Makes the module; 0, XDEVICEOPENED (made already, in this process) or
// XMODULEINIT.
int net2_module_init(OSK_vm* vm);

// The script Socket for a layer socket index, for an event table: the one
// the module knows, or a new one wrapping the index (a connection just
// accepted has none yet). Written to *out with one reference; left nil
// when the index is outside the table or the object cannot be made. The
// SDL module calls this through its socket lookup (sdl_set_socket_lookup).
void net2_socket_lookup(OSK_vm* vm, int index, OSK_value* out);
