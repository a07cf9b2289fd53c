// The OpenGL module's glue. Every call goes through a table of entry
// points: stubs until Load resolves them, stubs again when the display goes
// away. A stub prints its warning and does nothing else: it answers 0 or
// null and writes zeros where the caller expects output, so that nothing
// reads through a made-up pointer or takes a name it never got. Only
// glGetError's stub answers an error, so that checked calls before Load
// fail. A small cache of enable states, the bound 2D texture and the blend
// pair skips calls that would change nothing.
#include "opengl.h"

#include <SDL.h>

#include <GL/gl.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "sdl.h"

namespace {

const OSK_constant kConstants[] = {
#define X(name, value) {#name, static_cast<int32_t>(value)},
#include "opengl_constants.def"
#undef X
    {nullptr, 0},
};
static_assert(sizeof kConstants / sizeof kConstants[0] == 524 + 1);

// Not in OpenGL 1.1's header, or named differently there.
constexpr GLenum kClampToEdge = 0x812F;
constexpr GLenum kGenerateMipmap = 0x8191;
constexpr GLenum kGenerateMipmapHint = 0x8192;
constexpr int kDoubleBufferConstant = 0xC32;

// Bits of UploadTexture's flags argument: 5, for example, asks for mipmaps and a clamped vertical
// wrap with a repeating horizontal one.
constexpr int kAutoMipmap = 1, kHClamp = 2, kVClamp = 4;

// One function pointer per entry of opengl_entries.def, required and optional alike; an optional
// slot left null means the driver lacks that call.
struct Entries {
#define REQUIRED(result, name, parameters) result(*name) parameters;
#define OPTIONAL(result, name, parameters) result(*name) parameters;
#include "opengl_entries.def"
};

const char kStubWarning[] = "WARNING: OpenGL call with no OpenGL driver loaded!";

template <typename F>
struct Stub;
// Matches any slot's pointer type and supplies a function of that exact signature, so
// point_at_stubs fills every required slot from one template. R() is 0 for numbers, null for
// pointers and nothing for void.
template <typename R, typename... A>
struct Stub<R (*)(A...)> {
  static R call(A...) {
    puts(kStubWarning);
    return R();
  }
};

// -1 as a GLenum matches none of checked's cases, so a checked call with no driver answers
// XDEVICEERROR.
GLenum stub_get_error() {
  puts(kStubWarning);
  return static_cast<GLenum>(-1);
}
// Zero names keep UploadTexture from binding whatever its uninitialised variable held.
void stub_gen_textures(GLsizei n, GLuint* names) {
  puts(kStubWarning);
  for (GLsizei i = 0; i < n; i++) names[i] = 0;
}
void stub_get_doublev(GLenum, GLdouble* out) {
  puts(kStubWarning);
  *out = 0;  // every query answers at least one number
}

int sdl_load_library(const char* name) { return SDL_GL_LoadLibrary(name); }
void* sdl_get_proc(const char* name) { return SDL_GL_GetProcAddress(name); }
const GlLoader kSdlLoader = {sdl_load_library, sdl_get_proc};

// -1 means unknown, so the first Enable, Disable or bind after a reset always reaches the driver.
struct Cache {
  int blend, texture_2d;  // -1 unknown, 0 disabled, 1 enabled
  int64_t texture;        // -1 unknown
  // int64_t holds every GLenum value as well as -1, so the unknown marker never compares equal to
  // a real blend factor.
  int64_t blend_source, blend_destination;
};

struct OpenGlModule {
  bool open = false;
  bool loaded = false;
  bool exceptions = false;
  bool named = false;  // a library name was given to Load
  char library[1024] = {};
  Entries gl{};
  GlLoader loader = kSdlLoader;
  Cache cache{};
  int version = 0;  // major x 10 + minor, 0 until read
  // 1 x 1 surfaces kept for their pixel formats: what textures are made of.
  SDL_Surface* rgb = nullptr;
  SDL_Surface* rgba = nullptr;
};
OpenGlModule state;

// All five fields go to unknown; called wherever the context may have changed under the cached
// values.
void forget_cache() { state.cache = Cache{-1, -1, -1, -1, -1}; }

// Required slots get the warning stub and optional ones null, then three slots get stubs that
// answer an error or write zeros; the overrides must come after the macro pass, which would
// otherwise overwrite them.
void point_at_stubs() {
#define REQUIRED(result, name, parameters) state.gl.name = Stub<decltype(state.gl.name)>::call;
#define OPTIONAL(result, name, parameters) state.gl.name = nullptr;
#include "opengl_entries.def"
  state.gl.glGetError = stub_get_error;
  state.gl.glGenTextures = stub_gen_textures;
  state.gl.glGetDoublev = stub_get_doublev;
}

void free_formats() {
  if (state.rgb) SDL_FreeSurface(state.rgb);
  if (state.rgba) SDL_FreeSurface(state.rgba);
  state.rgb = state.rgba = nullptr;
}

// A name the loader cannot find leaves the slot null and answers false.
template <typename F>
bool resolve(F* slot, const char* name) {
  *slot = reinterpret_cast<F>(state.loader.get_proc(name));
  return *slot != nullptr;
}

// Load's steps after the name: the resets, the library, the entry points
// and the texture formats.
int load_entries() {
  // The cache and version belong to the previous driver, and the stubs cover the time until
  // resolution finishes.
  forget_cache();
  state.version = 0;
  point_at_stubs();
  // If glGetError already resolves through the loader, no library is loaded here; otherwise the
  // named library, or the default one when none was named, must load.
  if (!state.loader.get_proc("glGetError") && state.loader.load_library(state.named ? state.library : nullptr) < 0) {
    return XDEVICEOPEN;
  }
  bool complete = true;
// Resolution stops at the first missing required name, so only that one is reported.
#define REQUIRED(result, name, parameters)                        \
  if (complete && !resolve(&state.gl.name, #name)) {              \
    printf("ERROR: Required OpenGL call '%s' missing!\n", #name); \
    complete = false;                                             \
  }
#include "opengl_entries.def"
  if (!complete) {
    // Half a table would mix real calls with stubs.
    point_at_stubs();
    return XDEVICEOPEN;
  }
#define REQUIRED(result, name, parameters)
// A missing optional entry is only noted; its slot stays null for callers such as BlendEquation to
// test.
#define OPTIONAL(result, name, parameters) \
  if (!resolve(&state.gl.name, #name)) printf("NOTE: %s not available.\n", #name);
#include "opengl_entries.def"
  free_formats();
  state.rgb = SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  state.rgba = SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  // Either allocation failing undoes the whole load: formats freed and stubs back.
  if (!state.rgb || !state.rgba) {
    free_formats();
    point_at_stubs();
    return XMEMORY;
  }
  state.loaded = true;
  return XNONE;
}

// The display going away keeps loaded set, so the next on_reload resolves the entries again
// without a new Load.
void on_reset() { point_at_stubs(); }

void on_reload() {
  // Any failure inside load_entries leaves the stub table in place, so later checked calls answer
  // XDEVICEERROR. Without a Load the table is only reset to stubs.
  if (state.loaded) {
    load_entries();
  } else {
    forget_cache();
    state.version = 0;
    point_at_stubs();
  }
}

const SdlGlHooks kHooks = {on_reset, on_reload};

// What a checked call answers: the OpenGL error, when checks are on.
int checked() {
  // With checks off, the driver's error flags are left alone for the next Exceptions(1) to drain.
  if (!state.exceptions) return XNONE;
  // One glGetError per call: when several flags are set, the rest wait for later calls.
  switch (state.gl.glGetError()) {
    case GL_NO_ERROR: return XNONE;
    case GL_INVALID_ENUM: return XARGUMENTS;
    case GL_INVALID_VALUE: return XBADVALUE;
    case GL_INVALID_OPERATION: return XILLEGALOPERATION;
    case GL_STACK_OVERFLOW: return XOVERFLOW;
    case GL_STACK_UNDERFLOW: return XUNDERFLOW;
    case GL_OUT_OF_MEMORY: return XMEMORY;
    default: return XDEVICEERROR;
  }
}

GLenum int_arg(OSK_vm* vm, int i) { return static_cast<GLenum>(osk_value_to_int(osk_arg(vm, i))); }
double real_arg(OSK_vm* vm, int i) { return osk_value_to_real(osk_arg(vm, i)); }
float float_arg(OSK_vm* vm, int i) { return static_cast<float>(real_arg(vm, i)); }

// Enable and Disable of a cached capability: the call only when the cache
// does not already say so.
void set_capability(GLenum cap, bool on) {
  // Only GL_BLEND and GL_TEXTURE_2D are cached; any other capability goes to the driver every
  // time.
  int* known = cap == GL_BLEND ? &state.cache.blend : cap == GL_TEXTURE_2D ? &state.cache.texture_2d : nullptr;
  if (known && *known == (on ? 1 : 0)) return;
  if (on) state.gl.glEnable(cap);
  else state.gl.glDisable(cap);
  if (known) *known = on ? 1 : 0;
}

void bind_texture(GLenum target, int64_t texture) {
  // Only the 2D target is cached; a bind to any other target always reaches the driver and leaves
  // the 2D cache as it was.
  if (target == GL_TEXTURE_2D) {
    if (state.cache.texture == texture) return;
    state.cache.texture = texture;
  }
  state.gl.glBindTexture(target, static_cast<GLuint>(texture));
}

// ---------------------------------------------------------------------------
// Functions

// The calls that pass their arguments straight on, each read as its
// parameter's type wants: reals for coordinates and colours, integers for
// the rest. Checked ones answer OpenGL's error when checks are on.
template <typename T>
T arg_as(OSK_vm* vm, int i) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<T>(osk_value_to_real(osk_arg(vm, i)));
  else return static_cast<T>(osk_value_to_int(osk_arg(vm, i)));
}

template <typename R, typename... A>
void call_with(OSK_vm* vm, R (*entry)(A...)) {
  [&]<size_t... I>(std::index_sequence<I...>) { entry(arg_as<A>(vm, static_cast<int>(I))...); }
  (std::index_sequence_for<A...>{});
}

// Checked is false for Begin and Normal, because calling glGetError between glBegin and glEnd is
// itself an error.
template <auto Member, bool Checked = true>
int pass_on(OSK_vm* vm) {
  call_with(vm, state.gl.*Member);
  return Checked ? checked() : XNONE;
}

int gl_Load(OSK_vm* vm) {
  // Cleared on every Load, so a Load without a name goes back to the default library even after a
  // named one.
  state.named = false;
  if (vm->argc > 0) {
    const char* name = osk_value_text(osk_arg(vm, 0));
    if (!name) return XWRONGTYPE;
    // A name longer than 1023 bytes is cut to fit the buffer.
    snprintf(state.library, sizeof state.library, "%s", name);
    state.named = true;
  }
  return load_entries();
}

int gl_Exceptions(OSK_vm* vm) {
  bool on = osk_value_to_int(osk_arg(vm, 0)) != 0;
  // Errors left over from before are not the next call's. Stubs answer an
  // error for ever, so only a loaded table is drained; the bound keeps a
  // driver that keeps answering errors from holding the script.
  if (on && state.loaded) {
    for (int i = 0; i < 64 && state.gl.glGetError() != GL_NO_ERROR; i++) {}
  }
  state.exceptions = on;
  return XNONE;
}

int gl_SetAttribute(OSK_vm* vm) {
  int32_t attribute = osk_value_to_int(osk_arg(vm, 0));
  // The script's double-buffer constant is mapped to SDL's attribute; any other number is handed
  // to SDL as an attribute as it is.
  if (attribute == kDoubleBufferConstant) attribute = SDL_GL_DOUBLEBUFFER;
  SDL_GL_SetAttribute(static_cast<SDL_GLattr>(attribute), osk_value_to_int(osk_arg(vm, 1)));
  return XNONE;
}

int gl_Perspective(OSK_vm* vm) {
  double fovy = real_arg(vm, 0), aspect = real_arg(vm, 1), near = real_arg(vm, 2), far = real_arg(vm, 3);
  // Half the vertical extent at the near plane: fovy 90 and near 1 give tan(pi/4) = 1, so aspect
  // 1.5 makes the frustum -1.5..1.5 by -1..1.
  double l = tan(M_PI * fovy / 360.0) * near;
  state.gl.glFrustum(-l * aspect, l * aspect, -l, l, near, far);
  return checked();
}

int gl_SwapBuffers(OSK_vm*) {
  SDL_GL_SwapBuffers();
  return XNONE;
}

// Where AUTOMIPMAP asks for mipmaps and the driver cannot make them itself.
void automatic_mipmaps() {
  // Read once per driver and cached; a string that does not parse leaves 0, and the next call
  // reads it again.
  if (state.version == 0) {
    const GLubyte* text = state.gl.glGetString(GL_VERSION);
    int major, minor;
    if (text && sscanf(reinterpret_cast<const char*>(text), "%d.%d", &major, &minor) == 2) {
      state.version = major * 10 + minor;
    }
  }
  // Versions 1.4 to 3.0 take the generate-mipmap texture parameter; any other, an unread one
  // included, gets a plain linear minifying filter in place of the mipmap filter set by the
  // caller.
  if (state.version >= 14 && state.version <= 30) {
    state.gl.glTexParameteri(GL_TEXTURE_2D, kGenerateMipmap, 1);
  } else {
    state.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
}

void set_wrap(GLenum which, bool clamp) {
  if (clamp) {
    // GL_CLAMP goes first; a driver that does not know the edge value rejects the second call with
    // an error, which changes no state and leaves GL_CLAMP in force.
    state.gl.glTexParameteri(GL_TEXTURE_2D, which, GL_CLAMP);
    state.gl.glTexParameteri(GL_TEXTURE_2D, which, kClampToEdge);
  } else {
    state.gl.glTexParameteri(GL_TEXTURE_2D, which, GL_REPEAT);
  }
}

int gl_UploadTexture(OSK_vm* vm) {
  SDL_Surface* s;
  if (int code = sdl_surface_arg(osk_arg(vm, 0), XDEVICECONTROL, &s)) return code;
  // rgb is made by a successful load_entries and freed by unload and by failed loads.
  if (!state.rgb) return XDEVICEERROR;  // the texture formats come with Load
  // Only the low eight bits of the flags count; an absent argument means no flags.
  int flags = vm->argc > 1 ? osk_value_to_int(osk_arg(vm, 1)) & 0xFF : 0;
  // Any alpha mask picks the RGBA layout; every other surface, colour-keyed ones included, becomes
  // RGB.
  bool alpha = s->format->Amask != 0;
  SDL_Surface* converted = SDL_ConvertSurface(s, (alpha ? state.rgba : state.rgb)->format, SDL_SWSURFACE);
  if (!converted) return XDEVICEERROR;
  GLuint texture;
  // A texture name from the script is reused and its level 0 image replaced; otherwise a new name
  // is generated.
  if (vm->argc > 2) texture = static_cast<GLuint>(osk_value_to_int(osk_arg(vm, 2)));
  else state.gl.glGenTextures(1, &texture);

  bind_texture(GL_TEXTURE_2D, texture);
  // Row length in pixels from the copy's pitch: a 10-pixel RGB row padded to a pitch of 32 gives
  // 32 / 3 = 10.
  state.gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, converted->pitch / converted->format->BytesPerPixel);
  state.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  if (flags & kAutoMipmap) {
    state.gl.glHint(kGenerateMipmapHint, GL_NICEST);
    state.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    // With glGenerateMipmap present, the levels are built after the upload below; the 2D target is
    // enabled through the cache first.
    if (state.gl.glGenerateMipmap) set_capability(GL_TEXTURE_2D, true);
    else automatic_mipmaps();
  } else {
    state.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
  set_wrap(GL_TEXTURE_WRAP_S, flags & kHClamp);
  set_wrap(GL_TEXTURE_WRAP_T, flags & kVClamp);

  SDL_LockSurface(converted);
  state.gl.glTexImage2D(GL_TEXTURE_2D, 0, alpha ? GL_RGBA8 : GL_RGB8, converted->w, converted->h, 0,
                        alpha ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, converted->pixels);
  SDL_UnlockSurface(converted);
  SDL_FreeSurface(converted);
  // Level 0 must exist before glGenerateMipmap can derive the smaller levels, so this call comes
  // after glTexImage2D.
  if ((flags & kAutoMipmap) && state.gl.glGenerateMipmap) state.gl.glGenerateMipmap(GL_TEXTURE_2D);
  *osk_result(vm) = osk_int(static_cast<int32_t>(texture));
  return checked();
}

int gl_GetString(OSK_vm* vm) {
  const GLubyte* text = state.gl.glGetString(int_arg(vm, 0));
  // A null string, as from an unknown name or a stub, becomes nil.
  if (text) {
    OSK_string* s = osk_string_new(vm, reinterpret_cast<const char*>(text));
    if (!s) return XMEMORY;
    *osk_result(vm) = osk_strval(s);
  } else {
    *osk_result(vm) = osk_nil();
  }
  return checked();
}

int gl_Disable(OSK_vm* vm) {
  set_capability(int_arg(vm, 0), false);
  return checked();
}

int gl_Enable(OSK_vm* vm) {
  set_capability(int_arg(vm, 0), true);
  return checked();
}

int gl_BlendFunc(OSK_vm* vm) {
  GLenum source = int_arg(vm, 0), destination = int_arg(vm, 1);
  // Both factors are compared with the cached pair; after a reset it holds -1, which no factor
  // equals.
  if (state.cache.blend_source != source || state.cache.blend_destination != destination) {
    state.gl.glBlendFunc(source, destination);
    state.cache.blend_source = source;
    state.cache.blend_destination = destination;
  }
  return checked();
}

int gl_BlendEquation(OSK_vm* vm) {
  // Null after a Load means the driver lacks the call, and before any Load as well, since
  // point_at_stubs leaves optional slots null.
  if (!state.gl.glBlendEquation) return XNOTIMPLEMENTED;
  state.gl.glBlendEquation(int_arg(vm, 0));
  return checked();
}

// (source Rect or nil, destination Surface [, position Rect]). The area is
// clipped to the display and to the destination: no row lands outside it.
int gl_ReadPixels(OSK_vm* vm) {
  SDL_Surface* display = sdl_display_surface();
  if (!display) return XDEVICECONTROL;
  // Without a source rectangle the whole display is read; a rectangle can only shrink the size,
  // never grow it past the display.
  int x = 0, y = 0, w = display->w, h = display->h;
  OSK_value* source = osk_arg(vm, 0);
  if (source->type != OSK_TNIL) {
    SDL_Rect* r;
    if (int code = sdl_rect_of(source, &r)) return code;
    x = r->x;
    y = r->y;
    if (r->w < w) w = r->w;
    if (r->h < h) h = r->h;
  }
  SDL_Surface* d;
  if (int code = sdl_surface_arg(osk_arg(vm, 1), XDEVICECONTROL, &d)) return code;
  // Only 3-byte pixels, matching the GL_RGB bytes that glReadPixels writes.
  if (d->format->BytesPerPixel != 3) return XWRONGTYPE;
  int px = 0, py = 0;
  if (vm->argc > 2 && osk_arg(vm, 2)->type != OSK_TNIL) {
    SDL_Rect* r;
    if (int code = sdl_rect_of(osk_arg(vm, 2), &r)) return code;
    px = r->x;
    py = r->y;
  }
  if (px >= display->w || py >= display->h) return XNONE;
  // A negative position moves the read start forward and shortens the read: source x 0, px -10 and
  // width 640 become x 10, px 0 and width 630.
  if (px < 0) {
    w += px;
    x -= px;
    px = 0;
  }
  if (py < 0) {
    h += py;
    y -= py;
    py = 0;
  }
  // Clipped to what remains of the destination: at py 5 on a 240-row surface at most 235 rows fit.
  if (w > d->w - px) w = d->w - px;
  if (h > d->h - py) h = d->h - py;
  if (w <= 0 || h <= 0) return XNONE;
  if (SDL_LockSurface(d) != 0) return XDEVICEERROR;
  state.gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // Rows land d->pitch apart: with pitch 32, row length 10 gives 30 bytes, which the 4-byte
  // alignment rounds up to 32.
  state.gl.glPixelStorei(GL_PACK_ROW_LENGTH, d->pitch / 3);
  auto* at = static_cast<uint8_t*>(d->pixels) + static_cast<ptrdiff_t>(py) * d->pitch + px * 3;
  state.gl.glReadPixels(x, y, w, h, GL_RGB, GL_UNSIGNED_BYTE, at);
  SDL_UnlockSurface(d);
  return XNONE;
}

int gl_IsTexture(OSK_vm* vm) {
  *osk_result(vm) = osk_bool(state.gl.glIsTexture(int_arg(vm, 0)) != GL_FALSE);
  return checked();
}

int gl_BindTexture(OSK_vm* vm) {
  bind_texture(int_arg(vm, 0), static_cast<GLuint>(osk_value_to_int(osk_arg(vm, 1))));
  return checked();
}

int gl_TexParameter(OSK_vm* vm) {
  GLenum target = int_arg(vm, 0), name = int_arg(vm, 1);
  // With at most ten arguments the loop below writes no more than values[0] to values[7].
  if (vm->argc > 10) return XMANYARGS;
  if (vm->argc == 3) {
    OSK_value* v = osk_arg(vm, 2);
    // A single real goes to the float form and anything else to the integer form; longer lists
    // always go as floats.
    if (v->type == OSK_TREAL) state.gl.glTexParameterf(target, name, static_cast<GLfloat>(v->real));
    else state.gl.glTexParameteri(target, name, osk_value_to_int(v));
  } else {
    GLfloat values[8];
    for (int i = 2; i < vm->argc; i++) values[i - 2] = float_arg(vm, i);
    state.gl.glTexParameterfv(target, name, values);
  }
  return checked();
}

int gl_DeleteTexture(OSK_vm* vm) {
  auto texture = static_cast<GLuint>(osk_value_to_int(osk_arg(vm, 0)));
  state.gl.glDeleteTextures(1, &texture);
  // GL binds 0 in its place, and may hand the name out again.
  if (state.cache.texture == texture) state.cache.texture = -1;
  return checked();
}

int gl_Vertex(OSK_vm* vm) {
  switch (vm->argc) {
    // Two, three or four coordinates; any other count reads four.
    case 2: state.gl.glVertex2d(real_arg(vm, 0), real_arg(vm, 1)); break;
    case 3: state.gl.glVertex3d(real_arg(vm, 0), real_arg(vm, 1), real_arg(vm, 2)); break;
    default: state.gl.glVertex4d(real_arg(vm, 0), real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3)); break;
  }
  return XNONE;
}

int gl_Color(OSK_vm* vm) {
  if (vm->argc == 3) state.gl.glColor3d(real_arg(vm, 0), real_arg(vm, 1), real_arg(vm, 2));
  else state.gl.glColor4d(real_arg(vm, 0), real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3));
  return XNONE;
}

int gl_TexCoord(OSK_vm* vm) {
  switch (vm->argc) {
    case 1: state.gl.glTexCoord1d(real_arg(vm, 0)); break;
    case 2: state.gl.glTexCoord2d(real_arg(vm, 0), real_arg(vm, 1)); break;
    case 3: state.gl.glTexCoord3d(real_arg(vm, 0), real_arg(vm, 1), real_arg(vm, 2)); break;
    default: state.gl.glTexCoord4d(real_arg(vm, 0), real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3)); break;
  }
  return XNONE;
}

// (texture, x1, y1, x2, y2 [, z] [, s1, t1, s2, t2])
int gl_DrawRect(OSK_vm* vm) {
  int argc = vm->argc;
  if (argc != 5 && argc != 6 && argc != 9 && argc != 10) return XARGUMENTS;
  OSK_value* texture = osk_arg(vm, 0);
  double x1 = real_arg(vm, 1), y1 = real_arg(vm, 2), x2 = real_arg(vm, 3), y2 = real_arg(vm, 4);
  // false draws a plain quad with texturing off and no texture coordinates.
  if (texture->type == OSK_TBOOLEAN && texture->integer == 0) {
    set_capability(GL_TEXTURE_2D, false);
    state.gl.glBegin(GL_QUADS);
    state.gl.glVertex2d(x1, y1);
    state.gl.glVertex2d(x2, y1);
    state.gl.glVertex2d(x2, y2);
    state.gl.glVertex2d(x1, y2);
    state.gl.glEnd();
    return XNONE;
  }
  // A number enables texturing and binds that name; true or nil keep the current texture state and
  // binding.
  if (texture->type == OSK_TINTEGER || texture->type == OSK_TREAL) {
    set_capability(GL_TEXTURE_2D, true);
    bind_texture(GL_TEXTURE_2D, static_cast<GLuint>(osk_value_to_int(texture)));
  } else if (texture->type != OSK_TBOOLEAN && texture->type != OSK_TNIL) {
    return XWRONGTYPE;
  }
  double s1 = 0, t1 = 0, s2 = 1, t2 = 1;
  if (argc >= 9) {
    // With nine arguments the texture coordinates start at 5; with ten, argument 5 is z and they
    // start at 6.
    int first = argc == 9 ? 5 : 6;
    s1 = real_arg(vm, first);
    t1 = real_arg(vm, first + 1);
    s2 = real_arg(vm, first + 2);
    t2 = real_arg(vm, first + 3);
  }
  double z = argc == 6 || argc == 10 ? real_arg(vm, 5) : 0;
  // Each row is s, t, x, y; y1 pairs with t2, so the image is flipped vertically: with the
  // defaults the corner at (x1, y1) gets t = 1.
  const double corners[4][4] = {{s1, t2, x1, y1}, {s2, t2, x2, y1}, {s2, t1, x2, y2}, {s1, t1, x1, y2}};
  state.gl.glBegin(GL_QUADS);
  for (const auto& c : corners) {
    state.gl.glTexCoord2d(c[0], c[1]);
    // A z of exactly 0, given or not, draws 2D vertices.
    if (z != 0) state.gl.glVertex3d(c[2], c[3], z);
    else state.gl.glVertex2d(c[2], c[3]);
  }
  state.gl.glEnd();
  return XNONE;
}

int gl_DrawCircle(OSK_vm* vm) {
  double x = real_arg(vm, 0), y = real_arg(vm, 1), r = real_arg(vm, 2);
  // The segment count grows with the radius: 12 up to r 10, r / 4 + 16 between (41 at r 100), and
  // 135 from r 500.
  int n = r <= 10 ? 12 : r >= 500 ? 135 : static_cast<int>(r / 4 + 16);
  // The angle steps in single precision, as the circle always has.
  float a = 0, step = static_cast<float>(2 * M_PI / n);
  state.gl.glBegin(GL_LINE_LOOP);
  for (int i = 0; i < n; i++, a += step) state.gl.glVertex2d(x + r * cos(a), y + r * sin(a));
  state.gl.glEnd();
  return XNONE;
}

const OSK_cfuncdef kFunctions[] = {
    {"Load", 0, 0, 1, gl_Load},
    {"Exceptions", 0, 1, 0, gl_Exceptions},
    {"SetAttribute", 0, 2, 0, gl_SetAttribute},
    {"Perspective", 0, 4, 0, gl_Perspective},
    {"SwapBuffers", 0, 0, 0, gl_SwapBuffers},
    {"UploadTexture", 1, 1, 2, gl_UploadTexture},
    {"GetString", 1, 1, 0, gl_GetString},
    {"Disable", 0, 1, 0, gl_Disable},
    {"Enable", 0, 1, 0, gl_Enable},
    {"BlendFunc", 0, 2, 0, gl_BlendFunc},
    {"BlendEquation", 0, 2, 0, gl_BlendEquation},
    {"ClearColor", 0, 4, 0, pass_on<&Entries::glClearColor>},
    {"Clear", 0, 1, 0, pass_on<&Entries::glClear>},
    {"Hint", 0, 2, 0, pass_on<&Entries::glHint>},
    {"ReadPixels", 0, 2, 1, gl_ReadPixels},
    {"ClearDepth", 0, 1, 0, pass_on<&Entries::glClearDepth>},
    {"DepthFunc", 0, 1, 0, pass_on<&Entries::glDepthFunc>},
    {"MatrixMode", 0, 1, 0, pass_on<&Entries::glMatrixMode>},
    {"Ortho", 0, 6, 0, pass_on<&Entries::glOrtho>},
    {"Frustum", 0, 6, 0, pass_on<&Entries::glFrustum>},
    {"Viewport", 0, 4, 0, pass_on<&Entries::glViewport>},
    {"PushMatrix", 0, 0, 0, pass_on<&Entries::glPushMatrix>},
    {"PopMatrix", 0, 0, 0, pass_on<&Entries::glPopMatrix>},
    {"LoadIdentity", 0, 0, 0, pass_on<&Entries::glLoadIdentity>},
    {"Rotate", 0, 4, 0, pass_on<&Entries::glRotated>},
    {"Scale", 0, 3, 0, pass_on<&Entries::glScaled>},
    {"Translate", 0, 3, 0, pass_on<&Entries::glTranslated>},
    {"IsTexture", 1, 1, 0, gl_IsTexture},
    {"BindTexture", 0, 2, 0, gl_BindTexture},
    {"TexParameter", 0, 3, OSK_ANYARGS, gl_TexParameter},
    {"DeleteTexture", 0, 1, 0, gl_DeleteTexture},
    {"ShadeModel", 0, 1, 0, pass_on<&Entries::glShadeModel>},
    {"Begin", 0, 1, 0, pass_on<&Entries::glBegin, false>},
    {"End", 0, 0, 0, pass_on<&Entries::glEnd>},
    {"Vertex", 0, 2, 2, gl_Vertex},
    {"Normal", 0, 3, 0, pass_on<&Entries::glNormal3d, false>},
    {"Color", 0, 3, 1, gl_Color},
    {"TexCoord", 0, 1, 3, gl_TexCoord},
    {"DrawRect", 0, 5, 5, gl_DrawRect},
    {"DrawCircle", 0, 3, 0, gl_DrawCircle},
};

// The hooks are removed first so the SDL module stops calling in; clearing open lets
// opengl_module_init run again.
int unload(OSK_module*, int closing, void*) {
  if (!closing) return XREFUSE;
  sdl_set_gl_hooks(nullptr);
  free_formats();
  point_at_stubs();
  state.open = state.loaded = state.exceptions = false;
  return XNONE;
}

}  // namespace

// The loader is copied, so the caller's struct need not outlive the call.
void opengl_set_loader(const GlLoader* loader) { state.loader = loader ? *loader : kSdlLoader; }

int opengl_module_init(OSK_vm* vm) {
  // One module per process: open is set only when every export and the hook install succeed.
  if (state.open) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "OpenGL", unload, nullptr);
  if (!m) return XMODULEINIT;
  free_formats();
  forget_cache();
  state.version = 0;
  state.loaded = state.exceptions = false;
  point_at_stubs();
  bool ok = osk_export_cfunctions(m, kFunctions);
  if (ok) ok = osk_export_constants(m, kConstants) == XNONE;
  if (ok) sdl_set_gl_hooks(&kHooks);
  // In the module table either way: its unload runs when the runtime closes.
  state.open = ok;
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
