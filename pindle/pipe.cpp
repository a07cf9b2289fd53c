// Pipes: the per-pixel combination of a source span with a destination
// span. A mode change compiles the pipe into a short list of stage
// functions; each stage runs a plain loop over the whole span (or over one
// run of a Z test) before the next, so no pixel is switched on the mode.
//
// Subtractions are signed and clamp at 0; every product that can pass 32
// bits is formed in 64.
#include <algorithm>
#include <cstdlib>

#include "pindle.h"

namespace {

using u32 = uint32_t;

// Clamps a widened result into the 16 bits of a pixel field, so a sum such as 65000 + 1000 stores
// 65535 and a negative difference stores 0 instead of wrapping.
uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

// Z operation -----------------------------------------------------------------

void z_normal(const PnPipe* p, const PnPixel* s, PnPixel*, PnPixel* w, int n) {
  // The offset is in 1/256 units, as pn_pipe_z stores it, so an offset of 1.0 adds 256 to each
  // source z before clamping.
  int32_t off = p->zoffset;
  for (int k = 0; k < n; k++) w[k].z = clamp16(int32_t{s[k].z} + off);
}
// Chosen by compile instead of z_normal when the offset is 0, so the common case skips the add and
// the clamp.
void z_normal0(const PnPipe*, const PnPixel* s, PnPixel*, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) w[k].z = s[k].z;
}
// Source z, destination z and offset are summed in 32 bits before clamping, so 40000 + 40000
// stores 65535.
void z_add(const PnPipe* p, const PnPixel* s, PnPixel* d, PnPixel* w, int n) {
  int32_t off = p->zoffset;
  for (int k = 0; k < n; k++) w[k].z = clamp16(int32_t{s[k].z} + d[k].z + off);
}
// A non-zero offset is subtracted as well, the mirror of Z_ADD.
void z_subtract(const PnPipe* p, const PnPixel* s, PnPixel* d, PnPixel* w, int n) {
  int32_t off = p->zoffset;
  for (int k = 0; k < n; k++) w[k].z = clamp16(int32_t{d[k].z} - s[k].z - off);
}
// Divides by 4096, not 256: 2.0 × 2.0 gives 0.25.
void z_multiply(const PnPipe*, const PnPixel* s, PnPixel* d, PnPixel* w, int n) {
  // Both factors fit 16 bits, so their product, at most 65535 × 65535, still fits 32 bits before
  // the divide and the clamp.
  for (int k = 0; k < n; k++) w[k].z = static_cast<uint16_t>(std::min<u32>(u32{s[k].z} * d[k].z / 4096, 65535));
}

// Colour ------------------------------------------------------------------------

void c_normal(const PnPipe*, const PnPixel* s, PnPixel*, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) {
    w[k].r = s[k].r;
    w[k].g = s[k].g;
    w[k].b = s[k].b;
  }
}
void c_add(const PnPipe*, const PnPixel* s, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) {
    // The 8-bit channels promote to int, so a sum of up to 510 is clamped to 255.
    w[k].r = static_cast<uint8_t>(std::min(s[k].r + d[k].r, 255));
    w[k].g = static_cast<uint8_t>(std::min(s[k].g + d[k].g, 255));
    w[k].b = static_cast<uint8_t>(std::min(s[k].b + d[k].b, 255));
  }
}
void c_subtract(const PnPipe*, const PnPixel* s, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) {
    // Source minus destination per channel, so 100 - 200 stores 0.
    w[k].r = static_cast<uint8_t>(std::max(s[k].r - d[k].r, 0));
    w[k].g = static_cast<uint8_t>(std::max(s[k].g - d[k].g, 0));
    w[k].b = static_cast<uint8_t>(std::max(s[k].b - d[k].b, 0));
  }
}
void c_multiply(const PnPipe*, const PnPixel* s, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) {
    // The shift divides by 256, not 255, so white × white gives 254.
    w[k].r = static_cast<uint8_t>((s[k].r * d[k].r) >> 8);
    w[k].g = static_cast<uint8_t>((s[k].g * d[k].g) >> 8);
    w[k].b = static_cast<uint8_t>((s[k].b * d[k].b) >> 8);
  }
}

// Alpha and intensity sources ---------------------------------------------------

void a_fixed(const PnPipe* p, const PnPixel*, PnPixel*, PnPixel* w, int n) {
  // The alpha parameter is already 0 to 255, as pn_pipe_alpha stores it.
  auto a = static_cast<uint8_t>(p->alpha);
  for (int k = 0; k < n; k++) w[k].a = a;
}
void a_source(const PnPipe* p, const PnPixel* s, PnPixel*, PnPixel* w, int n) {
  u32 a = static_cast<u32>(p->alpha);
  // The source alpha is scaled by the parameter over 256, so at the default 255 an alpha of 255
  // becomes 254.
  for (int k = 0; k < n; k++) w[k].a = static_cast<uint8_t>((s[k].a * a) >> 8);
}
void a_dest(const PnPipe* p, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  u32 a = static_cast<u32>(p->alpha);
  for (int k = 0; k < n; k++) w[k].a = static_cast<uint8_t>((d[k].a * a) >> 8);
}
void i_fixed(const PnPipe* p, const PnPixel*, PnPixel*, PnPixel* w, int n) {
  // Intensity is in 1/256 units: 256 is 1.0, the default set by pn_pipe_new.
  auto i = static_cast<uint16_t>(p->intensity);
  for (int k = 0; k < n; k++) w[k].i = i;
}
// Above 1.0 the product can pass the 16 bits of a pixel's intensity.
void i_source(const PnPipe* p, const PnPixel* s, PnPixel*, PnPixel* w, int n) {
  u32 i = static_cast<u32>(p->intensity);
  // At 2.0 (512), a source intensity of 40000 gives 80000 and is clamped to 65535.
  for (int k = 0; k < n; k++) w[k].i = static_cast<uint16_t>(std::min<u32>((i * s[k].i) >> 8, 65535));
}
void i_dest(const PnPipe* p, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  u32 i = static_cast<u32>(p->intensity);
  for (int k = 0; k < n; k++) w[k].i = static_cast<uint16_t>(std::min<u32>((i * d[k].i) >> 8, 65535));
}

// Writes --------------------------------------------------------------------------

// (W.c × W.i × W.a) >> 8 stays below 2^32: 255 × 65535 × 255 < 2^32. An
// opaque write at intensity 1.0 stores W.c × 255 / 256.
inline uint8_t blend_channel(u32 wc, u32 wi, u32 wa, u32 dc) {
  // The first term is the write colour scaled by intensity and alpha; the second keeps (255 -
  // alpha)/256 of the destination. At wc 200, wi 256, dc 100, alpha 255 gives 51000 >> 8 = 199,
  // and alpha 128 gives 25600 + 12700 = 38300 >> 8 = 149.
  return static_cast<uint8_t>(std::min<u32>(((wc * wi * wa) >> 8) + (255 - wa) * dc, 65535) >> 8);
}
void cw_rgb(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) {
    // Working intensity and alpha are read once and applied to all three channels.
    u32 wi = w[k].i, wa = w[k].a;
    d[k].r = blend_channel(w[k].r, wi, wa, d[k].r);
    d[k].g = blend_channel(w[k].g, wi, wa, d[k].g);
    d[k].b = blend_channel(w[k].b, wi, wa, d[k].b);
  }
}
// The pointer-to-member picks the channel, so compile adds one instance for each colour channel
// whose write bit is set.
template <uint8_t PnPixel::*C>
void cw_one(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) d[k].*C = blend_channel(w[k].*C, w[k].i, w[k].a, d[k].*C);
}

// The usual painting pipe in one pass: colour from the source at a fixed
// alpha and intensity into all three channels, when no later stage reads
// the working alpha or intensity. Same formula as above, with W.i × W.a
// folded into one constant.
void c_fixed_write(const PnPipe* p, const PnPixel* s, PnPixel* d, PnPixel*, int n) {
  // k is intensity × alpha, at most 65535 × 255, and s × k keeps the same 32-bit bound as
  // blend_channel. The working pixel is never written, which is why compile picks this stage only
  // when no alpha or intensity write follows.
  u32 a = static_cast<u32>(p->alpha), k = static_cast<u32>(p->intensity) * a, keep = 255 - a;
  for (int j = 0; j < n; j++) {
    d[j].r = static_cast<uint8_t>(std::min<u32>(((s[j].r * k) >> 8) + keep * d[j].r, 65535) >> 8);
    d[j].g = static_cast<uint8_t>(std::min<u32>(((s[j].g * k) >> 8) + keep * d[j].g, 65535) >> 8);
    d[j].b = static_cast<uint8_t>(std::min<u32>(((s[j].b * k) >> 8) + keep * d[j].b, 65535) >> 8);
  }
}

void aw_copy(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) d[k].a = w[k].a;
}
void aw_add(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  // The sum is formed in int and clamped at 255.
  for (int k = 0; k < n; k++) d[k].a = static_cast<uint8_t>(std::min(w[k].a + d[k].a, 255));
}
void aw_subtract(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  // Working alpha minus destination alpha, clamped at 0.
  for (int k = 0; k < n; k++) d[k].a = static_cast<uint8_t>(std::max(w[k].a - d[k].a, 0));
}
void aw_multiply(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  // As in c_multiply, 255 × 255 gives 254.
  for (int k = 0; k < n; k++) d[k].a = static_cast<uint8_t>((w[k].a * d[k].a) >> 8);
}
void iw_copy(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) d[k].i = w[k].i;
}
void iw_add(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  // The sum, up to 131070 in int, is clamped at 65535.
  for (int k = 0; k < n; k++) d[k].i = static_cast<uint16_t>(std::min(w[k].i + d[k].i, 65535));
}
void iw_subtract(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) d[k].i = static_cast<uint16_t>(std::max(w[k].i - d[k].i, 0));
}
void iw_multiply(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  // A working intensity of 256 leaves the destination unchanged; the product fits 32 bits before
  // the divide.
  for (int k = 0; k < n; k++) d[k].i = static_cast<uint16_t>(std::min<u32>(u32{d[k].i} * w[k].i / 256, 65535));
}
void iw_blend(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  for (int k = 0; k < n; k++) {
    u32 a = w[k].a;
    // The result is at most 65535 × 255 / 256, so it never needs a clamp; at alpha 0 the
    // destination keeps 255/256 of its intensity.
    d[k].i = static_cast<uint16_t>((a * w[k].i + (255 - a) * d[k].i) >> 8);
  }
}
void zw_on(const PnPipe*, const PnPixel*, PnPixel* d, PnPixel* w, int n) {
  // Stores the z that the z stage computed before the test, not the source's raw z.
  for (int k = 0; k < n; k++) d[k].z = w[k].z;
}

// Compiles mode into p's stage list; false (p untouched) for an invalid
// field value.
bool compile(PnPipe* p, uint32_t mode) {
  // Building into a copy leaves p untouched on any return false; the copy also carries the current
  // alpha, intensity and offset.
  PnPipe q = *p;
  q.mode = mode;
  q.nstages = 0;
  switch (mode & PN_Z_OP) {
    // The choice reads q.zoffset, so set must store a new offset before compiling, or the
    // zero-offset stage could stay in use.
    case PN_Z_NORMAL: q.zstage = q.zoffset ? z_normal : z_normal0; break;
    case PN_Z_ADD: q.zstage = z_add; break;
    case PN_Z_SUBTRACT: q.zstage = z_subtract; break;
    // Every other Z-op value falls back to z_multiply.
    default: q.zstage = z_multiply; break;
  }
  // pn_pipe_run reads 0 as no test, PN_ZB_ABOVE as "new z >= stored" and any other stored value as
  // "new z <= stored".
  q.test = static_cast<int32_t>(mode & PN_Z_TEST);
  if (q.test == 12) return false;
  // Stages run in list order: colour, alpha and intensity fill the working pixel before any write
  // stage reads it.
  switch (mode & PN_C_OP) {
    case PN_C_NORMAL: q.stages[q.nstages++] = c_normal; break;
    case PN_C_ADD: q.stages[q.nstages++] = c_add; break;
    case PN_C_SUBTRACT: q.stages[q.nstages++] = c_subtract; break;
    case PN_C_MULTIPLY: q.stages[q.nstages++] = c_multiply; break;
    default: return false;
  }
  switch (mode & PN_A_SRC) {
    case PN_A_FIXED: q.stages[q.nstages++] = a_fixed; break;
    case PN_A_SOURCE: q.stages[q.nstages++] = a_source; break;
    case PN_A_DEST: q.stages[q.nstages++] = a_dest; break;
    default: return false;
  }
  switch (mode & PN_I_SRC) {
    case PN_I_FIXED: q.stages[q.nstages++] = i_fixed; break;
    case PN_I_SOURCE: q.stages[q.nstages++] = i_source; break;
    case PN_I_DEST: q.stages[q.nstages++] = i_dest; break;
    default: return false;
  }
  // No colour-write bit adds nothing, all three add one cw_rgb, and any other subset adds one
  // cw_one per set bit, in r, g, b order.
  switch (mode & PN_CW) {
    case 0: break;
    case PN_CW: q.stages[q.nstages++] = cw_rgb; break;
    default:
      if (mode & PN_CW_R) q.stages[q.nstages++] = cw_one<&PnPixel::r>;
      if (mode & PN_CW_G) q.stages[q.nstages++] = cw_one<&PnPixel::g>;
      if (mode & PN_CW_B) q.stages[q.nstages++] = cw_one<&PnPixel::b>;
  }
  switch (mode & PN_AW) {
    case 0: break;
    case PN_AW_COPY: q.stages[q.nstages++] = aw_copy; break;
    case PN_AW_ADD: q.stages[q.nstages++] = aw_add; break;
    case PN_AW_SUBTRACT: q.stages[q.nstages++] = aw_subtract; break;
    case PN_AW_MULTIPLY: q.stages[q.nstages++] = aw_multiply; break;
    default: return false;
  }
  switch (mode & PN_IW) {
    case 0: break;
    case PN_IW_COPY: q.stages[q.nstages++] = iw_copy; break;
    case PN_IW_ADD: q.stages[q.nstages++] = iw_add; break;
    case PN_IW_SUBTRACT: q.stages[q.nstages++] = iw_subtract; break;
    case PN_IW_MULTIPLY: q.stages[q.nstages++] = iw_multiply; break;
    case PN_IW_BLEND: q.stages[q.nstages++] = iw_blend; break;
    default: return false;
  }
  if (mode & PN_ZW_ON) q.stages[q.nstages++] = zw_on;
  // When the colour, alpha and intensity fields are all zero and the writes are exactly PN_CW, the
  // list collapses to the one-pass stage; zstage and the test stay as set above.
  if ((mode & (PN_C_OP | PN_A_SRC | PN_I_SRC | PN_CW | PN_AW | PN_IW)) == PN_CW) {
    q.nstages = 0;
    q.stages[q.nstages++] = c_fixed_write;
    // The list was reset, so the z write has to be added again, after the colour write.
    if (mode & PN_ZW_ON) q.stages[q.nstages++] = zw_on;
  }
  *p = q;
  return true;
}

// Refuses bits outside the field, then replaces only that field in the current mode. The parameter
// is stored only with a valid compile, so PN_INVALID also discards it.
PnResult set(PnPipe* p, uint32_t field, uint32_t mode, int32_t PnPipe::*param, int32_t value) {
  if (mode & ~field) return PN_INVALID;
  PnPipe q = *p;
  if (param) q.*param = value;
  if (!compile(&q, (p->mode & ~field) | mode)) return PN_INVALID;
  *p = q;
  return PN_OK;
}

}  // namespace

PnPipe* pn_pipe_new(PnContext* c) {
  // calloc zeroes the offset, so the default compiles to z_normal0.
  auto* p = static_cast<PnPipe*>(calloc(1, sizeof(PnPipe)));
  if (!p) return nullptr;
  p->ctx = c;
  // The retain keeps the context, and with it the scratch span that pn_pipe_run uses, alive as
  // long as the pipe.
  pn_context_retain(c);
  p->alpha = 255;
  // Alpha 255 is opaque and intensity 256 is 1.0.
  p->intensity = 256;
  compile(p, PN_ZB_ABOVE | PN_CW | PN_ZW_ON);
  return p;
}

void pn_pipe_free(PnPipe* p) {
  if (!p) return;
  pn_context_release(p->ctx);
  free(p);
}

// Values in 0 to 1 keep their meaning; beyond, each parameter is clamped to
// what its pixel field can hold.
PnResult pn_pipe_z(PnPipe* p, uint32_t mode, double offset) {
  // The offset × 256 is truncated: 0.5 gives 128, 300.0 gives 65535, and NaN gives 0.
  return set(p, PN_Z_OP | PN_Z_TEST, mode, &PnPipe::zoffset,
             static_cast<int32_t>(pn_trunc(offset * 256, -65535, 65535, 0)));
}
PnResult pn_pipe_color(PnPipe* p, uint32_t mode) { return set(p, PN_C_OP, mode, nullptr, 0); }
PnResult pn_pipe_alpha(PnPipe* p, uint32_t mode, double alpha) {
  // 0.5 gives 127, since 127.5 is truncated.
  return set(p, PN_A_SRC, mode, &PnPipe::alpha, static_cast<int32_t>(pn_trunc(alpha * 255, 0, 255, 0)));
}
PnResult pn_pipe_intensity(PnPipe* p, uint32_t mode, double intensity) {
  // 1.5 gives 384, and anything past 255.99 is held at 65535.
  return set(p, PN_I_SRC, mode, &PnPipe::intensity, static_cast<int32_t>(pn_trunc(intensity * 256, 0, 65535, 0)));
}
// The field covers every write bit, so flags replace the whole set of writes instead of adding to
// it.
PnResult pn_pipe_write(PnPipe* p, uint32_t flags) { return set(p, PN_WRITE_FIELDS, flags, nullptr, 0); }

void pn_pipe_run(const PnPipe* p, const PnPixel* s, PnPixel* d, int n) {
  if (n <= 0) return;
  // The working span belongs to the context and is shared by every pipe on it, so n must not
  // exceed the width it was grown to.
  PnPixel* w = p->ctx->w;
  // The z stage runs over the whole span before the test, so the test compares the new z in w with
  // the destination's stored z.
  p->zstage(p, s, d, w, n);
  if (!p->test) {
    for (int i = 0; i < p->nstages; i++) p->stages[i](p, s, d, w, n);
    return;
  }
  // Equal z passes both tests.
  bool above = p->test == PN_ZB_ABOVE;
  int k = 0;
  // Each turn skips failing pixels, then collects one passing run: the pattern fail, pass, pass,
  // fail, pass gives runs [1, 3) and [4, 5).
  while (k < n) {
    while (k < n && !(above ? w[k].z >= d[k].z : w[k].z <= d[k].z)) k++;
    int start = k;
    while (k < n && (above ? w[k].z >= d[k].z : w[k].z <= d[k].z)) k++;
    if (k > start) {
      // The pointers are offset by start, so each stage indexes its run from 0.
      for (int i = 0; i < p->nstages; i++) p->stages[i](p, s + start, d + start, w + start, k - start);
    }
  }
}
