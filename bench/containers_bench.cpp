// Benchmarks of the string pool and of tables, through the runtime's C API.
//
// Every benchmark runs at n = 10^3, 10^4, 10^5 and 10^6 and reports the time
// per operation ("per_op", in seconds with an SI prefix: 21.3n is 21.3 ns)
// and items_per_second. Pool and table operations are meant to cost O(1) on
// average, so per_op should stay roughly flat as n grows; a column that
// climbs with n points at a degenerate hash or a growth rule gone wrong
// (cache misses at 10^6 do add some).
//
// Key kinds: int (integers), string (short distinct strings) and prefixed
// (distinct strings that share a 40-byte prefix, longer than the part of the
// text the script-visible string hash looks at).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "osk.h"

namespace {

constexpr int64_t kSizes[] = {1000, 10000, 100000, 1000000};
// Each benchmark handles about this many items in all, whatever n is.
constexpr int64_t kItemsPerBenchmark = 3000000;

enum KeyKind { kInt, kString, kPrefixed };
const char* const kKindNames[] = {"int", "string", "prefixed"};

constexpr char kPrefix[] = "a common prefix of forty bytes, 40 long:";
static_assert(sizeof kPrefix - 1 == 40);

// One runtime for the length of a benchmark run.
class Runtime {
 public:
  Runtime() {
    static char name[] = "osk_bench_containers";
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

// n distinct texts of one fixed width in one block: the optional prefix, then
// the generation and the index in hex, so that each generation is new to the
// pool.
class Texts {
 public:
  Texts(int64_t n, bool prefixed) : n_(n), base_(prefixed ? 40 : 0), width_(base_ + 16) {
    block_.resize(static_cast<size_t>(n_ * width_));
    for (int64_t i = 0; i < n_; i++) {
      if (prefixed) std::copy(kPrefix, kPrefix + 40, &block_[static_cast<size_t>(i * width_)]);
      hex(i, 8, static_cast<uint32_t>(i));
    }
    renew();
  }
  // Makes every text one nobody has interned yet.
  void renew() {
    generation_++;
    for (int64_t i = 0; i < n_; i++) hex(i, 0, generation_);
  }
  const char* at(int64_t i) const { return &block_[static_cast<size_t>(i * width_)]; }
  int width() const { return static_cast<int>(width_); }

 private:
  void hex(int64_t i, int64_t offset, uint32_t v) {
    char* p = &block_[static_cast<size_t>(i * width_ + base_ + offset)];
    for (int d = 7; d >= 0; d--, v >>= 4) p[d] = "0123456789abcdef"[v & 15];
  }
  int64_t n_, base_, width_;
  uint32_t generation_ = 0;
  std::vector<char> block_;
};

OSK_string* intern(OSK_vm* vm, const Texts& t, int64_t i) {
  OSK_string* s = osk_string_new_len(vm, t.at(i), t.width());
  if (!s) {
    fprintf(stderr, "osk_string_new_len failed\n");
    abort();
  }
  return s;
}

void release_all(std::vector<OSK_string*>& strings) {
  for (OSK_string*& s : strings) {
    osk_object_release(s);
    s = nullptr;
  }
}

// Keys of one kind; string keys hold one reference each.
class Keys {
 public:
  Keys(OSK_vm* vm, int64_t n, KeyKind kind) {
    values_.resize(static_cast<size_t>(n));
    if (kind == kInt) {
      for (int64_t i = 0; i < n; i++) values_[static_cast<size_t>(i)] = osk_int(static_cast<int32_t>(i));
      return;
    }
    Texts texts(n, kind == kPrefixed);
    for (int64_t i = 0; i < n; i++) values_[static_cast<size_t>(i)] = osk_strval(intern(vm, texts, i));
  }
  ~Keys() {
    for (OSK_value& v : values_) osk_value_release(&v);
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  OSK_value* at(int64_t i) { return &values_[static_cast<size_t>(i)]; }

 private:
  std::vector<OSK_value> values_;
};

// A visiting order unrelated to the insertion order, so lookups do not walk
// the entry block front to back.
std::vector<int64_t> shuffled(int64_t n) {
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(12345));
  return order;
}

OSK_table* filled_table(OSK_vm* vm, Keys& keys, int64_t n) {
  OSK_table* t = osk_table_new(vm);
  if (!t) abort();
  for (int64_t i = 0; i < n; i++) {
    OSK_value v = osk_int(static_cast<int32_t>(i));
    if (osk_table_set(t, keys.at(i), &v) != XNONE) abort();
  }
  return t;
}

void report(benchmark::State& state, int64_t n) {
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------
// String pool

// Interning n texts the pool has never seen.
void BM_InternNew(benchmark::State& state, bool prefixed) {
  int64_t n = state.range(0);
  Runtime rt;
  Texts texts(n, prefixed);
  std::vector<OSK_string*> strings(static_cast<size_t>(n));
  for (auto _ : state) {
    for (int64_t i = 0; i < n; i++) strings[static_cast<size_t>(i)] = intern(rt.vm(), texts, i);
    state.PauseTiming();
    release_all(strings);
    texts.renew();
    state.ResumeTiming();
  }
  report(state, n);
}

// Interning texts that are already in the pool (each found, then let go).
void BM_InternExisting(benchmark::State& state, bool prefixed) {
  int64_t n = state.range(0);
  Runtime rt;
  Texts texts(n, prefixed);
  std::vector<OSK_string*> held(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) held[static_cast<size_t>(i)] = intern(rt.vm(), texts, i);
  std::vector<int64_t> order = shuffled(n);
  for (auto _ : state) {
    for (int64_t i : order) {
      OSK_string* s = intern(rt.vm(), texts, i);
      benchmark::DoNotOptimize(s);
      osk_object_release(s);
    }
  }
  release_all(held);
  report(state, n);
}

// ---------------------------------------------------------------------------
// Tables

void BM_TableInsert(benchmark::State& state, KeyKind kind) {
  int64_t n = state.range(0);
  Runtime rt;
  Keys keys(rt.vm(), n, kind);
  for (auto _ : state) {
    OSK_table* t = osk_table_new(rt.vm());
    for (int64_t i = 0; i < n; i++) {
      OSK_value v = osk_int(static_cast<int32_t>(i));
      if (osk_table_set(t, keys.at(i), &v) != XNONE) abort();
    }
    state.PauseTiming();
    osk_object_release(t);
    state.ResumeTiming();
  }
  report(state, n);
}

void BM_TableLookup(benchmark::State& state, KeyKind kind) {
  int64_t n = state.range(0);
  Runtime rt;
  Keys keys(rt.vm(), n, kind);
  OSK_table* t = filled_table(rt.vm(), keys, n);
  std::vector<int64_t> order = shuffled(n);
  for (auto _ : state) {
    for (int64_t i : order) {
      OSK_value v;
      if (osk_table_get(t, keys.at(i), &v) != XNONE) abort();
      benchmark::DoNotOptimize(v);
    }
  }
  osk_object_release(t);
  report(state, n);
}

// Removing every key, in an order unrelated to insertion, down to empty (the
// table shrinks on the way).
void BM_TableRemove(benchmark::State& state, KeyKind kind) {
  int64_t n = state.range(0);
  Runtime rt;
  Keys keys(rt.vm(), n, kind);
  std::vector<int64_t> order = shuffled(n);
  for (auto _ : state) {
    state.PauseTiming();
    OSK_table* t = filled_table(rt.vm(), keys, n);
    state.ResumeTiming();
    for (int64_t i : order) {
      if (osk_table_remove(t, keys.at(i)) != XNONE) abort();
    }
    state.PauseTiming();
    osk_object_release(t);
    state.ResumeTiming();
  }
  report(state, n);
}

// Walking all positions of a table that does not change between walks.
void BM_TableWalk(benchmark::State& state, KeyKind kind) {
  int64_t n = state.range(0);
  Runtime rt;
  Keys keys(rt.vm(), n, kind);
  OSK_table* t = filled_table(rt.vm(), keys, n);
  benchmark::DoNotOptimize(osk_table_entry_at(t, 0));  // the walk order is made on first use
  for (auto _ : state) {
    for (int64_t p = 0; p < n; p++) {
      OSK_tentry* e = osk_table_entry_at(t, static_cast<int>(p));
      if (!e) abort();
      benchmark::DoNotOptimize(e->value);
    }
  }
  osk_object_release(t);
  report(state, n);
}

// A walk right after a key was added, so it pays for making the walk order.
void BM_TableWalkAfterChange(benchmark::State& state, KeyKind kind) {
  int64_t n = state.range(0);
  Runtime rt;
  Keys keys(rt.vm(), n, kind);
  OSK_table* t = filled_table(rt.vm(), keys, n);
  OSK_value zero = osk_int(0);
  for (auto _ : state) {
    if (osk_table_remove(t, keys.at(0)) != XNONE || osk_table_set(t, keys.at(0), &zero) != XNONE) abort();
    for (int64_t p = 0; p < n; p++) {
      OSK_tentry* e = osk_table_entry_at(t, static_cast<int>(p));
      if (!e) abort();
      benchmark::DoNotOptimize(e->value);
    }
  }
  osk_object_release(t);
  report(state, n);
}

template <class Fn, class Arg>
void add(const std::string& name, Fn fn, Arg arg) {
  for (int64_t n : kSizes) {
    benchmark::RegisterBenchmark(name.c_str(), fn, arg)
        ->Arg(n)
        ->Iterations(std::max<int64_t>(1, kItemsPerBenchmark / n))
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  add("intern_new/string", BM_InternNew, false);
  add("intern_new/prefixed", BM_InternNew, true);
  add("intern_existing/string", BM_InternExisting, false);
  add("intern_existing/prefixed", BM_InternExisting, true);
  for (KeyKind kind : {kInt, kString, kPrefixed}) {
    std::string k = kKindNames[kind];
    add("table_insert/" + k, BM_TableInsert, kind);
    add("table_lookup/" + k, BM_TableLookup, kind);
    add("table_remove/" + k, BM_TableRemove, kind);
    add("table_walk/" + k, BM_TableWalk, kind);
    add("table_walk_after_change/" + k, BM_TableWalkAfterChange, kind);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
