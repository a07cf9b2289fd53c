// The only file of the engine that touches SDL.
#include "tonkel_sdl.h"

#include <SDL.h>

#include <cstdio>

namespace {

bool g_quit_subsystem = false;

// SDL's audio thread: nothing may throw across SDL.
void callback(void*, Uint8* stream, int len) {
  try {
    tn_render(reinterpret_cast<int16_t*>(stream), len / 4);
  } catch (...) {}
}

int32_t open(int32_t rate, int32_t buffer, int32_t* obtained_rate, int32_t* obtained_buffer) {
  g_quit_subsystem = false;
  if (!SDL_WasInit(SDL_INIT_AUDIO)) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) return kTnDevice;
    g_quit_subsystem = true;
  }
  auto undo = [] {
    if (g_quit_subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_quit_subsystem = false;
  };
  // A device that is already open belongs to someone else (the SDL
  // module's stream): refuse rather than take it over.
  if (SDL_GetAudioStatus() != SDL_AUDIO_STOPPED) {
    std::fprintf(stderr, "SDL error: %s\n", "the audio device is in use");
    undo();
    return kTnDevice;
  }
  SDL_AudioSpec want{}, got{};
  want.freq = rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = static_cast<Uint16>(buffer);
  want.callback = callback;
  if (SDL_OpenAudio(&want, &got) < 0) {
    std::fprintf(stderr, "SDL error: %s\n", SDL_GetError());
    undo();
    return kTnDevice;
  }
  if (got.format != AUDIO_S16SYS || got.channels != 2 || got.freq <= 0 || got.freq > kTnMaxRate) {
    SDL_CloseAudio();
    undo();
    return kTnFormat;
  }
  *obtained_rate = got.freq;
  *obtained_buffer = got.samples;
  return kTnOk;
}

void start() { SDL_PauseAudio(0); }

void close() {
  SDL_CloseAudio();
  if (g_quit_subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  g_quit_subsystem = false;
}

void lock() { SDL_LockAudio(); }
void unlock() { SDL_UnlockAudio(); }
uint32_t ticks() { return SDL_GetTicks(); }

const TnDevice kDevice = {open, start, close, lock, unlock, ticks};

}  // namespace

const TnDevice* tonkel_sdl_device() { return &kDevice; }
