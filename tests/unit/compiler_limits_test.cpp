// What one function or module can hold: sources generated here, too large
// to keep as script files. One step below each limit compiles; the limit
// itself fails with its message at the statement that crosses it.
#include <string>

#include "compiler.h"
#include "unit_fixture.h"

namespace {

class CompilerLimits : public OskTest {
 protected:
  // Compiles a source as a module; answers whether it compiled. The last
  // message logged (without its first line, which names the module by its
  // address) goes to last_message, and the log is cleared.
  bool compiles(const std::string& source, int* framesize = nullptr) {
    OSK_module* m = osk_load_source(vm, source.data(), static_cast<int>(source.size()));
    EXPECT_NE(m, nullptr);
    bool ok = osk_protect(S, [&] { osk_compile_module(S, m, 0); });
    if (ok && framesize) {
      OSK_value f{};
      EXPECT_EQ(osk_table_get_named(m->exports, "f", &f), XNONE);
      *framesize = static_cast<OSK_function*>(f.object)->framesize;
    }
    osk_release(m);
    last_message.clear();
    if (S->log_tail) {
      std::string text(S->log_tail->text, static_cast<size_t>(S->log_tail->length));
      last_message = text.substr(text.find('\n') + 1);
    }
    osk_clear_all(S);
    return ok;
  }
  std::string last_message;
};

// A function f of n copies of the line, each with # replaced by its number.
std::string function_of(int n, const std::string& line) {
  std::string s = "export function f() {\n";
  for (int i = 0; i < n; i++) {
    std::string l = line;
    for (size_t p; (p = l.find('#')) != std::string::npos;) l.replace(p, 1, std::to_string(i));
    s += l + "\n";
  }
  return s + "return 0; }\n";
}

std::string names(const char* prefix, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::string(prefix) + std::to_string(i);
  return s;
}

TEST_F(CompilerLimits, RegistersEndAt253WithFramesizeAt255) {
  // Each initialisation needs one temporary beside the variables.
  int framesize = 0;
  EXPECT_TRUE(compiles(function_of(253, "local v# = #;"), &framesize)) << last_message;
  EXPECT_EQ(framesize, 255);
  EXPECT_FALSE(compiles(function_of(254, "local v# = #;")));
  EXPECT_EQ(last_message,
            "  at line 255, in columns 13..18:\n"
            "Function needs too many registers! (At most 254 variables and temporaries.)");
}

TEST_F(CompilerLimits, ConstantsEndAt65536) {
  EXPECT_TRUE(compiles("static s;\n" + function_of(65536, "s = \"k#\";"))) << last_message;
  EXPECT_FALSE(compiles("static s;\n" + function_of(65537, "s = \"k#\";")));
  EXPECT_EQ(last_message,
            "  at line 65539, in columns 4..14:\n"
            "Too many constants in one function! (At most 65536.)");
}

TEST_F(CompilerLimits, ArgumentCountsFitTheirBytes) {
  struct Case {
    std::string header;
    std::string message;  // empty: compiles
  } cases[] = {
      {"(" + names("a", 255) + ")", ""},
      {"(" + names("a", 256) + ")", "Too many required arguments! (At most 255.)"},
      {"(a)[" + names("o", 254) + "]", ""},
      {"(a)[" + names("o", 255) + "]", "Too many optional arguments! (At most 254.)"},
      {"(" + names("a", 250) + ")[" + names("o", 6) + "]", ""},
      {"(" + names("a", 250) + ")[" + names("o", 7) + "]", "Too many optional arguments! (At most 6.)"},
      {"(a)<" + names("t", 255) + ">", ""},
      {"(a)<" + names("t", 256) + ">", "Too many tuple arguments! (At most 255.)"},
  };
  for (const Case& c : cases) {
    bool ok = compiles("export function f" + c.header + " { return 0; }\n");
    EXPECT_EQ(ok, c.message.empty()) << c.header.substr(0, 12) << ": " << last_message;
    if (!ok) {
      EXPECT_NE(last_message.find(c.message), std::string::npos) << last_message;
    }
  }
}

TEST_F(CompilerLimits, JumpsLongerThan32KBAreInternalErrors) {
  // 9 bytes of code each: BOPI and ASSIGN.
  auto skipped = [](int n) {
    std::string s = "local x = 0;\nif (x) {\n";
    for (int i = 0; i < n; i++) s += "x = x + 1;\n";
    return s + "}\n";
  };
  EXPECT_TRUE(compiles(skipped(3600))) << last_message;
  // Internal errors are echoed at once.
  std::string err = stderr_of([&] { EXPECT_FALSE(compiles(skipped(3700))); });
  EXPECT_NE(err.find("*** INTERNAL ERROR: Relative jump out of range!"), std::string::npos) << err;
}

}  // namespace
