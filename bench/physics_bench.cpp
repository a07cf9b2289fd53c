// physics_bench: time per step of the physics core, phase by phase, for
// bodies in a walled box over a height map (the scene the determinism
// tests step), at 100, 1,000 and 10,000 bodies or the counts given.
//
//   physics_bench [--ppm <file>] [bodies...]
//
// Each count is stepped 50 times to settle, then 200 measured steps; the
// mean of each phase is printed in microseconds. --ppm writes a picture of
// the 400-body scene after 100 steps (the state the test hashes): the map
// in grey, bodies in yellow, springs in red.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "physics.h"
#include "physics_scene.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Phases {
  double advance = 0, collide = 0, collide_z = 0, constraints = 0;
};

double since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void measure(int bodies) {
  PhysSpace* s = phys_space_create(nullptr, nullptr);
  std::vector<PhysConstraint*> springs;
  phys_scene_box(s, bodies, 3, &springs);
  for (int k = 0; k < 50; k++) phys_scene_step(s);
  constexpr int kSteps = 200;
  Phases p;
  for (int k = 0; k < kSteps; k++) {
    auto t = Clock::now();
    phys_advance_space(s);
    p.advance += since(t);
    t = Clock::now();
    phys_collide(s);
    p.collide += since(t);
    t = Clock::now();
    phys_collide_z(s, 1);
    p.collide_z += since(t);
    t = Clock::now();
    phys_apply_constraints(s);
    p.constraints += since(t);
  }
  double total = p.advance + p.collide + p.collide_z + p.constraints;
  printf("%6d bodies: %9.1f us/step  (Advance %.1f, Collide %.1f, CollideZ %.1f, constraints %.1f)\n", bodies,
         total / kSteps, p.advance / kSteps, p.collide / kSteps, p.collide_z / kSteps, p.constraints / kSteps);
  for (PhysConstraint* c : springs) phys_constraint_destroy(c);
  phys_space_destroy(s);
}

bool picture(const char* path) {
  PhysSpace* s = phys_space_create(nullptr, nullptr);
  std::vector<PhysConstraint*> springs;
  phys_scene_box(s, 400, 3, &springs);
  for (int k = 0; k < 100; k++) phys_scene_step(s);
  constexpr int kScale = 4;
  int w = s->zw * kScale, h = s->zh * kScale;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  auto put = [&](double wx, double wy, unsigned char r, unsigned char g, unsigned char b) {
    // World to pixels: the map's row is h - y.
    auto px = static_cast<int>(std::floor(wx * kScale)), py = static_cast<int>(std::floor((s->zh - wy) * kScale));
    if (px < 0 || py < 0 || px >= w || py >= h) return;
    unsigned char* p = &rgb[(static_cast<size_t>(py) * w + px) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      auto g = static_cast<unsigned char>(phys_get_z(s, (x + 0.5) / kScale, s->zh - (y + 0.5) / kScale));
      put((x + 0.5) / kScale, s->zh - (y + 0.5) / kScale, g, g, g);
    }
  }
  for (const PhysBody* b : s->bodies) {
    for (double a = 0; a < 6.283; a += 0.05)
      put(b->c[0] + b->r * std::cos(a), b->c[1] + b->r * std::sin(a), 255, 220, 0);
  }
  for (const PhysConstraint* c : springs) {
    if (!c->a) continue;
    for (double t = 0; t <= 1; t += 0.02) {
      put(c->a->c[0] + (c->b->c[0] - c->a->c[0]) * t, c->a->c[1] + (c->b->c[1] - c->a->c[1]) * t, 255, 0, 0);
    }
  }
  FILE* f = fopen(path, "wb");
  bool ok = f && fprintf(f, "P6\n%d %d\n255\n", w, h) > 0 && fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  if (f) fclose(f);
  for (PhysConstraint* c : springs) phys_constraint_destroy(c);
  phys_space_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--ppm") == 0 && i + 1 < argc) {
      if (!picture(argv[++i])) {
        fprintf(stderr, "cannot write %s\n", argv[i]);
        return 1;
      }
      continue;
    }
    counts.push_back(atoi(argv[i]));
  }
  if (counts.empty() && argc == 1) counts = {100, 1000, 10000};
  for (int n : counts) measure(n);
  return 0;
}
