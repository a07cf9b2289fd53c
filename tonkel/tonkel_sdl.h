// The SDL audio device for the Tonkel engine.
#pragma once

#include "tonkel.h"

// SDL's one audio device: the callback wraps tn_render, the audio lock is
// SDL's. Closing undoes only what opening did, so that a device or an audio
// subsystem that another part of the program opened stays as it was.
const TnDevice* tonkel_sdl_device();
