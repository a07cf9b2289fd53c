// The SDL module's video side: the display, Rect, Surface and SurfaceLock,
// blits, fills, pixels, clipping and updates.
//
// An empty Surface (no SDL surface) stands for the display where a
// function takes the display by default (BlitSurface, FillRect,
// SetClipRect). Everything that needs a Surface's own pixels or format
// answers XDEVICECONTROL for it instead of handing SDL a null surface.
#include <sched.h>

#include <cstring>

#include "sdl_module.h"

namespace {

// Neither cast checks the class; every caller here has checked it with sdl_is first, and a new
// caller must do the same.
SDL_Rect* rect_of(const OSK_value* v) { return &static_cast<RectObject*>(v->object)->rect; }
SurfaceObject* surface_of(const OSK_value* v) { return static_cast<SurfaceObject*>(v->object); }

// Null both when no display object exists and when the display object has let go of SDL's surface.
SDL_Surface* display_surface() { return sdl_state.display ? sdl_state.display->surface : nullptr; }

// A Rect or nil (null rectangle: the whole surface).
int rect_arg(OSK_vm* vm, int i, SDL_Rect** out) {
  *out = nullptr;
  // An argument past the end counts as nil, so `*out` stays null and SDL later gets the whole
  // surface.
  if (i >= vm->argc) return XNONE;
  OSK_value* v = osk_arg(vm, i);
  if (v->type == OSK_TNIL) return XNONE;
  if (!sdl_is(v, sdl_state.rect_class)) return XWRONGTYPE;
  *out = rect_of(v);
  return XNONE;
}

// A surface that may stand for the display: nil, absent or an empty
// Surface mean the display (missing answers `none`).
int target_arg(OSK_vm* vm, int i, int none, SDL_Surface** out) {
  // `s` stays null for an absent or nil argument and for an empty Surface, so all three fall
  // through to the display below.
  SDL_Surface* s = nullptr;
  if (i < vm->argc) {
    OSK_value* v = osk_arg(vm, i);
    if (v->type != OSK_TNIL) {
      if (!sdl_is(v, sdl_state.surface_class)) return XWRONGTYPE;
      s = surface_of(v)->surface;
    }
  }
  if (!s) s = display_surface();
  // With no display either, the caller's own code is answered and `*out` is left unwritten; every
  // caller in this file passes XDEVICEWRITE.
  if (!s) return none;
  *out = s;
  return XNONE;
}

// A Surface with pixels of its own.
int own_surface_arg(OSK_vm* vm, int i, SDL_Surface** out) { return sdl_surface_of(osk_arg(vm, i), out); }

// Sizes SDL 1.2 cannot hold: its rectangles are 16-bit, and it computes
// the pixel block's size in an int.
bool size_fits(int32_t w, int32_t h) {
  // The product is taken in 64 bits so the check cannot overflow itself, and 4 is the largest
  // pixel size used. For example, 20000 by 30000 passes the 16-bit test, but 20000 * 30000 * 4 =
  // 2.4e9 exceeds INT32_MAX and is refused.
  return w >= 0 && h >= 0 && w <= 65535 && h <= 65535 && static_cast<int64_t>(w) * h * 4 <= INT32_MAX;
}

// Builds an empty Surface through the class constructor, then installs `s` in it. On failure `s`
// is not taken over and the caller must free it, as convert does.
int new_surface_object(OSK_vm* vm, SDL_Surface* s, OSK_value* result) {
  OSK_value made{};
  if (int code = osk_construct(vm, sdl_state.surface_class, nullptr, 0, &made)) return code;
  surface_of(&made)->surface = s;
  *result = made;
  return XNONE;
}

// The display surface object lets go of SDL's surface and is forgotten.
void drop_display() {
  // The surface is cleared first so that a later destruct of that object sees an empty Surface. It
  // then neither resets the video mode nor frees SDL's display surface.
  if (sdl_state.display) sdl_state.display->surface = nullptr;
  sdl_state.display = nullptr;
}

void restart_video() {
  // Quitting the video subsystem ends the current mode. It is started again at once, with the
  // event thread, so that later SetVideoMode calls find video running.
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTTHREAD);
}

// The one-letter member names of Rect; 0 for anything else.
int member_letter(const OSK_value* key, int* code) {
  // A non-text key answers XWRONGTYPE. Any text key leaves XWRONGINDEX in `code`, so a caller's
  // default case reports "xy" or an unknown letter such as "q" as a wrong index.
  const char* text = osk_value_text(key);
  if (!text) {
    *code = XWRONGTYPE;
    return 0;
  }
  *code = XWRONGINDEX;
  return text[0] && !text[1] ? text[0] : 0;
}

// Same error convention as member_letter, but it matches a whole name.
bool is_member(const OSK_value* key, const char* name, int* code) {
  const char* text = osk_value_text(key);
  if (!text) {
    *code = XWRONGTYPE;
    return false;
  }
  *code = XWRONGINDEX;
  return strcmp(text, name) == 0;
}

// Negative sizes become 0, and larger values keep their low 16 bits: 70000 becomes 70000 - 65536 =
// 4464.
uint16_t size16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v); }

// The surface a pixel function works on, locked when SDL wants it for
// direct access and not locked already by a SurfaceLock.
struct PixelTarget {
  // Filled in by pixel_target.
  SDL_Surface* s = nullptr;
  bool locked_here = false;
  // Unlocks only when pixel_target took the lock itself, so early returns in Plot and GetPixel
  // still unlock. A SurfaceLock's own lock is left alone.
  ~PixelTarget() {
    if (locked_here) SDL_UnlockSurface(s);
  }
};

int pixel_target(const OSK_value* v, PixelTarget* t) {
  // A SurfaceLock already holds SDL's lock, so no second lock is taken. An unlocked one (held
  // null) answers XARGUMENTS, and one whose Surface has since been emptied answers XDEVICECONTROL.
  if (sdl_is(v, sdl_state.lock_class)) {
    SurfaceObject* held = static_cast<SurfaceLockObject*>(v->object)->held;
    if (!held) return XARGUMENTS;
    t->s = held->surface;
    return t->s ? XNONE : XDEVICECONTROL;
  }
  if (!sdl_is(v, sdl_state.surface_class)) return XWRONGTYPE;
  t->s = surface_of(v)->surface;
  if (!t->s) return XDEVICECONTROL;
  // Only surfaces that SDL says need it are locked. If the lock fails, `locked_here` stays false,
  // so the destructor does not unlock.
  if (SDL_MUSTLOCK(t->s)) {
    if (SDL_LockSurface(t->s) != 0) return XDEVICEERROR;
    t->locked_here = true;
  }
  return XNONE;
}

// There is no bounds check: Plot tests against the clip rectangle and GetPixel against the size
// before calling. With a pitch of 2560 and 4 bytes per pixel, (10, 2) is byte 2 * 2560 + 10 * 4 =
// 5160.
uint8_t* pixel_at(SDL_Surface* s, int x, int y) {
  return static_cast<uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
}

void put_pixel(SDL_Surface* s, int x, int y, uint32_t color) {
  uint8_t* p = pixel_at(s, x, y);
  // The color is cut to the surface's pixel size. Any other pixel size writes nothing.
  switch (s->format->BytesPerPixel) {
    case 1: *p = static_cast<uint8_t>(color); break;
    case 2: {
      auto c = static_cast<uint16_t>(color);
      memcpy(p, &c, 2);
      break;
    }
    // Three-byte pixels are written low byte first whatever the host order, and get_pixel reads
    // them back the same way. So GetPixel returns what Plot wrote.
    case 3:
      p[0] = static_cast<uint8_t>(color);
      p[1] = static_cast<uint8_t>(color >> 8);
      p[2] = static_cast<uint8_t>(color >> 16);
      break;
    case 4: memcpy(p, &color, 4); break;
    default: break;
  }
}

uint32_t get_pixel(SDL_Surface* s, int x, int y) {
  const uint8_t* p = pixel_at(s, x, y);
  switch (s->format->BytesPerPixel) {
    case 1: return *p;
    case 2: {
      uint16_t c;
      memcpy(&c, p, 2);
      return c;
    }
    case 3: return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
    case 4: {
      uint32_t c;
      memcpy(&c, p, 4);
      return c;
    }
    // Pixel sizes other than 1 to 4 read as 0.
    default: return 0;
  }
}

// A Rect clipped to the display, empty when nothing of it is on the display.
SDL_Rect clip_to(const SDL_Rect& r, const SDL_Surface* d) {
  // The sums are taken in int, so x + w cannot wrap at 16 bits. Example: on a 640x480 display,
  // {600, -10, 100, 50} gives left 600, top 0, right min(700, 640) = 640 and bottom 40, which is
  // {600, 0, 40, 40}.
  int left = r.x > 0 ? r.x : 0;
  int top = r.y > 0 ? r.y : 0;
  int right = r.x + r.w < d->w ? r.x + r.w : d->w;
  int bottom = r.y + r.h < d->h ? r.y + r.h : d->h;
  // A Rect wholly off the display gives the all-zero rectangle. One touching an edge exactly
  // (right == left) keeps its position with width 0.
  if (right < left || bottom < top) return SDL_Rect{0, 0, 0, 0};
  return SDL_Rect{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(right - left),
                  static_cast<Uint16>(bottom - top)};
}

// `how` builds a new SDL surface from a non-empty Surface. The result is a new Surface object that
// owns it, and on failure to wrap it the converted surface is freed rather than lost.
int convert(OSK_vm* vm, SDL_Surface* (*how)(SDL_Surface*)) {
  SDL_Surface* s;
  if (int code = own_surface_arg(vm, 0, &s)) return code;
  SDL_Surface* converted = how(s);
  if (!converted) return XDEVICEERROR;
  if (int code = new_surface_object(vm, converted, osk_result(vm))) {
    SDL_FreeSurface(converted);
    return code;
  }
  return XNONE;
}

// SetAlpha and SetColorKey: (surface [, flags [, value]]), missing ones 0.
int surface_setting(OSK_vm* vm, int (*set)(SDL_Surface*, Uint32 flags, Uint32 value)) {
  SDL_Surface* s;
  if (int code = own_surface_arg(vm, 0, &s)) return code;
  // Flags and value are cut to unsigned 32 bits, and SDL's negative answer becomes XDEVICEERROR.
  auto flags = static_cast<Uint32>(vm->argc > 1 ? osk_value_to_int(osk_arg(vm, 1)) : 0);
  auto value = static_cast<Uint32>(vm->argc > 2 ? osk_value_to_int(osk_arg(vm, 2)) : 0);
  return set(s, flags, value) < 0 ? XDEVICEERROR : XNONE;
}

}  // namespace

// Lets the module's other files drop the display object without reaching into this file's helpers.
void sdl_forget_display() { drop_display(); }

// `*out` is written even for an empty Surface (null), together with XDEVICECONTROL.
int sdl_surface_of(const OSK_value* v, SDL_Surface** out) {
  if (!sdl_is(v, sdl_state.surface_class)) return XWRONGTYPE;
  *out = surface_of(v)->surface;
  return *out ? XNONE : XDEVICECONTROL;
}

// ---------------------------------------------------------------------------
// Rect

int sdl_rect_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  SDL_Rect r{0, 0, 0, 0};
  // One value copies another Rect, which is also the cast path. Four values are x, y, w, h. No
  // value gives the zero rectangle, and 2, 3 or 5 or more values are refused.
  if (count == 1) {
    if (!sdl_is(&init[0], sdl_state.rect_class)) return XWRONGTYPE;
    r = *rect_of(&init[0]);
  } else if (count == 4) {
    // x and y keep their low 16 bits as signed numbers; sizes go through size16.
    r.x = static_cast<Sint16>(osk_value_to_int(&init[0]));
    r.y = static_cast<Sint16>(osk_value_to_int(&init[1]));
    r.w = size16(osk_value_to_int(&init[2]));
    r.h = size16(osk_value_to_int(&init[3]));
  } else if (count != 0) {
    return XARGUMENTS;
  }
  // The class id passed in is used, not rect_class, so the object is made in the class being
  // constructed.
  auto* o = static_cast<RectObject*>(osk_object_alloc(vm, sizeof(RectObject), classid));
  if (!o) return XMEMORY;
  o->rect = r;
  *result = osk_objref(o);
  return XNONE;
}

int sdl_rect_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  const SDL_Rect& r = static_cast<RectObject*>(self)->rect;
  int code;
  switch (member_letter(key, &code)) {
    case 'x': *result = osk_int(r.x); return XNONE;
    case 'y': *result = osk_int(r.y); return XNONE;
    case 'w': *result = osk_int(r.w); return XNONE;
    case 'h': *result = osk_int(r.h); return XNONE;
    default: return code;
  }
}

int sdl_rect_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  SDL_Rect& r = static_cast<RectObject*>(self)->rect;
  int32_t n = osk_value_to_int(value);
  int code;
  switch (member_letter(key, &code)) {
    case 'x': r.x = static_cast<Sint16>(n); return XNONE;
    case 'y': r.y = static_cast<Sint16>(n); return XNONE;
    // Negative sizes are 0; others keep their low 16 bits.
    case 'w': r.w = size16(n); return XNONE;
    case 'h': r.h = size16(n); return XNONE;
    default: return code;
  }
}

// The cast reuses the one-value copy path, so a source that is not a Rect answers XWRONGTYPE.
int sdl_rect_cast(OSK_vm* vm, OSK_value* source, OSK_value* result, int target) {
  return sdl_rect_construct(vm, target, source, 1, result);
}

// ---------------------------------------------------------------------------
// Surface and SurfaceLock

int sdl_surface_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  SDL_Surface* s = nullptr;
  // No arguments make an empty Surface. Otherwise there are 3 (flags, w, h in the display's
  // format), 4 (plus a depth with built-in masks) or 7/8 (explicit masks, the alpha mask only with
  // 8).
  if (count != 0) {
    if (count != 3 && count != 4 && count != 7 && count != 8) return XARGUMENTS;
    auto flags = static_cast<Uint32>(osk_value_to_int(&init[0]));
    int32_t w = osk_value_to_int(&init[1]);
    int32_t h = osk_value_to_int(&init[2]);
    int depth;
    Uint32 rmask, gmask, bmask, amask = 0;
    if (count == 3) {
      SDL_Surface* d = display_surface();
      // The three-value form copies the display's format, so it needs a display set up by
      // SetVideoMode.
      if (!d) return XDEVICECONTROL;
      depth = d->format->BitsPerPixel;
      rmask = d->format->Rmask;
      gmask = d->format->Gmask;
      bmask = d->format->Bmask;
      amask = d->format->Amask;
    } else {
      depth = osk_value_to_int(&init[3]);
      if (count == 4) {
        // Depths other than these five are refused. Only the 32-bit entry sets an alpha mask; the
        // others keep amask 0.
        switch (depth) {
          case 8: rmask = 0xE0, gmask = 0x1C, bmask = 0x03; break;
          case 15: rmask = 0x7C00, gmask = 0x3E0, bmask = 0x1F; break;
          case 16: rmask = 0xF800, gmask = 0x7E0, bmask = 0x1F; break;
          case 24: rmask = 0xFF, gmask = 0xFF00, bmask = 0xFF0000; break;
          case 32: rmask = 0xFF, gmask = 0xFF00, bmask = 0xFF0000, amask = 0xFF000000; break;
          default: return XARGUMENTS;
        }
      } else {
        rmask = static_cast<Uint32>(osk_value_to_int(&init[4]));
        gmask = static_cast<Uint32>(osk_value_to_int(&init[5]));
        bmask = static_cast<Uint32>(osk_value_to_int(&init[6]));
        if (count == 8) amask = static_cast<Uint32>(osk_value_to_int(&init[7]));
      }
    }
    // Checked before SDL sees the sizes, which also refuses negative ones.
    if (!size_fits(w, h)) return XDEVICEERROR;
    s = SDL_CreateRGBSurface(flags, w, h, depth, rmask, gmask, bmask, amask);
    if (!s) return XDEVICEERROR;
  }
  auto* o = static_cast<SurfaceObject*>(osk_object_alloc(vm, sizeof(SurfaceObject), classid));
  // The SDL surface is freed if the object cannot be allocated, so nothing is left without an
  // owner.
  if (!o) {
    if (s) SDL_FreeSurface(s);
    return XMEMORY;
  }
  o->surface = s;
  *result = osk_objref(o);
  return XNONE;
}

int sdl_surface_destruct(OSK_object* self) {
  auto* o = static_cast<SurfaceObject*>(self);
  // An empty Surface holds nothing to let go.
  if (!o->surface) return XNONE;
  // SDL owns the display surface, so it is not freed here. The module's display pointer is cleared
  // instead, and the video mode is reset while video still runs.
  if (o == sdl_state.display) {
    // Without video, SDL_SetVideoMode would start it again.
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_SetVideoMode(0, 0, 0, 0);
    sdl_state.display = nullptr;
  } else {
    SDL_FreeSurface(o->surface);
  }
  // Nulled so that a lock still pointing here, or a repeated destruct, finds an empty Surface.
  o->surface = nullptr;
  return XNONE;
}

int sdl_surface_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  SDL_Surface* s = static_cast<SurfaceObject*>(self)->surface;
  int code;
  int letter = member_letter(key, &code);
  // The key is checked before emptiness, so a bad key reports its own code even on an empty
  // Surface.
  if (letter != 'w' && letter != 'h') return code;
  if (!s) return XDEVICECONTROL;
  *result = osk_int(letter == 'w' ? s->w : s->h);
  return XNONE;
}

int sdl_lock_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  // Exactly one Surface with pixels of its own can be locked.
  if (count != 1) return XARGUMENTS;
  if (!sdl_is(&init[0], sdl_state.surface_class)) return XWRONGTYPE;
  SurfaceObject* target = surface_of(&init[0]);
  if (!target->surface) return XDEVICECONTROL;
  // Allocating before retaining means a failed allocation leaves no extra reference on the
  // Surface.
  auto* o = static_cast<SurfaceLockObject*>(osk_object_alloc(vm, sizeof(SurfaceLockObject), classid));
  if (!o) return XMEMORY;
  // The lock keeps its Surface alive until unlock releases this reference.
  osk_object_retain(target);
  o->held = target;
  SDL_LockSurface(target->surface);
  *result = osk_objref(o);
  return XNONE;
}

namespace {

void unlock(SurfaceLockObject* lock) {
  SurfaceObject* held = lock->held;
  if (!held) return;
  // `held` is cleared first, so UnlockSurface followed by the lock's destruct unlocks and releases
  // only once.
  lock->held = nullptr;
  // The display may have gone (or changed) since: SDL keeps a lock count
  // per surface, so unlocking the new one does nothing.
  if (held->surface) SDL_UnlockSurface(held->surface);
  // The release comes last, because it may destroy the Surface and free the SDL surface that was
  // just unlocked.
  osk_object_release(held);
}

}  // namespace

int sdl_lock_destruct(OSK_object* self) {
  unlock(static_cast<SurfaceLockObject*>(self));
  return XNONE;
}

int sdl_lock_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  int code;
  // "s" is the only member.
  if (!is_member(key, "s", &code)) return code;
  SurfaceObject* held = static_cast<SurfaceLockObject*>(self)->held;
  // Answers a new reference to the locked Surface, or nil once the lock has been undone.
  if (held) {
    osk_object_retain(held);
    *result = osk_objref(held);
  } else {
    *result = osk_nil();
  }
  return XNONE;
}

// ---------------------------------------------------------------------------
// Functions

int sdl_GetVideoInfo(OSK_vm* vm) {
  const SDL_VideoInfo* info = SDL_GetVideoInfo();
  if (!info) return XDEVICECONTROL;
  OSK_table* t = osk_table_new(vm);
  if (!t) return XMEMORY;
  // The first failing store stops the rest, and the half-filled table is then released rather than
  // returned.
  int code = XNONE;
  const struct {
    const char* name;
    bool value;
  } flags[] = {{"hw_available", info->hw_available != 0}, {"wm_available", info->wm_available != 0},
               {"blit_hw", info->blit_hw != 0},           {"blit_hw_CC", info->blit_hw_CC != 0},
               {"blit_hw_A", info->blit_hw_A != 0},       {"blit_sw", info->blit_sw != 0},
               {"blit_sw_CC", info->blit_sw_CC != 0},     {"blit_sw_A", info->blit_sw_A != 0},
               {"blit_fill", info->blit_fill != 0}};
  for (const auto& f : flags) {
    if (!code) code = sdl_store(t, f.name, osk_bool(f.value));
  }
  // Copied as int32, so very large memory sizes wrap.
  if (!code) code = sdl_store(t, "video_mem", osk_int(static_cast<int32_t>(info->video_mem)));
  if (!code) code = sdl_store(t, "current_w", osk_int(info->current_w));
  if (!code) code = sdl_store(t, "current_h", osk_int(info->current_h));
  if (code) {
    osk_object_release(t);
    return code;
  }
  *osk_result(vm) = osk_objref(t);
  return XNONE;
}

int sdl_SetVideoMode(OSK_vm* vm) {
  int argc = vm->argc;
  OSK_value* first = argc > 0 ? osk_arg(vm, 0) : nullptr;
  // SetVideoMode(false) shuts the display down: video restarts, the display object becomes empty,
  // GL state is reset, and the answer is nil.
  if (first && first->type == OSK_TBOOLEAN && first->integer == 0) {
    restart_video();
    drop_display();
    sdl_gl_reset();
    *osk_result(vm) = osk_nil();
    return XNONE;
  }
  // Missing or zero sizes mean 640x480, the depth defaults to 24 and the flags to 0, so
  // SetVideoMode() asks for 640x480 at 24 bits.
  int32_t width = argc > 0 ? osk_value_to_int(osk_arg(vm, 0)) : 0;
  int32_t height = argc > 1 ? osk_value_to_int(osk_arg(vm, 1)) : 0;
  int32_t depth = argc > 2 ? osk_value_to_int(osk_arg(vm, 2)) : 24;
  auto flags = static_cast<Uint32>(argc > 3 ? osk_value_to_int(osk_arg(vm, 3)) : 0);
  if (width == 0) width = 640;
  if (height == 0) height = 480;

  SDL_Surface* s = size_fits(width, height) ? SDL_SetVideoMode(width, height, depth, flags) : nullptr;
  // A too-large size and an SDL failure both empty the display object and answer XDEVICEOPEN.
  if (!s) {
    drop_display();
    sdl_gl_reset();
    return XDEVICEOPEN;
  }
  // The existing display object is reused and given the new surface. Scripts holding it see the
  // new mode, and the caller gets a fresh reference.
  if (sdl_state.display) {
    sdl_state.display->surface = s;
    osk_object_retain(sdl_state.display);
    *osk_result(vm) = osk_objref(sdl_state.display);
  } else {
    OSK_value made{};
    // If no object can hold the new mode, video is restarted so the mode does not stay open
    // without an owner.
    if (int code = osk_construct(vm, sdl_state.surface_class, nullptr, 0, &made)) {
      restart_video();
      sdl_gl_reset();
      return code;
    }
    sdl_state.display = surface_of(&made);
    sdl_state.display->surface = s;
    *osk_result(vm) = made;
  }
  // Runs only after a successful mode set, once the display object holds the new surface.
  sdl_gl_reload();
  return XNONE;
}

int sdl_Flip(OSK_vm*) {
  SDL_Surface* d = display_surface();
  // No display and an SDL failure give the same code.
  if (!d || SDL_Flip(d) < 0) return XDEVICECONTROL;
  return XNONE;
}

int sdl_SetClipRect(OSK_vm* vm) {
  SDL_Surface* s;
  SDL_Rect* r;
  // Nil, absent or an empty Surface clip the display. A nil or absent Rect passes null to SDL,
  // which resets the clip to the whole surface.
  if (int code = target_arg(vm, 0, XDEVICEWRITE, &s)) return code;
  if (int code = rect_arg(vm, 1, &r)) return code;
  SDL_SetClipRect(s, r);
  return XNONE;
}

int sdl_Update(OSK_vm* vm) {
  SDL_Surface* d = display_surface();
  if (!d) return XDEVICECONTROL;
  // Zero arguments update the whole display, four numbers give one area, and one argument is a
  // Rect or an array of Rects. Two, three or five or more are refused.
  switch (vm->argc) {
    case 0: SDL_UpdateRect(d, 0, 0, 0, 0); return XNONE;
    case 4: {
      int32_t x = osk_value_to_int(osk_arg(vm, 0)), y = osk_value_to_int(osk_arg(vm, 1));
      int32_t w = osk_value_to_int(osk_arg(vm, 2)), h = osk_value_to_int(osk_arg(vm, 3));
      // SDL would take a negative size for a huge one.
      if (w < 0 || h < 0) return XNONE;
      // The four numbers reach SDL unclipped; only the Rect forms below go through clip_to.
      SDL_UpdateRect(d, x, y, static_cast<Uint32>(w), static_cast<Uint32>(h));
      return XNONE;
    }
    case 1: break;
    default: return XARGUMENTS;
  }
  OSK_value* arg = osk_arg(vm, 0);
  if (sdl_is(arg, sdl_state.rect_class)) {
    SDL_Rect r = clip_to(*rect_of(arg), d);
    SDL_UpdateRects(d, 1, &r);
    return XNONE;
  }
  if (!osk_is_object(arg) || arg->object->classid != CARRAY) return XWRONGTYPE;
  int length = osk_length(arg->object);
  // A negative length cannot be read and is reported as XCANTINDEX.
  if (length < 0) return XCANTINDEX;
  // At least one slot is allocated, so an empty array still gets a block, and SDL is then called
  // with n = 0.
  auto* rects = static_cast<SDL_Rect*>(osk_alloc(vm, sizeof(SDL_Rect) * (length > 0 ? length : 1)));
  if (!rects) return XMEMORY;
  // Elements that are not Rects give no rectangle.
  int n = 0;
  for (int i = 0; i < length; i++) {
    OSK_value e{};
    // A failing read frees the buffer before returning, and each element's reference is released
    // once its rectangle is copied out.
    if (int code = osk_getindex_integer(arg->object, i, &e)) {
      osk_free(vm, rects);
      return code;
    }
    if (sdl_is(&e, sdl_state.rect_class)) rects[n++] = clip_to(*rect_of(&e), d);
    osk_value_release(&e);
  }
  SDL_UpdateRects(d, n, rects);
  osk_free(vm, rects);
  return XNONE;
}

int sdl_BlitSurface(OSK_vm* vm) {
  SDL_Surface *src, *dst;
  SDL_Rect *srcrect, *dstrect;
  // Either surface may be nil or an empty Surface to mean the display. A Rect may be nil for the
  // whole surface.
  if (int code = target_arg(vm, 0, XDEVICEWRITE, &src)) return code;
  if (int code = rect_arg(vm, 1, &srcrect)) return code;
  if (int code = target_arg(vm, 2, XDEVICEWRITE, &dst)) return code;
  if (int code = rect_arg(vm, 3, &dstrect)) return code;
  switch (SDL_UpperBlit(src, srcrect, dst, dstrect)) {
    case 0: return XNONE;
    // SDL answers -2 when a surface in video memory was lost; that case is kept apart from other
    // failures as XEOF.
    case -2: return XEOF;
    default: return XDEVICEWRITE;
  }
}

int sdl_FillRect(OSK_vm* vm) {
  SDL_Surface* s;
  SDL_Rect* r;
  if (int code = target_arg(vm, 0, XDEVICEWRITE, &s)) return code;
  if (int code = rect_arg(vm, 1, &r)) return code;
  // A missing color is 0. A mapped pixel value from MapColor is the expected input.
  auto color = static_cast<Uint32>(vm->argc > 2 ? osk_value_to_int(osk_arg(vm, 2)) : 0);
  return SDL_FillRect(s, r, color) < 0 ? XDEVICEWRITE : XNONE;
}

int sdl_LockSurface(OSK_vm* vm) {
  // All arguments go to the SurfaceLock constructor, which answers XARGUMENTS unless there is
  // exactly one.
  return osk_construct(vm, sdl_state.lock_class, osk_arg(vm, 0), vm->argc, osk_result(vm));
}

int sdl_UnlockSurface(OSK_vm* vm) {
  OSK_value* v = osk_arg(vm, 0);
  if (!sdl_is(v, sdl_state.lock_class)) return XWRONGTYPE;
  // The lock object stays, but after this its `held` is null, so unlocking it again does nothing.
  unlock(static_cast<SurfaceLockObject*>(v->object));
  return XNONE;
}

// SDL's conversion needs a video mode; its failure comes back from convert as XDEVICEERROR.
int sdl_DisplayFormat(OSK_vm* vm) { return convert(vm, SDL_DisplayFormat); }

int sdl_DisplayFormatAlpha(OSK_vm* vm) { return convert(vm, SDL_DisplayFormatAlpha); }

int sdl_SetAlpha(OSK_vm* vm) {
  return surface_setting(
      vm, [](SDL_Surface* s, Uint32 flags, Uint32 alpha) { return SDL_SetAlpha(s, flags, static_cast<Uint8>(alpha)); });
}

int sdl_SetColorKey(OSK_vm* vm) { return surface_setting(vm, SDL_SetColorKey); }

int sdl_GetTicks(OSK_vm* vm) {
  *osk_result(vm) = osk_int(static_cast<int32_t>(SDL_GetTicks()));
  return XNONE;
}

int sdl_Delay(OSK_vm* vm) {
  int32_t ms = osk_value_to_int(osk_arg(vm, 0));
  // A negative wait would be a wait of nearly 50 days to SDL.
  if (ms <= 0) sched_yield();
  else SDL_Delay(static_cast<Uint32>(ms));
  return XNONE;
}

int sdl_SetCaption(OSK_vm* vm) {
  const char* title = osk_value_text(osk_arg(vm, 0));
  // A missing icon title reuses the window title, and a non-text one is refused.
  const char* icon = vm->argc > 1 ? osk_value_text(osk_arg(vm, 1)) : title;
  if (!title || !icon) return XWRONGTYPE;
  SDL_WM_SetCaption(title, icon);
  return XNONE;
}

int sdl_GrabInput(OSK_vm* vm) {
  *osk_result(vm) = osk_int(SDL_WM_GrabInput(static_cast<SDL_GrabMode>(osk_value_to_int(osk_arg(vm, 0)))));
  return XNONE;
}

int sdl_ShowCursor(OSK_vm* vm) {
  *osk_result(vm) = osk_int(SDL_ShowCursor(osk_value_to_int(osk_arg(vm, 0))));
  return XNONE;
}

int sdl_WarpMouse(OSK_vm* vm) {
  // Coordinates keep their low 16 bits, so -1 becomes 65535.
  SDL_WarpMouse(static_cast<Uint16>(osk_value_to_int(osk_arg(vm, 0))),
                static_cast<Uint16>(osk_value_to_int(osk_arg(vm, 1))));
  return XNONE;
}

int sdl_MapColor(OSK_vm* vm) {
  OSK_value* target = osk_arg(vm, 0);
  SDL_Surface* s;
  // Nil means the display. An empty Surface answers XDEVICECONTROL through own_surface_arg.
  if (target->type == OSK_TNIL) {
    s = display_surface();
    if (!s) return XDEVICECONTROL;
  } else if (int code = own_surface_arg(vm, 0, &s)) {
    return code;
  }
  Uint8 c[4] = {0, 0, 0, 0};
  for (int i = 1; i < vm->argc; i++) {
    OSK_value* v = osk_arg(vm, i);
    // Each component is clamped to 0..255, and nil counts as 0: 300 gives 255 and -5 gives 0.
    int32_t n = v->type == OSK_TNIL ? -1 : osk_value_to_int(v);
    c[i - 1] = static_cast<Uint8>(n < 0 ? 0 : n > 255 ? 255 : n);
  }
  // Alpha is mapped only when a fourth component is given (more than four arguments).
  Uint32 pixel =
      vm->argc > 4 ? SDL_MapRGBA(s->format, c[0], c[1], c[2], c[3]) : SDL_MapRGB(s->format, c[0], c[1], c[2]);
  *osk_result(vm) = osk_int(static_cast<int32_t>(pixel));
  return XNONE;
}

int sdl_Plot(OSK_vm* vm) {
  PixelTarget t;
  if (int code = pixel_target(osk_arg(vm, 0), &t)) return code;
  auto color = static_cast<uint32_t>(osk_value_to_int(osk_arg(vm, 1)));
  const SDL_Rect& clip = t.s->clip_rect;
  // Arguments after the color are x, y pairs, and an odd trailing x is ignored.
  for (int i = 2; i + 1 < vm->argc; i += 2) {
    int32_t x = osk_value_to_int(osk_arg(vm, i));
    int32_t y = osk_value_to_int(osk_arg(vm, i + 1));
    // Points outside the surface's clip rectangle are skipped. On a 640x480 surface with the full
    // clip, (640, 0) draws nothing.
    if (x < clip.x || x >= clip.x + clip.w || y < clip.y || y >= clip.y + clip.h) continue;
    put_pixel(t.s, x, y, color);
  }
  return XNONE;
}

int sdl_GetPixel(OSK_vm* vm) {
  PixelTarget t;
  if (int code = pixel_target(osk_arg(vm, 0), &t)) return code;
  int32_t x = osk_value_to_int(osk_arg(vm, 1));
  int32_t y = osk_value_to_int(osk_arg(vm, 2));
  // Bounds are checked against the whole surface, not its clip rectangle.
  if (x < 0 || y < 0 || x >= t.s->w || y >= t.s->h) return XWRONGINDEX;
  *osk_result(vm) = osk_int(static_cast<int32_t>(get_pixel(t.s, x, y)));
  return XNONE;
}
