// Pindle: a software 2.5D raster engine. Pixels carry colour, alpha, an
// intensity (light) and a height; shapes are drawn as spans of generated
// pixels combined with the destination through a pipe, so the same shape
// can paint, raise or carve terrain, or relight it.
//
// The core knows neither the script runtime nor SDL. Display operations
// write into a PnTarget, a plain description of a foreign pixel buffer
// (pindle_display.cpp fills one from an SDL surface).
//
// Every coordinate, size and rectangle is clipped: nothing writes outside
// a surface, whatever the numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// One pixel, 8 bytes, stored by value. i and z are 8.8 fixed point.
struct PnPixel {
  uint8_t r, g, b, a;
  uint16_t i, z;
};
static_assert(sizeof(PnPixel) == 8);

struct PnRect {
  int32_t x, y, w, h;
};

enum PnResult : int {
  PN_OK = 0,
  PN_NOMEMORY,  // an allocation failed, or a size cannot be held at all
  PN_INVALID,   // a pipe mode value outside its field's valid values
};

// Channel masks of the raw operations.
enum : uint32_t {
  PN_CH_R = 1,
  PN_CH_G = 2,
  PN_CH_B = 4,
  PN_CH_A = 8,
  PN_CH_I = 16,
  PN_CH_Z = 32,
  PN_CH_RGB = 7,
  PN_CH_RGBA = 15,
  PN_CH_IZ = 48,
  PN_CH_ALL = 63,
};

// Pipe mode fields (the script constants carry the same numbers).
enum : uint32_t {
  PN_Z_OP = 0x3,
  PN_Z_NORMAL = 0,
  PN_Z_ADD = 1,
  PN_Z_SUBTRACT = 2,
  PN_Z_MULTIPLY = 3,
  PN_Z_TEST = 0xC,
  PN_ZB_ALL = 0,
  PN_ZB_ABOVE = 4,
  PN_ZB_BELOW = 8,
  PN_C_OP = 0xF0,
  PN_C_NORMAL = 0,
  PN_C_ADD = 16,
  PN_C_SUBTRACT = 32,
  PN_C_MULTIPLY = 48,
  PN_A_SRC = 0x300,
  PN_A_FIXED = 0,
  PN_A_SOURCE = 256,
  PN_A_DEST = 512,
  PN_I_SRC = 0xC00,
  PN_I_FIXED = 0,
  PN_I_SOURCE = 1024,
  PN_I_DEST = 2048,
  PN_CW = 0x7000,
  PN_CW_R = 4096,
  PN_CW_G = 8192,
  PN_CW_B = 16384,
  PN_AW = 0xF0000,
  PN_AW_COPY = 65536,
  PN_AW_ADD = 131072,
  PN_AW_SUBTRACT = 196608,
  PN_AW_MULTIPLY = 262144,
  PN_IW = 0xF00000,
  PN_IW_COPY = 1048576,
  PN_IW_ADD = 2097152,
  PN_IW_SUBTRACT = 3145728,
  PN_IW_MULTIPLY = 4194304,
  PN_IW_BLEND = 5242880,
  PN_ZW_ON = 16777216,
  PN_WRITE_FIELDS = PN_CW | PN_AW | PN_IW | PN_ZW_ON,
};

// PerlinTerrainZ flag fields.
enum : uint32_t {
  PN_NEAREST = 0,
  PN_BILINEAR = 1,
  PN_BICUBIC = 2,
  PN_ADAPTIVE = 3,
  PN_STOP = 0,
  PN_EXTEND = 16,
  PN_DIV1P5 = 32,
  PN_DIV2 = 48,
  PN_DIV3 = 64,
  PN_DIV4 = 80,
  PN_T_LINEAR = 0,
  PN_T_CUBIC = 256,
  PN_T_PCUBIC = 512,
  PN_T_NCUBIC = 768,
  PN_O_REPLACE = 0,
  PN_O_ADD = 4096,
  PN_O_SUB = 8192,
  PN_O_MUL = 12288,
};

// Shared by every surface and pipe of one module instance: the scratch
// spans (sized to the widest surface, so drawing allocates nothing) and the
// random generator.
struct PnContext {
  int32_t refs;
  int32_t capacity;  // pixels per scratch span
  PnPixel* a;        // 2 x capacity: the generated span, then a copy of destination pixels
  PnPixel* w;        // capacity: the pipe's working pixels
  uint32_t s1, s2;   // random generator: congruential and multiplicative states
  int32_t mix;       // 0 to 16384
};

struct PnSurface {
  PnContext* ctx;
  PnSurface* parent;  // sub-surfaces only, one reference
  PnPixel* pixels;
  int32_t refs;
  int32_t w, h;
  int32_t x, y;  // origin
  int32_t pitch;
  bool owns;
};

struct PnSpan {
  int16_t x, y, length, c0, c1;
};

struct PnRegion {
  PnSpan* spans;
  int32_t count, capacity;
};

struct PnPipe;
using PnStage = void (*)(const PnPipe* p, const PnPixel* s, PnPixel* d, PnPixel* w, int n);
struct PnPipe {
  PnContext* ctx;
  uint32_t mode;
  int32_t zoffset;    // Z units, -65535 to 65535
  int32_t alpha;      // 0 to 255
  int32_t intensity;  // 0 to 65535
  // Compiled from the mode: the Z stage, an optional test that splits the
  // span into runs, and the stages that run on each run.
  PnStage zstage;
  int32_t test;  // 0, PN_ZB_ABOVE or PN_ZB_BELOW
  int32_t nstages;
  PnStage stages[8];
};

// Context, surfaces, sub-surfaces -----------------------------------------

PnContext* pn_context_new();
void pn_context_retain(PnContext* c);
void pn_context_release(PnContext* c);

// A zero-filled w x h surface, or null (negative sizes, sizes whose pixel
// block or scratch spans cannot be held, allocation failures).
PnSurface* pn_surface_new(PnContext* c, int32_t w, int32_t h);
// A window (origin 0, 0) or view (origin at the clipped position) of s; the
// rectangle is clipped to s and the clipped values written back.
PnSurface* pn_window(PnSurface* s, PnRect* r, bool view);
void pn_surface_retain(PnSurface* s);
void pn_surface_release(PnSurface* s);

inline PnPixel* pn_row(const PnSurface* s, int32_t y) { return s->pixels + static_cast<ptrdiff_t>(y) * s->pitch; }
bool pn_get_pixel(const PnSurface* s, int32_t x, int32_t y, PnPixel* out);
bool pn_get_pixel_clamp(const PnSurface* s, int32_t x, int32_t y, PnPixel* out);
void pn_set_pixel(PnSurface* s, int32_t x, int32_t y, const PnPixel& p);

// Raw operations (no pipe). A null rectangle means the whole surface; the
// surface origin applies in both cases.
void pn_raw_fill(uint32_t mask, PnSurface* s, PnRect* r, const PnPixel& p);
void pn_raw_copy(uint32_t mask, PnSurface* s, PnRect* r, PnSurface* d, int32_t x, int32_t y);

// The area a copy can take: the source rectangle (sx, sy, w, h), relative
// to s's own grid, clipped to s and then, placed at (dx, dy), to d. The
// destination moves along with a rectangle start left of (above) s. The
// copy is empty when w or h is 0 or less.
struct PnCopyArea {
  int64_t x, y, w, h, dx, dy;
};
PnCopyArea pn_copy_area(const PnSurface* s, int64_t sx, int64_t sy, int64_t w, int64_t h, const PnSurface* d,
                        int64_t dx, int64_t dy);

// Regions ------------------------------------------------------------------

PnRegion* pn_region_new();
void pn_region_free(PnRegion* r);
PnResult pn_region_rect(PnRegion* r, double x, double y, double w, double h);

// Pipes --------------------------------------------------------------------

PnPipe* pn_pipe_new(PnContext* c);
void pn_pipe_free(PnPipe* p);
PnResult pn_pipe_z(PnPipe* p, uint32_t mode, double offset);
PnResult pn_pipe_color(PnPipe* p, uint32_t mode);
PnResult pn_pipe_alpha(PnPipe* p, uint32_t mode, double alpha);
PnResult pn_pipe_intensity(PnPipe* p, uint32_t mode, double intensity);
PnResult pn_pipe_write(PnPipe* p, uint32_t flags);
// Combines n source pixels with n destination pixels in place.
void pn_pipe_run(const PnPipe* p, const PnPixel* s, PnPixel* d, int n);

// Drawing (draw.cpp) ----------------------------------------------------------

void pn_block(const PnPipe* p, PnSurface* s, double x, double y, double w, double h, const PnPixel& px);
void pn_blit(const PnPipe* p, PnSurface* s, const PnRect* r, PnSurface* d, double x, double y);
void pn_cylinder(const PnPipe* p, PnSurface* s, double x, double y, double r, const PnPixel& px);
void pn_cone(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px);
void pn_beehive(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px);
void pn_dome(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px);
void pn_dome_rect(const PnPipe* p, PnSurface* s, double x, double y, double r, double h, const PnPixel& px);
void pn_fill(const PnPipe* p, const PnRegion* g, PnSurface* s, const PnPixel& px);
void pn_apply_intensity(PnSurface* s);

// Generators and effects (generators.cpp, effects.cpp) ---------------------

void pn_rnd_reset(PnContext* c, double mix);
uint32_t pn_rnd_get(PnContext* c, uint32_t n);
void pn_perlin_terrain_z(PnSurface* s, double base, double x0, double y0, double dx, double dy,
                         const double* amplitudes, int count, uint32_t flags);
void pn_water_z(PnSurface* s, PnRect* r, const PnPixel& p, int32_t factor);
void pn_fog(PnSurface* s, PnRect* r, const PnPixel& p, int32_t depth);
void pn_simple_shadow(PnSurface* s, double angle, double height, double strength, double steepness);
void pn_bump_map(PnSurface* s, double angle, double scale, double strength);

// Display into a foreign buffer of 8-bit channels (display.cpp) -------------

struct PnTarget {
  uint8_t* pixels;
  int32_t pitch;  // bytes
  int32_t w, h;
  int32_t bytes;       // per pixel: 3 or 4
  int32_t r, g, b, a;  // byte offsets of the channels; a < 0 without alpha
  PnRect clip;         // inside the buffer
};

void pn_blit_target(const PnSurface* s, const PnTarget& t, bool blend);
void pn_render3d_target(const PnSurface* s, const PnTarget& t, double angle);
void pn_graph_target(const PnSurface* s, const PnTarget& t, int32_t band);
void pn_z_target(const PnSurface* s, const PnTarget& t, int32_t scale);
void pn_i_target(const PnSurface* s, const PnTarget& t);

// Conversions ----------------------------------------------------------------

// A double truncated toward zero into [lo, hi]; NaN gives nan.
int64_t pn_trunc(double d, int64_t lo, int64_t hi, int64_t nan);
inline int32_t pn_int(double d) { return static_cast<int32_t>(pn_trunc(d, INT32_MIN, INT32_MAX, 0)); }
