// The shared context, surfaces and their windows and views, single pixels,
// the raw (pipe-less) fill and copy, and regions.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "pindle.h"

namespace {

// Sizes the engine refuses before asking for memory: beyond these the
// pixel block (8 bytes a pixel) or the three scratch spans of a row would
// pass gigabytes, and a lazily committed block would fail only when touched.
constexpr int64_t kMaxSide = int64_t{1} << 24;
constexpr int64_t kMaxPixels = int64_t{1} << 28;

bool grow_scratch(PnContext* c, int32_t width) {
  if (width <= c->capacity) return true;
  auto* a = static_cast<PnPixel*>(calloc(static_cast<size_t>(width) * 2, sizeof(PnPixel)));
  auto* w = static_cast<PnPixel*>(calloc(static_cast<size_t>(width), sizeof(PnPixel)));
  if (!a || !w) {
    free(a);
    free(w);
    return false;
  }
  free(c->a);
  free(c->w);
  c->a = a;
  c->w = w;
  c->capacity = width;
  return true;
}

// One axis of a rectangle clipped to [0, size): the start and the length,
// which is 0 when nothing is left.
struct Clip1 {
  int32_t start, length;
};
Clip1 clip_axis(int64_t pos, int64_t length, int64_t size) {
  int64_t start = std::max<int64_t>(pos, 0);
  int64_t end = std::min<int64_t>(size, pos + length);
  if (end <= start) return {static_cast<int32_t>(std::min<int64_t>(start, INT32_MAX)), 0};
  return {static_cast<int32_t>(start), static_cast<int32_t>(end - start)};
}

void copy_channels(uint32_t mask, PnPixel& d, const PnPixel& s) {
  if (mask & PN_CH_R) d.r = s.r;
  if (mask & PN_CH_G) d.g = s.g;
  if (mask & PN_CH_B) d.b = s.b;
  if (mask & PN_CH_A) d.a = s.a;
  if (mask & PN_CH_I) d.i = s.i;
  if (mask & PN_CH_Z) d.z = s.z;
}

}  // namespace

int64_t pn_trunc(double d, int64_t lo, int64_t hi, int64_t nan) {
  if (std::isnan(d)) return nan;
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

PnContext* pn_context_new() {
  auto* c = static_cast<PnContext*>(calloc(1, sizeof(PnContext)));
  if (!c) return nullptr;
  c->refs = 1;
  if (!grow_scratch(c, 100)) {
    free(c);
    return nullptr;
  }
  return c;
}

void pn_context_retain(PnContext* c) { c->refs++; }

void pn_context_release(PnContext* c) {
  if (--c->refs > 0) return;
  free(c->a);
  free(c->w);
  free(c);
}

PnSurface* pn_surface_new(PnContext* c, int32_t w, int32_t h) {
  if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide || int64_t{w} * h > kMaxPixels) return nullptr;
  if (!grow_scratch(c, w)) return nullptr;
  auto* s = static_cast<PnSurface*>(calloc(1, sizeof(PnSurface)));
  if (!s) return nullptr;
  // One pixel at least, so that an empty surface still has a valid pointer.
  s->pixels = static_cast<PnPixel*>(calloc(std::max<size_t>(static_cast<size_t>(w) * h, 1), sizeof(PnPixel)));
  if (!s->pixels) {
    free(s);
    return nullptr;
  }
  s->ctx = c;
  pn_context_retain(c);
  s->refs = 1;
  s->w = w;
  s->h = h;
  s->pitch = w;
  s->owns = true;
  return s;
}

PnSurface* pn_window(PnSurface* parent, PnRect* r, bool view) {
  Clip1 cx = clip_axis(r->x, r->w, parent->w);
  Clip1 cy = clip_axis(r->y, r->h, parent->h);
  if (cx.length == 0 || cy.length == 0) cx.length = cy.length = 0;
  *r = PnRect{cx.start, cy.start, cx.length, cy.length};
  auto* s = static_cast<PnSurface*>(calloc(1, sizeof(PnSurface)));
  if (!s) return nullptr;
  s->ctx = parent->ctx;
  pn_context_retain(s->ctx);
  s->parent = parent;
  pn_surface_retain(parent);
  s->refs = 1;
  s->w = cx.length;
  s->h = cy.length;
  s->pitch = parent->pitch;
  s->pixels = s->w ? pn_row(parent, cy.start) + cx.start : parent->pixels;
  if (view) {
    s->x = cx.start;
    s->y = cy.start;
  }
  return s;
}

void pn_surface_retain(PnSurface* s) { s->refs++; }

void pn_surface_release(PnSurface* s) {
  if (--s->refs > 0) return;
  if (s->owns) free(s->pixels);
  if (s->parent) pn_surface_release(s->parent);
  pn_context_release(s->ctx);
  free(s);
}

bool pn_get_pixel(const PnSurface* s, int32_t x, int32_t y, PnPixel* out) {
  if (x < 0 || y < 0 || x >= s->w || y >= s->h) return false;
  *out = pn_row(s, y)[x];
  return true;
}

bool pn_get_pixel_clamp(const PnSurface* s, int32_t x, int32_t y, PnPixel* out) {
  if (s->w == 0 || s->h == 0) return false;
  return pn_get_pixel(s, std::clamp(x, 0, s->w - 1), std::clamp(y, 0, s->h - 1), out);
}

void pn_set_pixel(PnSurface* s, int32_t x, int32_t y, const PnPixel& p) {
  if (x < 0 || y < 0 || x >= s->w || y >= s->h) return;
  pn_row(s, y)[x] = p;
}

void pn_raw_fill(uint32_t mask, PnSurface* s, PnRect* given, const PnPixel& p) {
  PnRect local{0, 0, s->w, s->h};
  PnRect* r = given ? given : &local;
  Clip1 cx = clip_axis(int64_t{r->x} - s->x, r->w, s->w);
  Clip1 cy = clip_axis(int64_t{r->y} - s->y, r->h, s->h);
  if (cx.length == 0 || cy.length == 0) cx.length = cy.length = 0;
  *r = PnRect{cx.start, cy.start, cx.length, cy.length};
  mask &= PN_CH_ALL;
  for (int32_t y = 0; y < cy.length; y++) {
    PnPixel* row = pn_row(s, cy.start + y) + cx.start;
    if (mask == PN_CH_ALL) {
      std::fill(row, row + cx.length, p);
    } else {
      for (int32_t x = 0; x < cx.length; x++) copy_channels(mask, row[x], p);
    }
  }
}

PnCopyArea pn_copy_area(const PnSurface* s, int64_t sx, int64_t sy, int64_t w, int64_t h, const PnSurface* d,
                        int64_t dx, int64_t dy) {
  PnCopyArea a{std::max<int64_t>(sx, 0), std::max<int64_t>(sy, 0), 0, 0, dx, dy};
  a.w = std::min<int64_t>(s->w, sx + w) - a.x;
  a.h = std::min<int64_t>(s->h, sy + h) - a.y;
  if (sx < 0) a.dx -= sx;
  if (sy < 0) a.dy -= sy;
  if (a.dx < 0) {
    a.x -= a.dx;
    a.w += a.dx;
    a.dx = 0;
  }
  if (a.dy < 0) {
    a.y -= a.dy;
    a.h += a.dy;
    a.dy = 0;
  }
  a.w = std::min<int64_t>(a.w, d->w - a.dx);
  a.h = std::min<int64_t>(a.h, d->h - a.dy);
  return a;
}

void pn_raw_copy(uint32_t mask, PnSurface* s, PnRect* given, PnSurface* d, int32_t x, int32_t y) {
  PnRect local{0, 0, s->w, s->h};
  PnRect* r = given ? given : &local;
  PnCopyArea a =
      pn_copy_area(s, int64_t{r->x} - s->x, int64_t{r->y} - s->y, r->w, r->h, d, int64_t{x} - d->x, int64_t{y} - d->y);
  if (a.w <= 0 || a.h <= 0) {
    *r = PnRect{static_cast<int32_t>(std::min<int64_t>(a.x, INT32_MAX)),
                static_cast<int32_t>(std::min<int64_t>(a.y, INT32_MAX)), 0, 0};
    return;
  }
  *r = PnRect{static_cast<int32_t>(a.x), static_cast<int32_t>(a.y), static_cast<int32_t>(a.w),
              static_cast<int32_t>(a.h)};
  int64_t dx = a.dx, dy = a.dy;
  mask &= PN_CH_ALL;
  const PnPixel* from = pn_row(s, r->y) + r->x;
  PnPixel* to = pn_row(d, static_cast<int32_t>(dy)) + dx;
  // When the two share pixels and the destination lies after the source,
  // forward order would read pixels it has already overwritten.
  bool backwards = std::less<const PnPixel*>()(from, to);
  int32_t n = r->w;
  for (int32_t k = 0; k < r->h; k++) {
    int32_t row = backwards ? r->h - 1 - k : k;
    const PnPixel* src = from + static_cast<ptrdiff_t>(row) * s->pitch;
    PnPixel* dst = to + static_cast<ptrdiff_t>(row) * d->pitch;
    if (mask == PN_CH_ALL) {
      memmove(dst, src, static_cast<size_t>(n) * sizeof(PnPixel));
    } else if (backwards) {
      for (int32_t i = n - 1; i >= 0; i--) copy_channels(mask, dst[i], src[i]);
    } else {
      for (int32_t i = 0; i < n; i++) copy_channels(mask, dst[i], src[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Regions

PnRegion* pn_region_new() { return static_cast<PnRegion*>(calloc(1, sizeof(PnRegion))); }

void pn_region_free(PnRegion* r) {
  if (!r) return;
  free(r->spans);
  free(r);
}

namespace {

bool reserve(PnRegion* g, int64_t need) {
  if (need <= g->capacity) return true;
  int64_t c = g->capacity ? g->capacity : 512;
  while (c < need) c = c * 3 / 2 + 512;
  if (c > INT32_MAX) return false;
  auto* spans = static_cast<PnSpan*>(realloc(g->spans, static_cast<size_t>(c) * sizeof(PnSpan)));
  if (!spans) return false;
  g->spans = spans;
  g->capacity = static_cast<int32_t>(c);
  return true;
}

// Spans hold int16 lengths; a long run is cut into pieces.
void add_span(PnRegion* g, int32_t x, int32_t y, int32_t length, int32_t coverage) {
  while (length > 0 && coverage > 0) {
    int32_t n = std::min(length, 32767);
    auto c = static_cast<int16_t>(coverage);
    g->spans[g->count++] = PnSpan{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(n), c, c};
    x += n;
    length -= n;
  }
}

}  // namespace

// Each pixel (c, r) covers the unit square [c, c+1) x [r, r+1); its
// coverage is the area the rectangle covers of it, × 256, truncated. A row
// gets at most three runs: a partly covered left column, the fully covered
// columns and a partly covered right column (one column when the rectangle
// lies within a single column).
PnResult pn_region_rect(PnRegion* g, double x, double y, double w, double h) {
  if (!(w > 0) || !(h > 0) || std::isnan(x) || std::isnan(y)) return PN_OK;
  constexpr double lo = -32768, hi = 32767;
  double x0 = std::clamp(x, lo, hi), x1 = std::clamp(x + w, lo, hi);
  double y0 = std::clamp(y, lo, hi), y1 = std::clamp(y + h, lo, hi);
  if (!(x1 > x0) || !(y1 > y0)) return PN_OK;
  auto cl = static_cast<int32_t>(std::floor(x0));
  auto cr = static_cast<int32_t>(std::ceil(x1)) - 1;  // last column touched
  auto r0 = static_cast<int32_t>(std::floor(y0));
  auto r1 = static_cast<int32_t>(std::ceil(y1)) - 1;
  int64_t pieces = (cr - cl + 1) / 32767 + 3;
  if (!reserve(g, g->count + int64_t{r1 - r0 + 1} * pieces)) return PN_NOMEMORY;
  double left = std::min(x1, cl + 1.0) - x0;  // coverage of column cl
  double right = x1 - cr;                     // of column cr, when it is not cl
  for (int32_t row = r0; row <= r1; row++) {
    double fy = std::min(y1, row + 1.0) - std::max(y0, static_cast<double>(row));
    auto cov = [fy](double fx) { return static_cast<int32_t>(256.0 * fx * fy); };
    if (cl == cr) {
      add_span(g, cl, row, 1, cov(left));
      continue;
    }
    int32_t first = cl, last = cr;  // the fully covered columns
    if (left < 1.0) {
      add_span(g, cl, row, 1, cov(left));
      first = cl + 1;
    }
    if (right < 1.0) last = cr - 1;
    add_span(g, first, row, last - first + 1, cov(1.0));
    if (right < 1.0) add_span(g, cr, row, 1, cov(right));
  }
  return PN_OK;
}
