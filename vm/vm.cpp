// VM state: the register heap and its growth.
#include <cstring>

#include "vm.h"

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
  vm->heap = static_cast<OSK_value*>(osk_alloc(vm, sizeof(OSK_value) * static_cast<size_t>(heapsize)));
  if (!vm->heap) {
    osk_free(vm, vm);
    return nullptr;
  }
  memset(static_cast<void*>(vm->heap), 0, sizeof(OSK_value) * static_cast<size_t>(heapsize));
  vm->heapsize = heapsize;
  vm->base = 0;
  vm->sp = vm->argbase = 1;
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
}

void* osk_current_userdata(OSK_vm* vm) {
  if (vm->base <= 0) return nullptr;
  OSK_function* f = osk_frame_at(vm, vm->base)->function;
  if (!f || !f->module) return nullptr;
  return f->module->userdata;
}
