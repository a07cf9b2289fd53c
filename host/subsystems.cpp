// Opening and closing SDL and the networking layers around the script's main.
#include <SDL.h>
#include <SDL_net.h>

#include <cstdio>
#include <cstdlib>

#include "fastevents.h"
#include "net2.h"
#include "trinx.h"

namespace {

constexpr Uint32 kSdlFlags = SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTTHREAD;

// Steps opened so far, closed in reverse order.
int opened = 0;

// On a machine without a display, a script that draws nothing must still
// run: SDL gets its dummy drivers unless the environment chose others.
void choose_headless_drivers() {
  const char* display = getenv("DISPLAY");
  if (display && *display) return;
  if (!getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "dummy", 0);
  if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 0);
}

}  // namespace

int trinx_open_subsystems() {
  choose_headless_drivers();
  if (SDL_Init(kSdlFlags) != 0) {
    fputs("Trinx: Could not initialize SDL!\n", stderr);
    return 1;
  }
  opened = 1;
  if (fe_init() != 0) {
    fputs("Trinx: Could not initialize FastEvents!\n", stderr);
    trinx_close_subsystems();
    return 2;
  }
  opened = 2;
  if (SDLNet_Init() != 0) {
    fputs("Trinx: Could not initialize SDL_net!\n", stderr);
    trinx_close_subsystems();
    return 3;
  }
  opened = 3;
  if (net2_init() != 0) {
    fputs("Trinx: Could not initialize Net2!\n", stderr);
    trinx_close_subsystems();
    return 4;
  }
  opened = 4;
  return 0;
}

void trinx_close_subsystems() {
  if (opened >= 4) net2_quit();
  if (opened >= 3) SDLNet_Quit();
  if (opened >= 2) fe_quit();
  if (opened >= 1) SDL_Quit();
  opened = 0;
}
