// FastEvents: SDL's event queue made safe for several threads. Every access
// to SDL's queue happens under one mutex; a condition variable lets a pusher
// wait while the queue is full and a reader while it is empty. SDL itself
// fills and drains its queue without telling anyone, so a 10 ms timer wakes
// every waiter to look again.
//
// The host opens it after SDL_Init and closes it before SDL_Quit; the SDL
// module reads events through it and the network layer posts through it.
#pragma once

#include <SDL.h>

// 0, or -1 with the reason in fe_error(). Starts SDL's timer subsystem when
// it is not running.
int fe_init();
void fe_quit();

// Blocks while SDL's queue is full; answers 1.
int fe_push(SDL_Event* event);
void fe_pump();
// SDL_PollEvent under the lock: 1 when an event was there (and taken, unless
// event is null), else 0.
int fe_poll(SDL_Event* event);
// Waits until an event arrives and takes it; answers 1, or 0 when FastEvents
// is not open.
int fe_wait(SDL_Event* event);
// The reason the last fe_init failed, or null.
const char* fe_error();
