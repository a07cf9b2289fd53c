// Showing a surface in a foreign buffer of 8-bit channels: flat, as a 3D
// side view of the height field, and as false-colour pictures of heights
// and light. Every write is bounded by the target's clipping rectangle (the
// flat and 3D views) or by the target's size (the false-colour views).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "pindle.h"

namespace {

uint8_t* at(const PnTarget& t, int32_t x, int32_t y) {
  return t.pixels + static_cast<ptrdiff_t>(y) * t.pitch + static_cast<ptrdiff_t>(x) * t.bytes;
}

void put(const PnTarget& t, uint8_t* p, uint8_t r, uint8_t g, uint8_t b) {
  p[t.r] = r;
  p[t.g] = g;
  p[t.b] = b;
}

// (colour × f + old × (255 - f)) >> 8, per channel.
void blend(const PnTarget& t, uint8_t* p, uint8_t r, uint8_t g, uint8_t b, int32_t f) {
  auto mix = [f](int32_t c, int32_t old) { return static_cast<uint8_t>((c * f + old * (255 - f)) >> 8); };
  p[t.r] = mix(r, p[t.r]);
  p[t.g] = mix(g, p[t.g]);
  p[t.b] = mix(b, p[t.b]);
}

}  // namespace

void pn_blit_target(const PnSurface* s, const PnTarget& t, bool blend_alpha) {
  int32_t x1 = std::min(s->w, t.clip.x + t.clip.w), y1 = std::min(s->h, t.clip.y + t.clip.h);
  for (int32_t y = t.clip.y; y < y1; y++) {
    const PnPixel* row = pn_row(s, y);
    uint8_t* p = at(t, t.clip.x, y);
    for (int32_t x = t.clip.x; x < x1; x++, p += t.bytes) {
      const PnPixel& q = row[x];
      if (t.a >= 0) {
        put(t, p, q.r, q.g, q.b);
        p[t.a] = q.a;
      } else if (blend_alpha) {
        int32_t a = q.a;
        auto mix = [a](int32_t old, int32_t c) { return static_cast<uint8_t>((old * (256 - a) + c * a) >> 8); };
        put(t, p, mix(p[t.r], q.r), mix(p[t.g], q.g), mix(p[t.b], q.b));
      } else {
        put(t, p, q.r, q.g, q.b);
      }
    }
  }
}

// The height field seen from the front and above: rows are visited from
// the nearest (last) to the farthest, each column keeps its horizon (the
// highest screen position drawn so far, in 1/256 pixels), and a voxel draws
// only the part of its column above the horizon. The signed 64-bit top
// lets a voxel above the screen clip at row 0.
void pn_render3d_target(const PnSurface* s, const PnTarget& t, double angle) {
  auto a = static_cast<float>(angle * std::numbers::pi / 180.0);
  double sn = std::sin(static_cast<double>(a)), cs = std::cos(static_cast<double>(a));
  int64_t H = s->h;
  int32_t x0 = t.clip.x, x1 = std::min(s->w, t.clip.x + t.clip.w);
  int32_t ytop = t.clip.y, yend = t.clip.y + t.clip.h;
  if (x1 <= x0) return;
  std::vector<int64_t> horizon(static_cast<size_t>(x1), H * 256);
  int64_t rise = pn_trunc(sn * 65536, INT32_MIN, INT32_MAX, 0);
  // Past 90 degrees the cosine is negative and this cast makes it huge:
  // meaningless pictures, but still clipped.
  uint64_t lift = static_cast<uint32_t>(static_cast<int32_t>(pn_trunc(65536 * cs, INT32_MIN, INT32_MAX, 0)));
  // Fills the rows of one column from a top (1/256 pixels, >= 0) down to
  // the horizon B, and blends the row just below with the horizon's
  // fraction.
  auto column = [&](int32_t x, int64_t top, int64_t B, uint8_t r, uint8_t g, uint8_t b) {
    int64_t from = std::max<int64_t>(top >> 8, ytop);
    int64_t to = std::min<int64_t>(B >> 8, yend);
    for (int64_t y = from; y < to; y++) put(t, at(t, x, static_cast<int32_t>(y)), r, g, b);
    int64_t J = std::max(from, to);
    if (J <= (B >> 8) && J < yend && J >= ytop)
      blend(t, at(t, x, static_cast<int32_t>(J)), r, g, b, static_cast<int32_t>(B & 255));
  };
  int64_t o = 0;
  for (int64_t k = 0; k < H; k++, o += rise) {
    const PnPixel* row = pn_row(s, static_cast<int32_t>(H - 1 - k));
    for (int32_t x = x0; x < x1; x++) {
      int64_t B = horizon[x];
      int64_t top = H * 256 - ((o + static_cast<int64_t>((lift * row[x].z) / 256)) >> 8) - 256;
      if (top >= B) continue;
      int64_t tp = std::max<int64_t>(top, 0);
      column(x, tp, B, row[x].r, row[x].g, row[x].b);
      horizon[x] = tp;
    }
  }
  for (int32_t x = x0; x < x1; x++) column(x, 0, horizon[x], 64, 64, 96);
}

void pn_graph_target(const PnSurface* s, const PnTarget& t, int32_t band) {
  if (band < 1) return;
  int64_t rows = std::min<int64_t>(t.h, int64_t{s->h} * band);
  int32_t cols = std::min(t.w, s->w);
  for (int64_t i = 0; i < rows; i++) {
    const PnPixel* row = pn_row(s, static_cast<int32_t>(i / band));
    auto h = static_cast<int32_t>(i % band);
    uint8_t red = h == band - 1 ? 255 : 0;
    uint8_t blue = h == band / 2 ? 255 : 0;
    uint8_t* p = at(t, 0, static_cast<int32_t>(i));
    for (int32_t x = 0; x < cols; x++, p += t.bytes) {
      int64_t v = ((65535 - int64_t{row[x].z}) * band) >> 8;
      int64_t level = v >> 8;
      auto green = static_cast<uint8_t>(level < h ? 255 : h < level ? 0 : (256 - v) & 255);
      put(t, p, red, green, blue);
    }
  }
}

void pn_z_target(const PnSurface* s, const PnTarget& t, int32_t scale) {
  int32_t rows = std::min(t.h, s->h), cols = std::min(t.w, s->w);
  for (int32_t y = 0; y < rows; y++) {
    const PnPixel* row = pn_row(s, y);
    uint8_t* p = at(t, 0, y);
    for (int32_t x = 0; x < cols; x++, p += t.bytes) {
      int64_t v = int64_t{scale} * row[x].z;
      if (v < 0) continue;
      if (v > 65535) {
        put(t, p, 255, 0, 255);
        continue;
      }
      auto l = static_cast<uint8_t>((v >> 6) & 255);
      if (v < 16384) put(t, p, 0, 0, l);
      else if (v < 32768) put(t, p, 0, l, static_cast<uint8_t>(255 - l));
      else if (v < 49152) put(t, p, l, 255, 0);
      else put(t, p, 255, 255, l);
    }
  }
}

void pn_i_target(const PnSurface* s, const PnTarget& t) {
  int32_t rows = std::min(t.h, s->h), cols = std::min(t.w, s->w);
  for (int32_t y = 0; y < rows; y++) {
    const PnPixel* row = pn_row(s, y);
    uint8_t* p = at(t, 0, y);
    for (int32_t x = 0; x < cols; x++, p += t.bytes) {
      uint32_t i = row[x].i;
      if (i < 256) put(t, p, 0, static_cast<uint8_t>(i), 0);
      else if (i <= 511) put(t, p, static_cast<uint8_t>(i - 256), 255, 0);
      else put(t, p, 255, 255, 255);
    }
  }
}
