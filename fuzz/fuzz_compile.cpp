// libFuzzer target: compiles arbitrary bytes as a module and never runs
// them. One runtime serves every input; after each input the module is
// released and the message log cleared.
//
// Besides crashes (AddressSanitizer, UndefinedBehaviorSanitizer) it catches
// two kinds of leak: blocks nothing points to any more (LeakSanitizer), and
// strings still referenced after the compile, which the string pool keeps
// reachable. Every string object holds a reference to its class, also while
// it waits on the pool's idle list, so the string class's count of
// references less the idle strings counts the strings in use. The one
// legitimate newcomer is the key of a module registered by name
// ("module x;") in the runtime's table of shared modules. Released modules
// are unloaded before the count is taken.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "compiler.h"
#include "osk.h"
#include "state.h"

namespace {

OSK_vm* g_vm = nullptr;

int32_t strings_in_use(OSK_state* S) { return S->classes[CSTRING]->refcount - S->vm->idle_count; }
int32_t shared_modules(OSK_state* S) { return S->module_table ? S->module_table->length : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_vm = osk_state_open(0, nullptr);
  if (!g_vm) {
    fprintf(stderr, "fuzz_compile: the runtime did not start\n");
    abort();
  }
  osk_clear_all(g_vm->state);
  // The first compile settles what the runtime caches.
  static const uint8_t kWarmUp[] = "local x = 1;";
  LLVMFuzzerTestOneInput(kWarmUp, sizeof kWarmUp - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16u << 20) return 0;
  OSK_state* S = g_vm->state;
  int32_t strings = strings_in_use(S);
  int32_t shared = shared_modules(S);
  OSK_module* m = osk_load_source(g_vm, reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (m) {
    osk_protect(S, [&] { osk_compile_module(S, m, 0); });
    osk_release(m);
    osk_clean_modules(g_vm);  // a released module is unloaded here
  }
  osk_clear_all(S);
  // A module context left open would hold the unload counter up.
  if (S->unload_hold != 0 || S->nesting != 0 || S->include_depth != 0 || S->recovery) {
    fprintf(stderr, "fuzz_compile: the compiler's state was not restored\n");
    abort();
  }
  // A new table entry may keep its key; a dropped one need not free it.
  int32_t entries = shared_modules(S) - shared;
  int32_t grown = strings_in_use(S) - strings - (entries > 0 ? entries : 0);
  if (grown > 0) {
    fprintf(stderr, "fuzz_compile: %d string(s) leaked\n", grown);
    abort();
  }
  return 0;
}
