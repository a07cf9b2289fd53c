// The interpreter loop. Rules of this file:
// - The loop runs the decoded form of a function (decode.cpp); vm->pc counts
//   decoded instructions, and reports turn it back into a byte offset.
// - ip points past the current instruction before it executes; a failure
//   throws at that point (vm->pc = ip - ins).
// - vm->pc is saved before anything that can start another frame or call
//   native code.
// - Anything that can run other code (calls, metamethods, casts, pushes that
//   grow the heap) can move the heap: R is reloaded after it (SYNC).
// Dispatch is computed goto under GCC and Clang; every opcode outside the
// instruction set and the decoder's own lands on the illegal-opcode handler.
#include <cmath>
#include <cstring>

#include "classes.h"
#include "vm.h"

#if defined(__GNUC__)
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

// A copy that never registers a weak reference at the destination: values
// on the heap move with it, so they hold plain references.
inline void copy_strong(OSK_value* dst, const OSK_value* src) {
  osk_vput(dst, osk_vload(src));
  if (dst->type == OSK_TWEAKREF) dst->type = OSK_TOBJREF;
  if (dst->type == OSK_TOBJREF) osk_object_retain(dst->object);
}

// Numbers computed in the loop come as a value, or as a double when they are
// reals (see osk_fast_binop_split); these serve both. A real is stored
// straight from the floating-point registers: a detour through the integer
// registers would delay the next operation that reads it.
inline void put_num(OSK_value* dst, double d) {
  const uint64_t w0 = OSK_TREAL;  // the tag word of a real
  memcpy(static_cast<void*>(dst), &w0, 8);
  memcpy(reinterpret_cast<char*>(dst) + 8, &d, 8);
}
inline void put_num(OSK_value* dst, const OSK_value& v) { osk_vput(dst, v); }
inline OSK_value boxed(double d) { return osk_real(d); }
inline OSK_value boxed(const OSK_value& v) { return v; }
// The truth of a comparison's or and/or's result (a boolean).
inline bool num_truth(double d) { return d != 0.0; }
inline bool num_truth(const OSK_value& v) { return v.integer != 0; }

// A plain load: weak references become plain ones, no reference taken.
inline void plain_load(OSK_value* dst, const OSK_value* src) {
  osk_vput(dst, osk_vload(src));
  if (dst->type == OSK_TWEAKREF) dst->type = OSK_TOBJREF;
}

// A load of a value that other code could change: the object stays alive
// until the frame ends.
inline void pinned_load(OSK_vm* vm, OSK_value* dst, const OSK_value* src) {
  OSK_value v = osk_vload(src);
  if (v.type > OSK_TTYPEID) [[unlikely]] {  // numbers: one test
    v.type = OSK_TOBJREF;
    if (!v.object->release_prev) {
      osk_object_retain(v.object);
      osk_release_link(&osk_frame_at(vm, vm->base)->release, v.object);
    }
  }
  osk_vput(dst, v);
}

// A variable write: the old value goes after the new one holds its reference.
inline void assign(OSK_value* slot, const OSK_value* v) {
  OSK_value old = osk_vload(slot);
  copy_strong(slot, v);
  if (old.type > OSK_TTYPEID) osk_value_release(&old);  // numbers hold nothing
}

inline uint8_t* cleanup_table(OSK_vm* vm, OSK_frame* F) { return reinterpret_cast<uint8_t*>(&vm->heap[F->cleanup]); }

// Reads a tuple number as TSPEC does: rounded down, inside the tuples.
inline int tuple_number(const OSK_value* v, int32_t tuples, int32_t* out) {
  int32_t n;
  if (!osk_value_number(v, &n)) return XWRONGTYPE;
  if (n < 0) return XLOWINDEX;
  if (n >= tuples) return XHIGHINDEX;
  *out = n;
  return XNONE;
}

// The frame whose registers a function C levels out sees: follows static
// links and checks that each frame runs the enclosing function.
inline int upvalue_frame(OSK_vm* vm, int levels, int32_t* base_out) {
  int32_t b = vm->base;
  OSK_function* want = osk_frame_at(vm, b)->function;
  for (int i = 0; i < levels; i++) {
    want = want ? want->enclosing : nullptr;
    b = osk_frame_at(vm, b)->static_link;
    if (b <= 0 || !want) return XUPVALUE;
    OSK_function* f = osk_frame_at(vm, b)->function;
    if (f != want) return XUPVALUE;
  }
  *base_out = b;
  return XNONE;
}

// Where a register is listed in a cleanup table (from 1), or 0. Variables
// reached from nested functions are mostly the function's own, set early:
// they sit at the start of the table.
inline int cleanup_entry(const uint8_t* t, int reg) {
  for (int i = 1, n = t[0]; i <= n; i++) {
    if (t[i] == reg) return i;
  }
  return 0;
}

// The register of a variable that a nested function reaches, `levels` out.
// The variable must be alive: set and in scope, which is when its register
// is listed in that frame's cleanup table. Before it is set, or after its
// block ended, the register may hold a temporary or nothing at all.
inline int upvalue_slot(OSK_vm* vm, int levels, int reg, OSK_value** out) {
  int32_t b;
  int code = upvalue_frame(vm, levels, &b);
  if (code != XNONE) return code;
  OSK_frame* G = osk_frame_at(vm, b);
  if (reg >= G->function->framesize) return XUPVALUE;
  if (!cleanup_entry(cleanup_table(vm, G), reg)) return XUPVALUE;
  *out = &vm->heap[b + reg];
  return XNONE;
}

// upvalue_slot for one level out, where the decoder has checked the
// register against the enclosing function's frame. The record's free slot
// d remembers where in the cleanup table the variable was found last time
// (the decoder starts it past any table).
inline int upvalue1_slot(OSK_vm* vm, const OSK_frame* F, const OSK_function* fn, const OSK_ins* I, int reg,
                         OSK_value** out) {
  int32_t b = F->static_link;
  if (b <= 0) return XUPVALUE;
  OSK_value* regs = vm->heap + b;
  const OSK_frame* G = reinterpret_cast<const OSK_frame*>(regs - 4);
  if (G->function != fn->enclosing) return XUPVALUE;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(&vm->heap[G->cleanup]);
  unsigned at = I->d;
  if (at > t[0] || t[at] != reg) {
    at = static_cast<unsigned>(cleanup_entry(t, reg));
    if (!at) return XUPVALUE;
    const_cast<OSK_ins*>(I)->d = static_cast<uint16_t>(at);
  }
  *out = regs + reg;
  return XNONE;
}

inline int arg_index(const OSK_value* v, int32_t count, int32_t* out) {
  int32_t n;
  if (v->type == OSK_TNIL || v->type > OSK_TTYPEID || !osk_value_number(v, &n) || n < 0) return XWRONGTYPE;
  if (n >= count) return XHIGHINDEX;
  *out = n;
  return XNONE;
}

// The position an array index names, as the array's own index methods read
// it (reals rounded down); false for anything they would refuse or send
// elsewhere, which then takes the general path.
inline bool array_position(const OSK_value* key, uint32_t* out) {
  if (key->type == OSK_TINTEGER) {
    *out = static_cast<uint32_t>(key->integer);  // negatives end up past any length
    return true;
  }
  if (key->type != OSK_TREAL) return false;
  double d = key->real;
  if (!(d >= 0.0)) return false;  // below zero (rounds down past it) or NaN
  // Truncation is rounding down here; past INT32_MAX it answers 0x80000000,
  // which no array reaches.
  *out = static_cast<uint32_t>(osk_trunc32(d));
  return true;
}

// The slot of an existing element of a table or array, found without the
// metamethod call; null sends the caller down the general path.
inline OSK_value* fast_element(OSK_object* o, const OSK_value* key) {
  if (o->classid == CARRAY) {
    auto* a = static_cast<OSK_array*>(o);
    uint32_t i;
    return array_position(key, &i) && i < static_cast<uint32_t>(a->length) ? &a->values[i] : nullptr;
  }
  if (o->classid == CTABLE) {
    OSK_tentry* e = osk_table_lookup(static_cast<OSK_table*>(o), key);
    return e ? &e->value : nullptr;
  }
  return nullptr;
}

// Operands are written as the byte offsets the instruction layouts give
// them; this maps such an offset to the decoded record's slot at compile time.
constexpr int field_slot(int layout, int offset) {
  const OSK_layout_info& L = kLayouts[layout];
  int first = L.fields[0] >= 2 ? 1 : 0;
  int at = 1;
  for (int k = 0; k < 4 && L.fields[k]; k++) {
    if (at == offset) return first + k;
    at += L.fields[k] == 1 ? 1 : 2;
  }
  return -1;
}
template <int S>
inline int ins_slot(const OSK_ins* I) {
  static_assert(S >= 0 && S < 4, "no operand at this offset");
  if constexpr (S == 0) return I->a;
  else if constexpr (S == 1) return I->b;
  else if constexpr (S == 2) return I->c;
  else return I->d;
}

// The general path of a binary operator, kept out of the loop so that the
// operands stay in registers on the fast one (they travel by value).
[[gnu::noinline]] int binary_slow(OSK_value l, int op, OSK_value r, bool inplace, OSK_value* out) {
  if (!inplace) return osk_operate(&l, op, &r, out);
  if (l.type != OSK_TOBJREF && l.type != OSK_TWEAKREF) return XCANTINPLACE;
  return osk_operate_inplace(&l, op, &r, out);
}

// Stores a number one past the end of an array that has room for it, as the
// array's own index write would; false sends the caller down that path.
inline bool fast_append(OSK_object* o, const OSK_value* key, const OSK_value* v) {
  if (o->classid != CARRAY || v->type > OSK_TTYPEID) return false;
  auto* a = static_cast<OSK_array*>(o);
  uint32_t i;
  if (!array_position(key, &i) || i != static_cast<uint32_t>(a->length) || i >= static_cast<uint32_t>(a->capacity)) {
    return false;
  }
  osk_vput(&a->values[i], osk_vload(v));
  a->length = static_cast<int32_t>(i) + 1;
  return true;
}

// The value of a table's field named by a string, found where the
// instruction found that key last time (tables built alike keep their keys
// in the same places) or else by a search, whose place is then remembered.
// Strings are pooled, so the same text is the same object. Null sends the
// caller down the general path.
inline OSK_value* cached_field(const OSK_value* c, const OSK_value* key, const OSK_ins* I) {
  if ((c->type != OSK_TOBJREF && c->type != OSK_TWEAKREF) || c->object->classid != CTABLE) return nullptr;
  auto* t = static_cast<OSK_table*>(c->object);
  uint32_t p = I->d;
  if (p < static_cast<uint32_t>(t->length)) {
    OSK_tentry* e = &t->entries[p];
    if (e->key.object == key->object && (e->key.type == OSK_TOBJREF || e->key.type == OSK_TWEAKREF)) return &e->value;
  }
  OSK_tentry* e = osk_table_lookup(t, key);
  if (!e) return nullptr;
  ptrdiff_t at = e - t->entries;
  if (at <= 0xffff) const_cast<OSK_ins*>(I)->d = static_cast<uint16_t>(at);
  return &e->value;
}

// Converts a loop register to a real in place.
inline int loop_real(OSK_vm* vm, OSK_value* r) {
  switch (r->type) {
    case OSK_TREAL: return XNONE;
    case OSK_TNIL: *r = osk_real(0.0); return XNONE;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: *r = osk_real(r->integer); return XNONE;
    case OSK_TOBJREF:
    case OSK_TWEAKREF: {
      OSK_value res{};
      int code = osk_cast(vm, r, &res, OSK_TREAL);
      if (code) return code;
      if (res.type != OSK_TREAL) {
        osk_value_release(&res);
        return XBADTYPE;
      }
      *r = res;
      return XNONE;
    }
    default: return XBADTYPE;
  }
}

}  // namespace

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
#define F (reinterpret_cast<OSK_frame*>(R - 4))

#define LOAD()                                \
  do {                                        \
    R = vm->heap + vm->base;                  \
    fn = F->function;                         \
    if (!fn->vmcode && !osk_vm_decode(fn)) [[unlikely]] goto no_code; \
    ins = static_cast<const OSK_vmcode*>(fn->vmcode)->ins; \
    ip = ins + vm->pc;                        \
    K = fn->constants;                        \
  } while (0)
// LOAD for a frame whose base and position are at hand.
#define LOAD_AT(b, p)                         \
  do {                                        \
    R = vm->heap + (b);                       \
    fn = F->function;                         \
    if (!fn->vmcode && !osk_vm_decode(fn)) [[unlikely]] goto no_code; \
    ins = static_cast<const OSK_vmcode*>(fn->vmcode)->ins; \
    ip = ins + (p);                           \
    K = fn->constants;                        \
  } while (0)
#define SYNC()                                \
  do {                                        \
    R = vm->heap + vm->base;                  \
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
#define BACK_EDGE_TO(m)                                                                 \
  do {                                                                                  \
    WATCHDOG();                                                                         \
    if (int m_ = (m); m_ && F->release) {                                               \
      const OSK_object* mark_ = R[m_ - 1].object;                                       \
      if (F->release != mark_ && !osk_vm_release_held(F, mark_)) {                     \
        SAVEPC();                                                                       \
        osk_vm_release_to(vm, vm->base, mark_);                                         \
        SYNC();                                                                         \
      }                                                                                 \
    }                                                                                   \
  } while (0)
#define BACK_EDGE() \
  BACK_EDGE_TO(F->release && ip[-1].op == XOP::LOOPMARK ? fn->framesize + ip[-1].b + 1 : 0)
#define THROW(c)   \
  do {             \
    err = (c);     \
    goto on_error; \
  } while (0)
#define CHECK(expr)                  \
  do {                               \
    int chk_ = (expr);               \
    if (chk_ != XNONE) THROW(chk_);  \
  } while (0)
#define U8(o) (ins_slot<field_slot(L_, o)>(I))
#define U16(o) U8(o)
#define S16(o) (static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(U8(o)))))
#define SV (fn->module->statics)
#define ARG(i) (vm->heap[F->first_arg + (i)])

#if OSK_COMPUTED_GOTO
#define X16(x) x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x
  // Every opcode byte needs a target: the instruction set, the decoder's
  // own instructions, then illegal ones past 255 (the surplus is unused).
  static_assert(XOP::END_ <= 256);
  static const void* const kDispatch[] = {
#define OP(name, layout) &&op_##name,
#include "opcodes.def"
#undef OP
#pragma push_macro("F")
#undef F
#define F(name, instruction, operator_) &&op_##name,
#define G(name, instruction) &&op_##name,
#define H(name, first, second) &&op_##name,
#include "fastops.def"
#undef F
#pragma pop_macro("F")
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
#define CASE(label, code) op_##label:
#define NEXT goto* ip->handler
#define DISPATCH NEXT;
#else
  if (!vm) return XEND;
#define CASE(label, code) \
  case code:              \
  op_##label:
#define NEXT goto dispatch
#define DISPATCH \
  dispatch:      \
  switch (ip->op) {
#endif
  if (vm->base <= 0) return XEND;
  osk_vm_clear_exception(vm);
#define INSTR_AS(label, code, layout_of)           \
  CASE(label, code) {                              \
    [[maybe_unused]] constexpr int L_ = kOpcodeLayouts[layout_of]; \
    const OSK_ins* I = ip++;                       \
    (void)I;
#define INSTR(name) INSTR_AS(name, OP::name, OP::name)
// A decoder's instruction keeps the operands of the one it stands for.
#define XINSTR(name, base) INSTR_AS(name, XOP::name, OP::base)

#define END \
  NEXT;     \
  }

// Pushes a value; the heap may grow (and move).
#define PUSHV(src)                                                        \
  do {                                                                    \
    if (vm->sp >= vm->heapsize) {                                         \
      OSK_value tmp_ = osk_vload(src);                                            \
      SAVEPC();                                                           \
      if (osk_vm_ensure(vm, int64_t{vm->sp} + 1) < 0) THROW(XMEMORY);     \
      SYNC();                                                             \
      copy_strong(&vm->heap[vm->sp++], &tmp_);                            \
    } else {                                                              \
      copy_strong(&vm->heap[vm->sp++], (src));                            \
    }                                                                     \
  } while (0)
// A variable write (see assign): numbers over numbers need no references
// and no care for destructors, everything else takes the general path.
#define STORE(dst, src)                                                   \
  do {                                                                    \
    OSK_value* sd_ = (dst);                                               \
    const OSK_value* ss_ = (src);                                         \
    if (ss_->type <= OSK_TTYPEID) {                                       \
      STORE_NUM(sd_, osk_vload(ss_));                                     \
    } else {                                                              \
      SAVEPC();                                                           \
      assign(sd_, ss_);                                                   \
      SYNC();                                                             \
    }                                                                     \
  } while (0)

// STORE of a number computed in the loop (a value or a double).
#define STORE_NUM(dst, x)                                                 \
  do {                                                                    \
    OSK_value* sn_ = (dst);                                               \
    if (sn_->type <= OSK_TTYPEID) {                                       \
      put_num(sn_, x);                                                    \
    } else {                                                              \
      OSK_value b_ = boxed(x);                                            \
      SAVEPC();                                                           \
      assign(sn_, &b_);                                                   \
      SYNC();                                                             \
    }                                                                     \
  } while (0)

// Pushes a number (nothing to retain).
#define PUSH_NUMBER(v)                                                    \
  do {                                                                    \
    if (vm->sp >= vm->heapsize) {                                         \
      SAVEPC();                                                           \
      if (osk_vm_ensure(vm, int64_t{vm->sp} + 1) < 0) THROW(XMEMORY);     \
      SYNC();                                                             \
    }                                                                     \
    put_num(&vm->heap[vm->sp++], (v));                                   \
  } while (0)

  LOAD();
  DISPATCH

  // -------------------------------------------------------------------------
  // Control

  INSTR(ILLEGAL) THROW(XILLEGAL);
  END
  INSTR(NOP) END
  XINSTR(LOOPMARK, NOP) {
    OSK_value m{};
    m.object = F->release;  // a note, not a reference: the list holds it
    osk_vput(&R[fn->framesize + I->b], m);
  }
  END
  INSTR(JUMP) {
    int off = S16(1);
    ip += off;
    if (off < 0) BACK_EDGE_TO(I->c);
  }
  END
  INSTR(JUMPZ) {
    int off = S16(2);
    if (!osk_truth(&R[U8(1)])) {
      ip += off;
      if (off < 0) BACK_EDGE_TO(I->c);
    }
  }
  END
  INSTR(JUMPNZ) {
    int off = S16(2);
    if (osk_truth(&R[U8(1)])) {
      ip += off;
      if (off < 0) BACK_EDGE_TO(I->c);
    }
  }
  END
  INSTR(SWITCH) {
    OSK_value* table = &K[U16(2)];
    OSK_value found{};
    SAVEPC();
    if (osk_is_object(table) && osk_mm(table->object, MM::GETINDEX, &R[U8(1)], &found) == XNONE &&
        found.type == OSK_TINTEGER && found.integer >= 0 && found.integer < fn->codesize) {
      int32_t to = osk_vm_pc_of_byte(static_cast<const OSK_vmcode*>(fn->vmcode), found.integer);
      // A target inside an instruction runs into the illegal one at the end.
      ip = ins + (to >= 0 ? to : static_cast<const OSK_vmcode*>(fn->vmcode)->count);
    } else {
      osk_value_release(&found);
      ip += S16(4);
    }
    SYNC();
  }
  END
  INSTR(PRELOOP) {
    SAVEPC();
    CHECK(loop_real(vm, &R[U8(2)]));
    CHECK(loop_real(vm, &R[U8(3)]));
    {
      OSK_value* c = &R[U8(1)];
      if (c->type != OSK_TREAL) {
        OSK_value old = osk_vload(c);
        OSK_value conv = old;
        CHECK(loop_real(vm, &conv));
        SYNC();
        osk_vput(&R[U8(1)], conv);
        osk_value_release(&old);
      }
    }
    SYNC();
    double counter = R[U8(1)].real, step = R[U8(2)].real, end = R[U8(3)].real;
    if ((step < 0 && end > counter) || (step >= 0 && counter > end)) ip += S16(4);
  }
  END
  INSTR(LOOP) {
    OSK_value* c = &R[U8(1)];
    const OSK_value* s = &R[U8(2)];
    const OSK_value* e = &R[U8(3)];
    if (c->type != OSK_TREAL || s->type != OSK_TREAL || e->type != OSK_TREAL) [[unlikely]] {
      SAVEPC();
      CHECK(loop_real(vm, &R[U8(2)]));
      CHECK(loop_real(vm, &R[U8(3)]));
      if (R[U8(1)].type != OSK_TREAL) {
        OSK_value old = osk_vload(&R[U8(1)]);
        OSK_value conv = old;
        CHECK(loop_real(vm, &conv));
        SYNC();
        osk_vput(&R[U8(1)], conv);
        osk_value_release(&old);
      }
      SYNC();
      c = &R[U8(1)];
      s = &R[U8(2)];
      e = &R[U8(3)];
    }
    double step = s->real, end = e->real;
    c->real += step;
    if ((step >= 0 && c->real <= end) || (step < 0 && c->real >= end)) {
      ip += S16(4);
      BACK_EDGE();
    }
  }
  END

  // -------------------------------------------------------------------------
  // Pushing

  INSTR(PUSH) PUSHV(&R[U8(1)]);
  END
  INSTR(PUSH2) PUSHV(&R[U8(1)]);
  PUSHV(&R[U8(2)]);
  END
  INSTR(PUSH3) PUSHV(&R[U8(1)]);
  PUSHV(&R[U8(2)]);
  PUSHV(&R[U8(3)]);
  END
  INSTR(PUSH4) PUSHV(&R[U8(1)]);
  PUSHV(&R[U8(2)]);
  PUSHV(&R[U8(3)]);
  PUSHV(&R[U8(4)]);
  END
  INSTR(PUSHI) {
    OSK_value v = osk_int(S16(1));
    PUSHV(&v);
  }
  END
  INSTR(PHTRUE) {
    OSK_value v = osk_bool(true);
    PUSHV(&v);
  }
  END
  INSTR(PHFALSE) {
    OSK_value v = osk_bool(false);
    PUSHV(&v);
  }
  END
  INSTR(PUSHNIL) {
    OSK_value v = osk_nil();
    PUSHV(&v);
  }
  END
  INSTR(PUSHC) PUSHV(&K[U16(1)]);
  END
  INSTR(PUSHC2) PUSHV(&K[U16(1)]);
  PUSHV(&K[U16(3)]);
  END
  INSTR(PUSHIC) {
    OSK_value v = osk_int(S16(3));
    PUSHV(&v);
    PUSHV(&K[U16(1)]);
  }
  END
  INSTR(PUSHCI) {
    PUSHV(&K[U16(1)]);
    OSK_value v = osk_int(S16(3));
    PUSHV(&v);
  }
  END
  INSTR(PHVAR) {
    OSK_value v;
    plain_load(&v, &SV[U16(1)]);
    PUSHV(&v);
  }
  END
  INSTR(PHUVAL) {
    OSK_value* slot;
    CHECK(upvalue_slot(vm, U8(2), U8(1), &slot));
    OSK_value v;
    plain_load(&v, slot);
    PUSHV(&v);
  }
  END
  INSTR(PHARGI) {
    if (U8(1) >= F->argcount) THROW(XHIGHINDEX);
    OSK_value v = osk_vload(&ARG(U8(1)));
    PUSHV(&v);
  }
  END
  INSTR(PHARGI2) {
    if (U8(1) >= F->argcount || U8(2) >= F->argcount) THROW(XHIGHINDEX);
    OSK_value v = osk_vload(&ARG(U8(1)));
    PUSHV(&v);
    v = osk_vload(&ARG(U8(2)));
    PUSHV(&v);
  }
  END
  INSTR(PHBOP) {
    OSK_value l = osk_vload(&R[U8(1)]), r = osk_vload(&R[U8(3)]);
    OSK_value f;
    if (osk_fast_binop(U8(2), &l, &r, &f)) {
      PUSHV(&f);
      NEXT;
    }
    SAVEPC();
    OSK_value res{};
    CHECK(binary_slow(l, U8(2), r, false, &res));
    SYNC();
    osk_vm_adopt(vm, &res);
    PUSHV(&res);
  }
  END
  INSTR(PHBOPI) {
    OSK_value l = osk_vload(&R[U8(1)]), r = osk_int(S16(3));
    OSK_value f;
    if (osk_fast_binop(U8(2), &l, &r, &f)) {
      PUSHV(&f);
      NEXT;
    }
    SAVEPC();
    OSK_value res{};
    CHECK(binary_slow(l, U8(2), r, false, &res));
    SYNC();
    osk_vm_adopt(vm, &res);
    PUSHV(&res);
  }
  END
#define PUSH_ARITH(name, opr)                                               \
  INSTR(name) {                                                             \
    OSK_value res{};                                                        \
    OSK_value l = osk_vload(&R[U8(1)]), r = osk_vload(&R[U8(2)]);                                 \
    SAVEPC();                                                               \
    if (l.type <= OSK_TTYPEID && r.type <= OSK_TTYPEID) {                   \
      CHECK(osk_arith(opr, &l, &r, &res));                                  \
    } else {                                                                \
      CHECK(osk_operate(&l, opr, &r, &res));                                \
      SYNC();                                                               \
      osk_vm_adopt(vm, &res);                                               \
    }                                                                       \
    PUSHV(&res);                                                            \
  }                                                                         \
  END
  PUSH_ARITH(PHADD, OPR::ADD)
  PUSH_ARITH(PHSUB, OPR::SUB)
  PUSH_ARITH(PHMUL, OPR::MUL)
  PUSH_ARITH(PHDIV, OPR::DIV)
  PUSH_ARITH(PHMOD, OPR::MOD)
  PUSH_ARITH(PHPOWER, OPR::POWER)
#undef PUSH_ARITH

  // -------------------------------------------------------------------------
  // Calls and returns

#define DO_CALL(fval, result, level)                                          \
  do {                                                                        \
    const OSK_value* fv_ = (fval);                                            \
    WATCHDOG();                                                               \
    if (fv_->type <= OSK_TTYPEID) THROW(XNEEDOBJECT);                         \
    if (fv_->type > OSK_TWEAKREF || fv_->object->classid != CFUNCTION) THROW(XNEEDCALLABLE); \
    auto* f_ = static_cast<OSK_function*>(fv_->object);                       \
    int32_t n_ = vm->sp - vm->argbase;                                        \
    const int32_t pc_ = static_cast<int32_t>(ip - ins);                       \
    int32_t res_ = (result);                                                  \
    if ((level) == 0 && (res_ < 0 ? f_->fastcall : f_->fastcall_result) == n_ + 1 &&         \
        osk_vm_enter(vm, f_, res_, pc_)) {                                    \
      fn = f_;                                                                \
      ins = static_cast<const OSK_vmcode*>(fn->vmcode)->ins;                  \
      ip = ins;                                                               \
      R = vm->heap + vm->base;                                                \
      K = fn->constants;                                                      \
      break;                                                                  \
    }                                                                         \
    vm->pc = pc_;                                                             \
    if (n_ != f_->reqargs || f_->optargs || f_->tupargs) CHECK(osk_vm_check_args(f_, n_)); \
    int c_ = osk_vm_call(vm, f_, res_, (level));                              \
    if (c_ != XNONE) {                                                        \
      LOAD();                                                                 \
      ip = ins + vm->pc;                                                      \
      THROW(c_);                                                              \
    }                                                                         \
    LOAD();                                                                   \
  } while (0)

  INSTR(CALL) DO_CALL(&R[U8(1)], -1, 0);
  END
  INSTR(CALLR) DO_CALL(&R[U8(1)], vm->base + U8(2), 0);
  END
  INSTR(CCALL) DO_CALL(&K[U16(2)], -1, U8(1));
  END
  INSTR(CCALLR) DO_CALL(&K[U16(3)], vm->base + U8(2), U8(1));
  END
#undef DO_CALL
  INSTR(RETURN) {
    int32_t to_base, to_pc;
    if (osk_vm_leave(vm, F, false, [&] { SAVEPC(); }, &to_base, &to_pc)) return XEND;
    LOAD_AT(to_base, to_pc);
  }
  END
  INSTR(RETURNR) {
    // An object returned goes to the caller's frame once this one is gone.
    const int32_t result = F->result;
    bool adopt = false;
    if (result >= 0) {
      OSK_value v = osk_vload(&R[U8(1)]);
      if (v.type > OSK_TTYPEID) {
        v.type = OSK_TOBJREF;  // a weak reference returned becomes a plain one
        osk_object_retain(v.object);
        adopt = true;
      }
      osk_vput(&vm->heap[result], v);
    }
    int32_t to_base, to_pc;
    bool end = osk_vm_leave(vm, F, false, [&] { SAVEPC(); }, &to_base, &to_pc);
    if (adopt) osk_vm_adopt(vm, &vm->heap[result]);
    if (end) return XEND;
    LOAD_AT(to_base, to_pc);
  }
  END
  INSTR(CLEAN) {
    uint8_t* t = cleanup_table(vm, F);
    int keep = U8(1);
    if (keep > t[0]) THROW(XVMCHECK);
    // Variables holding numbers need no release, nor do objects that
    // others still hold (no destructor can run); the rest go the long way.
    while (t[0] > keep) {
      OSK_value* r = &R[t[t[0]]];
      if (r->type <= OSK_TTYPEID || osk_vm_drop_held(r)) {
        t[0]--;
      } else {
        SAVEPC();
        osk_vm_clean(vm, vm->base, keep);
        SYNC();
        break;
      }
    }
  }
  END

  // -------------------------------------------------------------------------
  // Arguments

  INSTR(ARGC) R[U8(1)] = osk_int(F->argcount);
  END
  INSTR(TUPC) R[U8(1)] = osk_int(fn->tupargs ? (F->argcount - fn->reqargs) / fn->tupargs : 0);
  END
  INSTR(SPEC) R[U8(2)] = osk_bool(fn->reqargs + U8(1) < F->argcount);
  END
  INSTR(TSPEC) {
    int32_t n;
    if (!osk_value_number(&R[U8(1)], &n)) THROW(XWRONGTYPE);
    if (n < 0) THROW(XLOWINDEX);
    int32_t tuples = fn->tupargs ? (F->argcount - fn->reqargs) / fn->tupargs : 0;
    R[U8(2)] = osk_bool(tuples > n);
  }
  END
  INSTR(GETARGI) {
    if (U8(2) >= F->argcount) THROW(XHIGHINDEX);
    pinned_load(vm, &R[U8(1)], &ARG(U8(2)));
  }
  END
  XINSTR(GETARGI_P, GETARGI) {
    if (U8(2) >= F->argcount) THROW(XHIGHINDEX);
    plain_load(&R[U8(1)], &ARG(U8(2)));
  }
  END
  INSTR(SETARGI) {
    if (U8(2) >= F->argcount) THROW(XHIGHINDEX);
    SAVEPC();
    assign(&ARG(U8(2)), &R[U8(1)]);
    SYNC();
  }
  END
  INSTR(GETARG) {
    int32_t i;
    CHECK(arg_index(&R[U8(2)], F->argcount, &i));
    pinned_load(vm, &R[U8(1)], &ARG(i));
  }
  END
  INSTR(SETARG) {
    int32_t i;
    CHECK(arg_index(&R[U8(2)], F->argcount, &i));
    SAVEPC();
    assign(&ARG(i), &R[U8(1)]);
    SYNC();
  }
  END
#define TUPLE_SLOT(frame, func, tupreg, member, out)                                   \
  do {                                                                                 \
    if (!(func)->tupargs) THROW(XHIGHINDEX);                                           \
    int32_t tuples_ = ((frame)->argcount - (func)->reqargs) / (func)->tupargs;         \
    int32_t t_;                                                                        \
    CHECK(tuple_number((tupreg), tuples_, &t_));                                       \
    if ((member) < 0 || (member) >= (func)->tupargs) THROW(XHIGHINDEX);                \
    (out) = (func)->reqargs + t_ * (func)->tupargs + (member);                         \
  } while (0)
  INSTR(GETTARGI) {
    int32_t slot;
    TUPLE_SLOT(F, fn, &R[U8(3)], U8(2), slot);
    pinned_load(vm, &R[U8(1)], &ARG(slot));
  }
  END
  INSTR(SETTARGI) {
    int32_t slot;
    TUPLE_SLOT(F, fn, &R[U8(3)], U8(2), slot);
    SAVEPC();
    assign(&ARG(slot), &R[U8(1)]);
    SYNC();
  }
  END
  INSTR(GETTARG) {
    int32_t slot, member;
    if (!osk_value_number(&R[U8(2)], &member)) THROW(XWRONGTYPE);
    TUPLE_SLOT(F, fn, &R[U8(3)], member, slot);
    pinned_load(vm, &R[U8(1)], &ARG(slot));
  }
  END
  INSTR(SETTARG) {
    int32_t slot, member;
    if (!osk_value_number(&R[U8(2)], &member)) THROW(XWRONGTYPE);
    TUPLE_SLOT(F, fn, &R[U8(3)], member, slot);
    SAVEPC();
    assign(&ARG(slot), &R[U8(1)]);
    SYNC();
  }
  END
  INSTR(GETUVARGI) {
    int32_t b;
    CHECK(upvalue_frame(vm, U8(3), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    if (U8(2) >= G->argcount) THROW(XHIGHINDEX);
    pinned_load(vm, &R[U8(1)], &vm->heap[G->first_arg + U8(2)]);
  }
  END
  INSTR(SETUVARGI) {
    int32_t b;
    CHECK(upvalue_frame(vm, U8(3), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    if (U8(2) >= G->argcount) THROW(XHIGHINDEX);
    SAVEPC();
    assign(&vm->heap[G->first_arg + U8(2)], &R[U8(1)]);
    SYNC();
  }
  END
  INSTR(GETUVTARGI) {
    int32_t b, slot;
    CHECK(upvalue_frame(vm, U8(4), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    TUPLE_SLOT(G, G->function, &R[U8(3)], U8(2), slot);
    pinned_load(vm, &R[U8(1)], &vm->heap[G->first_arg + slot]);
  }
  END
  INSTR(SETUVTARGI) {
    int32_t b, slot;
    CHECK(upvalue_frame(vm, U8(4), &b));
    OSK_frame* G = osk_frame_at(vm, b);
    TUPLE_SLOT(G, G->function, &R[U8(3)], U8(2), slot);
    SAVEPC();
    assign(&vm->heap[G->first_arg + slot], &R[U8(1)]);
    SYNC();
  }
  END
#undef TUPLE_SLOT

  // -------------------------------------------------------------------------
  // Registers and variables

  INSTR(LDI) R[U8(1)] = osk_int(S16(2));
  END
  INSTR(LDTRUE) R[U8(1)] = osk_bool(true);
  END
  INSTR(LDFALSE) R[U8(1)] = osk_bool(false);
  END
  INSTR(LDNIL) R[U8(1)] = osk_nil();
  END
  INSTR(LDC) plain_load(&R[U8(1)], &K[U16(2)]);
  END
  INSTR(MOVE) plain_load(&R[U8(1)], &R[U8(2)]);
  END
#define INIT_FROM(value)                                              \
  do {                                                                \
    uint8_t* t_ = cleanup_table(vm, F);                               \
    if (t_[0] >= (1 + fn->cleanup_extra) * 16 - 1) THROW(XVMCHECK);   \
    copy_strong(&R[U8(1)], (value));                                  \
    t_[++t_[0]] = static_cast<uint8_t>(U8(1));                        \
  } while (0)
  INSTR(INIT) INIT_FROM(&R[U8(2)]);
  END
  INSTR(INITI) {
    OSK_value v = osk_int(S16(2));
    INIT_FROM(&v);
  }
  END
  INSTR(INITNIL) {
    OSK_value v = osk_nil();
    INIT_FROM(&v);
  }
  END
  INSTR(INITC) INIT_FROM(&K[U16(2)]);
  END
#undef INIT_FROM
  INSTR(ASSIGN) STORE(&R[U8(1)], &R[U8(2)]);
  END
  INSTR(ASSIGNI) {
    OSK_value v = osk_int(S16(2));
    STORE(&R[U8(1)], &v);
  }
  END
  INSTR(ASNNIL) {
    OSK_value v = osk_nil();
    STORE(&R[U8(1)], &v);
  }
  END
  INSTR(ASSIGNC) STORE(&R[U8(1)], &K[U16(2)]);
  END
  INSTR(GETUVAL) {
    OSK_value* slot;
    CHECK(upvalue_slot(vm, U8(3), U8(2), &slot));
    pinned_load(vm, &R[U8(1)], slot);
  }
  END
  INSTR(SETUVAL) {
    OSK_value* slot;
    CHECK(upvalue_slot(vm, U8(3), U8(2), &slot));
    STORE(slot, &R[U8(1)]);
  }
  END
  XINSTR(GETUVAL1, GETUVAL) {
    OSK_value* slot;
    CHECK(upvalue1_slot(vm, F, fn, I, U8(2), &slot));
    pinned_load(vm, &R[U8(1)], slot);
  }
  END
  XINSTR(SETUVAL1, SETUVAL) {
    OSK_value* slot;
    CHECK(upvalue1_slot(vm, F, fn, I, U8(2), &slot));
    STORE(slot, &R[U8(1)]);
  }
  END
  INSTR(GETVAR) pinned_load(vm, &R[U8(1)], &SV[U16(2)]);
  END
  INSTR(SETVAR) {
    SAVEPC();
    OSK_value* slot = &SV[U16(2)];
    OSK_value old = osk_vload(slot);
    osk_value_copy(slot, &R[U8(1)]);
    if (old.type > OSK_TTYPEID) osk_value_release(&old);
    SYNC();
  }
  END

  // -------------------------------------------------------------------------
  // Indexing

#define INDEX_GET(container, key)                                        \
  do {                                                                   \
    OSK_value* c_ = (container);                                         \
    if (c_->type != OSK_TOBJREF && c_->type != OSK_TWEAKREF) THROW(XCANTINDEX); \
    if (const OSK_value* found_ = fast_element(c_->object, (key))) {     \
      pinned_load(vm, &R[U8(1)], found_);                                \
      break;                                                             \
    }                                                                    \
    OSK_value k_ = osk_vload(key);                                          \
    OSK_value res_{};                                                    \
    SAVEPC();                                                            \
    CHECK(osk_mm(c_->object, MM::GETINDEX, &k_, &res_));                 \
    SYNC();                                                              \
    osk_vm_adopt(vm, &res_);                                             \
    osk_vput(&R[U8(1)], res_);                                                     \
    if (res_.type == OSK_TWEAKREF) R[U8(1)].type = OSK_TOBJREF;          \
  } while (0)
#define INDEX_SET(container, key)                                        \
  do {                                                                   \
    OSK_value* c_ = (container);                                         \
    if (c_->type != OSK_TOBJREF && c_->type != OSK_TWEAKREF) THROW(XCANTINDEX); \
    if (OSK_value* slot_ = fast_element(c_->object, (key))) {            \
      const OSK_value* v_ = &R[U8(1)];                                   \
      if (slot_->type <= OSK_TTYPEID && v_->type <= OSK_TTYPEID) {        \
        osk_vput(slot_, osk_vload(v_));                                  \
        break;                                                           \
      }                                                                  \
      SAVEPC();                                                          \
      osk_value_replace_general(slot_, v_);                              \
      SYNC();                                                            \
      break;                                                             \
    }                                                                    \
    if (fast_append(c_->object, (key), &R[U8(1)])) break;               \
    OSK_value k_ = osk_vload(key);                                          \
    OSK_value v_ = osk_vload(&R[U8(1)]);                                       \
    SAVEPC();                                                            \
    CHECK(osk_mm(c_->object, MM::SETINDEX, &k_, &v_));                   \
    SYNC();                                                              \
  } while (0)
  INSTR(INDGET) INDEX_GET(&R[U8(3)], &R[U8(2)]);
  END
  INSTR(INDSET) INDEX_SET(&R[U8(3)], &R[U8(2)]);
  END
  INSTR(INDGETI) {
    OSK_value k = osk_int(U8(2));
    INDEX_GET(&R[U8(3)], &k);
  }
  END
  INSTR(INDSETI) {
    OSK_value k = osk_int(U8(2));
    INDEX_SET(&R[U8(3)], &k);
  }
  END
  INSTR(INDGETC) INDEX_GET(&R[U8(2)], &K[U16(3)]);
  END
  INSTR(INDSETC) INDEX_SET(&R[U8(2)], &K[U16(3)]);
  END
  XINSTR(INDGETC_S, INDGETC) {
    if (const OSK_value* v = cached_field(&R[U8(2)], &K[U16(3)], I)) {
      pinned_load(vm, &R[U8(1)], v);
      NEXT;
    }
    INDEX_GET(&R[U8(2)], &K[U16(3)]);
  }
  END
  XINSTR(INDSETC_S, INDSETC) {
    if (OSK_value* slot = cached_field(&R[U8(2)], &K[U16(3)], I)) {
      if (slot->type <= OSK_TTYPEID && R[U8(1)].type <= OSK_TTYPEID) {
        osk_vput(slot, osk_vload(&R[U8(1)]));
      } else {
        SAVEPC();
        osk_value_replace(slot, &R[U8(1)]);
        SYNC();
      }
      NEXT;
    }
    INDEX_SET(&R[U8(2)], &K[U16(3)]);
  }
  END
#undef INDEX_GET
#undef INDEX_SET

  // -------------------------------------------------------------------------
  // Operators

#define BINARY(rvalue, inplace, opr)                                    \
  do {                                                                  \
    OSK_value l_ = osk_vload(&R[U8(2)]);                                \
    OSK_value r_ = (rvalue);                                            \
    OSK_value f_;                                                       \
    if (!(inplace) && osk_fast_binop((opr), &l_, &r_, &f_)) {           \
      osk_vput(&R[U8(1)], f_);                                          \
      break;                                                            \
    }                                                                   \
    SAVEPC();                                                           \
    OSK_value res_{};                                                   \
    CHECK(binary_slow(l_, (opr), r_, (inplace), &res_));                \
    SYNC();                                                             \
    osk_vm_adopt(vm, &res_);                                            \
    osk_vput(&R[U8(1)], res_);                                          \
  } while (0)
  INSTR(BOP) BINARY(osk_vload(&R[U8(4)]), false, U8(3));
  END
  INSTR(IPBOP) BINARY(osk_vload(&R[U8(4)]), true, U8(3));
  END
  INSTR(BOPS) {
    OSK_value s;
    plain_load(&s, &SV[S16(4)]);
    BINARY(s, false, U8(3));
  }
  END
  INSTR(IPBOPS) {
    OSK_value s;
    plain_load(&s, &SV[S16(4)]);
    BINARY(s, true, U8(3));
  }
  END
  INSTR(BOPI) BINARY(osk_int(S16(4)), false, U8(3));
  END
  INSTR(IPBOPI) BINARY(osk_int(S16(4)), true, U8(3));
  END
  INSTR(BOPC) {
    OSK_value k;
    plain_load(&k, &K[U16(4)]);
    BINARY(k, false, U8(3));
  }
  END
  // The common operators get handlers of their own, where the fast path
  // is the only code the operator needs.
// Anything the fast path does not take runs through the general handler.
// The result (a value, or a double for a real) goes to register a or is
// pushed; a fused pair's second instruction then runs (`then`, see below).
#define FAST_OP(left, rvalue, opr, alone, put, then)       \
  {                                                        \
    OSK_value l = osk_vload(&R[left]), r = (rvalue);       \
    OSK_value f;                                           \
    double d;                                              \
    int k = osk_fast_binop_split((opr), &l, &r, &d, &f);   \
    if (k == OSK_FAST_REAL) {                              \
      put(d);                                              \
      then(d);                                             \
      NEXT;                                                \
    }                                                      \
    if (k == OSK_FAST_NONE) {                              \
      ip = I;                                              \
      goto op_##alone;                                     \
    }                                                      \
    put(f);                                                \
    then(f);                                               \
  }
#define PUT_A(x) put_num(&R[U8(1)], x)
#define THEN_NONE(x) ((void)0)
#define FAST_BOP(opr) FAST_OP(U8(2), osk_vload(&R[U8(4)]), opr, BOP, PUT_A, THEN_NONE)
#define FAST_BOPI(opr) FAST_OP(U8(2), osk_int(S16(4)), opr, BOPI, PUT_A, THEN_NONE)
#define FAST_BOPC(opr) FAST_OP(U8(2), osk_vload(&K[U16(4)]), opr, BOPC, PUT_A, THEN_NONE)
#define FAST_PHBOP(opr) FAST_OP(U8(1), osk_vload(&R[U8(3)]), opr, PHBOP, PUSH_NUMBER, THEN_NONE)
#define FAST_PHBOPI(opr) FAST_OP(U8(1), osk_int(S16(3)), opr, PHBOPI, PUSH_NUMBER, THEN_NONE)
#pragma push_macro("F")
#undef F
#define F(name, instruction, operator_) \
  XINSTR(name, instruction)             \
  FAST_##instruction(OPR::operator_)    \
  END
#define G(name, instruction)
#define H(name, first, second)
#include "fastops.def"
#undef F
#pragma pop_macro("F")
#undef G
#undef H
#undef FAST_BOP
#undef FAST_BOPI
#undef FAST_BOPC
#undef FAST_PHBOP
#undef FAST_PHBOPI

  // Pairs run as one (see fastops.def): the first's fast path, then the
  // second's work from the second's record, which stays in place. When the
  // fast path does not apply, the first runs alone through its own handler.
// The second reads the first's result (the decoder pairs only such), which
// is the number X (a value, or a double for a real); before a JUMPZ it is a
// comparison's or and/or's boolean.
#define THEN_JUMPZ(X)                             \
  do {                                            \
    const OSK_ins* J_ = ip++;                     \
    if (!num_truth(X)) {                          \
      int off_ = static_cast<int16_t>(J_->b);     \
      ip += off_;                                 \
      if (off_ < 0) BACK_EDGE_TO(J_->c);          \
    }                                             \
  } while (0)
#define THEN_ASSIGN(X)                                                 \
  do {                                                                 \
    const OSK_ins* J_ = ip++;                                          \
    STORE_NUM(&R[J_->a], X);                                           \
  } while (0)
#define THEN_SETUV(X)                                                  \
  do {                                                                 \
    const OSK_ins* J_ = ip++;                                          \
    OSK_value* u_;                                                     \
    CHECK(upvalue1_slot(vm, F, fn, J_, J_->b, &u_));                   \
    STORE_NUM(u_, X);                                                  \
  } while (0)
#define THEN_INIT(X)                                                   \
  do {                                                                 \
    const OSK_ins* J_ = ip++;                                          \
    uint8_t* t_ = cleanup_table(vm, F);                                \
    if (t_[0] >= (1 + fn->cleanup_extra) * 16 - 1) THROW(XVMCHECK);    \
    put_num(&R[J_->a], X);                                             \
    t_[++t_[0]] = J_->a;                                               \
  } while (0)
#define FUSED(name, base, alone, opr, rvalue, then) \
  XINSTR(name, base)                                \
  FAST_OP(U8(2), rvalue, opr, alone, PUT_A, then)   \
  END
#define BOP_RIGHT osk_vload(&R[U8(4)])
#define BOPI_RIGHT osk_int(S16(4))
#define ABC_RIGHT osk_vload(&R[U8(3)])
#define BOPC_RIGHT osk_vload(&K[U16(4)])
  FUSED(BOP_LT_JZ, BOP, BOP_LT, OPR::LT, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_LE_JZ, BOP, BOP_LE, OPR::LE, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_GT_JZ, BOP, BOP_GT, OPR::GT, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_GE_JZ, BOP, BOP_GE, OPR::GE, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_EQ_JZ, BOP, BOP_EQ, OPR::EQ, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_NE_JZ, BOP, BOP_NE, OPR::NE, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_AND_JZ, BOP, BOP_AND, OPR::AND, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOP_OR_JZ, BOP, BOP_OR, OPR::OR, BOP_RIGHT, THEN_JUMPZ)
  FUSED(BOPI_LT_JZ, BOPI, BOPI_LT, OPR::LT, BOPI_RIGHT, THEN_JUMPZ)
  FUSED(BOPI_LE_JZ, BOPI, BOPI_LE, OPR::LE, BOPI_RIGHT, THEN_JUMPZ)
  FUSED(BOPI_GT_JZ, BOPI, BOPI_GT, OPR::GT, BOPI_RIGHT, THEN_JUMPZ)
  FUSED(BOPI_GE_JZ, BOPI, BOPI_GE, OPR::GE, BOPI_RIGHT, THEN_JUMPZ)
  FUSED(BOPI_EQ_JZ, BOPI, BOPI_EQ, OPR::EQ, BOPI_RIGHT, THEN_JUMPZ)
  FUSED(BOPI_NE_JZ, BOPI, BOPI_NE, OPR::NE, BOPI_RIGHT, THEN_JUMPZ)
  FUSED(ADD_AS, ADD, ADD, OPR::ADD, ABC_RIGHT, THEN_ASSIGN)
  FUSED(SUB_AS, SUB, SUB, OPR::SUB, ABC_RIGHT, THEN_ASSIGN)
  FUSED(MUL_AS, MUL, MUL, OPR::MUL, ABC_RIGHT, THEN_ASSIGN)
  FUSED(BOP_ADD_AS, BOP, BOP_ADD, OPR::ADD, BOP_RIGHT, THEN_ASSIGN)
  FUSED(BOP_SUB_AS, BOP, BOP_SUB, OPR::SUB, BOP_RIGHT, THEN_ASSIGN)
  FUSED(BOP_MUL_AS, BOP, BOP_MUL, OPR::MUL, BOP_RIGHT, THEN_ASSIGN)
  FUSED(BOPI_ADD_AS, BOPI, BOPI_ADD, OPR::ADD, BOPI_RIGHT, THEN_ASSIGN)
  FUSED(BOPI_SUB_AS, BOPI, BOPI_SUB, OPR::SUB, BOPI_RIGHT, THEN_ASSIGN)
  FUSED(ADD_SU, ADD, ADD, OPR::ADD, ABC_RIGHT, THEN_SETUV)
  FUSED(SUB_SU, SUB, SUB, OPR::SUB, ABC_RIGHT, THEN_SETUV)
  FUSED(BOPI_ADD_SU, BOPI, BOPI_ADD, OPR::ADD, BOPI_RIGHT, THEN_SETUV)
  FUSED(BOPI_SUB_SU, BOPI, BOPI_SUB, OPR::SUB, BOPI_RIGHT, THEN_SETUV)
  FUSED(ADD_IN, ADD, ADD, OPR::ADD, ABC_RIGHT, THEN_INIT)
  FUSED(SUB_IN, SUB, SUB, OPR::SUB, ABC_RIGHT, THEN_INIT)
  FUSED(MUL_IN, MUL, MUL, OPR::MUL, ABC_RIGHT, THEN_INIT)
  FUSED(DIV_IN, DIV, DIV, OPR::DIV, ABC_RIGHT, THEN_INIT)
  FUSED(BOP_ADD_IN, BOP, BOP_ADD, OPR::ADD, BOP_RIGHT, THEN_INIT)
  FUSED(BOP_SUB_IN, BOP, BOP_SUB, OPR::SUB, BOP_RIGHT, THEN_INIT)
  FUSED(BOP_MUL_IN, BOP, BOP_MUL, OPR::MUL, BOP_RIGHT, THEN_INIT)
  FUSED(BOPI_ADD_IN, BOPI, BOPI_ADD, OPR::ADD, BOPI_RIGHT, THEN_INIT)
  FUSED(BOPI_SUB_IN, BOPI, BOPI_SUB, OPR::SUB, BOPI_RIGHT, THEN_INIT)
  FUSED(BOPC_ADD_IN, BOPC, BOPC_ADD, OPR::ADD, BOPC_RIGHT, THEN_INIT)
  FUSED(BOPC_SUB_IN, BOPC, BOPC_SUB, OPR::SUB, BOPC_RIGHT, THEN_INIT)
  FUSED(BOPC_MUL_IN, BOPC, BOPC_MUL, OPR::MUL, BOPC_RIGHT, THEN_INIT)
  FUSED(BOPC_DIV_IN, BOPC, BOPC_DIV, OPR::DIV, BOPC_RIGHT, THEN_INIT)
#undef FUSED

  // An argument read (GETARGI_P) fused with the instruction after it, which
  // reads the argument's register; that one runs from its own record when
  // its fast path does not apply. J_U8 reads the second record's operands.
#define J_U8(op, o, J) (ins_slot<field_slot(kOpcodeLayouts[op], o)>(J))
// ARG_THEN takes the fused path for arguments that `kinds` accepts (a
// test on `v`), and else runs the argument read alone.
#define ARG_THEN(kinds)                              \
  if (U8(2) >= F->argcount) {                        \
    ip = I;                                          \
    goto op_GETARGI_P;                               \
  }                                                  \
  OSK_value v = osk_vload(&ARG(U8(2)));              \
  if (!(kinds)) {                                    \
    ip = I;                                          \
    goto op_GETARGI_P;                               \
  }                                                  \
  osk_vput(&R[U8(1)], v);                            \
  const OSK_ins* J = ip;
// ARG_CONST: the argument (a number) by `opr` with the second record's
// constant (operand at offset `o` of instruction `op`); `done` finishes the
// second with the result, k telling a real d from a value f.
#define ARG_CONST(opr, op, o, done)                                       \
  {                                                                        \
    ARG_THEN(v.type <= OSK_TTYPEID)                                        \
    OSK_value r = osk_int(static_cast<int16_t>(J_U8(op, o, J)));          \
    double d;                                                              \
    OSK_value f;                                                           \
    int k = osk_fast_binop_split((opr), &v, &r, &d, &f);                  \
    if (k == OSK_FAST_NONE) NEXT;                                          \
    ip++;                                                                  \
    done                                                                   \
  }
#define ARG_PUSH(opr) ARG_CONST(opr, OP::PHBOPI, 3, if (k == OSK_FAST_REAL) PUSH_NUMBER(d); else PUSH_NUMBER(f);)
  // A comparison with a constant and the jump after it (if (n < 2)); its
  // result is a boolean.
#define ARG_TEST(opr) ARG_CONST(opr, OP::BOPI, 4, put_num(&R[J_U8(OP::BOPI, 1, J)], f); THEN_JUMPZ(f);)
  XINSTR(GETARGI_LTJZ, GETARGI) ARG_TEST(OPR::LT)
  END
  XINSTR(GETARGI_LEJZ, GETARGI) ARG_TEST(OPR::LE)
  END
  XINSTR(GETARGI_GTJZ, GETARGI) ARG_TEST(OPR::GT)
  END
  XINSTR(GETARGI_GEJZ, GETARGI) ARG_TEST(OPR::GE)
  END
  XINSTR(GETARGI_EQJZ, GETARGI) ARG_TEST(OPR::EQ)
  END
  XINSTR(GETARGI_NEJZ, GETARGI) ARG_TEST(OPR::NE)
  END
#undef ARG_TEST
  XINSTR(GETARGI_PHSUB, GETARGI) ARG_PUSH(OPR::SUB)
  END
  XINSTR(GETARGI_PHADD, GETARGI) ARG_PUSH(OPR::ADD)
  END
  XINSTR(GETARGI_INDGETC, GETARGI) {
    ARG_THEN(v.type == OSK_TOBJREF)
    if (const OSK_value* e = cached_field(&v, &K[J_U8(OP::INDGETC, 3, J)], J)) {
      ip++;
      pinned_load(vm, &R[J_U8(OP::INDGETC, 1, J)], e);
    }
  }
  END
#undef ARG_PUSH
#undef ARG_CONST
#undef ARG_THEN

  // An upvalue (a number) changed by the constant of the BOPI after it and
  // written back to the same variable by the SETUVAL1 after that: the
  // lookup and its checks hold for both, since nothing runs in between.
  // Anything else runs the three one by one.
#define UV_CONST(opr)                                                      \
  {                                                                        \
    OSK_value* slot;                                                       \
    CHECK(upvalue1_slot(vm, F, fn, I, U8(2), &slot));                      \
    OSK_value v = osk_vload(slot);                                         \
    const OSK_ins* J = ip;                                                 \
    if (v.type > OSK_TTYPEID || J[1].b != U8(2)) {                         \
      ip = I;                                                              \
      goto op_GETUVAL1;                                                    \
    }                                                                      \
    osk_vput(&R[U8(1)], v);                                                \
    OSK_value r = osk_int(static_cast<int16_t>(J_U8(OP::BOPI, 4, J)));    \
    double d;                                                              \
    OSK_value f;                                                           \
    int k = osk_fast_binop_split((opr), &v, &r, &d, &f);                  \
    if (k == OSK_FAST_NONE) NEXT;                                          \
    ip += 2;                                                               \
    OSK_value* dst = &R[J_U8(OP::BOPI, 1, J)];                             \
    if (k == OSK_FAST_REAL) {                                              \
      put_num(dst, d);                                                     \
      put_num(slot, d);                                                    \
    } else {                                                               \
      put_num(dst, f);                                                     \
      put_num(slot, f);                                                    \
    }                                                                      \
  }
  XINSTR(GETUV_ADDI_SU, GETUVAL) UV_CONST(OPR::ADD)
  END
  XINSTR(GETUV_SUBI_SU, GETUVAL) UV_CONST(OPR::SUB)
  END
#undef UV_CONST
#undef J_U8
#undef FAST_OP
#undef PUT_A
#undef THEN_NONE
#undef THEN_JUMPZ
#undef THEN_ASSIGN
#undef BOP_RIGHT
#undef BOPI_RIGHT
#undef ABC_RIGHT
#undef BOPC_RIGHT
#undef THEN_INIT
#undef THEN_SETUV
#undef BINARY

// The general path of an arithmetic instruction on l and r: other numeric
// kinds (nil, booleans, typeids) by the arithmetic rules, objects by their
// operators.
#define ARITH_GENERAL(opr)                                                \
  do {                                                                    \
    if (l->type <= OSK_TTYPEID && r->type <= OSK_TTYPEID) {               \
      OSK_value res_;                                                     \
      if (int c_ = osk_arith(opr, l, r, &res_)) {                         \
        SAVEPC();                                                         \
        THROW(c_);                                                        \
      }                                                                   \
      osk_vput(&R[U8(1)], res_);                                          \
    } else {                                                              \
      OSK_value lv = osk_vload(l), rv = osk_vload(r), res_{};             \
      SAVEPC();                                                           \
      CHECK(osk_operate(&lv, opr, &rv, &res_));                           \
      SYNC();                                                             \
      osk_vm_adopt(vm, &res_);                                            \
      osk_vput(&R[U8(1)], res_);                                          \
    }                                                                     \
  } while (0)
#define ARITH(name, opr)                                                  \
  INSTR(name) {                                                           \
    OSK_value* l = &R[U8(2)];                                             \
    OSK_value* r = &R[U8(3)];                                             \
    OSK_value f;                                                          \
    double d;                                                             \
    int k = osk_fast_binop_split(opr, l, r, &d, &f);                      \
    if (k == OSK_FAST_REAL) put_num(&R[U8(1)], d);                        \
    else if (k == OSK_FAST_VALUE) put_num(&R[U8(1)], f);                  \
    else ARITH_GENERAL(opr);                                              \
  }                                                                       \
  END
  // Two integers wrap in 32 bits; two reals are the common case of numeric
  // code, so both get a path of their own before the general one.
#define ARITH_NUM(name, opr, sym)                                                            \
  INSTR(name) {                                                                              \
    OSK_value* l = &R[U8(2)];                                                                \
    OSK_value* r = &R[U8(3)];                                                                \
    if (l->type == OSK_TINTEGER && r->type == OSK_TINTEGER) {                                \
      R[U8(1)] = osk_int(static_cast<int32_t>(static_cast<uint32_t>(l->integer)              \
                                                  sym static_cast<uint32_t>(r->integer)));  \
    } else if (l->type == OSK_TREAL && r->type == OSK_TREAL) {                               \
      R[U8(1)] = osk_real(l->real sym r->real);                                              \
    } else if ((l->type == OSK_TREAL || l->type == OSK_TINTEGER) &&                          \
               (r->type == OSK_TREAL || r->type == OSK_TINTEGER)) {                          \
      double a_ = l->type == OSK_TREAL ? l->real : l->integer;                               \
      double b_ = r->type == OSK_TREAL ? r->real : r->integer;                               \
      R[U8(1)] = osk_real(a_ sym b_);                                                        \
    } else {                                                                                 \
      ARITH_GENERAL(opr);                                                                    \
    }                                                                                        \
  }                                                                                          \
  END
  ARITH_NUM(ADD, OPR::ADD, +)
  ARITH_NUM(SUB, OPR::SUB, -)
  ARITH_NUM(MUL, OPR::MUL, *)
#undef ARITH_NUM
  ARITH(DIV, OPR::DIV)
  ARITH(MOD, OPR::MOD)
  ARITH(POWER, OPR::POWER)
#undef ARITH
#undef ARITH_GENERAL

#define UNARY(name, opr)                                                  \
  INSTR(name) {                                                           \
    OSK_value v = osk_vload(&R[U8(2)]);                                           \
    OSK_value res_{};                                                     \
    SAVEPC();                                                             \
    CHECK(osk_unary(opr, &v, &res_));                                     \
    SYNC();                                                               \
    osk_vm_adopt(vm, &res_);                                              \
    osk_vput(&R[U8(1)], res_);                                                      \
  }                                                                       \
  END
  UNARY(NEG, OPR::NEG)
  UNARY(BNOT, OPR::BNOT)
  UNARY(NOT, OPR::NOT)
  UNARY(CASTR, OPR::CASTR)
  UNARY(CASTI, OPR::CASTI)
  UNARY(CASTB, OPR::CASTB)
  UNARY(TYPEOF, OPR::TYPEOF)
  UNARY(SIZEOF, OPR::SIZEOF)
  UNARY(CLONE, OPR::CLONE)
#undef UNARY
  INSTR(CAST) {
    if (R[U8(3)].type != OSK_TTYPEID) THROW(XWRONGTYPE);
    OSK_value v = osk_vload(&R[U8(2)]);
    OSK_value res_{};
    SAVEPC();
    CHECK(osk_cast(vm, &v, &res_, R[U8(3)].integer));
    SYNC();
    osk_vm_adopt(vm, &res_);
    osk_vput(&R[U8(1)], res_);
  }
  END
  INSTR(WEAKREF) {
    OSK_value* v = &R[U8(2)];
    if (v->type == OSK_TNIL) {
      R[U8(1)] = osk_nil();
    } else if (v->type == OSK_TOBJREF || v->type == OSK_TWEAKREF) {
      OSK_value w{};
      w.type = OSK_TWEAKREF;
      w.index = -1;
      w.object = v->object;
      osk_vput(&R[U8(1)], w);
    } else {
      THROW(XNEEDOBJECT);
    }
  }
  END

  // -------------------------------------------------------------------------
  // Objects

  INSTR(NEW) {
    OSK_value res_{};
    SAVEPC();
    int32_t first = vm->argbase, count = vm->sp - vm->argbase;
    CHECK(osk_construct(vm, U8(2), &vm->heap[first], count, &res_));
    SYNC();
    osk_vm_adopt(vm, &res_);
    osk_vput(&R[U8(1)], res_);
    osk_vm_release_range(vm, vm->argbase, vm->sp);
    vm->sp = vm->argbase;
    SYNC();
  }
  END

  // -------------------------------------------------------------------------
  // Exceptions and blocks

  INSTR(TRY) {
    OSK_value* body = &K[U16(3)];
    OSK_value* handler = &K[U16(1)];
    if (!osk_is_object(body) || body->object->classid != CFUNCTION) THROW(XVMCHECK);
    auto* bf = static_cast<OSK_function*>(body->object);
    OSK_function* hf = osk_is_object(handler) && handler->object->classid == CFUNCTION
                           ? static_cast<OSK_function*>(handler->object)
                           : nullptr;
    SAVEPC();
    CHECK(osk_vm_call_setup(vm, bf, F->result, 0));
    OSK_frame* T = osk_frame_at(vm, vm->base);
    T->flags = FRAME_TRY;
    T->catcher = hf;
    LOAD();
  }
  END
  INSTR(UNTRY) {
    OSK_value* body = &K[U16(1)];
    if (!osk_is_object(body) || body->object->classid != CFUNCTION) THROW(XVMCHECK);
    SAVEPC();
    CHECK(osk_vm_call_setup(vm, static_cast<OSK_function*>(body->object), F->result, 0));
    osk_frame_at(vm, vm->base)->flags = FRAME_UNTRY;
    LOAD();
  }
  END
  INSTR(THROW) {
    OSK_value* v = &R[U8(1)];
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
  END
  INSTR(RETRY) {
    WATCHDOG();
    if (!(F->flags & FRAME_EXCEPT)) THROW(XBADCONTEXT);
    SAVEPC();
    osk_vm_unwind_to(vm, F->caller_base);
    vm->pc -= 1;  // back to the TRY instruction
    LOAD();
  }
  END
  INSTR(RETX) {
    SAVEPC();
    vm->returned_value = 0;
    THROW(XRETURN);
  }
  END
  INSTR(RETXR) {
    SAVEPC();
    if (F->result >= 0) {
      OSK_value v;
      copy_strong(&v, &R[U8(1)]);
      osk_vput(&vm->heap[F->result], v);
    }
    vm->returned_value = F->result >= 0;
    THROW(XRETURN);
  }
  END

  op_BAD : {
    ip++;
    THROW(XILLEGAL);
  }

#if !OSK_COMPUTED_GOTO
  default: goto op_BAD;
  }
#endif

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
handle : {
  int r = osk_vm_handle(vm);
  if (r != XNONE) return r;
  if (vm->base <= 0) return XEND;
  LOAD();
  NEXT;
}
}
#undef F
