// The virtual machine: the register heap, frames and calls, the interpreter
// loop, exceptions and unwinding, and operators on values.
#pragma once

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "opcodes.h"
#include "osk.h"
#include "state.h"

struct OSK_ins;

// A frame record: the four heap slots below a callee's register 0.
struct OSK_frame {
  int32_t caller_base;
  int32_t caller_pc;
  int32_t caller_sp;
  int32_t caller_argbase;
  OSK_function* function;  // null marks the bottom
  OSK_object* release;     // head of the frame's release list
  int32_t argcount;        // the arguments start at caller_argbase
  int32_t result;          // heap index of the result slot, or -1
  int32_t static_link;
  int32_t flags;          // 1 try block, 2 except block, 4 untry block, 8 direct
  OSK_function* catcher;  // the except block of a try block frame (flags 1)
  // The caller's next instruction, for a frame entered directly (flags 8):
  // a return jumps there at once, while the caller's registers and
  // constants load beside it. (The cleanup table starts at caller_sp.)
  const OSK_ins* caller_ip;
};
static_assert(sizeof(OSK_frame) == 4 * sizeof(OSK_value));

// The VM runs a function from a decoded copy of its code: one record per
// instruction, operands in fixed places, jump offsets counted in
// instructions. The code the compiler made (and the listings show) stays as
// it is; positions shown to people are converted back to its byte offsets.
// Operand field i of an instruction's layout sits in slot i (a, b, c, d),
// or in slot i + 1 when the layout's first field has 16 bits. `handler` is
// where the interpreter loop runs the record's op (it jumps there straight,
// without a table to look up); it must change whenever op does.
struct OSK_ins {
  const void* handler;
  uint8_t op;
  uint8_t a;
  uint16_t b;
  uint16_t c;
  uint16_t d;
};
static_assert(sizeof(OSK_ins) == 16);

// Operand i of a record decoded from instruction `op` (for the decoder's own
// instructions, the one they stand for), numbered and signed as osk_operand
// reads it from the compiled code. Everything but the load is settled at
// compile time.
template <int op, int i>
__attribute__((always_inline)) inline int osk_ins_operand(const OSK_ins* in) {
  static_assert(op >= 0 && op < OP::COUNT && i >= 0 && i < 4, "no such instruction or operand");
  constexpr OSK_layout_info L = kLayouts[kOpcodeLayouts[op]];
  static_assert(L.fields[i] != 0, "the instruction's layout has no such operand");
  constexpr int slot = i + (L.fields[0] >= 2 ? 1 : 0);
  if constexpr (slot == 0) {
    return in->a;
  } else {
    const uint16_t v = slot == 1 ? in->b : slot == 2 ? in->c : in->d;
    if constexpr (L.fields[i] == 3) return static_cast<int16_t>(v);
    return v;
  }
}

// The interpreter loop's handler of each op (256 entries), for the decoder.
const void* const* osk_vm_handlers();

struct OSK_vmcode {
  int32_t count;  // instructions; ins[-1] and ins[count] are illegal ones
  OSK_ins* ins;
  int32_t* byte_of;  // byte offset of each instruction, count + 1 entries
  // For a function with a SWITCH, whose tables name byte offsets: the
  // decoded position of each byte offset (as osk_vm_pc_of_byte answers),
  // so that a switch finds its case at once; null for other functions.
  int32_t* pc_of;
  // Dense case arrays of switches over small integers (see decode.cpp): a
  // SWITCH record whose slot d is k + 1 has its array at cases + k.
  int32_t* cases;
};

// The records of decoded code follow its header, after the illegal one
// that stands before the first (see decode.cpp): found from the header's
// address without a load, which a call or return would wait for.
inline const OSK_ins* osk_vm_records(const void* vmcode) {
  return reinterpret_cast<const OSK_ins*>(static_cast<const OSK_vmcode*>(vmcode) + 1) + 1;
}

namespace XOP {
enum : int {
#define F(name, instruction, op) name,
#define G(name, instruction) name,
#define H(name, first, second) name,
  FIRST_ = OP::COUNT - 1,
#include "fastops.def"
#undef F
#undef G
#undef H
  END_
};
}  // namespace XOP

// Decodes f's code once (kept in f->vmcode); null without memory.
OSK_vmcode* osk_vm_decode(OSK_function* f);
// The byte offset in f's code of decoded position pc.
int32_t osk_vm_byte_pc(const OSK_function* f, int32_t pc);
// The decoded position of a byte offset that starts an instruction, or -1.
int32_t osk_vm_pc_of_byte(const OSK_vmcode* c, int32_t byte);

inline OSK_frame* osk_frame_at(OSK_vm* vm, int32_t base) { return reinterpret_cast<OSK_frame*>(&vm->heap[base - 4]); }

// The register heap never grows past this many slots (runaway recursion
// ends in XMEMORY instead of exhausting the machine).
constexpr int64_t kHeapLimit = int64_t{1} << 22;

// FRAME_DIRECT marks a frame the interpreter entered from an Osk function
// with osk_vm_enter: its return goes back to the same run.
enum : int32_t { FRAME_TRY = 1, FRAME_EXCEPT = 2, FRAME_UNTRY = 5, FRAME_DIRECT = 8 };

OSK_vm* osk_vm_create(OSK_state* S, int32_t heapsize);
void osk_vm_destroy(OSK_vm* vm);
int osk_vm_grow(OSK_vm* vm, int64_t size);
int osk_vm_ensure(OSK_vm* vm, int64_t need);  // doubles until need fits; -1 without memory
void osk_vm_clear_exception(OSK_vm* vm);
void osk_vm_function_free(OSK_function* f);
void* osk_current_userdata(OSK_vm* vm);

void osk_vm_adopt(OSK_vm* vm, OSK_value* v);
// Releases the newest objects of a frame's release list, down to `stop`
// (which stays), or all of them when `stop` is null.
void osk_vm_release_to(OSK_vm* vm, int32_t base, const OSK_object* stop);
void osk_vm_clean(OSK_vm* vm, int32_t base, int keep);
void osk_vm_release_range(OSK_vm* vm, int32_t from, int32_t to);
int osk_vm_call_setup(OSK_vm* vm, OSK_function* f, int32_t result, int level);
int osk_vm_call(OSK_vm* vm, OSK_function* f, int32_t result, int level);
bool osk_vm_pop_frame(OSK_vm* vm, bool with_result);

// Releases the newest objects of a frame's list down to `stop` (or all) as
// long as others still hold them, so that no destructor can run; false when
// one would go, which the caller leaves to osk_vm_release_to.
inline bool osk_vm_release_held(OSK_frame* F, const OSK_object* stop) {
  for (OSK_object* o = F->release; o != stop; o = F->release) {
    if (!o) return true;
    if (o->refcount <= 1) return false;
    osk_release_unlink(o);
    o->refcount--;
  }
  return true;
}

// Empties a slot whose object others still hold, without a call, since no
// destructor can run for it; false for any other slot holding an object.
inline bool osk_vm_drop_held(OSK_value* p) {
  if (p->type != OSK_TOBJREF || p->object->refcount <= 1) return false;
  p->object->refcount--;
  *p = osk_nil();
  return true;
}

// A frame's cleanup table: it starts where the caller's pushed arguments
// end, below the frame record.
inline uint8_t* osk_vm_cleanup_table(OSK_vm* vm, const OSK_frame* F) {
  return reinterpret_cast<uint8_t*>(&vm->heap[F->caller_sp]);
}

// Takes the variables of cleanup table t (of the frame whose registers are
// regs) off it down to `keep` entries, as long as they hold numbers or
// objects others still hold (no destructor can run); answers how many are
// left, for osk_vm_clean.
inline unsigned osk_vm_clean_quick(OSK_value* regs, uint8_t* t, unsigned keep) {
  unsigned n = t[0];
  for (; n > keep; n--) {
    OSK_value* r = &regs[t[n]];
    if (r->type > OSK_TTYPEID && !osk_vm_drop_held(r)) break;
  }
  t[0] = static_cast<uint8_t>(n);
  return n;
}

// Releases a caller's pushed arguments, heap[ab] to heap[sp - 1], once the
// call is over, and leaves sp at ab. Numbers need nothing, and objects that
// others still hold (a method's self) go without a call; the rest stay
// pushed while they go, so that code their destructors run keeps off them.
inline void osk_vm_release_pushed(OSK_vm* vm, int32_t ab, int32_t sp) {
  for (int32_t i = ab; i < sp; i++) {
    OSK_value* p = vm->heap + i;
    if (p->type <= OSK_TTYPEID || osk_vm_drop_held(p)) [[likely]]
      continue;
    vm->sp = sp;
    osk_vm_release_range(vm, i, sp);
    break;
  }
  vm->sp = ab;
}

// Pops the current frame (an Osk function's) after its result has been
// copied: releases its variables, its release list and the caller's pushed
// arguments, and hands the result to the caller. Answers true when the run
// must end here (the caller is the bottom or native code). `save_pc` is
// called before anything that can run other code (destructors), which may
// want the frame's position; a frame with nothing to release needs none.
// The caller's base and position also come back in `to_base` and `to_pc`,
// so that the run goes on from values it already holds. `F` is the current
// frame's record, as the caller has it at hand.
template <typename SavePc>
__attribute__((always_inline)) inline bool osk_vm_leave(OSK_vm* vm, OSK_frame* F, bool with_result, SavePc save_pc,
                                                        int32_t* to_base, int32_t* to_pc) {
  if (osk_vm_cleanup_table(vm, F)[0] | (F->release != nullptr) | (vm->sp != vm->argbase)) {
    save_pc();
    const int32_t base = vm->base;
    if (osk_vm_clean_quick(vm->heap + base, osk_vm_cleanup_table(vm, F), 0)) {
      osk_vm_clean(vm, base, 0);
      F = osk_frame_at(vm, base);
    }
    if (F->release && !osk_vm_release_held(F, nullptr)) {
      osk_vm_release_to(vm, base, nullptr);
      F = osk_frame_at(vm, base);
    }
    if (vm->sp != vm->argbase) {
      osk_vm_release_range(vm, vm->argbase, vm->sp);
      F = osk_frame_at(vm, base);
    }
  }
  const int32_t result = F->result, ab = F->caller_argbase, sp = F->caller_sp;
  const int32_t caller_base = F->caller_base, caller_pc = F->caller_pc;
  bool end = !(F->flags & FRAME_DIRECT);
  vm->base = caller_base;
  vm->pc = caller_pc;
  *to_base = caller_base;
  *to_pc = caller_pc;
  vm->argbase = ab;
  osk_vm_release_pushed(vm, ab, sp);
  if (end) {
    int32_t caller = vm->base;
    end = caller <= 0;
    if (!end) {
      OSK_function* cf = osk_frame_at(vm, caller)->function;
      end = !cf || (cf->flags & OSK_FNATIVE);
    }
  }
  if (with_result && result >= 0 && vm->heap[result].type == OSK_TOBJREF) osk_vm_adopt(vm, &vm->heap[result]);
  return end;
}

// Writes the record of a frame for `f` at `newbase`, called from the
// current frame with its arguments pushed up to `L` (where the cleanup table
// starts). The caller makes the frame current; `result` is -1 unless `f`
// gives a result. The machine's registers are
// read before the record is written: the compiler cannot tell the two apart
// and would read each again after every field.
__attribute__((always_inline)) inline OSK_frame* osk_vm_write_frame(OSK_vm* vm, OSK_function* f, int32_t L,
                                                                    int32_t newbase, int32_t result, int32_t pc,
                                                                    int32_t flags = 0) {
  const int32_t base = vm->base, argbase = vm->argbase;
  OSK_frame* F = osk_frame_at(vm, newbase);
  F->caller_base = base;
  F->caller_pc = pc;
  F->caller_sp = L;
  F->caller_argbase = argbase;
  F->function = f;
  F->release = nullptr;
  F->argcount = L - argbase;
  F->result = result;
  F->static_link = base;
  F->flags = flags;
  if (!(flags & FRAME_DIRECT)) F->catcher = nullptr;  // read only in try block frames
  return F;
}

// Starts a frame for an Osk function that needs no upvalue walk; answers
// false when the heap must grow first (the caller takes the general path).
// `result` is -1 unless f gives a result; `pc` is the caller's position and
// `next` its record there.
__attribute__((always_inline)) inline bool osk_vm_enter(OSK_vm* vm, OSK_function* f, int32_t result, int32_t pc,
                                                        const OSK_ins* next) {
  const int32_t L = vm->sp;
  const int32_t newbase = L + f->cleanup_extra + 5;
  const int32_t newsp = newbase + f->framesize + f->loopslots;
  if (newsp + 32 > vm->heapsize) return false;
  osk_vm_write_frame(vm, f, L, newbase, result, pc, FRAME_DIRECT)->caller_ip = next;
  reinterpret_cast<uint8_t*>(&vm->heap[L])[0] = 0;  // after the record: a byte store may alias anything
  vm->base = newbase;
  vm->argbase = newsp;
  vm->sp = newsp;
  vm->pc = 0;
  return true;
}
void osk_vm_unwind_to(OSK_vm* vm, int32_t target);
void osk_vm_clear_args(OSK_vm* vm);
int osk_vm_check_args(const OSK_function* f, int32_t n);
int osk_vm_run(OSK_vm* vm);
int osk_vm_handle(OSK_vm* vm);

inline bool osk_truth(const OSK_value* v) {
  switch (v->type) {
    case OSK_TNIL: return false;
    case OSK_TREAL: return v->real != 0.0;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN: return v->integer != 0;
    default: return true;
  }
}
int osk_arith(int op, const OSK_value* L, const OSK_value* R, OSK_value* res);
int osk_operate(OSK_value* L, int op, OSK_value* R, OSK_value* result);
int osk_operate_inplace(OSK_value* L, int op, OSK_value* R, OSK_value* result);
int osk_unary(int op, OSK_value* v, OSK_value* result);

// A double rounded toward zero to 32 bits; NaN and anything outside the
// range give INT32_MIN, which callers tell apart by converting back.
inline int32_t osk_trunc32(double d) {
#if defined(__SSE2__)
  return _mm_cvttsd_si32(_mm_set_sd(d));
#else
  return d > -2147483649.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : INT32_MIN;
#endif
}

// The common operators on two numbers, computed without a call. A real
// result comes back in `real` (OSK_FAST_REAL), so that it can stay in the
// floating-point registers on its way to memory; any other in `out`
// (OSK_FAST_VALUE). OSK_FAST_NONE sends the caller down the general path
// (other kinds, errors).
enum : int { OSK_FAST_NONE = 0, OSK_FAST_REAL = 1, OSK_FAST_VALUE = 2 };
__attribute__((always_inline)) inline int osk_fast_binop_split(int op, const OSK_value* l, const OSK_value* r,
                                                               double* real, OSK_value* out) {
  if (op >= OPR::AND && op <= OPR::XOR) {
    if (l->type == OSK_TBOOLEAN && r->type == OSK_TBOOLEAN) {  // comparisons joined
      bool a = l->integer != 0, b = r->integer != 0;
      *out = osk_bool(op == OPR::AND ? (a && b) : op == OPR::OR ? (a || b) : (a != b));
      return OSK_FAST_VALUE;
    }
    if (l->type > OSK_TTYPEID || r->type > OSK_TTYPEID) return OSK_FAST_NONE;
    bool a = osk_truth(l), b = osk_truth(r);
    *out = osk_bool(op == OPR::AND ? (a && b) : op == OPR::OR ? (a || b) : (a != b));
    return OSK_FAST_VALUE;
  }
  if (l->type == OSK_TINTEGER && r->type == OSK_TINTEGER) {
    int32_t a = l->integer, b = r->integer;
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (op) {
      case OPR::ADD: *out = osk_int(static_cast<int32_t>(ua + ub)); return OSK_FAST_VALUE;
      case OPR::SUB: *out = osk_int(static_cast<int32_t>(ua - ub)); return OSK_FAST_VALUE;
      case OPR::MUL: *out = osk_int(static_cast<int32_t>(ua * ub)); return OSK_FAST_VALUE;
      case OPR::DIV:
        if (b == 0) return OSK_FAST_NONE;
        *real = static_cast<double>(a) / static_cast<double>(b);
        return OSK_FAST_REAL;
      case OPR::MOD:
        if (b == 0) return OSK_FAST_NONE;
        *out = osk_int(b == -1 ? 0 : a % b);
        return OSK_FAST_VALUE;
      case OPR::LT: *out = osk_bool(a < b); return OSK_FAST_VALUE;
      case OPR::LE: *out = osk_bool(a <= b); return OSK_FAST_VALUE;
      case OPR::GT: *out = osk_bool(a > b); return OSK_FAST_VALUE;
      case OPR::GE: *out = osk_bool(a >= b); return OSK_FAST_VALUE;
      case OPR::EQ: *out = osk_bool(a == b); return OSK_FAST_VALUE;
      case OPR::NE: *out = osk_bool(a != b); return OSK_FAST_VALUE;
      case OPR::BAND: *out = osk_int(a & b); return OSK_FAST_VALUE;
      case OPR::BOR: *out = osk_int(a | b); return OSK_FAST_VALUE;
      case OPR::BXOR: *out = osk_int(a ^ b); return OSK_FAST_VALUE;
      // The count is taken modulo 32, as the general path does.
      case OPR::SHL: *out = osk_int(static_cast<int32_t>(ua << (ub & 31))); return OSK_FAST_VALUE;
      case OPR::SHR: *out = osk_int(a >> (ub & 31)); return OSK_FAST_VALUE;
      default: return OSK_FAST_NONE;
    }
  }
  double a, b;
  if (l->type == OSK_TREAL) a = l->real;
  else if (l->type == OSK_TINTEGER) a = l->integer;
  else return OSK_FAST_NONE;
  if (r->type == OSK_TREAL) b = r->real;
  else if (r->type == OSK_TINTEGER) b = r->integer;
  else return OSK_FAST_NONE;
  switch (op) {
    case OPR::ADD: *real = a + b; return OSK_FAST_REAL;
    case OPR::SUB: *real = a - b; return OSK_FAST_REAL;
    case OPR::MUL: *real = a * b; return OSK_FAST_REAL;
    case OPR::DIV:
      if (b == 0.0) return OSK_FAST_NONE;
      *real = a / b;
      return OSK_FAST_REAL;
    case OPR::MOD:
      // The remainder of two doubles is exact, so double precision gives
      // what extended precision would; whole numbers (loop counters) take
      // the integer unit.
      if (b == 0.0) return OSK_FAST_NONE;
      // Loop counters are reals: the 32-bit unit is the quick one for them.
      // The remainder takes a's sign, also when it is zero.
      if (b > 0.0) {
        int32_t ia = osk_trunc32(a), ib = r->type == OSK_TINTEGER ? r->integer : osk_trunc32(b);
        if (static_cast<double>(ia) == a && (r->type == OSK_TINTEGER || static_cast<double>(ib) == b)) {
          *real = std::copysign(static_cast<double>(ia % ib), a);
          return OSK_FAST_REAL;
        }
      }
      if (a > -9.0e15 && a < 9.0e15 && b > -9.0e15 && b < 9.0e15 && a == static_cast<double>(static_cast<int64_t>(a)) &&
          b == static_cast<double>(static_cast<int64_t>(b))) {
        double r = static_cast<double>(static_cast<int64_t>(a) % static_cast<int64_t>(b));
        *real = r == 0.0 && std::signbit(a) ? -0.0 : r;
        return OSK_FAST_REAL;
      }
      *real = std::fmod(a, b);
      return OSK_FAST_REAL;
    // NaN on either side: "less" is "not greater or equal".
    case OPR::LT: *out = osk_bool(!(a >= b)); return OSK_FAST_VALUE;
    case OPR::LE: *out = osk_bool(!(a > b)); return OSK_FAST_VALUE;
    case OPR::GT: *out = osk_bool(a > b); return OSK_FAST_VALUE;
    case OPR::GE: *out = osk_bool(a >= b); return OSK_FAST_VALUE;
    case OPR::EQ: *out = osk_bool(a == b); return OSK_FAST_VALUE;
    case OPR::NE: *out = osk_bool(a != b); return OSK_FAST_VALUE;
    default: return OSK_FAST_NONE;
  }
}

inline bool osk_fast_binop(int op, const OSK_value* l, const OSK_value* r, OSK_value* out) {
  double d;
  int kind = osk_fast_binop_split(op, l, r, &d, out);
  if (kind == OSK_FAST_REAL) *out = osk_real(d);
  return kind != OSK_FAST_NONE;
}

// Bounds nested runs on the C stack (host calls from native code, compiles).
constexpr int kCallDepthLimit = 200;
