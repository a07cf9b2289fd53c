// Showing a surface in a foreign buffer of 8-bit channels: flat, as a 3D
// side view of the height field, and as false-colour pictures of heights
// and light. Every write is bounded by the target's clipping rectangle (the
// flat and 3D views) or by the target's size (the false-colour views).
#include <algorithm>
#include <cmath>
#include <cstring>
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
//
// The target's layout is copied into locals (byte stores may alias it),
// and 4-byte pixels are written a word at a time, keeping their fourth byte.
namespace {

template <int Bytes>
struct Columns {
  uint8_t* pixels;
  ptrdiff_t pitch;
  int r, g, b;
  int32_t ytop, yend;
  uint32_t keep;  // 4-byte pixels: the bits that are not r, g or b

  uint8_t* at(int32_t x, int64_t y) const { return pixels + y * pitch + static_cast<ptrdiff_t>(x) * Bytes; }
  uint32_t word(uint8_t cr, uint8_t cg, uint8_t cb) const {
    return (uint32_t{cr} << (8 * r)) | (uint32_t{cg} << (8 * g)) | (uint32_t{cb} << (8 * b));
  }
  // Fills rows from top (1/256 pixels, >= 0) down to the horizon B of one
  // column and blends the row just below with the horizon's fraction. w
  // is the colour as word() makes it (4-byte pixels only).
  void fill(int32_t x, int64_t top, int64_t B, uint8_t cr, uint8_t cg, uint8_t cb, uint32_t w) const {
    int64_t from = std::max<int64_t>(top >> 8, ytop);
    int64_t to = std::min<int64_t>(B >> 8, yend);
    uint8_t* p = at(x, from);
    if constexpr (Bytes == 4) {
      for (int64_t y = from; y < to; y++, p += pitch) {
        uint32_t old;
        memcpy(&old, p, 4);
        old = (old & keep) | w;
        memcpy(p, &old, 4);
      }
    } else {
      for (int64_t y = from; y < to; y++, p += pitch) p[r] = cr, p[g] = cg, p[b] = cb;
    }
    int64_t J = std::max(from, to);
    if (J > (B >> 8) || J >= yend) return;
    auto f = static_cast<uint32_t>(B & 255);
    p = at(x, J);
    if constexpr (Bytes == 4) {
      // (colour × f + old × (255 - f)) >> 8 on two bytes at once: each
      // 16-bit lane holds at most 255 × 255.
      uint32_t old;
      memcpy(&old, p, 4);
      uint32_t even = (((w & 0x00FF00FFu) * f + (old & 0x00FF00FFu) * (255 - f)) >> 8) & 0x00FF00FFu;
      uint32_t odd = (((w >> 8) & 0x00FF00FFu) * f + ((old >> 8) & 0x00FF00FFu) * (255 - f)) & 0xFF00FF00u;
      old = (old & keep) | ((even | odd) & ~keep);
      memcpy(p, &old, 4);
    } else {
      auto mix = [f](uint32_t c, uint32_t old) { return static_cast<uint8_t>((c * f + old * (255 - f)) >> 8); };
      p[r] = mix(cr, p[r]);
      p[g] = mix(cg, p[g]);
      p[b] = mix(cb, p[b]);
    }
  }
};

template <int Bytes>
void render3d(const PnSurface* s, const PnTarget& t, double angle) {
  auto a = static_cast<float>(angle * std::numbers::pi / 180.0);
  double sn = std::sin(static_cast<double>(a)), cs = std::cos(static_cast<double>(a));
  const int64_t H = s->h;
  const int32_t x0 = t.clip.x, x1 = std::min(s->w, t.clip.x + t.clip.w);
  if (x1 <= x0) return;
  const Columns<Bytes> out{t.pixels,
                           t.pitch,
                           t.r,
                           t.g,
                           t.b,
                           t.clip.y,
                           t.clip.y + t.clip.h,
                           ~((0xFFu << (8 * t.r)) | (0xFFu << (8 * t.g)) | (0xFFu << (8 * t.b)))};
  std::vector<int64_t> horizon(static_cast<size_t>(x1), H * 256);
  std::vector<int64_t> tops(static_cast<size_t>(x1)), below(static_cast<size_t>(x1));
  std::vector<int32_t> drawn(static_cast<size_t>(x1));
  const int64_t rise = pn_trunc(sn * 65536, INT32_MIN, INT32_MAX, 0);
  // Past 90 degrees the cosine is negative and this cast makes it huge:
  // meaningless pictures, but still clipped.
  const uint64_t lift = static_cast<uint32_t>(static_cast<int32_t>(pn_trunc(65536 * cs, INT32_MIN, INT32_MAX, 0)));
  int64_t o = 0;
  for (int64_t k = 0; k < H; k++, o += rise) {
    const PnPixel* row = pn_row(s, static_cast<int32_t>(H - 1 - k));
    const int64_t base = H * 256 - 256;
    for (int32_t x = x0; x < x1; x++) tops[x] = base - ((o + static_cast<int64_t>((lift * row[x].z) >> 8)) >> 8);
    for (int32_t x = x0; x < x1; x++) {
      int64_t top = tops[x], B = horizon[x];
      if (top >= B) continue;
      int64_t tp = std::max<int64_t>(top, 0);
      out.fill(x, tp, B, row[x].r, row[x].g, row[x].b, out.word(row[x].r, row[x].g, row[x].b));
      horizon[x] = tp;
    }
  }
  for (int32_t x = x0; x < x1; x++) out.fill(x, 0, horizon[x], 64, 64, 96, out.word(64, 64, 96));
}

}  // namespace

void pn_render3d_target(const PnSurface* s, const PnTarget& t, double angle) {
  if (t.bytes == 4) {
    render3d<4>(s, t, angle);
  } else {
    render3d<3>(s, t, angle);
  }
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
