// The host call interface: C code pushes arguments described by a small
// format string and calls a function object or a module's export; the
// interpreter runs until the function returns.
#include <cstdarg>
#include <cstring>

#include "vm.h"

// Pushes one value at the stack top, growing the heap only once sp reaches heapsize. The slot then
// owns its own reference to any object, so the caller keeps whatever reference it already held.
static int push(OSK_vm* vm, const OSK_value* v) {
  if (vm->sp >= vm->heapsize && osk_vm_ensure(vm, int64_t{vm->sp} + 1) < 0) return XMEMORY;
  OSK_value* slot = &vm->heap[vm->sp++];
  *slot = *v;
  // A weak reference becomes strong as it enters the heap, so the slot can be retained and later
  // released like any other object reference.
  if (slot->type == OSK_TWEAKREF) slot->type = OSK_TOBJREF;
  if (slot->type == OSK_TOBJREF) osk_object_retain(slot->object);
  return XNONE;
}

// Reserves one slot per format letter before pushing, which covers every push because each letter
// pushes at most one value. '*' and 'R' push nothing, and unknown letters are skipped without
// reading a variadic argument. A null format pushes nothing.
static int vpush_args(OSK_vm* vm, const char* format, va_list ap) {
  if (!format) return XNONE;
  if (osk_vm_ensure(vm, int64_t{vm->sp} + static_cast<int64_t>(strlen(format))) < 0) return XMEMORY;
  for (const char* p = format; *p; p++) {
    int code = XNONE;
    switch (*p) {
      // Drops the arguments pushed so far and empties the base slot, which also undoes an earlier
      // 'R'.
      case '*': osk_vm_clear_args(vm); break;
      // Marks the base slot non-nil and reports its index through the int pointer; osk_call asks
      // for a result only when that slot is not nil.
      case 'R': {
        int* out = va_arg(ap, int*);
        vm->heap[vm->base] = osk_bool(true);
        *out = vm->base;
        break;
      }
      case 'b': {
        OSK_value v = osk_bool(va_arg(ap, int) != 0);
        code = push(vm, &v);
        break;
      }
      case 'i': {
        OSK_value v = osk_int(va_arg(ap, int));
        code = push(vm, &v);
        break;
      }
      case 'r': {
        OSK_value v = osk_real(va_arg(ap, double));
        code = push(vm, &v);
        break;
      }
      case 'n': {
        OSK_value v = osk_nil();
        code = push(vm, &v);
        break;
      }
      // A null text pushes an empty string. push retains the new string, so releasing it here
      // leaves the heap slot as its holder.
      case 's': {
        const char* text = va_arg(ap, const char*);
        OSK_string* s = osk_string_new(vm, text ? text : "");
        // Construction failure returns at once; values already pushed stay on the stack.
        if (!s) return XCONSTRUCTOR;
        OSK_value v = osk_strval(s);
        code = push(vm, &v);
        osk_object_release(s);
        break;
      }
      case 'o': {
        OSK_object* o = va_arg(ap, OSK_object*);
        // A null object pointer is pushed as nil.
        OSK_value v = o ? osk_objref(o) : osk_nil();
        code = push(vm, &v);
        break;
      }
      case 'v': {
        const OSK_value* src = va_arg(ap, const OSK_value*);
        code = push(vm, src);
        break;
      }
      default: break;
    }
    // The first failing push ends the loop, and earlier pushes are not undone.
    if (code) return code;
  }
  return XNONE;
}

// Appends to whatever arguments are already pushed, unlike osk_callf and osk_callnf, which clear
// them first.
int osk_push_args(OSK_vm* vm, const char* format, ...) {
  osk_clear_errors(vm->state);
  va_list ap;
  va_start(ap, format);
  int code = vpush_args(vm, format, ap);
  va_end(ap);
  return code;
}

static const char* fname(const OSK_object* f) {
  if (!f || f->classid != CFUNCTION) return "<not a function>";
  auto* fn = static_cast<const OSK_function*>(f);
  return fn->name ? fn->name->data : "<unnamed>";
}

// Every report names the function first; the detail follows in the same message.
static void report(OSK_vm* vm, const OSK_object* f, const char* detail, int code = -1, const char* after = "") {
  // A code of zero or more puts the exception name between detail and after. The default of -1
  // logs the detail alone.
  OSK_state* S = vm->state;
  osk_log(S, OSK_MSG_VMERROR, "osk_call*() calling function '%s':\n", fname(f));
  if (code >= 0) osk_log(S, OSK_MSG_APPEND, "%s%s%s", detail, osk_exception_name(code), after);
  else osk_log(S, OSK_MSG_APPEND, "%s", detail);
}

// Calls with the arguments between argbase and sp. resv, argv and argc are restored on every path
// once the call has begun.
int osk_call(OSK_vm* vm, OSK_object* fo) {
  OSK_state* S = vm->state;
  int32_t resv = vm->resv, argv = vm->argv, argc = vm->argc;
  osk_clear_errors(S);
  int answer = XNONE;
  if (!fo || fo->classid != CFUNCTION) {
    report(vm, fo, "  Object is not callable!");
    return XNEEDCALLABLE;
  }
  auto* f = static_cast<OSK_function*>(fo);
  // The count covers only values pushed since argbase.
  int32_t n = vm->sp - vm->argbase;
  int check = osk_vm_check_args(f, n);
  if (check != XNONE) {
    report(vm, fo,
           check == XFEWARGS    ? "  Too few arguments!"
           : check == XMANYARGS ? "  Too many arguments!"
                                : "  Incomplete tuples in tuple argument list!");
    // Drops the rejected arguments so the next call starts from an empty list.
    osk_vm_release_range(vm, vm->argbase, vm->sp);
    vm->sp = vm->argbase;
    return check;
  }
  if (vm->call_depth >= kCallDepthLimit) {
    report(vm, fo, "  Exception ", XOVERFLOW, " was thrown.");
    return XOVERFLOW;
  }
  vm->call_depth++;
  // Keep the function alive for the whole call, whatever the call does.
  osk_object_retain(f);
  // A result is requested only when the base slot was set, for example by 'R'.
  int32_t result = vm->heap[vm->base].type != OSK_TNIL ? vm->base : -1;
  // Setting up a script call resets pc to 0, so the host's pc is restored afterwards.
  int32_t saved_pc = vm->pc;
  int code = osk_vm_call(vm, f, result, 0);
  if (code != XNONE) {
    report(vm, fo, "  Exception ", code, " was thrown.");
    answer = code;
  } else if (!(f->flags & OSK_FNATIVE)) {
    for (;;) {
      int r = osk_vm_run(vm);
      // A yield does not return to the host; the run simply continues.
      if (r == XNONE || r == XYIELD) continue;
      // Any code other than XEND means the function aborted.
      if (r != XEND) {
        report(vm, fo, "  Function aborted with exception ", r);
        answer = r;
      }
      break;
    }
  }
  vm->pc = saved_pc;
  osk_object_release(f);
  vm->call_depth--;
  vm->resv = resv;
  vm->argv = argv;
  vm->argc = argc;
  return answer;
}

// A failed push returns without calling, leaving the partial arguments pushed.
int osk_callf(OSK_vm* vm, OSK_object* function, const char* format, ...) {
  osk_vm_clear_args(vm);
  va_list ap;
  va_start(ap, format);
  int code = vpush_args(vm, format, ap);
  va_end(ap);
  if (code) return code;
  return osk_call(vm, function);
}

// Fails with a log message when the module is null or not a module, the name is missing, or the
// value is not a function. v starts zeroed, so releasing it is harmless when nothing was fetched.
static OSK_object* lookup(OSK_vm* vm, OSK_module* m, const char* name, const char* who) {
  OSK_value v{};
  if (!m || m->classid != CMODULE || osk_getindex_named(m, name, &v) != XNONE || !osk_is_object(&v) ||
      v.object->classid != CFUNCTION) {
    osk_value_release(&v);
    osk_log(vm->state, OSK_MSG_VMERROR, "%s(): Function not found!", who);
    return nullptr;
  }
  return v.object;  // one reference, released after the call
}

// Calls with the arguments already pushed, unlike osk_callnf.
int osk_calln(OSK_vm* vm, OSK_module* module, const char* name) {
  OSK_object* f = lookup(vm, module, name, "osk_calln");
  if (!f) return XNOTFOUND;
  int code = osk_call(vm, f);
  osk_object_release(f);
  return code;
}

int osk_callnf(OSK_vm* vm, OSK_module* module, const char* name, const char* format, ...) {
  OSK_object* f = lookup(vm, module, name, "osk_callnf");
  if (!f) return XNOTFOUND;
  // Arguments are cleared only after the lookup succeeds; on XNOTFOUND the pushed ones remain.
  osk_vm_clear_args(vm);
  va_list ap;
  va_start(ap, format);
  int code = vpush_args(vm, format, ap);
  va_end(ap);
  if (code == XNONE) code = osk_call(vm, f);
  osk_object_release(f);
  return code;
}
