// The byte ring buffer (ring.h). The writer reads readpos with acquire, so
// that the reader's copies out of the bytes it frees are done before they
// are overwritten; it stores writepos with release, so that the reader's
// acquire load of it sees the bytes copied in. The reader mirrors that.
#include "ring.h"

#include <cstdlib>
#include <cstring>
#include <thread>

int32_t ring_open(RingBuffer* r, int32_t request) {
  // 2^30 is the largest power of two an int32 holds with room for the mask.
  if (request >= (1 << 30)) return kRingNoMemory;
  int32_t size = 1;
  while (size <= request) size <<= 1;
  auto* storage = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (!storage) return kRingNoMemory;
  r->buffer = storage;
  r->size = size;
  r->readpos.store(0, std::memory_order_relaxed);
  r->writepos.store(0, std::memory_order_relaxed);
  return 0;
}

void ring_close(RingBuffer* r) {
  free(r->buffer);
  r->buffer = nullptr;
  r->size = 0;
  r->readpos.store(0, std::memory_order_relaxed);
  r->writepos.store(0, std::memory_order_relaxed);
}

int32_t ring_used(const RingBuffer* r) {
  if (!r->buffer) return 0;
  return (r->writepos.load(std::memory_order_acquire) - r->readpos.load(std::memory_order_acquire)) & (r->size - 1);
}

int32_t ring_free(const RingBuffer* r) {
  if (!r->buffer) return 0;
  return (r->readpos.load(std::memory_order_acquire) - r->writepos.load(std::memory_order_acquire) - 1) & (r->size - 1);
}

int32_t ring_write(RingBuffer* r, const void* source, int32_t length) {
  if (!r->buffer) return kRingNoStorage;
  int32_t mask = r->size - 1;
  int32_t w = r->writepos.load(std::memory_order_relaxed);
  int32_t room = (r->readpos.load(std::memory_order_acquire) - w - 1) & mask;
  int32_t n = length < room ? length : room;
  if (n <= 0) return 0;
  int32_t first = r->size - w < n ? r->size - w : n;
  const auto* src = static_cast<const uint8_t*>(source);
  memcpy(r->buffer + w, src, static_cast<size_t>(first));
  memcpy(r->buffer, src + first, static_cast<size_t>(n - first));
  r->writepos.store((w + n) & mask, std::memory_order_release);
  return n;
}

int32_t ring_read(RingBuffer* r, void* destination, int32_t length) {
  if (!r->buffer) return kRingNoStorage;
  int32_t mask = r->size - 1;
  int32_t rp = r->readpos.load(std::memory_order_relaxed);
  int32_t there = (r->writepos.load(std::memory_order_acquire) - rp) & mask;
  int32_t n = length < there ? length : there;
  if (n <= 0) return 0;
  int32_t first = r->size - rp < n ? r->size - rp : n;
  auto* dst = static_cast<uint8_t*>(destination);
  memcpy(dst, r->buffer + rp, static_cast<size_t>(first));
  memcpy(dst + first, r->buffer, static_cast<size_t>(n - first));
  r->readpos.store((rp + n) & mask, std::memory_order_release);
  return n;
}

int32_t ring_write_wait(RingBuffer* r, const void* source, int32_t length) {
  if (!r->buffer) return kRingNoStorage;
  if (length > r->size - 1) length = r->size - 1;
  while (ring_free(r) < length) std::this_thread::yield();
  return ring_write(r, source, length);
}

int32_t ring_read_wait(RingBuffer* r, void* destination, int32_t length) {
  if (!r->buffer) return kRingNoStorage;
  if (length > r->size - 1) length = r->size - 1;
  while (ring_used(r) < length) std::this_thread::yield();
  return ring_read(r, destination, length);
}
