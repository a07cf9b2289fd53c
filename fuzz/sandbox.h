// What the fuzz targets that run scripts share: a runtime per input whose
// memory is counted and capped, whose run time is bounded by the VM's
// watchdog hook, and which cannot reach outside the process.
//
// The library these targets link is a copy of libosk.a in which the calls
// that reach outside (fopen, opendir, system, ...) are renamed to the
// osk_fuzz_* stubs of sandbox_stubs.cpp (see build.sh), so every file,
// directory and shell access of a script fails the way a real failure
// would: `file` and `directory` with XFILEOPEN, `load`, `import` and
// `include` as a file that cannot be read, `system` with XFILEERROR.
// `sleep` is replaced by a native that throws XNOTIMPLEMENTED.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osk.h"

namespace fuzz {

// The cap on the bytes a runtime may hold at once; past it allocations fail
// and the runtime answers XMEMORY.
constexpr size_t kMemoryBudget = size_t{256} << 20;
// The watchdog's budget per input: calls of the hook (each backward jump,
// call and retry) and wall-clock time. The count decides in all but
// pathological cases, so that an input does the same on every run: it is
// enough for recursion to reach the heap's ceiling (about 500,000 calls).
// The time only stops inputs whose steps are slow (each one copying a large
// string, say).
constexpr uint64_t kTickBudget = 2'000'000;
constexpr int64_t kTimeBudgetMs = 5000;

// Sends standard output to /dev/null unless OSK_FUZZ_STDOUT is set: scripts
// print, and reproducing a finding may want to see it.
void quiet_stdout();

// Opens a runtime with the counting allocator, the watchdog reset and the
// stubs in place; aborts when it does not start.
OSK_vm* open_runtime();

// Closes it and checks that every block it allocated was given back. A
// script can leak on purpose (objects in a reference cycle are never freed),
// so leftovers only abort when OSK_FUZZ_LEAKS=abort; otherwise they are
// freed here. Answers the number of blocks that were left.
size_t close_runtime(OSK_vm* vm);

// Keeps a copy of an input that left blocks behind in the directory named by
// OSK_FUZZ_LEAK_DIR, when that is set, for looking at later.
void keep_leaking_input(const uint8_t* data, size_t size);

// Whether the watchdog fired during the current input.
bool watchdog_fired();

}  // namespace fuzz
