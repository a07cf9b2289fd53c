// The byte height map: sampling, cells, bodies against the ground and lines
// of sight. Map coordinates: column = x q, row = h - y q (world y grows
// towards row 0). Nothing here converts a value that may be out of range
// to an integer: coordinates are tested in floating point first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "physics_internal.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Rim samples of one body: a quarter of its circumference in cells, capped
// so that an enormous radius cannot stall the step.
constexpr double kMaxRimSamples = 65536;
// Maps larger than this many cells are refused like a failed allocation.
constexpr int64_t kMaxCells = INT32_MAX;

uint8_t cell(const PhysSpace* s, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= s->zw || y >= s->zh) return s->offmapz;
  return s->zmap[y * s->zw + x];
}

// The ground at map coordinates, bilinear between four cells. A point whose
// four cells all lie outside (or that is not finite) reads offmapz exactly.
float sample(const PhysSpace* s, float mx, float my) {
  if (!std::isfinite(mx) || !std::isfinite(my)) return s->offmapz;
  float fx0 = std::floor(mx), fy0 = std::floor(my);
  if (fx0 < -1 || fy0 < -1 || fx0 >= static_cast<float>(s->zw) || fy0 >= static_cast<float>(s->zh)) {
    return s->offmapz;
  }
  auto ix = static_cast<int64_t>(fx0), iy = static_cast<int64_t>(fy0);
  float fx = mx - fx0, fy = my - fy0;
  float c00 = cell(s, ix, iy), c10 = cell(s, ix + 1, iy), c01 = cell(s, ix, iy + 1), c11 = cell(s, ix + 1, iy + 1);
  return (c00 * (1 - fx) + c10 * fx) * (1 - fy) + (c01 * (1 - fx) + c11 * fx) * fy;
}

float sample_world(const PhysSpace* s, double x, double y) {
  double q = s->zmapscale;
  return sample(s, static_cast<float>(x * q), static_cast<float>(s->zh - y * q));
}

}  // namespace

int phys_init_z(PhysSpace* s, int32_t w, int32_t h, double scale) {
  if (w < 0 || h < 0) return kPhysNoMemory;
  int64_t cells = int64_t{w} * h;
  if (cells > kMaxCells) return kPhysNoMemory;
  auto* map = new (std::nothrow) uint8_t[static_cast<size_t>(std::max<int64_t>(cells, 1))]();
  if (!map) return kPhysNoMemory;
  delete[] s->zmap;
  s->zmap = map;
  s->zw = w;
  s->zh = h;
  s->zmapscale = scale == 0 ? 1 : 1 / scale;
  s->epoch++;
  return kPhysOk;
}

int phys_set_z(PhysSpace* s, double x, double y, double z) {
  double fx = std::floor(x), fy = std::floor(y);
  // NaN is no index at all; it is refused as too high.
  if (fx < 0 || fy < 0) return kPhysLowIndex;
  if (!(fx < s->zw) || !(fy < s->zh)) return kPhysHighIndex;
  double fz = std::floor(z);
  int64_t value = std::isnan(fz) ? 0 : static_cast<int64_t>(std::clamp(fz, -9.2e18, 9.2e18));
  s->zmap[static_cast<int64_t>(fy) * s->zw + static_cast<int64_t>(fx)] = static_cast<uint8_t>(value & 0xff);
  return kPhysOk;
}

float phys_get_z(const PhysSpace* s, double x, double y) { return sample_world(s, x, y); }

int phys_collide_z(PhysSpace* s, uint32_t mask) {
  PhysWalk walk(s);
  double q = s->zmapscale;
  for (size_t k = 0; k < s->bodies.size(); k++) {
    PhysBody* b = s->bodies[k];
    if (b->dead || b->r < 0) continue;
    bool respond = b->flags & kPhysZResponse;
    bool hits = b->callbacks & (1u << kPhysHitZ);
    if (!respond && !hits) continue;
    if (!(b->group & mask) && hits) {
      if (b->z > s->offmapz) continue;
      if (int code = phys_call(b, kPhysHitZ, nullptr, b->c[0], b->c[1], s->offmapz)) return code;
      if (b->dead) continue;
    }
    auto m = static_cast<float>(b->r * q);
    double n = std::ceil(static_cast<double>(m) * kTwoPi * 0.25);
    if (std::isnan(n)) n = 1;
    n = std::min(n, kMaxRimSamples);
    int count;
    double step;
    bool rim = true;
    if (n >= 4) {
      count = static_cast<int>(n);
      step = static_cast<float>(kTwoPi / n);
    } else if (respond && !std::isnan(m)) {
      count = 4;
      step = kTwoPi / 4;
    } else {
      count = 1;
      step = 0;
      rim = false;
    }
    double mass = phys_body_mass(b);
    double sum = 0;
    bool died = false;
    for (int j = 0; j < count; j++) {
      double angle = j * step, ca = rim ? std::cos(angle) : 0, sa = rim ? std::sin(angle) : 0;
      double mx = ca * m + b->c[0] * q, my = sa * m + b->c[1] * q;
      float ground = sample(s, static_cast<float>(mx), static_cast<float>(s->zh - my));
      if (b->z > ground) continue;
      // The sample's world point, without dividing by the scale.
      double px = b->c[0] + (rim ? b->r * ca : 0), py = b->c[1] + (rim ? b->r * sa : 0);
      if (respond && std::isfinite(mass)) {
        double rx = px - b->c[0], ry = py - b->c[1];
        double psi = std::atan2(ry, rx);
        double speed = b->r != 0 ? (rx * b->v[0] + ry * b->v[1]) / b->r : 0;
        double share;
        double w = phys_closing_push(speed, mass, s->impact_absorb_z, s->impact_return_z, &share);
        double push =
            w + std::min(static_cast<double>(s->overlap_correct_max), ground - b->z) * s->overlap_correct_z * mass;
        b->rf[0] -= std::cos(psi) * push;
        b->rf[1] -= std::sin(psi) * push;
        sum += share;
      }
      if (hits) {
        if (int code = phys_call(b, kPhysHitZ, nullptr, px, py, ground)) return code;
        if (b->dead) {
          died = true;
          break;
        }
      }
    }
    if (died) continue;
    double damage = s->impact_damage_z * sum;
    if (s->impact_damage_min < damage) {
      if (int code = phys_call(b, kPhysImpact, nullptr, damage - s->impact_damage_min)) return code;
    }
  }
  return kPhysOk;
}

bool phys_test_line_z(const PhysSpace* s, double z, double x0, double y0, double x1, double y1, double* distance) {
  double q = s->zmapscale;
  auto ax = static_cast<float>(x0 * q), ay = static_cast<float>(s->zh - y0 * q);
  auto bx = static_cast<float>(x1 * q), by = static_cast<float>(s->zh - y1 * q);
  float dx = bx - ax, dy = by - ay;
  bool along_x = std::fabs(dx) >= std::fabs(dy);
  float p0 = along_x ? ax : ay, p1 = along_x ? bx : by;  // the major axis
  float m0 = along_x ? ay : ax;                          // the minor one
  float major = p1 - p0, minor = along_x ? dy : dx;
  if (major == 0 && minor == 0) return false;
  if (std::isnan(major)) return false;
  double dir = major > 0 ? 1 : -1;
  double slope = std::fabs(major) > 1 ? minor / std::fabs(major) : 0;
  // Off the map every sample reads offmapz. Above it, only the stretch of
  // the walk over the map (one cell of margin each side) can answer, so the
  // walk is clipped to it; at or below it the first point answers.
  double first = 0, last = INFINITY;
  if (z > s->offmapz) {
    if (std::isnan(slope)) return false;
    double lo_major = -2, hi_major = (along_x ? s->zw : s->zh) + 1.0;
    double lo_minor = -2, hi_minor = (along_x ? s->zh : s->zw) + 1.0;
    // k for which p0 + dir k lies in [lo, hi]
    double k_a = (lo_major - p0) * dir, k_b = (hi_major - p0) * dir;
    first = std::max(first, std::min(k_a, k_b));
    last = std::min(last, std::max(k_a, k_b));
    if (slope != 0) {
      double k_c = (lo_minor - m0) / slope, k_d = (hi_minor - m0) / slope;
      first = std::max(first, std::min(k_c, k_d));
      last = std::min(last, std::max(k_c, k_d));
    } else if (m0 < lo_minor || m0 > hi_minor) {
      return false;
    }
    if (!(first <= last)) return false;
    first = std::ceil(first);
  }
  for (double k = first; k <= last; k++) {
    double p = p0 + dir * k;
    if (k > 0 && !(dir > 0 ? p < p1 : p > p1)) break;
    double mnr = m0 + slope * k;
    float px = static_cast<float>(along_x ? p : mnr), py = static_cast<float>(along_x ? mnr : p);
    if (z <= sample(s, px, py)) {
      double ddx = px - ax, ddy = py - ay;
      *distance = std::sqrt(ddx * ddx + ddy * ddy) / q;
      return true;
    }
  }
  return false;
}
