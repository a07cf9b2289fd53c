// Showing Pindle surfaces in SDL surfaces: the one place that touches SDL's
// pixels. Each call locks the SDL surface for its duration, also when there
// is nothing to draw.
#pragma once

#include <SDL.h>

#include "pindle.h"

enum class PnShow { Flat, Relief, Graph, Heights, Light };

enum class PnShown {
  Done,
  Format,  // channels narrower than a byte, or not on byte boundaries
  Lock,    // SDL refused the lock
};

// value: the blend flag (Flat), the angle in degrees (Relief), the band
// height (Graph) or the scale (Heights); unused for Light.
PnShown pindle_show(const PnSurface* s, SDL_Surface* sdl, PnShow how, double value);
