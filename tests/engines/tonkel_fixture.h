// Offline Tonkel sessions for the engine tests and the benchmark: open
// without a device, load a text, start voices, render, hash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tonkel.h"

struct TonkelSession {
  explicit TonkelSession(int32_t rate = 44100, int32_t flags = kTnTimestamp) {
    code = tn_open(rate, 1024, 2, flags | kTnOffline, nullptr);
  }
  ~TonkelSession() { tn_close(); }
  TonkelSession(const TonkelSession&) = delete;
  TonkelSession& operator=(const TonkelSession&) = delete;

  std::vector<int16_t> render(int32_t frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
    tn_render(out.data(), frames);
    return out;
  }

  int32_t code;
};

// FNV-1a over the samples' bytes.
inline uint64_t tonkel_hash(const std::vector<int16_t>& samples) {
  uint64_t h = 1469598103934665603ull;
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    h = (h ^ (u & 0xff)) * 1099511628211ull;
    h = (h ^ (u >> 8)) * 1099511628211ull;
  }
  return h;
}

// A 16-bit stereo WAV file, to listen to or measure what a test renders.
inline bool tonkel_write_wav(const std::string& path, const std::vector<int16_t>& samples, int32_t rate) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  auto data = static_cast<uint32_t>(samples.size() * 2);
  unsigned char h[44];
  auto put32 = [&](int at, uint32_t v) { std::memcpy(h + at, &v, 4); };
  auto put16 = [&](int at, uint16_t v) { std::memcpy(h + at, &v, 2); };
  std::memcpy(h, "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 2);
  put32(24, static_cast<uint32_t>(rate));
  put32(28, static_cast<uint32_t>(rate) * 4);
  put16(32, 4);
  put16(34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(40, data);
  bool ok = std::fwrite(h, 1, 44, f) == 44 && std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
  return std::fclose(f) == 0 && ok;
}
