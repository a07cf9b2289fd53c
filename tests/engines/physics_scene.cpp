/*
 * Builds fixed test scenes that depend only on the seed: a small linear congruential Random drives
 * every placement, and add creates each body with mass and moment derived from its radius.
 * phys_scene_crowd scatters moving bodies over open ground. phys_scene_box first builds a walled
 * height map and sets the space's response parameters, then places bodies and ties pairs of them
 * with springs. phys_scene_step runs the four stages in game order, and phys_scene_hash folds the
 * result into one number so that two runs can be compared.
 */
#include "physics_scene.h"

#include <cmath>
#include <cstring>

namespace {

// A small LCG: the scenes must not depend on the standard library's engines.
struct Random {
  // The whole generator state; the caller's seed is the initial value.
  uint32_t state;
  double next() {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of the state, divided by 2^24, give a value in [0, 1). For seed 0: the state
    // becomes 1013904223, shifted right it is 3960563, and the result is about 0.236.
    return (state >> 8) / 16777216.0;
  }
  double range(double lo, double hi) { return lo + (hi - lo) * next(); }
};

// Mass is r² and the moment is r⁴/2. The user pointer is the list size plus one, so bodies are
// numbered 1, 2, … in creation order. Group and hitmask are both 1, so every body collides with
// every other.
PhysBody* add(PhysSpace* s, double x, double y, double r) {
  PhysBodyDef def = phys_default_body_def(x);
  def.y = y;
  def.r = r;
  def.m = r * r;
  def.mi = r * r * r * r * 0.5;
  PhysBody* b = nullptr;
  phys_body_create(s, def, reinterpret_cast<void*>(static_cast<intptr_t>(s->bodies.size() + 1)), &b);
  b->group = b->hitmask = 1;
  return b;
}

}  // namespace

void phys_scene_crowd(PhysSpace* s, int n, uint32_t seed) {
  Random random{seed};
  // A square side of 3√n gives each body about 9 square units of ground.
  double side = std::sqrt(static_cast<double>(n)) * 3;
  for (int k = 0; k < n; k++) {
    PhysBody* b = add(s, random.range(0, side), random.range(0, side), random.range(0.3, 2));
    b->v[0] = random.range(-1, 1);
    b->v[1] = random.range(-1, 1);
  }
}

void phys_scene_box(PhysSpace* s, int n, uint32_t seed, std::vector<PhysConstraint*>* springs) {
  Random random{seed};
  // About 12 cells of floor per body; the border cells are walls.
  auto side = static_cast<int32_t>(std::sqrt(12.0 * n)) + 8;
  phys_init_z(s, side, side, 1);
  for (int32_t y = 0; y < side; y++) {
    for (int32_t x = 0; x < side; x++) {
      bool wall = x < 4 || y < 4 || x >= side - 4 || y >= side - 4;
      // The bump height ranges from 0 to 70, below the wall height of 250.
      double bump = 35 * (1 + std::sin(x * 0.4) * std::cos(y * 0.3));
      phys_set_z(s, x, y, wall ? 250 : bump);
    }
  }
  s->offmapz = 255;
  s->overlap_correct = 0.2f;
  s->overlap_correct_max = 2;
  s->impact_absorb = 0.5f;
  s->impact_return = 0.1f;
  s->overlap_correct_z = 0.2f;
  s->impact_absorb_z = 1;
  s->impact_damage = 1;
  for (int k = 0; k < n; k++) {
    // A tied body starts beside the one before it.
    double x = random.range(6, side - 8), y = random.range(6, side - 8);
    // Body k−1 is the last one added here, and the spring loop below ties it to body k.
    if (k % 10 == 1) {
      x = s->bodies.back()->c[0] + 2;
      y = s->bodies.back()->c[1];
    }
    PhysBody* b = add(s, x, y, random.range(0.4, 0.9));
    b->z = 60;
    b->u[0] = b->u[1] = 0.01;
    b->u[2] = 0.05;
    phys_velocity(b, random.range(0, 6.283), random.range(0.05, 0.4), random.range(-0.1, 0.1));
  }
  // Each tenth body is tied to the next at its present distance.
  for (int k = 0; k + 1 < n; k += 10) {
    PhysBody* a = s->bodies[static_cast<size_t>(k)];
    PhysBody* b = s->bodies[static_cast<size_t>(k) + 1];
    // The rest length is the present distance, so each spring starts at rest.
    auto rest = static_cast<float>(std::hypot(b->c[0] - a->c[0], b->c[1] - a->c[1]));
    PhysConstraintDef def{kPhysDampedSpring, 0, 0, 0, 0, 0, rest, 0.05f, 0, 0.1f};
    PhysConstraint* c = nullptr;
    if (phys_constraint_create(s, def, a, b, nullptr, &c) == kPhysOk) {
      springs->push_back(c);
    }
  }
}

void phys_scene_step(PhysSpace* s) {
  phys_advance_space(s);
  phys_collide(s);
  phys_collide_z(s, 1);
  phys_apply_constraints(s);
}

uint64_t phys_scene_hash(const PhysSpace* s) {
  uint64_t h = 1469598103934665603ull;
  for (const PhysBody* b : s->bodies) {
    // Raw bytes are hashed, so any difference in any bit of a position or velocity changes the
    // result.
    unsigned char bytes[sizeof b->c + sizeof b->v];
    memcpy(bytes, b->c, sizeof b->c);
    memcpy(bytes + sizeof b->c, b->v, sizeof b->v);
    for (unsigned char byte : bytes) h = (h ^ byte) * 1099511628211ull;
  }
  return h;
}
