// The `dsp` module: sums and averages over strided ranges, polynomial curves,
// the real-input FFT and its inverse, and access to interleaved complex
// spectra (real part at even, imaginary part at odd positions).
//
// The transforms keep double precision through the header-only kissfft<double>
// template: its real-input forward transform, and an inverse built from its
// complex inverse transform of half the size. Plans are kept by size.
#include <kissfft.hh>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "modules.h"
#include "vector.h"

namespace {

using Complex = std::complex<double>;
using Fft = kissfft<double>;

// Everything one transform size needs; the parts are made on first use.
struct Plan {
  std::unique_ptr<Fft> forward;   // n / 2 points, of the real input taken as pairs
  std::unique_ptr<Fft> inverse;   // n / 2 points
  std::vector<Complex> twiddles;  // e^(2 pi i k / n), k < n / 2
  std::vector<Complex> in, out;   // the inverse's work space
};

struct DspData {
  std::map<int32_t, Plan> plans;
};

DspData* dsp_data(OSK_vm* vm) { return static_cast<DspData*>(osk_current_userdata(vm)); }

OSK_value* arg(OSK_vm* vm, int i) { return osk_arg(vm, i); }

OSK_vector* vector_arg(OSK_vm* vm, int i) {
  OSK_value* v = arg(vm, i);
  return osk_is_vector(v) ? static_cast<OSK_vector*>(v->object) : nullptr;
}

OSK_vector* vector_d_arg(OSK_vm* vm, int i) {
  OSK_vector* v = vector_arg(vm, i);
  return v && v->classid == CVECTOR_D ? v : nullptr;
}

int answer(OSK_vm* vm, double r) {
  *osk_result(vm) = osk_real(r);
  return XNONE;
}

// ---------------------------------------------------------------------------
// Sums

int sum_range(OSK_vm* vm, bool average) {
  OSK_vector* v = vector_arg(vm, 0);
  if (!v) return XWRONGTYPE;
  int32_t length = v->length;
  if (length == 0) return answer(vm, 0.0);
  int32_t first = 0, last = length - 1, step = 1;
  if (vm->argc > 3) {
    OSK_value* s = arg(vm, 3);
    step = osk_value_to_int(s);
    if (s->type == OSK_TNIL || step <= 0) return XLOWVALUE;
  }
  if (vm->argc > 2) {
    last = osk_value_to_int(arg(vm, 2));
    if (last < 0) return XLOWINDEX;
    if (last >= length) return XHIGHINDEX;
  }
  if (vm->argc > 1 && arg(vm, 1)->type != OSK_TNIL) {
    first = osk_value_to_int(arg(vm, 1));
    if (first < 0) return XLOWINDEX;
    if (first >= length) return XHIGHINDEX;
  }
  if (last < first) return XWRONGINDEX;
  // Counted in elements: first + step may pass INT32_MAX for a huge step.
  int64_t count = (static_cast<int64_t>(last) - first) / step + 1;
  double sum = osk_vector_visit(static_cast<int>(v->classid), [&](auto t) {
    using T = typename decltype(t)::type;
    const T* e = static_cast<const T*>(v->data) + first;
    double s = 0.0;
    for (int64_t k = 0; k < count; k++) s += static_cast<double>(e[k * step]);
    return s;
  });
  return answer(vm, average ? sum / static_cast<double>(count) : sum);
}

int dsp_sum(OSK_vm* vm) { return sum_range(vm, false); }
int dsp_average(OSK_vm* vm) { return sum_range(vm, true); }

// ---------------------------------------------------------------------------
// Polynomials

// The coefficients from argument 1 on, in a block from the VM's allocator.
struct Coefficients {
  OSK_vm* vm;
  double* c = nullptr;
  int count = 0;
  explicit Coefficients(OSK_vm* v) : vm(v) {}
  ~Coefficients() { osk_free(vm, c); }
  Coefficients(const Coefficients&) = delete;
  Coefficients& operator=(const Coefficients&) = delete;
  bool load() {
    count = vm->argc - 1;
    if (count <= 0) return true;
    c = static_cast<double*>(osk_alloc(vm, sizeof(double) * static_cast<size_t>(count)));
    if (!c) return false;
    for (int i = 0; i < count; i++) c[i] = osk_value_to_real(arg(vm, i + 1));
    return true;
  }
  double at(double x) const {
    double y = 0.0;
    for (int i = count - 1; i >= 0; i--) y = y * x + c[i];
    return y;
  }
};

// x runs from 0 by 1 / count, or for the inclusive forms by 1 / (count - 1)
// so that the last element is at x = 1.
double step_for(int32_t count, bool inclusive) {
  if (count <= 0) return 0.0;
  return inclusive && count > 1 ? 1.0 / (count - 1) : 1.0 / count;
}

int make_polynomial(OSK_vm* vm, bool inclusive) {
  int32_t count = osk_value_to_int(arg(vm, 0));
  if (count < 0) return XLOWVALUE;
  Coefficients c(vm);
  if (!c.load()) return XMEMORY;
  OSK_vector* r = osk_vector_new(vm, CVECTOR_D, count);
  if (!r) return XCONSTRUCTOR;
  double* e = static_cast<double*>(r->data);
  double step = step_for(count, inclusive), x = 0.0;
  for (int32_t k = 0; k < count; k++, x += step) e[k] = c.at(x);
  *osk_result(vm) = osk_objref(r);
  return XNONE;
}

int add_polynomial(OSK_vm* vm, bool inclusive) {
  OSK_value* target = arg(vm, 0);
  if (!osk_is_object(target)) return XNEEDOBJECT;
  OSK_object* o = target->object;
  OSK_value len{};
  if (int code = osk_mm(o, MM::LENGTH, nullptr, &len)) return code;
  int32_t count = osk_value_to_int(&len);
  Coefficients c(vm);
  if (!c.load()) return XMEMORY;
  double step = step_for(count, inclusive), x = 0.0;
  if (osk_is_vector(target)) {
    auto* v = static_cast<OSK_vector*>(o);
    for (int32_t k = 0; k < count && k < v->length; k++, x += step) {
      osk_vector_set_truncated(v, k, osk_vector_get_double(v, k) + c.at(x));
    }
    return XNONE;
  }
  for (int32_t k = 0; k < count; k++, x += step) {
    OSK_value key = osk_int(k);
    OSK_value e{};
    if (int code = osk_mm(o, MM::GETINDEX, &key, &e)) return code;
    double y = osk_value_to_real(&e) + c.at(x);
    osk_value_release(&e);
    OSK_value sum = osk_real(y);
    if (int code = osk_mm(o, MM::SETINDEX, &key, &sum)) return code;
  }
  return XNONE;
}

int dsp_polynomial(OSK_vm* vm) { return make_polynomial(vm, false); }
int dsp_polynomial_i(OSK_vm* vm) { return make_polynomial(vm, true); }
int dsp_add_polynomial(OSK_vm* vm) { return add_polynomial(vm, false); }
int dsp_add_polynomial_i(OSK_vm* vm) { return add_polynomial(vm, true); }

// ---------------------------------------------------------------------------
// Transforms

int dsp_not_implemented(OSK_vm*) { return XNOTIMPLEMENTED; }

Plan& plan_for(OSK_vm* vm, int32_t n) { return dsp_data(vm)->plans[n]; }

// n real samples in, n / 2 + 1 complex bins out. DC gets 1 / n, the other
// bins 2 / n and Nyquist 1 / n: a sine of amplitude a shows magnitude a.
int dsp_fft_real(OSK_vm* vm) {
  OSK_vector* v = vector_d_arg(vm, 0);
  if (!v) return XWRONGTYPE;
  int32_t n = v->length;
  if (n == 0 || n % 2) return XNEEDEVEN;
  if (n > INT32_MAX - 2) return XCONSTRUCTOR;
  OSK_vector* r = osk_vector_new(vm, CVECTOR_D, n + 2);
  if (!r) return XCONSTRUCTOR;
  double* out = static_cast<double*>(r->data);
  try {
    Plan& p = plan_for(vm, n);
    if (!p.forward) p.forward = std::make_unique<Fft>(static_cast<size_t>(n / 2), false);
    p.forward->transform_real(static_cast<const double*>(v->data), reinterpret_cast<Complex*>(out));
  } catch (const std::bad_alloc&) {
    osk_object_release(r);
    return XMEMORY;
  }
  // The transform packs Nyquist into the imaginary part of DC.
  out[n] = out[1];
  out[n + 1] = 0.0;
  out[1] = 0.0;
  out[0] *= 1.0 / n;
  for (int32_t i = 1; i <= n; i++) out[i] *= 2.0 / n;
  out[n] *= 0.5;
  out[n + 1] *= 0.5;
  *osk_result(vm) = osk_objref(r);
  return XNONE;
}

// The inverse of fft_real for n a multiple of 4 (n + 2 spectrum elements).
// With F the spectrum of the unscaled transform (DC and Nyquist real), the
// even and odd samples are the real and imaginary parts of the inverse of
//   Z[k] = A[k] + i B[k],  A[k] = F[k] + conj(F[n/2 - k]),
//                          B[k] = (F[k] - conj(F[n/2 - k])) e^(2 pi i k / n).
int dsp_ifft_real(OSK_vm* vm) {
  OSK_vector* s = vector_d_arg(vm, 0);
  if (!s) return XWRONGTYPE;
  int32_t n = s->length - 2;
  if (n <= 0 || n % 4) return XNEEDEVEN;
  OSK_vector* r = osk_vector_new(vm, CVECTOR_D, n);
  if (!r) return XCONSTRUCTOR;
  const double* bins = static_cast<const double*>(s->data);
  double* out = static_cast<double*>(r->data);
  int32_t half = n / 2;
  try {
    Plan& p = plan_for(vm, n);
    if (!p.inverse) {
      p.twiddles.resize(static_cast<size_t>(half));
      const double phase = 2.0 * std::acos(-1.0) / n;
      for (int32_t k = 0; k < half; k++) p.twiddles[static_cast<size_t>(k)] = std::polar(1.0, phase * k);
      p.in.resize(static_cast<size_t>(half));
      p.out.resize(static_cast<size_t>(half));
      p.inverse = std::make_unique<Fft>(static_cast<size_t>(half), true);
    }
    // fft_real scaled DC and Nyquist by half the other bins' factor.
    auto bin = [&](int32_t k) {
      if (k == 0) return Complex(2.0 * bins[0], 0.0);
      if (k == half) return Complex(2.0 * bins[n], 0.0);
      return Complex(bins[2 * k], bins[2 * k + 1]);
    };
    for (int32_t k = 0; k < half; k++) {
      Complex f = bin(k), g = std::conj(bin(half - k));
      p.in[static_cast<size_t>(k)] = (f + g) + Complex(0.0, 1.0) * ((f - g) * p.twiddles[static_cast<size_t>(k)]);
    }
    p.inverse->transform(p.in.data(), p.out.data());
    for (int32_t m = 0; m < half; m++) {
      out[2 * m] = 0.5 * p.out[static_cast<size_t>(m)].real();
      out[2 * m + 1] = 0.5 * p.out[static_cast<size_t>(m)].imag();
    }
  } catch (const std::bad_alloc&) {
    osk_object_release(r);
    return XMEMORY;
  }
  *osk_result(vm) = osk_objref(r);
  return XNONE;
}

int dsp_fft_cleanup(OSK_vm* vm) {
  dsp_data(vm)->plans.clear();
  return XNONE;
}

// ---------------------------------------------------------------------------
// Complex spectra

// Bin k of a spectrum: positions 2k and 2k + 1.
int get_bin(OSK_object* o, int64_t k, Complex* z) {
  int64_t p = 2 * k;
  if (osk_is_vector_class(static_cast<int>(o->classid))) {
    auto* v = static_cast<OSK_vector*>(o);
    if (p < 0) return XLOWINDEX;
    if (p + 1 >= v->length) return XHIGHINDEX;
    auto i = static_cast<int32_t>(p);
    *z = Complex(osk_vector_get_double(v, i), osk_vector_get_double(v, i + 1));
    return XNONE;
  }
  if (p < INT32_MIN) return XLOWINDEX;
  if (p + 1 > INT32_MAX) return XHIGHINDEX;
  double part[2];
  for (int i = 0; i < 2; i++) {
    OSK_value key = osk_int(static_cast<int32_t>(p + i));
    OSK_value e{};
    if (int code = osk_mm(o, MM::GETINDEX, &key, &e)) return code;
    part[i] = osk_value_to_real(&e);
    osk_value_release(&e);
  }
  *z = Complex(part[0], part[1]);
  return XNONE;
}

int set_bin(OSK_object* o, int64_t k, Complex z) {
  int64_t p = 2 * k;
  if (osk_is_vector_class(static_cast<int>(o->classid))) {
    auto* v = static_cast<OSK_vector*>(o);
    if (p < 0) return XLOWINDEX;
    if (p + 1 >= v->length) return XHIGHINDEX;
    osk_vector_set_truncated(v, static_cast<int32_t>(p), z.real());
    osk_vector_set_truncated(v, static_cast<int32_t>(p + 1), z.imag());
    return XNONE;
  }
  if (p < INT32_MIN) return XLOWINDEX;
  if (p + 1 > INT32_MAX) return XHIGHINDEX;
  double part[2] = {z.real(), z.imag()};
  for (int i = 0; i < 2; i++) {
    OSK_value key = osk_int(static_cast<int32_t>(p + i));
    OSK_value value = osk_real(part[i]);
    if (int code = osk_mm(o, MM::SETINDEX, &key, &value)) return code;
  }
  return XNONE;
}

int add_bin(OSK_object* o, int64_t k, Complex z) {
  Complex old;
  if (int code = get_bin(o, k, &old)) return code;
  return set_bin(o, k, old + z);
}

OSK_object* spectrum_arg(OSK_vm* vm) {
  OSK_value* v = arg(vm, 0);
  return osk_is_object(v) ? v->object : nullptr;
}

int64_t bin_arg(OSK_vm* vm) { return osk_value_to_int(arg(vm, 1)); }

Complex cartesian(OSK_vm* vm) { return Complex(osk_value_to_real(arg(vm, 2)), osk_value_to_real(arg(vm, 3))); }
Complex polar(OSK_vm* vm) {
  double m = osk_value_to_real(arg(vm, 2)), p = osk_value_to_real(arg(vm, 3));
  return Complex(m * std::cos(p), m * std::sin(p));
}

int c_abs(OSK_vm* vm) {
  OSK_object* o = spectrum_arg(vm);
  if (!o) return XNEEDOBJECT;
  Complex z;
  if (int code = get_bin(o, bin_arg(vm), &z)) return code;
  return answer(vm, std::sqrt(z.real() * z.real() + z.imag() * z.imag()));
}

int c_arg(OSK_vm* vm) {
  OSK_object* o = spectrum_arg(vm);
  if (!o) return XNEEDOBJECT;
  Complex z;
  if (int code = get_bin(o, bin_arg(vm), &z)) return code;
  return answer(vm, std::atan2(z.imag(), z.real()));
}

template <Complex (*Value)(OSK_vm*), bool add>
int c_store(OSK_vm* vm) {
  OSK_object* o = spectrum_arg(vm);
  if (!o) return XNEEDOBJECT;
  return add ? add_bin(o, bin_arg(vm), Value(vm)) : set_bin(o, bin_arg(vm), Value(vm));
}

// A line at a fractional bin f, split over the bins n = floor(f) and n + 1
// with signs that alternate with the bin's parity.
template <Complex (*Value)(OSK_vm*)>
int c_add_fractional(OSK_vm* vm) {
  OSK_object* o = spectrum_arg(vm);
  if (!o) return XNEEDOBJECT;
  double f = osk_value_to_real(arg(vm, 1));
  double fl = std::floor(f);
  int64_t n = osk_double_to_int(fl);
  double t = f - fl;
  Complex z = Value(vm);
  double sign = n % 2 == 0 ? 1.0 : -1.0;
  if (int code = add_bin(o, n, sign * (1.0 - t) * z)) return code;
  return add_bin(o, n + 1, -sign * t * z);
}

// ---------------------------------------------------------------------------
// Class `generator`: a name and nothing behind it yet.

int generator_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  if (count != 1) return XARGUMENTS;
  if (!osk_value_text(&init[0])) return XWRONGTYPE;
  OSK_object* g = osk_object_alloc(vm, sizeof(OSK_object), classid);
  if (!g) return XMEMORY;
  *result = osk_objref(g);
  return XNONE;
}

int generator_not_implemented(OSK_object*, OSK_value*, OSK_value*) { return XNOTIMPLEMENTED; }

// ---------------------------------------------------------------------------

int unload(OSK_module* module, int closing, void* userdata) {
  auto* data = static_cast<DspData*>(userdata);
  data->plans.clear();
  if (!closing) return XREFUSE;
  data->~DspData();
  osk_free(module->vm, data);
  return XNONE;
}

const OSK_cfuncdef kExports[] = {
    {"sum", 1, 1, 3, dsp_sum},
    {"average", 1, 1, 3, dsp_average},
    {"polynomial", 1, 1, 0, dsp_polynomial, 1},
    {"add_polynomial", 0, 1, 0, dsp_add_polynomial, 1},
    {"polynomial_i", 1, 1, 0, dsp_polynomial_i, 1},
    {"add_polynomial_i", 0, 1, 0, dsp_add_polynomial_i, 1},
    {"fft", 1, 1, 0, dsp_not_implemented},
    {"ifft", 1, 1, 0, dsp_not_implemented},
    {"fft_real", 1, 1, 0, dsp_fft_real},
    {"ifft_real", 1, 1, 0, dsp_ifft_real},
    {"fft_cleanup", 0, 0, 0, dsp_fft_cleanup},
    {"c_abs", 1, 2, 0, c_abs},
    {"c_arg", 1, 2, 0, c_arg},
    {"c_set", 0, 4, 0, c_store<cartesian, false>},
    {"c_add", 0, 4, 0, c_store<cartesian, true>},
    {"c_set_polar", 0, 4, 0, c_store<polar, false>},
    {"c_add_polar", 0, 4, 0, c_store<polar, true>},
    {"c_add_i", 0, 4, 0, c_add_fractional<cartesian>},
    {"c_add_polar_i", 0, 4, 0, c_add_fractional<polar>},
};

}  // namespace

int osk_dsp_init(OSK_vm* vm) {
  void* block = osk_alloc(vm, sizeof(DspData));
  if (!block) return XMEMORY;
  auto* data = new (block) DspData();
  OSK_module* m = osk_create_module(vm, "dsp", unload, data);
  if (!m) {
    data->~DspData();
    osk_free(vm, block);
    return XMODULEINIT;
  }
  int code = osk_export_cfunctions(m, kExports) ? XNONE : XMODULEINIT;
  OSK_classdef* g = osk_export_class(m, "generator", -1, generator_construct, nullptr, nullptr);
  if (!g) {
    code = XMODULEINIT;
  } else {
    osk_set_metamethod(g, MM::GETINDEX, generator_not_implemented);
    osk_set_metamethod(g, MM::CAST, generator_not_implemented);
  }
  osk_release(m);
  return code;
}
