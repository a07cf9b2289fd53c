// The SDL module's streaming audio output: scripts queue 16-bit stereo
// frames in the byte ring, SDL's audio thread drains it. The script thread
// is the ring's only writer, the callback its only reader; neither locks.
#include <cstring>

#include "sdl_module.h"

namespace {

constexpr int kFrameBytes = 4;  // left, right: native-order int16

// One sample from a value: integers are full-range 32-bit samples (their
// upper 16 bits), other numbers are -1.0 to 1.0, anything else is silence.
int16_t sample_of(const OSK_value* v) {
  switch (v->type) {
    case OSK_TINTEGER: return static_cast<int16_t>(v->integer >> 16);
    case OSK_TREAL:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: {
      double x = osk_value_to_real(v) * 32768.0;
      if (!(x > -32768.0)) return x != x ? 0 : -32768;  // NaN is silence
      if (x > 32767.0) return 32767;
      return static_cast<int16_t>(x);
    }
    default: return 0;
  }
}

// A whole frame or nothing: the ring takes as many bytes as are free, and
// half a frame would swap the channels of everything after it.
bool put_frame(int16_t left, int16_t right) {
  if (ring_free(&sdl_state.ring) < kFrameBytes) return false;
  int16_t frame[2] = {left, right};
  ring_write(&sdl_state.ring, frame, kFrameBytes);
  return true;
}

int element_sample(OSK_object* container, int i, int16_t* out) {
  OSK_value e{};
  if (int code = osk_getindex_integer(container, i, &e)) return code;
  *out = sample_of(&e);
  osk_value_release(&e);
  return XNONE;
}

}  // namespace

// Never blocks, never allocates: SDL's audio thread waits for it.
void sdl_audio_callback(void*, uint8_t* stream, int len) {
  try {
    int frames = len / kFrameBytes;
    int available = ring_used(&sdl_state.ring) / kFrameBytes;
    int played = frames < available ? frames : available;
    int got = played > 0 ? ring_read(&sdl_state.ring, stream, played * kFrameBytes) : 0;
    if (got < 0) got = 0;
    memset(stream + got, 0, static_cast<size_t>(frames * kFrameBytes - got));
    sdl_state.audio_position.fetch_add(frames, std::memory_order_relaxed);
  } catch (...) {}
}

void sdl_audio_close() {
  if (!sdl_state.audio_open) return;
  SDL_CloseAudio();
  ring_close(&sdl_state.ring);
  sdl_state.audio_open = false;
}

int sdl_OpenAudio(OSK_vm* vm) {
  if (sdl_state.audio_open) return XDEVICEOPENED;
  int32_t rate = osk_value_to_int(osk_arg(vm, 0));
  int32_t device_frames = osk_value_to_int(osk_arg(vm, 1));
  int64_t ring_bytes = static_cast<int64_t>(osk_value_to_int(osk_arg(vm, 2))) * kFrameBytes;
  if (ring_bytes > INT32_MAX || ring_open(&sdl_state.ring, static_cast<int32_t>(ring_bytes)) != 0) {
    return XDEVICEOPEN;
  }
  SDL_AudioSpec want{};
  want.freq = rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = static_cast<Uint16>(device_frames);
  want.callback = sdl_audio_callback;
  // No second format asked back: SDL converts when the device differs.
  if (SDL_OpenAudio(&want, nullptr) < 0) {
    ring_close(&sdl_state.ring);
    return XDEVICEOPEN;
  }
  sdl_state.audio_position.store(0);
  sdl_state.audio_open = true;
  SDL_PauseAudio(0);
  return XNONE;
}

int sdl_CloseAudio(OSK_vm*) {
  sdl_audio_close();
  return XNONE;
}

int sdl_PlayAudio(OSK_vm* vm) {
  if (!sdl_state.audio_open) return XDEVICECLOSED;
  if (ring_free(&sdl_state.ring) < kFrameBytes) return XDEVICEWRITE;
  OSK_value* left = osk_arg(vm, 0);
  OSK_value* right = vm->argc > 1 ? osk_arg(vm, 1) : nullptr;
  if (!osk_is_object(left)) {
    int16_t l = sample_of(left);
    put_frame(l, right ? sample_of(right) : l);
    return XNONE;
  }
  int length = osk_length(left->object);
  if (length < 0) return XNONE;
  if (right) {
    if (!osk_is_object(right)) return XNEEDOBJECT;
    if (osk_length(right->object) < 0) return XWRONGTYPE;
  }
  // Frames that no longer fit are dropped: the script learns of it from
  // AudioSpace, and the sound goes on with what it queues next.
  for (int i = 0; i < length; i++) {
    int16_t l, r;
    if (int code = element_sample(left->object, i, &l)) return code;
    if (right) {
      if (int code = element_sample(right->object, i, &r)) return code;
    } else {
      r = l;
    }
    if (!put_frame(l, r)) break;
  }
  return XNONE;
}

int sdl_AudioPosition(OSK_vm* vm) {
  if (!sdl_state.audio_open) return XDEVICECLOSED;
  *osk_result(vm) = osk_int(sdl_state.audio_position.load(std::memory_order_relaxed));
  return XNONE;
}

int sdl_AudioBuffer(OSK_vm* vm) {
  if (!sdl_state.audio_open) return XDEVICECLOSED;
  *osk_result(vm) = osk_int(ring_used(&sdl_state.ring) / kFrameBytes);
  return XNONE;
}

int sdl_AudioSpace(OSK_vm* vm) {
  if (!sdl_state.audio_open) return XDEVICECLOSED;
  *osk_result(vm) = osk_int(ring_free(&sdl_state.ring) / kFrameBytes);
  return XNONE;
}
