// The PNG writer. libpng reports errors by longjmp back to the setjmp in
// write_png, so that function and the ones it calls hold nothing with a
// destructor; the conversion that must undo changes to the caller's surface
// happens before it, in png_save.
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What write_png needs, all of it made before libpng starts.
struct PngJob {
  SDL_RWops* dst;
  SDL_Surface* pixels;  // the source itself, or the converted copy
  int flags;
  bool palette;
  bool alpha;
  png_bytep* rows;
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* dst = static_cast<SDL_RWops*>(png_get_io_ptr(png));
  // A short count is a failed write (a full disk): the file would be cut.
  if (SDL_RWwrite(dst, data, 1, static_cast<int>(length)) != static_cast<int>(length)) png_error(png, "short write");
}

void flush_bytes(png_structp) {}

bool in_png_order(const SDL_PixelFormat* f) {
  if (f->Rmask != 0xFF || f->Gmask != 0xFF00 || f->Bmask != 0xFF0000) return false;
  if (f->BytesPerPixel == 3) return f->Amask == 0;
  return f->BytesPerPixel == 4 && f->Amask == 0xFF000000;
}

void set_compression(png_structp png, int flags) {
  int level = flags & kPngCompressionMask;
  if (level == 0) {
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_level(png, 0);
  } else if (level == kPngCompressDefault) {
    png_set_compression_level(png, -1);
  } else {
    png_set_compression_level(png, level > 9 ? 9 : level);
  }
}

// The palette and, with a colour key, its transparency. SDL keeps the key
// as it was given: only its low byte can name an entry of an 8-bit
// surface, and a key past the palette names none (libpng would drop a
// chunk longer than the palette, and key + 1 can overflow).
void set_palette(png_structp png, png_infop info, const SDL_Surface* s, png_color* colors, png_byte* trans) {
  const SDL_Palette* palette = s->format->palette;
  int count = palette ? palette->ncolors : 0;
  if (count > 256) count = 256;
  for (int i = 0; i < count; i++) colors[i] = {palette->colors[i].r, palette->colors[i].g, palette->colors[i].b};
  png_set_PLTE(png, info, colors, count);
  if (!(s->flags & SDL_SRCCOLORKEY)) return;
  Uint32 key = s->format->colorkey & 0xFF;
  if (key >= static_cast<Uint32>(count)) return;
  for (Uint32 i = 0; i < key; i++) trans[i] = 255;
  trans[key] = 0;
  png_set_tRNS(png, info, trans, static_cast<int>(key) + 1, nullptr);
}

int write_png(const PngJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!png) {
    SDL_SetError("Couldn't allocate memory for PNG file");
    return -1;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    SDL_SetError("Couldn't allocate image information for PNG file");
    return -1;
  }
  SDL_Surface* s = job.pixels;
  png_color colors[256];
  png_byte trans[256];
  // Changed after setjmp and read after the jump back.
  volatile bool locked = false;
  if (setjmp(png_jmpbuf(png))) {
    if (locked) SDL_UnlockSurface(s);
    png_destroy_write_struct(&png, &info);
    SDL_SetError("Unknown error writing PNG");
    return -1;
  }
  png_set_write_fn(png, job.dst, write_bytes, flush_bytes);
  set_compression(png, job.flags);
  int type = job.palette ? PNG_COLOR_TYPE_PALETTE : job.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, s->w, s->h, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (job.palette) set_palette(png, info, s, colors, trans);
  png_write_info(png, info);
  if (SDL_MUSTLOCK(s)) {
    if (SDL_LockSurface(s) != 0) png_error(png, "lock");
    locked = true;
  }
  for (int i = 0; i < s->h; i++) {
    int at = (job.flags & kPngUpsideDown) ? s->h - 1 - i : i;
    job.rows[at] = static_cast<png_bytep>(s->pixels) + static_cast<ptrdiff_t>(i) * s->pitch;
  }
  png_write_image(png, job.rows);
  if (locked) SDL_UnlockSurface(s);
  locked = false;
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

// The surface's alpha and colour key, switched off so that a blit copies
// its pixels as they are, and put back exactly as they were.
struct BlitSettings {
  SDL_Surface* s;
  Uint32 flags;
  Uint8 alpha;
  Uint32 key;

  explicit BlitSettings(SDL_Surface* surface)
      : s(surface), flags(surface->flags), alpha(surface->format->alpha), key(surface->format->colorkey) {
    if (flags & SDL_SRCALPHA) SDL_SetAlpha(s, 0, 255);
    if (flags & SDL_SRCCOLORKEY) SDL_SetColorKey(s, 0, 0);
  }
  ~BlitSettings() {
    if (flags & SDL_SRCALPHA) SDL_SetAlpha(s, SDL_SRCALPHA | (flags & SDL_RLEACCEL), alpha);
    if (flags & SDL_SRCCOLORKEY) SDL_SetColorKey(s, SDL_SRCCOLORKEY | (flags & SDL_RLEACCEL), key);
  }
  BlitSettings(const BlitSettings&) = delete;
  BlitSettings& operator=(const BlitSettings&) = delete;
};

// A copy of the surface with R, G, B(, A) bytes, or null with the error set.
SDL_Surface* convert(SDL_Surface* src, bool alpha) {
  SDL_Surface* temp = SDL_CreateRGBSurface(SDL_SWSURFACE, src->w, src->h, alpha ? 32 : 24, 0xFF, 0xFF00, 0xFF0000,
                                           alpha ? 0xFF000000 : 0);
  if (!temp) {
    SDL_SetError("Couldn't allocate temp surface");
    return nullptr;
  }
  BlitSettings unblended(src);
  SDL_Rect all{0, 0, static_cast<Uint16>(src->w), static_cast<Uint16>(src->h)};
  if (SDL_BlitSurface(src, &all, temp, nullptr) < 0) {
    SDL_FreeSurface(temp);
    SDL_SetError("Couldn't blit surface to temp surface");
    return nullptr;
  }
  return temp;
}

}  // namespace

int png_save(SDL_RWops* dst, SDL_Surface* surface, int flags) {
  if (!dst || !surface) {
    SDL_SetError("Nothing to write");
    return -1;
  }
  // One more than needed: malloc(0) may answer null for an empty surface,
  // which libpng then refuses with its own error.
  auto* rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * (static_cast<size_t>(surface->h) + 1)));
  if (!rows) {
    SDL_SetError("Couldn't allocate memory for rowpointers");
    return -1;
  }
  PngJob job{dst, surface, flags, surface->format->BitsPerPixel == 8, surface->format->Amask != 0, rows};
  SDL_Surface* temp = nullptr;
  if (!job.palette && !in_png_order(surface->format)) {
    temp = convert(surface, job.alpha);
    if (!temp) {
      free(rows);
      return -1;
    }
    job.pixels = temp;
  }
  int result = write_png(job);
  if (temp) SDL_FreeSurface(temp);
  free(rows);
  return result;
}

int png_save_file(const char* file, SDL_Surface* surface, int flags) {
  // SDL 1.2's file stream ignores what fclose says, and a full disk often
  // only shows when the buffer is flushed: the file is ours to close.
  FILE* fp = fopen(file, "wb");
  if (!fp) {
    SDL_SetError("Couldn't open %s: %s", file, strerror(errno));
    return -1;
  }
  SDL_RWops* dst = SDL_RWFromFP(fp, 0);
  if (!dst) {
    fclose(fp);
    return -1;
  }
  int result = png_save(dst, surface, flags);
  SDL_RWclose(dst);
  if (fflush(fp) != 0 && result == 0) {
    SDL_SetError("Error writing %s: %s", file, strerror(errno));
    result = -1;
  }
  if (fclose(fp) != 0 && result == 0) {
    SDL_SetError("Error writing %s: %s", file, strerror(errno));
    result = -1;
  }
  return result;
}
