// The SDL side of the display operations: describes an SDL surface's
// pixels to the core (byte offsets of the channels, its clipping rectangle
// within its size) and holds the lock around the drawing.
#include "pindle_display.h"

#include <algorithm>

namespace {

// The byte offset of a channel mask, or -1 when the channel is not one
// whole byte. SDL's shifts count from the low end of a little-endian pixel.
int byte_of(Uint32 mask, Uint8 shift) {
  if (mask != (Uint32{0xFF} << shift) || shift % 8) return -1;
  return shift / 8;
}

bool describe(SDL_Surface* s, PnTarget* t) {
  const SDL_PixelFormat* f = s->format;
  if (f->BytesPerPixel != 3 && f->BytesPerPixel != 4) return false;
  t->bytes = f->BytesPerPixel;
  t->r = byte_of(f->Rmask, f->Rshift);
  t->g = byte_of(f->Gmask, f->Gshift);
  t->b = byte_of(f->Bmask, f->Bshift);
  t->a = f->Amask ? byte_of(f->Amask, f->Ashift) : -1;
  if (t->r < 0 || t->g < 0 || t->b < 0 || (f->Amask && t->a < 0)) return false;
  t->pixels = static_cast<uint8_t*>(s->pixels);
  t->pitch = s->pitch;
  t->w = s->w;
  t->h = s->h;
  const SDL_Rect& c = s->clip_rect;
  int32_t x0 = std::clamp<int32_t>(c.x, 0, s->w), y0 = std::clamp<int32_t>(c.y, 0, s->h);
  int32_t x1 = std::clamp<int32_t>(c.x + c.w, x0, s->w), y1 = std::clamp<int32_t>(c.y + c.h, y0, s->h);
  t->clip = PnRect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

}  // namespace

PnShown pindle_show(const PnSurface* s, SDL_Surface* sdl, PnShow how, double value) {
  PnTarget t{};
  if (!describe(sdl, &t)) return PnShown::Format;
  if (SDL_LockSurface(sdl) != 0) return PnShown::Lock;
  t.pixels = static_cast<uint8_t*>(sdl->pixels);
  if (t.pixels) {
    switch (how) {
      case PnShow::Flat: pn_blit_target(s, t, value != 0); break;
      case PnShow::Relief: pn_render3d_target(s, t, value); break;
      case PnShow::Graph: pn_graph_target(s, t, pn_int(value)); break;
      case PnShow::Heights: pn_z_target(s, t, pn_int(value)); break;
      case PnShow::Light: pn_i_target(s, t); break;
    }
  }
  SDL_UnlockSurface(sdl);
  return PnShown::Done;
}
