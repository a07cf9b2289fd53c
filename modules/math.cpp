// The `math` module: the C math library for scripts, and an absolute value
// that also works element by element on typed vectors.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "modules.h"
#include "vector.h"

namespace {

// Every argument but abs's is a real: integers converted, nil and objects 0.
double real_arg(OSK_vm* vm, int i) { return osk_value_to_real(osk_arg(vm, i)); }

int answer(OSK_vm* vm, double r) {
  *osk_result(vm) = osk_real(r);
  return XNONE;
}

template <double (*F)(double)>
int unary(OSK_vm* vm) {
  return answer(vm, F(real_arg(vm, 0)));
}

// asin and acos report domain errors through errno; the result is in place
// either way.
template <double (*F)(double)>
int checked(OSK_vm* vm) {
  double x = real_arg(vm, 0);
  errno = 0;
  double r = F(x);
  int e = errno;
  answer(vm, r);
  if (e == EDOM) return XDOMAIN;
  return e ? XMATHERROR : XNONE;
}

double c_fabs(double x) { return std::fabs(x); }
double c_ceil(double x) { return std::ceil(x); }
double c_floor(double x) { return std::floor(x); }
double c_sqrt(double x) { return std::sqrt(x); }
double c_log(double x) { return std::log(x); }
double c_log10(double x) { return std::log10(x); }
double c_exp(double x) { return std::exp(x); }
double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_tan(double x) { return std::tan(x); }
double c_asin(double x) { return std::asin(x); }
double c_acos(double x) { return std::acos(x); }
double c_atan(double x) { return std::atan(x); }

int m_ldexp(OSK_vm* vm) {
  double x = real_arg(vm, 0);
  int32_t e = osk_double_to_int(std::trunc(real_arg(vm, 1)));
  return answer(vm, std::ldexp(x, e));
}

int m_atan2(OSK_vm* vm) { return answer(vm, std::atan2(real_arg(vm, 0), real_arg(vm, 1))); }

template <class T>
T magnitude(T e) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::copysign(e, T(1));
  } else if constexpr (std::is_signed_v<T>) {
    // The smallest value has no positive partner and stays as it is.
    using U = std::make_unsigned_t<T>;
    return e < 0 ? static_cast<T>(static_cast<U>(U(0) - static_cast<U>(e))) : e;
  } else {
    return e;
  }
}

// Out of line, so that the vectoriser can count on the two blocks being apart.
template <class T>
[[gnu::noinline]] void magnitudes(T* __restrict dst, const T* __restrict src, int32_t n) {
  osk_for_each_index(n, [=](int32_t i) { dst[i] = magnitude(src[i]); });
}

int abs_vector(OSK_vm* vm, OSK_vector* v) {
  OSK_vector* r = osk_vector_new(vm, static_cast<int>(v->classid), v->length);
  if (!r) return XMEMORY;
  osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    magnitudes(static_cast<T*>(r->data), static_cast<const T*>(v->data), v->length);
  });
  *osk_result(vm) = osk_objref(r);
  return XNONE;
}

int m_abs(OSK_vm* vm) {
  const OSK_value* v = osk_arg(vm, 0);
  switch (v->type) {
    case OSK_TNIL:
    case OSK_TBOOLEAN: *osk_result(vm) = *v; return XNONE;
    case OSK_TREAL: return answer(vm, std::fabs(v->real));
    case OSK_TINTEGER: *osk_result(vm) = osk_int(magnitude(v->integer)); return XNONE;
    default:
      if (osk_is_vector(v)) return abs_vector(vm, static_cast<OSK_vector*>(v->object));
      return XWRONGTYPE;
  }
}

struct Export {
  const char* name;
  int reqargs;
  OSK_cfunction fn;
  double (*real)(double) = nullptr;  // the same function of a real, for calls without a frame
};

const Export kExports[] = {
    {"abs", 1, m_abs, c_fabs},
    {"ceil", 1, unary<c_ceil>, c_ceil},
    {"floor", 1, unary<c_floor>, c_floor},
    {"sqrt", 1, unary<c_sqrt>, c_sqrt},
    {"log", 1, unary<c_log>, c_log},
    {"log10", 1, unary<c_log10>, c_log10},
    {"exp", 1, unary<c_exp>, c_exp},
    {"ldexp", 2, m_ldexp},
    {"sin", 1, unary<c_sin>, c_sin},
    {"cos", 1, unary<c_cos>, c_cos},
    {"tan", 1, unary<c_tan>, c_tan},
    {"asin", 1, checked<c_asin>},
    {"acos", 1, checked<c_acos>},
    {"atan", 1, unary<c_atan>, c_atan},
    {"atan2", 2, m_atan2},
};

}  // namespace

int osk_math_init(OSK_vm* vm) {
  OSK_module* m = osk_create_module(vm, "math", osk_unload_at_close, nullptr);
  if (!m) return XMODULEINIT;
  int code = XNONE;
  for (const Export& e : kExports) {
    OSK_function* f = osk_export_cfunction(m, 1, e.name, e.reqargs, 0, 0, e.fn);
    if (!f) code = XMODULEINIT;
    else f->real_fn = e.real;
  }
  if (!code && (osk_export_real(m, "PI", 3.141592653589793) || osk_export_real(m, "E", 2.718281828459045))) {
    code = XMODULEINIT;
  }
  osk_release(m);
  return code;
}
