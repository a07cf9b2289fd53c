// A compile that fails gives back everything it made: the module's symbols
// leave the root namespace and no string stays in use. The sources are the
// fuzzer's findings: each once left something behind.
#include <string>

#include "compiler.h"
#include "unit_fixture.h"

namespace {

class CompilerFailures : public OskTest {
 protected:
  int root_children() const {
    int n = 0;
    for (OSK_symbol* s = S->root->first_child; s; s = s->next) n++;
    return n;
  }
  int strings_in_use() const { return S->classes[CSTRING]->refcount - vm->idle_count; }

  bool compiles(const std::string& source) {
    OSK_module* m = osk_load_source(vm, source.data(), static_cast<int>(source.size()));
    EXPECT_NE(m, nullptr);
    bool ok = osk_protect(S, [&] { osk_compile_module(S, m, 0); });
    osk_release(m);
    osk_clean_modules(vm);
    osk_clear_all(S);
    return ok;
  }
};

TEST_F(CompilerFailures, LeaveNothingBehind) {
  const char* const kSources[] = {
      "module named; local x = 1; y = x;",
      "local f = print; f(1, undeclared);",
      "\"callee text\"(1, undeclared);",
      "local t = table []; t:m(1, undeclared);",
      "local w f(a, b)[c] { return 1; }",
      "local [1];",
      "function g() { local s = \"fresh text\"; return s + undeclared; }",
  };
  compiles("local warm = 1;");
  int symbols = root_children();
  int strings = strings_in_use();
  for (const char* source : kSources) {
    EXPECT_FALSE(compiles(source)) << source;
    EXPECT_EQ(root_children(), symbols) << source;
    EXPECT_LE(strings_in_use(), strings) << source;
  }
}

}  // namespace
