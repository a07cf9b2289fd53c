// Decoding a function's code into the form the interpreter runs: fixed
// records that carry their handler's address, jump offsets in instructions,
// operator instructions with a common operator turned into instructions of
// their own, and pairs that run as one.
#include <cstring>

#include "vm.h"

namespace {

// The decoded opcode for an operator instruction, or the instruction itself.
int specialise(int op, int opr) {
  switch (op * 64 + opr) {
#define F(name, instruction, operator_)       \
  case OP::instruction * 64 + OPR::operator_: \
    return XOP::name;
#define G(name, instruction)
#define H(name, first, second)
#include "fastops.def"
#undef F
#undef G
#undef H
    default: return op;
  }
}

// The instruction that runs a pair as one, or 0.
int fuse(int first, int second) {
#define F(name, instruction, operator_)
#define G(name, instruction)
#define H(name, first_, second_) \
  if (first == first_ && second == second_) return XOP::name;
#include "fastops.def"
#undef F
#undef G
#undef H
  return 0;
}

bool is_jump(int op) {
  return op == OP::JUMP || op == OP::JUMPZ || op == OP::JUMPNZ || op == OP::SWITCH || op == OP::PRELOOP ||
         op == OP::LOOP;
}

}  // namespace

// Loops. A backward jump from s to t makes t a loop head; its loop spans t
// to the last such s. When every way into the loop from outside arrives at t
// itself, the decoded code gets a LOOPMARK just before t that entries pass
// through and back edges skip: it notes the frame's release list as it was
// on entry, and each pass round the loop releases what the pass added, so
// endless loops run in constant memory while everything older stays alive
// until the frame ends. Loops entered elsewhere get no mark and release
// nothing early.
namespace {

struct Scratch {
  int32_t* start;     // byte offset of each instruction, count + 1
  int32_t* index;     // instruction at each byte offset, or -1; size + 1
  int32_t* target;    // jump target of each instruction, or -1
  int32_t* loop_end;  // for a loop head: its last back edge, else -1
  int32_t* new_of;    // decoded position of each instruction, count + 1
};

// Targets of a SWITCH, read from its table of byte offsets.
template <typename Visit>
void switch_targets(const OSK_function* f, const Scratch& w, int32_t size, int32_t count, int32_t table, Visit visit) {
  if (table >= f->constcount) return;
  const OSK_value& k = f->constants[table];
  if (k.type != OSK_TOBJREF || k.object->classid != CTABLE) return;
  const auto* t = static_cast<const OSK_table*>(k.object);
  for (int32_t e = 0; e < t->length; e++) {
    const OSK_value& v = t->entries[e].value;
    if (v.type != OSK_TINTEGER) continue;
    int32_t u = v.integer >= 0 && v.integer <= size ? w.index[v.integer] : -1;
    visit(u < 0 ? count : u);
  }
}

// A case table whose keys are all integers within a span of at most 256
// (the usual switch over small codes) is also laid out as a dense array:
// first key, span, then each key's target. Answers the span, or 0.
constexpr int32_t kDenseSpan = 256;
int32_t dense_span(const OSK_function* f, int32_t table, int32_t* first) {
  if (table >= f->constcount) return 0;
  const OSK_value& k = f->constants[table];
  if (k.type != OSK_TOBJREF || k.object->classid != CTABLE) return 0;
  const auto* t = static_cast<const OSK_table*>(k.object);
  if (t->length == 0) return 0;
  int64_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t e = 0; e < t->length; e++) {
    const OSK_value& key = t->entries[e].key;
    if (key.type != OSK_TINTEGER) return 0;
    lo = key.integer < lo ? key.integer : lo;
    hi = key.integer > hi ? key.integer : hi;
  }
  if (hi - lo >= kDenseSpan) return 0;
  *first = static_cast<int32_t>(lo);
  return static_cast<int32_t>(hi - lo + 1);
}

}  // namespace

OSK_vmcode* osk_vm_decode(OSK_function* f) {
  OSK_vm* vm = f->vm;
  // Plain code keeps every instruction as the compiler wrote it: nothing is
  // specialised, varied or paired. Loop marks stay: they are no instruction
  // of the compiler's but decide when a pass's objects go, which scripts see.
  const bool plain = vm->plain_code != 0;
  const uint8_t* code = f->code;
  int32_t size = f->codesize;
  int32_t count = 0;
  for (int32_t p = 0; p < size;) {
    int op = code[p];
    p += op < OP::COUNT ? osk_instruction_size(op) : 1;
    count++;
  }
  size_t words = static_cast<size_t>(count + 1) * 3 + static_cast<size_t>(count) * 2 + static_cast<size_t>(size + 1);
  auto* block = static_cast<int32_t*>(osk_alloc(vm, sizeof(int32_t) * words));
  if (!block) return nullptr;
  Scratch w;
  w.start = block;
  w.new_of = w.start + count + 1;
  w.target = w.new_of + count + 1;
  w.loop_end = w.target + count;
  w.index = w.loop_end + count + 1;
  for (int32_t p = 0; p <= size; p++) w.index[p] = -1;
  int32_t i = 0;
  for (int32_t p = 0; p < size; i++) {
    int op = code[p];
    w.start[i] = p;
    w.index[p] = i;
    p += op < OP::COUNT ? osk_instruction_size(op) : 1;
  }
  w.start[count] = size;
  w.index[size] = count;

  auto valid = [&](int32_t at) {
    int op = code[w.start[at]];
    return op < OP::COUNT && w.start[at] + osk_instruction_size(op) <= size;
  };
  // The jump field is a layout's last one; a target inside an instruction
  // runs into the illegal instruction at the end.
  auto jump_target = [&](int32_t at) {
    int32_t p = w.start[at];
    int op = code[p];
    const OSK_layout_info& L = kLayouts[kOpcodeLayouts[op]];
    int last = 0;
    while (last + 1 < 4 && L.fields[last + 1]) last++;
    int32_t to = p + L.size + osk_operand(code, p, last);
    int32_t u = to >= 0 && to <= size ? w.index[to] : -1;
    return u < 0 ? count : u;
  };
  for (i = 0; i < count; i++) {
    w.target[i] = valid(i) && is_jump(code[w.start[i]]) ? jump_target(i) : -1;
    w.loop_end[i] = -1;
  }
  w.loop_end[count] = -1;
  for (i = 0; i < count; i++) {
    int32_t t = w.target[i];
    if (t >= 0 && t <= i && w.loop_end[t] < i) w.loop_end[t] = i;
  }
  // A way in from outside that does not arrive at the head leaves the loop
  // unmarked. Huge functions with many loops are not worth the search.
  int64_t heads = 0, edges = 0;
  for (i = 0; i < count; i++) {
    heads += w.loop_end[i] >= 0;
    edges += w.target[i] >= 0;
  }
  auto enters_inside = [&](int32_t from, int32_t to) {
    for (int32_t t = 0; t < to; t++) {
      int32_t e = w.loop_end[t];
      if (e >= 0 && to > t && to <= e && (from < t || from > e)) w.loop_end[t] = -1;
    }
  };
  if (heads > 0 && (edges + 1) * static_cast<int64_t>(count) > 20000000) {
    for (i = 0; i < count; i++) w.loop_end[i] = -1;
    heads = 0;
  }
  if (heads > 0) {
    for (i = 0; i < count; i++) {
      if (w.target[i] >= 0) enters_inside(i, w.target[i]);
      if (valid(i) && code[w.start[i]] == OP::SWITCH) {
        switch_targets(f, w, size, count, osk_operand(code, w.start[i], 1), [&](int32_t u) { enters_inside(i, u); });
      }
    }
  }
  int32_t marks = 0;
  for (i = 0; i < count; i++) marks += w.loop_end[i] >= 0;
  // A mark's slot number (and past the frame's registers, its register)
  // must fit a record; past that, loops go unmarked.
  if (marks > 0xfe00) {
    for (i = 0; i < count; i++) w.loop_end[i] = -1;
  }
  marks = 0;
  for (i = 0; i < count; i++) {
    if (w.loop_end[i] >= 0) marks++;
    w.new_of[i] = i + marks;
  }
  w.new_of[count] = count + marks;
  int32_t total = count + marks;

  bool switches = false;
  int64_t dense = 0;  // room for the dense case arrays
  for (i = 0; i < count; i++) {
    if (!valid(i) || code[w.start[i]] != OP::SWITCH) continue;
    switches = true;
    int32_t first;
    if (int32_t span = plain ? 0 : dense_span(f, osk_operand(code, w.start[i], 1), &first)) dense += span + 2;
  }
  if (dense > 0xfffe) dense = 0;  // a record's slot holds where each array starts
  size_t bytes = sizeof(OSK_vmcode) + sizeof(OSK_ins) * static_cast<size_t>(total + 2) +
                 sizeof(int32_t) * static_cast<size_t>(total + 1) +
                 (switches ? sizeof(int32_t) * static_cast<size_t>(size + 1) : 0) +
                 sizeof(int32_t) * static_cast<size_t>(dense);
  auto* c = static_cast<OSK_vmcode*>(osk_alloc(vm, bytes));
  if (!c) {
    osk_free(vm, block);
    return nullptr;
  }
  c->count = total;
  // One illegal record stands before the first, so that a back edge can
  // look at the record before its target without a bounds test.
  c->ins = reinterpret_cast<OSK_ins*>(c + 1) + 1;  // where osk_vm_records finds them
  c->ins[-1] = OSK_ins{};
  c->ins[-1].op = 255;
  c->byte_of = reinterpret_cast<int32_t*>(c->ins + total + 1);
  c->pc_of = nullptr;
  c->cases = nullptr;
  if (switches) {
    // A loop's head is entered from elsewhere through its mark.
    c->pc_of = c->byte_of + total + 1;
    for (int32_t p = 0; p <= size; p++) c->pc_of[p] = -1;
    for (i = 0; i < count; i++) c->pc_of[w.start[i]] = w.new_of[i] - (w.loop_end[i] >= 0 ? 1 : 0);
    c->pc_of[size] = total;
    if (dense > 0) c->cases = c->pc_of + size + 1;
  }

  for (i = 0; i < count; i++) {
    int op = code[w.start[i]];
    if (op == OP::SETARGI || op == OP::SETARG || op == OP::SETTARGI || op == OP::SETTARG) f->flags |= OSK_FARGSWRITTEN;
  }
  int32_t slot = 0;
  int32_t cases_used = 0;
  for (i = 0; i < count; i++) {
    int32_t at = w.new_of[i];
    int32_t p = w.start[i];
    if (w.loop_end[i] >= 0) {
      OSK_ins& mark = c->ins[at - 1];
      mark = OSK_ins{};
      mark.op = XOP::LOOPMARK;
      mark.b = static_cast<uint16_t>(slot++);
      c->byte_of[at - 1] = p;
    }
    c->byte_of[at] = p;
    int op = code[p];
    OSK_ins& in = c->ins[at];
    in = OSK_ins{};
    if (!valid(i)) {
      in.op = op >= OP::COUNT ? 255 : OP::ILLEGAL;  // 255 is no instruction: XILLEGAL
      continue;
    }
    const OSK_layout_info& L = kLayouts[kOpcodeLayouts[op]];
    uint16_t slots[4] = {0, 0, 0, 0};
    int first = L.fields[0] >= 2 ? 1 : 0;
    int last = 0;
    for (int k = 0; k < 4 && L.fields[k]; k++) {
      slots[first + k] = static_cast<uint16_t>(osk_operand(code, p, k));
      last = k;
    }
    if (w.target[i] >= 0) {
      // Offsets count decoded instructions. Entries into a marked loop go
      // through its mark; back edges skip it.
      int32_t u = w.target[i];
      int32_t to = w.new_of[u];
      if (u < count && w.loop_end[u] >= 0 && i < u) to--;
      slots[first + last] = static_cast<uint16_t>(static_cast<int16_t>(to - (at + 1)));
      // A back edge of a marked loop by JUMP, JUMPZ or JUMPNZ (whose slot c
      // is free) carries the register of the loop's mark, plus one.
      if (u < count && w.loop_end[u] >= 0 && u <= i && (op == OP::JUMP || op == OP::JUMPZ || op == OP::JUMPNZ)) {
        slots[2] = static_cast<uint16_t>(f->framesize + (w.new_of[u] - u));
      }
    }
    in.op = static_cast<uint8_t>(op);
    in.a = static_cast<uint8_t>(slots[0]);
    in.b = slots[1];
    in.c = slots[2];
    in.d = slots[3];
    if (op == OP::INIT || op == OP::INITI || op == OP::INITNIL || op == OP::INITC || op == OP::CLEAN) {
      // The cleanup table lies below the registers, past the frame record:
      // its place and size are fixed per function, so the handlers take
      // them from the record instead of from the frame.
      in.c = static_cast<uint16_t>((f->cleanup_extra + 5) * sizeof(OSK_value));
      in.d = static_cast<uint16_t>((1 + f->cleanup_extra) * 16 - 1);
    }
    if (op == OP::SWITCH && c->cases) {
      // The targets as the switch would find them through the table: a
      // value that is no position in the code goes to the default, one
      // inside an instruction to the illegal one at the end.
      int32_t first, span = dense_span(f, slots[1], &first);
      if (span > 0) {
        int32_t* d = c->cases + cases_used;
        d[0] = first;
        d[1] = span;
        for (int32_t k = 0; k < span; k++) d[2 + k] = -1;
        const auto* t = static_cast<const OSK_table*>(f->constants[slots[1]].object);
        for (int32_t e = 0; e < t->length; e++) {
          const OSK_value& v = t->entries[e].value;
          if (v.type != OSK_TINTEGER || v.integer < 0 || v.integer >= size) continue;
          int32_t to = c->pc_of[v.integer];
          d[2 + (t->entries[e].key.integer - first)] = to >= 0 ? to : total;
        }
        in.d = static_cast<uint16_t>(cases_used + 1);
        cases_used += span + 2;
      }
    }
    if (plain) continue;
    if (op == OP::BOP || op == OP::BOPI || op == OP::BOPC) in.op = static_cast<uint8_t>(specialise(op, slots[2]));
    if (op == OP::PHBOP || op == OP::PHBOPI) in.op = static_cast<uint8_t>(specialise(op, slots[1]));
    if (op == OP::BOP && slots[2] == OPR::IN) in.op = XOP::BOP_IN;
    if (op == OP::GETARGI && !(f->flags & OSK_FARGSWRITTEN)) in.op = XOP::GETARGI_P;
    if ((op == OP::GETUVAL || op == OP::SETUVAL) && slots[2] == 1 && f->enclosing &&
        slots[1] < f->enclosing->framesize) {
      in.op = op == OP::GETUVAL ? XOP::GETUVAL1 : XOP::SETUVAL1;
      in.d = 0xffff;  // no place in the cleanup table found yet
    }
    if ((op == OP::INDGETC || op == OP::INDSETC) && slots[2] < f->constcount) {
      const OSK_value& k = f->constants[slots[2]];
      if (k.type == OSK_TOBJREF && k.object->classid == CSTRING) {
        in.op = op == OP::INDGETC ? XOP::INDGETC_S : XOP::INDSETC_S;
      }
    }
  }
  c->byte_of[total] = size;
  // From the end, so that a pair can start with an instruction whose own
  // successor is already paired with it (an argument read before a fused
  // comparison and jump).
  for (i = total - 2; !plain && i >= 0; i--) {
    const OSK_ins& second = c->ins[i + 1];
    int reads = second.op == OP::JUMPZ || second.op == XOP::SETUVAL1 || second.op == XOP::PHBOPI_SUB ||
                        second.op == XOP::PHBOPI_ADD
                    ? second.a
                : second.op == OP::INDGET || second.op == OP::INDSET ? second.c  // the container
                                                                     : second.b;
    if (reads != c->ins[i].a) continue;
    if (int x = fuse(c->ins[i].op, second.op)) c->ins[i].op = static_cast<uint8_t>(x);
  }
  c->ins[total] = OSK_ins{};
  c->ins[total].op = 255;
  const void* const* handlers = osk_vm_handlers();
  for (i = -1; i <= total; i++) c->ins[i].handler = handlers[c->ins[i].op];
  osk_free(vm, block);
  f->vmcode = c;
  f->loopslots = static_cast<uint16_t>(marks);
  // Fixed arity: the interpreter may enter the function without the general
  // call path once the argument count matches.
  f->fastcall = static_cast<int16_t>(!f->optargs && !f->tupargs ? f->reqargs + 1 : 0);
  f->fastcall_result = (f->flags & OSK_FRESULT) ? f->fastcall : int16_t{0};
  return c;
}

int32_t osk_vm_byte_pc(const OSK_function* f, int32_t pc) {
  const auto* c = static_cast<const OSK_vmcode*>(f->vmcode);
  if (!c || pc < 0) return pc;
  if (pc > c->count) return f->codesize;
  return c->byte_of[pc];
}

int32_t osk_vm_pc_of_byte(const OSK_vmcode* c, int32_t byte) {
  if (c->pc_of) return byte >= 0 && byte <= c->byte_of[c->count] ? c->pc_of[byte] : -1;
  int32_t lo = 0, hi = c->count;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    if (c->byte_of[mid] == byte) {
      // A loop's mark shares its head's offset and comes first: a jump to
      // the head from elsewhere enters the loop through it.
      while (mid > 0 && c->byte_of[mid - 1] == byte) mid--;
      return mid;
    }
    if (c->byte_of[mid] < byte) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}
