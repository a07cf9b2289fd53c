// The fuzz targets' runtime: counted memory and a watchdog (see sandbox.h).
#include "sandbox.h"

#include "state.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sanitizer/lsan_interface.h>

namespace {

// ---------------------------------------------------------------------------
// Counting allocator. Every block carries a header that links it into the
// list of live blocks, so leftovers can be counted and freed at the end.

struct alignas(16) Block {
  Block* prev;
  Block* next;
  size_t size;
};

Block g_live = {&g_live, &g_live, 0};
size_t g_bytes = 0;
size_t g_blocks = 0;

void* block_data(Block* b) { return b + 1; }
Block* block_of(void* p) { return static_cast<Block*>(p) - 1; }

void link_block(Block* b, size_t size) {
  b->size = size;
  b->prev = g_live.prev;
  b->next = &g_live;
  g_live.prev->next = b;
  g_live.prev = b;
  g_bytes += size;
  g_blocks++;
}

void unlink_block(Block* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  g_bytes -= b->size;
  g_blocks--;
}

bool affordable(size_t size, size_t giving_back) {
  return size <= fuzz::kMemoryBudget && g_bytes - giving_back <= fuzz::kMemoryBudget - size;
}

void* counted_alloc(OSK_vm*, size_t size) {
  if (!affordable(size, 0)) return nullptr;
  auto* b = static_cast<Block*>(malloc(sizeof(Block) + size));
  if (!b) return nullptr;
  link_block(b, size);
  return block_data(b);
}

void* counted_realloc(OSK_vm* vm, void* p, size_t size) {
  if (!p) return counted_alloc(vm, size);
  Block* old = block_of(p);
  if (!affordable(size, old->size)) return nullptr;
  unlink_block(old);
  auto* b = static_cast<Block*>(realloc(old, sizeof(Block) + size));
  if (!b) {
    link_block(old, old->size);
    return nullptr;
  }
  link_block(b, size);
  return block_data(b);
}

void counted_free(OSK_vm*, void* p) {
  if (!p) return;
  Block* b = block_of(p);
  unlink_block(b);
  free(b);
}

const OSK_allocator kAllocator = {counted_alloc, counted_realloc, counted_free};

// ---------------------------------------------------------------------------
// Watchdog

uint64_t g_ticks = 0;
bool g_fired = false;
timespec g_start{};

int64_t elapsed_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - g_start.tv_sec) * 1000 + (now.tv_nsec - g_start.tv_nsec) / 1000000;
}

void reset_watchdog() {
  g_ticks = 0;
  g_fired = false;
  clock_gettime(CLOCK_MONOTONIC, &g_start);
}

// ---------------------------------------------------------------------------
// Natives replaced at start-up

int no_sleep(OSK_vm*) { return XNOTIMPLEMENTED; }

void replace_native(OSK_vm* vm, const char* module, const char* name, OSK_cfunction stub) {
  OSK_state* S = vm->state;
  OSK_value mv{};
  if (osk_table_get_named(S->module_table, module, &mv) != XNONE || !osk_is_object(&mv)) {
    fprintf(stderr, "fuzz: no module %s\n", module);
    abort();
  }
  auto* m = static_cast<OSK_module*>(mv.object);
  OSK_value fv{};
  if (osk_table_get_named(m->exports, name, &fv) != XNONE || !osk_is_object(&fv) || fv.object->classid != CFUNCTION) {
    fprintf(stderr, "fuzz: no function %s in %s\n", name, module);
    abort();
  }
  static_cast<OSK_function*>(fv.object)->native = stub;
}

}  // namespace

// The VM calls this on every backward jump, call and retry (builds with
// OSK_WATCHDOG). Once the budget is spent it keeps answering, so a script
// that catches the exception cannot go on looping, calling or retrying.
int osk_watchdog(OSK_vm*) {
  if (g_fired) return XOVERFLOW;
  ++g_ticks;
  if (g_ticks > fuzz::kTickBudget || ((g_ticks & 15) == 0 && elapsed_ms() > fuzz::kTimeBudgetMs)) {
    g_fired = true;
    return XOVERFLOW;
  }
  return XNONE;
}

// AddressSanitizer keeps freed blocks in quarantine (256 MB by default) and
// keeps the memory of each block size it has handed out. A script that
// grows a string one step at a time allocates blocks of ever new sizes, and
// a few seconds of that took the process past 1.5 GB with no more than 10 MB
// in use. A smaller quarantine, and memory of unused sizes given back, keep
// the fuzzer within its -rss_limit_mb; the quarantine is still far larger
// than what the runtime frees between a block's release and a late use.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:allocator_release_to_os_interval_ms=500";
}

namespace fuzz {

void quiet_stdout() {
  if (getenv("OSK_FUZZ_STDOUT")) return;
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    fflush(stdout);
    dup2(null, 1);
    close(null);
  }
}

OSK_vm* open_runtime() {
  reset_watchdog();
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  OSK_vm* vm = osk_state_open_with(1, argv, &kAllocator);
  if (!vm) {
    fprintf(stderr, "fuzz: the runtime did not start\n");
    abort();
  }
  replace_native(vm, "oskbil_c", "sleep", no_sleep);
  return vm;
}

size_t close_runtime(OSK_vm* vm) {
  // Shut-down runs the script's clean-up hooks and then empties the
  // environment table; with the budget of the run spent, the first call
  // would fail and whatever the table holds in a cycle would stay behind.
  // The hooks get a budget of their own instead.
  reset_watchdog();
  osk_state_close(vm);
  size_t left = g_blocks;
  if (left == 0) return 0;
  static const char* mode = getenv("OSK_FUZZ_LEAKS");
  fprintf(stderr, "fuzz: %zu block(s), %zu byte(s) left after the runtime closed\n", g_blocks, g_bytes);
  // OSK_FUZZ_LEAK_MIN sets the smallest number of blocks that counts, to
  // tell one kind of leak from another while shrinking an input.
  static const size_t least = getenv("OSK_FUZZ_LEAK_MIN") ? strtoul(getenv("OSK_FUZZ_LEAK_MIN"), nullptr, 10) : 1;
  if (mode && strcmp(mode, "abort") == 0 && left >= least) abort();
  if (mode && strcmp(mode, "report") == 0) {
    // Forgotten here, the blocks are unreachable: LeakSanitizer shows where
    // each was allocated.
    g_live.next = g_live.prev = &g_live;
    g_blocks = g_bytes = 0;
    __lsan_do_recoverable_leak_check();
    return left;
  }
  while (g_live.next != &g_live) counted_free(nullptr, block_data(g_live.next));
  return left;
}

void keep_leaking_input(const uint8_t* data, size_t size) {
  const char* dir = getenv("OSK_FUZZ_LEAK_DIR");
  if (!dir) return;
  uint64_t h = 1469598103934665603u;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 1099511628211u;
  char path[4096];
  snprintf(path, sizeof path, "%s/leak-%016llx", dir, static_cast<unsigned long long>(h));
  if (FILE* f = fopen(path, "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
}

bool watchdog_fired() { return g_fired; }

}  // namespace fuzz
