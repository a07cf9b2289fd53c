// Body against body. The pairs are those of the plain double loop (A before
// B in the list) in the same order, with the same callbacks; a uniform grid
// only spares the pairs that cannot touch.
//
// The grid: cells at least twice the largest ordinary radius, so two
// touching ordinary bodies lie in neighbouring cells. Bodies much larger
// than the rest, and bodies at positions that are not finite (whose
// distance test never rejects), are "oversize" and tried against every
// body. Callbacks may move bodies, change radii or add bodies; the space's
// epoch tells, and the grid is then built again before the next pair.
#include <algorithm>
#include <cmath>
#include <new>

#include "physics_internal.h"

struct PhysCollideGrid {
  uint64_t epoch;
  double minx, miny, cell;
  int64_t cols, rows;
  std::vector<int32_t> cell_of;  // per body: its cell, kOversize, or kOut
  std::vector<int32_t> start;    // per cell: first entry; one more at the end
  std::vector<int32_t> entries;  // body indices, by cell, in list order
  std::vector<int32_t> oversize;
  std::vector<int32_t> candidates;
};

namespace {

constexpr int32_t kOversize = -1;
constexpr int32_t kOut = -2;  // dead, or a negative radius: never in a pair

bool takes_part(const PhysBody* b) { return !b->dead && b->r >= 0; }

bool ordinary(const PhysBody* b, double limit) {
  return std::isfinite(b->c[0]) && std::isfinite(b->c[1]) && b->r <= limit;
}

void build(PhysCollideGrid& g, const PhysSpace* s) {
  const std::vector<PhysBody*>& bodies = s->bodies;
  size_t n = bodies.size();
  g.epoch = s->epoch;
  g.cell_of.assign(n, kOut);
  g.oversize.clear();
  g.entries.clear();
  g.start.clear();
  double sum = 0;
  size_t counted = 0;
  for (const PhysBody* b : bodies) {
    if (takes_part(b) && std::isfinite(b->r)) {
      sum += b->r;
      counted++;
    }
  }
  double limit = counted ? 4 * sum / static_cast<double>(counted) : 0;
  double maxr = 0, minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const PhysBody* b : bodies) {
    if (!takes_part(b) || !ordinary(b, limit)) continue;
    maxr = std::max(maxr, b->r);
    minx = std::min(minx, b->c[0]);
    maxx = std::max(maxx, b->c[0]);
    miny = std::min(miny, b->c[1]);
    maxy = std::max(maxy, b->c[1]);
  }
  double width = maxx - minx, height = maxy - miny;
  bool usable = std::isfinite(width) && std::isfinite(height);
  if (usable) {
    // A margin of 1% keeps rounding in the cell index from parting two
    // bodies that touch; cells grow until there are at most about 4 per body.
    double cell = std::max(2.02 * maxr, 1e-9);
    auto budget = static_cast<double>(4 * n + 16);
    while ((std::floor(width / cell) + 1) * (std::floor(height / cell) + 1) > budget) cell *= 2;
    usable = std::isfinite(cell);
    g.cell = cell;
    g.minx = minx;
    g.miny = miny;
    g.cols = static_cast<int64_t>(std::floor(width / cell)) + 1;
    g.rows = static_cast<int64_t>(std::floor(height / cell)) + 1;
  }
  if (!usable) g.cols = g.rows = 0;
  g.start.assign(static_cast<size_t>(g.cols * g.rows + 1), 0);
  for (size_t k = 0; k < n; k++) {
    const PhysBody* b = bodies[k];
    if (!takes_part(b)) continue;
    if (!usable || !ordinary(b, limit)) {
      g.cell_of[k] = kOversize;
      g.oversize.push_back(static_cast<int32_t>(k));
      continue;
    }
    auto cx = std::clamp(static_cast<int64_t>((b->c[0] - g.minx) / g.cell), int64_t{0}, g.cols - 1);
    auto cy = std::clamp(static_cast<int64_t>((b->c[1] - g.miny) / g.cell), int64_t{0}, g.rows - 1);
    auto cell = static_cast<int32_t>(cy * g.cols + cx);
    g.cell_of[k] = cell;
    g.start[static_cast<size_t>(cell) + 1]++;
  }
  for (size_t c = 1; c < g.start.size(); c++) g.start[c] += g.start[c - 1];
  g.entries.resize(static_cast<size_t>(g.start.back()));
  std::vector<int32_t> fill(g.start.begin(), g.start.end() - 1);
  for (size_t k = 0; k < n; k++) {
    int32_t cell = g.cell_of[k];
    if (cell >= 0) g.entries[static_cast<size_t>(fill[static_cast<size_t>(cell)]++)] = static_cast<int32_t>(k);
  }
}

// Every body after `after` that may touch body a, in list order.
void gather(PhysCollideGrid& g, size_t a, size_t after) {
  g.candidates.clear();
  int32_t cell = g.cell_of[a];
  if (cell == kOut) return;
  if (cell == kOversize) {
    for (size_t k = after + 1; k < g.cell_of.size(); k++) {
      if (g.cell_of[k] != kOut) g.candidates.push_back(static_cast<int32_t>(k));
    }
    return;
  }
  int64_t cx = cell % g.cols, cy = cell / g.cols;
  for (int64_t y = std::max<int64_t>(cy - 1, 0); y <= std::min(cy + 1, g.rows - 1); y++) {
    for (int64_t x = std::max<int64_t>(cx - 1, 0); x <= std::min(cx + 1, g.cols - 1); x++) {
      auto c = static_cast<size_t>(y * g.cols + x);
      for (int32_t e = g.start[c]; e < g.start[c + 1]; e++) {
        int32_t k = g.entries[static_cast<size_t>(e)];
        if (static_cast<size_t>(k) > after) g.candidates.push_back(k);
      }
    }
  }
  for (int32_t k : g.oversize) {
    if (static_cast<size_t>(k) > after) g.candidates.push_back(k);
  }
  std::sort(g.candidates.begin(), g.candidates.end());
}

int impact(PhysSpace* s, PhysBody* a, PhysBody* b, float energy) {
  float damage = energy * s->impact_damage;
  if (!(s->impact_damage_min < damage)) return kPhysOk;
  float d = damage - s->impact_damage_min;
  if (int code = phys_call(a, kPhysImpact, b, d)) return code;
  return phys_call(b, kPhysImpact, a->dead ? nullptr : a, d);
}

// One pair, A before B in the list.
int pair(PhysSpace* s, PhysBody* a, PhysBody* b) {
  uint32_t a_hits = a->hitmask & b->group, b_hits = b->hitmask & a->group;
  if ((!a_hits && !b_hits) || a->dead || b->dead || a->r < 0 || b->r < 0) return kPhysOk;
  double reach = a->r + b->r;
  double dx = b->c[0] - a->c[0], dy = b->c[1] - a->c[1];
  if (dx * dx + dy * dy > reach * reach) return kPhysOk;
  if (a->flags & b->flags & kPhysResponse) {
    auto fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
    float dist = std::sqrt(fdx * fdx + fdy * fdy);
    auto freach = static_cast<float>(reach);
    float overlap = freach - dist;
    auto mass = static_cast<float>(std::fmin(phys_body_mass(a), phys_body_mass(b)));
    // Two immovable bodies: neither can be pushed, and no finite damage.
    if (overlap > 0.00001f && std::isfinite(mass)) {
      float closing =
          -(static_cast<float>(b->v[0] - a->v[0]) * fdx + static_cast<float>(b->v[1] - a->v[1]) * fdy) / freach;
      float energy;
      float j = phys_closing_push(closing, mass, s->impact_absorb, s->impact_return, &energy);
      float push = std::min(overlap, s->overlap_correct_max) * s->overlap_correct * mass + j;
      double phi = std::atan2(fdy, fdx), cp = std::cos(phi), sp = std::sin(phi);
      a->rf[0] -= cp * push;
      a->rf[1] -= sp * push;
      b->rf[0] += cp * push;
      b->rf[1] += sp * push;
      if (int code = impact(s, a, b, energy)) return code;
      if (a->dead || b->dead) return kPhysOk;
    }
  }
  if (a_hits) {
    if (int code = phys_call(a, kPhysHit, b)) return code;
  }
  if (a->dead || b->dead) return kPhysOk;
  if (b_hits) return phys_call(b, kPhysHit, a);
  return kPhysOk;
}

}  // namespace

void phys_grid_free(PhysCollideGrid* g) { delete g; }

int phys_collide(PhysSpace* s) {
  PhysWalk walk(s);
  // A Collide started from one of this Collide's callbacks gets a grid of
  // its own.
  PhysCollideGrid* g = s->grid ? s->grid : new (std::nothrow) PhysCollideGrid{};
  if (!g) return phys_collide_all_pairs(s);
  s->grid = nullptr;
  int code = kPhysOk;
  try {
    build(*g, s);
    for (size_t a = 0; a < s->bodies.size() && code == kPhysOk; a++) {
      if (a >= g->cell_of.size()) build(*g, s);
      gather(*g, a, a);
      for (size_t k = 0; k < g->candidates.size(); k++) {
        auto b = static_cast<size_t>(g->candidates[k]);
        code = pair(s, s->bodies[a], s->bodies[b]);
        if (code) break;
        if (g->epoch != s->epoch) {
          build(*g, s);
          gather(*g, a, b);
          k = static_cast<size_t>(-1);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    code = kPhysNoMemory;
  }
  if (s->grid) delete g;
  else s->grid = g;
  return code;
}

int phys_collide_all_pairs(PhysSpace* s) {
  PhysWalk walk(s);
  for (size_t a = 0; a < s->bodies.size(); a++) {
    for (size_t b = a + 1; b < s->bodies.size(); b++) {
      if (int code = pair(s, s->bodies[a], s->bodies[b])) return code;
    }
  }
  return kPhysOk;
}
