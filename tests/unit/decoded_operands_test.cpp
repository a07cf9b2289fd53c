// The interpreter reads operands from decoded records by field number; the
// listings read them from the compiled bytes. Both must agree for every
// operand of every instruction, whatever slot the decoder put it in.
#include <cstring>
#include <utility>
#include <vector>

#include "opcodes.h"
#include "unit_fixture.h"
#include "vm.h"

namespace {

bool is_jump(int op) {
  return op == OP::JUMP || op == OP::JUMPZ || op == OP::JUMPNZ || op == OP::SWITCH || op == OP::PRELOOP ||
         op == OP::LOOP;
}

int field_count(int op) {
  int n = 0;
  while (n < 4 && kLayouts[kOpcodeLayouts[op]].fields[n]) n++;
  return n;
}

// Compares operand i and those after it of the record `in`, decoded from
// the instruction at `p`.
template <int op, int i = 0>
void expect_fields(const OSK_ins* in, const uint8_t* code, int32_t p) {
  if constexpr (i < 4 && kLayouts[kOpcodeLayouts[op]].fields[i] != 0) {
    EXPECT_EQ((osk_ins_operand<op, i>(in)), osk_operand(code, p, i)) << kOpcodeNames[op] << " operand " << i;
    expect_fields<op, i + 1>(in, code, p);
  }
}

template <int... ops>
void expect_all(int op, const OSK_ins* in, const uint8_t* code, int32_t p, std::integer_sequence<int, ops...>) {
  ((op == ops ? expect_fields<ops>(in, code, p) : void()), ...);
}

class DecodedOperands : public OskTest {};

TEST_F(DecodedOperands, EveryFieldReadsAsTheListingReadsIt) {
  const char* src = "export function f() { return 0; }";
  OSK_module* module = osk_compile_source(vm, src, static_cast<int>(strlen(src)), 0);
  ASSERT_NE(module, nullptr);
  Owned found;
  ASSERT_EQ(osk_getindex_named(module, "f", found.p()), XNONE);
  auto* f = found.as<OSK_function>();

  // One of each instruction, every field a different value: the top of
  // each range, signed ones negative. Jumps go nowhere (offset 0), since
  // the decoder counts their offsets in records instead of bytes.
  std::vector<uint8_t> bytes;
  std::vector<int32_t> starts;
  for (int op = 0; op < OP::COUNT; op++) {
    starts.push_back(static_cast<int32_t>(bytes.size()));
    bytes.push_back(static_cast<uint8_t>(op));
    const OSK_layout_info& L = kLayouts[kOpcodeLayouts[op]];
    for (int k = 0; k < field_count(op); k++) {
      int v = L.fields[k] == 1 ? 250 - k : L.fields[k] == 2 ? 0xfedc - k : -1234 - k;
      if (is_jump(op) && k == field_count(op) - 1) v = 0;
      bytes.push_back(static_cast<uint8_t>(v & 0xff));
      if (L.fields[k] != 1) bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    }
  }
  auto* c = static_cast<uint8_t*>(osk_realloc(vm, f->code, bytes.size()));
  ASSERT_NE(c, nullptr);
  memcpy(c, bytes.data(), bytes.size());
  f->code = c;
  f->codesize = static_cast<int32_t>(bytes.size());
  f->linecount = 0;
  osk_vm_function_free(f);

  const OSK_vmcode* decoded = osk_vm_decode(f);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->count, OP::COUNT);  // no loop marks: nothing jumps back
  for (int op = 0; op < OP::COUNT; op++) {
    ASSERT_EQ(decoded->byte_of[op], starts[op]);
    expect_all(op, &decoded->ins[op], c, starts[op], std::make_integer_sequence<int, OP::COUNT>());
  }
  osk_release(module);
}

}  // namespace
