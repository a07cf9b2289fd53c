// The class registry: class definitions (objects of class `class`) indexed by
// class id, their metamethod tables, the cast matrix and operator symbols.
#include <cstdio>
#include <cstring>

#include "osk.h"
#include "state.h"
#include "symbols.h"

static const char* const kMetamethodNames[MM::COUNT] = {
#define X(n) #n,
#include "metamethods.def"
#undef X
};

// Maps a metamethod slot to its name in the table built from metamethods.def; any slot outside
// 0..MM::COUNT-1 gets "<unknown>" instead of an out-of-range read.
const char* osk_metamethod_name(int slot) {
  if (slot < 0 || slot >= MM::COUNT) return "<unknown>";
  return kMetamethodNames[slot];
}

// ---------------------------------------------------------------------------
// Defaults

static int default_construct(OSK_vm*, int, OSK_value*, int, OSK_value*) { return XNOCONSTRUCTOR; }
static int default_destruct(OSK_object*) { return XNONE; }
static int default_metamethod(OSK_object*, OSK_value*, OSK_value*) { return XNOMETAMETHOD; }

// Identity: true only when the other value refers to this very object.
static int default_eq(OSK_object* self, OSK_value* other, OSK_value* result) {
  bool same = (other->type == OSK_TOBJREF || other->type == OSK_TWEAKREF) && other->object == self;
  *result = osk_bool(same);
  return XNONE;
}

// Every slot starts as default_metamethod, which answers XNOMETAMETHOD, except EQ, which gets the
// identity test above; ancestor -1 marks no parent class.
static void set_defaults(OSK_classdef* c) {
  c->construct = default_construct;
  c->destruct = default_destruct;
  for (int i = 0; i < MM::COUNT; i++) c->mm[i] = default_metamethod;
  c->mm[MM::EQ] = default_eq;
  c->ancestor = -1;
}

// Destructor of class definitions.
static int classdef_destruct(OSK_object* o) {
  auto* c = static_cast<OSK_classdef*>(o);
  OSK_state* S = o->vm->state;
  // The unregister callback runs first, while the name and the table entry are still in place, and
  // is then cleared so a later destruct cannot call it twice.
  if (c->unregister) c->unregister(c, c->classdata);
  c->unregister = nullptr;
  if (c->name) {
    // The field is emptied before the release, so the definition never points at a released
    // string.
    OSK_string* name = c->name;
    c->name = nullptr;
    osk_object_release(name);
  }
  // The table entry is cleared only if it still holds this very definition; a definition with id
  // -1 (made but never registered), or one already replaced at its id, leaves the table alone.
  if (S && c->id >= 0 && c->id < S->class_count && S->classes[c->id] == c) S->classes[c->id] = nullptr;
  if (c->id == CCLASS) {
    // The definition of `class` holds its own class reference; nothing else
    // may touch it once it is gone.
    if (c->weakrefs) osk_weak_clear(c);
    osk_free(o->vm, o);
    return XREFUSE;
  }
  return XNONE;
}

OSK_classdef* osk_classdef_make(OSK_vm* vm) {
  auto* c = static_cast<OSK_classdef*>(osk_object_alloc(vm, sizeof(OSK_classdef), CCLASS));
  if (!c) return nullptr;
  set_defaults(c);
  // The id stays -1 until osk_register_class assigns one, which keeps classdef_destruct away from
  // the class table for a definition that never got a slot.
  c->id = -1;
  return c;
}

// Answers null for an id out of range, an empty slot, or a definition whose registered flag
// osk_unregister_class has cleared, so a class stops being found as soon as it is unregistered,
// even while references keep it alive.
OSK_classdef* osk_class(OSK_vm* vm, int id) {
  OSK_state* S = vm->state;
  if (id < 0 || id >= S->class_count) return nullptr;
  OSK_classdef* c = S->classes[id];
  return (c && c->registered) ? c : nullptr;
}

// ---------------------------------------------------------------------------
// Cast matrix

int osk_cast_not_implemented(OSK_vm*, OSK_value*, OSK_value*, int) { return XNOTIMPLEMENTED; }

// The matrix is square, row = source class and column = target class, and it only grows; new cells
// start as osk_cast_not_implemented.
static bool grow_casts(OSK_state* S, int side) {
  if (side <= S->cast_side) return true;
  size_t n = static_cast<size_t>(side) * static_cast<size_t>(side);
  auto* m = static_cast<OSK_castfn*>(osk_alloc(S->vm, n * sizeof(OSK_castfn)));
  if (!m) return false;
  for (size_t i = 0; i < n; i++) m[i] = osk_cast_not_implemented;
  // Cells are copied one by one because the row stride changes: growing side 8 to 12 moves cell
  // (2, 3) from index 19 to index 27.
  for (int r = 0; r < S->cast_side; r++) {
    for (int c = 0; c < S->cast_side; c++) m[r * side + c] = S->casts[r * S->cast_side + c];
  }
  osk_free(S->vm, S->casts);
  S->casts = m;
  S->cast_side = side;
  return true;
}

bool osk_casts_open(OSK_state* S, int side) { return grow_casts(S, side); }

static bool class_registered(OSK_state* S, int id) {
  return id >= 0 && id < S->class_count && S->classes[id] && S->classes[id]->registered;
}

// A negative source or target is a wildcard: -3 covers only rows or columns of registered classes,
// -1 and -2 cover every index below cast_side, and anything below -3 matches nothing. An exact id
// outside the matrix matches nothing either.
void osk_set_cast(OSK_vm* vm, int source, int target, OSK_castfn fn) {
  OSK_state* S = vm->state;
  int side = S->cast_side;
  bool wild = source < 0 || target < 0;
  for (int r = 0; r < side; r++) {
    if (source >= 0 ? r != source : (source == -3 && !class_registered(S, r))) continue;
    if (source < -3) continue;
    for (int c = 0; c < side; c++) {
      if (target >= 0 ? c != target : (target == -3 && !class_registered(S, c))) continue;
      if (target < -3) continue;
      OSK_castfn& slot = S->casts[r * side + c];
      // A wildcard fills only cells still holding osk_cast_not_implemented, so casts set earlier
      // for a specific pair survive it; an exact pair always overwrites.
      if (!wild || slot == osk_cast_not_implemented) slot = fn;
    }
  }
}

int osk_cast(OSK_vm* vm, OSK_value* v, OSK_value* result, int target) {
  OSK_state* S = vm->state;
  int source = osk_value_class(v);
  int code = XNOTIMPLEMENTED;
  // The matrix is consulted only when both classes fall inside it; otherwise code stays
  // XNOTIMPLEMENTED.
  if (source < S->cast_side && target >= 0 && target < S->cast_side) {
    code = S->casts[source * S->cast_side + target](vm, v, result, target);
  }
  // Any failed cast to CSTRING or CDSTRING falls back to the value's text dump, for value types up
  // to OSK_TWEAKREF; the dump's scratch buffer is handed back with osk_sfree once the string is
  // made.
  if (code != XNONE && (target == CSTRING || target == CDSTRING)) {
    if (v->type > OSK_TWEAKREF) return XWRONGTYPE;
    const char* text = osk_value_dump(vm, v);
    if (!text) return XWRONGTYPE;
    OSK_object* made = nullptr;
    if (target == CSTRING) made = osk_string_new(vm, text);
    else made = osk_dstring_new_text(vm, text);
    osk_sfree(S, text);
    if (!made) return XMEMORY;
    *result = osk_objref(made);
    code = XNONE;
  }
  return code;
}

// Copies element by element: the source's LENGTH metamethod gives n, a target is constructed with
// no arguments, and keys 0..n-1 are read with GETINDEX and written with SETINDEX. A source of
// length 3 copies keys 0, 1 and 2; length 0 gives an empty target.
int osk_cast_generic(OSK_vm* vm, OSK_value* v, OSK_value* result, int target) {
  if (!osk_is_object(v)) return XNOTIMPLEMENTED;
  OSK_object* src = v->object;
  OSK_value len{};
  int code = osk_mm(src, MM::LENGTH, nullptr, &len);
  if (code) return code;
  int32_t n = osk_value_to_int(&len);
  OSK_value made{};
  code = osk_construct(vm, target, nullptr, 0, &made);
  if (code) return code;
  if (!osk_is_object(&made)) return XCASTFAILED;
  for (int32_t i = 0; i < n && code == XNONE; i++) {
    OSK_value key = osk_int(i);
    OSK_value elem{};
    code = osk_mm(src, MM::GETINDEX, &key, &elem);
    if (code) break;
    code = osk_mm(made.object, MM::SETINDEX, &key, &elem);
    // The fetched element is released after the store, whether or not the store succeeded.
    osk_value_release(&elem);
  }
  // On any failure the half-filled target is released and the code is passed on, so result is
  // written only on success.
  if (code) {
    osk_value_release(&made);
    return code;
  }
  *result = made;
  return XNONE;
}

// Puts the generic copy in each cell between two registered classes that has no cast yet; pairs
// set before keep theirs, and classes registered later are not covered.
void osk_fill_generic_casts(OSK_vm* vm) { osk_set_cast(vm, -3, -3, osk_cast_generic); }

// ---------------------------------------------------------------------------
// Registering classes

OSK_classdef* osk_register_class(OSK_vm* vm, int id, const char* name, int ancestor, OSK_construct construct,
                                 OSK_destruct destruct, OSK_metamethod seventh) {
  OSK_state* S = vm->state;
  // A name starting with byte 0x01 is registered under the rest of the text but gets no symbol in
  // the root scope.
  bool nosymbol = name && name[0] == 0x01;
  const char* text = nosymbol ? name + 1 : name;
  // A negative id appends the class at the next free id, class_count.
  if (id < 0) id = S->class_count;
  osk_log_info(S, "Registering class '%s' (ID: %d):", text ? text : "<unnamed>", id);

  // Capacity starts at 32 and doubles until it exceeds id: with capacity 32, id 70 gives 64 and
  // then 128. New slots are set to null.
  if (id >= S->class_capacity) {
    int64_t cap = S->class_capacity > 0 ? S->class_capacity : 32;
    while (cap <= id) cap *= 2;
    auto* t =
        static_cast<OSK_classdef**>(osk_realloc(vm, S->classes, static_cast<size_t>(cap) * sizeof(OSK_classdef*)));
    if (!t) osk_log_system(S, "Could not reallocate class table!");
    for (int64_t i = S->class_capacity; i < cap; i++) t[i] = nullptr;
    S->classes = t;
    S->class_capacity = static_cast<int32_t>(cap);
  }
  if (id >= S->class_count) {
    // The matrix side is id + 1 rounded up to a multiple of 4: id 9 gives (9 + 1 + 3) / 4 * 4 =
    // 12.
    if (!grow_casts(S, (id + 1 + 3) / 4 * 4)) osk_log_system(S, "Could not reallocate cast matrix!");
    S->class_count = id + 1;
  }

  OSK_classdef* c = S->classes[id];
  // An existing definition is reused and only a named one is reported, so a class registered
  // before the string class existed can get its name on a second call.
  if (c) {
    if (c->name) osk_log_internal(S, "Class already registered!");
  } else {
    // The clash check against existing class symbols needs the string class and the root symbol in
    // place.
    if (text && S->class_count > CSTRING && S->classes[CSTRING] && S->root) {
      OSK_symbol* clash = osk_s_find_child(S, S->root, text, SYM_CLASS);
      if (clash) osk_log_internal(S, "Class already registered!");
    }
    c = osk_classdef_make(vm);
    if (!c) osk_log_system(S, "Class constructor failed!");
    c->registered = 1;
    S->classes[id] = c;
    // Each definition is an object of class `class` and holds a reference on that class's
    // definition; when id is CCLASS the slot was filled just above, so that definition retains
    // itself.
    if (S->classes[CCLASS]) osk_object_retain(S->classes[CCLASS]);
    c->id = id;
    c->ancestor = ancestor;
    if (construct) c->construct = construct;
    if (destruct) c->destruct = destruct;
    if (seventh) c->seventh = seventh;
  }
  // Set on every call for CCLASS, new or reused, overriding any destruct passed in.
  if (id == CCLASS) c->destruct = classdef_destruct;

  // A name is made only once the string class exists, and only for a definition that has none yet.
  if (text && S->classes[CSTRING] && !c->name) {
    c->name = osk_string_new(vm, text);
    if (!c->name) osk_log_system(S, "Could not duplicate class name!");
    if (!nosymbol && S->root) {
      OSK_symbol* sym = osk_s_make_named(S, S->root, c->name, SYM_CLASS);
      // The symbol holds its own reference on the definition.
      osk_object_retain(c);
      sym->object = c;
      // Symbols of these ids are also kept in class_symbols for direct lookup.
      if ((id >= 1 && id <= 4) || (id >= CSTRING && id <= CVECTOR) || id == CVECTOR_F || id == CVECTOR_D) {
        S->class_symbols[id] = sym;
      }
    }
  }
  osk_clear_info(S);
  return c;
}

void osk_unregister_class(OSK_classdef* cls) {
  // A null or already unregistered definition is ignored, so the registry's reference is dropped
  // at most once; the definition lives on while other references hold it.
  if (!cls || !cls->registered) return;
  cls->registered = 0;
  osk_object_release(cls);
}

int osk_set_metamethod(OSK_classdef* cls, int slot, OSK_metamethod fn) {
  if (slot < 0 || slot >= MM::COUNT) {
    osk_log(cls->vm->state, OSK_MSG_INTERNAL, "Metamethod index out of range!");
    return XCANTSETMETHOD;
  }
  // A null function restores the slot's default: identity for EQ, XNOMETAMETHOD for every other
  // slot.
  cls->mm[slot] = fn ? fn : (slot == MM::EQ ? default_eq : default_metamethod);
  return XNONE;
}

static void require_classdef(OSK_classdef* cls, const char* what) {
  if (cls->classid == CCLASS) return;
  OSK_state* S = cls->vm->state;
  // The dump is copied into a local buffer and its scratch buffer given back before logging, so
  // the message does not depend on a scratch buffer that later calls may recycle.
  char* dump = osk_object_dump(cls);
  char text[OSK_SBUF_SIZE];
  snprintf(text, sizeof text, "%s", dump);
  osk_sfree(S, dump);
  osk_log_internal(S, "Object %s passed to %s() is not a classdef!", text, what);
}

void osk_set_unregister(OSK_classdef* cls, OSK_unregister fn) {
  require_classdef(cls, "osk_set_unregister");
  cls->unregister = fn;
}

void osk_set_classdata(OSK_classdef* cls, void* data) {
  require_classdef(cls, "osk_set_classdata");
  cls->classdata = data;
}

// Read through the object's class, so every instance of a class sees the same classdata.
void* osk_get_classdata(OSK_object* o) { return osk_class_of(o)->classdata; }

// Answers -1 for null and for any object that is not a class definition.
int osk_class_typeid(OSK_object* o) {
  if (!o || o->classid != CCLASS) return -1;
  return static_cast<OSK_classdef*>(o)->id;
}

// ---------------------------------------------------------------------------
// Operator symbols

static OSK_symbol* operator_symbol(OSK_vm* vm, const char* text) {
  OSK_state* S = vm->state;
  // Every path releases the search key: right after a find, after symbol creation, or before
  // reporting a failed allocation.
  OSK_string* key = osk_string_new(vm, text);
  if (!key) osk_log_internal(S, "Couldn't create search string!");
  OSK_symbol* sym = osk_s_find_child_named(S->root, key, SYM_OPERATOR);
  if (!sym) {
    auto* rec = static_cast<OSK_oprec*>(osk_calloc(vm, sizeof(OSK_oprec)));
    if (!rec) {
      osk_object_release(key);
      osk_log_system(S, "Out of memory when adding symbol!");
    }
    // The symbol is made under osk_protect so that, if creation raises, rec is freed before the
    // raise goes on.
    bool ok = osk_protect(S, [&] { sym = osk_s_make_named(S, S->root, key, SYM_OPERATOR); });
    osk_object_release(key);
    if (!ok) {
      osk_free(vm, rec);
      osk_raise(S);
    }
    sym->op = rec;
  } else {
    osk_object_release(key);
  }
  return sym;
}

void osk_register_binop(OSK_vm* vm, const char* text, int op, int pri, int flags) {
  OSK_symbol* sym = operator_symbol(vm, text);
  OSK_oprec* r = sym->op;
  if (r->flags & OSK_OP_HASBINARY) osk_log_internal(vm->state, "Binary operator '%s' already registered!", text);
  r->binop = op;
  r->lpri = pri;
  // A right-associative operator binds its right side one level looser: pri 5 gives lpri 5 and
  // rpri 4.
  r->rpri = (flags & OSK_OP_RIGHT) ? pri - 1 : pri;
  // Only the low 8 bits of flags are kept; binary flags sit in the low byte and unary ones in the
  // next, so a unary flag 0x01 is stored as 0x100.
  r->flags |= OSK_OP_HASBINARY | (flags & 0xff);
}

void osk_register_unop(OSK_vm* vm, const char* text, int op, int pri, int flags) {
  OSK_symbol* sym = operator_symbol(vm, text);
  OSK_oprec* r = sym->op;
  if (r->flags & OSK_OP_HASUNARY) osk_log_internal(vm->state, "Unary operator '%s' already registered!", text);
  r->unop = op;
  r->upri = pri;
  r->flags |= OSK_OP_HASUNARY | ((flags & 0xff) << 8);
}
