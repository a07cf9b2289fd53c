// FastEvents (fastevents.h). SDL's poll also pumps SDL's event sources:
// under an SDL without its own event thread, the waiter's poll on each
// timer tick is what reads the window system at all.
#include "fastevents.h"

#include <atomic>

namespace {

SDL_mutex* queue_lock = nullptr;
SDL_cond* queue_changed = nullptr;
SDL_TimerID ticker = nullptr;
const char* last_error = nullptr;

// The timer may already be inside its callback when fe_quit removes it:
// the condition variable lives until no callback is in flight. The callback
// counts itself in before it looks at `ticking`, fe_quit clears `ticking`
// before it looks at the count (both sequentially consistent), so one of
// them always sees the other.
std::atomic<bool> ticking{false};
std::atomic<int> in_tick{0};

constexpr Uint32 kTickMs = 10;

Uint32 tick(Uint32 interval, void*) {
  try {
    in_tick.fetch_add(1);
    if (ticking.load()) SDL_CondBroadcast(queue_changed);
    in_tick.fetch_sub(1);
  } catch (...) {}
  return interval;
}

// Holds the queue lock for one scope.
struct Locked {
  Locked() { SDL_mutexP(queue_lock); }
  ~Locked() { SDL_mutexV(queue_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

int fe_init() {
  if (!SDL_WasInit(SDL_INIT_TIMER) && SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
    last_error = "FE: can't add a timer";
    return -1;
  }
  queue_lock = SDL_CreateMutex();
  if (!queue_lock) {
    last_error = "FE: can't create a mutex";
    return -1;
  }
  queue_changed = SDL_CreateCond();
  if (!queue_changed) {
    last_error = "FE: can't create a condition variable";
    return -1;
  }
  ticking.store(true);
  ticker = SDL_AddTimer(kTickMs, tick, nullptr);
  if (!ticker) {
    ticking.store(false);
    last_error = "FE: can't add a timer";
    return -1;
  }
  return 0;
}

void fe_quit() {
  ticking.store(false);
  if (ticker) SDL_RemoveTimer(ticker);
  ticker = nullptr;
  while (in_tick.load() != 0) SDL_Delay(1);
  if (queue_changed) SDL_DestroyCond(queue_changed);
  if (queue_lock) SDL_DestroyMutex(queue_lock);
  queue_changed = nullptr;
  queue_lock = nullptr;
}

int fe_push(SDL_Event* event) {
  // Not open: there is nothing to wait on, so a full queue refuses.
  if (!queue_lock) return SDL_PushEvent(event) == 0 ? 1 : 0;
  {
    Locked held;
    while (SDL_PushEvent(event) == -1) SDL_CondWait(queue_changed, queue_lock);
  }
  SDL_CondSignal(queue_changed);
  return 1;
}

void fe_pump() {
  Locked held;
  SDL_PumpEvents();
}

int fe_poll(SDL_Event* event) {
  int got;
  {
    Locked held;
    got = SDL_PollEvent(event);
  }
  // A pusher may be waiting for the room this made.
  if (got && event) SDL_CondSignal(queue_changed);
  return got;
}

int fe_wait(SDL_Event* event) {
  if (!queue_lock) return 0;
  {
    Locked held;
    while (SDL_PollEvent(event) == 0) SDL_CondWait(queue_changed, queue_lock);
  }
  SDL_CondSignal(queue_changed);
  return 1;
}

const char* fe_error() { return last_error; }
