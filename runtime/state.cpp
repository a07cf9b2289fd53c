// The runtime state: the recovery stack, scratch buffers and the current
// path. Opening and closing a whole runtime is open.cpp's, which sits above
// every other layer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osk.h"
#include "state.h"

uint32_t osk_version_word() { return OSK_VERSION_WORD; }

// ---------------------------------------------------------------------------
// Recovery stack

void osk_guard(OSK_state* S, OSK_recovery* point) {
  // Pushes a recovery point on the state's stack with its compile context count at zero.
  point->contexts = 0;
  point->next = S->recovery;
  S->recovery = point;
}

// Pops the innermost recovery point; a call with an empty stack is reported on stderr and raised,
// and with no point left that raise aborts.
void osk_done(OSK_state* S) {
  if (!S->recovery) {
    fputs("INTERNAL ERROR: Too many osk_done() calls!\n", stderr);
    osk_raise(S);
  }
  S->recovery = S->recovery->next;
}

void osk_raise(OSK_state* S) {
  OSK_recovery* top = S ? S->recovery : nullptr;
  if (!top) {
    fputs("INTERNAL ERROR: Unhandled compiler exception!\n", stderr);
    if (S) osk_print_log(S, 0);
    abort();
  }
  // Compile contexts opened under this point die with it.
  while (top->contexts > 0) S->hooks.context_pop(S);
  // The point is popped before the throw, so the catcher and any further raise see the next point
  // out.
  S->recovery = top->next;
  throw OSK_raised{};
}

// ---------------------------------------------------------------------------
// Scratch buffers

static void sbuf_unlink_used(OSK_state* S, OSK_sbuffer* b) {
  if (b->prev) b->prev->next = b->next;
  else S->sused_head = b->next;
  if (b->next) b->next->prev = b->prev;
  else S->sused_tail = b->prev;
}

// The free list is used first; when it is empty the oldest buffer still in use is taken over, so
// with 16 buffers and no osk_sfree the seventeenth request overwrites the first one's text.
char* osk_sbuffer_get(OSK_state* S) {
  OSK_sbuffer* b = S->sfree;
  if (b) {
    S->sfree = b->next;
  } else {
    // Recycle the oldest buffer still in use.
    b = S->sused_tail;
    sbuf_unlink_used(S, b);
  }
  // The buffer goes to the head of the used list, which keeps the tail as the oldest.
  b->prev = nullptr;
  b->next = S->sused_head;
  if (S->sused_head) S->sused_head->prev = b;
  else S->sused_tail = b;
  S->sused_head = b;
  b->text[0] = 0;
  return b->text;
}

void osk_sfree(OSK_state* S, const char* buffer) {
  if (!S || !S->sbuffers || !buffer) return;
  auto addr = reinterpret_cast<uintptr_t>(buffer);
  auto lo = reinterpret_cast<uintptr_t>(S->sbuffers);
  auto hi = reinterpret_cast<uintptr_t>(S->sbuffers + OSK_SBUF_COUNT);
  // Pointers outside the buffer array are ignored, so any string may be passed here.
  if (addr < lo || addr >= hi) return;
  if ((addr - lo) % sizeof(OSK_sbuffer) != 0) {
    fputs("INTERNAL ERROR: Someone tried to osk_sfree() part of an sbuffer!\n", stderr);
    return;
  }
  OSK_sbuffer* b = S->sbuffers + (addr - lo) / sizeof(OSK_sbuffer);
  // A buffer already on the free list stays there.
  for (OSK_sbuffer* f = S->sfree; f; f = f->next) {
    if (f == b) return;
  }
  sbuf_unlink_used(S, b);
  b->prev = nullptr;
  b->next = S->sfree;
  S->sfree = b;
}

char* osk_unique_name(OSK_vm* vm, const char* prefix) {
  OSK_state* S = vm->state;
  char* b = osk_sbuffer_get(S);
  // %.4d pads the counter to four digits: with no prefix and counter 7 the name is __sym0007. It
  // lives in a scratch buffer.
  snprintf(b, OSK_SBUF_SIZE, "%s%.4d", prefix ? prefix : "__sym", S->symbol_counter++);
  return b;
}

// ---------------------------------------------------------------------------
// Current path

void osk_set_path(OSK_vm* vm, const char* path) {
  OSK_state* S = vm->state;
  // A null path stores "./", the same text osk_get_path answers while no path is set.
  OSK_string* s = osk_string_new(vm, path ? path : "./");
  if (!s) osk_log_system(S, "Could not create patch string!");
  if (S->path) osk_object_release(S->path);
  S->path = s;
}

const char* osk_get_path(OSK_vm* vm) {
  OSK_state* S = vm->state;
  return S->path ? S->path->data : "./";
}
