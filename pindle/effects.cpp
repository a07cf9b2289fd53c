// Effects on a surface's own pixel grid, without a pipe: water and fog
// below a level, cast shadows and bump lighting on the intensity. Products
// that can pass 32 bits are formed in 64; parameters derived from reals are
// clamped before they become integers.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "pindle.h"

namespace {

// The area of an effect: the rectangle clipped to the surface (written
// back), or the whole surface.
bool effect_area(const PnSurface* s, PnRect* r, PnRect* area) {
  if (!r) {
    *area = PnRect{0, 0, s->w, s->h};
    return s->w > 0 && s->h > 0;
  }
  int64_t x0 = std::max<int32_t>(r->x, 0), y0 = std::max<int32_t>(r->y, 0);
  int64_t w = std::min<int64_t>(s->w, int64_t{r->x} + r->w) - x0;
  int64_t h = std::min<int64_t>(s->h, int64_t{r->y} + r->h) - y0;
  if (w <= 0 || h <= 0) {
    *r = PnRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), 0, 0};
    return false;
  }
  *r = PnRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(w), static_cast<int32_t>(h)};
  *area = *r;
  return true;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

int32_t fixed256(double v) { return pn_int(v * 256); }

}  // namespace

void pn_water_z(PnSurface* s, PnRect* r, const PnPixel& p, int32_t factor) {
  PnRect a;
  if (!effect_area(s, r, &a)) return;
  for (int32_t y = a.y; y < a.y + a.h; y++) {
    PnPixel* row = pn_row(s, y);
    for (int32_t x = a.x; x < a.x + a.w; x++) {
      int64_t z = row[x].z;
      if (z <= p.z) row[x].z = static_cast<uint16_t>(std::clamp<int64_t>(z + ((factor * (p.z - z)) >> 8), 0, 65535));
    }
  }
}

// A depth of 0 or less acts as 1: full fog 256 units below the level.
void pn_fog(PnSurface* s, PnRect* r, const PnPixel& p, int32_t depth) {
  PnRect a;
  if (!effect_area(s, r, &a)) return;
  int64_t scale = depth > 0 ? 65536 / depth : 65536;
  for (int32_t y = a.y; y < a.y + a.h; y++) {
    PnPixel* row = pn_row(s, y);
    for (int32_t x = a.x; x < a.x + a.w; x++) {
      PnPixel& d = row[x];
      if (d.z > p.z) continue;
      auto k = static_cast<int32_t>(std::min<int64_t>(((scale * (p.z - d.z)) >> 16) + p.a, 256));
      auto mix = [k](int32_t c, int32_t f) { return (c * (256 - k) + f * k) >> 8; };
      d.r = static_cast<uint8_t>(mix(d.r, p.r));
      d.g = static_cast<uint8_t>(mix(d.g, p.g));
      d.b = static_cast<uint8_t>(mix(d.b, p.b));
      d.i = static_cast<uint16_t>(mix(d.i, p.i));
    }
  }
}

void pn_simple_shadow(PnSurface* s, double angle, double height, double strength, double steepness) {
  if (!(angle < 90) || s->w == 0 || s->h == 0) return;
  int64_t D = pn_int(std::tan(radians(angle)) * -256 * height);
  int64_t C = fixed256(strength);
  int64_t E = fixed256(steepness);
  auto ray = [&](int32_t x, int32_t y) {
    int64_t R = pn_row(s, y)[x].z;
    for (x++, y++; x < s->w && y < s->h; x++, y++) {
      PnPixel& d = pn_row(s, y)[x];
      R += D;
      if (d.z < R) {
        // R drifts by D on every step of a long ray: the products need
        // more than 64 bits before the clamp.
        __int128 f = static_cast<__int128>(E) * (R - d.z);
        __int128 drop = (C * std::min<__int128>(f >> 8, 256)) >> 8;
        d.i = static_cast<uint16_t>(std::clamp<__int128>(d.i - drop, 0, 65535));
      } else {
        R = d.z;
      }
    }
  };
  for (int32_t y = 0; y < s->h; y++) ray(0, y);
  for (int32_t x = 1; x < s->w; x++) ray(x, 0);
  // Soften the shadow edges: each pixel averages itself with its right,
  // lower and lower-right neighbours, which are not yet smoothed.
  for (int32_t y = 0; y + 1 < s->h; y++) {
    PnPixel* row = pn_row(s, y);
    const PnPixel* below = pn_row(s, y + 1);
    for (int32_t x = 0; x + 1 < s->w; x++) {
      row[x].i = static_cast<uint16_t>((uint32_t{row[x].i} + row[x + 1].i + below[x].i + below[x + 1].i) >> 2);
    }
  }
}

void pn_bump_map(PnSurface* s, double angle, double scale, double strength) {
  if (scale == 0 || std::isnan(scale)) return;
  double D = angle < 1 ? 14666.230177474528 : std::tan(radians(90 - angle)) * 256;
  int64_t K = pn_int(scale * D);
  int64_t T = fixed256(strength);
  auto b = static_cast<float>(scale);
  for (int32_t y = 0; y + 1 < s->h; y++) {
    PnPixel* row = pn_row(s, y);
    const PnPixel* below = pn_row(s, y + 1);
    for (int32_t x = 0; x + 1 < s->w; x++) {
      int64_t z0 = row[x].z, zr = row[x + 1].z, zd = below[x].z, zrd = below[x + 1].z;
      float A = static_cast<float>(std::llabs(zrd - z0 - K)) / b;
      float Bv = static_cast<float>(std::llabs(zr - zd)) / b;
      int64_t e = pn_trunc(std::sqrt(A * A + Bv * Bv) * 0.5f, INT32_MIN, INT32_MAX, 0);
      int64_t i = row[x].i;
      int64_t change = ((((128 - std::min<int64_t>(e, 384)) * T) >> 8) * i) >> 8;
      row[x].i = static_cast<uint16_t>(std::clamp<int64_t>(i + change, 0, 65535));
    }
  }
}
