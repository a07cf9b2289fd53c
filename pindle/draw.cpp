// Drawing through pipes: each operation generates one row at a time into
// the shared scratch span and hands it, with the destination row, to the
// pipe. Coordinates are reals on the destination's own pixel grid (a pixel
// (c, r) lies at (c, r)); conversions truncate toward zero after clamping,
// so no number reaches an integer it cannot be.
#include <algorithm>
#include <cmath>
#include <functional>

#include "pindle.h"

namespace {

// Far beyond any surface side, small enough that sums of two stay in int64.
constexpr int64_t kFar = int64_t{1} << 40;
int64_t trunc_coord(double d) { return pn_trunc(d, -kFar, kFar, -kFar); }

PnPixel* span_a(const PnSurface* s) { return s->ctx->a; }

// Height of a shape: computed in floating point, truncated and clamped; NaN
// (which only a degenerate radius can give) is the rim height.
uint16_t shape_z(double z, uint16_t rim) { return static_cast<uint16_t>(pn_trunc(z, 0, 65535, rim)); }

// The rows and chords of a round shape. For each row that the circle
// crosses, calls row(r, dy2, t, c0, n) with the half chord t and the
// clipped columns c0 .. c0 + n - 1 (n > 0).
template <class Row>
void round_rows(const PnSurface* s, double x, double y, double r, Row row) {
  if (!(r > 0) || std::isnan(x) || std::isnan(y)) return;
  int64_t r0 = std::max<int64_t>(trunc_coord(y - r), 0);
  int64_t r1 = std::min<int64_t>(s->h, trunc_coord(y + r)) - 1;
  auto fr = static_cast<float>(r);
  for (int64_t rr = r0; rr <= r1; rr++) {
    auto dy = static_cast<float>(static_cast<double>(rr) - y);
    float dy2 = dy * dy;
    float t = std::sqrt(std::max(fr * fr - dy2, 0.0f));
    int64_t c0 = std::max<int64_t>(trunc_coord(x - t), 0);
    int64_t c1 = std::min<int64_t>(s->w, trunc_coord(x + t)) - 1;
    if (c1 >= c0 && fr * fr - dy2 >= 0)
      row(static_cast<int32_t>(rr), dy2, t, static_cast<int32_t>(c0), static_cast<int32_t>(c1 - c0 + 1));
  }
}

// A round shape whose source z is height(dist) for each column.
template <class Height>
void round_shape(const PnPipe* p, PnSurface* s, double x, double y, double r, const PnPixel& px, Height height) {
  PnPixel* a = span_a(s);
  round_rows(s, x, y, r, [&](int32_t row, float dy2, float, int32_t c0, int32_t n) {
    for (int32_t k = 0; k < n; k++) {
      auto dx = static_cast<float>(static_cast<double>(c0 + k) - x);
      a[k] = px;
      a[k].z = height(std::sqrt(dx * dx + dy2));
    }
    pn_pipe_run(p, a, pn_row(s, row) + c0, n);
  });
}

}  // namespace

void pn_block(const PnPipe* p, PnSurface* s, double x, double y, double w, double h, const PnPixel& px) {
  if (std::isnan(x) || std::isnan(y)) return;
  int64_t r0 = std::max<int64_t>(trunc_coord(y), 0);
  int64_t r1 = std::min<int64_t>(s->h, trunc_coord(static_cast<float>(y) + static_cast<float>(h)));
  int64_t c0 = std::max<int64_t>(trunc_coord(x), 0);
  int64_t c1 = std::min<int64_t>(s->w, trunc_coord(static_cast<float>(x) + static_cast<float>(w)));
  if (c1 <= c0 || r1 <= r0) return;
  auto n = static_cast<int32_t>(c1 - c0);
  PnPixel* a = span_a(s);
  std::fill(a, a + n, px);
  for (int64_t r = r0; r < r1; r++) pn_pipe_run(p, a, pn_row(s, static_cast<int32_t>(r)) + c0, n);
}

void pn_blit(const PnPipe* p, PnSurface* src, const PnRect* given, PnSurface* d, double x, double y) {
  PnRect r = given ? *given : PnRect{src->x, src->y, src->w, src->h};
  if (std::isnan(x) || std::isnan(y)) return;
  // The destination is taken relative to the source's origin, like the
  // rectangle.
  PnCopyArea c = pn_copy_area(src, int64_t{r.x} - src->x, int64_t{r.y} - src->y, r.w, r.h, d, trunc_coord(x - src->x),
                              trunc_coord(y - src->y));
  if (c.w <= 0 || c.h <= 0) return;
  int64_t x0 = c.x, y0 = c.y, dx = c.dx, dy = c.dy, h = c.h;
  auto n = static_cast<int32_t>(c.w);
  PnPixel* a = span_a(d);
  const PnPixel* from = pn_row(src, static_cast<int32_t>(y0)) + x0;
  PnPixel* to = pn_row(d, static_cast<int32_t>(dy)) + dx;
  // Within one surface, rows are taken bottom-up when the copy goes down,
  // so no row is read after it was drawn over.
  bool backwards = std::less<const PnPixel*>()(from, to);
  for (int64_t k = 0; k < h; k++) {
    int64_t row = backwards ? h - 1 - k : k;
    std::copy(from + row * src->pitch, from + row * src->pitch + n, a);
    pn_pipe_run(p, a, to + row * d->pitch, n);
  }
}

void pn_cylinder(const PnPipe* p, PnSurface* s, double x, double y, double r, const PnPixel& px) {
  PnPixel* a = span_a(s);
  round_rows(s, x, y, r, [&](int32_t row, float, float, int32_t c0, int32_t n) {
    std::fill(a, a + n, px);
    pn_pipe_run(p, a, pn_row(s, row) + c0, n);
  });
}

void pn_cone(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px) {
  auto fh = static_cast<float>(h), fr = static_cast<float>(r);
  float top = static_cast<float>(px.z) + fh;
  round_shape(p, s, x, y, r, px, [&](float dist) { return shape_z(top - dist * fh / fr, px.z); });
}

void pn_beehive(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px) {
  auto fh = static_cast<float>(h), fr = static_cast<float>(r);
  round_shape(p, s, x, y, r, px, [&](float dist) {
    float rise = ((fr - dist * dist / fr) * fh) / fr;
    return shape_z(static_cast<double>(rise) * 256.0 + px.z, px.z);
  });
}

namespace {
// The dome's height at a distance; the square root of a negative (a pixel
// just beyond the rim) is taken as 0, so the rim gets p.z.
float dome_z(float fr, float scale, float dist, uint16_t base) {
  return std::sqrt(std::max(fr * fr - dist * dist, 0.0f)) * scale + static_cast<float>(base);
}
}  // namespace

void pn_dome(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px) {
  auto scale = static_cast<float>(h * 256 / r);
  auto fr = static_cast<float>(r);
  round_shape(p, s, x, y, r, px, [&](float dist) { return shape_z(dome_z(fr, scale, dist, px.z), px.z); });
}

void pn_dome_rect(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px) {
  if (!(r > 0) || std::isnan(x) || std::isnan(y)) return;
  auto scale = static_cast<float>(h * 256 / r);
  auto fr = static_cast<float>(r);
  int64_t r0 = std::max<int64_t>(trunc_coord(y - r), 0);
  int64_t r1 = std::min<int64_t>(s->h, trunc_coord(y + r)) - 1;
  int64_t s0 = std::max<int64_t>(trunc_coord(x - r), 0);
  int64_t s1 = std::min<int64_t>(s->w, trunc_coord(x + r));
  if (s1 <= s0) return;
  auto n = static_cast<int32_t>(s1 - s0);
  PnPixel* a = span_a(s);
  for (int64_t row = r0; row <= r1; row++) {
    auto dy = static_cast<float>(static_cast<double>(row) - y);
    float dy2 = dy * dy;
    std::fill(a, a + n, px);
    // A row beyond the circle (the first, when y - r is not whole) stays flat.
    if (dy2 <= fr * fr) {
      float t = std::sqrt(fr * fr - dy2);
      int64_t d0 = std::max<int64_t>(trunc_coord(x - t), 0);
      int64_t d1 = std::min<int64_t>(s->w, trunc_coord(x + t));
      for (int64_t c = std::max(d0, s0); c < std::min(d1, s1); c++) {
        auto dx = static_cast<float>(static_cast<double>(c) - x);
        a[c - s0].z = shape_z(dome_z(fr, scale, std::sqrt(dx * dx + dy2), px.z), px.z);
      }
    }
    pn_pipe_run(p, a, pn_row(s, static_cast<int32_t>(row)) + s0, n);
  }
}

void pn_fill(const PnPipe* p, const PnRegion* g, PnSurface* s, const PnPixel& px) {
  if (!g || s->w == 0) return;
  PnPixel* a = span_a(s);
  PnPixel* t = a + s->ctx->capacity;
  std::fill(a, a + s->w, px);
  for (int32_t i = 0; i < g->count; i++) {
    const PnSpan& sp = g->spans[i];
    auto x = static_cast<uint16_t>(sp.x), y = static_cast<uint16_t>(sp.y);
    if (y >= s->h) return;  // a span with a negative y ends the fill, too
    if (x >= s->w || sp.length <= 0) continue;
    int32_t n = std::min<int32_t>(x + sp.length, s->w) - x;
    if (n <= 0) continue;
    PnPixel* d = pn_row(s, y) + x;
    if (sp.c0 == 256 && sp.c1 == 256) {
      pn_pipe_run(p, a, d, n);
      continue;
    }
    std::copy(d, d + n, t);
    pn_pipe_run(p, a, t, n);
    int64_t cov = int64_t{sp.c0} * 65536;
    int64_t step = (int64_t{sp.c1} - sp.c0) * 65536 / sp.length;
    for (int32_t k = 0; k < n; k++, cov += step) {
      auto c = static_cast<int32_t>(std::clamp<int64_t>(cov >> 16, 0, 256));
      auto mix = [c](int32_t dv, int32_t tv) { return (dv * (256 - c) + tv * c) >> 8; };
      d[k].a = static_cast<uint8_t>(std::min(d[k].a + ((c * t[k].a) >> 8), 255));
      d[k].r = static_cast<uint8_t>(mix(d[k].r, t[k].r));
      d[k].g = static_cast<uint8_t>(mix(d[k].g, t[k].g));
      d[k].b = static_cast<uint8_t>(mix(d[k].b, t[k].b));
      d[k].i = static_cast<uint16_t>(mix(d[k].i, t[k].i));
      d[k].z = static_cast<uint16_t>(mix(d[k].z, t[k].z));
    }
  }
}

void pn_apply_intensity(PnSurface* s) {
  for (int32_t y = 0; y < s->h; y++) {
    PnPixel* row = pn_row(s, y);
    for (int32_t x = 0; x < s->w; x++) {
      uint32_t i = row[x].i;
      row[x].r = static_cast<uint8_t>(std::min<uint32_t>((row[x].r * i) >> 8, 255));
      row[x].g = static_cast<uint8_t>(std::min<uint32_t>((row[x].g * i) >> 8, 255));
      row[x].b = static_cast<uint8_t>(std::min<uint32_t>((row[x].b * i) >> 8, 255));
    }
  }
}
