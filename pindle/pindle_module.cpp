// The Pindle script module (pindle_module.h): glue between script values
// and the engine. Objects of the five classes hold engine values or
// pointers; every object argument is checked for its class before anything
// is drawn, and numbers go through the runtime's readers (integers rounded
// down, reals as they are).
#include "pindle_module.h"

#include <algorithm>
#include <vector>

#include "pindle.h"
#include "pindle_display.h"
#include "sdl.h"

namespace {

// Every instance holds one engine value (a pixel, a rectangle) or pointer
// (a surface, region or pipe).
template <class T>
struct Holder : OSK_object {
  // The engine value sits right after the runtime's object header, so a static_cast from
  // OSK_object* reaches it, and make allocates sizeof(Holder<T>) to hold both. For surfaces the
  // pointer carries one surface reference, which surface_destruct gives back.
  T value;
};
using PixelObject = Holder<PnPixel>;
using RectObject = Holder<PnRect>;
using SurfaceObject = Holder<PnSurface*>;
using RegionObject = Holder<PnRegion*>;
using PipeObject = Holder<PnPipe*>;

// The module's whole state, a single global: whether init has finished, the shared engine context
// and the class id of each of the five script classes.
struct PindleModule {
  // Set only when every export succeeded; pindle_module_init refuses a second run while it is
  // true.
  bool open;
  // The context every surface and pipe made through the module is created with; released once in
  // unload.
  PnContext* ctx;
  // -1 until export_classes stores the runtime's ids, and again after unload, so is() rejects
  // every object in those states.
  int32_t pixel_class, rect_class, surface_class, region_class, pipe_class;
};
PindleModule pindle{false, nullptr, -1, -1, -1, -1, -1};

// Built from the X-macro list, each entry a name and its value cast to int32_t; the entry with a
// null name ends the table.
const OSK_constant kConstants[] = {
#define X(name, value) {#name, static_cast<int32_t>(value)},
#include "pindle_constants.def"
#undef X
    {nullptr, 0},
};

// The classid >= 0 test makes every check fail while the classes are not exported, whatever id a
// foreign object carries.
bool is(const OSK_value* v, int32_t classid) {
  return classid >= 0 && osk_is_object(v) && static_cast<int32_t>(v->object->classid) == classid;
}

int32_t int_arg(OSK_vm* vm, int i) { return osk_value_to_int(osk_arg(vm, i)); }
double real_arg(OSK_vm* vm, int i) { return osk_value_to_real(osk_arg(vm, i)); }
// An argument past argc and an explicit nil both count as absent.
bool given(OSK_vm* vm, int i) { return i < vm->argc && osk_arg(vm, i)->type != OSK_TNIL; }

// Typed object arguments: XWRONGTYPE for anything else.
template <class T>
int object_arg(const OSK_value* v, int32_t classid, T** out) {
  // On failure *out is left untouched; callers return the code before using it.
  if (!is(v, classid)) return XWRONGTYPE;
  *out = static_cast<T*>(v->object);
  return XNONE;
}
// The pixel is copied, so the call works on the value as it was when read.
int pixel_arg(OSK_vm* vm, int i, PnPixel* out) {
  PixelObject* o;
  if (int code = object_arg(osk_arg(vm, i), pindle.pixel_class, &o)) return code;
  *out = o->value;
  return XNONE;
}
// Only the pointer is read; no surface reference is taken for the call.
int surface_arg(OSK_vm* vm, int i, PnSurface** out) {
  SurfaceObject* o;
  if (int code = object_arg(osk_arg(vm, i), pindle.surface_class, &o)) return code;
  *out = o->value;
  return XNONE;
}
int pipe_arg(OSK_vm* vm, int i, PnPipe** out) {
  PipeObject* o;
  if (int code = object_arg(osk_arg(vm, i), pindle.pipe_class, &o)) return code;
  *out = o->value;
  return XNONE;
}
// A PN_Rect or nil (null).
int rect_arg(OSK_vm* vm, int i, PnRect** out) {
  *out = nullptr;
  // Absent or nil yields a null rectangle, which the raw operations and effects take as the whole
  // surface.
  if (!given(vm, i)) return XNONE;
  RectObject* o;
  if (int code = object_arg(osk_arg(vm, i), pindle.rect_class, &o)) return code;
  *out = &o->value;
  return XNONE;
}

// The one-letter member names; 0 (and the code) for anything else.
int member(const OSK_value* key, int* code) {
  const char* text;
  int32_t length;
  // Keys without text bytes, such as numbers, give XWRONGTYPE.
  if (!osk_text_bytes(key, &text, &length)) {
    *code = XWRONGTYPE;
    return 0;
  }
  *code = XWRONGINDEX;
  // The first byte, compared by the callers' switch against letters: "r" gives 'r', while "rg" and
  // "" give 0.
  return length == 1 ? text[0] : 0;
}

// i and z: reals × 256 kept to their low 16 bits (256.0 reads back 0).
uint16_t fixed16(const OSK_value* v) {
  // Examples: 1.5 gives 384; 300.0 gives 76800, kept as 11264; -1.0 gives -256, kept as 65280; NaN
  // gives 0.
  return static_cast<uint16_t>(pn_trunc(osk_value_to_real(v) * 256, INT64_MIN / 2, INT64_MAX / 2, 0));
}

// Wraps an engine value in a new object of classid and stores a reference in result.
template <class T>
int make(OSK_vm* vm, int classid, T value, OSK_value* result) {
  auto* o = static_cast<Holder<T>*>(osk_object_alloc(vm, sizeof(Holder<T>), classid));
  // On failure nothing is stored in result; callers that made an engine object for it release that
  // object.
  if (!o) return XMEMORY;
  o->value = value;
  *result = osk_objref(o);
  return XNONE;
}

// PN_Pixel ---------------------------------------------------------------------

int pixel_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  // Zero-initialised, so every field left out by a shorter argument list stays 0, alpha included.
  PnPixel p{};
  // Counts: 0 gives an all-zero pixel, 1 copies another PN_Pixel, 3 to 6 read r, g, b and then
  // optionally a, i and z; 2 or more than 6 give XARGUMENTS.
  if (count == 1) {
    if (!is(&init[0], pindle.pixel_class)) return XWRONGTYPE;
    p = static_cast<PixelObject*>(init[0].object)->value;
  } else if (count >= 3 && count <= 6) {
    // The cast keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
    p.r = static_cast<uint8_t>(osk_value_to_int(&init[0]));
    p.g = static_cast<uint8_t>(osk_value_to_int(&init[1]));
    p.b = static_cast<uint8_t>(osk_value_to_int(&init[2]));
    if (count > 3) p.a = static_cast<uint8_t>(osk_value_to_int(&init[3]));
    if (count > 4) p.i = fixed16(&init[4]);
    if (count > 5) p.z = fixed16(&init[5]);
  } else if (count != 0) {
    return XARGUMENTS;
  }
  return make(vm, classid, p, result);
}

int pixel_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  const PnPixel& p = static_cast<PixelObject*>(self)->value;
  int code;
  switch (member(key, &code)) {
    case 'r': *result = osk_int(p.r); return XNONE;
    case 'g': *result = osk_int(p.g); return XNONE;
    case 'b': *result = osk_int(p.b); return XNONE;
    case 'a': *result = osk_int(p.a); return XNONE;
    // The inverse of fixed16's scaling: a stored 384 reads back as 1.5.
    case 'i': *result = osk_real(p.i / 256.0); return XNONE;
    case 'z': *result = osk_real(p.z / 256.0); return XNONE;
    default: return code;
  }
}

// Writes use the same conversions as construction, so reading a member back can differ from what
// was written, e.g. 256 for r reads 0.
int pixel_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  PnPixel& p = static_cast<PixelObject*>(self)->value;
  int code;
  switch (member(key, &code)) {
    case 'r': p.r = static_cast<uint8_t>(osk_value_to_int(value)); return XNONE;
    case 'g': p.g = static_cast<uint8_t>(osk_value_to_int(value)); return XNONE;
    case 'b': p.b = static_cast<uint8_t>(osk_value_to_int(value)); return XNONE;
    case 'a': p.a = static_cast<uint8_t>(osk_value_to_int(value)); return XNONE;
    case 'i': p.i = fixed16(value); return XNONE;
    case 'z': p.z = fixed16(value); return XNONE;
    default: return code;
  }
}

// Reuses the one-argument constructor, so only a PN_Pixel source converts; anything else gives
// XWRONGTYPE.
int pixel_cast(OSK_vm* vm, OSK_value* source, OSK_value* result, int target) {
  return pixel_construct(vm, target, source, 1, result);
}

// PN_Rect ----------------------------------------------------------------------

int32_t size_of(const OSK_value* v) { return std::max(osk_value_to_int(v), 0); }

// Counts: 0 gives an all-zero rectangle, 1 copies another PN_Rect, 4 reads x, y, w, h; other
// counts give XARGUMENTS.
int rect_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  PnRect r{};
  if (count == 1) {
    if (!is(&init[0], pindle.rect_class)) return XWRONGTYPE;
    r = static_cast<RectObject*>(init[0].object)->value;
  } else if (count == 4) {
    // size_of raises negative widths and heights to 0, so a rectangle built here never holds a
    // negative size; x and y take any int.
    r = PnRect{osk_value_to_int(&init[0]), osk_value_to_int(&init[1]), size_of(&init[2]), size_of(&init[3])};
  } else if (count != 0) {
    return XARGUMENTS;
  }
  return make(vm, classid, r, result);
}

int rect_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  const PnRect& r = static_cast<RectObject*>(self)->value;
  int code;
  switch (member(key, &code)) {
    case 'x': *result = osk_int(r.x); return XNONE;
    case 'y': *result = osk_int(r.y); return XNONE;
    case 'w': *result = osk_int(r.w); return XNONE;
    case 'h': *result = osk_int(r.h); return XNONE;
    default: return code;
  }
}

// w and h go through size_of here too, keeping the no-negative-size rule after construction.
int rect_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  PnRect& r = static_cast<RectObject*>(self)->value;
  int code;
  switch (member(key, &code)) {
    case 'x': r.x = osk_value_to_int(value); return XNONE;
    case 'y': r.y = osk_value_to_int(value); return XNONE;
    case 'w': r.w = size_of(value); return XNONE;
    case 'h': r.h = size_of(value); return XNONE;
    default: return code;
  }
}

int rect_cast(OSK_vm* vm, OSK_value* source, OSK_value* result, int target) {
  return rect_construct(vm, target, source, 1, result);
}

// PN_Surface, PN_Region, PN_Pipe ----------------------------------------------

int surface_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  // Two forms: (w, h) makes a new surface; (parent, rect or nil, tag) makes a window or view and
  // is the form Window and View build.
  PnSurface* s;
  if (count == 2) {
    // A null surface (negative or unholdable sizes, failed allocation) is reported as XDEVICEOPEN.
    s = pn_surface_new(pindle.ctx, osk_value_to_int(&init[0]), osk_value_to_int(&init[1]));
    if (!s) return XDEVICEOPEN;
  } else if (count == 3) {
    int32_t tag = osk_value_to_int(&init[2]);
    if (tag != kPnWindowTag && tag != kPnViewTag) return XARGUMENTS;
    SurfaceObject* parent;
    if (int code = object_arg(&init[0], pindle.surface_class, &parent)) return code;
    // With nil in place of a rectangle the parent's full size is used, clipped inside a local copy
    // that the script never sees.
    PnRect whole{0, 0, parent->value->w, parent->value->h};
    PnRect* r = &whole;
    // A given PN_Rect is passed by pointer, so pn_window's clipped values are written into the
    // script's object.
    if (init[1].type != OSK_TNIL) {
      RectObject* ro;
      if (int code = object_arg(&init[1], pindle.rect_class, &ro)) return code;
      r = &ro->value;
    }
    s = pn_window(parent->value, r, tag == kPnViewTag);
    if (!s) return XMEMORY;
  } else {
    return XARGUMENTS;
  }
  int code = make(vm, classid, s, result);
  // If wrapping fails, the reference that pn_surface_new or pn_window just returned is given back.
  if (code) pn_surface_release(s);
  return code;
}

// Clearing the pointer means a second call releases nothing more.
int surface_destruct(OSK_object* self) {
  auto* o = static_cast<SurfaceObject*>(self);
  if (o->value) pn_surface_release(o->value);
  o->value = nullptr;
  return XNONE;
}

// Size and origin can be read but not set: the class registers no setindex.
int surface_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  const PnSurface* s = static_cast<SurfaceObject*>(self)->value;
  int code;
  switch (member(key, &code)) {
    case 'w': *result = osk_int(s->w); return XNONE;
    case 'h': *result = osk_int(s->h); return XNONE;
    case 'x': *result = osk_int(s->x); return XNONE;
    case 'y': *result = osk_int(s->y); return XNONE;
    default: return code;
  }
}

int region_construct(OSK_vm* vm, int classid, OSK_value*, int count, OSK_value* result) {
  if (count != 0) return XARGUMENTS;
  PnRegion* g = pn_region_new();
  // A failed allocation is reported as XDEVICEOPEN, like the other constructors.
  if (!g) return XDEVICEOPEN;
  int code = make(vm, classid, g, result);
  if (code) pn_region_free(g);
  return code;
}

int region_destruct(OSK_object* self) {
  auto* o = static_cast<RegionObject*>(self);
  // Unlike surface_destruct there is no null check before the engine call.
  pn_region_free(o->value);
  o->value = nullptr;
  return XNONE;
}

int pipe_construct(OSK_vm* vm, int classid, OSK_value*, int count, OSK_value* result) {
  if (count != 0) return XARGUMENTS;
  PnPipe* p = pn_pipe_new(pindle.ctx);
  // Null from pn_pipe_new gives XDEVICEOPEN; a failed wrap frees the pipe below.
  if (!p) return XDEVICEOPEN;
  int code = make(vm, classid, p, result);
  if (code) pn_pipe_free(p);
  return code;
}

int pipe_destruct(OSK_object* self) {
  auto* o = static_cast<PipeObject*>(self);
  pn_pipe_free(o->value);
  o->value = nullptr;
  return XNONE;
}

// Functions ---------------------------------------------------------------------

int RegionRect(OSK_vm* vm) {
  RegionObject* g;
  if (int code = object_arg(osk_arg(vm, 0), pindle.region_class, &g)) return code;
  // The combining operation (argument 5) is accepted and has no effect.
  PnResult r = pn_region_rect(g->value, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4));
  // Every result other than PN_OK is reported as XMEMORY.
  return r == PN_OK ? XNONE : XMEMORY;
}

// Shared by the five pipe setters: argument 0 is the pipe, argument 1 the mode cast to uint32_t
// (so -1 becomes 0xFFFFFFFF), argument 2 an optional value.
int pipe_setting(OSK_vm* vm, PnResult (*set)(PnPipe*, uint32_t, double), double fallback) {
  PnPipe* p;
  if (int code = pipe_arg(vm, 0, &p)) return code;
  // Without argument 2 the fallback is used: 0 for the Z offset, 1.0 for alpha and intensity.
  double value = given(vm, 2) ? real_arg(vm, 2) : fallback;
  // Both PN_INVALID and PN_NOMEMORY become XDEVICEERROR.
  return set(p, static_cast<uint32_t>(int_arg(vm, 1)), value) == PN_OK ? XNONE : XDEVICEERROR;
}
int PipeZ(OSK_vm* vm) { return pipe_setting(vm, pn_pipe_z, 0.0); }
int PipeAlpha(OSK_vm* vm) { return pipe_setting(vm, pn_pipe_alpha, 1.0); }
int PipeIntensity(OSK_vm* vm) { return pipe_setting(vm, pn_pipe_intensity, 1.0); }
// A lambda without captures converts to the plain function pointer pipe_setting takes; the value
// argument is dropped.
int PipeColor(OSK_vm* vm) {
  return pipe_setting(
      vm, [](PnPipe* p, uint32_t mode, double) { return pn_pipe_color(p, mode); }, 0.0);
}
int PipeWrite(OSK_vm* vm) {
  return pipe_setting(
      vm, [](PnPipe* p, uint32_t mode, double) { return pn_pipe_write(p, mode); }, 0.0);
}

// Shared by GetPixel and GetPixelClamp, which differ only in the engine reader passed in.
int get_pixel(OSK_vm* vm, bool (*get)(const PnSurface*, int32_t, int32_t, PnPixel*)) {
  PnSurface* s;
  if (int code = surface_arg(vm, 0, &s)) return code;
  PixelObject* into = nullptr;
  // An optional PN_Pixel in argument 3 receives the result in place; its type is checked before
  // the surface is read.
  if (given(vm, 3)) {
    if (int code = object_arg(osk_arg(vm, 3), pindle.pixel_class, &into)) return code;
  }
  PnPixel p{};
  bool inside = get(s, int_arg(vm, 1), int_arg(vm, 2), &p);
  if (into) {
    // A position the reader rejects zeroes the given pixel rather than leaving its old value.
    into->value = inside ? p : PnPixel{};
    return XNONE;
  }
  // Without a target object a new pixel is returned only when the reader succeeds; otherwise no
  // result is set.
  return inside ? make(vm, pindle.pixel_class, p, osk_result(vm)) : XNONE;
}
int GetPixel(OSK_vm* vm) { return get_pixel(vm, pn_get_pixel); }
int GetPixelClamp(OSK_vm* vm) { return get_pixel(vm, pn_get_pixel_clamp); }

int SetPixel(OSK_vm* vm) {
  PnSurface* s;
  PnPixel p;
  if (int code = surface_arg(vm, 0, &s)) return code;
  // Coordinates are read only after both objects pass their checks.
  if (int code = pixel_arg(vm, 3, &p)) return code;
  pn_set_pixel(s, int_arg(vm, 1), int_arg(vm, 2), p);
  return XNONE;
}

int RndReset(OSK_vm* vm) {
  pn_rnd_reset(pindle.ctx, real_arg(vm, 0));
  return XNONE;
}

// The uint32_t result is cast to int32_t, so values from 0x80000000 up read back negative, e.g.
// 0x80000000 becomes INT32_MIN.
int RndGet(OSK_vm* vm) {
  *osk_result(vm) = osk_int(static_cast<int32_t>(pn_rnd_get(pindle.ctx, static_cast<uint32_t>(int_arg(vm, 0)))));
  return XNONE;
}

int sub_surface(OSK_vm* vm, int32_t tag) {
  // Builds the three values surface_construct expects; a missing rectangle becomes nil, meaning
  // the whole parent.
  OSK_value init[3] = {*osk_arg(vm, 0), vm->argc > 1 ? *osk_arg(vm, 1) : osk_nil(), osk_int(tag)};
  return surface_construct(vm, pindle.surface_class, init, 3, osk_result(vm));
}
int Window(OSK_vm* vm) { return sub_surface(vm, kPnWindowTag); }
int View(OSK_vm* vm) { return sub_surface(vm, kPnViewTag); }

int RawFill(OSK_vm* vm) {
  PnSurface* s;
  PnRect* r;
  PnPixel p;
  if (int code = surface_arg(vm, 1, &s)) return code;
  if (int code = rect_arg(vm, 2, &r)) return code;
  if (int code = pixel_arg(vm, 3, &p)) return code;
  // The mask comes from argument 0, cast to uint32_t; bits outside PN_CH_ALL are passed on as they
  // are.
  pn_raw_fill(static_cast<uint32_t>(int_arg(vm, 0)), s, r, p);
  return XNONE;
}

int RawCopy(OSK_vm* vm) {
  PnSurface *s, *d;
  PnRect* r;
  if (int code = surface_arg(vm, 1, &s)) return code;
  if (int code = rect_arg(vm, 2, &r)) return code;
  if (int code = surface_arg(vm, 3, &d)) return code;
  // The destination position is read as integers, rounded down by the runtime reader.
  pn_raw_copy(static_cast<uint32_t>(int_arg(vm, 0)), s, r, d, int_arg(vm, 4), int_arg(vm, 5));
  return XNONE;
}

int Block(OSK_vm* vm) {
  PnPipe* p;
  PnSurface* s;
  PnPixel px;
  if (int code = pipe_arg(vm, 0, &p)) return code;
  if (int code = surface_arg(vm, 1, &s)) return code;
  if (int code = pixel_arg(vm, 6, &px)) return code;
  // Position and size stay reals; rounding and clipping are left to pn_block.
  pn_block(p, s, real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4), real_arg(vm, 5), px);
  return XNONE;
}

int Blit(OSK_vm* vm) {
  PnPipe* p;
  PnSurface *s, *d;
  PnRect* r;
  if (int code = pipe_arg(vm, 0, &p)) return code;
  if (int code = surface_arg(vm, 1, &s)) return code;
  if (int code = rect_arg(vm, 2, &r)) return code;
  if (int code = surface_arg(vm, 3, &d)) return code;
  pn_blit(p, s, r, d, real_arg(vm, 4), real_arg(vm, 5));
  return XNONE;
}

int Cylinder(OSK_vm* vm) {
  PnPipe* p;
  PnSurface* s;
  PnPixel px;
  if (int code = pipe_arg(vm, 0, &p)) return code;
  if (int code = surface_arg(vm, 1, &s)) return code;
  if (int code = pixel_arg(vm, 5, &px)) return code;
  pn_cylinder(p, s, real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4), px);
  return XNONE;
}

using Solid = void (*)(const PnPipe*, PnSurface*, double, double, double, double, const PnPixel&);
// Shared by the four solids whose engine calls take x, y, radius and height as reals, with the
// pixel in argument 6.
int solid(OSK_vm* vm, Solid draw) {
  PnPipe* p;
  PnSurface* s;
  PnPixel px;
  if (int code = pipe_arg(vm, 0, &p)) return code;
  if (int code = surface_arg(vm, 1, &s)) return code;
  if (int code = pixel_arg(vm, 6, &px)) return code;
  draw(p, s, real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4), real_arg(vm, 5), px);
  return XNONE;
}
int Cone(OSK_vm* vm) { return solid(vm, pn_cone); }
int Beehive(OSK_vm* vm) { return solid(vm, pn_beehive); }
int Dome(OSK_vm* vm) { return solid(vm, pn_dome); }
int DomeRect(OSK_vm* vm) { return solid(vm, pn_dome_rect); }

int Fill(OSK_vm* vm) {
  PnPipe* p;
  RegionObject* g;
  PnSurface* s;
  PnPixel px;
  if (int code = pipe_arg(vm, 0, &p)) return code;
  // Regions have no typed helper of their own, so the generic object_arg check is used.
  if (int code = object_arg(osk_arg(vm, 1), pindle.region_class, &g)) return code;
  if (int code = surface_arg(vm, 2, &s)) return code;
  if (int code = pixel_arg(vm, 3, &px)) return code;
  pn_fill(p, g->value, s, px);
  return XNONE;
}

int ApplyIntensity(OSK_vm* vm) {
  PnSurface* s;
  if (int code = surface_arg(vm, 0, &s)) return code;
  pn_apply_intensity(s);
  return XNONE;
}

// sdl_surface_arg reports a non-SDL argument with the XDEVICECONTROL passed in; a format
// pindle_show cannot describe also gives XDEVICECONTROL, a refused lock XDEVICEERROR.
int show(OSK_vm* vm, PnShow how, double value) {
  PnSurface* s;
  SDL_Surface* sdl;
  if (int code = surface_arg(vm, 0, &s)) return code;
  if (int code = sdl_surface_arg(osk_arg(vm, 1), XDEVICECONTROL, &sdl)) return code;
  switch (pindle_show(s, sdl, how, value)) {
    case PnShown::Done: return XNONE;
    case PnShown::Format: return XDEVICECONTROL;
    default: return XDEVICEERROR;
  }
}
// Blending is off when argument 2 is absent; any nonzero integer turns it on, since pindle_show
// tests value != 0.
int Blit2SDL(OSK_vm* vm) { return show(vm, PnShow::Flat, given(vm, 2) ? int_arg(vm, 2) : 0); }
int Render3D2SDL(OSK_vm* vm) { return show(vm, PnShow::Relief, real_arg(vm, 2)); }
// The integer travels as a double and pindle_show turns it back with pn_int, so no precision is
// lost.
int Graph2SDL(OSK_vm* vm) { return show(vm, PnShow::Graph, int_arg(vm, 2)); }
int Z2SDL(OSK_vm* vm) { return show(vm, PnShow::Heights, int_arg(vm, 2)); }
int I2SDL(OSK_vm* vm) { return show(vm, PnShow::Light, 0); }

int SimpleShadow(OSK_vm* vm) {
  PnSurface* s;
  if (int code = surface_arg(vm, 0, &s)) return code;
  pn_simple_shadow(s, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4));
  return XNONE;
}

int BumpMap(OSK_vm* vm) {
  PnSurface* s;
  if (int code = surface_arg(vm, 0, &s)) return code;
  pn_bump_map(s, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3));
  return XNONE;
}

// The amplitudes: nil, or an indexable object read as reals in index order.
int amplitudes_arg(OSK_vm* vm, int i, std::vector<double>* out) {
  OSK_value* v = osk_arg(vm, i);
  // Nil leaves the vector empty, so the engine receives a count of 0.
  if (v->type == OSK_TNIL) return XNONE;
  if (!osk_is_object(v)) return XWRONGTYPE;
  int n = osk_length(v->object);
  // A negative length gives XARGUMENTS.
  if (n < 0) return XARGUMENTS;
  // Octaves past 32 never run: the list is read no further.
  n = std::min(n, 32);
  out->reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; k++) {
    OSK_value e{};
    // A failed element read returns its code; PerlinTerrainZ then returns before drawing anything.
    if (int code = osk_getindex_integer(v->object, k, &e)) return code;
    out->push_back(osk_value_to_real(&e));
    // Each element is released once its real value has been taken.
    osk_value_release(&e);
  }
  return XNONE;
}

int PerlinTerrainZ(OSK_vm* vm) {
  PnSurface* s;
  std::vector<double> amplitudes;
  if (int code = surface_arg(vm, 0, &s)) return code;
  // Amplitudes are read before the remaining numbers; an empty vector's data() may be null, paired
  // with a count of 0.
  if (int code = amplitudes_arg(vm, 6, &amplitudes)) return code;
  pn_perlin_terrain_z(s, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4), real_arg(vm, 5),
                      amplitudes.data(), static_cast<int>(amplitudes.size()), static_cast<uint32_t>(int_arg(vm, 7)));
  return XNONE;
}

using Level = void (*)(PnSurface*, PnRect*, const PnPixel&, int32_t);
// Shared by WaterZ and Fog: surface, optional rectangle, pixel and an integer factor or depth.
int level_effect(OSK_vm* vm, Level effect) {
  PnSurface* s;
  PnRect* r;
  PnPixel p;
  if (int code = surface_arg(vm, 0, &s)) return code;
  if (int code = rect_arg(vm, 1, &r)) return code;
  if (int code = pixel_arg(vm, 2, &p)) return code;
  effect(s, r, p, int_arg(vm, 3));
  return XNONE;
}
int WaterZ(OSK_vm* vm) { return level_effect(vm, pn_water_z); }
int Fog(OSK_vm* vm) { return level_effect(vm, pn_fog); }

// Binds each script name to a handler above; handler argument positions follow these entries.
const OSK_cfuncdef kFunctions[] = {
    {"RegionRect", 0, 5, 1, RegionRect},
    {"PipeZ", 0, 2, 1, PipeZ},
    {"PipeColor", 0, 2, 0, PipeColor},
    {"PipeAlpha", 0, 2, 1, PipeAlpha},
    {"PipeIntensity", 0, 2, 1, PipeIntensity},
    {"PipeWrite", 0, 2, 0, PipeWrite},
    {"GetPixel", 1, 3, 1, GetPixel},
    {"GetPixelClamp", 1, 3, 1, GetPixelClamp},
    {"SetPixel", 0, 4, 0, SetPixel},
    {"RndReset", 0, 1, 0, RndReset},
    {"RndGet", 1, 1, 0, RndGet},
    {"Window", 1, 2, 0, Window},
    {"View", 1, 2, 0, View},
    {"RawFill", 0, 4, 0, RawFill},
    {"RawCopy", 0, 6, 0, RawCopy},
    {"Block", 0, 7, 0, Block},
    {"Blit", 0, 6, 0, Blit},
    {"Cylinder", 0, 6, 0, Cylinder},
    {"Cone", 0, 7, 0, Cone},
    {"Beehive", 0, 7, 0, Beehive},
    {"Dome", 0, 7, 0, Dome},
    {"DomeRect", 0, 7, 0, DomeRect},
    {"Fill", 0, 4, 0, Fill},
    {"ApplyIntensity", 0, 1, 3, ApplyIntensity},
    {"Blit2SDL", 0, 2, 1, Blit2SDL},
    {"Render3D2SDL", 0, 3, 0, Render3D2SDL},
    {"Graph2SDL", 0, 3, 0, Graph2SDL},
    {"Z2SDL", 0, 3, 0, Z2SDL},
    {"I2SDL", 0, 2, 0, I2SDL},
    {"SimpleShadow", 0, 5, 0, SimpleShadow},
    {"BumpMap", 0, 4, 0, BumpMap},
    {"PerlinTerrainZ", 0, 8, 0, PerlinTerrainZ},
    {"WaterZ", 0, 4, 0, WaterZ},
    {"Fog", 0, 4, 0, Fog},
};

// One class's registration; null members are simply not registered.
struct ClassDef {
  const char* name;
  // Where export_classes stores the id the runtime assigns.
  int32_t* id;
  OSK_construct construct;
  OSK_destruct destruct;
  OSK_metamethod getindex, setindex;
  OSK_castfn cast;
};

// Stops at the first class that fails to export; ids stored for earlier classes remain set.
bool export_classes(OSK_module* m) {
  const ClassDef classes[] = {
      {"PN_Pixel", &pindle.pixel_class, pixel_construct, nullptr, pixel_getindex, pixel_setindex, pixel_cast},
      {"PN_Rect", &pindle.rect_class, rect_construct, nullptr, rect_getindex, rect_setindex, rect_cast},
      {"PN_Surface", &pindle.surface_class, surface_construct, surface_destruct, surface_getindex, nullptr, nullptr},
      {"PN_Region", &pindle.region_class, region_construct, region_destruct, nullptr, nullptr, nullptr},
      {"PN_Pipe", &pindle.pipe_class, pipe_construct, pipe_destruct, nullptr, nullptr, nullptr},
  };
  for (const ClassDef& c : classes) {
    OSK_classdef* def = osk_export_class(m, c.name, COBJECT, c.construct, c.destruct, nullptr);
    if (!def) return false;
    if (c.getindex) osk_set_metamethod(def, MM::GETINDEX, c.getindex);
    if (c.setindex) osk_set_metamethod(def, MM::SETINDEX, c.setindex);
    // A cast from the class to itself, handled by the class's cast function, which builds a copy.
    if (c.cast) osk_set_cast(m->vm, def->id, def->id, c.cast);
    *c.id = def->id;
  }
  return true;
}

int unload(OSK_module*, int closing, void*) {
  // Unloading while the runtime is still open is refused, so the module stays loaded.
  if (!closing) return XREFUSE;
  // Surfaces and pipes that outlive the module keep the context alive.
  if (pindle.ctx) pn_context_release(pindle.ctx);
  // Class ids go back to -1 and open to false, so stale objects fail every check and init can run
  // again.
  pindle = PindleModule{false, nullptr, -1, -1, -1, -1, -1};
  return XNONE;
}

}  // namespace

int pindle_module_init(OSK_vm* vm) {
  // A second init while the module is open fails with XDEVICEOPENED and changes nothing.
  if (pindle.open) return XDEVICEOPENED;
  PnContext* ctx = pn_context_new();
  if (!ctx) return XDEVICEOPEN;
  OSK_module* m = osk_create_module(vm, "Pindle", unload, nullptr);
  if (!m) {
    // Creation failed, so the context no longer has an owner and is released here.
    pn_context_release(ctx);
    return XMODULEINIT;
  }
  // Stored before any export, so unload releases it even when an export below fails.
  pindle.ctx = ctx;
  bool ok = export_classes(m) && osk_export_cfunctions(m, kFunctions);
  // Constants are exported only after classes and functions all succeeded.
  if (ok) ok = osk_export_constants(m, kConstants) == XNONE;
  // The module is in the module table either way: its unload runs when the
  // runtime closes, and it must find the state consistent.
  pindle.open = ok;
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
