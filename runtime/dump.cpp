// Printed forms of values and objects, and type names. Every text goes into a
// scratch buffer and is cut to fit it; the caller gives the buffer back.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "osk.h"
#include "state.h"

// Indexed by type id; ids from CFIRSTFREE up are classes named by the state.
static const char* const kFixedTypeNames[CFIRSTFREE] = {
    "nil",       "real",       "integer",    "boolean",    "typeid",     "objref",   "weakref", "value",  "object",
    "class",     "string",     "dstring",    "function",   "module",     "array",    "table",   "vector", "vector_u8",
    "vector_s8", "vector_u16", "vector_s16", "vector_u32", "vector_s32", "vector_f", "vector_d"};

// Fixed ids are named without the state; other ids get distinct placeholders for out of range, an
// empty class slot and a nameless class.
const char* osk_typename(OSK_vm* vm, int id) {
  if (id >= 0 && id < CFIRSTFREE) return kFixedTypeNames[id];
  OSK_state* S = vm->state;
  if (id < 0 || !S || id >= S->class_count) return "<ILLEGAL TYPE>";
  OSK_classdef* c = S->classes[id];
  if (!c) return "<UNDEFINED TYPE>";
  if (!c->name) return "<UNNAMED TYPE>";
  return c->name->data;
}

// Stops at length or at the first NUL, and cuts only between whole characters or escapes. With
// room 5, limit is 3, so "abc" becomes "ab" with its closing quote and terminator.
char* osk_quote(char* buffer, int room, const char* text, int length) {
  int o = 0;
  // Keep room for the closing quote and the terminator.
  int limit = room - 2;
  // Below 3 bytes there is no room for two quotes and a terminator, so the result is empty.
  if (limit < 1) {
    if (room > 0) buffer[0] = 0;
    return buffer;
  }
  buffer[o++] = '"';
  for (int i = 0; i < length && text[i]; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char esc = 0;
    switch (c) {
      case 7: esc = 'a'; break;
      case 8: esc = 'b'; break;
      case 9: esc = 't'; break;
      case 10: esc = 'n'; break;
      case 11: esc = 'v'; break;
      case 12: esc = 'f'; break;
      case 13: esc = 'r'; break;
      case '\\': esc = '\\'; break;
      default:
        // Any other control byte becomes \?; bytes 127 and above are copied unchanged.
        if (c < 32) esc = '?';
    }
    if (esc) {
      if (o + 2 > limit) break;
      buffer[o++] = '\\';
      buffer[o++] = esc;
    } else {
      if (o + 1 > limit) break;
      buffer[o++] = static_cast<char>(c);
    }
  }
  buffer[o++] = '"';
  buffer[o] = 0;
  return buffer;
}

// The attribute lets the compiler check the arguments against the format.
static char* format(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static char* format(OSK_state* S, const char* fmt, ...) {
  char* b = osk_sbuffer_get(S);
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf truncates the text to the scratch buffer's size and always terminates it.
  vsnprintf(b, OSK_SBUF_SIZE, fmt, ap);
  va_end(ap);
  return b;
}

static const char* module_name_for_dump(OSK_module* m) {
  OSK_state* S = m->vm->state;
  // Without exports, state or a class list, no name is looked up.
  if (!m->exports || !S || !S->classes) return "<cannot get name>";
  const char* n = osk_table_get_string(m->exports, "__modname");
  return n ? n : "<unnamed>";
}

char* osk_object_dump(OSK_object* o) {
  OSK_vm* vm = o->vm;
  OSK_state* S = vm->state;
  int id = static_cast<int>(o->classid);
  int rc = o->refcount;
  const void* p = o;
  switch (id) {
    case CVALUE:
    case COBJECT:
    case CVECTOR: return format(S, "<virtual base class '%s' (%p; rc: %d)>", osk_typename(vm, id), p, rc);
    case CCLASS: {
      auto* c = static_cast<OSK_classdef*>(o);
      return format(S, "<class '%s' (%p; rc: %d)>", c->name ? c->name->data : "<unnamed>", p, rc);
    }
    case CSTRING: {
      auto* s = static_cast<OSK_string*>(o);
      // The quoted text gets less than a whole buffer so that the surrounding text, pointer, hash
      // and count still fit after it in format.
      char q[OSK_SBUF_SIZE - 64];
      if (s->data) osk_quote(q, sizeof q, s->data, s->length);
      else snprintf(q, sizeof q, "<no buffer!>");
      return format(S, "<string %s (%p; %x; rc: %d)>", q, p, s->string_hash, rc);
    }
    case CDSTRING: {
      auto* d = static_cast<OSK_dstring*>(o);
      char q[OSK_SBUF_SIZE - 48];
      // A missing buffer prints as an empty quoted string.
      osk_quote(q, sizeof q, d->buffer ? d->buffer : "", d->length);
      return format(S, "<dstring %s (%p; rc: %d)>", q, p, rc);
    }
    case CFUNCTION: {
      auto* f = static_cast<OSK_function*>(o);
      return format(S, "<function '%s' (%p; rc: %d)>", f->name ? f->name->data : "<unnamed>", p, rc);
    }
    case CMODULE:
      return format(S, "<module '%s' (%p; rc: %d)>", module_name_for_dump(static_cast<OSK_module*>(o)), p, rc);
    case CARRAY: return format(S, "<array of %d values (%p; rc: %d)>", static_cast<OSK_array*>(o)->length, p, rc);
    case CTABLE: return format(S, "<table of %d entries (%p; rc: %d)>", static_cast<OSK_table*>(o)->length, p, rc);
    default:
      // The typed vector ids form one range, all printed with their element count.
      if (id >= CVECTOR_U8 && id <= CVECTOR_D) {
        return format(S, "<%s of %d elements (%p; rc: %d)>", osk_typename(vm, id), static_cast<OSK_vector*>(o)->length,
                      p, rc);
      }
      // Without a class list only the numeric id can be shown.
      if (!S->classes) return format(S, "<object %p of class #%d (rc: %d)>", p, id, rc);
      return format(S, "<object %p of class %s (rc: %d)>", p, osk_typename(vm, id), rc);
  }
}

const char* osk_value_dump(OSK_vm* vm, const OSK_value* v) {
  OSK_state* S = vm->state;
  switch (v->type) {
    // Nil and boolean return literals, not a scratch buffer.
    case OSK_TNIL: return "<nil>";
    case OSK_TREAL: return format(S, "%.10g", v->real);
    // The integer appears twice: in decimal and as hexadecimal of its unsigned bits.
    case OSK_TINTEGER: return format(S, "%d (0x%x)", v->integer, static_cast<unsigned>(v->integer));
    case OSK_TBOOLEAN: return v->integer ? "true" : "false";
    case OSK_TTYPEID: return format(S, "<typeid %s>", osk_typename(vm, v->integer));
    case OSK_TOBJREF:
    case OSK_TWEAKREF: return osk_object_dump(v->object);
    default: return "<internal error: undef value type>";
  }
}
