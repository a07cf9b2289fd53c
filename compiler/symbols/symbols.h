// The symbol tree: one tree of named symbols rooted at "root_namespace". The
// compiler builds it; the runtime names classes and operators in it, so this
// is the one part of the compiler that the runtime may use.
#pragma once

#include "osk.h"
#include "state.h"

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
    } var;               // variable, upvalue
    OSK_context* body;   // body
    OSK_value constant;  // constant (owned)
    OSK_object* object;  // class, module, function (one reference)
    OSK_oprec* op;       // operator (owned)
  };
};

OSK_symbol* osk_s_make(OSK_state* S, OSK_symbol* parent, const char* name, uint32_t kind);
OSK_symbol* osk_s_make_named(OSK_state* S, OSK_symbol* parent, OSK_string* name, uint32_t kind);
OSK_symbol* osk_s_register(OSK_state* S, const char* name, uint32_t kind);
void osk_s_destroy(OSK_state* S, OSK_symbol* sym);
void osk_s_rename(OSK_state* S, OSK_symbol* sym, const char* text);
OSK_symbol* osk_s_find_child(OSK_state* S, OSK_symbol* scope, const char* text, uint32_t kind);
OSK_symbol* osk_s_find_child_named(OSK_symbol* scope, OSK_string* name, uint32_t kind);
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
