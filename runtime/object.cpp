// Values, objects and references. Memory is managed by reference counting
// alone: a strong value owns one reference, a weak value owns none but is
// listed in its target's weak table so that it can be turned to nil when the
// target dies. Every object also owns one reference on its class definition.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "osk.h"
#include "state.h"

// Zeroes only memory that was allocated; a failed allocation returns nullptr untouched.
void* osk_calloc(OSK_vm* vm, size_t n) {
  void* p = osk_alloc(vm, n);
  if (p) memset(p, 0, n);
  return p;
}

// ---------------------------------------------------------------------------
// Conversions

int32_t osk_double_to_int(double d) {
  // NaN gives 0. Other values are floored and then clamped, so -1.5 gives -2 and 3e10 gives
  // INT32_MAX.
  if (std::isnan(d)) return 0;
  d = std::floor(d);
  if (d <= -2147483648.0) return INT32_MIN;
  if (d >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(d);
}

// Works like osk_double_to_int, clamped to the int64_t range.
int64_t osk_double_to_int64(double d) {
  if (std::isnan(d)) return 0;
  d = std::floor(d);
  if (d <= -9223372036854775808.0) return INT64_MIN;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(d);
}

int32_t osk_value_to_int(const OSK_value* v) {
  switch (v->type) {
    case OSK_TREAL: return osk_double_to_int(v->real);
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: return v->integer;
    default: return 0;
  }
}

double osk_value_to_real(const OSK_value* v) {
  switch (v->type) {
    case OSK_TREAL: return v->real;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: return v->integer;
    default: return 0.0;
  }
}

// Returns false for nil, objects and references, and leaves *out unchanged in that case.
bool osk_value_number(const OSK_value* v, int32_t* out) {
  switch (v->type) {
    case OSK_TREAL: *out = osk_double_to_int(v->real); return true;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: *out = v->integer; return true;
    default: return false;
  }
}

// Returns -1 when n is above INT32_MAX. A capacity at least twice n is halved, but never below
// minimum: c=100, n=30 gives 50, while c=100, n=60 keeps 100. Growth starts from c, or minimum
// when c is 0, and repeats cap*3/2+step: c=0, n=10, step=4, minimum=8 goes 8, then 16.
int32_t osk_grow_capacity(int32_t c, int64_t n, int32_t step, int32_t minimum) {
  if (n > INT32_MAX) return -1;
  if (c >= n) {
    if (c / 2 >= n) return c / 2 > minimum ? c / 2 : minimum;
    return c;
  }
  int64_t cap = c > 0 ? c : minimum;
  while (cap < n) cap = cap * 3 / 2 + step;
  return cap > INT32_MAX ? (n <= INT32_MAX ? INT32_MAX : -1) : static_cast<int32_t>(cap);
}

// ---------------------------------------------------------------------------
// Objects

OSK_object* osk_object_alloc(OSK_vm* vm, size_t size, int classid) {
  // A new object starts with one reference, owned by the caller. Every object except a class
  // definition also takes a reference on its class, provided that class is already registered.
  auto* o = static_cast<OSK_object*>(osk_alloc(vm, size));
  if (!o) return nullptr;
  memset(o, 0, size);
  o->vm = vm;
  o->refcount = 1;
  o->classid = static_cast<uint32_t>(classid);
  if (classid != CCLASS) {
    OSK_state* S = vm->state;
    if (S && classid < S->class_count && S->classes[classid]) osk_object_retain(S->classes[classid]);
  }
  return o;
}

// Gives back the class reference and the memory of an object, without running
// its destructor.
static void give_back(OSK_object* o) {
  OSK_vm* vm = o->vm;
  OSK_state* S = vm->state;
  uint32_t id = o->classid;
  OSK_classdef* cls = (S && id < static_cast<uint32_t>(S->class_count)) ? S->classes[id] : nullptr;
  // A class definition's own reference goes to the definition of `class`.
  if (id == CCLASS) cls = (S && S->class_count > CCLASS) ? S->classes[CCLASS] : nullptr;
  osk_free(vm, o);
  if (cls) osk_object_release(cls);
}

void osk_object_free(OSK_object* o) {
  if (!o) return;
  if (o->weakrefs) osk_weak_clear(o);
  give_back(o);
}

void osk_object_free_memory(OSK_object* o) { osk_object_free(o); }

// An object still linked in a release list is unlinked before it is destroyed.
void osk_object_drop(OSK_object* o) {
  if (o->release_prev) osk_release_unlink(o);
  osk_object_destroy(o);
}

// A destructor that answers XREFUSE leaves the object alive and in place. Any other answer is
// ignored, and the object is freed.
int osk_object_destroy(OSK_object* o) {
  OSK_state* S = o->vm->state;
  OSK_classdef* cls = nullptr;
  if (S && o->classid < static_cast<uint32_t>(S->class_count)) cls = S->classes[o->classid];
  if (cls && cls->destruct) {
    int code = cls->destruct(o);
    if (code == XREFUSE) return XREFUSE;
  }
  osk_object_free(o);
  return XNONE;
}

// ---------------------------------------------------------------------------
// Release lists

// ---------------------------------------------------------------------------
// Weak references

static constexpr int32_t kWeakStep = 4;

static OSK_weaktable* weak_resize(OSK_vm* vm, OSK_weaktable* t, int32_t capacity) {
  size_t bytes = sizeof(OSK_weaktable) + sizeof(OSK_value*) * static_cast<size_t>(capacity);
  return static_cast<OSK_weaktable*>(osk_realloc(vm, t, bytes));
}

// The table holds pointers to the weak values themselves. Each value records its slot in index, so
// removal costs O(1). A full table of capacity 4 grows to 4*3/2+4 = 10.
void osk_weak_register(OSK_value* v) {
  OSK_object* o = v->object;
  OSK_vm* vm = o->vm;
  OSK_weaktable* t = o->weakrefs;
  if (!t) {
    t = weak_resize(vm, nullptr, kWeakStep);
    if (t) {
      t->count = 0;
      t->capacity = kWeakStep;
      o->weakrefs = t;
    }
  } else if (t->count >= t->capacity) {
    int64_t cap = t->capacity;
    while (cap <= t->count) cap = cap * 3 / 2 + kWeakStep;
    OSK_weaktable* n = cap <= INT32_MAX ? weak_resize(vm, t, static_cast<int32_t>(cap)) : nullptr;
    if (n) {
      n->capacity = static_cast<int32_t>(cap);
      o->weakrefs = n;
    }
    t = n;
  }
  if (!t) {
    // Out of memory: keeping the target alive is the only safe choice.
    v->type = OSK_TOBJREF;
    osk_object_retain(o);
    if (vm->state) {
      osk_log(vm->state, OSK_MSG_INTERNAL, "Out of memory while adding weak reference! Refcount increased.\n");
      osk_print_log(vm->state, 0);
    } else {
      fputs("INTERNAL ERROR: Out of memory while adding weak reference! Refcount increased.\n", stderr);
    }
    return;
  }
  t->slots()[t->count] = v;
  v->index = t->count;
  t->count++;
}

// The value becomes nil before anything else, so even an out-of-range index leaves it detached.
// Its slot is filled by the last entry, whose index is then corrected. The table is halved when it
// falls below half full, for example capacity 10 at count 4 becomes 5, or freed when it becomes
// empty without shrinking.
static void weak_unregister(OSK_value* v) {
  OSK_object* o = v->object;
  OSK_weaktable* t = o->weakrefs;
  v->type = OSK_TNIL;
  if (!t || v->index < 0 || v->index >= t->count) return;
  int32_t i = v->index;
  OSK_value** slots = t->slots();
  slots[i] = slots[t->count - 1];
  slots[i]->index = i;
  t->count--;
  if (t->count < t->capacity / 2 && t->capacity > kWeakStep) {
    int32_t cap = t->capacity / 2;
    OSK_weaktable* n = weak_resize(o->vm, t, cap);
    if (n) {
      n->capacity = cap;
      o->weakrefs = n;
    }
  } else if (t->count == 0) {
    osk_free(o->vm, t);
    o->weakrefs = nullptr;
  }
}

// Turns every weak value that still points at the dying object to nil before the table is freed.
void osk_weak_clear(OSK_object* o) {
  OSK_weaktable* t = o->weakrefs;
  if (!t) return;
  OSK_value** slots = t->slots();
  for (int32_t i = 0; i < t->count; i++) slots[i]->type = OSK_TNIL;
  osk_free(o->vm, t);
  o->weakrefs = nullptr;
}

// Must be called after a weak value's memory is moved, because the table points at the value's old
// address.
void osk_value_moved(OSK_value* v) {
  if (v->type == OSK_TWEAKREF && v->index >= 0 && v->object->weakrefs) v->object->weakrefs->slots()[v->index] = v;
}

// ---------------------------------------------------------------------------
// Values

void osk_value_copy(OSK_value* dst, const OSK_value* src) {
  *dst = *src;
  // A strong copy adds one reference. A weak source whose index is not -1 yields a strong
  // reference in dst. A weak source with index -1 makes dst a weak value of its own, registered in
  // the target's table.
  if (src->type == OSK_TOBJREF) {
    osk_object_retain(src->object);
  } else if (src->type == OSK_TWEAKREF) {
    if (src->index != -1) {
      // Reading a weak variable yields a strong reference.
      dst->type = OSK_TOBJREF;
      osk_object_retain(src->object);
    } else {
      osk_weak_register(dst);
    }
  }
}

// A weak value owns no reference, so releasing it only removes its table entry and sets it to nil.
void osk_value_release(OSK_value* v) {
  if (v->type == OSK_TOBJREF) {
    osk_object_release(v->object);
  } else if (v->type == OSK_TWEAKREF) {
    weak_unregister(v);
  }
}
