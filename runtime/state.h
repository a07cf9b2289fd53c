// The runtime state's layout: the message log, scratch buffers, the hooks
// between layers and the state record itself. The language's own libraries
// read and write these; modules and embedders hold an OSK_state only as a
// handle and go through the operations of osk.h, so this header is not
// installed.
#pragma once

#include "osk.h"

// ---------------------------------------------------------------------------
// Messages and scratch buffers

struct OSK_message {
  OSK_message* next;
  OSK_message* prev;
  char* text;
  int32_t length;
  int32_t room;
  int32_t type;
  // Put in front of the user already (osk_show_log): the host's summary
  // print leaves it out, so that nothing is reported twice.
  int32_t shown;
};

constexpr int OSK_SBUF_SIZE = 256;
constexpr int OSK_SBUF_COUNT = 16;

struct OSK_sbuffer {
  char text[OSK_SBUF_SIZE];
  OSK_sbuffer* next;
  OSK_sbuffer* prev;
};

// ---------------------------------------------------------------------------
// The runtime state

struct OSK_lexer;

// Calls that lower layers make into higher ones. Each layer installs its own
// when it opens, so the libraries link one way (the runtime below the
// compiler, the VM and the loader; the compiler below the loader) while these
// few calls go up. A null hook means its layer is not open.
struct OSK_hooks {
  // Compiler: the source position of the current compile for a message
  // (answers false when no compile runs); drops the innermost compile
  // context when a recovery point that counted it is unwound.
  bool (*position_header)(OSK_state* S, char* buf, int room);
  void (*context_pop)(OSK_state* S);
  // VM: forgets a function's decoded code (its code changed or it dies).
  void (*drop_code)(OSK_function* f);
  // Loader: include and import for the compiler.
  OSK_module* (*load)(OSK_vm* vm, const char* name, int flags);
  OSK_module* (*import)(OSK_vm* vm, const char* name);
};

struct OSK_state {
  OSK_table* environment;
  OSK_symbol* root;
  int32_t class_count;
  int32_t class_capacity;
  OSK_classdef** classes;
  int32_t cast_side;
  OSK_castfn* casts;
  OSK_symbol* keywords[KW_COUNT];
  OSK_symbol* operators[8];  // and or xor in typeof sizeof clone not
  OSK_symbol* class_symbols[CFIRSTFREE];
  OSK_context* context;
  OSK_vm* vm;
  OSK_string* path;
  int32_t error_module;
  OSK_recovery* recovery;
  OSK_message* log_head;
  OSK_message* log_tail;
  int64_t log_bytes;  // text held by the log's messages
  OSK_table* modname_table;
  OSK_table* module_table;
  OSK_module* bil_module;
  OSK_sbuffer* sbuffers;
  OSK_sbuffer* sfree;
  OSK_sbuffer* sused_head;
  OSK_sbuffer* sused_tail;
  int32_t symbol_counter;
  OSK_allocator allocator;
  OSK_hooks hooks;

  // Compiler and loader
  OSK_lexer* lexer;
  int32_t include_depth;
  int32_t nesting;           // parser recursion depth
  int32_t qualifiers;        // pending variable qualifiers of the parser
  OSK_module* unload_queue;  // linked through release_next
  int32_t unload_hold;
  int32_t cleaning;
  int32_t module_counter;
};

// A class definition by the object's class id.
inline OSK_classdef* osk_class_of(OSK_object* o) { return o->vm->state->classes[o->classid]; }
// Calls a metamethod through the object's class.
inline int osk_mm(OSK_object* o, int slot, OSK_value* a, OSK_value* b) { return osk_class_of(o)->mm[slot](o, a, b); }
