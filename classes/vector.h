// Element types of the typed vectors and the conversions into them, shared by
// the vector classes and the native modules that work on vector data.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "osk.h"

inline bool osk_is_vector_class(int classid) { return classid >= CVECTOR_U8 && classid <= CVECTOR_D; }

inline bool osk_is_vector(const OSK_value* v) {
  return (v->type == OSK_TOBJREF || v->type == OSK_TWEAKREF) &&
         osk_is_vector_class(static_cast<int>(v->object->classid));
}

// Calls f with a std::type_identity of the element type of a vector class.
template <class F>
decltype(auto) osk_vector_visit(int classid, F&& f) {
  switch (classid) {
    case CVECTOR_U8: return f(std::type_identity<uint8_t>{});
    case CVECTOR_S8: return f(std::type_identity<int8_t>{});
    case CVECTOR_U16: return f(std::type_identity<uint16_t>{});
    case CVECTOR_S16: return f(std::type_identity<int16_t>{});
    case CVECTOR_U32: return f(std::type_identity<uint32_t>{});
    case CVECTOR_S32: return f(std::type_identity<int32_t>{});
    case CVECTOR_F: return f(std::type_identity<float>{});
    default: return f(std::type_identity<double>{});
  }
}

inline int32_t osk_vector_elemsize(int classid) {
  return osk_vector_visit(classid, [](auto t) { return static_cast<int32_t>(sizeof(typename decltype(t)::type)); });
}

// Runs body(i) for every i below n: in blocks of a fixed width first, then
// the rest one by one. A loop of fixed length is one the vectoriser takes
// even under -O2's cost model, which refuses loops that would need a scalar
// epilogue; the body should be a plain element-wise statement.
template <class F>
inline void osk_for_each_index(int32_t n, F&& body) {
  constexpr int32_t kBlock = 16;
  int32_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (int32_t j = 0; j < kBlock; j++) body(i + j);
  }
  for (; i < n; i++) body(i);
}

// A double as a single. Past the largest single (from the point where
// rounding goes up) the conversion has no defined value: it becomes an
// infinity of the same sign.
inline float osk_double_to_float(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp
  if (d >= kOverflow) return INFINITY;
  if (d <= -kOverflow) return -INFINITY;
  return static_cast<float>(d);
}

// An integer element keeps the low bits of the number (modular since C++20).
template <class T>
inline T osk_elem_from_int64(int64_t i) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(i);
  } else {
    return static_cast<T>(static_cast<uint64_t>(i));
  }
}

// A real into an element: integer types round down (saturating at 64 bits,
// then keeping the low bits), vector_f converts to single.
template <class T>
inline T osk_elem_from_double(double d) {
  if constexpr (std::is_same_v<T, double>) {
    return d;
  } else if constexpr (std::is_same_v<T, float>) {
    return osk_double_to_float(d);
  } else {
    return osk_elem_from_int64<T>(osk_double_to_int64(d));
  }
}

template <class T>
inline T osk_elem_from_int(int32_t i) {
  return osk_elem_from_int64<T>(i);
}

// Element access as doubles (unsigned elements by their unsigned value).
inline double osk_vector_get_double(const OSK_vector* v, int32_t i) {
  return osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    return static_cast<double>(static_cast<const T*>(v->data)[i]);
  });
}

// Writes a double into an element, truncating toward zero for integer types.
inline void osk_vector_set_truncated(OSK_vector* v, int32_t i, double d) {
  osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    if constexpr (std::is_floating_point_v<T>) {
      static_cast<T*>(v->data)[i] = osk_elem_from_double<T>(d);
    } else {
      static_cast<T*>(v->data)[i] = osk_elem_from_double<T>(std::trunc(d));
    }
  });
}
