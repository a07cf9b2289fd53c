// The PNG writer without the runtime: every kind of surface written and read
// back pixel for pixel twice, by SDL_image and by the small decoder below,
// which reads the chunks and inflates with zlib itself, so that the writer
// is not only checked against the library it was built with. Then the
// palette's transparency, the settings a save must leave alone, the flags,
// and the writes that fail.
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "png_writer.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Decoded {
  std::string error;  // empty when the file was read
  int width = 0, height = 0, color_type = -1;
  int zlib_level_class = -1;  // FLEVEL of the zlib header: 0 fastest ... 3 best
  std::vector<uint8_t> palette, trns;
  std::vector<uint8_t> filters;  // each row's filter type
  std::vector<uint8_t> pixels;   // unfiltered, width * channels bytes a row
  int channels() const { return color_type == 6 ? 4 : color_type == 2 ? 3 : 1; }
  // Pixel (x, y) as R, G, B, A.
  std::vector<uint8_t> rgba(int x, int y) const {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * channels()];
    if (color_type == 3) {
      uint8_t a = *p < trns.size() ? trns[*p] : 255;
      return {palette[*p * 3], palette[*p * 3 + 1], palette[*p * 3 + 2], a};
    }
    return {p[0], p[1], p[2], color_type == 6 ? p[3] : uint8_t{255}};
  }
};

uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// 8-bit, not interlaced: what the writer makes.
Decoded decode(const std::vector<uint8_t>& file) {
  Decoded d;
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (file.size() < 8 || memcmp(file.data(), kSignature, 8) != 0) return d.error = "signature", d;
  std::vector<uint8_t> idat;
  bool ended = false;
  for (size_t at = 8; !ended;) {
    if (at + 12 > file.size()) return d.error = "truncated chunk", d;
    uint32_t length = be32(&file[at]);
    if (at + 12 + length > file.size()) return d.error = "truncated chunk", d;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = type + 4;
    if (crc32(crc32(0, nullptr, 0), type, length + 4) != be32(data + length)) return d.error = "crc", d;
    std::string name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      d.width = static_cast<int>(be32(data));
      d.height = static_cast<int>(be32(data + 4));
      if (data[8] != 8 || data[12] != 0) return d.error = "depth or interlace", d;
      d.color_type = data[9];
    } else if (name == "PLTE") {
      d.palette.assign(data, data + length);
    } else if (name == "tRNS") {
      d.trns.assign(data, data + length);
    } else if (name == "IDAT") {
      idat.insert(idat.end(), data, data + length);
    } else if (name == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (idat.size() < 2) return d.error = "no image data", d;
  d.zlib_level_class = idat[1] >> 6;
  size_t row = static_cast<size_t>(d.width) * d.channels();
  std::vector<uint8_t> raw((row + 1) * d.height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, idat.data(), idat.size()) != Z_OK || raw_size != raw.size()) {
    return d.error = "inflate", d;
  }
  int bpp = d.channels();
  d.pixels.assign(row * d.height, 0);
  for (int y = 0; y < d.height; y++) {
    const uint8_t* in = &raw[y * (row + 1)];
    uint8_t* out = &d.pixels[y * row];
    const uint8_t* up = y > 0 ? out - row : nullptr;
    d.filters.push_back(in[0]);
    for (size_t i = 0; i < row; i++) {
      int a = i >= static_cast<size_t>(bpp) ? out[i - bpp] : 0, b = up ? up[i] : 0;
      int c = up && i >= static_cast<size_t>(bpp) ? up[i - bpp] : 0;
      int x = in[1 + i];
      switch (in[0]) {
        case 0: break;
        case 1: x += a; break;
        case 2: x += b; break;
        case 3: x += (a + b) / 2; break;
        case 4: x += paeth(a, b, c); break;
        default: return d.error = "filter", d;
      }
      out[i] = static_cast<uint8_t>(x);
    }
  }
  return d;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return bytes;
}

std::vector<uint8_t> rgba_of(SDL_Surface* s, int x, int y) {
  const uint8_t* p = static_cast<uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
  Uint32 pixel = 0;
  memcpy(&pixel, p, s->format->BytesPerPixel);
  Uint8 r, g, b, a;
  SDL_GetRGBA(pixel, s->format, &r, &g, &b, &a);
  return {r, g, b, a};
}

// A pattern that differs in every channel from pixel to pixel.
void paint(SDL_Surface* s) {
  for (int y = 0; y < s->h; y++) {
    for (int x = 0; x < s->w; x++) {
      Uint32 pixel = SDL_MapRGBA(s->format, static_cast<Uint8>(x * 40 + 7), static_cast<Uint8>(y * 50 + 3),
                                 static_cast<Uint8>(x * y * 9 + 100), static_cast<Uint8>(255 - x * 30 - y));
      uint8_t* p = static_cast<uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
      memcpy(p, &pixel, s->format->BytesPerPixel);
    }
  }
}

class PngWriterTest : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char pattern[] = "/tmp/trinx-png-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

  std::string path(const char* name) const { return dir + "/" + name; }

  Decoded save_and_decode(SDL_Surface* s, int flags, const char* name = "t.png") {
    EXPECT_EQ(png_save_file(path(name).c_str(), s, flags), 0) << SDL_GetError();
    return decode(read_file(path(name)));
  }
};

struct Format {
  const char* what;
  int depth;
  Uint32 r, g, b, a;
  int color_type;  // what the file must say
};

TEST_F(PngWriterTest, EveryFormatRoundTripsThroughBothReaders) {
  const Format formats[] = {
      {"RGBA in file order (written directly)", 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, 6},
      {"ARGB, red in the third byte (converted)", 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 6},
      {"RGB in file order (written directly)", 24, 0xFF, 0xFF00, 0xFF0000, 0, 2},
      {"BGR (converted)", 24, 0xFF0000, 0xFF00, 0xFF, 0, 2},
      {"32 bits without alpha (converted to RGB)", 32, 0xFF, 0xFF00, 0xFF0000, 0, 2},
      {"16 bits 565 (converted)", 16, 0xF800, 0x7E0, 0x1F, 0, 2},
      {"8 bits with a palette", 8, 0, 0, 0, 0, 3},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.what);
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, 5, 4, f.depth, f.r, f.g, f.b, f.a);
    ASSERT_NE(s, nullptr);
    paint(s);
    Decoded d = save_and_decode(s, kPngCompressDefault);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.width, 5);
    EXPECT_EQ(d.height, 4);
    EXPECT_EQ(d.color_type, f.color_type);
    SDL_Surface* back = IMG_Load(path("t.png").c_str());
    ASSERT_NE(back, nullptr) << IMG_GetError();
    // Channels narrower than 8 bits are compared on the bits they have:
    // SDL's conversion and its colour lookup widen them differently.
    const SDL_PixelFormat* pf = s->format;
    const Uint8 loss[4] = {pf->Rloss, pf->Gloss, pf->Bloss, 0};
    auto kept = [&](std::vector<uint8_t> c) {
      for (int i = 0; i < 4; i++) c[i] = static_cast<uint8_t>(c[i] >> loss[i]);
      return c;
    };
    for (int y = 0; y < 4; y++) {
      for (int x = 0; x < 5; x++) {
        std::vector<uint8_t> want = kept(rgba_of(s, x, y));
        EXPECT_EQ(kept(d.rgba(x, y)), want) << x << "," << y;
        EXPECT_EQ(kept(rgba_of(back, x, y)), want) << x << "," << y;
      }
    }
    SDL_FreeSurface(back);
    SDL_FreeSurface(s);
  }
}

TEST_F(PngWriterTest, ColourKeyBecomesTransparencyOfItsEntryOnly) {
  struct Case {
    Uint32 key;
    size_t entries;  // of the tRNS chunk; 0: none
  } cases[] = {
      {3, 4},
      {0, 1},
      // SDL keeps keys as given: only the low byte names an entry.
      {300, 45},
      {0xFFFFFFFF, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, 3, 2, 8, 0, 0, 0, 0);
    ASSERT_EQ(SDL_SetColorKey(s, SDL_SRCCOLORKEY, c.key), 0);
    Decoded d = save_and_decode(s, 0);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.trns.size(), c.entries);
    for (size_t i = 0; i + 1 < d.trns.size(); i++) EXPECT_EQ(d.trns[i], 255);
    EXPECT_EQ(d.trns.back(), 0);
    EXPECT_EQ(d.palette.size(), 256u * 3);
    SDL_FreeSurface(s);
  }
  SDL_Surface* plain = SDL_CreateRGBSurface(SDL_SWSURFACE, 3, 2, 8, 0, 0, 0, 0);
  EXPECT_TRUE(save_and_decode(plain, 0).trns.empty());
  SDL_FreeSurface(plain);
}

// Conversion must copy pixels as they are, and give the surface back with
// its alpha and key as they were, also when the copy fails.
TEST_F(PngWriterTest, SurfaceSettingsSurviveSavingAndAKeyedColourIsWritten) {
  SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 2, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  SDL_FillRect(s, nullptr, 0x123456);
  SDL_Rect keyed{0, 0, 2, 1};
  SDL_FillRect(s, &keyed, 0xFF00FF);
  ASSERT_EQ(SDL_SetColorKey(s, SDL_SRCCOLORKEY, 0xFF00FF), 0);
  ASSERT_EQ(SDL_SetAlpha(s, SDL_SRCALPHA, 77), 0);
  Decoded d = save_and_decode(s, 0);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.rgba(0, 0), (std::vector<uint8_t>{255, 0, 255, 255}));
  EXPECT_EQ(d.rgba(3, 1), (std::vector<uint8_t>{0x12, 0x34, 0x56, 255}));
  auto settled = [&] {
    EXPECT_EQ(s->flags & (SDL_SRCALPHA | SDL_SRCCOLORKEY), Uint32{SDL_SRCALPHA | SDL_SRCCOLORKEY});
    EXPECT_EQ(s->format->alpha, 77);
    EXPECT_EQ(s->format->colorkey, 0xFF00FFu);
  };
  settled();
  // SDL refuses to blit from a locked surface: the conversion fails.
  ASSERT_EQ(SDL_LockSurface(s), 0);
  EXPECT_EQ(png_save_file(path("locked.png").c_str(), s, 0), -1);
  EXPECT_STREQ(SDL_GetError(), "Couldn't blit surface to temp surface");
  SDL_UnlockSurface(s);
  settled();
  SDL_FreeSurface(s);
}

TEST_F(PngWriterTest, FlagsTurnRowsAndSetTheCompression) {
  SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, 5, 4, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  paint(s);
  Decoded flipped = save_and_decode(s, kPngUpsideDown | kPngCompressDefault);
  ASSERT_EQ(flipped.error, "");
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 5; x++) EXPECT_EQ(flipped.rgba(x, y), rgba_of(s, x, 3 - y));
  }
  struct Case {
    int flags;
    int level_class;  // zlib's FLEVEL: 0 for levels 0 and 1, 2 for the default 6, 3 for 7 to 9
  } cases[] = {{0, 0}, {1, 0}, {9, 3}, {42, 3}, {254, 3}, {255, 2}, {kPngUpsideDown | 9, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Decoded d = save_and_decode(s, c.flags);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.zlib_level_class, c.level_class);
    if (c.flags == 0) {
      EXPECT_EQ(d.filters, std::vector<uint8_t>(4, 0));
    }
  }
  SDL_FreeSurface(s);
}

TEST_F(PngWriterTest, FailedWritesAreFailures) {
  SDL_Surface* small = SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  // Incompressible and larger than the C library's buffer, so that the
  // write callback itself sees the full disk.
  SDL_Surface* big = SDL_CreateRGBSurface(SDL_SWSURFACE, 128, 128, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  auto* p = static_cast<uint8_t*>(big->pixels);
  for (int i = 0; i < big->pitch * big->h; i++) p[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(png_save_file("/dev/full", small, 0), -1);  // only fflush sees this one
    EXPECT_EQ(png_save_file("/dev/full", big, 0), -1);
    EXPECT_STREQ(SDL_GetError(), "Unknown error writing PNG");
  }
  EXPECT_EQ(png_save_file(path("no/such/dir.png").c_str(), small, 0), -1);

  std::vector<uint8_t> room(100);
  SDL_RWops* rw = SDL_RWFromMem(room.data(), static_cast<int>(room.size()));
  EXPECT_EQ(png_save(rw, small, 0), -1);
  EXPECT_STREQ(SDL_GetError(), "Unknown error writing PNG");
  SDL_RWclose(rw);

  SDL_Surface* empty = SDL_CreateRGBSurface(SDL_SWSURFACE, 0, 0, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  if (empty) {
    EXPECT_EQ(png_save_file(path("empty.png").c_str(), empty, 0), -1);
    SDL_FreeSurface(empty);
  }
  SDL_FreeSurface(big);
  SDL_FreeSurface(small);
}

}  // namespace
