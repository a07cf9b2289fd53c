// libFuzzer target: compiles arbitrary bytes as a script and runs it, in a
// runtime of its own per input (sandbox.h): its top-level code, then its
// exported main when there is one, as trinx would call it. Run time is
// bounded by the watchdog, memory by the counting allocator; files,
// directories, shell commands and sleeping are stubbed out.
//
// Findings are what the sanitizers report, hangs past libFuzzer's -timeout,
// and (with OSK_FUZZ_LEAKS=abort) memory the runtime did not give back.
#include <cstddef>
#include <cstdint>

#include "osk.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  OSK_vm* vm = fuzz::open_runtime();
  OSK_module* m = osk_compile_source(vm, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
  if (m) {
    OSK_value main{};
    if (osk_table_get_named(m->exports, "main", &main) == XNONE) {
      int result = 0;
      if (osk_push_args(vm, "*Rss", &result, "fuzz.osk", "argument") == XNONE) osk_calln(vm, m, "main");
    }
    osk_release(m);
  }
  osk_clear_all(vm->state);
  if (fuzz::close_runtime(vm)) fuzz::keep_leaking_input(data, size);
  return 0;
}
