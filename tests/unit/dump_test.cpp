// Printed forms of values and objects, quoting, and type names.
#include <cmath>

#include "unit_fixture.h"

namespace {

// Fixture that turns values into their printed form and formats addresses the way the dump does.
class Dump : public OskTest {
 protected:
  std::string dump(const OSK_value& v) {
    // The dump comes back in a buffer the caller must hand back with osk_sfree; it is copied
    // first.
    const char* d = osk_value_dump(vm, &v);
    std::string out = d;
    osk_sfree(S, d);
    return out;
  }
  static std::string ptr(const void* p) {
    char b[32];
    // %p matches the address format inside the dumps.
    snprintf(b, sizeof b, "%p", p);
    return b;
  }
};

TEST_F(Dump, SimpleValues) {
  // A value whose type field is not a known type prints as an internal error instead of crashing.
  OSK_value broken{};
  broken.type = 9;
  const struct {
    OSK_value v;
    const char* text;
  } cases[] = {
      {osk_nil(), "<nil>"},
      {osk_int(255), "255 (0xff)"},
      {osk_int(-1), "-1 (0xffffffff)"},
      {osk_real(0.1), "0.1"},
      {osk_real(1.0 / 3.0), "0.3333333333"},
      {osk_real(1e300), "1e+300"},
      {osk_real(-INFINITY), "-inf"},
      {osk_bool(true), "true"},
      {osk_bool(false), "false"},
      {osk_typeid(CARRAY), "<typeid array>"},
      {osk_typeid(1000), "<typeid <ILLEGAL TYPE>>"},
      {broken, "<internal error: undef value type>"},
  };
  for (auto& c : cases) EXPECT_EQ(dump(c.v), c.text);
}

TEST_F(Dump, Objects) {
  Owned s(str("a\nb\tc"));
  auto* so = s.as<OSK_string>();
  char hash[16];
  snprintf(hash, sizeof hash, "%x", so->string_hash);
  // A string dump escapes control characters and shows its address, hash in hex and reference
  // count.
  EXPECT_EQ(dump(s.v), "<string \"a\\nb\\tc\" (" + ptr(so) + "; " + hash + "; rc: 1)>");

  Owned d(dstr("x\"y"));
  // A dstring dump shows no hash and leaves the inner quote unescaped.
  EXPECT_EQ(dump(d.v), "<dstring \"x\"y\" (" + ptr(d.obj()) + "; rc: 1)>");

  Owned a(make(CARRAY, {osk_int(1), osk_int(2)}));
  EXPECT_EQ(dump(a.v), "<array of 2 values (" + ptr(a.obj()) + "; rc: 1)>");
  Owned t(make(CTABLE));
  EXPECT_EQ(dump(t.v), "<table of 0 entries (" + ptr(t.obj()) + "; rc: 1)>");

  OSK_classdef* ac = osk_class(vm, CARRAY);
  // The class's count is read live, since the runtime holds its own references to it.
  EXPECT_EQ(dump(osk_objref(ac)), "<class 'array' (" + ptr(ac) + "; rc: " + std::to_string(ac->refcount) + ")>");

  const struct {
    int id;
    const char* name;
  } bases[] = {{CVALUE, "value"}, {COBJECT, "object"}, {CVECTOR, "vector"}};
  for (auto& b : bases) {
    Owned v(osk_objref(osk_object_alloc(vm, sizeof(OSK_object), b.id)));
    EXPECT_EQ(dump(v.v), std::string("<virtual base class '") + b.name + "' (" + ptr(v.obj()) + "; rc: 1)>");
  }

  OSK_module* m = osk_module_make(vm);
  ASSERT_NE(m, nullptr);
  Owned mod(osk_objref(m));
  EXPECT_EQ(dump(mod.v), "<module '<unnamed>' (" + ptr(m) + "; rc: 1)>");
  OSK_table* exports = m->exports;
  // Without an exports table the module's name cannot be read; it is put back before the module is
  // released.
  m->exports = nullptr;
  EXPECT_EQ(dump(mod.v), "<module '<cannot get name>' (" + ptr(m) + "; rc: 1)>");
  m->exports = exports;
  OSK_function* f = osk_export_cfunction(m, 0, "fn", 0, 0, 0, [](OSK_vm*) { return 0; });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dump(osk_objref(f)), "<function 'fn' (" + ptr(f) + "; rc: 1)>");

  // A weak reference prints as its target.
  OSK_value w = a.v;
  w.type = OSK_TWEAKREF;
  EXPECT_EQ(dump(w), dump(a.v));
}

TEST_F(Dump, Quoting) {
  const struct {
    std::string in;
    int room;
    const char* out;
  } cases[] = {
      {"plain", 256, "\"plain\""},
      {"\a\b\t\n\v\f\r\\", 256, "\"\\a\\b\\t\\n\\v\\f\\r\\\\\""},
      {std::string("\x01\x1f x", 4), 256, "\"\\?\\? x\""},
      {std::string("ab\0cd", 5), 256, "\"ab\""},  // a zero byte ends the text
      {"abcdefghijklmnop", 10, "\"abcdefg\""},    // cut to fit the room
      {"abcdef\n", 10, "\"abcdef\""},             // an escape is never split
      {"abc", 2, ""},
  };
  for (auto& c : cases) {
    char buf[256];
    // Filling with 'Z' makes a missing terminator show up as trailing garbage.
    memset(buf, 'Z', sizeof buf);
    osk_quote(buf, c.room, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_STREQ(buf, c.out) << c.in;
    // Whatever is cut, the output plus its zero fits in the room given.
    EXPECT_LT(strlen(buf), static_cast<size_t>(c.room));
  }
  // The length given bounds the text too.
  char buf[32];
  osk_quote(buf, sizeof buf, "abcdef", 3);
  EXPECT_STREQ(buf, "\"abc\"");
}

TEST_F(Dump, LongTextsStayInsideTheBuffer) {
  std::string long_text(1000, 'q');
  std::string long_name(300, 'N');
  Owned s(str(long_text));
  // Each newline escapes to two characters, doubling the text's quoted length.
  Owned d(dstr(std::string(1000, '\n')));
  OSK_classdef* c = nullptr;
  ASSERT_TRUE(
      osk_protect(S, [&] { c = osk_register_class(vm, -1, long_name.c_str(), COBJECT, nullptr, nullptr, nullptr); }));
  Owned o(osk_objref(osk_object_alloc(vm, sizeof(OSK_object), c->id)));
  // The null entry stands for dumping the class itself with its 300-character name.
  for (OSK_value* v : {s.p(), d.p(), o.p(), static_cast<OSK_value*>(nullptr)}) {
    std::string out = v ? dump(*v) : dump(osk_objref(c));
    EXPECT_LE(out.size(), static_cast<size_t>(OSK_SBUF_SIZE - 1));
    EXPECT_GT(out.size(), 100u);
  }
  // Strings and dstrings cut the quoted text so that the dump keeps its end.
  EXPECT_EQ(dump(s.v).substr(dump(s.v).size() - 9), "; rc: 1)>");
  EXPECT_EQ(dump(d.v).substr(dump(d.v).size() - 9), "; rc: 1)>");
  // The type name itself is never cut, only the dump.
  EXPECT_EQ(osk_typename(vm, c->id), long_name);
}

TEST_F(Dump, TypeNames) {
  OSK_classdef* unnamed = nullptr;
  ASSERT_TRUE(
      osk_protect(S, [&] { unnamed = osk_register_class(vm, -1, nullptr, COBJECT, nullptr, nullptr, nullptr); }));
  const struct {
    int id;
    const char* name;
  } cases[] = {{0, "nil"},
               {6, "weakref"},
               {9, "class"},
               {24, "vector_d"},
               {unnamed->id, "<UNNAMED TYPE>"},
               {unnamed->id + 1, "<ILLEGAL TYPE>"},
               {-5, "<ILLEGAL TYPE>"}};
  // An id one past the last registered class and a negative id both print as illegal.
  for (auto& c : cases) EXPECT_STREQ(osk_typename(vm, c.id), c.name) << c.id;
}

}  // namespace
