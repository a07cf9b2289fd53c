// Typed vectors: packed arrays of one numeric element type, without per-
// element tags. Values are converted into the element type when stored;
// element-wise arithmetic runs as plain loops over the raw arrays, one loop
// per element type and kind of operand, so that the compiler can vectorise
// them. Integer arithmetic is done in unsigned types: it wraps to the element
// width instead of overflowing.
#include <algorithm>
#include <cstring>

#include "classes.h"
#include "vector.h"

namespace {

constexpr int32_t kStep = 8;

const char* const kNames[] = {"vector_u8",  "vector_s8",  "vector_u16", "vector_s16",
                              "vector_u32", "vector_s32", "vector_f",   "vector_d"};

OSK_vector* vec(OSK_object* o) { return static_cast<OSK_vector*>(o); }

template <class T>
T* elems(OSK_vector* v) {
  return static_cast<T*>(v->data);
}

char* bytes_at(OSK_vector* v, int64_t i) { return static_cast<char*>(v->data) + i * v->elemsize; }

size_t byte_size(const OSK_vector* v, int64_t n) { return static_cast<size_t>(n) * static_cast<size_t>(v->elemsize); }

bool resize(OSK_vector* v, int32_t capacity) {
  if (capacity == v->capacity) return true;
  if (capacity == 0) {
    osk_free(v->vm, v->data);
    v->data = nullptr;
    v->capacity = 0;
    return true;
  }
  void* p = osk_realloc(v->vm, v->data, byte_size(v, capacity));
  if (!p) return false;
  v->data = p;
  v->capacity = capacity;
  return true;
}

// The growth rule for a need of n elements. Adding never shrinks the block
// (only deletion does), as with arrays. False: the vector is unchanged.
bool fit(OSK_vector* v, int64_t n) {
  if (n <= v->capacity) return true;
  int32_t cap = osk_grow_capacity(v->capacity, n, kStep, kStep);
  return cap >= 0 && resize(v, cap);
}

OSK_vector* alloc_vector(OSK_vm* vm, int classid) {
  auto* v = static_cast<OSK_vector*>(osk_object_alloc(vm, sizeof(OSK_vector), classid));
  if (v) v->elemsize = osk_vector_elemsize(classid);
  return v;
}

// Gives the vector a block of exactly length elements. False: out of memory
// (the vector keeps no block).
bool alloc_data(OSK_vector* v, int32_t length) {
  if (length > 0) {
    v->data = osk_alloc(v->vm, byte_size(v, length));
    if (!v->data) return false;
  }
  v->length = v->capacity = length;
  return true;
}

// A vector of length elements whose contents are left to the caller; null
// when any part cannot be allocated.
OSK_vector* make(OSK_vm* vm, int classid, int32_t length) {
  OSK_vector* v = alloc_vector(vm, classid);
  if (!v) return nullptr;
  if (!alloc_data(v, length)) {
    osk_object_free(v);
    return nullptr;
  }
  return v;
}

OSK_vector* clone_vector(OSK_vector* v) {
  OSK_vector* r = make(v->vm, static_cast<int>(v->classid), v->length);
  if (r && v->length > 0) memcpy(r->data, v->data, byte_size(v, v->length));
  return r;
}

// Only simple values can be stored; objects are refused.
bool storable(const OSK_value* v) { return v->type <= OSK_TTYPEID; }

template <class T>
T elem_of(const OSK_value* v) {
  switch (v->type) {
    case OSK_TREAL: return osk_elem_from_double<T>(v->real);
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: return osk_elem_from_int<T>(v->integer);
    default: return T(0);
  }
}

void store(OSK_vector* v, int32_t i, const OSK_value* value) {
  osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    elems<T>(v)[i] = elem_of<T>(value);
  });
}

// An element as scripts see it: 32-bit elements both read as int32.
OSK_value load(OSK_vector* v, int32_t i) {
  return osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    T e = elems<T>(v)[i];
    if constexpr (std::is_floating_point_v<T>) {
      return osk_real(e);
    } else {
      return osk_int(static_cast<int32_t>(e));
    }
  });
}

// ---------------------------------------------------------------------------
// Construction and element access

int vector_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  if (classid == CVECTOR) classid = CVECTOR_D;
  if (count < 0) count = 0;
  OSK_vector* v = alloc_vector(vm, classid);
  if (!v) return XMEMORY;
  if (!alloc_data(v, count)) {
    osk_object_free(v);
    return XMEMORY;
  }
  for (int i = 0; i < count; i++) {
    if (!storable(&init[i])) {
      osk_free(vm, v->data);
      osk_object_free(v);
      return XWRONGTYPE;
    }
    store(v, i, &init[i]);
  }
  *result = osk_objref(v);
  return XNONE;
}

int vector_destruct(OSK_object* o) {
  OSK_vector* v = vec(o);
  osk_free(o->vm, v->data);
  v->data = nullptr;
  v->length = v->capacity = 0;
  return XNONE;
}

int vector_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  OSK_vector* v = vec(self);
  int32_t i;
  if (int code = osk_index_check(key, v->length, &i)) return code;
  *result = load(v, i);
  return XNONE;
}

int vector_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  OSK_vector* v = vec(self);
  int32_t i;
  if (!osk_value_number(key, &i)) return XWRONGTYPE;
  if (i < 0) return XLOWINDEX;
  // Refused before growing: a failed store leaves the vector as it was.
  if (!storable(value)) return XWRONGTYPE;
  if (i >= v->length) {
    if (!fit(v, static_cast<int64_t>(i) + 1)) return XMEMORY;
    memset(bytes_at(v, v->length), 0, byte_size(v, static_cast<int64_t>(i) - v->length));
    v->length = i + 1;
  }
  store(v, i, value);
  return XNONE;
}

int vector_insert(OSK_object* self, OSK_value* key, OSK_value* value) {
  OSK_vector* v = vec(self);
  int32_t i;
  if (!osk_value_number(key, &i)) return XWRONGTYPE;
  if (i < 0) return XLOWINDEX;
  if (!storable(value)) return XWRONGTYPE;
  // Past the end would leave a hole: refused as arrays and dstrings do.
  if (i > v->length) return XHIGHINDEX;
  if (!fit(v, static_cast<int64_t>(v->length) + 1)) return XMEMORY;
  if (i < v->length) memmove(bytes_at(v, i + 1), bytes_at(v, i), byte_size(v, v->length - i));
  store(v, i, value);
  v->length++;
  return XNONE;
}

int vector_delete(OSK_object* self, OSK_value* key, OSK_value* countv) {
  OSK_vector* v = vec(self);
  int32_t start = 0, count = v->length;
  if (key) {
    if (int code = osk_delete_range_check(key, countv, v->length, &start, &count)) return code;
  }
  int64_t after = static_cast<int64_t>(start) + count;
  if (after < v->length) memmove(bytes_at(v, start), bytes_at(v, after), byte_size(v, v->length - after));
  v->length -= count;
  // A failed reallocation keeps the old block.
  if (v->capacity > 0) resize(v, osk_grow_capacity(v->capacity, v->length, kStep, kStep));
  return XNONE;
}

int vector_copy(OSK_object* self, OSK_value* startv, OSK_value* result) {
  OSK_vector* v = vec(self);
  int32_t start = osk_value_to_int(startv);
  int32_t count = osk_value_to_int(result);
  if (int code = osk_range_check(start, count, v->length)) return code;
  OSK_vector* r = alloc_vector(self->vm, static_cast<int>(self->classid));
  if (!r) return XCONSTRUCTOR;
  if (!alloc_data(r, count)) {
    osk_object_free(r);
    return XMEMORY;
  }
  memcpy(r->data, bytes_at(v, start), byte_size(v, count));
  *result = osk_objref(r);
  return XNONE;
}

int vector_length(OSK_object* self, OSK_value*, OSK_value* result) {
  *result = osk_int(vec(self)->length);
  return XNONE;
}

// Only vector_u8 has an ordering of equal-length vectors (by unsigned bytes).
int vector_compare(OSK_object* self, OSK_value* other, OSK_value* result) {
  if (other->type > OSK_TWEAKREF) return XBADTYPE;
  if (other->type < OSK_TOBJREF) return XWRONGTYPE;
  if (other->object->classid != self->classid) return XNOTIMPLEMENTED;
  OSK_vector* a = vec(self);
  OSK_vector* b = vec(other->object);
  if (b->length < a->length) {
    *result = osk_int(1);
  } else if (a->length < b->length) {
    *result = osk_int(-1);
  } else if (self->classid != CVECTOR_U8) {
    return XNOTIMPLEMENTED;
  } else {
    int c = a->length > 0 ? memcmp(a->data, b->data, static_cast<size_t>(a->length)) : 0;
    *result = osk_int(c > 0 ? 1 : c < 0 ? -1 : 0);
  }
  return XNONE;
}

int vector_not_implemented(OSK_object*, OSK_value*, OSK_value*) { return XNOTIMPLEMENTED; }

// ---------------------------------------------------------------------------
// Appending

// Appends the n elements of another object, read through its GETINDEX. They
// are all read (and checked) before the vector changes: the object's class
// may run code that looks at this vector, and a failure must leave it as it
// was.
int append_elements(OSK_vector* v, OSK_object* o, int32_t n) {
  OSK_vm* vm = v->vm;
  auto* values = static_cast<OSK_value*>(osk_alloc(vm, sizeof(OSK_value) * static_cast<size_t>(n)));
  if (!values) return XMEMORY;
  int32_t got = 0;
  int code = XNONE;
  for (; got < n; got++) {
    OSK_value key = osk_int(got);
    values[got] = osk_nil();
    code = osk_mm(o, MM::GETINDEX, &key, &values[got]);
    if (code) break;
    if (!storable(&values[got])) {
      osk_value_release(&values[got]);
      code = XWRONGTYPE;
      break;
    }
  }
  if (!code && !fit(v, static_cast<int64_t>(v->length) + n)) code = XMEMORY;
  if (!code) {
    for (int32_t i = 0; i < n; i++) store(v, v->length + i, &values[i]);
    v->length += n;
  }
  // Only simple values were kept: nothing to release.
  osk_free(vm, values);
  return code;
}

int append(OSK_vector* v, const OSK_value* operand) {
  if (operand->type <= OSK_TTYPEID) {
    if (!fit(v, static_cast<int64_t>(v->length) + 1)) return XMEMORY;
    store(v, v->length, operand);
    v->length++;
    return XNONE;
  }
  if (operand->type > OSK_TWEAKREF) return XBADTYPE;
  OSK_object* o = operand->object;
  int32_t n = osk_length(o);
  if (n == 0) return XNONE;
  if (n < 0 || o->classid == CTABLE) return XWRONGTYPE;
  // The built-in containers are read directly, with the values their
  // GETINDEX would give.
  if (o->classid == CSTRING || o->classid == CDSTRING) {
    const auto* bytes = static_cast<const unsigned char*>(osk_raw_data(o));
    if (!fit(v, static_cast<int64_t>(v->length) + n)) return XMEMORY;
    for (int32_t i = 0; i < n; i++) {
      OSK_value e = osk_int(bytes[i]);
      store(v, v->length + i, &e);
    }
  } else if (o->classid == CARRAY) {
    const OSK_value* values = static_cast<OSK_array*>(o)->values;
    for (int32_t i = 0; i < n; i++) {
      if (!storable(&values[i])) return XWRONGTYPE;
    }
    if (!fit(v, static_cast<int64_t>(v->length) + n)) return XMEMORY;
    for (int32_t i = 0; i < n; i++) store(v, v->length + i, &values[i]);
  } else if (osk_is_vector_class(static_cast<int>(o->classid))) {
    // Possibly this very vector: its elements stay where they are.
    OSK_vector* w = vec(o);
    if (!fit(v, static_cast<int64_t>(v->length) + n)) return XMEMORY;
    for (int32_t i = 0; i < n; i++) {
      OSK_value e = load(w, i);
      store(v, v->length + i, &e);
    }
  } else {
    return append_elements(v, o, n);
  }
  v->length += n;
  return XNONE;
}

int vector_add(OSK_object* self, OSK_value* operand, OSK_value* result) {
  OSK_vector* r = clone_vector(vec(self));
  if (!r) return XMEMORY;
  if (int code = append(r, operand)) {
    osk_object_release(r);
    return code;
  }
  *result = osk_objref(r);
  return XNONE;
}

int vector_ipadd(OSK_object* self, OSK_value* operand, OSK_value* result) {
  if (int code = append(vec(self), operand)) return code;
  osk_object_retain(self);
  *result = osk_objref(self);
  return XNONE;
}

// ---------------------------------------------------------------------------
// Element-wise arithmetic

enum class Op { kAdd, kSub, kMul };

template <Op op, class T>
inline T apply(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (op == Op::kAdd) return a + b;
    if constexpr (op == Op::kSub) return a - b;
    if constexpr (op == Op::kMul) return a * b;
  } else {
    uint32_t x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
    if constexpr (op == Op::kAdd) return static_cast<T>(x + y);
    if constexpr (op == Op::kSub) return static_cast<T>(x - y);
    if constexpr (op == Op::kMul) return static_cast<T>(x * y);
  }
}

// Another vector's element in this vector's type: reals round down for
// integer types, integers keep their low bits.
template <class T, class S>
inline T convert(S s) {
  if constexpr (std::is_floating_point_v<S> && !std::is_floating_point_v<T>) {
    return osk_elem_from_double<T>(static_cast<double>(s));
  } else if constexpr (std::is_same_v<T, float> && std::is_same_v<S, double>) {
    return osk_double_to_float(s);
  } else {
    return static_cast<T>(s);
  }
}

// The loops are kept out of line: the no-overlap promises of their
// parameters hold for the whole body there, and the vectoriser relies on
// them (they get lost when the loop is inlined into its caller).
template <Op op, class T>
[[gnu::noinline]] void scalar_into(T* __restrict dst, const T* __restrict a, T b, int32_t n) {
  osk_for_each_index(n, [=](int32_t i) { dst[i] = apply<op>(a[i], b); });
}

template <Op op, class T>
[[gnu::noinline]] void scalar_inplace(T* d, T b, int32_t n) {
  osk_for_each_index(n, [=](int32_t i) { d[i] = apply<op>(d[i], b); });
}

template <Op op, class T, class S>
[[gnu::noinline]] void vector_into(T* __restrict dst, const T* a, const S* s, int32_t n) {
  osk_for_each_index(n, [=](int32_t i) { dst[i] = apply<op>(a[i], convert<T>(s[i])); });
}

// Another vector into this one: two objects, two blocks that never overlap.
template <Op op, class T, class S>
[[gnu::noinline]] void vector_inplace(T* __restrict d, const S* __restrict s, int32_t n) {
  osk_for_each_index(n, [=](int32_t i) { d[i] = apply<op>(d[i], convert<T>(s[i])); });
}

// A vector with itself.
template <Op op, class T>
[[gnu::noinline]] void self_inplace(T* d, int32_t n) {
  osk_for_each_index(n, [=](int32_t i) { d[i] = apply<op>(d[i], d[i]); });
}

// dst = a op b for n elements (dst == a in place).
template <Op op, class T>
void with_scalar(T* dst, const T* a, T b, int32_t n) {
  if (n <= 0) return;
  if (dst == a) {
    scalar_inplace<op>(dst, b, n);
  } else {
    scalar_into<op>(dst, a, b, n);
  }
}

template <Op op, class T>
void with_vector(T* dst, const T* a, OSK_vector* w, int32_t n) {
  int32_t m = std::min(n, w->length);
  if (m > 0) {
    osk_vector_visit(static_cast<int>(w->classid), [&](auto s) {
      using S = typename decltype(s)::type;
      const S* b = elems<S>(w);
      if (dst == a) {
        if constexpr (std::is_same_v<S, T>) {
          if (b == dst) return self_inplace<op>(dst, m);
        }
        vector_inplace<op>(dst, b, m);
      } else {
        vector_into<op>(dst, a, b, m);
      }
    });
  }
  // Past the operand's end its elements count as 0.
  with_scalar<op>(dst + m, a + m, T(0), n - m);
}

template <Op op>
int elementwise(OSK_object* self, OSK_value* operand, OSK_value* result, bool in_place) {
  if (operand->type > OSK_TWEAKREF) return XBADTYPE;
  OSK_vector* v = vec(self);
  int classid = static_cast<int>(self->classid);
  int32_t n = v->length;
  OSK_vector* out = in_place ? v : make(self->vm, classid, n);
  if (!out) return XMEMORY;
  osk_vector_visit(classid, [&](auto t) {
    using T = typename decltype(t)::type;
    T* dst = elems<T>(out);
    const T* a = elems<T>(v);
    if (n == 0) return;
    if (operand->type == OSK_TNIL) {
      // nil adds and subtracts nothing and multiplies to zero.
      if (op == Op::kMul) {
        memset(dst, 0, byte_size(v, n));
      } else if (dst != a) {
        memcpy(dst, a, byte_size(v, n));
      }
    } else if (osk_is_vector(operand)) {
      with_vector<op>(dst, a, vec(operand->object), n);
    } else {
      // Other objects count as 0.
      with_scalar<op>(dst, a, osk_is_object(operand) ? T(0) : elem_of<T>(operand), n);
    }
  });
  if (in_place) osk_object_retain(self);
  *result = osk_objref(out);
  return XNONE;
}

int vector_vadd(OSK_object* s, OSK_value* a, OSK_value* r) { return elementwise<Op::kAdd>(s, a, r, false); }
int vector_ipvadd(OSK_object* s, OSK_value* a, OSK_value* r) { return elementwise<Op::kAdd>(s, a, r, true); }
int vector_vsub(OSK_object* s, OSK_value* a, OSK_value* r) { return elementwise<Op::kSub>(s, a, r, false); }
int vector_ipvsub(OSK_object* s, OSK_value* a, OSK_value* r) { return elementwise<Op::kSub>(s, a, r, true); }
int vector_vmul(OSK_object* s, OSK_value* a, OSK_value* r) { return elementwise<Op::kMul>(s, a, r, false); }
int vector_ipvmul(OSK_object* s, OSK_value* a, OSK_value* r) { return elementwise<Op::kMul>(s, a, r, true); }

// ---------------------------------------------------------------------------
// Casts

int cast_clone(OSK_vm*, OSK_value* src, OSK_value* result, int) {
  OSK_vector* r = clone_vector(vec(src->object));
  if (!r) return XMEMORY;
  *result = osk_objref(r);
  return XNONE;
}

// One byte per element: the low 8 bits (of the rounded-down value for reals).
int cast_to_string(OSK_vm* vm, OSK_value* src, OSK_value* result, int) {
  OSK_vector* v = vec(src->object);
  int32_t n = v->length;
  char* buf = static_cast<char*>(osk_alloc(vm, static_cast<size_t>(n) + 1));
  if (!buf) return XMEMORY;
  osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    const T* e = elems<T>(v);
    for (int32_t i = 0; i < n; i++) {
      if constexpr (std::is_floating_point_v<T>) {
        buf[i] = static_cast<char>(osk_elem_from_double<uint8_t>(e[i]));
      } else {
        buf[i] = static_cast<char>(static_cast<uint8_t>(e[i]));
      }
    }
  });
  buf[n] = 0;
  OSK_string* s = osk_string_take(vm, buf, n);
  if (!s) {
    osk_free(vm, buf);
    return XCONSTRUCTOR;
  }
  *result = osk_strval(s);
  return XNONE;
}

}  // namespace

OSK_vector* osk_vector_new(OSK_vm* vm, int classid, int length) {
  if (!osk_is_vector_class(classid) || length < 0) return nullptr;
  return make(vm, classid, length);
}

void osk_vector_register(OSK_vm* vm) {
  osk_register_class(vm, CVECTOR, "vector", COBJECT, vector_construct, nullptr, nullptr);
  for (int id = CVECTOR_U8; id <= CVECTOR_D; id++) {
    OSK_classdef* c = osk_register_class(vm, id, kNames[id - CVECTOR_U8], CVECTOR, vector_construct, vector_destruct,
                                         vector_not_implemented);
    osk_set_metamethod(c, MM::GETINDEX, vector_getindex);
    osk_set_metamethod(c, MM::SETINDEX, vector_setindex);
    osk_set_metamethod(c, MM::COPY, vector_copy);
    osk_set_metamethod(c, MM::LENGTH, vector_length);
    osk_set_metamethod(c, MM::COMPARE, vector_compare);
    osk_set_metamethod(c, MM::SERIALIZE, vector_not_implemented);
    osk_set_metamethod(c, MM::ADD, vector_add);
    osk_set_metamethod(c, MM::IPADD, vector_ipadd);
    osk_set_metamethod(c, MM::VADD, vector_vadd);
    osk_set_metamethod(c, MM::IPVADD, vector_ipvadd);
    osk_set_metamethod(c, MM::VSUB, vector_vsub);
    osk_set_metamethod(c, MM::IPVSUB, vector_ipvsub);
    osk_set_metamethod(c, MM::VMUL, vector_vmul);
    osk_set_metamethod(c, MM::IPVMUL, vector_ipvmul);
    osk_set_metamethod(c, MM::INSERT, vector_insert);
    osk_set_metamethod(c, MM::DELETE, vector_delete);
    osk_set_cast(vm, id, id, cast_clone);
    osk_set_cast(vm, id, CSTRING, cast_to_string);
  }
}
