// The seeded random generator and the value-noise terrain. Both are
// defined in exact 32-bit integer arithmetic (wrap-around included), so
// every product is formed on unsigned numbers, or in 64 bits where the
// result must not wrap.
#include <algorithm>
#include <cmath>
#include <vector>

#include "pindle.h"

namespace {

using u32 = uint32_t;

// Signed 32-bit products and sums with wrap-around, as the noise defines.
int32_t mul32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<u32>(a) * static_cast<u32>(b)); }
int32_t add32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<u32>(a) + static_cast<u32>(b)); }
int32_t sub32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<u32>(a) - static_cast<u32>(b)); }

constexpr u32 kOctaveHash[8] = {1376513329, 1382351539, 1382351563, 1391254213,
                                1402751657, 1402751687, 1412302379, 1422953557};

u32 cell(u32 x, u32 y, u32 mult) {
  x &= 0xFFFF;
  y &= 0xFFFF;
  u32 h = x ^ (x * 76607u) ^ y ^ (y * 77347u) ^ 2907359557u;
  return (h * mult) >> 16;
}

// Catmull-Rom through four samples at a 13-bit fraction.
struct Cubic {
  int32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  Cubic() = default;
  Cubic(int32_t sm, int32_t s0, int32_t s1, int32_t s2)
      : c0(s0),
        c1((s1 - sm) >> 1),
        c2(add32(sm, add32(mul32(2, s1), -(add32(mul32(5, s0), s2) >> 1)))),
        c3(add32(add32(s2, mul32(3, s0)), -add32(sm, mul32(3, s1))) >> 1) {}
  int32_t at(int32_t x) const {
    int32_t v = add32(mul32(c3, x) >> 13, c2);
    v = add32(mul32(v, x) >> 13, c1);
    return add32(mul32(v, x) >> 13, c0);
  }
};

// The amplitude contribution of a value in 0..65535 (16-bit noise) for the
// nearest and bilinear forms. For L >= 0 the unsigned 32-bit product; a
// negative amplitude mirrors the contribution, as the cubic form does.
int32_t scaled(u32 v, int32_t L) {
  if (L >= 0) return static_cast<int32_t>((v * static_cast<u32>(L >> 2)) >> 14) - L / 2;
  return static_cast<int32_t>((int64_t{v} * (L >> 2)) >> 14) - L / 2;
}

int32_t amplitude(double a) { return pn_int(256.0 * a); }

}  // namespace

void pn_rnd_reset(PnContext* c, double mix) {
  c->s1 = c->s2 = 16576;
  c->mix = mix < 0 ? 0 : mix > 1 ? 16384 : static_cast<int32_t>(pn_trunc(mix * 16384, 0, 16384, 0));
}

uint32_t pn_rnd_get(PnContext* c, uint32_t n) {
  if (n == 0) return 0;
  u32 q = 0xFFFFFFFFu / n;
  c->s1 = c->s1 * 1566083941u + 1;
  u32 s2 = c->s2 * 16807u;
  c->s2 = s2 >= 0xFFFFFFFEu ? s2 + 1 : s2 - 1;
  uint64_t a = c->s2 / q;
  uint64_t b = ((c->s1 >> 16) * c->s1) / q;
  // A mix of 1 weighs the congruential state alone; the weights sum to
  // 16383, so the result stays at or below n.
  uint64_t m = static_cast<uint64_t>(std::min(c->mix, 16383));
  return static_cast<uint32_t>((a * (16383 - m) + b * m) >> 14);
}

void pn_perlin_terrain_z(PnSurface* s, double base, double x0, double y0, double dx, double dy,
                         const double* amplitudes, int count, uint32_t flags) {
  if (s->w == 0) return;
  auto fixed = [](double v) { return pn_int(v * 65536 + 0.5); };
  int32_t X = fixed(x0), Y = fixed(y0), DX = fixed(dx), DY = fixed(dy);
  int32_t B = pn_int(base * 256);
  u32 interp = flags & 0xF, falloff = flags & 0xF0, curve = flags & 0x300, output = flags & 0x3000;
  std::vector<int32_t> S(static_cast<size_t>(s->w));
  for (int32_t row = 0; row < s->h; row++) {
    std::fill(S.begin(), S.end(), 0);
    int32_t L = 0;
    // 32 octaves at most: by then every shift has pushed a non-zero step
    // far beyond a cell, and a zero step would otherwise never end.
    for (int k = 0; k < 32; k++) {
      if (k < count) {
        L = amplitude(amplitudes[k]);
      } else {
        switch (falloff) {
          case PN_EXTEND: break;
          case PN_DIV1P5: L = static_cast<int32_t>(int64_t{L} * 3 / 4); break;
          case PN_DIV2: L /= 2; break;
          case PN_DIV3: L /= 3; break;
          case PN_DIV4: L /= 4; break;
          default: L = 0; break;
        }
      }
      if (std::abs(int64_t{L}) <= 15) break;
      auto t = static_cast<int32_t>(static_cast<u32>(DX) << k);
      auto u = static_cast<int32_t>(static_cast<u32>(DY) << k);
      auto px = static_cast<u32>(X) << k, py = static_cast<u32>(Y) << k;
      auto w = static_cast<int64_t>(std::sqrt(static_cast<double>(t) * t + static_cast<double>(u) * u));
      if (w > 0x18000) break;
      int32_t Lk = L;  // the fade belongs to this octave alone
      if (w > 0x8000) {
        Lk = static_cast<int32_t>((int64_t{Lk} * (0xC000 - w / 2)) >> 15);
        if (std::abs(int64_t{Lk}) <= 15) break;
      }
      u32 mult = kOctaveHash[k % 8];
      u32 mode = interp == PN_ADAPTIVE ? (w >= 0x4000 && w <= 0x8000 ? PN_BILINEAR : PN_BICUBIC) : interp;
      u32 lastx = 0, lasty = 0;
      bool cached = false;
      Cubic rows[4];
      for (int32_t c = 0; c < s->w; c++) {
        u32 P = px + static_cast<u32>(c) * static_cast<u32>(t);
        u32 Q = py + static_cast<u32>(c) * static_cast<u32>(u);
        u32 XI = P >> 16, YI = Q >> 16, fx = P & 0xFFFF, fy = Q & 0xFFFF;
        if (mode == PN_NEAREST) {
          S[c] = add32(S[c], scaled(cell(XI, YI, mult), Lk));
        } else if (mode == PN_BILINEAR) {
          u32 a00 = cell(XI, YI, mult), a10 = cell(XI + 1, YI, mult);
          u32 a01 = cell(XI, YI + 1, mult), a11 = cell(XI + 1, YI + 1, mult);
          u32 top = (a00 * (65536 - fx) + a10 * fx) >> 16;
          u32 bottom = (a01 * (65536 - fx) + a11 * fx) >> 16;
          u32 v = (top * (65536 - fy) + bottom * fy) >> 16;
          S[c] = add32(S[c], scaled(v, Lk));
        } else {
          // The row coefficients depend on the cell only: reused while
          // successive columns stay in it.
          if (!cached || XI != lastx || YI != lasty) {
            for (int j = 0; j < 4; j++) {
              u32 yy = YI + static_cast<u32>(j) - 1;
              rows[j] =
                  Cubic(static_cast<int32_t>(cell(XI - 1, yy, mult)), static_cast<int32_t>(cell(XI, yy, mult)),
                        static_cast<int32_t>(cell(XI + 1, yy, mult)), static_cast<int32_t>(cell(XI + 2, yy, mult)));
            }
            lastx = XI;
            lasty = YI;
            cached = true;
          }
          auto xf = static_cast<int32_t>(fx >> 3), yf = static_cast<int32_t>(fy >> 3);
          Cubic col(rows[0].at(xf), rows[1].at(xf), rows[2].at(xf), rows[3].at(xf));
          int32_t v = col.at(yf);
          S[c] = add32(S[c], add32(mul32(v, Lk >> 2) >> 14, -(Lk >> 1)));
        }
      }
    }
    PnPixel* out = pn_row(s, row);
    for (int32_t c = 0; c < s->w; c++) {
      // Beyond 2^24 every curve saturates the output anyway; the bound keeps
      // the cubes inside 64 bits.
      int64_t v = std::clamp<int64_t>(S[c], -(int64_t{1} << 24), int64_t{1} << 24);
      switch (curve) {
        case PN_T_CUBIC: {
          int64_t t = v >> 1;
          v = (t * ((t * t) >> 14)) >> 14;
          break;
        }
        case PN_T_PCUBIC: {
          int64_t t = (v >> 2) + 0x4000;
          v = ((t * ((t * t) >> 14)) >> 14) - 0x8000;
          break;
        }
        case PN_T_NCUBIC: {
          int64_t t = (v >> 2) - 0x4000;
          v = ((t * ((t * t) >> 14)) >> 14) + 0x8000;
          break;
        }
        default: break;
      }
      int64_t z = out[c].z;
      switch (output) {
        case PN_O_ADD: z = z + v + B; break;
        case PN_O_SUB: z = z - B - v; break;
        case PN_O_MUL: {
          int64_t m = ((B + v) >> 2) * z;
          z = m < 0 ? 0 : m > (int64_t{1} << 30) - 1 ? 65535 : m >> 14;
          break;
        }
        default: z = B + v; break;
      }
      out[c].z = static_cast<uint16_t>(std::clamp<int64_t>(z, 0, 65535));
    }
    X = sub32(X, DY);
    Y = add32(Y, DX);
  }
}
