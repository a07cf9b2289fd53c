// Decoding a function's code into the form the interpreter runs: fixed
// 8-byte records, jump offsets in instructions, and operator instructions
// with a common operator turned into instructions of their own.
#include <cstring>

#include "vm.h"

namespace {

// The decoded opcode for an operator instruction, or the instruction itself.
int specialise(int op, int opr) {
  switch (op * 64 + opr) {
#define F(name, instruction, operator_)              \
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

OSK_vmcode* osk_vm_decode(OSK_function* f) {
  OSK_vm* vm = f->vm;
  const uint8_t* code = f->code;
  int32_t size = f->codesize;
  int32_t count = 0;
  for (int32_t p = 0; p < size;) {
    int op = code[p];
    p += op < OP::COUNT ? osk_instruction_size(op) : 1;
    count++;
  }
  size_t bytes = sizeof(OSK_vmcode) + sizeof(OSK_ins) * static_cast<size_t>(count + 1) +
                 sizeof(int32_t) * static_cast<size_t>(count + 1);
  auto* c = static_cast<OSK_vmcode*>(osk_alloc(vm, bytes));
  auto* index = static_cast<int32_t*>(osk_alloc(vm, sizeof(int32_t) * static_cast<size_t>(size + 1)));
  if (!c || !index) {
    osk_free(vm, c);
    osk_free(vm, index);
    return nullptr;
  }
  c->count = count;
  c->ins = reinterpret_cast<OSK_ins*>(c + 1);
  c->byte_of = reinterpret_cast<int32_t*>(c->ins + count + 1);
  for (int32_t p = 0; p <= size; p++) index[p] = -1;
  int32_t i = 0;
  for (int32_t p = 0; p < size; i++) {
    int op = code[p];
    c->byte_of[i] = p;
    index[p] = i;
    p += op < OP::COUNT ? osk_instruction_size(op) : 1;
  }
  c->byte_of[count] = size;
  index[size] = count;

  for (i = 0; i < count; i++) {
    int op = code[c->byte_of[i]];
    if (op == OP::SETARGI || op == OP::SETARG || op == OP::SETTARGI || op == OP::SETTARG) f->flags |= OSK_FARGSWRITTEN;
  }
  for (i = 0; i < count; i++) {
    int32_t p = c->byte_of[i];
    int op = code[p];
    OSK_ins& in = c->ins[i];
    in = OSK_ins{};
    if (op >= OP::COUNT || p + osk_instruction_size(op) > size) {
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
    if (is_jump(op)) {
      // The jump field is the layout's last one: its byte offset becomes an
      // instruction offset. A target inside an instruction runs into the
      // illegal instruction at the end.
      int32_t target = p + L.size + static_cast<int16_t>(slots[first + last]);
      int32_t t = target >= 0 && target <= size ? index[target] : -1;
      if (t < 0) t = count;
      slots[first + last] = static_cast<uint16_t>(static_cast<int16_t>(t - (i + 1)));
    }
    in.op = static_cast<uint8_t>(op);
    in.a = static_cast<uint8_t>(slots[0]);
    in.b = slots[1];
    in.c = slots[2];
    in.d = slots[3];
    if (op == OP::BOP || op == OP::BOPI || op == OP::BOPC) in.op = static_cast<uint8_t>(specialise(op, slots[2]));
    if (op == OP::PHBOP || op == OP::PHBOPI) in.op = static_cast<uint8_t>(specialise(op, slots[1]));
    if (op == OP::GETARGI && !(f->flags & OSK_FARGSWRITTEN)) in.op = XOP::GETARGI_P;
    if ((op == OP::INDGETC || op == OP::INDSETC) && slots[2] < f->constcount) {
      const OSK_value& k = f->constants[slots[2]];
      if (k.type == OSK_TOBJREF && k.object->classid == CSTRING) {
        in.op = op == OP::INDGETC ? XOP::INDGETC_S : XOP::INDSETC_S;
      }
    }
  }
  for (i = 0; i + 1 < count; i++) {
    if (int x = fuse(c->ins[i].op, c->ins[i + 1].op)) c->ins[i].op = static_cast<uint8_t>(x);
  }
  c->ins[count] = OSK_ins{};
  c->ins[count].op = 255;
  osk_free(vm, index);
  f->vmcode = c;
  // Fixed arity: the interpreter may enter the function without the general
  // call path once the argument count matches.
  f->fastcall = static_cast<int16_t>(!f->optargs && !f->tupargs ? f->reqargs + 1 : 0);
  return c;
}

int32_t osk_vm_byte_pc(const OSK_function* f, int32_t pc) {
  const auto* c = static_cast<const OSK_vmcode*>(f->vmcode);
  if (!c || pc < 0) return pc;
  if (pc > c->count) return f->codesize;
  return c->byte_of[pc];
}

int32_t osk_vm_pc_of_byte(const OSK_vmcode* c, int32_t byte) {
  int32_t lo = 0, hi = c->count;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    if (c->byte_of[mid] == byte) return mid;
    if (c->byte_of[mid] < byte) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}
