// Arrays: growable vectors of values, indexed from 0. Elements own their
// references; weak elements are repointed whenever they move.
#include <cstring>

#include "classes.h"

// The capacity of an array built with no elements, and both sizing arguments given to
// osk_grow_capacity.
static constexpr int32_t kStep = 8;

void osk_values_move(OSK_value* dst, OSK_value* src, int32_t n) {
  // memmove allows overlap, which insert and delete rely on. The source slots are neither cleared
  // nor released: callers overwrite them or drop them from the length.
  if (n <= 0 || dst == src) return;
  memmove(static_cast<void*>(dst), src, sizeof(OSK_value) * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) {
    if (dst[i].type == OSK_TWEAKREF) osk_value_moved(&dst[i]);
  }
}

void osk_value_replace_general(OSK_value* slot, const OSK_value* v) {
  // The new value is copied before the old one is released. So replacing a slot with a value only
  // the old one kept alive still works.
  if (slot == v) return;
  OSK_value fresh;
  osk_value_copy(&fresh, v);
  OSK_value old = *slot;
  *slot = fresh;
  osk_value_moved(slot);
  if (old.type == OSK_TWEAKREF) {
    // The old weak entry still points at the slot; repoint it before release.
    OSK_value tmp = old;
    osk_value_moved(&tmp);
    osk_value_release(&tmp);
  } else {
    osk_value_release(&old);
  }
}

// Reallocates the slots to a new capacity. Answers false when memory ran out
// (the array is then unchanged).
static bool resize(OSK_array* a, int32_t capacity) {
  if (capacity == a->capacity) return true;
  OSK_vm* vm = a->vm;
  // Capacity 0 frees the block instead of reallocating to size zero.
  if (capacity == 0) {
    osk_free(vm, a->values);
    a->values = nullptr;
    a->capacity = 0;
    return true;
  }
  OSK_value* old = a->values;
  auto* values = static_cast<OSK_value*>(osk_realloc(vm, old, sizeof(OSK_value) * static_cast<size_t>(capacity)));
  if (!values) return false;
  a->values = values;
  a->capacity = capacity;
  // Weak elements are repointed only when the block actually moved, and only those within the
  // length, since later slots hold nothing.
  if (values != old) {
    int32_t n = a->length < capacity ? a->length : capacity;
    for (int32_t i = 0; i < n; i++) {
      if (values[i].type == OSK_TWEAKREF) osk_value_moved(&values[i]);
    }
  }
  return true;
}

// Applies the growth rule for a need of n elements. Adding never shrinks the
// block (only deletion does): else the append right after a growth step would
// halve it again, 8 -> 20 -> 10 instead of 8, 20, 38, 65 ...
static bool fit(OSK_array* a, int64_t n) {
  // n is 64-bit, so `length + 1` cannot overflow. A negative answer from osk_grow_capacity is
  // refused as out of memory.
  if (n <= a->capacity) return true;
  int32_t cap = osk_grow_capacity(a->capacity, n, kStep, kStep);
  if (cap < 0) return false;
  return resize(a, cap);
}

static OSK_array* alloc_array(OSK_vm* vm, int classid, int32_t capacity) {
  auto* a = static_cast<OSK_array*>(osk_object_alloc(vm, sizeof(OSK_array), classid));
  if (!a) return nullptr;
  if (capacity > 0) {
    a->values = static_cast<OSK_value*>(osk_alloc(vm, sizeof(OSK_value) * static_cast<size_t>(capacity)));
    // If the element block cannot be had, the half-built object is freed and nothing is returned.
    if (!a->values) {
      osk_object_free(a);
      return nullptr;
    }
    a->capacity = capacity;
  }
  return a;
}

OSK_array* osk_array_new(OSK_vm* vm, int capacity) { return alloc_array(vm, CARRAY, capacity); }

int osk_array_append(OSK_array* a, const OSK_value* v) {
  if (!fit(a, static_cast<int64_t>(a->length) + 1)) return XMEMORY;
  // The element is in place and repointed before the length grows to cover it.
  osk_value_copy(&a->values[a->length], v);
  osk_value_moved(&a->values[a->length]);
  a->length++;
  return XNONE;
}

static int array_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  // Without initial values the array starts empty with room for kStep elements. A negative count
  // is treated like 0.
  OSK_array* a = alloc_array(vm, classid, count > 0 ? count : kStep);
  if (!a) return XMEMORY;
  for (int i = 0; i < count; i++) osk_value_copy(&a->values[i], &init[i]);
  a->length = count > 0 ? count : 0;
  *result = osk_objref(a);
  return XNONE;
}

static int array_destruct(OSK_object* o) {
  auto* a = static_cast<OSK_array*>(o);
  // Numbers hold nothing: a large array of them goes without a call each.
  for (int32_t i = 0; i < a->length; i++) {
    if (a->values[i].type > OSK_TTYPEID) osk_value_release(&a->values[i]);
  }
  osk_free(o->vm, a->values);
  a->values = nullptr;
  a->length = a->capacity = 0;
  return XNONE;
}

static int array_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* a = static_cast<OSK_array*>(self);
  int32_t i;
  if (int code = osk_index_check(key, a->length, &i)) return code;
  // The caller gets its own copy of the element.
  osk_value_copy(result, &a->values[i]);
  return XNONE;
}

static int array_setindex(OSK_object* self, OSK_value* key, OSK_value* v) {
  auto* a = static_cast<OSK_array*>(self);
  int32_t i;
  // A non-number key is the wrong type, and a negative one is too low.
  if (!osk_value_number(key, &i)) return XWRONGTYPE;
  if (i < 0) return XLOWINDEX;
  if (i < a->length) {
    osk_value_replace(&a->values[i], v);
    return XNONE;
  }
  // Writing past the end grows the array and zeroes the gap. Length 3 with a write at 5 zeroes
  // slots 3 and 4, stores at 5, and leaves length 6.
  if (!fit(a, static_cast<int64_t>(i) + 1)) return XMEMORY;
  memset(static_cast<void*>(&a->values[a->length]), 0, sizeof(OSK_value) * static_cast<size_t>(i - a->length));
  osk_value_copy(&a->values[i], v);
  osk_value_moved(&a->values[i]);
  a->length = i + 1;
  return XNONE;
}

static int array_insert(OSK_object* self, OSK_value* key, OSK_value* v) {
  auto* a = static_cast<OSK_array*>(self);
  int32_t i;
  // Positions past the end are refused: the element store never gets holes.
  if (int code = osk_index_check(key, static_cast<int64_t>(a->length) + 1, &i)) return code;
  if (!fit(a, static_cast<int64_t>(a->length) + 1)) return XMEMORY;
  // Length 4 with an insert at 1 moves slots 1..3 to 2..4, freeing slot 1.
  osk_values_move(&a->values[i + 1], &a->values[i], a->length - i);
  osk_value_copy(&a->values[i], v);
  osk_value_moved(&a->values[i]);
  a->length++;
  return XNONE;
}

static int array_delete(OSK_object* self, OSK_value* key, OSK_value* count) {
  auto* a = static_cast<OSK_array*>(self);
  int32_t start, end;
  // Without a key, the whole array is cleared.
  if (!key) {
    if (a->length == 0) return XNONE;
    start = 0;
    end = a->length - 1;
  } else if (osk_is_object(key)) {
    if (a->length == 0) return XWRONGINDEX;
    start = -1;
    for (int32_t i = 0; i < a->length; i++) {
      const OSK_value& e = a->values[i];
      if ((e.type == OSK_TOBJREF || e.type == OSK_TWEAKREF) && e.object == key->object) {
        start = i;
        break;
      }
    }
    if (start < 0) return XWRONGINDEX;
    end = start;
  } else {
    int32_t n;
    if (int code = osk_delete_range_check(key, count, a->length, &start, &n)) return code;
    // Start 2 with count 3 gives end 4, so three elements go.
    end = start + n - 1;
  }
  int32_t removed = end - start + 1;
  // Take the elements out before releasing them: a destructor may look at
  // this array again.
  OSK_value small[8];
  OSK_value* gone = small;
  // Up to 8 removed elements use the stack buffer. If a larger one cannot be allocated, the
  // elements are released in place instead, before compaction.
  if (removed > 8) {
    gone = static_cast<OSK_value*>(osk_alloc(self->vm, sizeof(OSK_value) * static_cast<size_t>(removed)));
  }
  if (gone) {
    osk_values_move(gone, &a->values[start], removed);
  } else {
    for (int32_t i = start; i <= end; i++) osk_value_release(&a->values[i]);
  }
  // The tail closes the gap; with length 10 and 2..4 removed, slots 5..9 move to 2..6 and the
  // length becomes 7.
  osk_values_move(&a->values[start], &a->values[end + 1], a->length - end - 1);
  a->length -= removed;
  int32_t cap = osk_grow_capacity(a->capacity, a->length, kStep, kStep);
  // If shrinking fails, the larger block is kept, except when the array is now empty and the block
  // is simply freed.
  if (!resize(a, cap) && a->length == 0) {
    osk_free(self->vm, a->values);
    a->values = nullptr;
    a->capacity = 0;
  }
  // The removed values are released only now, with the array consistent again.
  if (gone) {
    for (int32_t i = 0; i < removed; i++) osk_value_release(&gone[i]);
    if (gone != small) osk_free(self->vm, gone);
  }
  return XNONE;
}

static int array_copy(OSK_object* self, OSK_value* startv, OSK_value* result) {
  auto* a = static_cast<OSK_array*>(self);
  int32_t start = osk_value_to_int(startv);
  // On entry `result` carries the count; on success it is replaced by the new array.
  int32_t count = osk_value_to_int(result);
  if (int code = osk_range_check(start, count, a->length)) return code;
  // The copy is always a plain array, whatever the class of the source.
  auto* r = static_cast<OSK_array*>(osk_object_alloc(self->vm, sizeof(OSK_array), CARRAY));
  if (!r) return XCONSTRUCTOR;
  r->values = static_cast<OSK_value*>(osk_alloc(self->vm, sizeof(OSK_value) * static_cast<size_t>(count)));
  if (!r->values) {
    osk_object_free(r);
    return XMEMORY;
  }
  r->capacity = r->length = count;
  // Capacity equals the count, and each element is copied from the source range.
  for (int32_t i = 0; i < count; i++) osk_value_copy(&r->values[i], &a->values[start + i]);
  *result = osk_objref(r);
  return XNONE;
}

static int array_length(OSK_object* self, OSK_value*, OSK_value* result) {
  *result = osk_int(static_cast<OSK_array*>(self)->length);
  return XNONE;
}

static int array_compare(OSK_object*, OSK_value*, OSK_value*) { return XNOTIMPLEMENTED; }

// The clone keeps the source's class and gets a capacity equal to its length.
static OSK_array* clone_array(OSK_array* a) {
  OSK_array* r = alloc_array(a->vm, static_cast<int>(a->classid), a->length);
  if (!r) return nullptr;
  for (int32_t i = 0; i < a->length; i++) osk_value_copy(&r->values[i], &a->values[i]);
  r->length = a->length;
  return r;
}

// Answers a new array with `v` appended; the original is unchanged.
static int array_add(OSK_object* self, OSK_value* v, OSK_value* result) {
  OSK_array* r = clone_array(static_cast<OSK_array*>(self));
  if (!r) return XMEMORY;
  if (osk_array_append(r, v) != XNONE) {
    osk_object_release(r);
    return XMEMORY;
  }
  *result = osk_objref(r);
  return XNONE;
}

// Appends in place and answers the same array with a new reference.
static int array_ipadd(OSK_object* self, OSK_value* v, OSK_value* result) {
  if (osk_array_append(static_cast<OSK_array*>(self), v) != XNONE) return XMEMORY;
  osk_object_retain(self);
  *result = osk_objref(self);
  return XNONE;
}

// Casting an array to an array makes a clone whose elements go through osk_value_copy.
static int array_clone(OSK_vm*, OSK_value* v, OSK_value* result, int) {
  OSK_array* r = clone_array(static_cast<OSK_array*>(v->object));
  if (!r) return XMEMORY;
  *result = osk_objref(r);
  return XNONE;
}

void osk_array_register(OSK_vm* vm) {
  OSK_classdef* c = osk_register_class(vm, CARRAY, "array", COBJECT, array_construct, array_destruct, nullptr);
  osk_set_metamethod(c, MM::GETINDEX, array_getindex);
  osk_set_metamethod(c, MM::SETINDEX, array_setindex);
  osk_set_metamethod(c, MM::COPY, array_copy);
  osk_set_metamethod(c, MM::INSERT, array_insert);
  osk_set_metamethod(c, MM::DELETE, array_delete);
  osk_set_metamethod(c, MM::LENGTH, array_length);
  osk_set_metamethod(c, MM::COMPARE, array_compare);
  osk_set_metamethod(c, MM::ADD, array_add);
  osk_set_metamethod(c, MM::IPADD, array_ipadd);
  osk_set_cast(vm, CARRAY, CARRAY, array_clone);
}
