// The VM's own checks against code the compiler never emits: each runs a
// script function whose code has been replaced by a few hand-made
// instructions and must end in an exception code, never in a write past the
// frame or a jump into the middle of an instruction.
#include <cstring>
#include <initializer_list>

#include "opcodes.h"
#include "unit_fixture.h"
#include "vm.h"

namespace {

class VmGuards : public OskTest {
 protected:
  OSK_module* module = nullptr;
  OSK_function* f = nullptr;

  void SetUp() override {
    OskTest::SetUp();
    const char* src = "export function f() { local a, local b, local c = 1, 2, 3; return a + b + c; }";
    module = osk_compile_source(vm, src, static_cast<int>(strlen(src)), 0);
    ASSERT_NE(module, nullptr);
    Owned found;
    ASSERT_EQ(osk_getindex_named(module, "f", found.p()), XNONE);
    f = found.as<OSK_function>();
  }

  void TearDown() override {
    if (module) osk_release(module);
    OskTest::TearDown();
  }

  // Replaces f's code: each instruction is its opcode followed by its
  // operand bytes (16-bit operands low byte first).
  void code(std::initializer_list<std::initializer_list<int>> instructions) {
    std::vector<uint8_t> bytes;
    for (auto ins : instructions) {
      for (int b : ins) bytes.push_back(static_cast<uint8_t>(b));
    }
    auto* c = static_cast<uint8_t*>(osk_realloc(vm, f->code, bytes.size()));
    ASSERT_NE(c, nullptr);
    memcpy(c, bytes.data(), bytes.size());
    f->code = c;
    f->codesize = static_cast<int32_t>(bytes.size());
    f->linecount = 0;         // no source lines for these
    osk_vm_function_free(f);  // the VM decodes the new code on the next call
  }

  int call() {
    int result = 0;
    return osk_callnf(vm, module, "f", "*R", &result);
  }
};

TEST_F(VmGuards, RetryOutsideAnExceptBlockIsRefused) {
  code({{OP::RETRY}, {OP::LDI, 0, 0, 0}, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XBADCONTEXT);
}

TEST_F(VmGuards, CleanAboveTheCountIsRefused) {
  code({{OP::INITI, 0, 1, 0}, {OP::CLEAN, 2}, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XVMCHECK);
}

TEST_F(VmGuards, InitOnAFullCleanupTableIsRefused) {
  ASSERT_EQ(f->cleanup_extra, 0);
  std::initializer_list<int> init = {OP::INITI, 0, 7, 0};
  // Room for 15 entries; the 16th would land in the frame record.
  code({init, init, init, init, init, init, init, init, init, init, init, init, init, init, init, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XNONE);
  // clang-format off
  code({init, init, init, init, init, init, init, init, init, init, init, init, init, init, init, init,
        {OP::RETURNR, 0}});
  // clang-format on
  EXPECT_EQ(call(), XVMCHECK);
}

TEST_F(VmGuards, BytesOutsideTheInstructionSetAreIllegal) {
  code({{OP::ILLEGAL}});
  EXPECT_EQ(call(), XILLEGAL);
  code({{OP::NOP}, {OP::COUNT}});
  EXPECT_EQ(call(), XILLEGAL);
  code({{255}});
  EXPECT_EQ(call(), XILLEGAL);
}

TEST_F(VmGuards, UpvalueWalksStopAtTheBottom) {
  // f is called from the host: no frame of an enclosing function exists.
  code({{OP::GETUVAL, 0, 0, 1}, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XUPVALUE);
  code({{OP::GETUVARGI, 0, 0, 3}, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XUPVALUE);
}

TEST_F(VmGuards, ArgumentWritesAreCheckedAgainstTheCount) {
  code({{OP::LDI, 0, 1, 0}, {OP::SETARGI, 0, 0}, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XHIGHINDEX);
  code({{OP::LDI, 0, 0, 0}, {OP::LDI, 1, 0, 0}, {OP::GETTARGI, 0, 0, 1}, {OP::RETURNR, 0}});
  EXPECT_EQ(call(), XHIGHINDEX);
}

TEST_F(VmGuards, ControlCodesCannotBeThrown) {
  for (int v : {0, 1, 2, 3, 4}) {
    code({{OP::LDI, 0, v, 0}, {OP::THROW, 0}});
    EXPECT_EQ(call(), XBADEXCEPTION) << v;
  }
  code({{OP::LDNIL, 0}, {OP::THROW, 0}});
  EXPECT_EQ(call(), XBADEXCEPTION);
  code({{OP::LDI, 0, 5, 0}, {OP::THROW, 0}});
  EXPECT_EQ(call(), XREFUSE);
}

}  // namespace
