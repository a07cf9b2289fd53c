// The Pindle core without the runtime or SDL: exact cases of pixels, pipes,
// clipping and effects, and golden hashes of small pictures made by each
// drawing, generating and display operation. The hashes were recorded after
// looking at the pictures: set PINDLE_PNG_DIR to write them again as PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "pindle.h"

namespace {

// Quiet NaN is fed to pipes, regions, shapes, generators and displays to check that each ignores
// it or draws nothing, instead of writing garbage.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One context, surfaces and pipes released at the end of each test.
class Pindle : public ::testing::Test {
 public:
  void SetUp() override { ctx = pn_context_new(); }
  // Surfaces and pipes are released before the context they were made from.
  void TearDown() override {
    for (PnSurface* s : surfaces) pn_surface_release(s);
    for (PnPipe* p : pipes) pn_pipe_free(p);
    pn_context_release(ctx);
  }
  // Only a non-null result is recorded, so the bad-size checks can pass nonsense sizes without
  // TearDown releasing a null.
  PnSurface* surface(int32_t w, int32_t h) {
    PnSurface* s = pn_surface_new(ctx, w, h);
    if (s) surfaces.push_back(s);
    return s;
  }
  // The rectangle is taken by value: pn_window clips it in place, and the caller's copy stays as
  // written.
  PnSurface* window(PnSurface* s, PnRect r, bool view = false) {
    PnSurface* w = pn_window(s, &r, view);
    surfaces.push_back(w);
    return w;
  }
  PnPipe* pipe() {
    pipes.push_back(pn_pipe_new(ctx));
    return pipes.back();
  }
  PnContext* ctx = nullptr;
  std::vector<PnSurface*> surfaces;
  std::vector<PnPipe*> pipes;
};

// Field order is r, g, b, a, i, z. The casts wrap silently, so callers keep colour and alpha
// within 0..255 and i and z within 0..65535.
PnPixel px(int r, int g, int b, int a = 0, int i = 0, int z = 0) {
  return PnPixel{static_cast<uint8_t>(r), static_cast<uint8_t>(g),  static_cast<uint8_t>(b),
                 static_cast<uint8_t>(a), static_cast<uint16_t>(i), static_cast<uint16_t>(z)};
}
// Reads through pn_row with no bounds check; every caller stays inside the surface.
PnPixel at(const PnSurface* s, int x, int y) { return pn_row(s, y)[x]; }
// Compares whole pixels bytewise, so a change in any of the six fields fails.
bool same(const PnPixel& a, const PnPixel& b) { return memcmp(&a, &b, sizeof a) == 0; }
bool rect_is(const PnRect& r, int x, int y, int w, int h) { return r.x == x && r.y == y && r.w == w && r.h == h; }

// FNV-1a over a surface's pixels, row by row, fields in order.
uint64_t hash_bytes(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  // Can be chained: passing the previous result as h continues one hash over several buffers.
  for (size_t k = 0; k < n; k++) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}
// Rows are hashed one at a time through pn_row, so a window inside a wider parent hashes only its
// own pixels. It starts from the same value as hash_bytes, so the result equals one pass over all
// its rows.
uint64_t hash(const PnSurface* s) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < s->h; y++)
    h = hash_bytes(reinterpret_cast<const uint8_t*>(pn_row(s, y)), s->w * sizeof(PnPixel), h);
  return h;
}

// A PNG with stored (uncompressed) deflate blocks: enough to look at.
void write_png(const std::string& name, int w, int h, const std::function<void(int, int, uint8_t*)>& rgb) {
  // Without the variable nothing is written, so ordinary test runs touch no files.
  const char* dir = getenv("PINDLE_PNG_DIR");
  if (!dir) return;
  std::vector<uint8_t> raw;
  // Each PNG scanline starts with filter byte 0 (none), followed by w RGB triples from the
  // callback.
  for (int y = 0; y < h; y++) {
    raw.push_back(0);
    for (int x = 0; x < w; x++) {
      uint8_t c[3];
      rgb(x, y, c);
      raw.insert(raw.end(), c, c + 3);
    }
  }
  // The standard PNG CRC-32, computed bit by bit with the reflected polynomial. The expression 0u
  // - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is XORed
  // only then.
  auto crc = [](const std::vector<uint8_t>& d) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : d) {
      c ^= b;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  };
  // The zlib stream header is followed by deflate stored blocks of at most 65535 bytes, the
  // largest length a stored block can declare. The pos == 0 condition emits one empty final block
  // when raw is empty.
  std::vector<uint8_t> z{0x78, 0x01};
  for (size_t pos = 0; pos < raw.size() || pos == 0; pos += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    // The first byte of a stored block is 1 only on the last block, which marks the end of the
    // deflate stream.
    z.push_back(pos + n >= raw.size() ? 1 : 0);
    // LEN, then its ones' complement NLEN, both little-endian, as stored blocks require.
    z.push_back(n & 255), z.push_back(n >> 8), z.push_back(~n & 255), z.push_back((~n >> 8) & 255);
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(pos), raw.begin() + static_cast<ptrdiff_t>(pos + n));
  }
  // Adler-32 over the uncompressed bytes is appended big-endian, which zlib requires after the
  // deflate data.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  be32(z, (b << 16) | a);
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Each chunk is a big-endian length of the data alone, then the type and data, then a CRC over
  // type and data only.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc(body));
  };
  std::vector<uint8_t> ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  // Bit depth 8, colour type 2 (truecolour RGB), then default compression and filter and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  FILE* f = fopen((std::string(dir) + "/" + name + ".png").c_str(), "wb");
  if (!f) return;
  fwrite(out.data(), 1, out.size(), f);
  fclose(f);
}

// Colour on the left, Z as grey on the right (from its lowest to its
// highest value).
void save(const std::string& name, const PnSurface* s) {
  // First pass finds the Z range so the grey half uses the full 0..255 scale. For example, with lo
  // 100 and hi 300, a Z of 200 maps to 100 × 255 / 200 = 127.
  int lo = 65535, hi = 0;
  for (int y = 0; y < s->h; y++)
    for (int x = 0; x < s->w; x++) lo = std::min<int>(lo, at(s, x, y).z), hi = std::max<int>(hi, at(s, x, y).z);
  write_png(name, s->w * 2, s->h, [=](int x, int y, uint8_t* c) {
    const PnPixel& p = at(s, x % s->w, y);
    if (x < s->w) {
      c[0] = p.r, c[1] = p.g, c[2] = p.b;
    } else {
      // A surface of constant Z gives hi == lo; it is drawn all black rather than dividing by
      // zero.
      c[0] = c[1] = c[2] = static_cast<uint8_t>(hi > lo ? (p.z - lo) * 255 / (hi - lo) : 0);
    }
  });
}

// ---------------------------------------------------------------------------
// Pixels, surfaces, windows and views

TEST_F(Pindle, NewSurfacesAreZeroAndBadSizesAreRefused) {
  // A 7 × 5 surface must read as all-zero pixels in every field.
  PnSurface* s = surface(7, 5);
  ASSERT_TRUE(s);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 7; x++) EXPECT_TRUE(same(at(s, x, y), PnPixel{}));
  // 65536 × 65536 is 0 in 32 bits; negative sizes multiply to positive ones.
  for (auto [w, h] : {std::pair{65536, 65536}, {-1, -1}, {-1, 5}, {5, -1}, {1 << 30, 1}, {INT32_MAX, INT32_MAX}}) {
    EXPECT_EQ(surface(w, h), nullptr) << w << " x " << h;
  }
  // Width 0 is accepted, but there is no pixel to clamp to, so even the clamped read reports
  // failure.
  PnSurface* empty = surface(0, 10);
  ASSERT_TRUE(empty);
  PnPixel p = px(1, 2, 3);
  EXPECT_FALSE(pn_get_pixel_clamp(empty, 0, 0, &p));
  EXPECT_FALSE(pn_get_pixel(empty, 0, 0, &p));
}

TEST_F(Pindle, PixelsReadClampedAndWriteOnlyInside) {
  PnSurface* s = surface(4, 3);
  // Writes at x = 4 and x = −1 are outside and must be dropped. The clamped reads below would show
  // r = 1 if either landed on a neighbour.
  pn_set_pixel(s, 0, 0, px(9, 0, 0));
  pn_set_pixel(s, 3, 2, px(7, 0, 0));
  pn_set_pixel(s, 4, 0, px(1, 1, 1));
  pn_set_pixel(s, -1, 0, px(1, 1, 1));
  PnPixel p;
  EXPECT_FALSE(pn_get_pixel(s, -1, 0, &p));
  // Clamping maps (−1, 0) to (0, 0), and (100, 100) to the far corner (3, 2).
  ASSERT_TRUE(pn_get_pixel_clamp(s, -1, 0, &p));
  EXPECT_EQ(p.r, 9);
  ASSERT_TRUE(pn_get_pixel_clamp(s, 100, 100, &p));
  EXPECT_EQ(p.r, 7);
}

TEST_F(Pindle, WindowsClipTheirRectangleAndViewsKeepCoordinates) {
  PnSurface* s = surface(20, 10);
  struct Case {
    PnRect in;
    PnRect out;
  };
  // Input rectangles and what pn_window must clip them to on a 20 × 10 surface. A left overhang
  // moves x to 0 and shortens w; a right overhang keeps x and shortens w.
  const Case cases[] = {
      {{-5, -3, 10, 10}, {0, 0, 5, 7}},
      {{15, 5, 10, 10}, {15, 5, 5, 5}},
      {{-50, 0, 10, 10}, {0, 0, 0, 0}},                          // wholly left: empty, never negative
      {{30, 0, 10, 10}, {30, 0, 0, 0}},                          // wholly right
      {{INT32_MAX - 10, 0, 100, 5}, {INT32_MAX - 10, 0, 0, 0}},  // x + w would pass int32
      {{2, 2, 0, 5}, {2, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    PnRect r = c.in;
    // The raw pn_window is used so each window can be released inside the loop.
    PnSurface* w = pn_window(s, &r, false);
    ASSERT_TRUE(w);
    EXPECT_TRUE(rect_is(r, c.out.x, c.out.y, c.out.w, c.out.h)) << r.x << " " << r.y << " " << r.w << " " << r.h;
    EXPECT_EQ(w->w, c.out.w);
    EXPECT_EQ(w->h, c.out.h);
    pn_surface_release(w);
  }
  // A window of a window addresses pixels from its own top-left.
  PnSurface* w1 = window(s, {4, 2, 10, 6});
  PnSurface* w2 = window(w1, {1, 1, 3, 3});
  pn_set_pixel(w2, 0, 0, px(5, 0, 0));
  EXPECT_EQ(at(s, 5, 3).r, 5);
  // A view keeps the parent's coordinates for the operations with origins.
  PnSurface* v = window(s, {8, 4, 6, 4}, true);
  EXPECT_EQ(v->x, 8);
  EXPECT_EQ(v->y, 4);
  // The rectangle is in the parent's coordinates. The fill converts it to the view's own, (9, 5) −
  // (8, 4) = (1, 1), and reports that back in r.
  PnRect r{9, 5, 2, 1};
  pn_raw_fill(PN_CH_ALL, v, &r, px(0, 7, 0));
  EXPECT_TRUE(rect_is(r, 1, 1, 2, 1));
  EXPECT_EQ(at(s, 9, 5).g, 7);
  EXPECT_EQ(at(s, 10, 5).g, 7);
  EXPECT_EQ(at(s, 11, 5).g, 0);
  // The parent lives as long as its sub-surfaces.
  PnSurface* owner = pn_surface_new(ctx, 3, 3);
  PnRect all{0, 0, 3, 3};
  PnSurface* child = pn_window(owner, &all, false);
  pn_surface_release(owner);
  pn_set_pixel(child, 2, 2, px(1, 2, 3));
  EXPECT_EQ(at(child, 2, 2).b, 3);
  pn_surface_release(child);
}

// ---------------------------------------------------------------------------
// Raw fill and copy

TEST_F(Pindle, RawFillClipsAndNeverWritesOutside) {
  // s is a 50 × 50 window at (10, 10) in big, so its writes must stay in big's area from (10, 10)
  // to (59, 59).
  PnSurface* big = surface(100, 100);
  PnSurface* s = window(big, {10, 10, 50, 50});
  // Hashing the whole parent, not just the window, catches stray writes beyond the window's edges.
  uint64_t before = hash(big);
  struct Case {
    PnRect in, out;
  };
  // Rectangles wholly outside, overflowing, or of zero width must clip to an empty rectangle and
  // write nothing.
  const Case empty[] = {
      {{150, 0, 10, 10}, {150, 0, 0, 0}}, {{-60, 0, 10, 10}, {0, 0, 0, 0}},
      {{0, -20, 10, 10}, {0, 0, 0, 0}},   {{INT32_MAX - 10, 0, 100, 10}, {INT32_MAX - 10, 0, 0, 0}},
      {{0, 0, 0, 10}, {0, 0, 0, 0}},
  };
  for (const Case& c : empty) {
    PnRect r = c.in;
    pn_raw_fill(PN_CH_ALL, s, &r, px(255, 255, 255));
    EXPECT_TRUE(rect_is(r, c.out.x, c.out.y, c.out.w, c.out.h)) << r.x << " " << r.y << " " << r.w << " " << r.h;
  }
  EXPECT_EQ(hash(big), before);
  // Five columns hang off the left, so five columns by five rows remain. The mask lets only g and
  // z through; r, b, a and i stay 0.
  PnRect r{-5, 45, 10, 10};
  pn_raw_fill(PN_CH_G | PN_CH_Z, s, &r, px(1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(rect_is(r, 0, 45, 5, 5));
  EXPECT_TRUE(same(at(s, 4, 49), px(0, 2, 0, 0, 0, 6)));
  EXPECT_TRUE(same(at(s, 5, 49), PnPixel{}));
  // big's (14, 60) is s's (4, 50), one row below the window, so it must be untouched.
  EXPECT_TRUE(same(at(big, 14, 60), PnPixel{}));
}

// Fills a surface with a pattern that tells every pixel apart.
void pattern(PnSurface* s) {
  // With x and y under 256, z = x + 256·y differs for every pixel, so any misplaced pixel changes
  // the hash.
  for (int y = 0; y < s->h; y++)
    for (int x = 0; x < s->w; x++) pn_set_pixel(s, x, y, px(x, y, x ^ y, 255, x * y, x + 256 * y));
}

TEST_F(Pindle, OverlappingCopiesWithinOneSurfaceMatchACopyThroughAnother) {
  struct Case {
    PnRect from;
    int x, y;
    uint32_t mask;
  };
  // Destination offsets in each direction, from above and below. Some masks copy only part of the
  // fields, and the last case hangs off the top-left corner and must clip.
  const Case cases[] = {
      {{0, 0, 50, 50}, 10, 0, PN_CH_ALL}, {{0, 0, 50, 50}, 0, 10, PN_CH_ALL}, {{10, 10, 50, 50}, 0, 0, PN_CH_ALL},
      {{0, 0, 50, 50}, 7, 9, PN_CH_RGB},  {{5, 5, 40, 40}, 0, 3, PN_CH_Z},    {{0, 0, 64, 64}, -3, -3, PN_CH_ALL},
  };
  for (const Case& c : cases) {
    // Surfaces are released at the end of each case, not by the fixture, so six cases do not pile
    // up.
    PnSurface* s = pn_surface_new(ctx, 64, 64);
    PnSurface* expect = pn_surface_new(ctx, 64, 64);
    PnSurface* tmp = pn_surface_new(ctx, 64, 64);
    pattern(s);
    pattern(expect);
    PnRect all{0, 0, 64, 64};
    // The expected result copies from tmp, a snapshot of the pattern, so its source never changes
    // while it is written. s copies onto itself, so any read after a write in the wrong order
    // changes its hash.
    pn_raw_copy(PN_CH_ALL, expect, &all, tmp, 0, 0);
    PnRect r1 = c.from, r2 = c.from;
    pn_raw_copy(c.mask, tmp, &r1, expect, c.x, c.y);
    pn_raw_copy(c.mask, s, &r2, s, c.x, c.y);
    // Both copies must also clip the rectangle the same way.
    EXPECT_TRUE(rect_is(r1, r2.x, r2.y, r2.w, r2.h));
    EXPECT_EQ(hash(s), hash(expect)) << c.x << "," << c.y;
    // A piped blit within one surface is as if it read a copy, too.
    PnPipe* p = pn_pipe_new(ctx);
    // Test every pixel and copy colour, alpha, intensity and Z, so the blit moves the whole pixel
    // like the raw copy.
    pn_pipe_z(p, PN_Z_NORMAL | PN_ZB_ALL, 0);
    pn_pipe_write(p, PN_CW | PN_AW_COPY | PN_IW_COPY | PN_ZW_ON);
    // All three are reset to the pattern: the raw copies above changed s and expect.
    pattern(s);
    pattern(expect);
    pattern(tmp);
    pn_blit(p, s, &c.from, s, c.x, c.y);
    pn_blit(p, tmp, &c.from, expect, c.x, c.y);
    EXPECT_EQ(hash(s), hash(expect)) << "blit " << c.x << "," << c.y;
    pn_pipe_free(p);
    for (PnSurface* x : {s, expect, tmp}) pn_surface_release(x);
  }
}

TEST_F(Pindle, RawCopyClipsTheDestination) {
  PnSurface* s = surface(10, 10);
  PnSurface* d = surface(10, 10);
  pattern(s);
  uint64_t before = hash(d);
  for (int x : {10, 100, -10, INT32_MAX, INT32_MIN + 5}) {
    PnRect r{0, 0, 10, 10};
    pn_raw_copy(PN_CH_ALL, s, &r, d, x, 0);
    EXPECT_EQ(r.w, 0) << x;
    EXPECT_EQ(hash(d), before) << x;
  }
  PnRect r{-2, 0, 5, 10};
  pn_raw_copy(PN_CH_ALL, s, &r, d, 8, 0);
  // Two columns were left of the source: the destination moves right by 2,
  // then the width is cut at the destination's edge.
  EXPECT_TRUE(rect_is(r, 0, 0, 0, 10) || rect_is(r, 0, 0, 0, 0));
  PnRect r2{-2, 0, 5, 10};
  pn_raw_copy(PN_CH_ALL, s, &r2, d, 5, 0);
  EXPECT_TRUE(rect_is(r2, 0, 0, 3, 10));
  EXPECT_TRUE(same(at(d, 7, 3), at(s, 0, 3)));
}

// ---------------------------------------------------------------------------
// Pipes

struct PipeCase {
  // Each case runs setup on a fresh pipe, then pn_pipe_run over one pixel: s is the source, d the
  // destination before, expect the destination after.
  const char* name;
  std::function<void(PnPipe*)> setup;
  PnPixel s, d, expect;
};

TEST_F(Pindle, PipeStagesCombineOnePixel) {
  // Builds a setup that changes only the Z mode and offset, leaving the other stages at their
  // defaults.
  auto z = [](uint32_t mode, double off = 0) { return [=](PnPipe* p) { pn_pipe_z(p, mode, off); }; };
  // Builds a setup that sets the Z mode, the colour mode and the write mask together.
  auto all = [](uint32_t zmode, uint32_t color, uint32_t write) {
    return [=](PnPipe* p) {
      pn_pipe_z(p, zmode, 0);
      pn_pipe_color(p, color);
      pn_pipe_write(p, write);
    };
  };
  // Alpha and intensity taken from the source, written by one mode.
  auto from_source = [](uint32_t write) {
    return [=](PnPipe* p) {
      pn_pipe_z(p, PN_ZB_ALL, 0);
      pn_pipe_alpha(p, PN_A_SOURCE, 1.0);
      pn_pipe_intensity(p, PN_I_SOURCE, 1.0);
      pn_pipe_write(p, write);
    };
  };
  const PipeCase cases[] = {
      // The default pipe: Z test above, opaque colour at intensity 1.0.
      {"below", [](PnPipe*) {}, px(200, 100, 50, 0, 0, 100), px(1, 2, 3, 4, 5, 200), px(1, 2, 3, 4, 5, 200)},
      {"above", [](PnPipe*) {}, px(200, 100, 50, 0, 0, 100), px(1, 2, 3, 4, 5, 50), px(199, 99, 49, 4, 5, 100)},
      {"multiply z", z(PN_Z_MULTIPLY | PN_ZB_ALL), px(0, 0, 0, 0, 0, 512), px(0, 0, 0, 0, 0, 512), px(0, 0, 0, 0, 0, 64)},
      {"add z", z(PN_Z_ADD | PN_ZB_ALL, 1.0), px(0, 0, 0, 0, 0, 65000), px(0, 0, 0, 0, 0, 600), px(0, 0, 0, 0, 0, 65535)},
      {"normal z offset", z(PN_Z_NORMAL | PN_ZB_ALL, -2.0), px(0, 0, 0, 0, 0, 100), px(0, 0, 0, 0, 0, 9), px(0, 0, 0, 0, 0, 0)},
      {"subtract z", z(PN_Z_SUBTRACT | PN_ZB_ALL), px(0, 0, 0, 0, 0, 300), px(0, 0, 0, 0, 0, 200), px(0, 0, 0, 0, 0, 0)},
      {"subtract z offset", z(PN_Z_SUBTRACT | PN_ZB_ALL, 0.5), px(0, 0, 0, 0, 0, 100), px(0, 0, 0, 0, 0, 1000),
       px(0, 0, 0, 0, 0, 772)},
      {"below test", z(PN_Z_NORMAL | PN_ZB_BELOW), px(9, 9, 9, 0, 0, 300), px(0, 0, 0, 0, 0, 200), px(0, 0, 0, 0, 0, 200)},
      {"subtract colour", all(PN_ZB_ALL, PN_C_SUBTRACT, PN_CW | PN_ZW_ON), px(10, 30, 255, 0, 0, 0), px(20, 20, 0, 0, 0, 0),
       px(0, 9, 254, 0, 0, 0)},
      {"add colour", all(PN_ZB_ALL, PN_C_ADD, PN_CW), px(200, 1, 0, 0, 0, 0), px(100, 1, 0, 0, 0, 0), px(254, 1, 0, 0, 0, 0)},
      {"multiply colour", all(PN_ZB_ALL, PN_C_MULTIPLY, PN_CW_G), px(128, 128, 0, 0, 0, 0), px(200, 200, 9, 0, 0, 0),
       px(200, 99, 9, 0, 0, 0)},
      {"alpha subtract", from_source(PN_AW_SUBTRACT), px(0, 0, 0, 10, 0, 0), px(0, 0, 0, 20, 0, 0), px(0, 0, 0, 0, 0, 0)},
      {"alpha add", from_source(PN_AW_ADD), px(0, 0, 0, 10, 0, 0), px(0, 0, 0, 250, 0, 0), px(0, 0, 0, 255, 0, 0)},
      {"alpha multiply", from_source(PN_AW_MULTIPLY), px(0, 0, 0, 255, 0, 0), px(0, 0, 0, 200, 0, 0), px(0, 0, 0, 198, 0, 0)},
      {"intensity subtract", from_source(PN_IW_SUBTRACT), px(0, 0, 0, 0, 10, 0), px(0, 0, 0, 0, 300, 0), px(0, 0, 0, 0, 0, 0)},
      {"intensity add", from_source(PN_IW_ADD), px(0, 0, 0, 0, 65000, 0), px(0, 0, 0, 0, 3000, 0), px(0, 0, 0, 0, 65535, 0)},
      {"intensity multiply", from_source(PN_IW_MULTIPLY), px(0, 0, 0, 0, 512, 0), px(0, 0, 0, 0, 512, 0),
       px(0, 0, 0, 0, 1024, 0)},
      // Even a transparent source darkens a little: 255 / 256 of the old value.
      {"intensity blend", from_source(PN_IW_BLEND), px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 0, 512, 0), px(0, 0, 0, 0, 510, 0)},
      {"alpha source", [](PnPipe* p) { pn_pipe_alpha(p, PN_A_SOURCE, 1.0); pn_pipe_z(p, PN_ZB_ALL, 0); pn_pipe_write(p, PN_AW_COPY); },
       px(0, 0, 0, 200, 0, 0), px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 199, 0, 0)},
      // Beyond 1.0 the parameters clamp to what the pixel fields hold.
      {"alpha clamps", [](PnPipe* p) { pn_pipe_alpha(p, PN_A_FIXED, 2.0); pn_pipe_z(p, PN_ZB_ALL, 0); pn_pipe_write(p, PN_AW_COPY); },
       px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 255, 0, 0)},
      {"intensity clamps",
       [](PnPipe* p) { pn_pipe_intensity(p, PN_I_FIXED, 300.0); pn_pipe_z(p, PN_ZB_ALL, 0); pn_pipe_write(p, PN_IW_COPY); },
       px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 0, 65535, 0)},
      {"intensity from source",
       [](PnPipe* p) { pn_pipe_intensity(p, PN_I_SOURCE, 0.5); pn_pipe_z(p, PN_ZB_ALL, 0); pn_pipe_write(p, PN_IW_COPY); },
       px(0, 0, 0, 0, 1000, 0), px(0, 0, 0, 0, 0, 0), px(0, 0, 0, 0, 500, 0)},
  };
  for (const PipeCase& c : cases) {
    PnPipe* p = pipe();
    c.setup(p);
    // d is a copy, so the case table stays unchanged across iterations.
    PnPixel d = c.d;
    pn_pipe_run(p, &c.s, &d, 1);
    EXPECT_TRUE(same(d, c.expect)) << c.name << ": " << int(d.r) << " " << int(d.g) << " " << int(d.b) << " "
                                   << int(d.a) << " " << d.i << " " << d.z;
  }
}

TEST_F(Pindle, InvalidPipeModesLeaveThePipeAsItWas) {
  PnPipe* p = pipe();
  ASSERT_EQ(pn_pipe_color(p, PN_C_ADD), PN_OK);
  // A bytewise snapshot of the pipe is taken after one valid change, so the check below shows
  // every rejected call left the add mode and all else untouched.
  PnPipe before = *p;
  EXPECT_EQ(pn_pipe_color(p, 64), PN_INVALID);   // C_DIVIDE
  EXPECT_EQ(pn_pipe_z(p, 12, 5.0), PN_INVALID);  // both tests
  EXPECT_EQ(pn_pipe_alpha(p, 768, 0.5), PN_INVALID);
  EXPECT_EQ(pn_pipe_intensity(p, 3072, 0.5), PN_INVALID);
  EXPECT_EQ(pn_pipe_write(p, 5 << 16), PN_INVALID);
  EXPECT_EQ(pn_pipe_write(p, 6 << 20), PN_INVALID);
  EXPECT_EQ(pn_pipe_z(p, PN_Z_ADD | 16, 0), PN_INVALID);  // a bit of another field
  EXPECT_EQ(pn_pipe_color(p, PN_C_ADD | 1), PN_INVALID);
  EXPECT_EQ(memcmp(&before, p, sizeof before), 0);
  // Source z 10 is above destination z 0, so the pixel is written: 100 + 100 = 200, scaled by
  // 255/256, gives 199.
  PnPixel d = px(100, 0, 0, 0, 0, 0);
  PnPixel s = px(100, 0, 0, 0, 0, 10);
  pn_pipe_run(p, &s, &d, 1);
  EXPECT_EQ(d.r, 199);  // still adding
}

TEST_F(Pindle, ZTestSplitsTheSpanIntoRuns) {
  PnPipe* p = pipe();
  std::vector<PnPixel> s(8, px(50, 50, 50, 0, 0, 100)), d(8);
  // Every third destination pixel (k = 0, 3, 6) is above the source's z 100 and must be kept. The
  // rest are below and take 50 × 255/256 = 49, so the pipe must restart its writes after each
  // blocked run.
  for (int k = 0; k < 8; k++) d[k] = px(0, 0, 0, 0, 0, k % 3 == 0 ? 200 : 10);
  pn_pipe_run(p, s.data(), d.data(), 8);
  for (int k = 0; k < 8; k++) EXPECT_EQ(d[k].r, k % 3 == 0 ? 0 : 49) << k;
  // Counts of zero and below must return without touching either buffer; nothing else is checked.
  pn_pipe_run(p, s.data(), d.data(), 0);
  pn_pipe_run(p, s.data(), d.data(), -5);
}

// ---------------------------------------------------------------------------
// Regions

TEST_F(Pindle, RegionsAppendClippedSpans) {
  PnRegion* g = pn_region_new();
  ASSERT_EQ(pn_region_rect(g, 1, 1, 3, 2), PN_OK);
  // One span per covered row. c0 = 256 marks a fully covered span.
  ASSERT_EQ(g->count, 2);
  EXPECT_EQ(g->spans[0].x, 1);
  EXPECT_EQ(g->spans[0].length, 3);
  EXPECT_EQ(g->spans[0].c0, 256);
  EXPECT_GE(g->capacity, 512);
  // Nothing merges: the same rectangle again doubles the spans.
  pn_region_rect(g, 1, 1, 3, 2);
  EXPECT_EQ(g->count, 4);
  int before = g->count;
  // Zero or negative sizes, NaN, and positions far outside the span range must add no spans.
  for (auto [x, y, w, h] : {std::tuple{0.0, 0.0, 0.0, 5.0},
                            {0.0, 0.0, 5.0, -1.0},
                            {kNaN, 0.0, 5.0, 5.0},
                            {0.0, 0.0, kNaN, 5.0},
                            {40000.0, 0.0, 10.0, 10.0},
                            {0.0, -50000.0, 5.0, 10.0}}) {
    pn_region_rect(g, x, y, w, h);
    EXPECT_EQ(g->count, before) << x << " " << y << " " << w << " " << h;
  }
  // A half-covered pixel at each side, and a half-covered bottom row.
  PnRegion* e = pn_region_new();
  // From x 0.5, width 2 covers half of pixel 0, all of pixel 1 and half of pixel 2, so each row
  // has three spans. The second row is half covered, which halves each again: 64, 128, 64.
  pn_region_rect(e, 0.5, 0, 2, 1.5);
  ASSERT_EQ(e->count, 6);
  EXPECT_EQ(e->spans[0].c0, 128);
  EXPECT_EQ(e->spans[1].c0, 256);
  EXPECT_EQ(e->spans[2].c0, 128);
  EXPECT_EQ(e->spans[3].c0, 64);
  EXPECT_EQ(e->spans[4].c0, 128);
  // Huge sizes are clipped to the span range, and long runs cut into pieces.
  PnRegion* big = pn_region_new();
  // The run length is bounded per row, so a width of 65536 splits into several spans; none may
  // have zero length.
  ASSERT_EQ(pn_region_rect(big, 0, 0.5, 65536, 1e9), PN_OK);
  EXPECT_LE(big->count, 32768 * 3 + 3);
  for (int k = 0; k < big->count; k++) ASSERT_GT(big->spans[k].length, 0);
  PnSurface* s = surface(40, 30);
  // Alpha 255 and intensity 256 give full strength: r 9 × 255/256 = 8. The top row starts at y
  // 0.5, so it gets half of that, 4.
  pn_fill(pipe(), big, s, px(9, 9, 9, 255, 256, 10));
  EXPECT_EQ(at(s, 39, 29).r, 8);
  EXPECT_EQ(at(s, 0, 0).r, 4);  // the half-covered top row
  for (PnRegion* r : {g, e, big}) pn_region_free(r);
}

TEST_F(Pindle, FillEndsAtANegativeRowAndSkipsSpansRightOfTheSurface) {
  PnSurface* s = surface(10, 10);
  PnRegion* g = pn_region_new();
  // The spans of row −2 come first, and the fill stops there, so the later rows 0..4 are never
  // drawn and s matches a fresh surface.
  pn_region_rect(g, 0, -2, 5, 1);
  pn_region_rect(g, 0, 0, 5, 5);
  pn_fill(pipe(), g, s, px(9, 9, 9, 255, 256, 10));
  EXPECT_EQ(hash(s), hash(surface(10, 10)));
  pn_region_free(g);
  g = pn_region_new();
  // A span starting right of the surface is skipped rather than ending the fill. The next span,
  // from x 8, is clipped to columns 8 and 9.
  pn_region_rect(g, 20, 0, 5, 5);
  pn_region_rect(g, 8, 0, 5, 1);
  pn_fill(pipe(), g, s, px(9, 9, 9, 255, 256, 10));
  EXPECT_EQ(at(s, 9, 0).r, 8);
  pn_region_free(g);
}

// ---------------------------------------------------------------------------
// Shapes

TEST_F(Pindle, RoundShapesCoverTheirRowsAndRiseToTheirHeights) {
  PnSurface* s = surface(100, 100);
  PnPipe* p = pipe();
  // A radius of 10 centred on row 50 reaches rows 41 through 59 but not 40 or 60.
  pn_cylinder(p, s, 50, 50, 10, px(0, 0, 0, 0, 0, 100));
  for (int y = 0; y < 100; y++) {
    bool drawn = false;
    for (int x = 0; x < 100; x++) drawn |= at(s, x, y).z != 0;
    EXPECT_EQ(drawn, y >= 41 && y <= 59) << y;
  }
  struct Case {
    const char* name;
    // Every round shape takes the pipe, the surface, centre x and y, radius, height and pixel.
    // This lets one loop try them all.
    void (*draw)(const PnPipe*, PnSurface*, double, double, double, double, const PnPixel&);
    double h;
  };
  // The cone's height is in Z units while the others use 1 for 256. Each case lifts the centre
  // from 300 to 556.
  const Case cases[] = {
      {"cone", pn_cone, 256}, {"beehive", pn_beehive, 1}, {"dome", pn_dome, 1}, {"dome rect", pn_dome_rect, 1}};
  for (const Case& c : cases) {
    PnSurface* t = surface(40, 40);
    c.draw(p, t, 20, 20, 8, c.h, px(0, 0, 0, 0, 0, 300));
    EXPECT_EQ(at(t, 20, 20).z, 556) << c.name;
    // No pixel a dome touched falls below its base: a rim pixel whose
    // distance rounds past the radius stays at the base height.
    if (c.draw != pn_dome && c.draw != pn_dome_rect) continue;
    for (int y = 0; y < 40; y++)
      for (int x = 0; x < 40; x++) {
        uint16_t z = at(t, x, y).z;
        EXPECT_TRUE(z == 0 || z >= 300) << c.name << " " << x << "," << y;
      }
  }
  PnSurface* t = surface(100, 100);
  // ZB_ALL writes every pixel whatever its Z. The fractional centre and radius then test the rim
  // rounding without the depth test hiding a low pixel.
  pn_pipe_z(p, PN_ZB_ALL, 0);
  pn_dome(p, t, 50.5, 50.25, 10.3, 2, px(0, 0, 0, 0, 0, 1000));
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 100; x++) ASSERT_TRUE(at(t, x, y).z == 0 || at(t, x, y).z >= 1000) << x << "," << y;
}

TEST_F(Pindle, ShapesWithBadNumbersDrawNothing) {
  PnSurface* s = surface(30, 30);
  PnPipe* p = pipe();
  uint64_t empty = hash(s);
  PnPixel q = px(255, 255, 255, 255, 256, 5000);
  // NaN, huge and infinite values go into positions and sizes; radii are negated with fabs so
  // infinity gives −infinity too.
  const double bad[] = {kNaN, 1e300, -1e300, std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    pn_cylinder(p, s, v, 10, 5, q);
    pn_cylinder(p, s, 10, 10, -std::fabs(v), q);
    pn_dome(p, s, 10, v, 5, 2, q);
    pn_dome_rect(p, s, v, 10, 5, 2, q);
    pn_block(p, s, v, v, 5, 5, q);
    // nullptr as the rectangle, with a NaN or huge x, must also draw nothing.
    pn_blit(p, s, nullptr, s, v, 0);
  }
  // A zero radius, a zero-width block and a block starting right of the 30-wide surface also draw
  // nothing.
  pn_cylinder(p, s, 10, 10, 0, q);
  pn_block(p, s, 0, 0, 0, 10, q);
  pn_block(p, s, 40, 0, 10, 10, q);
  EXPECT_EQ(hash(s), empty);
  // A huge radius covers the surface, and a huge height saturates.
  pn_cone(p, s, 10, 10, 1e12, 1e12, px(1, 1, 1, 0, 0, 0));
  EXPECT_EQ(at(s, 0, 0).z, 65535);
  EXPECT_EQ(at(s, 29, 29).z, 65535);
}

TEST_F(Pindle, BlitTakesPositionsRelativeToTheSourceOrigin) {
  PnSurface* big = surface(40, 40);
  pattern(big);
  PnSurface* v = window(big, {10, 10, 20, 20}, true);
  PnSurface* d = surface(40, 40);
  PnPipe* p = pipe();
  // Write colour and Z for every pixel, so d holds exactly what the blit read.
  pn_pipe_z(p, PN_ZB_ALL, 0);
  pn_pipe_write(p, PN_CW | PN_ZW_ON);
  PnRect r{12, 12, 2, 2};  // the view's pixel (2, 2), big's (12, 12)
  // The destination position is taken relative to the view's origin too: (15, 15) − (10, 10) lands
  // at d's (5, 5).
  pn_blit(p, v, &r, d, 15, 15);
  EXPECT_EQ(at(d, 5, 5).z, at(big, 12, 12).z);
  EXPECT_TRUE(rect_is(r, 12, 12, 2, 2));  // left alone
  // A rectangle left of the view's area moves the destination along: the
  // view's column 0 lands where column 0 of the rectangle would be + 3.
  PnSurface* e = surface(40, 40);
  // Source x 7 is 3 left of the view's x 10. The destination base (10, 10) − (10, 10) = (0, 0)
  // moves right by those 3 columns, and the cut-off part draws nothing.
  PnRect left{7, 10, 5, 1};  // sx = -3
  pn_blit(p, v, &left, e, 10, 10);
  EXPECT_EQ(at(e, 3, 0).z, at(big, 10, 10).z);
  EXPECT_EQ(at(e, 2, 0).z, 0);
}

// ---------------------------------------------------------------------------
// Generators and effects

TEST_F(Pindle, RandomNumbersRepeatAndStayInRange) {
  std::vector<uint32_t> first;
  // Resetting with the same mix must restart the same sequence.
  pn_rnd_reset(ctx, 0.5);
  for (int k = 0; k < 20; k++) first.push_back(pn_rnd_get(ctx, 1000));
  pn_rnd_reset(ctx, 0.5);
  for (int k = 0; k < 20; k++) EXPECT_EQ(pn_rnd_get(ctx, 1000), first[k]);
  // The results are inclusive: pn_rnd_get(n) returns 0..n, so n = 0 gives only 0.
  EXPECT_EQ(pn_rnd_get(ctx, 0), 0u);
  // Mixes outside 0..1 and NaN must still keep every result within range.
  for (double mix : {0.0, 0.3, 1.0, 2.0, -1.0, kNaN}) {
    pn_rnd_reset(ctx, mix);
    for (uint32_t n : {1u, 7u, 1000u, 262144u, 1000000u, 0x7FFFFFFFu}) {
      for (int k = 0; k < 200; k++) ASSERT_LE(pn_rnd_get(ctx, n), n) << mix << " " << n;
    }
  }
  // Mix 1 draws on the congruential state alone: the same numbers whatever
  // the multiplicative state did.
  pn_rnd_reset(ctx, 1.0);
  uint32_t a = pn_rnd_get(ctx, 5000);
  pn_rnd_reset(ctx, 1.0);
  ctx->s2 = 12345;
  EXPECT_EQ(pn_rnd_get(ctx, 5000), a);
}

TEST_F(Pindle, TerrainEdgeCases) {
  PnSurface* s = surface(16, 8);
  pattern(s);
  // No octaves, so only the base height remains: 3.0 at 256 per unit is 768 on every pixel, down
  // to the last row.
  pn_perlin_terrain_z(s, 3.0, 0, 0, 0.1, 0, nullptr, 0, PN_O_REPLACE | PN_EXTEND);
  for (int x = 0; x < 16; x++) EXPECT_EQ(at(s, x, 7).z, 768);
  // A zero step never fades: the octaves end after 32.
  const double one[] = {1.0};
  // These calls pass zero steps, huge or NaN offsets and tiny or huge steps. They must finish
  // without hanging or crashing; nothing is checked after them.
  pn_perlin_terrain_z(s, 0, 0, 0, 0, 0, one, 1, PN_BILINEAR | PN_EXTEND);
  pn_perlin_terrain_z(s, 0, 1e300, kNaN, 1e-9, -1e-9, one, 1, PN_BICUBIC | PN_EXTEND);
  pn_perlin_terrain_z(s, 0, 0, 0, 1e300, -1e300, one, 1, PN_NEAREST | PN_EXTEND);
  const double huge[] = {1e12, -1e12, kNaN};
  // Huge and NaN amplitudes and a huge base, combined with multiply, are likewise only required to
  // finish.
  pn_perlin_terrain_z(s, 1e12, 0, 0, 0.3, 0.2, huge, 3, PN_NEAREST | PN_T_CUBIC | PN_O_MUL);
  // dx = 1, dy = 0 at octave 0: one cell per pixel, rows along y; turned by
  // 90 degrees with dx = 0, dy = 1.
  PnSurface* a = surface(8, 8);
  PnSurface* b = surface(8, 8);
  const double amp[] = {100.0};
  pn_perlin_terrain_z(a, 128, 0, 0, 1, 0, amp, 1, PN_NEAREST);
  pn_perlin_terrain_z(b, 128, 0, 0, 0, 1, amp, 1, PN_NEAREST);
  // b's row 0 must equal a's column 0, pixel by pixel.
  for (int c = 0; c < 8; c++) EXPECT_EQ(at(b, c, 0).z, at(a, 0, c).z) << c;
  // Cells one pixel wide: neighbours differ, and a row repeats nothing.
  EXPECT_NE(at(a, 0, 0).z, at(a, 1, 0).z);
}

TEST_F(Pindle, WaterAndFogWorkBelowTheirLevel) {
  PnSurface* s = surface(4, 1);
  // Z values 0, 1000, 2000 and 3000 against a water level of 2000.
  for (int x = 0; x < 4; x++) pn_set_pixel(s, x, 0, px(200, 100, 0, 0, 512, 1000 * x));
  // Factor 128 of 256 lifts pixels below the level halfway to it: 0 becomes 1000 and 1000 becomes
  // 1500. 2000 and 3000 are not below and stay.
  pn_water_z(s, nullptr, px(0, 0, 0, 0, 0, 2000), 128);
  EXPECT_EQ(at(s, 0, 0).z, 1000);
  EXPECT_EQ(at(s, 1, 0).z, 1500);
  EXPECT_EQ(at(s, 2, 0).z, 2000);
  EXPECT_EQ(at(s, 3, 0).z, 3000);
  // Factors of 512 or more overshoot the level and saturate at 65535; negative ones push below 0
  // and clamp there. Both pixels follow the sign, even the one already at 30000.
  for (int f : {512, -512, INT32_MAX, INT32_MIN}) {
    PnSurface* t = pn_surface_new(ctx, 3, 1);
    pn_set_pixel(t, 0, 0, px(0, 0, 0, 0, 0, 0));
    pn_set_pixel(t, 1, 0, px(0, 0, 0, 0, 0, 30000));
    pn_water_z(t, nullptr, px(0, 0, 0, 0, 0, 65535), f);
    for (int x = 0; x < 2; x++) EXPECT_EQ(at(t, x, 0).z, f > 0 ? 65535 : 0) << f;
    pn_surface_release(t);
  }
  // On the 4 × 1 surface, −1 hangs off to the left and above, and 5 rows are far too many, so one
  // pixel remains.
  PnRect r{-1, -1, 2, 5};
  pn_water_z(s, &r, px(0, 0, 0, 0, 0, 0), 256);
  EXPECT_TRUE(rect_is(r, 0, 0, 1, 1));
  // Depth 0 acts as 1: 1 more fog per Z unit below the level.
  PnSurface* f = surface(3, 1);
  pn_set_pixel(f, 0, 0, px(0, 0, 0, 0, 0, 1000 - 128));
  pn_set_pixel(f, 1, 0, px(0, 0, 0, 0, 0, 1000 - 300));
  pn_set_pixel(f, 2, 0, px(0, 0, 0, 0, 0, 2000));
  // 128 below the level gives half fog: 255 × 128/256 = 127 for colour and 512 / 2 = 256 for
  // intensity, while Z is kept. 300 below passes full fog and stops there. A pixel above the level
  // is left alone.
  pn_fog(f, nullptr, px(255, 255, 255, 0, 512, 1000), 0);
  EXPECT_TRUE(same(at(f, 0, 0), px(127, 127, 127, 0, 256, 872)));
  EXPECT_TRUE(same(at(f, 1, 0), px(255, 255, 255, 0, 512, 700)));
  EXPECT_TRUE(same(at(f, 2, 0), px(0, 0, 0, 0, 0, 2000)));
  PnSurface* g = surface(1, 1);
  pn_set_pixel(g, 0, 0, px(0, 0, 0, 0, 0, 0));
  // Full fog replaces colour and intensity with the fog's own values (i 0 here) but keeps the
  // pixel's Z of 0.
  pn_fog(g, nullptr, px(10, 20, 30, 0, 0, 40000), 1);  // the product passes 2^31
  EXPECT_TRUE(same(at(g, 0, 0), px(10, 20, 30, 0, 0, 0)));
}

TEST_F(Pindle, ShadowsAndBumpsChangeOnlyWhatTheyShould) {
  PnSurface* s = surface(8, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) pn_set_pixel(s, x, y, px(0, 0, 0, 0, 256, 500));
  uint64_t flat = hash(s);
  // Sun angles of 90, 200 and NaN must change nothing.
  pn_simple_shadow(s, 90, 1, 1, 1);
  pn_simple_shadow(s, 200, 1, 1, 1);
  pn_simple_shadow(s, kNaN, 1, 1, 1);
  EXPECT_EQ(hash(s), flat);
  pn_simple_shadow(s, 30, 1, 1, 1);
  EXPECT_EQ(hash(s), flat);  // flat ground casts no shadow
  // Bump steepness 0 and NaN must also leave a flat surface untouched.
  pn_bump_map(s, 45, 0, 1);
  pn_bump_map(s, 45, kNaN, 1);
  EXPECT_EQ(hash(s), flat);
  // A wall casts a shadow behind it, also with a huge steepness.
  pn_set_pixel(s, 1, 1, px(0, 0, 0, 0, 256, 5000));
  pn_simple_shadow(s, 10, 1, 1, 1e6);
  EXPECT_LT(at(s, 3, 3).i, 256);
  EXPECT_EQ(at(s, 6, 0).i, 256);
  // Rays that climb by the largest drop on a long diagonal: their products
  // pass 64 bits before the clamp.
  PnSurface* long_ray = surface(3000, 3000);
  // Only the final corner is checked: with huge values in both directions the ray must still end
  // in full shadow there.
  pn_simple_shadow(long_ray, -89.9999, 1e300, -1e300, -1e300);
  pn_simple_shadow(long_ray, -89.9999, 1e300, 1e300, 1e300);
  EXPECT_EQ(at(long_ray, 2999, 2999).i, 0);
}

// ---------------------------------------------------------------------------
// Golden pictures

// A 64 × 48 scene built by one operation on a prepared surface.
struct Golden {
  const char* name;
  uint64_t hash;
  // Each draw runs on a surface already holding the background gradient and on a fresh default
  // pipe. It may create helpers through the fixture, which releases them.
  std::function<void(Pindle&, PnSurface*, PnPipe*)> draw;
};

void terrain(PnSurface* s, uint32_t flags) {
  const double amp[] = {60.0, 30.0};
  // Base 100, offsets 0.5 and 0.25, steps 0.07 and 0.02, and two octaves of amplitude 60 and 30,
  // so that the golden terrains differ only in their flags.
  pn_perlin_terrain_z(s, 100, 0.5, 0.25, 0.07, 0.02, amp, 2, flags | PN_DIV2);
}

TEST_F(Pindle, GoldenPictures) {
  const Golden cases[] = {
      {"block", 0x6b4782a8f9aa74c3ull,
       [](Pindle&, PnSurface* s, PnPipe* p) { pn_block(p, s, -5.5, 10.2, 30, 20.7, px(255, 0, 0, 255, 256, 10)); }},
      {"cylinder", 0x192d942b677843bbull,
       [](Pindle&, PnSurface* s, PnPipe* p) { pn_cylinder(p, s, 20.5, 24, 15.3, px(0, 255, 0, 255, 256, 10)); }},
      {"cone", 0xc2ac1c735eba933ull,
       [](Pindle&, PnSurface* s, PnPipe* p) { pn_cone(p, s, 32, 24, 20, 4000, px(200, 100, 0, 255, 256, 100)); }},
      {"beehive", 0xc51a934f2a8f79deull,
       [](Pindle&, PnSurface* s, PnPipe* p) { pn_beehive(p, s, 32, 24, 20, 15, px(200, 200, 0, 255, 256, 100)); }},
      {"dome", 0xf7d4303077e1a875ull,
       [](Pindle&, PnSurface* s, PnPipe* p) { pn_dome(p, s, 60, 40, 20.5, 15, px(0, 100, 200, 255, 256, 100)); }},
      {"dome_rect", 0x59b83c4e6ad8bb74ull,
       [](Pindle&, PnSurface* s, PnPipe* p) {
         pn_dome_rect(p, s, 32.5, 24.5, 12.7, 15, px(90, 0, 200, 255, 256, 100));
       }},
      {"region", 0x13a2af15e17bcd1cull,
       [](Pindle&, PnSurface* s, PnPipe* p) {
         PnRegion* g = pn_region_new();
         pn_region_rect(g, 4.5, 3.25, 30.3, 20.6);
         pn_region_rect(g, 20.75, 15.5, 40, 30);
         pn_fill(p, g, s, px(255, 255, 255, 255, 256, 10));
         pn_region_free(g);
       }},
      {"blit_add", 0xc1ce8fc377459adbull,
       [](Pindle& t, PnSurface* s, PnPipe* p) {
         PnSurface* src = t.surface(20, 20);
         // The cone is drawn while p still has its default modes; only after that does p switch to
         // adding Z and colour.
         pn_cone(p, src, 10, 10, 10, 3000, px(0, 0, 255, 255, 256, 1));
         pn_pipe_z(p, PN_Z_ADD | PN_ZB_ALL, 0);
         pn_pipe_color(p, PN_C_ADD);
         // A separate fresh pipe draws the cylinder, so only the blit below uses the add modes and
         // sums onto the cylinder.
         pn_cylinder(t.pipe(), s, 30, 24, 18, px(120, 0, 0, 255, 256, 500));
         pn_blit(p, src, nullptr, s, 25, 10);
       }},
      {"terrain_bicubic", 0x6e2ecb77f1157e4eull, [](Pindle&, PnSurface* s, PnPipe*) { terrain(s, PN_BICUBIC); }},
      {"terrain_bilinear", 0x2e8ef2fd43cc37feull,
       [](Pindle&, PnSurface* s, PnPipe*) { terrain(s, PN_BILINEAR | PN_T_PCUBIC); }},
      {"terrain_nearest", 0x59dc89750d31c031ull,
       [](Pindle&, PnSurface* s, PnPipe*) { terrain(s, PN_NEAREST | PN_O_ADD); }},
      {"water_fog", 0xb0cdbb92bf37aee4ull,
       [](Pindle&, PnSurface* s, PnPipe*) {
         terrain(s, PN_ADAPTIVE);
         pn_water_z(s, nullptr, px(0, 0, 0, 0, 0, 25600), 200);
         pn_fog(s, nullptr, px(200, 200, 255, 0, 256, 25600), 4);
       }},
      {"shadow", 0x5be5a5fbad400b84ull,
       [](Pindle&, PnSurface* s, PnPipe*) {
         terrain(s, PN_BICUBIC);
         pn_simple_shadow(s, 30, 4, 0.5, 2);
         pn_apply_intensity(s);
       }},
      {"bump", 0xe47d6596903dfafaull,
       [](Pindle&, PnSurface* s, PnPipe*) {
         terrain(s, PN_BICUBIC);
         pn_bump_map(s, 40, 8, 1);
         pn_apply_intensity(s);
       }},
  };
  for (const Golden& c : cases) {
    PnSurface* s = surface(64, 48);
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++) pn_set_pixel(s, x, y, px(40 + x, 60, 40 + 2 * y, 255, 256, 0));
    PnPipe* p = pipe();
    c.draw(*this, s, p);
    save(c.name, s);
    // On a mismatch the new hash is printed in hex, ready to record once the picture has been
    // checked.
    EXPECT_EQ(hash(s), c.hash) << c.name << " 0x" << std::hex << hash(s);
  }
}

// A 32-bit buffer with a guard band all round: display operations may
// write inside the clipping rectangle (or the buffer) only.
struct Buffer {
  int w, h;
  std::vector<uint8_t> bytes;
  PnTarget t;
  Buffer(int w_, int h_, bool alpha, PnRect clip)
      : w(w_), h(h_), bytes(static_cast<size_t>((w_ + 8) * (h_ + 8) * 4), 0xAB) {
    t.pitch = (w + 8) * 4;
    // Four guard rows down and 16 bytes (four 4-byte pixels) in, so t.pixels is pixel (0, 0) of
    // the w × h area.
    t.pixels = bytes.data() + 4 * t.pitch + 16;
    t.w = w;
    t.h = h;
    t.bytes = 4;
    // Byte order is blue, green, red, then alpha or −1 for none. The alpha byte is written only
    // when the case asks for it.
    t.r = 2, t.g = 1, t.b = 0, t.a = alpha ? 3 : -1;
    t.clip = clip;
    // Only the w × h area is zeroed; the band keeps 0xAB.
    for (int y = 0; y < h; y++) memset(t.pixels + y * t.pitch, 0, static_cast<size_t>(w) * 4);
  }
  const uint8_t* pixel(int x, int y) const { return t.pixels + y * t.pitch + x * 4; }
  // Checks every pixel of the four-pixel band around w × h. Clipping within the buffer is checked
  // elsewhere by reading single pixels.
  bool guard_intact() const {
    for (int y = -4; y < h + 4; y++)
      for (int x = -4; x < w + 4; x++) {
        bool inside = x >= 0 && y >= 0 && x < w && y < h;
        if (!inside && memcmp(t.pixels + y * t.pitch + x * 4, "\xAB\xAB\xAB\xAB", 4) != 0) return false;
      }
    return true;
  }
  uint64_t hash() const {
    uint64_t v = 1469598103934665603ull;
    // Only the w × h area is hashed, row by row through the pitch, from the same start value as
    // the surface hash.
    for (int y = 0; y < h; y++) v = hash_bytes(pixel(0, y), static_cast<size_t>(w) * 4, v);
    return v;
  }
  void save(const std::string& name) const {
    write_png(name, w, h, [this](int x, int y, uint8_t* c) {
      const uint8_t* p = pixel(x, y);
      // Bytes 2, 1, 0 are red, green and blue, as set in the constructor.
      c[0] = p[2], c[1] = p[1], c[2] = p[0];
    });
  }
};

TEST_F(Pindle, GoldenDisplays) {
  PnSurface* s = surface(64, 48);
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) pn_set_pixel(s, x, y, px(60 + 2 * x, 120 + y, 60, 128, 16 * x, 0));
  // Low hills, so that the relief view shows rows behind rows.
  const double amp[] = {12.0, 6.0};
  // The terrain's base and amplitudes are a tenth of the golden ones.
  pn_perlin_terrain_z(s, 12, 0.5, 0.25, 0.07, 0.02, amp, 2, PN_BICUBIC | PN_DIV2);
  pn_bump_map(s, 40, 2, 1);
  struct Case {
    const char* name;
    uint64_t hash;
    int w, h;
    PnRect clip;
    bool alpha;
    std::function<void(const PnTarget&)> show;
  };
  // Each case lists the buffer size, the clip rectangle, whether the target has alpha, and the
  // call that draws the surface into it.
  const Case cases[] = {
      {"show_flat",
       0xcc5da6919beeda83ull,
       64,
       48,
       {0, 0, 64, 48},
       false,
       [s](const PnTarget& t) { pn_blit_target(s, t, false); }},
      {"show_blend",
       0x2541b6f2e0c3db73ull,
       64,
       48,
       {8, 4, 40, 30},
       false,
       [s](const PnTarget& t) { pn_blit_target(s, t, true); }},
      {"show_alpha",
       0xcaf96df53a3fc83ull,
       64,
       48,
       {0, 0, 64, 48},
       true,
       [s](const PnTarget& t) { pn_blit_target(s, t, true); }},
      {"show_relief",
       0xb04eb1eeb0755f2full,
       64,
       64,
       {0, 0, 64, 64},
       false,
       [s](const PnTarget& t) { pn_render3d_target(s, t, 45); }},
      {"show_relief_clip",
       0xaf09ebc1baa597f5ull,
       80,
       30,
       {10, 5, 40, 20},
       false,
       [s](const PnTarget& t) { pn_render3d_target(s, t, 20); }},
      {"show_graph",
       0x5138847b39f9575cull,
       64,
       64,
       {0, 0, 64, 64},
       false,
       [s](const PnTarget& t) { pn_graph_target(s, t, 8); }},
      {"show_z",
       0x356c0ae77d7e1597ull,
       64,
       48,
       {0, 0, 64, 48},
       false,
       [s](const PnTarget& t) { pn_z_target(s, t, 1); }},
      {"show_i", 0x49ab6808185ffb7dull, 64, 48, {0, 0, 64, 48}, false, [s](const PnTarget& t) { pn_i_target(s, t); }},
  };
  for (const Case& c : cases) {
    // A fresh guarded buffer for each case, so no display sees the previous case's pixels.
    Buffer b(c.w, c.h, c.alpha, c.clip);
    c.show(b.t);
    b.save(c.name);
    EXPECT_TRUE(b.guard_intact()) << c.name;
    EXPECT_EQ(b.hash(), c.hash) << c.name << " 0x" << std::hex << b.hash();
  }
}

TEST_F(Pindle, ReliefViewGeometry) {
  // At 90 degrees heights do not matter: Pindle row r is screen row r.
  PnSurface* s = surface(4, 6);
  // Red steps by 10 per row, and Z rises steeply with x, so if heights did count the rows would
  // shift.
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 4; x++) pn_set_pixel(s, x, y, px(10 * y, 0, 0, 0, 0, 5000 * x));
  Buffer b(4, 6, false, {0, 0, 4, 6});
  pn_render3d_target(s, b.t, 90);
  // Each row is then blended into the one below with weight 0, which
  // darkens it by 1/256.
  for (int y = 0; y < 6; y++) EXPECT_EQ(b.pixel(2, y)[2], 10 * y * 255 / 256) << y;
  // A voxel rising far above a short screen is clipped at row 0, not
  // skipped; nothing is written below the screen or outside the clip.
  PnSurface* tall = surface(6, 40);
  // Every pixel is red at height 0 except one at maximum height in the last row.
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 6; x++) pn_set_pixel(tall, x, y, px(200, 0, 0, 0, 0, x == 3 && y == 39 ? 65535 : 0));
  // The clip spans columns 1..4 and rows 2..7 of a 6 × 10 buffer.
  Buffer c(6, 10, false, {1, 2, 4, 6});
  pn_render3d_target(tall, c.t, 0);
  EXPECT_TRUE(c.guard_intact());
  // Row 2 is the clip's top row: the tall voxel appears there, cut off by the clip, instead of
  // vanishing.
  EXPECT_EQ(c.pixel(3, 2)[2], 200);
  EXPECT_EQ(c.pixel(0, 5)[2], 0);  // left of the clip: no sky either
  EXPECT_EQ(c.pixel(1, 1)[2], 0);  // above it
  // Negative, large, NaN and huge angles must all keep to the buffer.
  for (double angle : {-400.0, 135.0, 180.0, kNaN, 1e300}) {
    Buffer d(6, 10, false, {0, 0, 6, 10});
    pn_render3d_target(tall, d.t, angle);
    EXPECT_TRUE(d.guard_intact()) << angle;
  }
  // Heights scaled past 65535 show magenta; a negative scale writes nothing.
  PnSurface* z = surface(2, 1);
  pn_set_pixel(z, 0, 0, px(0, 0, 0, 0, 0, 60000));
  Buffer e(2, 1, false, {0, 0, 2, 1});
  pn_z_target(z, e.t, INT32_MAX);
  EXPECT_EQ(e.pixel(0, 0)[2], 255);
  EXPECT_EQ(e.pixel(0, 0)[1], 0);
  Buffer f(2, 1, false, {0, 0, 2, 1});
  // A negative Z scale, and a graph scale of 0, both leave blue at 0 in the first pixel.
  pn_z_target(z, f.t, -1);
  pn_graph_target(z, f.t, 0);
  EXPECT_EQ(f.pixel(0, 0)[0], 0);
  // The largest graph scale still writes nothing outside the buffer.
  pn_graph_target(z, f.t, INT32_MAX);
  EXPECT_TRUE(f.guard_intact());
}

}  // namespace
