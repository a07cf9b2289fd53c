// The byte ring buffer: its sizes and wrapping on one thread, and a writer
// and a reader moving a long known pattern between two threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "ring.h"

namespace {

struct OpenRing {
  RingBuffer r;
  explicit OpenRing(int32_t request) { EXPECT_EQ(ring_open(&r, request), 0); }
  ~OpenRing() { ring_close(&r); }
};

TEST(Ring, SizeIsThePowerOfTwoAboveTheRequest) {
  const struct {
    int32_t request, size;
  } cases[] = {{-5, 1}, {0, 1}, {1, 2}, {3, 4}, {4, 8}, {16384, 32768}, {16383, 16384}};
  for (auto c : cases) {
    OpenRing o(c.request);
    EXPECT_EQ(o.r.size, c.size) << "request " << c.request;
    EXPECT_EQ(ring_used(&o.r), 0);
    EXPECT_EQ(ring_free(&o.r), c.size - 1);
  }
  RingBuffer huge;
  EXPECT_EQ(ring_open(&huge, 1 << 30), kRingNoMemory);
  EXPECT_EQ(huge.buffer, nullptr);
}

TEST(Ring, ClosedRingRefusesEveryOperation) {
  RingBuffer r;
  char b[4] = {};
  EXPECT_EQ(ring_write(&r, b, 4), kRingNoStorage);
  EXPECT_EQ(ring_read(&r, b, 4), kRingNoStorage);
  EXPECT_EQ(ring_write_wait(&r, b, 4), kRingNoStorage);
  EXPECT_EQ(ring_read_wait(&r, b, 4), kRingNoStorage);
  EXPECT_EQ(ring_used(&r), 0);
  EXPECT_EQ(ring_free(&r), 0);
}

// A size-1 ring holds nothing; an 8-byte ring holds 7 and wraps its copies.
TEST(Ring, CopiesWhatFitsAndWraps) {
  OpenRing tiny(0);
  char c = 'x';
  EXPECT_EQ(ring_write(&tiny.r, &c, 1), 0);

  OpenRing o(4);
  const char in[] = "abcdefghij";
  char out[16] = {};
  EXPECT_EQ(ring_write(&o.r, in, 10), 7);
  EXPECT_EQ(ring_free(&o.r), 0);
  EXPECT_EQ(ring_read(&o.r, out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "abcde");
  // Positions now 5 (read) and 7 (write): the next write runs over the end.
  EXPECT_EQ(ring_write(&o.r, "KLMNO", 5), 5);
  EXPECT_EQ(ring_used(&o.r), 7);
  EXPECT_EQ(ring_read(&o.r, out, 16), 7);
  EXPECT_EQ(std::string(out, 7), "fgKLMNO");
  EXPECT_EQ(ring_read(&o.r, out, 16), 0);
  EXPECT_EQ(ring_read_wait(&o.r, out, 0), 0);
}

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// 16 MB through a 4 KB ring in random pieces: every byte arrives, in order.
// Once with the plain forms, once with the waiting ones; these wait for
// pieces that together fit in the ring (3000 + 1000 < 4095), else writer
// and reader could each wait for the other.
TEST(Ring, TwoThreadsMoveEveryByteInOrder) {
  constexpr uint64_t kTotal = 16u << 20;
  for (bool waiting : {false, true}) {
    OpenRing o(4095);
    std::thread writer([&] {
      std::mt19937 rng(1);
      std::vector<uint8_t> piece(5000);
      uint64_t sent = 0;
      while (sent < kTotal) {
        int32_t n = static_cast<int32_t>(std::min<uint64_t>(rng() % (waiting ? 3000 : 5000) + 1, kTotal - sent));
        for (int32_t i = 0; i < n; i++) piece[i] = pattern(sent + i);
        int32_t done = waiting ? ring_write_wait(&o.r, piece.data(), n) : ring_write(&o.r, piece.data(), n);
        if (done == 0) std::this_thread::yield();
        sent += static_cast<uint64_t>(done);
      }
    });
    std::mt19937 rng(2);
    std::vector<uint8_t> piece(5000);
    uint64_t got = 0;
    uint64_t wrong = 0;
    while (got < kTotal) {
      int32_t want = static_cast<int32_t>(std::min<uint64_t>(rng() % 5000 + 1, kTotal - got));
      int32_t n =
          waiting ? ring_read_wait(&o.r, piece.data(), std::min(want, 1000)) : ring_read(&o.r, piece.data(), want);
      ASSERT_GE(n, 0);
      for (int32_t i = 0; i < n; i++) wrong += piece[i] != pattern(got + i);
      got += static_cast<uint64_t>(n);
      if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(wrong, 0u) << (waiting ? "waiting forms" : "plain forms");
    EXPECT_EQ(ring_used(&o.r), 0);
  }
}

}  // namespace
