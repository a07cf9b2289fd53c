// The built-in library as seen from C: what its functions leave behind in
// the runtime when a script calls them many times.
#include "unit_fixture.h"

namespace {

class Library : public OskTest {
 protected:
  OSK_module* module = nullptr;

  void TearDown() override {
    if (module) osk_release(module);
    OskTest::TearDown();
  }

  void load(const char* src) {
    module = osk_compile_source(vm, src, static_cast<int>(strlen(src)), 0);
    ASSERT_NE(module, nullptr);
  }

  int run(int n) { return osk_callnf(vm, module, "run", "*i", n); }
};

// Every failed compile reports its error; a script that compiles broken
// text over and over keeps only the reports of the last attempt.
TEST_F(Library, FailedCompilesInALoopKeepOneReport) {
  load("export procedure run(n) { for local i = 1, n try compile(\"local x = ;\"); }");
  ASSERT_EQ(run(1), XNONE);
  size_t once = messages().size();
  ASSERT_GT(once, 0u);
  EXPECT_TRUE(logged(OSK_MSG_ERROR, "Expected an expression!"));
  ASSERT_EQ(run(200), XNONE);
  EXPECT_EQ(messages().size(), once);
}

}  // namespace
