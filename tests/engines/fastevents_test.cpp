// FastEvents across threads, on SDL's dummy video driver: a pusher held by a
// full queue until a reader makes room, and a waiter woken by a push from
// another thread, both through FastEvents and behind its back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fastevents.h"

namespace {

class FastEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(fe_init(), 0) << fe_error();
  }
  void TearDown() override {
    fe_quit();
    SDL_Quit();
  }
};

SDL_Event user_event(int code) {
  SDL_Event e{};
  e.type = SDL_USEREVENT;
  e.user.code = code;
  return e;
}

TEST_F(FastEvents, FullQueueHoldsThePusherUntilAReaderTakesOne) {
  // Fill SDL's queue behind FastEvents' back (its size differs between SDL
  // builds, so count until it refuses).
  int queued = 0;
  for (SDL_Event e = user_event(0); SDL_PushEvent(&e) == 0; e = user_event(++queued)) {}
  ASSERT_GT(queued, 0);

  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    SDL_Event e = user_event(-1);
    EXPECT_EQ(fe_push(&e), 1);
    pushed = true;
  });
  // Several timer ticks pass; the queue is still full, so it must wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(pushed);

  SDL_Event got{};
  ASSERT_EQ(fe_poll(&got), 1);
  EXPECT_EQ(got.user.code, 0);
  pusher.join();
  EXPECT_TRUE(pushed);

  // Everything arrives in order, the late push last.
  for (int i = 1; i < queued; i++) {
    ASSERT_EQ(fe_poll(&got), 1);
    EXPECT_EQ(got.user.code, i);
  }
  ASSERT_EQ(fe_poll(&got), 1);
  EXPECT_EQ(got.user.code, -1);
  EXPECT_EQ(fe_poll(nullptr), 0);
}

// fe_push signals the waiter; SDL_PushEvent does not, and the 10 ms timer
// wakes it instead.
TEST_F(FastEvents, WaiterWakesOnAPushFromAnotherThread) {
  for (bool through_fastevents : {true, false}) {
    std::thread pusher([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      SDL_Event e = user_event(7);
      if (through_fastevents) fe_push(&e);
      else SDL_PushEvent(&e);
    });
    SDL_Event got{};
    EXPECT_EQ(fe_wait(&got), 1);
    EXPECT_EQ(got.type, SDL_USEREVENT);
    EXPECT_EQ(got.user.code, 7);
    pusher.join();
  }
}

TEST_F(FastEvents, PollPeeksWithoutABuffer) {
  EXPECT_EQ(fe_poll(nullptr), 0);
  SDL_Event e = user_event(3);
  fe_push(&e);
  fe_pump();
  EXPECT_EQ(fe_poll(nullptr), 1);
  EXPECT_EQ(fe_poll(nullptr), 1);
  SDL_Event got{};
  EXPECT_EQ(fe_poll(&got), 1);
  EXPECT_EQ(got.user.code, 3);
  EXPECT_EQ(fe_poll(nullptr), 0);
}

}  // namespace
