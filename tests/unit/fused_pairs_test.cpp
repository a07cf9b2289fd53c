// Every pair the decoder runs as one instruction against the same code run
// on the compiler's instructions alone. Each case is a function g(a, b) that
// contains the pair; a driver calls it with every two of a set of edge
// operands (32-bit limits, NaN, infinity, booleans, nil, strings, tables,
// arrays) and collects what it answered or threw. The module is compiled and
// run once with the decoder's records and once plain, and the two transcripts
// must be equal. The fused record must be among the decoded ones, or the case
// would compare plain code with itself.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "opcodes.h"
#include "unit_fixture.h"
#include "vm.h"

namespace {

const char* row_name(int op) {
  static const char* const kNames[] = {
#define F(name, instruction, operator_) #name,
#define G(name, instruction) #name,
#define H(name, first, second) #name,
#include "fastops.def"
#undef F
#undef G
#undef H
  };
  return op > XOP::FIRST_ && op < XOP::END_ ? kNames[op - XOP::FIRST_ - 1] : osk_opcode_name(op);
}

// Shows results without object addresses, which differ between the runs.
const char* const kShow = R"(
function show(v) {
  local t = typeof v;
  if (t == typeof "") return "'" + v + "'";
  if (t == typeof [] or t == typeof table []) return (string)t + "#" + (string)sizeof v;
  return (string)v + ":" + (string)t;
}
)";
const char* const kDriver = R"(
function attempt(a, b) {
  try return show(g(a, b));
  except return exception_name(exception);
}
export function f() {
  local inf = 1e308 * 10.0;
  local vals = [2147483647, -2147483648, -1, 0, 3, 2.5, -0.0, inf - inf, inf, true, false, nil, "ab",
                table [.x 1], table [.y 2], [7]];
  local out = "";
  for local i = 0, sizeof vals - 1 {
    for local j = 0, sizeof vals - 1 out += attempt(vals[i], vals[j]) + " ";
    out += "\n";
  }
  return out;
}
)";

// Where a case's expression goes: x and y are locals of g, registers that
// arguments are not; r starts as b, so that assignments replace numbers and
// objects alike. The expression stands for %s.
const char* const kIf = "function g(a, b) { local x = a; local y = b; if (%s) return 1; return 0; }";
const char* const kAssign = "function g(a, b) { local x = a; local y = b; local r = b; r = %s; return r; }";
const char* const kInit = "function g(a, b) { local x = a; local y = b; local r = %s; return r; }";
const char* const kOuter =
    "function g(a, b) { local r = b; local set = procedure(p, q) { upvalue r; local x = p; local y = q; r = %s; }; "
    "set(a, b); return r; }";
const char* const kUpdate =
    "function g(a, b) { local r = a; local set = procedure() { upvalue r; %s; }; set(); return r; }";
const char* const kArgIf = "function g(a, b) { if (%s) return 1; return 0; }";
const char* const kArgUse = "function g(a, b) { return %s; }";
// The key in a variable: its register is set before the argument is read.
// (Stored values are numbers: a table stored in itself would never be freed.)
const char* const kArgIndex = "function g(a, b) { local y = b; %s; }";

struct Case {
  int row;
  const char* shape;
  const char* expr;
  // The compiler gives ADD, SUB and MUL instructions of their own; pairs
  // that start with the general operator form get it spelled out by hand.
  bool general_form = false;
};

const Case kCases[] = {
    {XOP::BOP_LT_JZ, kIf, "x < y"},
    {XOP::BOP_LE_JZ, kIf, "x <= y"},
    {XOP::BOP_GT_JZ, kIf, "x > y"},
    {XOP::BOP_GE_JZ, kIf, "x >= y"},
    {XOP::BOP_EQ_JZ, kIf, "x == y"},
    {XOP::BOP_NE_JZ, kIf, "x != y"},
    // The inner operator's result register is the outer one's left operand
    // and its result, which the jump reads.
    {XOP::BOP_AND_JZ, kIf, "(x or y) and x"},
    {XOP::BOP_OR_JZ, kIf, "(x and y) or y"},
    // Keys of every kind in tables, arrays and simple values.
    {XOP::BOP_IN_JZ, kIf, "x in y"},
    {XOP::BOP_IN, kInit, "x in y"},
    {XOP::BOPI_LT_JZ, kIf, "x < 3"},
    {XOP::BOPI_LE_JZ, kIf, "x <= 3"},
    {XOP::BOPI_GT_JZ, kIf, "x > -1"},
    {XOP::BOPI_GE_JZ, kIf, "x >= 0"},
    {XOP::BOPI_EQ_JZ, kIf, "x == 0"},
    {XOP::BOPI_NE_JZ, kIf, "x != 3"},
    {XOP::BOPC_LT_JZ, kIf, "x < 0.5"},
    {XOP::BOPC_LE_JZ, kIf, "x <= 100000"},
    {XOP::BOPC_GT_JZ, kIf, "x > -0.5"},
    {XOP::BOPC_GE_JZ, kIf, "x >= 1.5"},
    {XOP::ADD_AS, kAssign, "x + y"},
    {XOP::SUB_AS, kAssign, "x - y"},
    {XOP::MUL_AS, kAssign, "x * y"},
    {XOP::BOP_ADD_AS, kAssign, "x + y", true},
    {XOP::BOP_SUB_AS, kAssign, "x - y", true},
    {XOP::BOP_MUL_AS, kAssign, "x * y", true},
    {XOP::BOPI_ADD_AS, kAssign, "x + 7"},
    {XOP::BOPI_SUB_AS, kAssign, "x - 7"},
    {XOP::ADD_SU, kOuter, "x + y"},
    {XOP::SUB_SU, kOuter, "x - y"},
    {XOP::BOPI_ADD_SU, kOuter, "x + 7"},
    {XOP::BOPI_SUB_SU, kOuter, "x - 7"},
    {XOP::ADD_IN, kInit, "x + y"},
    {XOP::SUB_IN, kInit, "x - y"},
    {XOP::MUL_IN, kInit, "x * y"},
    {XOP::DIV_IN, kInit, "x / y"},
    {XOP::BOP_ADD_IN, kInit, "x + y", true},
    {XOP::BOP_SUB_IN, kInit, "x - y", true},
    {XOP::BOP_MUL_IN, kInit, "x * y", true},
    {XOP::BOPI_ADD_IN, kInit, "x + 7"},
    {XOP::BOPI_SUB_IN, kInit, "x - 7"},
    {XOP::BOPC_ADD_IN, kInit, "x + 70000"},
    {XOP::BOPC_SUB_IN, kInit, "x - 0.5"},
    {XOP::BOPC_MUL_IN, kInit, "x * 2.5"},
    {XOP::BOPC_DIV_IN, kInit, "x / 2.5"},
    {XOP::GETARGI_PHSUB, kArgUse, "show(a - 1)"},
    {XOP::GETARGI_PHADD, kArgUse, "show(a + 1)"},
    {XOP::GETARGI_INDGETC, kArgUse, "a.x"},
    {XOP::GETARGI_INDGET, kArgIndex, "return a[y]"},
    {XOP::GETARGI_INDSET, kArgIndex, "a[y] = y * 5; return a"},
    {XOP::GETARGI_LTJZ, kArgIf, "a < 2"},
    {XOP::GETARGI_LEJZ, kArgIf, "a <= 2"},
    {XOP::GETARGI_GTJZ, kArgIf, "a > 0"},
    {XOP::GETARGI_GEJZ, kArgIf, "a >= 0"},
    {XOP::GETARGI_EQJZ, kArgIf, "a == 3"},
    {XOP::GETARGI_NEJZ, kArgIf, "a != -1"},
    {XOP::GETUV_ADDI_SU, kUpdate, "r += 7"},
    {XOP::GETUV_SUBI_SU, kUpdate, "r -= 7"},
    {XOP::BOPI_MOD_EQJZ, kIf, "x % 2 == 0"},
    {XOP::BOPI_MOD_NEJZ, kIf, "x % 3 != 1"},
};

std::string source_of(const Case& c) {
  std::string g = c.shape;
  g.replace(g.find("%s"), 2, c.expr);
  return g;
}

class FusedPairs : public OskTest {
 protected:
  std::vector<OSK_module*> modules;

  void TearDown() override {
    for (OSK_module* m : modules) osk_release(m);
    OskTest::TearDown();
  }

  OSK_function* function_named(OSK_module* m, const char* name) {
    for (int32_t i = 0; i < m->fcount; i++) {
      OSK_function* fn = m->functions[i];
      if (fn->name && strcmp(fn->name->data, name) == 0) return fn;
    }
    return nullptr;
  }

  // ADD, SUB and MUL a b c become BOP a b op c. The function must have no
  // jumps, whose offsets would no longer hold.
  void spell_general(OSK_function* fn) {
    std::vector<uint8_t> out;
    for (int32_t p = 0; p < fn->codesize; p += osk_instruction_size(fn->code[p])) {
      int op = fn->code[p];
      ASSERT_TRUE(op < OP::JUMP || op > OP::LOOP) << "g may not jump";
      int opr = op == OP::ADD ? OPR::ADD : op == OP::SUB ? OPR::SUB : op == OP::MUL ? OPR::MUL : -1;
      if (opr < 0) {
        out.insert(out.end(), fn->code + p, fn->code + p + osk_instruction_size(op));
        continue;
      }
      out.insert(out.end(), {static_cast<uint8_t>(OP::BOP), fn->code[p + 1], fn->code[p + 2], static_cast<uint8_t>(opr),
                             fn->code[p + 3]});
    }
    auto* code = static_cast<uint8_t*>(osk_realloc(vm, fn->code, out.size()));
    ASSERT_NE(code, nullptr);
    memcpy(code, out.data(), out.size());
    fn->code = code;
    fn->codesize = static_cast<int32_t>(out.size());
  }

  // Compiles and runs the case once, decoded as `plain` says; answers the
  // transcript and the decoder's own instructions found in the module.
  std::string run(const Case& c, bool plain, std::set<int>* made) {
    vm->plain_code = plain;
    std::string src = kShow + source_of(c) + kDriver;
    OSK_module* m = osk_compile_source(vm, src.data(), static_cast<int>(src.size()), 0);
    if (!m) {
      ADD_FAILURE() << "does not compile: " << source_of(c);
      return "";
    }
    modules.push_back(m);
    if (c.general_form) {
      OSK_function* g = function_named(m, "g");
      if (!g) {
        ADD_FAILURE() << "no function g";
        return "";
      }
      spell_general(g);
    }
    int result = 0;
    int code = osk_callnf(vm, m, "f", "*R", &result);
    Owned out(vm->heap[result]);
    vm->heap[result] = osk_nil();
    EXPECT_EQ(code, XNONE) << source_of(c);
    for (int32_t i = 0; i < m->fcount; i++) {
      const auto* vc = static_cast<const OSK_vmcode*>(m->functions[i]->vmcode);
      for (int32_t k = 0; vc && k < vc->count; k++) {
        if (vc->ins[k].op >= OP::COUNT) made->insert(vc->ins[k].op);
      }
    }
    return text(out.v);
  }
};

TEST_F(FusedPairs, EveryPairHasACase) {
  std::set<int> covered;
  for (const Case& c : kCases) covered.insert(c.row);
#define F(name, instruction, operator_)
#define G(name, instruction)
#define H(name, first, second) EXPECT_TRUE(covered.count(XOP::name)) << #name " has no case";
#include "fastops.def"
#undef F
#undef G
#undef H
}

TEST_F(FusedPairs, AnswerAsThePlainInstructions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(row_name(c.row));
    std::set<int> fused_made, plain_made;
    std::string fused = run(c, false, &fused_made);
    std::string plain = run(c, true, &plain_made);
    EXPECT_TRUE(fused_made.count(c.row)) << "the pair is not made for " << source_of(c);
    // Loop marks are no replacement of an instruction: plain code keeps them.
    plain_made.erase(XOP::LOOPMARK);
    for (int op : plain_made) ADD_FAILURE() << "plain code holds " << row_name(op);
    EXPECT_EQ(fused, plain) << source_of(c);
  }
}

}  // namespace
