// VM state: the register heap and its growth, frames, calls and returns,
// unwinding. Calls move four indices and write a frame record; no argument
// is copied. Registers are borrowed; what must be released is recorded in
// each frame's cleanup table and release list.
#include <cstdlib>
#include <cstring>

#include "vm.h"

// Builds configured to check the decoder's own records against the plain
// instructions run plain unless told otherwise.
#ifndef OSK_PLAIN_CODE
#define OSK_PLAIN_CODE 0
#endif

// OSK_PLAIN_CODE=1 in the environment runs every function on the compiler's
// instructions alone, 0 with the decoder's specialised and fused records;
// anything else leaves the build's choice. The decoder reads the answer from
// the VM, so the environment is consulted once per runtime.
static int32_t plain_code_wanted() {
  const char* v = getenv("OSK_PLAIN_CODE");
  if (v && v[0] && !v[1] && (v[0] == '0' || v[0] == '1')) return v[0] == '1';
  return OSK_PLAIN_CODE ? 1 : 0;
}

OSK_vm* osk_vm_create(OSK_state* S, int32_t heapsize) {
  OSK_allocator a = S->allocator;
  if (S->vm) a = OSK_allocator{S->vm->alloc, S->vm->realloc, S->vm->free};
  auto* vm = static_cast<OSK_vm*>(a.alloc(nullptr, sizeof(OSK_vm)));
  if (!vm) return nullptr;
  memset(vm, 0, sizeof *vm);
  vm->alloc = a.alloc;
  vm->realloc = a.realloc;
  vm->free = a.free;
  vm->state = S;
  S->hooks.drop_code = osk_vm_function_free;
  vm->heap = static_cast<OSK_value*>(osk_alloc(vm, sizeof(OSK_value) * static_cast<size_t>(heapsize)));
  if (!vm->heap) {
    osk_free(vm, vm);
    return nullptr;
  }
  memset(static_cast<void*>(vm->heap), 0, sizeof(OSK_value) * static_cast<size_t>(heapsize));
  vm->heapsize = heapsize;
  vm->base = 0;
  vm->sp = vm->argbase = 1;
  vm->plain_code = plain_code_wanted();
  return vm;
}

void osk_vm_destroy(OSK_vm* vm) {
  if (!vm) return;
  osk_free(vm, vm->heap);
  OSK_free_fn f = vm->free;
  f(vm, vm);
}

void osk_vm_clear_exception(OSK_vm* vm) {
  OSK_value e = vm->exception;
  vm->exception = osk_nil();
  osk_value_release(&e);
}

void osk_vm_function_free(OSK_function* f) {
  if (f->vmcode) {
    osk_free(f->vm, f->vmcode);
    f->vmcode = nullptr;
  }
  f->fastcall = 0;
  f->fastcall_result = 0;
  f->loopslots = 0;
}

void* osk_current_userdata(OSK_vm* vm) {
  if (vm->base <= 0) return nullptr;
  OSK_function* f = osk_frame_at(vm, vm->base)->function;
  if (!f || !f->module) return nullptr;
  return f->module->userdata;
}

// ---------------------------------------------------------------------------
// Heap growth

int osk_vm_grow(OSK_vm* vm, int64_t size) {
  if (size <= vm->heapsize) return 0;
  if (size > kHeapLimit) return -1;
  OSK_value* old = vm->heap;
  auto* heap = static_cast<OSK_value*>(osk_realloc(vm, old, sizeof(OSK_value) * static_cast<size_t>(size)));
  if (!heap) return -1;
  memset(static_cast<void*>(heap + vm->heapsize), 0, sizeof(OSK_value) * static_cast<size_t>(size - vm->heapsize));
  vm->heap = heap;
  vm->heapsize = static_cast<int32_t>(size);
  if (heap == old) return 0;
  // Release lists are headed inside the frames and move with the heap. (No
  // registered weak reference lives on the heap: what enters it is made
  // strong, so nothing else points into it. The slots cannot be searched
  // for them anyway: frame records, cleanup tables and stale registers look
  // like values of any kind.)
  for (int32_t b = vm->base; b > 0;) {
    OSK_frame* F = osk_frame_at(vm, b);
    if (!F->function) break;
    if (F->release) F->release->release_prev = &F->release;
    b = F->caller_base;
  }
  return 1;
}

int osk_vm_ensure(OSK_vm* vm, int64_t need) {
  if (need <= vm->heapsize) return 0;
  int64_t size = vm->heapsize;
  while (size < need) size *= 2;
  if (size > kHeapLimit) size = need <= kHeapLimit ? kHeapLimit : size;
  return osk_vm_grow(vm, size);
}

// ---------------------------------------------------------------------------
// Release lists and cleanup tables

void osk_vm_adopt(OSK_vm* vm, OSK_value* v) {
  if (v->type != OSK_TOBJREF) return;
  OSK_object* o = v->object;
  if (o->release_prev) {
    o->refcount--;  // the list already holds one
    return;
  }
  if (vm->base <= 0) return;
  osk_release_link(&osk_frame_at(vm, vm->base)->release, o);
}

void osk_vm_release_to(OSK_vm* vm, int32_t base, const OSK_object* stop) {
  // Releasing can run destructors that move the heap: the frame is found
  // again each time.
  for (;;) {
    OSK_object* o = osk_frame_at(vm, base)->release;
    if (!o || o == stop) return;
    osk_release_unlink(o);
    osk_object_release(o);
  }
}

// Empties a heap slot that holds an object and releases the object. The
// common object reference is read field by field: a whole-record read of a
// slot just written as two words would wait for both.
static inline void release_slot(OSK_value* s) {
  if (s->type == OSK_TOBJREF) {
    OSK_object* o = s->object;
    *s = osk_nil();
    osk_object_release(o);
  } else {
    OSK_value v = *s;
    *s = osk_nil();
    osk_value_release(&v);
  }
}

void osk_vm_clean(OSK_vm* vm, int32_t base, int keep) {
  OSK_frame* F = osk_frame_at(vm, base);
  uint8_t* table = osk_vm_cleanup_table(vm, F);
  while (table[0] > keep) {
    int reg = table[table[0]];
    table[0]--;
    OSK_value* r = &vm->heap[base + reg];
    if (r->type <= OSK_TTYPEID) continue;  // numbers hold nothing
    release_slot(r);
    // A destructor may have run script code that moved the heap.
    F = osk_frame_at(vm, base);
    table = osk_vm_cleanup_table(vm, F);
  }
}

void osk_vm_release_range(OSK_vm* vm, int32_t from, int32_t to) {
  // Numbers hold nothing and stay as they are; the heap is read afresh for
  // each slot, since a destructor can move it.
  for (int32_t i = to - 1; i >= from; i--) {
    OSK_value* s = &vm->heap[i];
    if (s->type > OSK_TTYPEID) release_slot(s);
  }
}

// ---------------------------------------------------------------------------
// Calls

int osk_vm_call_setup(OSK_vm* vm, OSK_function* f, int32_t result, int level) {
  if (!f->vmcode && !osk_vm_decode(f)) return XMEMORY;
  int32_t L = vm->sp;
  int32_t newbase = L + f->cleanup_extra + 5;
  int64_t newsp = static_cast<int64_t>(newbase) + f->framesize + f->loopslots;
  if (newsp + 32 > vm->heapsize && osk_vm_ensure(vm, newsp + 32) < 0) return XMEMORY;
  memset(static_cast<void*>(&vm->heap[L]), 0, sizeof(OSK_value) * static_cast<size_t>(f->cleanup_extra + 1));
  OSK_frame* F = osk_vm_write_frame(vm, f, L, newbase, (f->flags & OSK_FRESULT) ? result : -1, vm->pc);
  if (level > 0) {
    // Follow the static links: the frame found holds this function's
    // level-1 upvalues. The chain ends at the bottom or at a native frame.
    int32_t b = newbase;
    for (int i = 0; i <= level; i++) {
      OSK_frame* G = osk_frame_at(vm, b);
      b = G->static_link;
      if (b <= 0 || !osk_frame_at(vm, b)->function || (osk_frame_at(vm, b)->function->flags & OSK_FNATIVE)) {
        return XUPVALUE;
      }
    }
    F->static_link = b;
  }
  vm->base = newbase;
  vm->argbase = vm->sp = static_cast<int32_t>(newsp);
  vm->pc = 0;
  return XNONE;
}

int osk_vm_call(OSK_vm* vm, OSK_function* f, int32_t result, int level) {
  if (result != -1 && !(f->flags & OSK_FRESULT)) return XNORESULT;
  if (!(f->flags & OSK_FNATIVE)) {
    if (!f->code) return XVMCHECK;  // a script function that never got code
    return osk_vm_call_setup(vm, f, result, level);
  }
  int32_t L = vm->sp;
  if (osk_vm_ensure(vm, static_cast<int64_t>(L) + 38) < 0) return XMEMORY;
  OSK_value* heap = vm->heap;
  heap[L] = osk_nil();
  int32_t base = L + 5;
  OSK_frame* F = osk_frame_at(vm, base);
  F->caller_base = vm->base;
  F->caller_pc = vm->pc;
  F->caller_sp = L;
  F->caller_argbase = vm->argbase;
  F->argcount = L - vm->argbase;
  F->release = nullptr;
  F->static_link = vm->base;
  F->result = result;
  F->flags = 0;
  F->function = f;
  F->catcher = nullptr;
  heap[base] = osk_nil();
  if (result >= 0) heap[result] = osk_nil();
  int32_t saved_resv = vm->resv, saved_argv = vm->argv, saved_argc = vm->argc;
  vm->base = base;
  vm->sp = vm->argbase = base + 1;
  vm->resv = result >= 0 ? result : base;
  vm->argv = F->caller_argbase;
  vm->argc = F->argcount;
  int code = f->native(vm);
  int32_t resv = vm->resv;
  vm->resv = saved_resv;
  vm->argv = saved_argv;
  vm->argc = saved_argc;
  // What the native function left pushed, and what its nested calls
  // linked into its frame, goes first. Most natives leave neither, and
  // most arguments are numbers: those checks need no call.
  if (vm->sp != vm->argbase) osk_vm_release_range(vm, vm->argbase, vm->sp);
  if (osk_frame_at(vm, base)->release) osk_vm_release_to(vm, base, nullptr);
  F = osk_frame_at(vm, base);
  vm->base = F->caller_base;
  vm->pc = F->caller_pc;
  vm->argbase = F->caller_argbase;
  osk_vm_release_pushed(vm, F->caller_argbase, F->caller_sp);
  // The result slot holds a new reference: the calling frame takes it, or
  // it goes at once when nobody wanted it.
  OSK_value* r = &vm->heap[resv];
  if (r->type == OSK_TWEAKREF) {
    // A weak result becomes an ordinary reference (see osk_vm_grow).
    OSK_value w = *r;
    r->type = OSK_TOBJREF;
    osk_object_retain(r->object);
    if (w.index >= 0) osk_value_release(&w);
  }
  if (result < 0) {
    OSK_value v = *r;
    *r = osk_nil();
    osk_value_release(&v);
  } else {
    osk_vm_adopt(vm, r);
  }
  return code;
}

// Pops the current frame (an Osk function's) after its result has been
// copied; answers true when the run must end here. The result slot is
// handed to the caller only when a value was returned: a block frame shares
// its function's result slot, which may hold anything before that.
bool osk_vm_pop_frame(OSK_vm* vm, bool with_result) {
  int32_t to_base, to_pc;
  return osk_vm_leave(
      vm, osk_frame_at(vm, vm->base), with_result, [] {}, &to_base, &to_pc);
}

void osk_vm_unwind_to(OSK_vm* vm, int32_t target) {
  while (vm->base > target && vm->base > 0) {
    int32_t base = vm->base;
    OSK_frame* F = osk_frame_at(vm, base);
    if (F->function && !(F->function->flags & OSK_FNATIVE)) {
      osk_vm_clean(vm, base, 0);
      osk_vm_release_to(vm, base, nullptr);
      F = osk_frame_at(vm, base);
    }
    vm->base = F->caller_base;
    vm->pc = F->caller_pc;
    osk_vm_release_range(vm, vm->argbase, vm->sp);
    vm->argbase = F->caller_argbase;
    vm->sp = F->caller_sp;
  }
}

void osk_vm_clear_args(OSK_vm* vm) {
  osk_vm_release_range(vm, vm->argbase, vm->sp);
  vm->sp = vm->argbase;
  OSK_value v = vm->heap[vm->base];
  vm->heap[vm->base] = osk_nil();
  osk_value_release(&v);
}

// Checks a call's argument count against the function.
int osk_vm_check_args(const OSK_function* f, int32_t n) {
  if (n < f->reqargs) return XFEWARGS;
  if (f->tupargs == 0) {
    if (f->optargs != 255 && n > f->reqargs + f->optargs) return XMANYARGS;
  } else if ((n - f->reqargs) % f->tupargs != 0) {
    return XTUPLEARGS;
  }
  return XNONE;
}
