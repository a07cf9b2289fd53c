// Element-wise vector arithmetic against the same loop in plain C++.
//
// Each operation runs on a vector_d of 10^6 elements through the operator
// entry the interpreter uses (osk_operate / osk_operate_inplace), and as a
// hand-written loop over std::vector<double>. The *_ratio benchmarks time
// both alternately in every iteration and report "ratio" = time of the
// vector operator / time of the C++ loop: it should stay close to 1 (the
// operator is one call around a loop of the same shape).
//
//   v #+= w   vadd_inplace
//   v #+ w    vadd_new      (the result is a new vector each time)
//   v #*= x   vmul_scalar
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "opcodes.h"
#include "osk.h"
#include "vm.h"

namespace {

constexpr int32_t kLength = 1000000;

class Runtime {
 public:
  Runtime() {
    static char name[] = "osk_bench_vectors";
    char* argv[] = {name, nullptr};
    vm_ = osk_state_open(1, argv);
    if (!vm_) {
      fprintf(stderr, "osk_state_open failed\n");
      abort();
    }
  }
  ~Runtime() { osk_state_close(vm_); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  OSK_vm* vm() const { return vm_; }

 private:
  OSK_vm* vm_;
};

// A vector_d of kLength elements owned by the benchmark.
struct Vector {
  OSK_value v;
  explicit Vector(OSK_vm* vm, double seed) {
    OSK_vector* o = osk_vector_new(vm, CVECTOR_D, kLength);
    if (!o) abort();
    auto* d = static_cast<double*>(o->data);
    for (int32_t i = 0; i < kLength; i++) d[i] = seed + i * 1e-6;
    v = osk_objref(o);
  }
  ~Vector() { osk_value_release(&v); }
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
  double* data() const { return static_cast<double*>(static_cast<OSK_vector*>(v.object)->data); }
};

std::vector<double> plain(double seed) {
  std::vector<double> d(kLength);
  for (int32_t i = 0; i < kLength; i++) d[static_cast<size_t>(i)] = seed + i * 1e-6;
  return d;
}

// The three operations, once through the runtime and once in C++.
enum Kind { kAddInPlace, kAddNew, kMulScalar };

void osk_op(Kind kind, Vector& a, Vector& b) {
  OSK_value r{};
  OSK_value x = osk_real(1.0000001);
  int code = XNONE;
  switch (kind) {
    case kAddInPlace: code = osk_operate_inplace(&a.v, OPR::VADD, &b.v, &r); break;
    case kAddNew: code = osk_operate(&a.v, OPR::VADD, &b.v, &r); break;
    case kMulScalar: code = osk_operate_inplace(&a.v, OPR::VMUL, &x, &r); break;
  }
  if (code != XNONE) abort();
  benchmark::DoNotOptimize(static_cast<OSK_vector*>(r.object)->data);
  osk_value_release(&r);
}

void cpp_op(Kind kind, std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = a.size();
  switch (kind) {
    case kAddInPlace:
      for (size_t i = 0; i < n; i++) a[i] += b[i];
      benchmark::DoNotOptimize(a.data());
      break;
    case kAddNew: {
      std::vector<double> r(n);
      for (size_t i = 0; i < n; i++) r[i] = a[i] + b[i];
      benchmark::DoNotOptimize(r.data());
      break;
    }
    case kMulScalar:
      for (size_t i = 0; i < n; i++) a[i] *= 1.0000001;
      benchmark::DoNotOptimize(a.data());
      break;
  }
  benchmark::ClobberMemory();
}

void BM_osk(benchmark::State& state, Kind kind) {
  Runtime rt;
  Vector a(rt.vm(), 1.0), b(rt.vm(), 2.0);
  for (auto _ : state) osk_op(kind, a, b);
  state.SetItemsProcessed(state.iterations() * kLength);
}

void BM_cpp(benchmark::State& state, Kind kind) {
  std::vector<double> a = plain(1.0), b = plain(2.0);
  for (auto _ : state) cpp_op(kind, a, b);
  state.SetItemsProcessed(state.iterations() * kLength);
}

// Both in every iteration, timed apart: the ratio sees the same machine
// state (caches, frequency) for the two.
void BM_ratio(benchmark::State& state, Kind kind) {
  using Clock = std::chrono::steady_clock;
  Runtime rt;
  Vector a(rt.vm(), 1.0), b(rt.vm(), 2.0);
  std::vector<double> pa = plain(1.0), pb = plain(2.0);
  Clock::duration osk_time{}, cpp_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    osk_op(kind, a, b);
    auto t1 = Clock::now();
    cpp_op(kind, pa, pb);
    auto t2 = Clock::now();
    osk_time += t1 - t0;
    cpp_time += t2 - t1;
  }
  using Seconds = std::chrono::duration<double>;
  state.counters["ratio"] = Seconds(osk_time).count() / Seconds(cpp_time).count();
  // Both sides computed the same numbers.
  if (kind != kAddNew && a.data()[kLength - 1] != pa[kLength - 1]) state.SkipWithError("results differ");
}

BENCHMARK_CAPTURE(BM_osk, vadd_inplace, kAddInPlace)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cpp, vadd_inplace, kAddInPlace)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ratio, vadd_inplace, kAddInPlace)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_osk, vadd_new, kAddNew)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cpp, vadd_new, kAddNew)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ratio, vadd_new, kAddNew)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_osk, vmul_scalar, kMulScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cpp, vmul_scalar, kMulScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ratio, vmul_scalar, kMulScalar)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
