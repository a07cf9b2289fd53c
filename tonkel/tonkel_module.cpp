// The Tonkel script module (tonkel_module.h). Every function converts its
// arguments, calls one engine operation and hands back its result: engine
// failures are results (codes, negated codes in handles) for the script to
// test; only argument classes raise.
#include "tonkel_module.h"

#include <cmath>
#include <vector>

#include "tonkel.h"
#include "tonkel_sdl.h"

namespace {

// Set only after a complete init and cleared by unload while closing, so a second
// tonkel_module_init fails with XDEVICEOPENED while the module is loaded.
bool g_open = false;

// Entries come from tonkel_constants.def; the final entry with a null name ends the table.
const OSK_constant kConstants[] = {
#define X(name, value) {#name, static_cast<int32_t>(value)},
#include "tonkel_constants.def"
#undef X
    {nullptr, 0},
};

// Render makes frames * 2 int16 samples, so this cap keeps that count at or below 2^25, within
// int32, and the vector at or below 64 MiB.
constexpr int32_t kMaxRenderFrames = 1 << 24;

OSK_value* arg(OSK_vm* vm, int i) { return osk_arg(vm, i); }
bool has(OSK_vm* vm, int i) { return vm->argc > i; }
// Integers, booleans, type ids and reals convert directly; any other type goes through a real
// first, so the script never sees a type error from here.
int32_t int_arg(OSK_vm* vm, int i) {
  OSK_value* v = arg(vm, i);
  switch (v->type) {
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID:
    case OSK_TREAL: return osk_value_to_int(v);
    default: return osk_double_to_int(osk_value_to_real(v));
  }
}

// A name or path: a string or dynamic string, 0-terminated here.
bool text_arg(OSK_vm* vm, int i, std::string* out) {
  const char* bytes;
  int32_t length;
  if (!osk_text_bytes(arg(vm, i), &bytes, &length)) return false;
  out->assign(bytes, static_cast<size_t>(length));
  return true;
}

// Message arguments from index first on, as 16.16: truncated toward zero,
// saturated, NaN as 0.
int collect(OSK_vm* vm, int first, std::vector<int32_t>* out) {
  for (int i = first; i < vm->argc; i++) {
    OSK_value* v = arg(vm, i);
    double x = v->type == OSK_TINTEGER ? static_cast<double>(v->integer) : osk_value_to_real(v);
    x = std::trunc(x * 65536.0);
    // x != x holds only for NaN. The bounds are compared as doubles before the cast, so the cast
    // never sees an out-of-range value.
    int32_t q = x != x ? 0 : x >= 2147483647.0 ? INT32_MAX : x <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(x);
    out->push_back(q);
  }
  return XNONE;
}

int put_int(OSK_vm* vm, int32_t value) {
  *osk_result(vm) = osk_int(value);
  return XNONE;
}

// The result is nil when the script string cannot be allocated, not an error.
int put_text(OSK_vm* vm, const char* text) {
  OSK_string* s = osk_string_new(vm, text);
  *osk_result(vm) = s ? osk_strval(s) : osk_nil();
  return XNONE;
}

int t_ErrorString(OSK_vm* vm) { return put_text(vm, tn_error_string(int_arg(vm, 0))); }

// Missing arguments default to 44100 Hz, a 1024-frame buffer, 2 channels and no flags. The SDL
// device is passed on every call.
int t_Open(OSK_vm* vm) {
  int32_t rate = has(vm, 0) ? int_arg(vm, 0) : 44100;
  int32_t buffer = has(vm, 1) ? int_arg(vm, 1) : 1024;
  int32_t channels = has(vm, 2) ? int_arg(vm, 2) : 2;
  int32_t flags = has(vm, 3) ? int_arg(vm, 3) : 0;
  return put_int(vm, tn_open(rate, buffer, channels, flags, tonkel_sdl_device()));
}

int t_Close(OSK_vm*) {
  tn_close();
  return XNONE;
}

int t_NewBank(OSK_vm* vm) {
  std::string name;
  if (!text_arg(vm, 0, &name)) return XWRONGTYPE;
  return put_int(vm, tn_new_bank(name.c_str()));
}

int t_LoadString(OSK_vm* vm) {
  std::string text, name;
  if (!text_arg(vm, 0, &text)) return XWRONGTYPE;
  if (has(vm, 1) && !text_arg(vm, 1, &name)) return XWRONGTYPE;
  return put_int(vm, tn_load_string(text.c_str(), has(vm, 1) ? name.c_str() : nullptr));
}

int t_Load(OSK_vm* vm) {
  std::string path;
  if (!text_arg(vm, 0, &path)) return XWRONGTYPE;
  return put_int(vm, tn_load(path.c_str()));
}

int t_FreeBank(OSK_vm* vm) {
  tn_free_bank(int_arg(vm, 0));
  return XNONE;
}

// Flags keep their low 8 bits only. A string or dynamic string is uploaded as raw bytes in format
// 0, int8.
int t_UploadWave(OSK_vm* vm) {
  std::string name;
  if (!text_arg(vm, 1, &name)) return XWRONGTYPE;
  int32_t bank = int_arg(vm, 0), period = int_arg(vm, 2), flags = int_arg(vm, 3) & 255;
  OSK_value* data = arg(vm, 4);
  const char* bytes;
  int32_t length;
  if (osk_text_bytes(data, &bytes, &length))
    return put_int(vm, tn_upload_wave(bank, name.c_str(), period, flags, 0, bytes, length));
  if (!osk_is_object(data)) return XWRONGTYPE;
  int32_t format;
  // Only these four vector classes are accepted. Each maps to the engine's format code: 0 int8, 1
  // int16, 2 int32, 3 float.
  switch (data->object->classid) {
    case CVECTOR_S8: format = 0; break;
    case CVECTOR_S16: format = 1; break;
    case CVECTOR_S32: format = 2; break;
    case CVECTOR_F: format = 3; break;
    default: return XWRONGTYPE;
  }
  auto* v = static_cast<OSK_vector*>(data->object);
  // The byte count is computed in 64 bits. For example, 1000 floats give 4000 bytes. A count above
  // INT32_MAX raises XHIGHVALUE rather than wrapping.
  int64_t size = static_cast<int64_t>(v->length) * v->elemsize;
  if (size > INT32_MAX) return XHIGHVALUE;
  return put_int(vm, tn_upload_wave(bank, name.c_str(), period, flags, format, v->data, static_cast<int32_t>(size)));
}

int t_Find(OSK_vm* vm) {
  std::string name;
  if (!text_arg(vm, 1, &name)) return XWRONGTYPE;
  return put_int(vm, tn_find(int_arg(vm, 0), name.c_str()));
}

int t_Get(OSK_vm* vm) { return put_int(vm, tn_get(int_arg(vm, 0), int_arg(vm, 1))); }
int t_GetName(OSK_vm* vm) { return put_text(vm, tn_get_name(int_arg(vm, 0), int_arg(vm, 1))); }
int t_GetType(OSK_vm* vm) { return put_int(vm, tn_get_type(int_arg(vm, 0))); }
int t_TypeName(OSK_vm* vm) { return put_text(vm, tn_type_name(int_arg(vm, 0))); }
// Group ids are masked to 0..255, so 256 becomes 0 and -1 becomes 255. Voice ids, program handles
// and entries are likewise masked to 16 bits below.
int t_NewGroup(OSK_vm* vm) { return put_int(vm, tn_new_group(int_arg(vm, 0) & 255, int_arg(vm, 1) & 255)); }
int t_DetachGroup(OSK_vm* vm) { return put_int(vm, tn_detach_group(int_arg(vm, 0) & 255)); }

// Start, Send and SendGroup: more than 8 message arguments send nothing.
int t_SendGroup(OSK_vm* vm) {
  std::vector<int32_t> a;
  collect(vm, 2, &a);
  return put_int(vm,
                 tn_send_group(int_arg(vm, 0) & 255, int_arg(vm, 1) & 65535, static_cast<int32_t>(a.size()), a.data()));
}

int t_Start(OSK_vm* vm) {
  std::vector<int32_t> a;
  collect(vm, 3, &a);
  return put_int(vm, tn_start(int_arg(vm, 0) & 255, int_arg(vm, 1) & 65535, int_arg(vm, 2) & 65535,
                              static_cast<int32_t>(a.size()), a.data()));
}

int t_Send(OSK_vm* vm) {
  std::vector<int32_t> a;
  collect(vm, 3, &a);
  return put_int(vm, tn_send(int_arg(vm, 0) & 255, int_arg(vm, 1) & 65535, int_arg(vm, 2) & 65535,
                             static_cast<int32_t>(a.size()), a.data()));
}

int t_Detach(OSK_vm* vm) { return put_int(vm, tn_detach(int_arg(vm, 0) & 255, int_arg(vm, 1) & 65535)); }
int t_Kill(OSK_vm* vm) { return put_int(vm, tn_kill(int_arg(vm, 0) & 255, int_arg(vm, 1) & 65535)); }

int t_Now(OSK_vm*) {
  tn_now();
  return XNONE;
}

// The wait is passed as a real in milliseconds, so fractional waits keep their precision.
int t_Wait(OSK_vm* vm) {
  tn_wait(osk_value_to_real(arg(vm, 0)));
  return XNONE;
}

int t_F2P(OSK_vm* vm) {
  *osk_result(vm) = osk_real(tn_f2p(osk_value_to_real(arg(vm, 0))));
  return XNONE;
}

int t_Rand(OSK_vm* vm) {
  *osk_result(vm) = osk_real(tn_rand(osk_value_to_real(arg(vm, 0))));
  return XNONE;
}

int t_GetGlobalProp(OSK_vm* vm) { return put_int(vm, tn_get_global_prop(int_arg(vm, 0))); }

// Any nonzero answer from the engine, meaning a property that cannot be set, raises XWRONGINDEX to
// the script.
int t_SetGlobalProp(OSK_vm* vm) {
  if (tn_set_global_prop(int_arg(vm, 0), int_arg(vm, 1)) != 0) return XWRONGINDEX;
  return XNONE;
}

// Offline only: frames made by the function the audio callback calls. Nil
// while no engine is open without a device.
int t_Render(OSK_vm* vm) {
  // The cap is checked before the offline test, so an oversize count raises even when the call
  // would otherwise return nil. A negative count becomes 0 and yields an empty vector.
  int32_t frames = int_arg(vm, 0);
  if (frames > kMaxRenderFrames) return XHIGHVALUE;
  if (frames < 0) frames = 0;
  if (!tn_is_offline()) {
    *osk_result(vm) = osk_nil();
    return XNONE;
  }
  // The vector holds interleaved stereo: two int16 samples per frame, the layout tn_render writes.
  OSK_vector* v = osk_vector_new(vm, CVECTOR_S16, frames * 2);
  // A failed allocation raises XMEMORY before anything is rendered, so engine time does not
  // advance.
  if (!v) return XMEMORY;
  tn_render(static_cast<int16_t*>(v->data), frames);
  *osk_result(vm) = osk_objref(v);
  return XNONE;
}

const OSK_cfuncdef kFunctions[] = {
    {"ErrorString", 1, 1, 0, t_ErrorString},
    {"Open", 1, 0, 4, t_Open},
    {"Close", 0, 0, 0, t_Close},
    {"NewBank", 1, 1, 0, t_NewBank},
    {"LoadString", 1, 1, 1, t_LoadString},
    {"Load", 1, 1, 0, t_Load},
    {"FreeBank", 0, 1, 0, t_FreeBank},
    {"UploadWave", 1, 5, 0, t_UploadWave},
    {"Find", 1, 2, 0, t_Find},
    {"Get", 1, 2, 0, t_Get},
    {"GetName", 1, 2, 0, t_GetName},
    {"GetType", 1, 1, 0, t_GetType},
    {"TypeName", 1, 1, 0, t_TypeName},
    {"NewGroup", 1, 2, 0, t_NewGroup},
    {"SendGroup", 1, 2, OSK_ANYARGS, t_SendGroup},
    {"DetachGroup", 1, 1, 0, t_DetachGroup},
    {"Now", 0, 0, 0, t_Now},
    {"Wait", 0, 1, 0, t_Wait},
    {"Start", 1, 3, OSK_ANYARGS, t_Start},
    {"Send", 1, 3, OSK_ANYARGS, t_Send},
    {"Detach", 1, 2, 0, t_Detach},
    {"Kill", 1, 2, 0, t_Kill},
    {"F2P", 1, 1, 0, t_F2P},
    {"Rand", 1, 1, 0, t_Rand},
    {"GetGlobalProp", 1, 1, 0, t_GetGlobalProp},
    {"SetGlobalProp", 0, 2, 0, t_SetGlobalProp},
    {"Render", 1, 1, 0, t_Render},
};

// The engine stays open through an unload: SDL_Quit at the host's end stops
// its device.
int unload(OSK_module*, int closing, void*) {
  // Unloading is refused unless the host is closing. Clearing g_open lets a later init create the
  // module again, while the engine itself is left open.
  if (!closing) return XREFUSE;
  g_open = false;
  return XNONE;
}

}  // namespace

int tonkel_module_init(OSK_vm* vm) {
  if (g_open) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "Tonkel", unload, nullptr);
  if (!m) return XMODULEINIT;
  // Constants are exported only if the functions were. g_open records whether both steps
  // succeeded.
  bool ok = osk_export_cfunctions(m, kFunctions);
  if (ok) ok = osk_export_constants(m, kConstants) == XNONE;
  g_open = ok;
  // The module reference is released on both success and failure.
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
