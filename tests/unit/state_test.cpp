// The runtime state: start-up and shut-down, the recovery stack, scratch
// buffers, generated names and the current path.
#include <set>

#include "compiler.h"
#include "unit_fixture.h"

namespace {

using RuntimeState = OskTest;

// A plain open and close prints nothing, and the state points back at the VM that owns it.
TEST(StateLifecycle, NormalRunPrintsNothing) {
  std::string err = stderr_of([] {
    OSK_vm* vm = osk_state_open(0, nullptr);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->state->vm, vm);
    osk_state_close(vm);
  });
  EXPECT_EQ(err, "");
}

// Closing a null VM, or a zeroed VM with no state, returns without doing anything.
TEST(StateLifecycle, CloseWithoutVmOrStateDoesNothing) {
  osk_state_close(nullptr);
  OSK_vm bare{};
  osk_state_close(&bare);
  EXPECT_EQ(osk_version_word(), 0x30600u);
}

// Built-in ids 0 up to CFIRSTFREE-1 match this name list index for index. COBJECT has no ancestor
// (-1), and only the names a script can write get class symbols.
TEST_F(RuntimeState, BuiltinClassesAndTablesExist) {
  const char* const names[] = {
      "nil",       "real",       "integer",    "boolean",    "typeid",     "objref",   "weakref", "value",  "object",
      "class",     "string",     "dstring",    "function",   "module",     "array",    "table",   "vector", "vector_u8",
      "vector_s8", "vector_u16", "vector_s16", "vector_u32", "vector_s32", "vector_f", "vector_d"};
  // The standard modules' classes follow.
  ASSERT_GE(S->class_count, CFIRSTFREE);
  for (int id = 0; id < CFIRSTFREE; id++) {
    OSK_classdef* c = osk_class(vm, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->id, id);
    ASSERT_NE(c->name, nullptr) << id;
    EXPECT_STREQ(c->name->data, names[id]);
  }
  EXPECT_EQ(osk_class(vm, OSK_TREAL)->ancestor, CVALUE);
  EXPECT_EQ(osk_class(vm, CTABLE)->ancestor, COBJECT);
  EXPECT_EQ(osk_class(vm, CVECTOR_F)->ancestor, CVECTOR);
  EXPECT_EQ(osk_class(vm, COBJECT)->ancestor, -1);
  // Class symbols for the names a script can write, none for nil/objref/weakref.
  for (int id : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 23, 24}) EXPECT_NE(S->class_symbols[id], nullptr) << id;
  for (int id : {0, 5, 6}) EXPECT_EQ(S->class_symbols[id], nullptr) << id;
  // Keywords sit in the root namespace in registration order, "exception" last.
  std::vector<std::string> keywords;
  // Keywords are collected in root-namespace order; here "exception" is last, yet in the keyword
  // array it sits at slot 22 (token 283).
  for (OSK_symbol* s = S->root->first_child; s; s = s->next) {
    if (s->kind == SYM_KEYWORD) keywords.push_back(s->name->data);
  }
  ASSERT_EQ(keywords.size(), static_cast<size_t>(KW_COUNT));
  EXPECT_EQ(keywords.front(), "include");
  EXPECT_EQ(keywords.back(), "exception");
  // Their token codes are the language's: 261 up, in slot order.
  for (int i = 0; i < KW_COUNT; i++) {
    ASSERT_NE(S->keywords[i], nullptr) << i;
    EXPECT_EQ(S->keywords[i]->token, 261 + i);
  }
  EXPECT_STREQ(S->keywords[283 - 261]->name->data, "exception");
  EXPECT_STREQ(S->keywords[296 - 261]->name->data, "specified");
  for (int i = 0; i < 8; i++) EXPECT_NE(S->operators[i], nullptr) << i;
  EXPECT_EQ(S->error_module, -1);
  EXPECT_NE(S->modname_table, nullptr);
  EXPECT_NE(S->module_table, nullptr);
}

// path_modules is an array of three strings, the last of them empty.
TEST_F(RuntimeState, PathModulesHoldsTheThreeSearchDirectories) {
  OSK_value v{};
  ASSERT_EQ(osk_table_get_named(S->environment, "path_modules", &v), XNONE);
  ASSERT_EQ(v.type, OSK_TOBJREF);
  ASSERT_EQ(v.object->classid, static_cast<uint32_t>(CARRAY));
  auto* a = static_cast<OSK_array*>(v.object);
  ASSERT_EQ(a->length, 3);
  EXPECT_EQ(text(a->values[0]), ".");
  EXPECT_EQ(text(a->values[1]), "/usr/lib/OSK");
  EXPECT_EQ(text(a->values[2]), "");
}

// osk_raise jumps to the innermost osk_protect, which returns false and pops its point. The outer
// body then continues and can push new points until its own raise ends it, leaving the stack
// empty.
TEST_F(RuntimeState, RaiseLandsOnTheInnermostRecoveryPoint) {
  std::vector<std::string> trail;
  OSK_recovery* outer_top = nullptr;
  bool outer = osk_protect(S, [&] {
    outer_top = S->recovery;
    bool inner = osk_protect(S, [&] {
      trail.push_back("inner");
      osk_raise(S);
      trail.push_back("not reached");
    });
    EXPECT_FALSE(inner);
    EXPECT_EQ(S->recovery, outer_top);  // the inner point is gone
    trail.push_back("after inner");
    bool done = osk_protect(S, [&] { trail.push_back("second inner"); });
    EXPECT_TRUE(done);
    osk_raise(S);
    trail.push_back("not reached either");
  });
  EXPECT_FALSE(outer);
  EXPECT_EQ(S->recovery, nullptr);
  EXPECT_EQ(trail, (std::vector<std::string>{"inner", "after inner", "second inner"}));

  // Logged errors raise too.
  EXPECT_FALSE(osk_protect(S, [&] { osk_log_error(S, "broken %d", 7); }));
  EXPECT_TRUE(logged(OSK_MSG_ERROR, "broken 7"));
  osk_clear_all(S);
}

// A raise with no recovery point aborts, printing the pending log; an extra osk_done call is
// reported first and then aborts the same way.
TEST(StateDeath, RaiseWithoutRecoveryPointAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OSK_vm* vm = osk_state_open(0, nullptr);
        osk_log(vm->state, OSK_MSG_ERROR, "pending");
        osk_raise(vm->state);
      },
      "INTERNAL ERROR: Unhandled compiler exception!\n(.|\n)*\\| ERROR: pending");
  EXPECT_DEATH(
      {
        OSK_vm* vm = osk_state_open(0, nullptr);
        osk_done(vm->state);
      },
      "INTERNAL ERROR: Too many osk_done\\(\\) calls!\nINTERNAL ERROR: Unhandled compiler exception!");
}

// Scratch buffers are handed out in a ring; when all are in use and none has been freed, the next
// request returns the first one again.
TEST_F(RuntimeState, SeventeenthScratchBufferIsTheFirstAgain) {
  std::set<char*> seen;
  char* first = osk_sbuffer_get(S);
  seen.insert(first);
  for (int i = 1; i < OSK_SBUF_COUNT; i++) seen.insert(osk_sbuffer_get(S));
  EXPECT_EQ(seen.size(), static_cast<size_t>(OSK_SBUF_COUNT));
  char* again = osk_sbuffer_get(S);
  EXPECT_EQ(again, first);
  for (char* b : seen) osk_sfree(S, b);
}

// A freed buffer is handed out again before any other.
TEST_F(RuntimeState, ScratchBufferFreeRules) {
  char* a = osk_sbuffer_get(S);
  osk_sfree(S, a);
  EXPECT_EQ(osk_sbuffer_get(S), a);  // freed buffers are reused first

  // A pointer into a buffer is reported and ignored: the buffer stays in use.
  std::string err = stderr_of([&] { osk_sfree(S, a + 1); });
  EXPECT_EQ(err, "INTERNAL ERROR: Someone tried to osk_sfree() part of an sbuffer!\n");
  char* b = osk_sbuffer_get(S);
  EXPECT_NE(b, a);

  // Pointers outside the block are ignored silently, and so is a second free.
  char outside[8];
  // A foreign pointer, a null pointer and a second free of b all leave no trace, and b stays free
  // for the next get.
  err = stderr_of([&] {
    osk_sfree(S, outside);
    osk_sfree(S, nullptr);
    osk_sfree(S, b);
    osk_sfree(S, b);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(osk_sbuffer_get(S), b);
  osk_sfree(S, b);
  osk_sfree(S, a);
}

// All prefixes share one counter. Small values are padded to four digits, so 2 gives "fn0002",
// while 12345 is written unpadded.
TEST_F(RuntimeState, UniqueNamesShareOneCounter) {
  // Start-up may have used a few already (the compiler names things too).
  S->symbol_counter = 0;
  const char* expect[] = {"__sym0000", "__sym0001", "fn0002", "__sym0003"};
  const char* prefix[] = {nullptr, nullptr, "fn", nullptr};
  for (int i = 0; i < 4; i++) {
    char* n = osk_unique_name(vm, prefix[i]);
    EXPECT_STREQ(n, expect[i]);
    osk_sfree(S, n);
  }
  S->symbol_counter = 12345;
  char* n = osk_unique_name(vm, "x");
  EXPECT_STREQ(n, "x12345");
  osk_sfree(S, n);
  // A prefix longer than a scratch buffer is cut, not overflowed.
  std::string longprefix(400, 'p');
  n = osk_unique_name(vm, longprefix.c_str());
  EXPECT_EQ(strlen(n), static_cast<size_t>(OSK_SBUF_SIZE - 1));
  osk_sfree(S, n);
}

// The path starts as "./", and setting it to null brings that default back.
TEST_F(RuntimeState, CurrentPath) {
  EXPECT_STREQ(osk_get_path(vm), "./");
  osk_set_path(vm, "scripts/");
  EXPECT_STREQ(osk_get_path(vm), "scripts/");
  osk_set_path(vm, nullptr);
  EXPECT_STREQ(osk_get_path(vm), "./");
}

}  // namespace
