// tonkel_bench: how fast the Tonkel engine renders, offline, through the
// function the audio callback calls (message intake, 64-frame fragments,
// reverb and limiter on). For 1, 64, 256 and 1024 sounding voices at
// 44.1 kHz stereo it prints the real-time factor (seconds of sound made per
// second of one core) and the share of one core that playing in real time
// takes. The best of several runs counts: the machine is shared.
//
//   tonkel_bench [seconds-of-sound [runs]]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tonkel.h"

namespace {

// Every voice sounds all the time, glides its volume (so it mixes through a
// buffer of its own) and wakes every 50 ms to move its pitch.
constexpr char kVoices[] =
    "note(q = 0 k = 0) { w saw, if k { w sine }, ifl (k - 2) { w triangle }, p q, a 0.2, set a, vol 0.9\n"
    " for { d 50, + p 0.01, rand vol 0.5, + vol 0.5 } }\n";

// The thread's own processor time: other work on the shared machine does
// not count against the engine.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double render_seconds(int voices, double seconds) {
  if (tn_open(44100, 1024, 2, kTnOffline, nullptr) != 0) return -1;
  int32_t bank = tn_load_string(kVoices, "bench");
  int32_t note = tn_find(bank, "note");
  tn_new_group(0, 1);
  std::vector<int16_t> out(2 * 1024);
  for (int v = 0; v < voices; v++) {
    int32_t args[2] = {(v % 36) * 65536 / 12 - 65536, (v % 3) * 65536};
    while (tn_start(1, v + 1, note, 2, args) == kTnRingFull) tn_render(out.data(), 64);
  }
  tn_render(out.data(), 1024);
  auto frames = static_cast<int64_t>(seconds * 44100);
  double start = cpu_seconds();
  for (int64_t done = 0; done < frames; done += 1024) tn_render(out.data(), 1024);
  double took = cpu_seconds() - start;
  int32_t active = tn_get_global_prop(kTnPActiveVoices);
  tn_close();
  // Group voices (the root and group 1) do not count.
  if (active - 2 != voices) std::fprintf(stderr, "tonkel_bench: %d voices sounding, not %d\n", active - 2, voices);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("%8s %14s %16s\n", "voices", "real-time x", "share of a core");
  for (int voices : {1, 64, 256, 1024}) {
    double best = 1e300;
    for (int r = 0; r < runs; r++) {
      double t = render_seconds(voices, seconds);
      if (t >= 0 && t < best) best = t;
    }
    std::printf("%8d %14.1f %15.2f%%\n", voices, seconds / best, 100.0 * best / seconds);
  }
  return 0;
}
