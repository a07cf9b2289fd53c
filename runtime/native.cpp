// The native module interface: native modules, their exported functions,
// classes and constants, the `function` class, and generic element access
// for native code.
#include <cstdio>
#include <cstring>

#include "osk.h"
#include "state.h"

// ---------------------------------------------------------------------------
// The `function` class

enum { FN_NAME, FN_MODULE, FN_RESULTS, FN_REQARGS, FN_OPTARGS, FN_TUPARGS, FN_MEMBERS };
// The names are listed in the same order as the FN_ indexes above, so that members[i] and the
// switch in function_getindex agree; adding a member means extending both the enum and this list.
static const char* const kMemberNames[FN_MEMBERS] = {"name", "module", "results", "reqargs", "optargs", "tupargs"};

// Per-class data of `function`: one string object for each readable member name. The strings are
// created once when the class is registered and are released in function_unregister.
struct FunctionClassData {
  OSK_string* members[FN_MEMBERS];
};

OSK_function* osk_function_make(OSK_vm* vm) {
  return static_cast<OSK_function*>(osk_object_alloc(vm, sizeof(OSK_function), CFUNCTION));
}

void osk_function_drop_code(OSK_function* f) {
  if (auto drop = f->vm->state->hooks.drop_code) drop(f);
}

// Runs the drop_code hook for every function. The code, line table and constants are freed only
// for functions without OSK_FNATIVE, with each constant's reference given back first. The name
// field is cleared before its string is released, so nothing reached during that release can see a
// dangling name.
static int function_destruct(OSK_object* o) {
  auto* f = static_cast<OSK_function*>(o);
  OSK_vm* vm = o->vm;
  osk_function_drop_code(f);
  if (!(f->flags & OSK_FNATIVE)) {
    osk_free(vm, f->code);
    osk_free(vm, f->lines);
    for (int32_t i = 0; i < f->constcount; i++) osk_value_release(&f->constants[i]);
    osk_free(vm, f->constants);
    f->code = nullptr;
    f->lines = nullptr;
    f->constants = nullptr;
    f->constcount = 0;
  }
  if (f->name) {
    OSK_string* n = f->name;
    f->name = nullptr;
    osk_object_release(n);
  }
  return XNONE;
}

// Matches the key against the stored member strings by object identity, not by comparing text. A
// key that matches none of them, or that is not an object, gives XWRONGINDEX. Name and module come
// back as new strong references owned by the caller, or as nil when they are unset. The four
// counts come back as integers.
static int function_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* f = static_cast<OSK_function*>(self);
  auto* data = static_cast<FunctionClassData*>(osk_get_classdata(self));
  if (!osk_is_object(key) || !data) return XWRONGINDEX;
  int member = -1;
  for (int i = 0; i < FN_MEMBERS; i++) {
    if (key->object == data->members[i]) member = i;
  }
  switch (member) {
    case FN_NAME:
      if (!f->name) {
        *result = osk_nil();
        return XNONE;
      }
      osk_object_retain(f->name);
      *result = osk_objref(f->name);
      return XNONE;
    case FN_MODULE:
      if (!f->module) {
        *result = osk_nil();
        return XNONE;
      }
      osk_object_retain(f->module);
      *result = osk_objref(f->module);
      return XNONE;
    case FN_RESULTS: *result = osk_int(f->results); return XNONE;
    case FN_REQARGS: *result = osk_int(f->reqargs); return XNONE;
    case FN_OPTARGS: *result = osk_int(f->optargs); return XNONE;
    case FN_TUPARGS: *result = osk_int(f->tupargs); return XNONE;
    default: return XWRONGINDEX;
  }
}

// Releases each member string and nulls its slot, then frees the class data. A null classdata, for
// example after a failed registration, is simply ignored.
static void function_unregister(OSK_classdef* cls, void* classdata) {
  auto* data = static_cast<FunctionClassData*>(classdata);
  if (!data) return;
  for (OSK_string*& s : data->members) {
    if (s) osk_object_release(s);
    s = nullptr;
  }
  osk_free(cls->vm, data);
}

// osk_log_system raises, so a failed allocation leaves this function instead of continuing.
void osk_function_register(OSK_vm* vm) {
  OSK_state* S = vm->state;
  OSK_classdef* c = osk_register_class(vm, CFUNCTION, "function", COBJECT, nullptr, function_destruct, nullptr);
  osk_set_metamethod(c, MM::GETINDEX, function_getindex);
  auto* data = static_cast<FunctionClassData*>(osk_calloc(vm, sizeof(FunctionClassData)));
  if (!data) osk_log_system(S, "Could not allocate classdata for OSK_function!\n");
  osk_set_classdata(c, data);
  osk_set_unregister(c, function_unregister);
  for (int i = 0; i < FN_MEMBERS; i++) {
    data->members[i] = osk_string_new(vm, kMemberNames[i]);
    if (!data->members[i]) osk_log_system(S, "Could not initialize OSK_function classdata!\n");
  }
}

// ---------------------------------------------------------------------------
// Native modules

OSK_module* osk_create_module(OSK_vm* vm, const char* name, OSK_unload unload, void* userdata) {
  // All steps that can fail run inside osk_protect, so a raise from the store or share calls lands
  // in the failure branch below and does not leave the caller. The module is stored under both
  // "__modname" and "__filename", each set to the given name.
  OSK_module* m = osk_module_make(vm);
  if (!m) return nullptr;
  m->unload = unload;
  m->userdata = userdata;
  m->expected_refs = 0;
  OSK_state* S = vm->state;
  bool ok = osk_protect(S, [&] {
    if (osk_store_string(m->exports, "__modname", name) || osk_store_string(m->exports, "__filename", name)) {
      osk_raise(S);
    }
    if (osk_module_share(m, name)) osk_raise(S);
  });
  if (!ok) {
    // The module never ran anything: it may go without its unload callback.
    m->unload = nullptr;
    osk_object_release(m);
    return nullptr;
  }
  return m;
}

// Refuses every unload that does not happen at close, which keeps the module loaded until the
// state closes.
int osk_unload_at_close(OSK_module*, int closing, void*) { return closing ? XNONE : XREFUSE; }

// Like osk_unload_at_close, but also frees userdata with the VM allocator once closing is set.
int osk_unload_free_at_close(OSK_module* m, int closing, void* userdata) {
  if (!closing) return XREFUSE;
  osk_free(m->vm, userdata);
  return XNONE;
}

// Makes the function object of a native function; raises on bad counts.
static OSK_function* make_cfunction(OSK_vm* vm, int results, const char* name, int reqargs, int optargs, int tupargs,
                                    OSK_cfunction fn) {
  OSK_state* S = vm->state;
  // This info message is removed again by osk_clear_info on success. If a check below raises, it
  // stays in the log just ahead of the error.
  osk_log_info(S, "Registering C function '%s':", name);
  // Each osk_log_error raises, so the first bad count ends the function and no object is created.
  // optargs and tupargs may not both be nonzero.
  if (results > 1 || results < 0) osk_log_error(S, "Out of range value for 'results'!");
  if (reqargs > 255 || reqargs < 0) osk_log_error(S, "Out of range value for 'reqargs'!");
  if (optargs && tupargs) osk_log_error(S, "Cannot have both optional and tuple arguments!");
  if (tupargs > 255 || tupargs < 0) osk_log_error(S, "Out of range value for 'tupargs'!");
  if (optargs > 255) osk_log_error(S, "Out of range value for 'optargs'!");
  // A negative optargs passes the checks above and is stored as 255, the highest value the uint8_t
  // field holds.
  if (optargs < 0) optargs = 255;
  OSK_function* f = osk_function_make(vm);
  if (!f) osk_log_system(S, "Could not create FUNCTION object!");
  f->name = osk_string_new(vm, name);
  if (!f->name) {
    osk_object_release(f);
    osk_log_system(S, "Could not duplicate function name!");
  }
  f->native = fn;
  f->results = static_cast<uint8_t>(results);
  f->reqargs = static_cast<uint8_t>(reqargs);
  f->optargs = static_cast<uint8_t>(optargs);
  f->tupargs = static_cast<uint8_t>(tupargs);
  f->flags = OSK_FNATIVE;
  // OSK_FRESULT is set only when results is 1. OSK_FARGS is set when any argument count is
  // nonzero; for example reqargs=0, optargs=-1 becomes optargs=255 and so sets OSK_FARGS.
  if (results == 1) f->flags |= OSK_FRESULT;
  if (reqargs || optargs || tupargs) f->flags |= OSK_FARGS;
  osk_clear_info(S);
  return f;
}

// Returns nullptr when creation raised or the store failed. The reference taken at creation is
// dropped in every case, and a failed store without a raise still returns nullptr, through its
// nonzero code.
OSK_function* osk_export_cfunction(OSK_module* m, int results, const char* name, int reqargs, int optargs, int tupargs,
                                   OSK_cfunction fn) {
  OSK_vm* vm = m->vm;
  OSK_function* f = nullptr;
  if (!osk_protect(vm->state, [&] { f = make_cfunction(vm, results, name, reqargs, optargs, tupargs, fn); })) {
    return nullptr;
  }
  f->module = m;
  OSK_value v = osk_objref(f);
  int code = XNONE;
  if (!osk_protect(vm->state, [&] { code = osk_store_named(m->exports, name, &v); })) code = XMEMORY;
  osk_object_release(f);
  return code == XNONE ? f : nullptr;
}

OSK_function* osk_export_cfunction_unique(OSK_module* m, int results, const char* prefix, int reqargs, int optargs,
                                          int tupargs, OSK_cfunction fn) {
  // The generated name is copied into a stack buffer and cut at OSK_SBUF_SIZE-1 bytes. The heap
  // copy is then freed before exporting.
  char name[OSK_SBUF_SIZE];
  char* unique = osk_unique_name(m->vm, prefix);
  snprintf(name, sizeof name, "%s", unique);
  osk_sfree(m->vm->state, unique);
  return osk_export_cfunction(m, results, name, reqargs, optargs, tupargs, fn);
}

// The class is registered with id -1. If either the registration or the store raises, a class that
// was already made is unregistered, so no half-exported class stays behind.
OSK_classdef* osk_export_class(OSK_module* m, const char* name, int ancestor, OSK_construct construct,
                               OSK_destruct destruct, OSK_metamethod seventh) {
  OSK_vm* vm = m->vm;
  OSK_classdef* c = nullptr;
  bool ok = osk_protect(vm->state, [&] {
    c = osk_register_class(vm, -1, name, ancestor, construct, destruct, seventh);
    OSK_value v = osk_objref(c);
    if (osk_store_named(m->exports, name, &v)) osk_raise(vm->state);
  });
  if (!ok) {
    if (c) osk_unregister_class(c);
    return nullptr;
  }
  return c;
}

int osk_export_value(OSK_module* m, const char* name, const OSK_value* v) {
  int code = XNONE;
  // A bitwise copy with no retain. A raise inside the store is reported as XMEMORY, and any other
  // failure returns the store's own code.
  OSK_value copy = *v;
  if (!osk_protect(m->vm->state, [&] { code = osk_store_named(m->exports, name, &copy); })) return XMEMORY;
  return code;
}

int osk_export_integer(OSK_module* m, const char* name, int32_t i) {
  OSK_value v = osk_int(i);
  return osk_export_value(m, name, &v);
}

int osk_export_real(OSK_module* m, const char* name, double d) {
  OSK_value v = osk_real(d);
  return osk_export_value(m, name, &v);
}

// The reference held by this function is released after the export whether the export succeeded or
// not.
int osk_export_string(OSK_module* m, const char* name, const char* text) {
  OSK_string* s = osk_string_new(m->vm, text);
  if (!s) return XMEMORY;
  OSK_value v = osk_strval(s);
  int code = osk_export_value(m, name, &v);
  osk_object_release(s);
  return code;
}

// The table ends at the first entry whose name is null. Exporting stops at the first nonzero code,
// and the entries exported before it stay exported.
int osk_export_constants(OSK_module* m, const OSK_constant* table) {
  for (; table->name; table++) {
    if (int code = osk_export_integer(m, table->name, table->value)) return code;
  }
  return XNONE;
}

// Stops at the first entry that fails. The functions exported before it remain in the module.
bool osk_export_cfunctions(OSK_module* m, const OSK_cfuncdef* table, int count) {
  for (int i = 0; i < count; i++) {
    const OSK_cfuncdef& f = table[i];
    if (!osk_export_cfunction(m, f.results, f.name, f.reqargs, f.optargs, f.tupargs, f.fn)) return false;
  }
  return true;
}

void osk_release(OSK_module* m) {
  if (m) osk_object_release(m);
}

// Looks up the class and calls its construct callback directly; an unknown class id gives
// XBADCLASS.
int osk_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  OSK_classdef* c = osk_class(vm, classid);
  if (!c) return XBADCLASS;
  return c->construct(vm, classid, init, count, result);
}

// Gives text only for nil, booleans, strings and dynamic strings; a dynamic string with no buffer
// gives "". Numbers, type ids and other objects give nullptr, and an unknown type tag gives
// "<BROKEN VALUE>".
const char* osk_value_text(const OSK_value* v) {
  switch (v->type) {
    case OSK_TNIL: return "nil";
    case OSK_TBOOLEAN: return v->integer ? "true" : "false";
    case OSK_TREAL:
    case OSK_TINTEGER:
    case OSK_TTYPEID: return nullptr;
    case OSK_TOBJREF:
    case OSK_TWEAKREF:
      if (v->object->classid == CSTRING) return static_cast<OSK_string*>(v->object)->data;
      if (v->object->classid == CDSTRING) {
        auto* d = static_cast<OSK_dstring*>(v->object);
        return d->buffer ? d->buffer : "";
      }
      return nullptr;
    default: return "<BROKEN VALUE>";
  }
}

void* osk_module_userdata(OSK_object* m) {
  if (!m || m->classid != CMODULE) return nullptr;
  return static_cast<OSK_module*>(m)->userdata;
}

// Returns the backing storage pointer for strings, dynamic strings, arrays and any class id in the
// vector range; every other class gives nullptr.
void* osk_raw_data(OSK_object* o) {
  switch (o->classid) {
    case CSTRING: return static_cast<OSK_string*>(o)->data;
    case CDSTRING: return static_cast<OSK_dstring*>(o)->buffer;
    case CARRAY: return static_cast<OSK_array*>(o)->values;
    default:
      if (o->classid >= CVECTOR_U8 && o->classid <= CVECTOR_D) return static_cast<OSK_vector*>(o)->data;
      return nullptr;
  }
}

// Builds an empty object, then grows it by setting index count-1. For count=3 it writes key 2,
// with nil for an array and integer 0 otherwise. The result is kept only if the length afterwards
// is exactly count; any mismatch releases it and returns nullptr. A count of 0 returns the empty
// object.
OSK_object* osk_new_sized(OSK_vm* vm, int classid, int count) {
  bool vector = classid >= CVECTOR_U8 && classid <= CVECTOR_D;
  if (classid != CDSTRING && classid != CARRAY && !vector) return nullptr;
  if (count < 0) return nullptr;
  OSK_value made{};
  if (osk_construct(vm, classid, nullptr, 0, &made) != XNONE || !osk_is_object(&made)) return nullptr;
  OSK_object* o = made.object;
  if (count > 0) {
    OSK_value key = osk_int(count - 1);
    OSK_value elem = classid == CARRAY ? osk_nil() : osk_int(0);
    if (osk_mm(o, MM::SETINDEX, &key, &elem) != XNONE || osk_length(o) != count) {
      osk_object_release(o);
      return nullptr;
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Element access for native code

// A metamethod called with a key given as text.
static int with_named_key(OSK_object* o, int slot, const char* key, OSK_value* arg) {
  // A string that cannot be created is reported as XCONSTRUCTOR. The temporary key is released
  // after the metamethod returns.
  OSK_string* s = osk_string_new(o->vm, key);
  if (!s) return XCONSTRUCTOR;
  OSK_value k = osk_strval(s);
  int code = osk_mm(o, slot, &k, arg);
  osk_object_release(s);
  return code;
}

// Returns -1 when the length metamethod fails; otherwise the result is converted to int like any
// other value.
int osk_length(OSK_object* o) {
  OSK_value r{};
  if (osk_mm(o, MM::LENGTH, nullptr, &r) != XNONE) return -1;
  return osk_value_to_int(&r);
}

int osk_getindex(OSK_object* o, OSK_value* key, OSK_value* result) { return osk_mm(o, MM::GETINDEX, key, result); }

int osk_getindex_integer(OSK_object* o, int key, OSK_value* result) {
  OSK_value k = osk_int(key);
  return osk_mm(o, MM::GETINDEX, &k, result);
}

int osk_getindex_named(OSK_object* o, const char* key, OSK_value* result) {
  return with_named_key(o, MM::GETINDEX, key, result);
}

int osk_setindex(OSK_object* o, OSK_value* key, OSK_value* value) { return osk_mm(o, MM::SETINDEX, key, value); }

int osk_setindex_integer(OSK_object* o, int key, OSK_value* value) {
  OSK_value k = osk_int(key);
  return osk_mm(o, MM::SETINDEX, &k, value);
}

int osk_setindex_named(OSK_object* o, const char* key, OSK_value* value) {
  return with_named_key(o, MM::SETINDEX, key, value);
}

int osk_insert(OSK_object* o, OSK_value* key, OSK_value* value) { return osk_mm(o, MM::INSERT, key, value); }

int osk_delete(OSK_object* o, OSK_value* key) { return osk_mm(o, MM::DELETE, key, nullptr); }

// The range is passed as a start key plus a count argument, unlike osk_delete, which passes no
// argument.
int osk_delete_range(OSK_object* o, int start, int count) {
  OSK_value k = osk_int(start);
  OSK_value n = osk_int(count);
  return osk_mm(o, MM::DELETE, &k, &n);
}

int osk_delete_named(OSK_object* o, const char* key) { return with_named_key(o, MM::DELETE, key, nullptr); }
