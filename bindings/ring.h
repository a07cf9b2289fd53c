// The byte ring buffer: one writer thread and one reader thread share it
// without a lock. Each side moves only its own position and reads the
// other's; it copies the bytes first and publishes its position after, so
// the other side never sees a position that covers bytes not yet copied.
// The size is a power of two (positions wrap with a mask) and one byte stays
// unused, so that equal positions always mean empty.
//
// Used by the SDL module's audio output, the NET2 module's senders and the
// Tonkel engine; it knows neither SDL nor the runtime.
#pragma once

#include <atomic>
#include <cstdint>

enum : int32_t {
  kRingNoMemory = -12,   // ring_open could not allocate the storage
  kRingNoStorage = -19,  // the ring is not open
};

struct RingBuffer {
  uint8_t* buffer = nullptr;         // null while not open
  int32_t size = 0;                  // a power of two
  std::atomic<int32_t> readpos{0};   // moved only by the reader
  std::atomic<int32_t> writepos{0};  // moved only by the writer
};

// size becomes the smallest power of two above request (1 for request <= 0);
// answers 0 or kRingNoMemory.
int32_t ring_open(RingBuffer* r, int32_t request);
void ring_close(RingBuffer* r);

// Copy as much as fits (or as is there) and answer the byte count, or
// kRingNoStorage.
int32_t ring_write(RingBuffer* r, const void* source, int32_t length);
int32_t ring_read(RingBuffer* r, void* destination, int32_t length);

// Spin (yielding the processor) until length bytes fit or are there, then
// write or read them. A length above the ring's capacity is cut to it: it
// could never be waited for.
int32_t ring_write_wait(RingBuffer* r, const void* source, int32_t length);
int32_t ring_read_wait(RingBuffer* r, void* destination, int32_t length);

// What each side sees: bytes waiting, for the reader; bytes free, for the
// writer. Either thread may ask; the answer may be stale by the time it
// arrives, but only in the safe direction for the side that owns the
// position it did not read.
int32_t ring_used(const RingBuffer* r);
int32_t ring_free(const RingBuffer* r);
