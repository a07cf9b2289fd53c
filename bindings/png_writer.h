// Writes SDL surfaces as PNG files through libpng. Palette surfaces keep
// their palette (and a colour key as transparency); RGB and RGBA surfaces
// whose bytes already run R, G, B(, A) are written from their own pixels;
// every other one goes through a temporary copy in that order. Neither the
// runtime nor the SDL module: tests drive it with plain SDL surfaces.
#pragma once

#include <SDL.h>

// Bits 0 to 7 of the flags: 0 no compression, 1 to 9 zlib's levels (10 to
// 254 act as 9), 255 zlib's default level.
constexpr int kPngCompressionMask = 0xFF;
constexpr int kPngCompressDefault = 255;
// Rows from the bottom one up: OpenGL reads the frame buffer bottom-up.
constexpr int kPngUpsideDown = 0x10000;

// Writes the surface to the stream: 0, or -1 with SDL's error text set.
// Whatever happens, the surface's alpha and colour key settings are as
// they were.
int png_save(SDL_RWops* dst, SDL_Surface* surface, int flags);

// Writes the surface to a new file of that name: 0, or -1 with SDL's error
// text set. Any failed write counts, also one the C library only reports
// when the file is flushed or closed (a full disk): what failed is left as
// far as it got.
int png_save_file(const char* file, SDL_Surface* surface, int flags);
