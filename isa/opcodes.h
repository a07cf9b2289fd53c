// The instruction set shared by the compiler, the VM and the listings:
// opcodes with their operand layouts, operator codes, operand decoding and the
// text of one instruction. Opcodes and operators come from one list each
// (opcodes.def, operators.def). Neither the compiler nor the VM is needed to
// read code: both build on this folder, never on each other.
#pragma once

#include <cstdint>

namespace OP {
enum Code : int {
#define OP(name, layout) name,
#include "opcodes.def"
#undef OP
  COUNT
};
static_assert(COUNT == 110);
}  // namespace OP

namespace OPR {
enum Code : int {
#define O(name, ...) name,
#include "operators.def"
#undef O
  COUNT
};
static_assert(COUNT == 43);
}  // namespace OPR

// Operand layouts. The id is what messages and tables use.
enum OSK_layout : int {
  L_NONE,
  L_A,
  L_Ax,
  L_AB,
  L_ABC,
  L_ABCD,
  L_sAx,
  L_ABx,
  L_AsBx,
  L_AxBx,
  L_AxsBx,
  L_ABCx,
  L_ABsCx,
  L_ABxCx,
  L_ABxsCx,
  L_ABCDx,
  L_ABCsDx,
  L_COUNT
};

// Field kinds of a layout: 1 u8, 2 u16, 3 s16.
struct OSK_layout_info {
  const char* name;
  int8_t size;
  int8_t fields[4];
};

inline constexpr OSK_layout_info kLayouts[L_COUNT] = {
    {"<none>", 1, {0, 0, 0, 0}}, {"A", 2, {1, 0, 0, 0}},     {"Ax", 3, {2, 0, 0, 0}},     {"AB", 3, {1, 1, 0, 0}},
    {"ABC", 4, {1, 1, 1, 0}},    {"ABCD", 5, {1, 1, 1, 1}},  {"sAx", 3, {3, 0, 0, 0}},    {"ABx", 4, {1, 2, 0, 0}},
    {"AsBx", 4, {1, 3, 0, 0}},   {"AxBx", 5, {2, 2, 0, 0}},  {"AxsBx", 5, {2, 3, 0, 0}},  {"ABCx", 5, {1, 1, 2, 0}},
    {"ABsCx", 5, {1, 1, 3, 0}},  {"ABxCx", 6, {1, 2, 2, 0}}, {"ABxsCx", 6, {1, 2, 3, 0}}, {"ABCDx", 6, {1, 1, 1, 2}},
    {"ABCsDx", 6, {1, 1, 1, 3}},
};

inline constexpr OSK_layout kOpcodeLayouts[OP::COUNT] = {
#define OP(name, layout) L_##layout,
#include "opcodes.def"
#undef OP
};

inline constexpr const char* kOpcodeNames[OP::COUNT] = {
#define OP(name, layout) #name,
#include "opcodes.def"
#undef OP
};

inline constexpr const char* kOperatorNames[OPR::COUNT] = {
#define O(name, ...) #name,
#include "operators.def"
#undef O
};

inline const char* osk_opcode_name(int op) { return op >= 0 && op < OP::COUNT ? kOpcodeNames[op] : "<BAD OP>"; }
inline int osk_layout_of(int op) { return op >= 0 && op < OP::COUNT ? kOpcodeLayouts[op] : -1; }
inline const char* osk_layout_name(int id) { return id >= 0 && id < L_COUNT ? kLayouts[id].name : "<BAD OPERANDS>"; }
inline int osk_instruction_size(int op) { return op >= 0 && op < OP::COUNT ? kLayouts[kOpcodeLayouts[op]].size : 1; }
inline const char* osk_operator_name(int code) {
  return code >= 0 && code < OPR::COUNT ? kOperatorNames[code] : "<error>";
}

// Operand i of the instruction at p (signed fields sign-extended). The
// caller makes sure the whole instruction lies inside the code.
inline int osk_operand(const uint8_t* code, int32_t p, int i) {
  const OSK_layout_info& L = kLayouts[kOpcodeLayouts[code[p]]];
  int off = 1;
  for (int k = 0; k < i; k++) off += L.fields[k] == 1 ? 1 : 2;
  int kind = L.fields[i];
  if (kind == 1) return code[p + off];
  int v = code[p + off] | (code[p + off + 1] << 8);
  if (kind == 3 && v >= 0x8000) v -= 0x10000;
  return v;
}

struct OSK_state;
struct OSK_function;

// The text of the instruction at `position` of a script function, in a
// scratch buffer (free it with osk_sfree): the -a listing's line and the
// VM's report of a failing instruction.
const char* osk_instruction_text(OSK_state* S, OSK_function* f, int32_t position);
