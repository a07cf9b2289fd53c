// The interpreter loop. Rules of this file:
// - The loop runs the decoded form of a function (decode.cpp); vm->pc counts
//   decoded instructions, and reports turn it back into a byte offset.
// - ip points past the current instruction before it executes; a failure
//   throws at that point (vm->pc = ip - ins).
// - vm->pc is saved before anything that can start another frame or call
//   native code.
// - Anything that can run other code (calls, metamethods, casts, pushes that
//   grow the heap) can move the heap: R is reloaded after it (SYNC).
// A handler reads `CASE(NAME) { ... } NEXT;`: I is its record and A(i) its
// operand i, numbered as the instruction's layout numbers them (the coder and
// the listings do the same). The jump to the next handler stands after the
// block, so that the block's locals are dead by then: a computed goto out of
// their scope would keep them live into every handler, and the compiler
// would give each its own stack slot (the loop's frame grows fourfold).
// Dispatch jumps to the address each record carries (computed goto, under
// GCC and Clang), or goes through a switch on the opcode where that is not
// available or OSK_SWITCH_DISPATCH asks for it. Either way every opcode
// outside the instruction set and the decoder's own lands on the
// illegal-opcode handler.
#include <cmath>
#include <cstring>

#include "execute_helpers.h"

#if defined(__GNUC__) && !defined(OSK_SWITCH_DISPATCH)
#define OSK_COMPUTED_GOTO 1
#else
#define OSK_COMPUTED_GOTO 0
#endif

#if defined(OSK_WATCHDOG)
// Builds for fuzzing bound every run: the hook, called on each backward jump,
// call and retry, answers an exception code once the run has gone on too long.
int osk_watchdog(OSK_vm* vm);
#endif

namespace {
const void* const* g_handlers;  // the loop's table, once it has been asked for
}  // namespace

const void* const* osk_vm_handlers() {
  // A run without a machine only publishes the table.
  if (!g_handlers) osk_vm_run(nullptr);
  static const void* const kNone[256] = {};
  return g_handlers ? g_handlers : kNone;
}

int osk_vm_run(OSK_vm* vm) {
  OSK_function* fn;
  const OSK_ins* ins;
  const OSK_ins* ip;
  OSK_value* R;
  OSK_value* K;
  int err = XNONE;
  // The current frame's record sits just below its registers.
#define FRAME (reinterpret_cast<OSK_frame*>(R - 4))

// Makes the frame at base b current and goes on at its position p.
#define LOAD_AT(b, p)                                   \
  do {                                                  \
    R = vm->heap + (b);                                 \
    fn = FRAME->function;                               \
    if (!fn->vmcode && !osk_vm_decode(fn)) [[unlikely]] \
      goto no_code;                                     \
    ins = osk_vm_records(fn->vmcode);                   \
    ip = ins + (p);                                     \
    K = fn->constants;                                  \
  } while (0)
#define LOAD() LOAD_AT(vm->base, vm->pc)
#define SYNC()               \
  do {                       \
    R = vm->heap + vm->base; \
  } while (0)
#define SAVEPC() (vm->pc = static_cast<int32_t>(ip - ins))
#if defined(OSK_WATCHDOG)
#define WATCHDOG()                            \
  do {                                        \
    if (int w_ = osk_watchdog(vm)) THROW(w_); \
  } while (0)
#else
#define WATCHDOG() ((void)0)
#endif
// A loop goes round: what the pass added to the frame's release list is
// released, down to the list as it was when the loop was entered (noted by
// the loop's mark, see decode.cpp), so endless loops run in constant memory;
// objects made before the loop live until the function returns. `m` is the
// mark's register plus one, 0 for a loop without a mark (which releases
// nothing). Jumps carry it in slot c (the decoder found it); LOOP finds the
// mark in the record before its target.
#define BACK_EDGE_TO(m)                                                    \
  do {                                                                     \
    WATCHDOG();                                                            \
    if (int m_ = (m); m_ && FRAME->release) {                              \
      const OSK_object* mark_ = R[m_ - 1].object;                          \
      if (FRAME->release != mark_ && !osk_vm_release_held(FRAME, mark_)) { \
        SAVEPC();                                                          \
        osk_vm_release_to(vm, vm->base, mark_);                            \
        SYNC();                                                            \
      }                                                                    \
    }                                                                      \
  } while (0)
#define BACK_EDGE() \
  BACK_EDGE_TO(FRAME->release != nullptr && ip[-1].op == XOP::LOOPMARK ? fn->framesize + ip[-1].b + 1 : 0)
#define THROW(c)   \
  do {             \
    err = (c);     \
    goto on_error; \
  } while (0)
#define CHECK(expr)                 \
  do {                              \
    int chk_ = (expr);              \
    if (chk_ != XNONE) THROW(chk_); \
  } while (0)
// Operand i of the record J, decoded from instruction `op` (a name in OP).
#define OPERAND(J, op, i) osk_ins_operand<OP::op, i>(J)
// Operand i of the current record.
#define A(i) osk_ins_operand<kOp, i>(I)
#define SV (fn->module->statics)
#define ARG(i) (vm->heap[FRAME->caller_argbase + (i)])

// A handler starts at CASE_AS: `label` is its name, `code` its opcode and
// `base` the instruction whose operands its records carry. The two `if`s
// only hold the handler's record I and the constant that A() reads the
// layout from; the handler's body is their block. A record kept in one
// variable for the whole loop instead costs the compiler's choices: the
// release loop of a back edge came out two instructions longer. (The
// formatter cannot lay out labels and computed gotos in macros.)
// clang-format off
#if OSK_COMPUTED_GOTO
#define X16(x) x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x
  // Every opcode byte needs a target: the instruction set, the decoder's
  // own instructions, then illegal ones past 255 (the surplus is unused).
  static_assert(XOP::END_ <= 256);
  static const void* const kDispatch[] = {
#define OP(name, layout) &&op_##name,
#include "opcodes.def"
#undef OP
#define F(name, instruction, operator_) &&op_##name,
#define G(name, instruction) &&op_##name,
#define H(name, first, second) &&op_##name,
#include "fastops.def"
#undef F
#undef G
#undef H
#define X256 X16(X16(&&op_BAD))
      X256};
#undef X256
  static_assert(sizeof kDispatch / sizeof kDispatch[0] >= 256);
#undef X16
  if (!vm) {
    g_handlers = kDispatch;
    return XEND;
  }
#define CASE_AS(label, code, base) \
  op_##label:                      \
  if ([[maybe_unused]] const OSK_ins* I = ip++; true) \
  if ([[maybe_unused]] constexpr int kOp = (base); true)
#define NEXT goto* ip->handler
#define DISPATCH NEXT;
#define END_DISPATCH
#else
  if (!vm) return XEND;
// Only the handlers that others fall back on are jumped to by name.
#pragma GCC diagnostic ignored "-Wunused-label"
#define CASE_AS(label, code, base) \
  case code:                       \
  op_##label:                      \
  if ([[maybe_unused]] const OSK_ins* I = ip++; true) \
  if ([[maybe_unused]] constexpr int kOp = (base); true)
#define NEXT goto dispatch
#define DISPATCH \
  dispatch:      \
  switch (ip->op) {
#define END_DISPATCH \
  default:           \
    goto op_BAD;     \
  }
#endif
// clang-format on
#define CASE(name) CASE_AS(name, OP::name, OP::name)
// A decoder's instruction keeps the operands of the one it stands for.
#define XCASE(name, base) CASE_AS(name, XOP::name, OP::base)

  if (vm->base <= 0) return XEND;
  osk_vm_clear_exception(vm);

// Pushes a value; the heap may grow (and move).
#define PUSHV(src)                                                    \
  do {                                                                \
    if (vm->sp >= vm->heapsize) {                                     \
      OSK_value tmp_ = osk_vload(src);                                \
      SAVEPC();                                                       \
      if (osk_vm_ensure(vm, int64_t{vm->sp} + 1) < 0) THROW(XMEMORY); \
      SYNC();                                                         \
      copy_strong(&vm->heap[vm->sp++], &tmp_);                        \
    } else {                                                          \
      copy_strong(&vm->heap[vm->sp++], (src));                        \
    }                                                                 \
  } while (0)
// A variable write (see assign): numbers over numbers need no references
// and no care for destructors, everything else takes the general path.
#define STORE(dst, src)               \
  do {                                \
    OSK_value* sd_ = (dst);           \
    const OSK_value* ss_ = (src);     \
    if (ss_->type <= OSK_TTYPEID) {   \
      STORE_NUM(sd_, osk_vload(ss_)); \
    } else {                          \
      SAVEPC();                       \
      assign(sd_, ss_);               \
      SYNC();                         \
    }                                 \
  } while (0)

// STORE of a number computed in the loop (a value or a double).
#define STORE_NUM(dst, x)           \
  do {                              \
    OSK_value* sn_ = (dst);         \
    if (sn_->type <= OSK_TTYPEID) { \
      put_num(sn_, x);              \
    } else {                        \
      OSK_value b_ = boxed(x);      \
      SAVEPC();                     \
      assign(sn_, &b_);             \
      SYNC();                       \
    }                               \
  } while (0)

// Pushes a number (nothing to retain).
#define PUSH_NUMBER(v)                                                \
  do {                                                                \
    if (vm->sp >= vm->heapsize) {                                     \
      SAVEPC();                                                       \
      if (osk_vm_ensure(vm, int64_t{vm->sp} + 1) < 0) THROW(XMEMORY); \
      SYNC();                                                         \
    }                                                                 \
    put_num(&vm->heap[vm->sp++], (v));                                \
  } while (0)

  LOAD();
  DISPATCH

  // -------------------------------------------------------------------------
  // Control

  CASE(ILLEGAL) {
    THROW(XILLEGAL);
  }
  NEXT;
  CASE(NOP) {}
  NEXT;
  XCASE(LOOPMARK, NOP) {
    OSK_value m{};
    m.object = FRAME->release;  // a note, not a reference: the list holds it
    osk_vput(&R[fn->framesize + I->b], m);
  }
  NEXT;
  CASE(JUMP) {
    int off = A(0);
    ip += off;
    if (off < 0) BACK_EDGE_TO(I->c);
  }
  NEXT;
  CASE(JUMPZ) {
    int off = A(1);
    if (!osk_truth(&R[A(0)])) {
      ip += off;
      if (off < 0) BACK_EDGE_TO(I->c);
    }
  }
  NEXT;
  CASE(JUMPNZ) {
    int off = A(1);
    if (osk_truth(&R[A(0)])) {
      ip += off;
      if (off < 0) BACK_EDGE_TO(I->c);
    }
  }
  NEXT;
  CASE(SWITCH) {
    // An integer against a dense case array: its first key, its span, then
    // each key's target (-1: none, the default).
    if (I->d && R[A(0)].type == OSK_TINTEGER) {
      const int32_t* d = static_cast<const OSK_vmcode*>(fn->vmcode)->cases + (I->d - 1);
      const uint32_t k = static_cast<uint32_t>(R[A(0)].integer) - static_cast<uint32_t>(d[0]);
      const int32_t to = k < static_cast<uint32_t>(d[1]) ? d[2 + k] : -1;
      if (to >= 0) ip = ins + to;
      else ip += A(2);
      NEXT;
    }
    OSK_value* table = &K[A(1)];
    // A table of cases answers by its own lookup, as its index read would,
    // without a copy of the value found.
    if (table->type == OSK_TOBJREF && table->object->classid == CTABLE) {
      const OSK_tentry* e = osk_table_lookup(static_cast<OSK_table*>(table->object), &R[A(0)]);
      if (!e || e->value.type != OSK_TINTEGER || e->value.integer < 0 || e->value.integer >= fn->codesize) {
        ip += A(2);
        NEXT;
      }
      const auto* vc = static_cast<const OSK_vmcode*>(fn->vmcode);
      int32_t to = osk_vm_pc_of_byte(vc, e->value.integer);
      ip = ins + (to >= 0 ? to : vc->count);
      NEXT;
    }
    OSK_value found{};
    SAVEPC();
    if (osk_is_object(table) && osk_mm(table->object, MM::GETINDEX, &R[A(0)], &found) == XNONE &&
        found.type == OSK_TINTEGER && found.integer >= 0 && found.integer < fn->codesize) {
      int32_t to = osk_vm_pc_of_byte(static_cast<const OSK_vmcode*>(fn->vmcode), found.integer);
      // A target inside an instruction runs into the illegal one at the end.
      ip = ins + (to >= 0 ? to : static_cast<const OSK_vmcode*>(fn->vmcode)->count);
    } else {
      osk_value_release(&found);
      ip += A(2);
    }
    SYNC();
  }
  NEXT;
  CASE(PRELOOP) {
    SAVEPC();
    CHECK(loop_real(vm, &R[A(1)]));
    CHECK(loop_real(vm, &R[A(2)]));
    {
      OSK_value* c = &R[A(0)];
      if (c->type != OSK_TREAL) {
        OSK_value old = osk_vload(c);
        OSK_value conv = old;
        CHECK(loop_real(vm, &conv));
        SYNC();
        osk_vput(&R[A(0)], conv);
        osk_value_release(&old);
      }
    }
    SYNC();
    double counter = R[A(0)].real, step = R[A(1)].real, end = R[A(2)].real;
    if ((step < 0 && end > counter) || (step >= 0 && counter > end)) ip += A(3);
  }
  NEXT;
  CASE(LOOP) {
    OSK_value* c = &R[A(0)];
    const OSK_value* s = &R[A(1)];
    const OSK_value* e = &R[A(2)];
    if (c->type != OSK_TREAL || s->type != OSK_TREAL || e->type != OSK_TREAL) [[unlikely]] {
      SAVEPC();
      CHECK(loop_real(vm, &R[A(1)]));
      CHECK(loop_real(vm, &R[A(2)]));
      if (R[A(0)].type != OSK_TREAL) {
        OSK_value old = osk_vload(&R[A(0)]);
        OSK_value conv = old;
        CHECK(loop_real(vm, &conv));
        SYNC();
        osk_vput(&R[A(0)], conv);
        osk_value_release(&old);
      }
      SYNC();
      c = &R[A(0)];
      s = &R[A(1)];
      e = &R[A(2)];
    }
    double step = s->real, end = e->real;
    c->real += step;
    if ((step >= 0 && c->real <= end) || (step < 0 && c->real >= end)) {
      ip += A(3);
      BACK_EDGE();
    }
  }
  NEXT;

  // -------------------------------------------------------------------------
  // Pushing

  CASE(PUSH) {
    PUSHV(&R[A(0)]);
  }
  NEXT;
  CASE(PUSH2) {
    PUSHV(&R[A(0)]);
    PUSHV(&R[A(1)]);
  }
  NEXT;
  CASE(PUSH3) {
    PUSHV(&R[A(0)]);
    PUSHV(&R[A(1)]);
    PUSHV(&R[A(2)]);
  }
  NEXT;
  CASE(PUSH4) {
    PUSHV(&R[A(0)]);
    PUSHV(&R[A(1)]);
    PUSHV(&R[A(2)]);
    PUSHV(&R[A(3)]);
  }
  NEXT;
  CASE(PUSHI) {
    OSK_value v = osk_int(A(0));
    PUSHV(&v);
  }
  NEXT;
  CASE(PHTRUE) {
    OSK_value v = osk_bool(true);
    PUSHV(&v);
  }
  NEXT;
  CASE(PHFALSE) {
    OSK_value v = osk_bool(false);
    PUSHV(&v);
  }
  NEXT;
  CASE(PUSHNIL) {
    OSK_value v = osk_nil();
    PUSHV(&v);
  }
  NEXT;
  CASE(PUSHC) {
    PUSHV(&K[A(0)]);
  }
  NEXT;
  CASE(PUSHC2) {
    PUSHV(&K[A(0)]);
    PUSHV(&K[A(1)]);
  }
  NEXT;
  CASE(PUSHIC) {
    OSK_value v = osk_int(A(1));
    PUSHV(&v);
    PUSHV(&K[A(0)]);
  }
  NEXT;
  CASE(PUSHCI) {
    PUSHV(&K[A(0)]);
    OSK_value v = osk_int(A(1));
    PUSHV(&v);
  }
  NEXT;
  CASE(PHVAR) {
    OSK_value v;
    plain_load(&v, &SV[A(0)]);
    PUSHV(&v);
  }
  NEXT;
  CASE(PHUVAL) {
    OSK_value* slot;
    CHECK(upvalue_slot(vm, A(1), A(0), &slot));
    OSK_value v;
    plain_load(&v, slot);
    PUSHV(&v);
  }
  NEXT;
  CASE(PHARGI) {
    if (A(0) >= FRAME->argcount) THROW(XHIGHINDEX);
    OSK_value v = osk_vload(&ARG(A(0)));
    PUSHV(&v);
  }
  NEXT;
  CASE(PHARGI2) {
    if (A(0) >= FRAME->argcount || A(1) >= FRAME->argcount) THROW(XHIGHINDEX);
    OSK_value v = osk_vload(&ARG(A(0)));
    PUSHV(&v);
    v = osk_vload(&ARG(A(1)));
    PUSHV(&v);
  }
  NEXT;
  CASE(PHBOP) {
    OSK_value l = osk_vload(&R[A(0)]), r = osk_vload(&R[A(2)]);
    OSK_value f;
    if (osk_fast_binop(A(1), &l, &r, &f)) {
      PUSHV(&f);
      NEXT;
    }
    SAVEPC();
    OSK_value res{};
    CHECK(binary_slow(l, A(1), r, false, &res));
    SYNC();
    osk_vm_adopt(vm, &res);
    PUSHV(&res);
  }
  NEXT;
  CASE(PHBOPI) {
    OSK_value l = osk_vload(&R[A(0)]), r = osk_int(A(2));
    OSK_value f;
    if (osk_fast_binop(A(1), &l, &r, &f)) {
      PUSHV(&f);
      NEXT;
    }
    SAVEPC();
    OSK_value res{};
    CHECK(binary_slow(l, A(1), r, false, &res));
    SYNC();
    osk_vm_adopt(vm, &res);
    PUSHV(&res);
  }
  NEXT;
// Two numbers take the quick path (sqrt(x * x + y * y) pushes a sum).
#define PUSH_ARITH(name, opr)                                   \
  CASE(name) {                                                  \
    OSK_value res{};                                            \
    OSK_value l = osk_vload(&R[A(0)]), r = osk_vload(&R[A(1)]); \
    {                                                           \
      double d_;                                                \
      OSK_value f_;                                             \
      int k_ = osk_fast_binop_split((opr), &l, &r, &d_, &f_);   \
      if (k_ == OSK_FAST_REAL) {                                \
        PUSH_NUMBER(d_);                                        \
        NEXT;                                                   \
      }                                                         \
      if (k_ == OSK_FAST_VALUE) {                               \
        PUSH_NUMBER(f_);                                        \
        NEXT;                                                   \
      }                                                         \
    }                                                           \
    SAVEPC();                                                   \
    if (l.type <= OSK_TTYPEID && r.type <= OSK_TTYPEID) {       \
      CHECK(osk_arith(opr, &l, &r, &res));                      \
    } else {                                                    \
      CHECK(osk_operate(&l, opr, &r, &res));                    \
      SYNC();                                                   \
      osk_vm_adopt(vm, &res);                                   \
    }                                                           \
    PUSHV(&res);                                                \
  }                                                             \
  NEXT;
  PUSH_ARITH(PHADD, OPR::ADD)
  PUSH_ARITH(PHSUB, OPR::SUB)
  PUSH_ARITH(PHMUL, OPR::MUL)
  PUSH_ARITH(PHDIV, OPR::DIV)
  PUSH_ARITH(PHMOD, OPR::MOD)
  PUSH_ARITH(PHPOWER, OPR::POWER)
#undef PUSH_ARITH

  // -------------------------------------------------------------------------
  // Calls and returns

#define DO_CALL(fval, result, level)                                                         \
  do {                                                                                       \
    const OSK_value* fv_ = (fval);                                                           \
    WATCHDOG();                                                                              \
    if (fv_->type <= OSK_TTYPEID) THROW(XNEEDOBJECT);                                        \
    if (fv_->type > OSK_TWEAKREF || fv_->object->classid != CFUNCTION) THROW(XNEEDCALLABLE); \
    auto* f_ = static_cast<OSK_function*>(fv_->object);                                      \
    int32_t n_ = vm->sp - vm->argbase;                                                       \
    const int32_t pc_ = static_cast<int32_t>(ip - ins);                                      \
    int32_t res_ = (result);                                                                 \
    if ((level) == 0 && (res_ < 0 ? f_->fastcall : f_->fastcall_result) == n_ + 1 &&         \
        osk_vm_enter(vm, f_, res_, pc_, ip)) {                                               \
      fn = f_;                                                                               \
      ins = osk_vm_records(fn->vmcode);                                                      \
      ip = ins;                                                                              \
      R = vm->heap + vm->base;                                                               \
      K = fn->constants;                                                                     \
      break;                                                                                 \
    }                                                                                        \
    if (f_->real_fn && n_ == 1 && vm->heap[vm->argbase].type == OSK_TREAL) {                 \
      const double x_ = f_->real_fn(vm->heap[vm->argbase].real);                             \
      vm->sp = vm->argbase;                                                                  \
      if (res_ >= 0) put_num(&vm->heap[res_], x_);                                           \
      break;                                                                                 \
    }                                                                                        \
    vm->pc = pc_;                                                                            \
    if (n_ != f_->reqargs || f_->optargs || f_->tupargs) CHECK(osk_vm_check_args(f_, n_));   \
    int c_ = osk_vm_call(vm, f_, res_, (level));                                             \
    if (c_ != XNONE) {                                                                       \
      LOAD();                                                                                \
      ip = ins + vm->pc;                                                                     \
      THROW(c_);                                                                             \
    }                                                                                        \
    LOAD();                                                                                  \
  } while (0)

  CASE(CALL) {
    DO_CALL(&R[A(0)], -1, 0);
  }
  NEXT;
  CASE(CALLR) {
    DO_CALL(&R[A(0)], vm->base + A(1), 0);
  }
  NEXT;
  CASE(CCALL) {
    DO_CALL(&K[A(1)], -1, A(0));
  }
  NEXT;
  CASE(CCALLR) {
    DO_CALL(&K[A(2)], vm->base + A(1), A(0));
  }
  NEXT;
#undef DO_CALL
// Goes on in the caller after a return. A frame entered directly kept the
// caller's next record, so the jump there need not wait for the caller's
// code to be looked up again (`back` and `direct` are read before the frame
// goes); others find their place through the caller's function.
#define RESUME(direct, back, b, p)      \
  do {                                  \
    if (direct) {                       \
      ip = (back);                      \
      R = vm->heap + (b);               \
      fn = FRAME->function;             \
      ins = osk_vm_records(fn->vmcode); \
      K = fn->constants;                \
    } else {                            \
      LOAD_AT(b, p);                    \
    }                                   \
  } while (0)
  CASE(RETURN) {
    int32_t to_base, to_pc;
    const bool direct = FRAME->flags & FRAME_DIRECT;
    const OSK_ins* back = FRAME->caller_ip;
    auto save_pc = [&] { SAVEPC(); };
    if (osk_vm_leave(vm, FRAME, false, save_pc, &to_base, &to_pc)) return XEND;
    RESUME(direct, back, to_base, to_pc);
  }
  NEXT;
  CASE(RETURNR) {
    // An object returned goes to the caller's frame once this one is gone.
    const int32_t result = FRAME->result;
    bool adopt = false;
    if (result >= 0) {
      OSK_value v = osk_vload(&R[A(0)]);
      if (v.type > OSK_TTYPEID) {
        v.type = OSK_TOBJREF;  // a weak reference returned becomes a plain one
        osk_object_retain(v.object);
        adopt = true;
      }
      osk_vput(&vm->heap[result], v);
    }
    int32_t to_base, to_pc;
    const bool direct = FRAME->flags & FRAME_DIRECT;
    const OSK_ins* back = FRAME->caller_ip;
    auto save_pc = [&] { SAVEPC(); };
    bool end = osk_vm_leave(vm, FRAME, false, save_pc, &to_base, &to_pc);
    if (adopt) osk_vm_adopt(vm, &vm->heap[result]);
    if (end) return XEND;
    RESUME(direct, back, to_base, to_pc);
  }
  NEXT;
#undef RESUME
  CASE(CLEAN) {
    // The table sits below the frame at an offset the decoder put in c.
    uint8_t* t = reinterpret_cast<uint8_t*>(R) - I->c;
    const unsigned keep = A(0);
    if (keep > t[0]) THROW(XVMCHECK);
    if (osk_vm_clean_quick(R, t, keep) > keep) {
      SAVEPC();
      osk_vm_clean(vm, vm->base, static_cast<int>(keep));
      SYNC();
    }
  }
  NEXT;

  // -------------------------------------------------------------------------
  // Arguments

  CASE(ARGC) {
    R[A(0)] = osk_int(FRAME->argcount);
  }
  NEXT;
  CASE(TUPC) {
    R[A(0)] = osk_int(fn->tupargs ? (FRAME->argcount - fn->reqargs) / fn->tupargs : 0);
  }
  NEXT;
  CASE(SPEC) {
    R[A(1)] = osk_bool(fn->reqargs + A(0) < FRAME->argcount);
  }
  NEXT;
  CASE(TSPEC) {
    int32_t n;
    if (!osk_value_number(&R[A(0)], &n)) THROW(XWRONGTYPE);
    if (n < 0) THROW(XLOWINDEX);
    int32_t tuples = fn->tupargs ? (FRAME->argcount - fn->reqargs) / fn->tupargs : 0;
    R[A(1)] = osk_bool(tuples > n);
  }
  NEXT;
  CASE(GETARGI) {
    if (A(1) >= FRAME->argcount) THROW(XHIGHINDEX);
    pinned_load(vm, &R[A(0)], &ARG(A(1)));
  }
  NEXT;
  XCASE(GETARGI_P, GETARGI) {
    if (A(1) >= FRAME->argcount) THROW(XHIGHINDEX);
    plain_load(&R[A(0)], &ARG(A(1)));
  }
  NEXT;
  CASE(SETARGI) {
    if (A(1) >= FRAME->argcount) THROW(XHIGHINDEX);
    SAVEPC();
    assign(&ARG(A(1)), &R[A(0)]);
    SYNC();
  }
  NEXT;
  CASE(GETARG) {
    int32_t i;
    CHECK(arg_index(&R[A(1)], FRAME->argcount, &i));
    pinned_load(vm, &R[A(0)], &ARG(i));
  }
  NEXT;
  CASE(SETARG) {
    int32_t i;
    CHECK(arg_index(&R[A(1)], FRAME->argcount, &i));
    SAVEPC();
    assign(&ARG(i), &R[A(0)]);
    SYNC();
  }
  NEXT;
// The argument (counted from the frame's first) that member `member` of the
// tuple numbered by `tupreg` is, in a frame of `func` with `frame`'s
// arguments. A macro, not a helper: as a function it shifts how the compiler
// lays out the whole loop, and mandelbrot ran 4% slower for it.
#define TUPLE_SLOT(frame, func, tupreg, member, out)                           \
  do {                                                                         \
    if (!(func)->tupargs) THROW(XHIGHINDEX);                                   \
    int32_t tuples_ = ((frame)->argcount - (func)->reqargs) / (func)->tupargs; \
    int32_t t_;                                                                \
    CHECK(tuple_number((tupreg), tuples_, &t_));                               \
    if ((member) < 0 || (member) >= (func)->tupargs) THROW(XHIGHINDEX);        \
    (out) = (func)->reqargs + t_ * (func)->tupargs + (member);                 \
  } while (0)
  CASE(GETTARGI) {
    int32_t slot;
    TUPLE_SLOT(FRAME, fn, &R[A(2)], A(1), slot);
    pinned_load(vm, &R[A(0)], &ARG(slot));
  }
  NEXT;
  CASE(SETTARGI) {
    int32_t slot;
    TUPLE_SLOT(FRAME, fn, &R[A(2)], A(1), slot);
    SAVEPC();
    assign(&ARG(slot), &R[A(0)]);
    SYNC();
  }
  NEXT;
  CASE(GETTARG) {
    int32_t slot, member;
    if (!osk_value_number(&R[A(1)], &member)) THROW(XWRONGTYPE);
    TUPLE_SLOT(FRAME, fn, &R[A(2)], member, slot);
    pinned_load(vm, &R[A(0)], &ARG(slot));
  }
  NEXT;
  CASE(SETTARG) {
    int32_t slot, member;
    if (!osk_value_number(&R[A(1)], &member)) THROW(XWRONGTYPE);
    TUPLE_SLOT(FRAME, fn, &R[A(2)], member, slot);
    SAVEPC();
    assign(&ARG(slot), &R[A(0)]);
    SYNC();
  }
  NEXT;
  CASE(GETUVARGI) {
    int32_t b;
    CHECK(upvalue_frame(vm, A(2), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    if (A(1) >= G->argcount) THROW(XHIGHINDEX);
    pinned_load(vm, &R[A(0)], &vm->heap[G->caller_argbase + A(1)]);
  }
  NEXT;
  CASE(SETUVARGI) {
    int32_t b;
    CHECK(upvalue_frame(vm, A(2), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    if (A(1) >= G->argcount) THROW(XHIGHINDEX);
    SAVEPC();
    assign(&vm->heap[G->caller_argbase + A(1)], &R[A(0)]);
    SYNC();
  }
  NEXT;
  CASE(GETUVTARGI) {
    int32_t b, slot;
    CHECK(upvalue_frame(vm, A(3), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    TUPLE_SLOT(G, G->function, &R[A(2)], A(1), slot);
    pinned_load(vm, &R[A(0)], &vm->heap[G->caller_argbase + slot]);
  }
  NEXT;
  CASE(SETUVTARGI) {
    int32_t b, slot;
    CHECK(upvalue_frame(vm, A(3), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    TUPLE_SLOT(G, G->function, &R[A(2)], A(1), slot);
    SAVEPC();
    assign(&vm->heap[G->caller_argbase + slot], &R[A(0)]);
    SYNC();
  }
  NEXT;
#undef TUPLE_SLOT

  // -------------------------------------------------------------------------
  // Registers and variables

  CASE(LDI) {
    R[A(0)] = osk_int(A(1));
  }
  NEXT;
  CASE(LDTRUE) {
    R[A(0)] = osk_bool(true);
  }
  NEXT;
  CASE(LDFALSE) {
    R[A(0)] = osk_bool(false);
  }
  NEXT;
  CASE(LDNIL) {
    R[A(0)] = osk_nil();
  }
  NEXT;
  CASE(LDC) {
    plain_load(&R[A(0)], &K[A(1)]);
  }
  NEXT;
  CASE(MOVE) {
    plain_load(&R[A(0)], &R[A(1)]);
  }
  NEXT;
// A variable's first value, into register reg, which joins the cleanup table.
// The decoder put the table's offset below the registers in c and its
// last usable entry in d.
#define INIT_FROM(reg, value)                           \
  do {                                                  \
    uint8_t* t_ = reinterpret_cast<uint8_t*>(R) - I->c; \
    const unsigned n_ = t_[0];                          \
    if (n_ >= I->d) THROW(XVMCHECK);                    \
    copy_strong(&R[reg], (value));                      \
    t_[n_ + 1] = static_cast<uint8_t>(reg);             \
    t_[0] = static_cast<uint8_t>(n_ + 1);               \
  } while (0)
  CASE(INIT) {
    INIT_FROM(A(0), &R[A(1)]);
  }
  NEXT;
  CASE(INITI) {
    OSK_value v = osk_int(A(1));
    INIT_FROM(A(0), &v);
  }
  NEXT;
  CASE(INITNIL) {
    OSK_value v = osk_nil();
    INIT_FROM(A(0), &v);
  }
  NEXT;
  CASE(INITC) {
    INIT_FROM(A(0), &K[A(1)]);
  }
  NEXT;
#undef INIT_FROM
  CASE(ASSIGN) {
    STORE(&R[A(0)], &R[A(1)]);
  }
  NEXT;
  CASE(ASSIGNI) {
    OSK_value v = osk_int(A(1));
    STORE(&R[A(0)], &v);
  }
  NEXT;
  CASE(ASNNIL) {
    OSK_value v = osk_nil();
    STORE(&R[A(0)], &v);
  }
  NEXT;
  CASE(ASSIGNC) {
    STORE(&R[A(0)], &K[A(1)]);
  }
  NEXT;
  CASE(GETUVAL) {
    OSK_value* slot;
    CHECK(upvalue_slot(vm, A(2), A(1), &slot));
    pinned_load(vm, &R[A(0)], slot);
  }
  NEXT;
  CASE(SETUVAL) {
    OSK_value* slot;
    CHECK(upvalue_slot(vm, A(2), A(1), &slot));
    STORE(slot, &R[A(0)]);
  }
  NEXT;
  XCASE(GETUVAL1, GETUVAL) {
    OSK_value* slot;
    CHECK(upvalue1_slot(vm, FRAME, fn, I, A(1), &slot));
    pinned_load(vm, &R[A(0)], slot);
  }
  NEXT;
  XCASE(SETUVAL1, SETUVAL) {
    OSK_value* slot;
    CHECK(upvalue1_slot(vm, FRAME, fn, I, A(1), &slot));
    STORE(slot, &R[A(0)]);
  }
  NEXT;
  CASE(GETVAR) {
    pinned_load(vm, &R[A(0)], &SV[A(1)]);
  }
  NEXT;
  CASE(SETVAR) {
    SAVEPC();
    OSK_value* slot = &SV[A(1)];
    OSK_value old = osk_vload(slot);
    osk_value_copy(slot, &R[A(0)]);
    if (old.type > OSK_TTYPEID) osk_value_release(&old);
    SYNC();
  }
  NEXT;

  // -------------------------------------------------------------------------
  // Indexing

  // The element of `container` at `key` into register a.
#define INDEX_GET(container, key)                                               \
  do {                                                                          \
    OSK_value* c_ = (container);                                                \
    if (c_->type != OSK_TOBJREF && c_->type != OSK_TWEAKREF) THROW(XCANTINDEX); \
    if (const OSK_value* found_ = fast_element(c_->object, (key))) {            \
      pinned_load(vm, &R[A(0)], found_);                                        \
      break;                                                                    \
    }                                                                           \
    OSK_value k_ = osk_vload(key);                                              \
    OSK_value res_{};                                                           \
    SAVEPC();                                                                   \
    CHECK(osk_mm(c_->object, MM::GETINDEX, &k_, &res_));                        \
    SYNC();                                                                     \
    osk_vm_adopt(vm, &res_);                                                    \
    osk_vput(&R[A(0)], res_);                                                   \
    if (res_.type == OSK_TWEAKREF) R[A(0)].type = OSK_TOBJREF;                  \
  } while (0)
  // Register a into the element of `container` at `key`.
#define INDEX_SET(container, key)                                               \
  do {                                                                          \
    OSK_value* c_ = (container);                                                \
    if (c_->type != OSK_TOBJREF && c_->type != OSK_TWEAKREF) THROW(XCANTINDEX); \
    if (OSK_value* slot_ = fast_element(c_->object, (key))) {                   \
      const OSK_value* v_ = &R[A(0)];                                           \
      if (slot_->type <= OSK_TTYPEID && v_->type <= OSK_TTYPEID) {              \
        osk_vput(slot_, osk_vload(v_));                                         \
        break;                                                                  \
      }                                                                         \
      SAVEPC();                                                                 \
      osk_value_replace_general(slot_, v_);                                     \
      SYNC();                                                                   \
      break;                                                                    \
    }                                                                           \
    if (fast_append(c_->object, (key), &R[A(0)])) break;                        \
    OSK_value k_ = osk_vload(key);                                              \
    OSK_value v_ = osk_vload(&R[A(0)]);                                         \
    SAVEPC();                                                                   \
    CHECK(osk_mm(c_->object, MM::SETINDEX, &k_, &v_));                          \
    SYNC();                                                                     \
  } while (0)
  CASE(INDGET) {
    INDEX_GET(&R[A(2)], &R[A(1)]);
  }
  NEXT;
  CASE(INDSET) {
    INDEX_SET(&R[A(2)], &R[A(1)]);
  }
  NEXT;
  CASE(INDGETI) {
    OSK_value k = osk_int(A(1));
    INDEX_GET(&R[A(2)], &k);
  }
  NEXT;
  CASE(INDSETI) {
    OSK_value k = osk_int(A(1));
    INDEX_SET(&R[A(2)], &k);
  }
  NEXT;
  CASE(INDGETC) {
    INDEX_GET(&R[A(1)], &K[A(2)]);
  }
  NEXT;
  CASE(INDSETC) {
    INDEX_SET(&R[A(1)], &K[A(2)]);
  }
  NEXT;
  XCASE(INDGETC_S, INDGETC) {
    if (const OSK_value* v = cached_field(&R[A(1)], &K[A(2)], I)) {
      pinned_load(vm, &R[A(0)], v);
      NEXT;
    }
    INDEX_GET(&R[A(1)], &K[A(2)]);
  }
  NEXT;
  XCASE(INDSETC_S, INDSETC) {
    if (OSK_value* slot = cached_field(&R[A(1)], &K[A(2)], I)) {
      if (slot->type <= OSK_TTYPEID && R[A(0)].type <= OSK_TTYPEID) {
        osk_vput(slot, osk_vload(&R[A(0)]));
      } else {
        SAVEPC();
        osk_value_replace(slot, &R[A(0)]);
        SYNC();
      }
      NEXT;
    }
    INDEX_SET(&R[A(1)], &K[A(2)]);
  }
  NEXT;
#undef INDEX_GET
#undef INDEX_SET

  // -------------------------------------------------------------------------
  // Operators

  // Register a gets register b by operator `opr` with `rvalue`; in place
  // (`inplace`) the left operand is changed by its own operator method.
#define BINARY(rvalue, inplace, opr)                          \
  do {                                                        \
    OSK_value l_ = osk_vload(&R[A(1)]);                       \
    OSK_value r_ = (rvalue);                                  \
    OSK_value f_;                                             \
    if (!(inplace) && osk_fast_binop((opr), &l_, &r_, &f_)) { \
      osk_vput(&R[A(0)], f_);                                 \
      break;                                                  \
    }                                                         \
    SAVEPC();                                                 \
    OSK_value res_{};                                         \
    CHECK(binary_slow(l_, (opr), r_, (inplace), &res_));      \
    SYNC();                                                   \
    osk_vm_adopt(vm, &res_);                                  \
    osk_vput(&R[A(0)], res_);                                 \
  } while (0)
  CASE(BOP) {
    BINARY(osk_vload(&R[A(3)]), false, A(2));
  }
  NEXT;
  XCASE(BOP_IN, BOP) {
    int found = fast_in(&R[A(1)], &R[A(3)]);
    if (found < 0) {
      ip = I;
      goto op_BOP;
    }
    R[A(0)] = osk_bool(found != 0);
  }
  NEXT;
  CASE(IPBOP) {
    // A number appended to an array with room for it (a .+ x), as the
    // array's in-place add does: the result is the array, held by the
    // frame like any object an operator answers.
    if (const OSK_value* l = &R[A(1)];
        A(2) == OPR::ADD && (l->type == OSK_TOBJREF || l->type == OSK_TWEAKREF) && append_number(l->object, &R[A(3)])) {
      pinned_load(vm, &R[A(0)], l);
      NEXT;
    }
    BINARY(osk_vload(&R[A(3)]), true, A(2));
  }
  NEXT;
  CASE(BOPS) {
    OSK_value s;
    plain_load(&s, &SV[A(3)]);
    BINARY(s, false, A(2));
  }
  NEXT;
  CASE(IPBOPS) {
    OSK_value s;
    plain_load(&s, &SV[A(3)]);
    BINARY(s, true, A(2));
  }
  NEXT;
  CASE(BOPI) {
    BINARY(osk_int(A(3)), false, A(2));
  }
  NEXT;
  CASE(IPBOPI) {
    BINARY(osk_int(A(3)), true, A(2));
  }
  NEXT;
  CASE(BOPC) {
    OSK_value k;
    plain_load(&k, &K[A(3)]);
    BINARY(k, false, A(2));
  }
  NEXT;
#undef BINARY

  // The common operators get handlers of their own, where the fast path is
  // the only code the operator needs. Anything the fast path does not take
  // runs through the general handler `alone`. The result (a value, or a
  // double for a real) is `put` to register a or pushed; a fused pair's
  // second instruction then runs (`then`, see fused.inc).
#define FAST_OP(left, rvalue, opr, alone, put, then)     \
  do {                                                   \
    OSK_value l = osk_vload(&R[left]), r = (rvalue);     \
    OSK_value f;                                         \
    double d;                                            \
    int k = osk_fast_binop_split((opr), &l, &r, &d, &f); \
    if (k == OSK_FAST_REAL) {                            \
      put(d);                                            \
      then(d);                                           \
      NEXT;                                              \
    }                                                    \
    if (k == OSK_FAST_NONE) {                            \
      ip = I;                                            \
      goto op_##alone;                                   \
    }                                                    \
    put(f);                                              \
    then(f);                                             \
  } while (0)
#define PUT_A(x) put_num(&R[A(0)], x)
#define THEN_NONE(x) ((void)0)
#define FAST_BOP(opr) FAST_OP(A(1), osk_vload(&R[A(3)]), opr, BOP, PUT_A, THEN_NONE)
#define FAST_BOPI(opr) FAST_OP(A(1), osk_int(A(3)), opr, BOPI, PUT_A, THEN_NONE)
#define FAST_BOPC(opr) FAST_OP(A(1), osk_vload(&K[A(3)]), opr, BOPC, PUT_A, THEN_NONE)
#define FAST_PHBOP(opr) FAST_OP(A(0), osk_vload(&R[A(2)]), opr, PHBOP, PUSH_NUMBER, THEN_NONE)
#define FAST_PHBOPI(opr) FAST_OP(A(0), osk_int(A(2)), opr, PHBOPI, PUSH_NUMBER, THEN_NONE)
#define F(name, instruction, operator_) \
  XCASE(name, instruction) {            \
    FAST_##instruction(OPR::operator_); \
  }                                     \
  NEXT;
#define G(name, instruction)
#define H(name, first, second)
#include "fastops.def"
#undef F
#undef G
#undef H
#undef FAST_BOP
#undef FAST_BOPI
#undef FAST_BOPC
#undef FAST_PHBOP
#undef FAST_PHBOPI

#include "fused.inc"
#undef FAST_OP
#undef PUT_A
#undef THEN_NONE

// The general path of an arithmetic instruction on l and r: other numeric
// kinds (nil, booleans, typeids) by the arithmetic rules, objects by their
// operators.
#define ARITH_GENERAL(opr)                                    \
  do {                                                        \
    if (l->type <= OSK_TTYPEID && r->type <= OSK_TTYPEID) {   \
      OSK_value res_;                                         \
      if (int c_ = osk_arith(opr, l, r, &res_)) {             \
        SAVEPC();                                             \
        THROW(c_);                                            \
      }                                                       \
      osk_vput(&R[A(0)], res_);                               \
    } else {                                                  \
      OSK_value lv = osk_vload(l), rv = osk_vload(r), res_{}; \
      SAVEPC();                                               \
      CHECK(osk_operate(&lv, opr, &rv, &res_));               \
      SYNC();                                                 \
      osk_vm_adopt(vm, &res_);                                \
      osk_vput(&R[A(0)], res_);                               \
    }                                                         \
  } while (0)
#define ARITH(name, opr)                                \
  CASE(name) {                                          \
    OSK_value* l = &R[A(1)];                            \
    OSK_value* r = &R[A(2)];                            \
    OSK_value f;                                        \
    double d;                                           \
    int k = osk_fast_binop_split(opr, l, r, &d, &f);    \
    if (k == OSK_FAST_REAL) put_num(&R[A(0)], d);       \
    else if (k == OSK_FAST_VALUE) put_num(&R[A(0)], f); \
    else ARITH_GENERAL(opr);                            \
  }                                                     \
  NEXT;
  // Two integers wrap in 32 bits; two reals are the common case of numeric
  // code, so both get a path of their own before the general one.
#define ARITH_NUM(name, opr, sym)                                                                                 \
  CASE(name) {                                                                                                    \
    OSK_value* l = &R[A(1)];                                                                                      \
    OSK_value* r = &R[A(2)];                                                                                      \
    if (l->type == OSK_TINTEGER && r->type == OSK_TINTEGER) {                                                     \
      R[A(0)] =                                                                                                   \
          osk_int(static_cast<int32_t>(static_cast<uint32_t>(l->integer) sym static_cast<uint32_t>(r->integer))); \
    } else if (l->type == OSK_TREAL && r->type == OSK_TREAL) {                                                    \
      R[A(0)] = osk_real(l->real sym r->real);                                                                    \
    } else if ((l->type == OSK_TREAL || l->type == OSK_TINTEGER) &&                                               \
               (r->type == OSK_TREAL || r->type == OSK_TINTEGER)) {                                               \
      double a_ = l->type == OSK_TREAL ? l->real : l->integer;                                                    \
      double b_ = r->type == OSK_TREAL ? r->real : r->integer;                                                    \
      R[A(0)] = osk_real(a_ sym b_);                                                                              \
    } else {                                                                                                      \
      ARITH_GENERAL(opr);                                                                                         \
    }                                                                                                             \
  }                                                                                                               \
  NEXT;
  ARITH_NUM(ADD, OPR::ADD, +)
  ARITH_NUM(SUB, OPR::SUB, -)
  ARITH_NUM(MUL, OPR::MUL, *)
#undef ARITH_NUM
  ARITH(DIV, OPR::DIV)
  ARITH(MOD, OPR::MOD)
  ARITH(POWER, OPR::POWER)
#undef ARITH
#undef ARITH_GENERAL

#define UNARY_GENERAL(opr)           \
  OSK_value v = osk_vload(&R[A(1)]); \
  OSK_value res_{};                  \
  SAVEPC();                          \
  CHECK(osk_unary(opr, &v, &res_));  \
  SYNC();                            \
  osk_vm_adopt(vm, &res_);           \
  osk_vput(&R[A(0)], res_);
#define UNARY(name, opr) \
  CASE(name) {           \
    UNARY_GENERAL(opr)   \
  }                      \
  NEXT;
  UNARY(NEG, OPR::NEG)
  UNARY(BNOT, OPR::BNOT)
  UNARY(NOT, OPR::NOT)
  UNARY(CASTR, OPR::CASTR)
  UNARY(CASTI, OPR::CASTI)
  UNARY(CASTB, OPR::CASTB)
  UNARY(TYPEOF, OPR::TYPEOF)
  CASE(SIZEOF) {
    // An array's length is the array's own field: no metamethod to ask.
    const OSK_value* a = &R[A(1)];
    if ((a->type == OSK_TOBJREF || a->type == OSK_TWEAKREF) && a->object->classid == CARRAY) [[likely]] {
      R[A(0)] = osk_int(static_cast<const OSK_array*>(a->object)->length);
    } else {
      UNARY_GENERAL(OPR::SIZEOF)
    }
  }
  NEXT;
  UNARY(CLONE, OPR::CLONE)
#undef UNARY
#undef UNARY_GENERAL
  CASE(CAST) {
    if (R[A(2)].type != OSK_TTYPEID) THROW(XWRONGTYPE);
    OSK_value v = osk_vload(&R[A(1)]);
    OSK_value res_{};
    SAVEPC();
    CHECK(osk_cast(vm, &v, &res_, R[A(2)].integer));
    SYNC();
    osk_vm_adopt(vm, &res_);
    osk_vput(&R[A(0)], res_);
  }
  NEXT;
  CASE(WEAKREF) {
    OSK_value* v = &R[A(1)];
    if (v->type == OSK_TNIL) {
      R[A(0)] = osk_nil();
    } else if (v->type == OSK_TOBJREF || v->type == OSK_TWEAKREF) {
      OSK_value w{};
      w.type = OSK_TWEAKREF;
      w.index = -1;
      w.object = v->object;
      osk_vput(&R[A(0)], w);
    } else {
      THROW(XNEEDOBJECT);
    }
  }
  NEXT;

  // -------------------------------------------------------------------------
  // Objects

  CASE(NEW) {
    OSK_value res_{};
    SAVEPC();
    int32_t first = vm->argbase, count = vm->sp - vm->argbase;
    CHECK(osk_construct(vm, A(1), &vm->heap[first], count, &res_));
    SYNC();
    osk_vm_adopt(vm, &res_);
    osk_vput(&R[A(0)], res_);
    osk_vm_release_range(vm, vm->argbase, vm->sp);
    vm->sp = vm->argbase;
    SYNC();
  }
  NEXT;

  // -------------------------------------------------------------------------
  // Exceptions and blocks

  CASE(TRY) {
    OSK_value* body = &K[A(1)];
    OSK_value* handler = &K[A(0)];
    if (!osk_is_object(body) || body->object->classid != CFUNCTION) THROW(XVMCHECK);
    auto* bf = static_cast<OSK_function*>(body->object);
    OSK_function* hf = osk_is_object(handler) && handler->object->classid == CFUNCTION
                           ? static_cast<OSK_function*>(handler->object)
                           : nullptr;
    SAVEPC();
    CHECK(osk_vm_call_setup(vm, bf, FRAME->result, 0));
    OSK_frame* T = osk_frame_at(vm, vm->base);
    T->flags = FRAME_TRY;
    T->catcher = hf;
    LOAD();
  }
  NEXT;
  CASE(UNTRY) {
    OSK_value* body = &K[A(0)];
    if (!osk_is_object(body) || body->object->classid != CFUNCTION) THROW(XVMCHECK);
    SAVEPC();
    CHECK(osk_vm_call_setup(vm, static_cast<OSK_function*>(body->object), FRAME->result, 0));
    osk_frame_at(vm, vm->base)->flags = FRAME_UNTRY;
    LOAD();
  }
  NEXT;
  CASE(THROW) {
    OSK_value* v = &R[A(0)];
    // nil and the control codes would let the run carry on where the
    // compiler expects no code: they are refused.
    if (v->type == OSK_TNIL || (v->type == OSK_TINTEGER && v->integer >= XNONE && v->integer <= XRETURN)) {
      THROW(XBADEXCEPTION);
    }
    SAVEPC();
    OSK_value e;
    copy_strong(&e, v);
    osk_vm_clear_exception(vm);
    vm->exception = e;
    goto handle;
  }
  NEXT;
  CASE(RETRY) {
    WATCHDOG();
    if (!(FRAME->flags & FRAME_EXCEPT)) THROW(XBADCONTEXT);
    SAVEPC();
    osk_vm_unwind_to(vm, FRAME->caller_base);
    vm->pc -= 1;  // back to the TRY instruction
    LOAD();
  }
  NEXT;
  CASE(RETX) {
    SAVEPC();
    vm->returned_value = 0;
    THROW(XRETURN);
  }
  NEXT;
  CASE(RETXR) {
    SAVEPC();
    if (FRAME->result >= 0) {
      OSK_value v;
      copy_strong(&v, &R[A(0)]);
      osk_vput(&vm->heap[FRAME->result], v);
    }
    vm->returned_value = FRAME->result >= 0;
    THROW(XRETURN);
  }
  NEXT;

op_BAD:
  ip++;
  THROW(XILLEGAL);

  END_DISPATCH

no_code:
  // The frame's function was given new code and there is no memory to
  // decode it again: the frame cannot go on.
  osk_vm_clear_exception(vm);
  vm->exception = osk_int(XMEMORY);
  goto handle;

on_error:
  vm->pc = static_cast<int32_t>(ip - ins);
  osk_vm_clear_exception(vm);
  vm->exception = osk_int(err);
handle:
  if (int r = osk_vm_handle(vm); r != XNONE) return r;
  if (vm->base <= 0) return XEND;
  LOAD();
  NEXT;
}
