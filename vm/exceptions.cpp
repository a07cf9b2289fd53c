// Exceptions: the handler search over the frame chain, the non-local return
// out of block frames, and the report of an exception nobody caught.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vm.h"

// True only for a frame above base 0 whose function is set and not native. The unwinding loops
// below stop at the first frame that fails this test, so a native caller, or base 0, marks where
// the current run entered.
static bool is_osk_frame(OSK_vm* vm, int32_t base) {
  if (base <= 0) return false;
  OSK_function* f = osk_frame_at(vm, base)->function;
  return f && !(f->flags & OSK_FNATIVE);
}

// Index of the instruction that contains byte position p, or -1.
static int32_t instruction_at(const OSK_function* f, int32_t p, int32_t* start) {
  // q walks byte offsets and i counts instructions. With sizes 3 then 2, p = 4 misses [0,3) and
  // falls in [3,5), so the result is 1 and start is 3. An opcode past OP::COUNT steps one byte,
  // and a last instruction cut short by codesize ends the search with -1.
  int32_t q = 0, i = 0;
  while (q < f->codesize) {
    int op = f->code[q];
    int32_t size = op < OP::COUNT ? osk_instruction_size(op) : 1;
    if (q + size > f->codesize) break;
    if (p >= q && p < q + size) {
      if (start) *start = q;
      return i;
    }
    q += size;
    i++;
  }
  return -1;
}

// pc is a byte offset past the instruction that ran, so pc - 1 lies inside it. lines is indexed by
// instruction number, and -1 comes back for native code, pc 0, or an index past linecount.
static int32_t line_at(const OSK_function* f, int32_t pc) {
  if (!f || (f->flags & OSK_FNATIVE) || pc <= 0) return -1;
  int32_t i = instruction_at(f, pc - 1, nullptr);
  if (i < 0 || i >= f->linecount) return -1;
  return f->lines[i];
}

void osk_vm_report(OSK_vm* vm, const char* fmt, ...) {
  OSK_state* S = vm->state;
  char text[OSK_SBUF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);

  const OSK_value* e = &vm->exception;
  char what[OSK_SBUF_SIZE];
  OSK_frame* F = vm->base > 0 ? osk_frame_at(vm, vm->base) : nullptr;
  OSK_function* f = F ? F->function : nullptr;
  // A native function or no frame at all gives a short report with no listing and no call stack.
  if (!f || (f->flags & OSK_FNATIVE)) {
    if (f) osk_log(S, OSK_MSG_VMERROR, "In function '%s':\n", f->name ? f->name->data : "<unnamed>");
    else osk_log(S, OSK_MSG_VMERROR, "In some place not a function:\n");
    osk_log(S, OSK_MSG_APPEND, "Unhandled exception '%s'\n",
            e->type == OSK_TINTEGER ? osk_exception_name(e->integer) : "<object>");
    osk_log(S, OSK_MSG_APPEND, "%s", text);
    osk_log(S, OSK_MSG_APPENDLINE, "Registers:  BASE:%6.1d\n", vm->base);
    osk_log(S, OSK_MSG_APPEND, "(Code not available.)");
    return;
  }
  int32_t pc = osk_vm_byte_pc(f, vm->pc);
  int32_t start = -1;
  // start receives the failing instruction's byte offset, and that offset is what gets printed. It
  // stays -1 when pc is 0 or falls outside the code.
  int32_t index = pc > 0 ? instruction_at(f, pc - 1, &start) : -1;
  osk_log(S, OSK_MSG_VMERROR, "At VM code position %d in function '%s',\n", start,
          f->name ? f->name->data : "<unnamed>");
  osk_log(S, OSK_MSG_APPEND, "module \"%s\", file \"%s\":\n", osk_module_name(f->module),
          osk_module_filename(f->module));
  if (e->type == OSK_TINTEGER) {
    osk_log(S, OSK_MSG_APPEND, "Unhandled exception '%s'\n", osk_exception_name(e->integer));
  } else if (osk_is_object(e) && e->object->classid == CSTRING) {
    osk_log(S, OSK_MSG_APPEND, "Unhandled exception \"%s\"\n", osk_value_text(e));
  } else {
    const char* d = osk_value_dump(vm, e);
    // The dump is copied into the fixed buffer, cut short if needed, before its string is freed.
    snprintf(what, sizeof what, "%s", d);
    osk_sfree(S, d);
    osk_log(S, OSK_MSG_APPEND, "Unhandled exception %s\n", what);
  }
  osk_log(S, OSK_MSG_APPEND, "%s", text);
  if (index < 0) {
    osk_log(S, OSK_MSG_VMINFO, "Registers:  BASE:%6.1d\n", vm->base);
    osk_log(S, OSK_MSG_APPEND, "Code:\n");
    osk_log(S, OSK_MSG_APPEND, "   %6.1d: <Not available>\n", pc);
    return;
  }
  osk_log(S, OSK_MSG_VMINFO, "Registers:  PC:%6.1d  BASE:%6.1d\n", pc, vm->base);
  osk_log(S, OSK_MSG_APPEND, "Code:\n");
  int32_t q = 0, i = 0, last_line = -1;
  // Lists up to 8 instructions on each side of the failing one, so index 3 shows instructions 0 to
  // 11. A line header appears only when the line number changes.
  while (q < f->codesize && i <= index + 8) {
    int op = f->code[q];
    int32_t size = op < OP::COUNT ? osk_instruction_size(op) : 1;
    if (q + size > f->codesize) break;
    if (i >= index - 8) {
      int32_t line = i < f->linecount ? f->lines[i] : -1;
      if (line >= 0 && line != last_line) {
        osk_log(S, OSK_MSG_APPEND, "[Line %d]\n", line);
        last_line = line;
      }
      const char* t = osk_instruction_text(S, f, q);
      osk_log(S, OSK_MSG_APPEND, "%s%6.1d: %s\n", i == index ? "==>" : "   ", q, t);
      osk_sfree(S, t);
    }
    q += size;
    i++;
  }
  osk_log(S, OSK_MSG_APPENDLINE, "Call stack:\n");
  int32_t b = vm->base;
  int32_t fpc = vm->pc;
  int n = 0;
  // The walk shows at most 20 frames. Each frame's decoded pc is its callee's caller_pc, turned
  // back into a byte offset for its own function. "<bottom>" appears only when the walk ended
  // before the limit.
  for (; n < 20 && b > 0; n++) {
    OSK_frame* G = osk_frame_at(vm, b);
    OSK_function* g = G->function;
    if (!g) break;
    char line[32] = "";
    int32_t l = (g->flags & OSK_FNATIVE) ? -1 : line_at(g, osk_vm_byte_pc(g, fpc));
    if (l >= 0) snprintf(line, sizeof line, " [Line %d]", l);
    osk_log(S, OSK_MSG_APPEND, "%s %s()%s in module \"%s\", file \"%s\"\n", n == 0 ? "==>" : "   ",
            g->name ? g->name->data : "<unnamed>", line, osk_module_name(g->module), osk_module_filename(g->module));
    fpc = G->caller_pc;
    b = G->caller_base;
  }
  if (n < 20) osk_log(S, OSK_MSG_APPEND, "    <bottom>\n");
}

// Pops every Osk frame down to where this run started.
static void unwind_run(OSK_vm* vm) {
  // Each pass unwinds to the current frame's caller, until a native frame or base 0 is reached.
  while (is_osk_frame(vm, vm->base)) {
    OSK_frame* F = osk_frame_at(vm, vm->base);
    osk_vm_unwind_to(vm, F->caller_base);
  }
}

static int terminate(OSK_vm* vm, int code) {
  // Reports, then drops the run's frames and hands the exception code back unchanged.
  osk_vm_report(vm, "Terminating OSK virtual machine!");
  unwind_run(vm);
  return code;
}

static int non_local_return(OSK_vm* vm) {
  int32_t b = vm->base;
  while (b > 0 && (osk_frame_at(vm, b)->flags & (FRAME_TRY | FRAME_EXCEPT))) b = osk_frame_at(vm, b)->caller_base;
  if (!is_osk_frame(vm, b)) {
    // A return with no function left to return from: end the run.
    osk_vm_clear_exception(vm);
    unwind_run(vm);
    return XEND;
  }
  osk_vm_unwind_to(vm, b);
  osk_vm_clear_exception(vm);
  // returned_value tells the pop whether a result was stored in the caller's slot.
  if (osk_vm_pop_frame(vm, vm->returned_value != 0)) return XEND;
  return XNONE;
}

int osk_vm_handle(OSK_vm* vm) {
  OSK_value* e = &vm->exception;
  // Types past OSK_TWEAKREF are no exception value.
  if (e->type > OSK_TWEAKREF) return XBADEXCEPTION;
  // nil, XNONE and XYIELD are not failures: the run goes on if an Osk frame is current, and ends
  // otherwise.
  if (e->type == OSK_TNIL || (e->type == OSK_TINTEGER && (e->integer == XNONE || e->integer == XYIELD))) {
    osk_vm_clear_exception(vm);
    return is_osk_frame(vm, vm->base) ? XNONE : XEND;
  }
  if (e->type == OSK_TINTEGER && e->integer == XEND) return XEND;
  if (e->type == OSK_TINTEGER && e->integer == XRETURN) return non_local_return(vm);

  for (;;) {
    // Exceptions that are not integers are objects, and they count as XOTHER for the codes
    // returned.
    int code = e->type == OSK_TINTEGER ? e->integer : XOTHER;
    int32_t b = vm->base;
    // A current frame under UNTRY lets nothing be caught, and XINTERNAL is never caught either.
    if (!is_osk_frame(vm, b) || osk_frame_at(vm, b)->flags == FRAME_UNTRY) return terminate(vm, code);
    if (code == XINTERNAL) return terminate(vm, code);
    int32_t try_base = -1;
    // Climbs callers to the innermost TRY frame that has a handler. A TRY frame without one is
    // passed over, and the climb stops at a native or UNTRY caller.
    for (;;) {
      OSK_frame* F = osk_frame_at(vm, b);
      if ((F->flags & FRAME_TRY) && F->catcher) {
        try_base = b;
        break;
      }
      int32_t caller = F->caller_base;
      if (!is_osk_frame(vm, caller) || osk_frame_at(vm, caller)->flags == FRAME_UNTRY) break;
      b = caller;
    }
    if (try_base < 0) return terminate(vm, code);

    OSK_frame* T = osk_frame_at(vm, try_base);
    OSK_function* catcher = T->catcher;
    // Drops the try body and everything above it, then starts the handler with the same result
    // slot the body had.
    osk_vm_unwind_to(vm, T->caller_base);
    int32_t result = osk_frame_at(vm, vm->base)->result;
    int c = osk_vm_call_setup(vm, catcher, result, 0);
    if (c != XNONE) {
      // The handler cannot start: its failure is the exception now.
      osk_vm_clear_exception(vm);
      vm->exception = osk_int(c);
      // The search starts over from the frame now current, with the setup failure's code as the
      // exception.
      continue;
    }
    // The exception value moves into the handler's register 0, which is
    // the first entry of its cleanup table.
    OSK_value* r0 = &vm->heap[vm->base];
    *r0 = vm->exception;
    osk_value_moved(r0);
    vm->exception = osk_nil();
    OSK_frame* H = osk_frame_at(vm, vm->base);
    // FRAME_EXCEPT lets RETRY run in this frame and lets a non-local return skip it.
    H->flags = FRAME_EXCEPT;
    uint8_t* table = osk_vm_cleanup_table(vm, H);
    // Entry 0 is the count and entries 1 onward are register numbers, so one entry naming register
    // 0 makes cleanup release the exception value.
    table[0] = 1;
    table[1] = 0;
    return XNONE;
  }
}
