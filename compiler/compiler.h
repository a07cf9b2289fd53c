// The one-pass compiler: symbol tree, compile contexts, lexer, code
// generation and the parser. The runtime reaches it through this header only.
#pragma once

#include "osk.h"

// ---------------------------------------------------------------------------
// Symbols

enum : uint32_t {
  SYM_UNDEFINED = 0,
  SYM_KEYWORD = 1,
  SYM_VARIABLE = 2,
  SYM_UPVALUE = 3,
  SYM_BODY = 4,
  SYM_NAMESPACE = 5,
  SYM_CONSTANT = 6,
  SYM_CLASS = 7,
  SYM_MODULE = 8,
  SYM_FUNCTION = 9,
  SYM_OPERATOR = 10,
};

// Variable kinds (the storage of a variable or upvalue symbol)
enum : int32_t {
  VAR_STACK = 0,
  VAR_STATIC = 1,
  VAR_ARGUMENT = 2,
  VAR_OPTARG = 3,
  VAR_TUPARG = 4,
};

struct OSK_symbol {
  OSK_symbol* parent;
  OSK_symbol* next;
  OSK_symbol* prev;
  OSK_string* name;  // pooled; may be null
  uint32_t kind;
  int32_t uvlevel;
  OSK_symbol* first_child;
  OSK_symbol* last_child;
  union {
    int32_t token;  // keyword
    struct {
      int32_t varkind;
      int32_t index;
    } var;                // variable, upvalue
    OSK_context* body;    // body
    OSK_value constant;   // constant (owned)
    OSK_object* object;   // class, module, function (one reference)
    OSK_oprec* op;        // operator (owned)
  };
};

OSK_symbol* osk_s_make(OSK_state* S, OSK_symbol* parent, const char* name, uint32_t kind);
OSK_symbol* osk_s_make_named(OSK_state* S, OSK_symbol* parent, OSK_string* name, uint32_t kind);
OSK_symbol* osk_s_register(OSK_state* S, const char* name, uint32_t kind);
void osk_s_destroy(OSK_state* S, OSK_symbol* sym);
void osk_s_rename(OSK_state* S, OSK_symbol* sym, const char* text);
OSK_symbol* osk_s_find_child(OSK_state* S, OSK_symbol* scope, const char* text, uint32_t kind);
OSK_symbol* osk_s_find_child_named(OSK_symbol* scope, OSK_string* name, uint32_t kind);
int osk_s_add_exports(OSK_state* S, OSK_symbol* scope, OSK_object* module);
const char* osk_s_kind_text(const OSK_symbol* sym);

enum : int32_t {
  LOOKUP_NAME = 1,
  LOOKUP_KIND = 2,
  LOOKUP_OUTWARD = 0x10,
  LOOKUP_RECURSIVE = 0x20,
};

struct OSK_lookup {
  OSK_state* state;
  OSK_symbol* start;
  OSK_symbol* scope;
  OSK_symbol* last;
  OSK_string* name;
  int32_t mask;
  int32_t flags;
};
void osk_s_lookup_init(OSK_lookup* it, OSK_state* S, OSK_symbol* scope, int32_t flags);
OSK_symbol* osk_s_lookup_next(OSK_lookup* it);

// Start-up registration of the vocabulary.
void osk_register_keywords(OSK_vm* vm);
void osk_register_operators(OSK_vm* vm);
void osk_compiler_open(OSK_state* S);   // the bottom compile context
void osk_compiler_close(OSK_state* S);  // pops every context, frees the lexer

// Called by osk_raise for each compile context counted on the recovery point.
void osk_context_pop(OSK_state* S);

// Writes the source position header of the current compile into buf
// ("In module ...", "  at line ..."); answers false when no compile runs.
bool osk_position_header(OSK_state* S, char* buf, int room);

// Compiles a loaded module (flags: 4 list symbols, 8 with code). Raises on
// failure, after printing the log.
void osk_compile_module(OSK_state* S, OSK_module* module, int flags);

// Listings
const char* osk_instruction_text(OSK_state* S, OSK_function* f, int32_t position);  // scratch buffer
void osk_list_symbols(OSK_vm* vm, OSK_symbol* sym, int code);
const char* osk_symbol_name(OSK_vm* vm, OSK_symbol* sym);     // scratch buffer
const char* osk_symbol_dump(OSK_state* S, OSK_symbol* sym);   // scratch buffer
OSK_symbol* osk_find_symbol(OSK_vm* vm, OSK_symbol* start, const char* path);
