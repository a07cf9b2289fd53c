// The audio path across two threads: a stand-in device renders in a thread
// of its own under its lock, as SDL's callback does, while the script
// thread sends messages, changes groups and banks, and reads the time and
// the statistics. Built under ThreadSanitizer too (OSK_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tonkel.h"

namespace {

// The device lock. tn_render runs only while it is held, and the engine's lock and unlock
// callbacks take the same mutex.
std::mutex g_lock;
std::thread g_audio;
std::atomic<bool> g_stop{false};
std::atomic<int> g_callbacks{0};
std::atomic<int> g_peak{0};

// Renders 256 frames per pass under the lock. The peak and the count are updated outside it. The 1
// ms sleep leaves the script thread room to take the lock. Only this thread writes g_peak, so
// relaxed order is enough there.
void audio_thread() {
  int16_t out[2 * 256];
  while (!g_stop.load(std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      tn_render(out, 256);
    }
    for (int16_t s : out) {
      if (s > g_peak.load(std::memory_order_relaxed)) g_peak.store(s, std::memory_order_relaxed);
    }
    g_callbacks.fetch_add(1, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Grants exactly the rate and buffer size asked for.
int32_t open_device(int32_t rate, int32_t buffer, int32_t* obtained_rate, int32_t* obtained_buffer) {
  *obtained_rate = rate;
  *obtained_buffer = buffer;
  return 0;
}

// g_stop is cleared so the device can start again after an earlier close.
void start() {
  g_stop.store(false);
  g_audio = std::thread(audio_thread);
}

// Returns only once the render thread has left its loop, so no render runs after close.
void close() {
  g_stop.store(true, std::memory_order_release);
  if (g_audio.joinable()) g_audio.join();
}

void lock() { g_lock.lock(); }
void unlock() { g_lock.unlock(); }

uint32_t ticks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const TnDevice kDevice = {open_device, start, close, lock, unlock, ticks};

// Waits for n passes that finish after the call, not n in total.
void wait_callbacks(int n) {
  int target = g_callbacks.load(std::memory_order_acquire) + n;
  while (g_callbacks.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

TEST(TonkelThreads, ScriptThreadAndAudioThread) {
  ASSERT_EQ(tn_open(44100, 256, 2, 0, &kDevice), 0);
  int32_t bank = tn_load_string(
      "note(q = 0) { w saw, p q, a 0.2, d 20, a 0, d 20 }\n"
      "seq() { 40 { !q 0, rand q 2, : note q, d 5 } }\n",
      "threads");
  ASSERT_GE(bank, 0);
  int32_t note = tn_find(bank, "note"), seq = tn_find(bank, "seq");
  ASSERT_EQ(tn_new_group(0, 1), 0);
  for (int round = 0; round < 30; round++) {
    tn_now();
    // Twelve steps across 0 to 65536; for example, round 5 gives 27306.
    int32_t q = (round % 12) * 65536 / 12;
    EXPECT_EQ(tn_start(1, static_cast<int32_t>(round % 4 + 1), note, 1, &q), 0);
    if (round % 5 == 0) {
      EXPECT_EQ(tn_start(1, 9, seq, 0, nullptr), 0);
    }
    tn_send_group(1, 1, 1, &q);
    if (round % 7 == 6) tn_kill(1, 9);
    if (round == 15) {
      EXPECT_EQ(tn_new_group(1, 2), 0);
      EXPECT_EQ(tn_new_group(0, 1), 0);  // replaces 1 with 2 under it
      int16_t wave[64] = {};
      int32_t extra = tn_new_bank("extra");
      EXPECT_GE(tn_upload_wave(extra, "w", 64, 1, 1, wave, sizeof wave), 0);
      // A bank is created, filled and freed while renders go on in the other thread.
      tn_free_bank(extra);
    }
    tn_rand(1.0);
    tn_get_global_prop(kTnPActiveVoices);
    tn_get_global_prop(kTnPCpuTimeAvg);
    tn_get_global_prop(kTnPTime);
    wait_callbacks(1);
  }
  wait_callbacks(4);
  EXPECT_GT(g_peak.load(), 0);
  EXPECT_GT(tn_get_global_prop(kTnPInstructions), 0);
  tn_close();
  // tn_close must have called the device's close, which joined the render thread.
  EXPECT_FALSE(g_audio.joinable());
}

}  // namespace
