// pindle_bench: frames per second of the Pindle core at 640 × 480 on one
// core, for the work a game does every frame: the relief view of a
// generated landscape, a full-surface blit through a pipe with a Z test,
// and the generation of the landscape itself.
//
//   pindle_bench [runs [seconds-each [relief|blit|terrain]]]
//
// Each measurement repeats its frame for the given processor time (default
// 0.5 s) and is taken runs times (default 5); the best run is printed,
// since other work on a shared machine only ever slows a run down.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pindle.h"

namespace {

constexpr int kW = 640, kH = 480;

// The thread's processor time: on a machine shared with other work, time
// spent waiting for a core is not the renderer's.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double frames_per_second(int runs, double seconds, const std::function<void()>& frame) {
  double best = 0;
  for (int r = 0; r < runs; r++) {
    int frames = 0;
    double start = cpu_seconds(), elapsed = 0;
    do {
      frame();
      frames++;
      elapsed = cpu_seconds() - start;
    } while (elapsed < seconds);
    best = std::max(best, frames / elapsed);
  }
  return best;
}

void landscape(PnSurface* s) {
  const double amplitudes[] = {40.0, 20.0};
  pn_perlin_terrain_z(s, 40, 0.5, 0.5, 0.01, 0.002, amplitudes, 2, PN_ADAPTIVE | PN_DIV2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  double seconds = argc > 2 ? atof(argv[2]) : 0.5;
  std::string only = argc > 3 ? argv[3] : "";
  auto measure = [&](const char* name, const std::function<void()>& frame) {
    if (!only.empty() && only != name) return;
    printf("%-8s %8.1f frames/s\n", name, frames_per_second(runs, seconds, frame));
  };
  PnContext* ctx = pn_context_new();
  PnSurface* land = pn_surface_new(ctx, kW, kH);
  PnSurface* other = pn_surface_new(ctx, kW, kH);
  PnPipe* pipe = pn_pipe_new(ctx);  // Z test above, colour and Z written
  if (!ctx || !land || !other || !pipe) return 1;
  PnRect all{0, 0, kW, kH};
  pn_raw_fill(PN_CH_ALL, land, &all, PnPixel{90, 140, 60, 255, 256, 0});
  landscape(land);
  pn_bump_map(land, 40, 2, 1);
  pn_apply_intensity(land);

  std::vector<uint8_t> screen(static_cast<size_t>(kW) * kH * 4);
  PnTarget t{screen.data(), kW * 4, kW, kH, 4, 2, 1, 0, -1, PnRect{0, 0, kW, kH}};

  measure("relief", [&] { pn_render3d_target(land, t, 30); });
  // Half the destination lies above the source, so the test splits every
  // row into runs.
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++)
      pn_set_pixel(other, x, y, PnPixel{0, 0, 0, 0, 0, static_cast<uint16_t>((x / 7 + y) % 2 ? 65535 : 0)});
  measure("blit", [&] { pn_blit(pipe, land, nullptr, other, 0, 0); });
  measure("terrain", [&] { landscape(land); });
  pn_pipe_free(pipe);
  pn_surface_release(other);
  pn_surface_release(land);
  pn_context_release(ctx);
  return 0;
}
