// Start-up and shut-down under allocation failure: for every allocation that
// a full open and close makes, a runtime whose allocator fails at exactly
// that call (or from that call on) must either open completely or return
// null, never crash, and give back every block it took.
#include <cstdlib>
#include <unordered_map>

#include "unit_fixture.h"

namespace {

struct FailingAllocator {
  static inline long calls = 0;
  static inline long fail_at = 0;  // 0: never
  static inline bool sticky = false;
  // Keyed by address value: blocks are looked up after they may have moved.
  static inline std::unordered_map<uintptr_t, size_t> live;

  // The calls made while the built-in library is compiled and run, as the
  // counting pass (fail_at 0) sees them: [compile_from, compile_to).
  static inline long compile_from = 0;
  static inline long compile_to = 0;

  static bool fails(OSK_vm* vm) {
    ++calls;
    if (fail_at == 0 && vm && vm->state) {
      if (!compile_from && vm->state->lexer) compile_from = calls;
      if (compile_from && !compile_to && vm->state->bil_module) compile_to = calls;
    }
    return fail_at > 0 && (calls == fail_at || (sticky && calls > fail_at));
  }
  static bool compiling(long n) { return n >= compile_from && n < compile_to; }
  static void* alloc(OSK_vm* vm, size_t n) {
    if (fails(vm)) return nullptr;
    void* p = malloc(n ? n : 1);
    live[reinterpret_cast<uintptr_t>(p)] = n;
    return p;
  }
  static void* realloc(OSK_vm* vm, void* p, size_t n) {
    if (fails(vm)) return nullptr;
    // The old block is forgotten before it may move, and remembered again
    // when it stays.
    auto old = reinterpret_cast<uintptr_t>(p);
    size_t old_size = 0;
    if (auto it = live.find(old); it != live.end()) {
      old_size = it->second;
      live.erase(it);
    }
    void* q = ::realloc(p, n ? n : 1);
    if (q) live[reinterpret_cast<uintptr_t>(q)] = n;
    else if (old) live[old] = old_size;
    return q;
  }
  static void free(OSK_vm*, void* p) {
    if (!p) return;
    EXPECT_EQ(live.erase(reinterpret_cast<uintptr_t>(p)), 1u) << "freeing a block the allocator never gave out";
    ::free(p);
  }
  // Gives back what a run left behind; answers how many blocks that was.
  static size_t reclaim() {
    size_t n = live.size();
    for (auto& block : live) ::free(reinterpret_cast<void*>(block.first));
    live.clear();
    return n;
  }
  static void reset(long at, bool stick) {
    calls = 0;
    if (at == 0) compile_from = compile_to = 0;
    fail_at = at;
    sticky = stick;
    live.clear();
  }
};

const OSK_allocator kFailing = {FailingAllocator::alloc, FailingAllocator::realloc, FailingAllocator::free};

// Opens and closes once; answers whether the open succeeded. The blocks
// left behind are counted into *leaked and given back.
bool open_and_close(long fail_at, bool sticky, std::string* err, size_t* leaked = nullptr) {
  FailingAllocator::reset(fail_at, sticky);
  bool opened = false;
  *err = stderr_of([&] {
    OSK_vm* vm = osk_state_open_with(0, nullptr, &kFailing);
    opened = vm != nullptr;
    if (vm) osk_state_close(vm);
  });
  size_t left = FailingAllocator::reclaim();
  if (leaked) *leaked = left;
  return opened;
}

TEST(Startup, AllocatorSeesEveryBlockAndGetsAllBack) {
  std::string err;
  size_t leaked = 1;
  ASSERT_TRUE(open_and_close(0, false, &err, &leaked));
  EXPECT_EQ(err, "");
  EXPECT_GT(FailingAllocator::calls, 100);
  EXPECT_EQ(leaked, 0u);
}

// Fails every call n of a full open and close in turn: only call n, or with
// sticky every call from n on. Failures for which skip(n) holds are only run
// (no crash), not checked for leaks.
void fail_each_call(bool sticky, bool (*skip)(long)) {
  std::string err;
  ASSERT_TRUE(open_and_close(0, false, &err));
  const long total = FailingAllocator::calls;
  ASSERT_GT(FailingAllocator::compile_to, FailingAllocator::compile_from);
  int failed_opens = 0, root_failures = 0;
  for (long n = 1; n <= total; n++) {
    size_t leaked = 0;
    bool opened = open_and_close(n, sticky, &err, &leaked);
    if (!opened) failed_opens++;
    if (skip(n)) continue;
    EXPECT_EQ(leaked, 0u) << "blocks leaked when call " << n << (sticky ? " and later ones" : "")
                          << " failed; stderr:\n"
                          << err;
    EXPECT_EQ(err.find("refcounts are"), std::string::npos) << "call " << n << ":\n" << err;
    // A missing root namespace is its own start-up failure.
    if (err.find("Could not add root_namespace symbol!") != std::string::npos) {
      root_failures++;
      EXPECT_EQ(err.find("Could not register built-in classes!"), std::string::npos) << "call " << n << ":\n" << err;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(failed_opens, 0);
  // With every later call failing too, nothing can be logged.
  if (!sticky && !skip(1)) {
    EXPECT_GT(root_failures, 0);
  }
}

bool while_compiling(long n) { return FailingAllocator::compiling(n); }
bool unless_compiling(long n) { return !FailingAllocator::compiling(n); }

TEST(Startup, EveryAllocationFailureIsSurvived) { fail_each_call(false, while_compiling); }
TEST(Startup, EveryRunOfFailuresIsSurvived) { fail_each_call(true, while_compiling); }

// The same for the calls the compiler and the VM make while the built-in
// library is compiled and run.
TEST(Startup, EveryAllocationFailureWhileCompilingLeaksNothing) {
  fail_each_call(false, unless_compiling);
  fail_each_call(true, unless_compiling);
}

TEST(Startup, ALeftOverReferenceIsReportedAtClose) {
  FailingAllocator::reset(0, false);
  std::string err = stderr_of([&] {
    OSK_vm* vm = osk_state_open_with(0, nullptr, &kFailing);
    ASSERT_NE(vm, nullptr);
    osk_string_new(vm, "never released");
    osk_state_close(vm);
  });
  EXPECT_EQ(err,
            ".--------------------------------------------------- -- -- - - -  -  -\n"
            "| VM WARNING: Classes CCLASS and CSTRING refcounts are 2 and 3 respectively,\n"
            "| VM WARNING: while they should both be 2 at this point. This means there is\n"
            "| VM WARNING: a memory leak somewhere (OSK or script bug), and as a result,\n"
            "| VM WARNING: OSK cannot safely clean up properly.\n"
            "'--------------------------------------------------- -- -- - - -  -  -\n");
  // The leaked string stays behind, and so do `class` and `string` with their names.
  EXPECT_EQ(FailingAllocator::reclaim(), 5u);
}

TEST(Startup, FailedStepsReportTheirMessage) {
  std::string err;
  EXPECT_FALSE(open_and_close(1, false, &err)) << "the state itself";
  EXPECT_EQ(err, "") << "no state, no message";
  EXPECT_FALSE(open_and_close(2, false, &err));
  EXPECT_EQ(err, "*** INTERNAL ERROR: Could not allocate compiler API string buffers!\n");
  EXPECT_FALSE(open_and_close(3, false, &err));
  EXPECT_EQ(err, "*** INTERNAL ERROR: Could not initialize virtual machine!\n");
}

}  // namespace
