// The native module interface: modules, exported functions and their
// argument counts, the `function` class members, classes and constants,
// element access for native code, and osk_new_sized.
#include "unit_fixture.h"

namespace {

// g_unloads counts unload_cb calls, and g_unload_closing keeps the closing flag of the last call;
// it is -1 before any call.
int g_unloads = 0;
int g_unload_closing = -1;

// Refuses to unload unless the runtime is closing, and checks that it receives the userdata
// pointer that was given to osk_create_module.
int unload_cb(OSK_module*, int closing, void* userdata) {
  g_unloads++;
  g_unload_closing = closing;
  EXPECT_EQ(userdata, &g_unloads);
  return closing ? XNONE : XREFUSE;
}

// Reads argc arguments through osk_arg, turns each into an int32 with osk_value_to_int, and stores
// the sum in the result slot; a real argument is floored first.
int sum_args(OSK_vm* vm) {
  int32_t sum = 0;
  for (int i = 0; i < vm->argc; i++) sum += osk_value_to_int(osk_arg(vm, i));
  *osk_result(vm) = osk_int(sum);
  return XNONE;
}

class Native : public OskTest {
 protected:
  OSK_module* mod = nullptr;
  void SetUp() override {
    OskTest::SetUp();
    g_unloads = 0;
    // Each test starts with a fresh module "testmod" whose userdata is the counter, so unload_cb
    // can check the pointer; the counter is reset just before.
    mod = osk_create_module(vm, "testmod", unload_cb, &g_unloads);
    ASSERT_NE(mod, nullptr);
  }
  void TearDown() override {
    // Tests that take over the module set mod to null so it is not released a second time here.
    if (mod) osk_release(mod);
    OskTest::TearDown();
  }
  // Reads a named member of a function object; r stays zero-initialized when the lookup fails, and
  // the lookup code is returned only when asked for.
  OSK_value member(OSK_function* f, const char* name, int* code = nullptr) {
    OSK_value r{};
    int c = osk_getindex_named(f, name, &r);
    if (code) *code = c;
    return r;
  }
  // Looks an export up by a temporary string key, which is released whether or not the lookup
  // succeeds.
  int export_value_of(const char* name, OSK_value* out) {
    OSK_value k = str(name);
    int code = osk_getindex(mod, &k, out);
    osk_value_release(&k);
    return code;
  }
};

TEST_F(Native, ModuleNamesAndUserData) {
  EXPECT_STREQ(osk_module_name(mod), "testmod");
  // A module made from native code has no file, so its filename is its name.
  EXPECT_STREQ(osk_module_filename(mod), "testmod");
  EXPECT_EQ(osk_module_userdata(mod), &g_unloads);
  Owned a(make(CARRAY));
  // Asking a non-module object for module data gives null userdata and a placeholder name rather
  // than failing.
  EXPECT_EQ(osk_module_userdata(a.obj()), nullptr);
  EXPECT_STREQ(osk_module_name(a.obj()), "<not a module>");
  // The module table knows the module by name.
  OSK_value r{};
  ASSERT_EQ(osk_table_get_named(S->module_table, "testmod", &r), XNONE);
  EXPECT_EQ(r.object, mod);
  char expect[96];
  // The dump contains the address and the current refcount, so the expected text is built at run
  // time.
  snprintf(expect, sizeof expect, "<module 'testmod' (%p; rc: %d)>", static_cast<void*>(mod), mod->refcount);
  char* d = osk_object_dump(mod);
  EXPECT_STREQ(d, expect);
  osk_sfree(S, d);
}

TEST_F(Native, ModulesRefuseToUnloadUntilTheRuntimeCloses) {
  OSK_module* m = mod;
  mod = nullptr;
  // unload_cb answers this first call with closing 0 and XREFUSE, so the module is queued instead
  // of freed.
  osk_release(m);  // the creator lets go; the module waits on the unload queue
  EXPECT_EQ(g_unloads, 1);
  EXPECT_EQ(g_unload_closing, 0);
  EXPECT_EQ(m->queued, 1);
  OSK_vm* v = vm;
  vm = nullptr;
  // Closing the state calls the callback again with closing 1, and it then agrees; the count is at
  // least 2, and the close writes nothing to stderr.
  std::string err = stderr_of([&] { osk_state_close(v); });
  EXPECT_EQ(err, "");
  EXPECT_GE(g_unloads, 2);
  EXPECT_EQ(g_unload_closing, 1);
}

TEST_F(Native, TheUsualUnloadCallbacksWaitForTheClose) {
  OSK_module* m = osk_create_module(vm, "kept", osk_unload_free_at_close, osk_alloc(vm, 64));
  ASSERT_NE(m, nullptr);
  osk_release(m);  // refused: the block stays until the runtime closes and frees it
  EXPECT_EQ(m->queued, 1);
  // osk_unload_at_close refuses while the runtime runs and agrees only when closing.
  EXPECT_EQ(osk_unload_at_close(m, 0, nullptr), XREFUSE);
  EXPECT_EQ(osk_unload_at_close(m, 1, nullptr), XNONE);
}

TEST_F(Native, AModuleThatAgreesIsUnloadedAndLeavesTheModuleTable) {
  // A callback that always agrees lets the release unload the module at once, so its entry leaves
  // the module table.
  OSK_module* m = osk_create_module(
      vm, "transient", [](OSK_module*, int, void*) { return int(XNONE); }, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(osk_export_cfunction(m, 0, "f", 0, 0, 0, sum_args), nullptr);
  OSK_value r{};
  ASSERT_EQ(osk_table_get_named(S->module_table, "transient", &r), XNONE);
  osk_release(m);
  EXPECT_EQ(osk_table_get_named(S->module_table, "transient", &r), XWRONGINDEX);
}

// results must be 0 or 1, and the argument counts must stay below 256; optional and tuple
// arguments exclude each other, and -1 optional arguments with tuples count as both.
TEST_F(Native, ExportingFunctionsChecksTheCounts) {
  const struct {
    int results, reqargs, optargs, tupargs;
    const char* message;
  } bad[] = {
      {2, 0, 0, 0, "Out of range value for 'results'!"},
      {-1, 0, 0, 0, "Out of range value for 'results'!"},
      {0, 256, 0, 0, "Out of range value for 'reqargs'!"},
      {0, 0, 1, 2, "Cannot have both optional and tuple arguments!"},
      {0, 0, -1, 1, "Cannot have both optional and tuple arguments!"},
      {0, 0, 0, 256, "Out of range value for 'tupargs'!"},
      {0, 0, 256, 0, "Out of range value for 'optargs'!"},
  };
  for (auto& b : bad) {
    OSK_function* f = osk_export_cfunction(mod, b.results, "bad", b.reqargs, b.optargs, b.tupargs, sum_args);
    EXPECT_EQ(f, nullptr) << b.message;
    // Each rejection returns null and logs the named ERROR; the log is cleared so the next row's
    // check starts empty.
    EXPECT_TRUE(logged(OSK_MSG_ERROR, b.message)) << b.message;
    osk_clear_all(S);
  }
  OSK_value r{};
  // No rejected call leaves a "bad" export behind.
  EXPECT_EQ(export_value_of("bad", &r), XWRONGINDEX);
}

TEST_F(Native, FunctionMembersAndFlags) {
  const struct {
    const char* name;
    int results, reqargs, optargs, tupargs;
    uint16_t flags;
    int shown_optargs;
  } cases[] = {
      {"proc", 0, 0, 0, 0, OSK_FNATIVE, 0},
      {"func", 1, 2, 0, 0, OSK_FNATIVE | OSK_FARGS | OSK_FRESULT, 0},
      {"any", 1, 1, -1, 0, OSK_FNATIVE | OSK_FARGS | OSK_FRESULT, 255},
      {"tuples", 0, 0, 0, 3, OSK_FNATIVE | OSK_FARGS, 0},
      {"opt", 0, 255, 255, 0, OSK_FNATIVE | OSK_FARGS, 255},
  };
  for (auto& c : cases) {
    OSK_function* f = osk_export_cfunction(mod, c.results, c.name, c.reqargs, c.optargs, c.tupargs, sum_args);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->flags, c.flags) << c.name;
    EXPECT_EQ(f->module, mod);
    EXPECT_EQ(f->refcount, 1) << "the export table holds it";
    EXPECT_EQ(S->log_head, nullptr) << "information messages are removed";

    Owned name(member(f, "name"));
    EXPECT_EQ(text(name.v), c.name);
    Owned m(member(f, "module"));
    EXPECT_EQ(m.obj(), mod);
    const struct {
      const char* member;
      int value;
    } ints[] = {{"results", c.results}, {"reqargs", c.reqargs}, {"optargs", c.shown_optargs}, {"tupargs", c.tupargs}};
    for (auto& i : ints) {
      OSK_value v = member(f, i.member);
      EXPECT_EQ(v.type, OSK_TINTEGER);
      EXPECT_EQ(v.integer, i.value) << c.name << "." << i.member;
    }
    int code = 0;
    member(f, "nonesuch", &code);
    EXPECT_EQ(code, XWRONGINDEX);
    // Functions only have named members, so an integer key is a wrong index.
    OSK_value k = osk_int(0), r{};
    EXPECT_EQ(osk_getindex(f, &k, &r), XWRONGINDEX);

    Owned exported;
    ASSERT_EQ(export_value_of(c.name, exported.p()), XNONE);
    EXPECT_EQ(exported.obj(), f);
  }
}

TEST_F(Native, FunctionTablesExportInOrderAndStopAtAFailure) {
  // Rows give name, results, reqargs, optargs and the function, with an optional tuple count last;
  // OSK_ANYARGS reads back as an optargs of 255.
  const OSK_cfuncdef table[] = {
      {"first", 1, 1, OSK_ANYARGS, sum_args},
      {"pairs", 0, 0, 0, sum_args, 2},
      {"broken", 2, 0, 0, sum_args},
      {"after", 0, 0, 0, sum_args},
  };
  // "broken" asks for 2 results, so the export stops there: the rows before it stay exported, and
  // "after" is never reached.
  EXPECT_FALSE(osk_export_cfunctions(mod, table));
  EXPECT_TRUE(logged(OSK_MSG_ERROR, "Out of range value for 'results'!"));
  osk_clear_all(S);
  Owned first, pairs, missing;
  ASSERT_EQ(export_value_of("first", first.p()), XNONE);
  EXPECT_EQ(member(static_cast<OSK_function*>(first.obj()), "optargs").integer, 255);
  ASSERT_EQ(export_value_of("pairs", pairs.p()), XNONE);
  EXPECT_EQ(member(static_cast<OSK_function*>(pairs.obj()), "tupargs").integer, 2);
  EXPECT_EQ(export_value_of("after", missing.p()), XWRONGINDEX) << "the rows after a failure are not exported";
}

TEST_F(Native, CallingConvention) {
  OSK_function* f = osk_export_cfunction(mod, 1, "sum", 0, -1, 0, sum_args);
  ASSERT_NE(f, nullptr);
  // Arguments lie in vm->heap from argv for argc slots, and the result goes to heap[resv]: 3 + 4 +
  // floor(5.5) gives 12.
  vm->heap[10] = osk_int(3);
  vm->heap[11] = osk_int(4);
  vm->heap[12] = osk_real(5.5);
  vm->argv = 10;
  vm->argc = 3;
  vm->resv = 20;
  ASSERT_EQ(f->native(vm), XNONE);
  EXPECT_EQ(vm->heap[20].integer, 12);
  // The result slot is set back to nil.
  vm->heap[20] = osk_nil();
}

TEST_F(Native, UniqueNamesClassesAndConstants) {
  S->symbol_counter = 41;
  OSK_function* u = osk_export_cfunction_unique(mod, 0, "anon", 0, 0, 0, sum_args);
  ASSERT_NE(u, nullptr);
  // The symbol counter is appended zero-padded to four digits: 41 gives "anon0041".
  EXPECT_STREQ(u->name->data, "anon0041");

  // The next free id: after the built-in classes and the standard modules' ones.
  const int next = S->class_count;
  OSK_classdef* c = osk_export_class(mod, "Widget", COBJECT, nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // A new class takes the id equal to class_count at the time.
  EXPECT_EQ(osk_class_typeid(c), next);
  Owned exported;
  ASSERT_EQ(export_value_of("Widget", exported.p()), XNONE);
  EXPECT_EQ(exported.obj(), c);
  // A second class of the same name is refused and leaves nothing behind.
  std::string err =
      stderr_of([&] { EXPECT_EQ(osk_export_class(mod, "Widget", COBJECT, nullptr, nullptr, nullptr), nullptr); });
  EXPECT_NE(err.find("Class already registered!"), std::string::npos);
  osk_clear_all(S);

  // The constants array ends at the entry with a null name.
  const OSK_constant constants[] = {{"K1", 1}, {"K2", -2}, {nullptr, 0}};
  EXPECT_EQ(osk_export_constants(mod, constants), XNONE);
  EXPECT_EQ(osk_export_real(mod, "PI", 3.25), XNONE);
  EXPECT_EQ(osk_export_string(mod, "TEXT", "hello"), XNONE);
  OSK_value r{};
  ASSERT_EQ(export_value_of("K2", &r), XNONE);
  EXPECT_EQ(r.integer, -2);
  ASSERT_EQ(export_value_of("PI", &r), XNONE);
  EXPECT_EQ(r.real, 3.25);
  EXPECT_STREQ(osk_table_get_string(mod->exports, "TEXT"), "hello");
}

TEST_F(Native, NewSized) {
  const struct {
    int classid, count;
    bool made;
  } cases[] = {{CARRAY, 0, true},  {CARRAY, 5, true},   {CDSTRING, 0, true}, {CDSTRING, 3, true},
               {CTABLE, 2, false}, {CSTRING, 1, false}, {CARRAY, -1, false}};
  for (auto& c : cases) {
    OSK_object* o = osk_new_sized(vm, c.classid, c.count);
    EXPECT_EQ(o != nullptr, c.made) << c.classid << "/" << c.count;
    if (!o) continue;
    Owned keep(osk_objref(o));
    EXPECT_EQ(o->classid, static_cast<uint32_t>(c.classid));
    EXPECT_EQ(osk_length(o), c.count);
    if (c.classid == CARRAY) {
      // New array elements start as nil, and a new dynamic string holds count NUL bytes.
      for (int i = 0; i < c.count; i++) EXPECT_EQ(static_cast<OSK_array*>(o)->values[i].type, OSK_TNIL);
    } else {
      EXPECT_EQ(text(keep.v), std::string(static_cast<size_t>(c.count), '\0'));
    }
  }
}

TEST_F(Native, ValueTextAndRawData) {
  Owned s(str("txt")), d(dstr("dyn")), a(make(CARRAY, {osk_int(1)})), t(make(CTABLE));
  OSK_value broken{};
  broken.type = 12;
  const struct {
    OSK_value v;
    const char* text;
  } cases[] = {{osk_nil(), "nil"},    {osk_bool(true), "true"}, {osk_bool(false), "false"},
               {osk_int(1), nullptr}, {osk_real(1), nullptr},   {s.v, "txt"},
               {d.v, "dyn"},          {a.v, nullptr},           {broken, "<BROKEN VALUE>"}};
  for (auto& c : cases) {
    const char* got = osk_value_text(&c.v);
    if (c.text) {
      EXPECT_STREQ(got, c.text);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  EXPECT_EQ(osk_raw_data(s.obj()), s.as<OSK_string>()->data);
  EXPECT_EQ(osk_raw_data(d.obj()), d.as<OSK_dstring>()->buffer);
  EXPECT_EQ(osk_raw_data(a.obj()), a.as<OSK_array>()->values);
  // A table has no raw data block and a length of 0; a class object has no LENGTH metamethod, so
  // its length is -1.
  EXPECT_EQ(osk_raw_data(t.obj()), nullptr);
  EXPECT_EQ(osk_length(t.obj()), 0);
  EXPECT_EQ(osk_length(osk_class(vm, CARRAY)), -1) << "no LENGTH metamethod";
}

TEST_F(Native, TextBytesOfStringsAndDstrings) {
  Owned s(str(std::string("a\0b", 3))), d(dstr("dyn")), a(make(CARRAY, {osk_int(1)}));
  const char* bytes = nullptr;
  int32_t n = -1;
  ASSERT_TRUE(osk_text_bytes(&s.v, &bytes, &n));
  // The length comes back separately, so the embedded NUL is kept.
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)), std::string("a\0b", 3));
  ASSERT_TRUE(osk_text_bytes(&d.v, &bytes, &n));
  EXPECT_EQ(bytes, d.as<OSK_dstring>()->buffer);
  EXPECT_EQ(n, 3);
  OSK_value weak = d.v;
  weak.type = OSK_TWEAKREF;  // read as the object it names, never registered
  weak.index = -1;
  // An unregistered weak value is read through to the object it names.
  EXPECT_TRUE(osk_text_bytes(&weak, &bytes, &n));
  OSK_value broken{};
  broken.type = 12;
  // Arrays, numbers, nil and broken values have no text bytes.
  for (OSK_value v : {a.v, osk_int(65), osk_nil(), broken}) EXPECT_FALSE(osk_text_bytes(&v, &bytes, &n)) << v.type;
}

TEST_F(Native, ElementAccessForNativeCode) {
  Owned t(make(CTABLE));
  OSK_value v = osk_int(5), r{};
  EXPECT_EQ(osk_setindex_named(t.obj(), "five", &v), XNONE);
  EXPECT_EQ(osk_getindex_named(t.obj(), "five", &r), XNONE);
  EXPECT_EQ(r.integer, 5);
  EXPECT_EQ(osk_delete_named(t.obj(), "five"), XNONE);
  // Deleting a key that is already gone is a wrong index.
  EXPECT_EQ(osk_delete_named(t.obj(), "five"), XWRONGINDEX);

  Owned a(make(CARRAY));
  // Setting index 3 of the empty array makes its length 4, the insert at 0 makes it 5, and
  // deleting the range leaves 3.
  EXPECT_EQ(osk_setindex_integer(a.obj(), 3, &v), XNONE);
  EXPECT_EQ(osk_getindex_integer(a.obj(), 3, &r), XNONE);
  EXPECT_EQ(r.integer, 5);
  OSK_value zero = osk_int(0);
  EXPECT_EQ(osk_insert(a.obj(), &zero, &v), XNONE);
  EXPECT_EQ(osk_delete_range(a.obj(), 0, 2), XNONE);
  EXPECT_EQ(osk_length(a.obj()), 3);
  // A null key deletes every element.
  EXPECT_EQ(osk_delete(a.obj(), nullptr), XNONE);
  EXPECT_EQ(osk_length(a.obj()), 0);
}

}  // namespace
