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

// The register heap never grows past this many slots (runaway recursion
// ends in XMEMORY instead of exhausting the machine).
constexpr int64_t kHeapLimit = int64_t{1} << 22;

enum : int32_t { FRAME_TRY = 1, FRAME_EXCEPT = 2, FRAME_UNTRY = 5 };

OSK_vm* osk_vm_create(OSK_state* S, int32_t heapsize);
void osk_vm_destroy(OSK_vm* vm);
int osk_vm_grow(OSK_vm* vm, int64_t size);
int osk_vm_ensure(OSK_vm* vm, int64_t need);  // doubles until need fits; -1 without memory
void osk_vm_clear_exception(OSK_vm* vm);
void osk_vm_function_free(OSK_function* f);
void* osk_current_userdata(OSK_vm* vm);

void osk_vm_adopt(OSK_vm* vm, OSK_value* v);
void osk_vm_release_list(OSK_frame* F);
void osk_vm_clean(OSK_vm* vm, int32_t base, int keep);
void osk_vm_release_range(OSK_vm* vm, int32_t from, int32_t to);
int osk_vm_call_setup(OSK_vm* vm, OSK_function* f, int32_t result, int level);
int osk_vm_call(OSK_vm* vm, OSK_function* f, int32_t result, int level);
bool osk_vm_pop_frame(OSK_vm* vm, bool with_result);
void osk_vm_unwind_to(OSK_vm* vm, int32_t target);
void osk_vm_clear_args(OSK_vm* vm);
int osk_vm_check_args(const OSK_function* f, int32_t n);
int osk_vm_run(OSK_vm* vm);
int osk_vm_handle(OSK_vm* vm);

bool osk_truth(const OSK_value* v);
int osk_arith(int op, const OSK_value* L, const OSK_value* R, OSK_value* res);
int osk_operate(OSK_value* L, int op, OSK_value* R, OSK_value* result);
int osk_operate_inplace(OSK_value* L, int op, OSK_value* R, OSK_value* result);
int osk_unary(int op, OSK_value* v, OSK_value* result);

// Bounds nested runs on the C stack (host calls from native code, compiles).
constexpr int kCallDepthLimit = 200;
