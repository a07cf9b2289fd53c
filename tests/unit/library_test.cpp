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

  // The bytes of text the log holds.
  size_t log_text() const {
    size_t n = 0;
    for (auto& [type, text] : messages()) n += text.size();
    return n;
  }
};

// Every failed compile reports its error, once, when it fails, and a compile
// warning stays in the log until the host clears it. A script that compiles
// such text over and over keeps the newest reports, but the log does not
// grow with the number of attempts: neither within one run (the call
// interface clears errors when it starts) nor across runs (it leaves
// warnings alone).
TEST_F(Library, CompilesInALoopKeepTheLogBounded) {
  // Each report names the undeclared 1024-character variable.
  load(
      "export procedure run(n) { local s = \"v\"; for local i = 1, 10 s = s + s;"
      " for local i = 1, n try compile(s + \" = 1;\"); }");
  stderr_of([&] { ASSERT_EQ(run(1), XNONE); });
  size_t once = log_text();
  std::string reports = stderr_of([&] { ASSERT_EQ(run(2000), XNONE); });
  size_t shown = 0;
  for (size_t p = reports.find("v' not declared"); p != std::string::npos; p = reports.find("v' not declared", p + 1)) {
    shown++;
  }
  EXPECT_EQ(shown, 2000u);
  EXPECT_LT(log_text(), 2000 * once / 2);
  EXPECT_TRUE(logged(OSK_MSG_ERROR, "v' not declared in the current scope!"));
  osk_release(module);

  load("export procedure run(n) { for local i = 1, n compile(\"local s = \\\"a\\\" \\\"b\\\";\"); }");
  size_t before = 0;
  size_t now = 0;
  int rounds = 0;
  do {
    ASSERT_EQ(run(1000), XNONE);
    before = now;
    now = log_text();
  } while (now != before && ++rounds < 40);
  EXPECT_EQ(now, before) << "the log grows with every run";
  EXPECT_GT(rounds, 1);
  EXPECT_TRUE(logged(OSK_MSG_WARNING, "C style string continuation with no newline!"));
}

}  // namespace
