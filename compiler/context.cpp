// Compile contexts (placeholder until the parser lands).
#include "compiler.h"

struct OSK_context {
  OSK_context* parent;
  OSK_symbol* symtab;
  int32_t type;
};

void osk_compiler_open(OSK_state* S) {
  auto* c = static_cast<OSK_context*>(osk_calloc(S->vm, sizeof(OSK_context)));
  if (!c) osk_log_internal(S, "Failed to create context!");
  c->symtab = S->root;
  S->context = c;
}

void osk_context_pop(OSK_state* S) {
  OSK_context* c = S->context;
  if (!c) return;
  S->context = c->parent;
  osk_free(S->vm, c);
  if (S->recovery && S->recovery->contexts > 0) S->recovery->contexts--;
}

void osk_compiler_close(OSK_state* S) {
  while (S->context) {
    OSK_context* c = S->context;
    S->context = c->parent;
    osk_free(S->vm, c);
  }
}

bool osk_position_header(OSK_state*, char*, int) { return false; }

void osk_compile_module(OSK_state* S, OSK_module*, int) { osk_log_error(S, "The compiler is not available yet!"); }

int osk_s_add_exports(OSK_state*, OSK_symbol*, OSK_object* module) {
  if (!module || module->classid != CMODULE) return -1;
  return 0;
}
