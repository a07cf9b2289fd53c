// The Osk runtime's public interface: state, values and references, classes
// and casts, the message log, the native module interface, the built-in
// classes' C-side operations, host calls and the module loader.
//
// Operations answer an exception code (XNONE for success) unless said
// otherwise. Registration, compiler and loader code report hard errors by
// logging and raising to the innermost recovery point (osk_protect).
#pragma once

#ifndef __cplusplus
#error "osk.h is a C++ header: build the program that includes it as C++20 (g++ -std=c++20)"
#elif __cplusplus < 202002L
#error "osk.h needs C++20: compile with -std=c++20 or later"
#endif

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "records.h"

// ---------------------------------------------------------------------------
// State (state.cpp)

constexpr uint32_t OSK_VERSION_WORD = 0x00030600;  // 0.3.6, build 0

OSK_vm* osk_state_open(int argc, char** argv);
// As osk_state_open, with every allocation of the runtime going through the
// given allocator (the state's own block included).
OSK_vm* osk_state_open_with(int argc, char** argv, const OSK_allocator* allocator);
void osk_state_close(OSK_vm* vm);
uint32_t osk_version_word();

void osk_guard(OSK_state* S, OSK_recovery* point);
void osk_done(OSK_state* S);
[[noreturn]] void osk_raise(OSK_state* S);

// Runs body under a recovery point. Answers true when it completed, false when
// something raised to this point (the point is gone either way).
template <class F>
bool osk_protect(OSK_state* S, F&& body) {
  OSK_recovery point;
  osk_guard(S, &point);
  try {
    body();
  } catch (const OSK_raised&) {
    return false;
  }
  osk_done(S);
  return true;
}

char* osk_sbuffer_get(OSK_state* S);
void osk_sfree(OSK_state* S, const char* buffer);
char* osk_unique_name(OSK_vm* vm, const char* prefix);
void osk_set_path(OSK_vm* vm, const char* path);
const char* osk_get_path(OSK_vm* vm);

// Allocation through the VM's callbacks.
inline void* osk_alloc(OSK_vm* vm, size_t n) { return vm->alloc(vm, n); }
inline void* osk_realloc(OSK_vm* vm, void* p, size_t n) { return vm->realloc(vm, p, n); }
inline void osk_free(OSK_vm* vm, void* p) { vm->free(vm, p); }
void* osk_calloc(OSK_vm* vm, size_t n);

// ---------------------------------------------------------------------------
// Values and objects (object.cpp)

OSK_object* osk_object_alloc(OSK_vm* vm, size_t datasize, int classid);
void osk_object_free(OSK_object* o);
inline void osk_object_retain(OSK_object* o) { o->refcount++; }
void osk_object_drop(OSK_object* o);  // the last reference went: unlink and destroy
inline void osk_object_release(OSK_object* o) {
  if (--o->refcount <= 0) osk_object_drop(o);
}
int osk_object_destroy(OSK_object* o);
void osk_object_free_memory(OSK_object* o);  // destroy steps 2 to 4, without the destructor

void osk_value_copy(OSK_value* dst, const OSK_value* src);
void osk_value_release(OSK_value* v);
// Takes the reference of a weak value stored at src over to dst: the weak
// table entry is pointed at dst. Used whenever a value record moves in memory.
void osk_value_moved(OSK_value* dst);
void osk_weak_register(OSK_value* v);
void osk_weak_clear(OSK_object* o);  // every weak reference to o becomes nil

inline bool osk_is_object(const OSK_value* v) { return v->type > OSK_TTYPEID; }
inline int osk_value_class(const OSK_value* v) {
  return v->type > OSK_TTYPEID ? static_cast<int>(v->object->classid) : static_cast<int>(v->type);
}

// Reads a value as two 8-byte words. A value is often written a field or a
// word at a time just before it is read; a single 16-byte load of it cannot
// take its data from those pending stores and stalls the processor for
// many cycles, where two word loads forward at once. The hot paths read
// with this (and are built without the vectoriser merging the words again).
inline OSK_value osk_vload(const OSK_value* p) {
  uint64_t w[2];
  memcpy(&w[0], p, 8);
  memcpy(&w[1], reinterpret_cast<const char*>(p) + 8, 8);
  OSK_value v;
  memcpy(static_cast<void*>(&v), &w[0], 8);
  memcpy(reinterpret_cast<char*>(&v) + 8, &w[1], 8);
  return v;
}
// Writes a value as two 8-byte words, for the same reason.
inline void osk_vput(OSK_value* dst, const OSK_value& v) {
  uint64_t w[2];
  memcpy(&w[0], &v, 8);
  memcpy(&w[1], reinterpret_cast<const char*>(&v) + 8, 8);
  memcpy(static_cast<void*>(dst), &w[0], 8);
  memcpy(reinterpret_cast<char*>(dst) + 8, &w[1], 8);
}

inline OSK_value osk_nil() {
  OSK_value v{};
  return v;
}
inline OSK_value osk_int(int32_t i) {
  OSK_value v{};
  v.type = OSK_TINTEGER;
  v.integer = i;
  return v;
}
inline OSK_value osk_real(double d) {
  OSK_value v{};
  v.type = OSK_TREAL;
  v.real = d;
  return v;
}
inline OSK_value osk_bool(bool b) {
  OSK_value v{};
  v.type = OSK_TBOOLEAN;
  v.integer = b ? 1 : 0;
  return v;
}
inline OSK_value osk_typeid(int id) {
  OSK_value v{};
  v.type = OSK_TTYPEID;
  v.integer = id;
  return v;
}
// An object reference that takes no new reference (the caller hands one over).
inline OSK_value osk_objref(OSK_object* o) {
  OSK_value v{};
  v.type = OSK_TOBJREF;
  v.object = o;
  return v;
}

// Checked conversions of doubles: NaN gives 0, out-of-range values saturate,
// everything else is rounded down.
int32_t osk_double_to_int(double d);
int64_t osk_double_to_int64(double d);
// The conversion of a value to a C integer: reals rounded down, int-like kinds
// as they are, nil and objects 0.
int32_t osk_value_to_int(const OSK_value* v);
// The conversion of a value to a C double: int-like kinds converted, nil and
// objects 0.
double osk_value_to_real(const OSK_value* v);
// Numeric operand reading for indexes: answers false for non-numbers.
bool osk_value_number(const OSK_value* v, int32_t* out);

// Release lists (threaded through the header)
inline void osk_release_link(OSK_object** head, OSK_object* o) {
  o->release_next = *head;
  if (*head) (*head)->release_prev = &o->release_next;
  o->release_prev = head;
  *head = o;
}
inline void osk_release_unlink(OSK_object* o) {
  *o->release_prev = o->release_next;
  if (o->release_next) o->release_next->release_prev = o->release_prev;
  o->release_next = nullptr;
  o->release_prev = nullptr;
}

// ---------------------------------------------------------------------------
// Class registry and casts (classes.cpp)

OSK_classdef* osk_register_class(OSK_vm* vm, int id, const char* name, int ancestor, OSK_construct construct,
                                 OSK_destruct destruct, OSK_metamethod seventh);
void osk_unregister_class(OSK_classdef* cls);
int osk_set_metamethod(OSK_classdef* cls, int slot, OSK_metamethod fn);
void osk_set_unregister(OSK_classdef* cls, OSK_unregister fn);
void osk_set_classdata(OSK_classdef* cls, void* data);
void* osk_get_classdata(OSK_object* o);
int osk_class_typeid(OSK_object* o);
OSK_classdef* osk_class(OSK_vm* vm, int id);  // null when not registered
const char* osk_metamethod_name(int slot);
// Makes a bare class definition (id, ancestor and registry untouched); the
// registry and start-up use it, scripts cannot.
OSK_classdef* osk_classdef_make(OSK_vm* vm);

void osk_set_cast(OSK_vm* vm, int source, int target, OSK_castfn fn);
int osk_cast(OSK_vm* vm, OSK_value* v, OSK_value* result, int target);
int osk_cast_not_implemented(OSK_vm*, OSK_value*, OSK_value*, int);
int osk_cast_generic(OSK_vm* vm, OSK_value* v, OSK_value* result, int target);
void osk_fill_generic_casts(OSK_vm* vm);
bool osk_casts_open(OSK_state* S, int side);

struct OSK_oprec {
  int32_t binop;
  int32_t lpri;
  int32_t rpri;
  int32_t unop;
  int32_t upri;
  int32_t flags;
};
enum : int32_t {
  OSK_OP_RIGHT = 1,
  OSK_OP_COMPARISON = 4,
  OSK_OP_HASUNARY = 0x10000000,
  OSK_OP_HASBINARY = 0x20000000,
};
void osk_register_unop(OSK_vm* vm, const char* text, int op, int pri, int flags);
void osk_register_binop(OSK_vm* vm, const char* text, int op, int pri, int flags);

// ---------------------------------------------------------------------------
// Messages (messages.cpp)

enum : int {
  OSK_MSG_APPENDLINE = -2,
  OSK_MSG_APPEND = -1,
  OSK_MSG_INFO = 0,
  OSK_MSG_WARNING = 1,
  OSK_MSG_ERROR = 2,
  OSK_MSG_VMWARNING = 4,
  OSK_MSG_VMERROR = 5,
  OSK_MSG_VMINFO = 6,
  OSK_MSG_INTERNAL = 7,
  OSK_MSG_SYSTEM = 8,
  OSK_MSG_FATAL = 9,
};

void osk_log(OSK_state* S, int type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void osk_vlog(OSK_state* S, int type, const char* fmt, va_list ap);
void osk_log_info(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void osk_log_warning(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void osk_log_error(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void osk_log_internal(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void osk_log_system(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void osk_log_fatal(OSK_state* S, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void osk_vm_report(OSK_vm* vm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void osk_perror(OSK_vm* vm, int verbose);
void osk_print_log(OSK_state* S, int verbose);
void osk_show_log(OSK_state* S);
void osk_clear_errors(OSK_state* S);
void osk_clear_warnings(OSK_state* S);
void osk_clear_info(OSK_state* S);
void osk_clear_all(OSK_state* S);
const char* osk_exception_name(int code);
const char* osk_message_prefix(int type);

// ---------------------------------------------------------------------------
// Printed forms (dump.cpp)

const char* osk_value_dump(OSK_vm* vm, const OSK_value* v);  // release with osk_sfree
char* osk_object_dump(OSK_object* o);
const char* osk_typename(OSK_vm* vm, int id);
char* osk_quote(char* buffer, int room, const char* text, int length);

// ---------------------------------------------------------------------------
// Native module interface (native.cpp)

OSK_module* osk_create_module(OSK_vm* vm, const char* name, OSK_unload unload, void* userdata);
// Unload callbacks of the usual native module, which refuses to go before
// the runtime closes: one that keeps nothing, and one whose userdata is a
// block to free.
int osk_unload_at_close(OSK_module* m, int closing, void* userdata);
int osk_unload_free_at_close(OSK_module* m, int closing, void* userdata);
OSK_function* osk_export_cfunction(OSK_module* m, int results, const char* name, int reqargs, int optargs, int tupargs,
                                   OSK_cfunction fn);
OSK_function* osk_export_cfunction_unique(OSK_module* m, int results, const char* prefix, int reqargs, int optargs,
                                          int tupargs, OSK_cfunction fn);
OSK_classdef* osk_export_class(OSK_module* m, const char* name, int ancestor, OSK_construct construct,
                               OSK_destruct destruct, OSK_metamethod seventh);
int osk_export_value(OSK_module* m, const char* name, const OSK_value* v);
int osk_export_integer(OSK_module* m, const char* name, int32_t i);
int osk_export_real(OSK_module* m, const char* name, double d);
int osk_export_string(OSK_module* m, const char* name, const char* text);
struct OSK_constant {
  const char* name;
  int32_t value;
};
int osk_export_constants(OSK_module* m, const OSK_constant* table);
// One row of a module's table of native functions. A row without tupargs
// has none; optargs OSK_ANYARGS takes any number.
struct OSK_cfuncdef {
  const char* name;
  int results, reqargs, optargs;
  OSK_cfunction fn;
  int tupargs = 0;
};
constexpr int OSK_ANYARGS = -1;
// Exports the rows in order; false at the first that fails (its message is
// in the log).
bool osk_export_cfunctions(OSK_module* m, const OSK_cfuncdef* table, int count);
template <size_t N>
bool osk_export_cfunctions(OSK_module* m, const OSK_cfuncdef (&table)[N]) {
  return osk_export_cfunctions(m, table, static_cast<int>(N));
}
void osk_release(OSK_module* m);
int osk_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result);
const char* osk_value_text(const OSK_value* v);
void* osk_module_userdata(OSK_object* m);
void* osk_current_userdata(OSK_vm* vm);
void* osk_raw_data(OSK_object* o);
OSK_object* osk_new_sized(OSK_vm* vm, int classid, int count);
int osk_length(OSK_object* o);
int osk_getindex(OSK_object* o, OSK_value* key, OSK_value* result);
int osk_getindex_integer(OSK_object* o, int key, OSK_value* result);
int osk_getindex_named(OSK_object* o, const char* key, OSK_value* result);
int osk_setindex(OSK_object* o, OSK_value* key, OSK_value* value);
int osk_setindex_integer(OSK_object* o, int key, OSK_value* value);
int osk_setindex_named(OSK_object* o, const char* key, OSK_value* value);
int osk_insert(OSK_object* o, OSK_value* key, OSK_value* value);
int osk_delete(OSK_object* o, OSK_value* key);
int osk_delete_range(OSK_object* o, int start, int count);
int osk_delete_named(OSK_object* o, const char* key);
OSK_function* osk_function_make(OSK_vm* vm);  // an empty function object (compiler and exports)
// Forgets the VM's decoded copy of a function's code; the VM decodes again
// on the next entry.
void osk_function_drop_code(OSK_function* f);
void osk_function_register(OSK_vm* vm);

// Argument access inside a native function.
inline OSK_value* osk_arg(OSK_vm* vm, int i) { return &vm->heap[vm->argv + i]; }
inline OSK_value* osk_result(OSK_vm* vm) { return &vm->heap[vm->resv]; }

// ---------------------------------------------------------------------------
// Strings (classes/string.cpp)

OSK_string* osk_string_new(OSK_vm* vm, const char* text);
OSK_string* osk_string_new_len(OSK_vm* vm, const char* bytes, int length);
OSK_string* osk_string_take(OSK_vm* vm, char* buffer, int length);
OSK_string* osk_string_find(OSK_vm* vm, const char* text);
void osk_string_register(OSK_vm* vm);
void osk_string_pool_close(OSK_vm* vm);
uint32_t osk_string_hash(const char* bytes, int length);
// The bytes of a string or dstring value; false for any other value.
bool osk_text_bytes(const OSK_value* v, const char** bytes, int32_t* length);
// Strings are objects; this is the common way to hand one to a value.
inline OSK_value osk_strval(OSK_string* s) { return osk_objref(s); }

// ---------------------------------------------------------------------------
// Arrays (classes/array.cpp)

void osk_array_register(OSK_vm* vm);
OSK_array* osk_array_new(OSK_vm* vm, int capacity);
int osk_array_append(OSK_array* a, const OSK_value* v);

// ---------------------------------------------------------------------------
// Tables (classes/table.cpp)

void osk_table_register(OSK_vm* vm);
OSK_table* osk_table_new(OSK_vm* vm);
int osk_table_get(OSK_table* t, const OSK_value* key, OSK_value* result);
int osk_table_get_named(OSK_table* t, const char* key, OSK_value* result);
const char* osk_table_get_string(OSK_table* t, const char* key);
OSK_tentry* osk_table_entry_at(OSK_table* t, int position);
int osk_table_set(OSK_table* t, OSK_value* key, OSK_value* value);
// The entry under a key, or null: the VM's fast path for indexing.
OSK_tentry* osk_table_lookup(OSK_table* t, const OSK_value* key);
int osk_table_remove(OSK_table* t, const OSK_value* key);
int osk_store_named(OSK_object* o, const char* key, OSK_value* value);
int osk_store_string(OSK_object* o, const char* key, const char* value);
int osk_remove_named(OSK_object* o, const char* key);
int osk_store_integers(OSK_object* o, const OSK_constant* list);
uint32_t osk_key_hash(const OSK_value* key);

// ---------------------------------------------------------------------------
// Dynamic strings and vectors (classes/dstring.cpp, classes/vector.cpp)

void osk_dstring_register(OSK_vm* vm);
OSK_dstring* osk_dstring_new(OSK_vm* vm, const char* bytes, int length);
OSK_dstring* osk_dstring_new_text(OSK_vm* vm, const char* text);
int osk_dstring_write(OSK_dstring* d, int position, const char* bytes, int length);
void osk_vector_register(OSK_vm* vm);
OSK_vector* osk_vector_new(OSK_vm* vm, int classid, int length);

// The container growth rule: from capacity c towards a need of n elements.
// Answers -1 when the result would pass INT32_MAX elements.
int32_t osk_grow_capacity(int32_t c, int64_t n, int32_t step, int32_t minimum);

// ---------------------------------------------------------------------------
// Modules and the loader (modules/)

void osk_module_register(OSK_vm* vm);
OSK_module* osk_module_make(OSK_vm* vm);  // a new module with its export table
// Enters the module in the module table under name (weakly).
int osk_module_share(OSK_module* m, const char* name);
OSK_module* osk_load(OSK_vm* vm, const char* name, int flags);
OSK_module* osk_load_flags(OSK_vm* vm, const char* name, int flags);
OSK_module* osk_import(OSK_vm* vm, const char* name);
// import as the compiler does it: the log is left alone.
OSK_module* osk_import_module(OSK_vm* vm, const char* name);
OSK_module* osk_load_source(OSK_vm* vm, const char* source, int length);
OSK_module* osk_compile_source(OSK_vm* vm, const char* source, int length, int flags);
const char* osk_module_name(OSK_object* m);
const char* osk_module_filename(OSK_object* m);
int osk_clean_modules(OSK_vm* vm);
int osk_module_add_function(OSK_module* m, OSK_function* f);
int osk_module_add_static(OSK_module* m, const OSK_value* v);

// ---------------------------------------------------------------------------
// Host calls (vm/)

int osk_push_args(OSK_vm* vm, const char* format, ...);
int osk_call(OSK_vm* vm, OSK_object* function);
int osk_callf(OSK_vm* vm, OSK_object* function, const char* format, ...);
int osk_calln(OSK_vm* vm, OSK_module* module, const char* name);
int osk_callnf(OSK_vm* vm, OSK_module* module, const char* name, const char* format, ...);
