// The virtual machine: the register heap, frames and calls, the interpreter
// loop, exceptions and unwinding, and operators on values.
#pragma once

#include "opcodes.h"
#include "osk.h"

// A frame record: the four heap slots below a callee's register 0.
struct OSK_frame {
  int32_t caller_base;
  int32_t caller_pc;
  int32_t caller_sp;
  int32_t caller_argbase;
  OSK_function* function;  // null marks the bottom
  OSK_object* release;     // head of the frame's release list
  int32_t first_arg;
  int32_t argcount;
  int32_t result;   // heap index of the result slot, or -1
  int32_t cleanup;  // heap index of the cleanup table
  int32_t static_link;
  int32_t flags;          // 1 try block, 2 except block, 4 untry block
  OSK_function* catcher;  // the except block of a try block frame
};
static_assert(sizeof(OSK_frame) == 4 * sizeof(OSK_value));

inline OSK_frame* osk_frame_at(OSK_vm* vm, int32_t base) {
  return reinterpret_cast<OSK_frame*>(&vm->heap[base - 4]);
}

OSK_vm* osk_vm_create(OSK_state* S, int32_t heapsize);
void osk_vm_destroy(OSK_vm* vm);
int osk_vm_grow(OSK_vm* vm, int64_t size);
void osk_vm_clear_exception(OSK_vm* vm);
void osk_vm_function_free(OSK_function* f);
void* osk_current_userdata(OSK_vm* vm);
