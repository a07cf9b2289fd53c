// The message log: types and prefixes, continuations, the immediate echo of
// internal and fatal errors, the printed box, clearing, exception names.
#include "unit_fixture.h"

namespace {

// The frame of the printed box: every box opens with kTop and closes with kBottom, and kSep goes
// between two messages, never before the first or after the last.
const std::string kTop = ".--------------------------------------------------- -- -- - - -  -  -\n";
const std::string kBottom = "'--------------------------------------------------- -- -- - - -  -  -\n";
const std::string kSep = "|--- -- - - -  -  -\n";
// The rule that opens and closes the report request added by the raising log calls; the tests
// search for it rather than spell out the whole text.
const std::string kDashes = "------------------------------------";

class Messages : public OskTest {
 protected:
  // Captures what osk_perror writes; verbose 0 prints nothing for an empty log and leaves out
  // messages already shown, while verbose 1 prints the "All is well" box for an empty log and also
  // repeats shown messages.
  std::string box(int verbose = 0) {
    return stderr_of([&] { osk_perror(vm, verbose); });
  }
};

// Types 0 to 9 each have a fixed prefix, and 0, 3 and 6 have none; any other type, here 10 and -3,
// gets the illegal-type marker with no space before the text.
TEST_F(Messages, EveryTypePrintsItsPrefix) {
  const struct {
    int type;
    const char* line;
  } cases[] = {
      {0, "| m0\n"},
      {1, "| WARNING: m1\n"},
      {2, "| ERROR: m2\n"},
      {3, "| m3\n"},
      {4, "| VM WARNING: m4\n"},
      {5, "| VM ERROR: m5\n"},
      {6, "| m6\n"},
      {7, "| INTERNAL ERROR: m7\n"},
      {8, "| SYSTEM ERROR: m8\n"},
      {9, "| FATAL ERROR: m9\n"},
      {10, "| <ILLEGAL MESSAGE TYPE>m10\n"},
      {-3, "| <ILLEGAL MESSAGE TYPE>m-3\n"},
  };
  for (auto& c : cases) {
    // Types 7 and 9 are also echoed at once, so the echo is captured to keep it out of the test
    // output.
    stderr_of([&] { osk_log(S, c.type, "m%d", c.type); });
    EXPECT_EQ(box(), kTop + c.line + kBottom) << "type " << c.type;
    // The log is cleared on each pass, so each box holds exactly one message.
    osk_clear_all(S);
  }
}

TEST_F(Messages, BoxLayoutByteForByte) {
  EXPECT_EQ(box(0), "");
  EXPECT_EQ(box(1), kTop + "| OSK says: \"All is well! No errors, no warnings.\"\n" + kBottom);

  // Each non-empty line becomes its own prefixed row; the blank line and the trailing newline add
  // no rows, so this text gives exactly two ERROR rows.
  osk_log(S, OSK_MSG_ERROR, "first line\n\nsecond line\n");
  osk_log(S, OSK_MSG_VMWARNING, "careful");
  osk_log(S, OSK_MSG_INFO, "note");
  EXPECT_EQ(box(0), kTop + "| ERROR: first line\n| ERROR: second line\n" + kSep + "| VM WARNING: careful\n" + kSep +
                        "| note\n" + kBottom);
  // Nothing here has been shown yet, so both verbosities print the same box, and the second call
  // still finds the messages.
  EXPECT_EQ(box(0), box(1)) << "printing does not clear";

  EXPECT_EQ(stderr_of([] { osk_perror(nullptr, 1); }), "osk_perror(): No VM! Can't print anything!\n");
  // A zero-initialized vm has no state, which osk_perror reports instead of printing a box.
  OSK_vm bare{};
  EXPECT_EQ(stderr_of([&] { osk_perror(&bare, 1); }), "osk_perror(): No state! Can't print anything!\n");
}

TEST_F(Messages, ContinuationsExtendTheLastMessage) {
  osk_log(S, OSK_MSG_ERROR, "abc");
  // APPEND joins text straight onto the last message, while APPENDLINE starts a new line first:
  // "abc"+"def" gives "abcdef", then "\nghi", then the explicit "\n", so "jkl" needs no newline of
  // its own.
  osk_log(S, OSK_MSG_APPEND, "def");
  osk_log(S, OSK_MSG_APPENDLINE, "ghi");
  osk_log(S, OSK_MSG_APPEND, "\n");
  osk_log(S, OSK_MSG_APPENDLINE, "jkl");  // already at a line start: no empty line
  auto log = messages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, OSK_MSG_ERROR);
  EXPECT_EQ(log[0].second, "abcdef\nghi\njkl");
  EXPECT_EQ(box(), kTop + "| ERROR: abcdef\n| ERROR: ghi\n| ERROR: jkl\n" + kBottom);

  // Continuations of an internal error are not echoed again.
  std::string err = stderr_of([&] {
    osk_log(S, OSK_MSG_INTERNAL, "boom");
    osk_log(S, OSK_MSG_APPENDLINE, "more");
  });
  // Only the text of the first call is echoed; "more" is stored in the message but never reaches
  // stderr.
  EXPECT_EQ(err, "*** INTERNAL ERROR: boom\n");
  EXPECT_EQ(messages().back().second, "boom\nmore");
}

TEST_F(Messages, ContinuationWithEmptyLogBecomesAnError) {
  for (int type : {OSK_MSG_APPEND, OSK_MSG_APPENDLINE}) {
    // With nothing to extend, the call first logs an echoed internal error and then stores the
    // text as a new ERROR message, which gives two entries.
    std::string err = stderr_of([&] { osk_log(S, type, "orphan %s", "text"); });
    EXPECT_EQ(err, "*** INTERNAL ERROR: (Tried to append to non-existent error/warning message!)\n");
    auto log = messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], std::make_pair(int(OSK_MSG_INTERNAL),
                                     std::string("(Tried to append to non-existent error/warning message!)")));
    EXPECT_EQ(log[1], std::make_pair(int(OSK_MSG_ERROR), std::string("orphan text")));
    osk_clear_all(S);
  }
}

// An echo writes one "*** " row for each non-empty line; errors of the other types are only
// stored.
TEST_F(Messages, InternalAndFatalErrorsAreEchoedAtOnce) {
  const struct {
    int type;
    const char* text;
    const char* echo;
  } cases[] = {
      {OSK_MSG_INTERNAL, "two\nlines\n", "*** INTERNAL ERROR: two\n*** INTERNAL ERROR: lines\n"},
      {OSK_MSG_INTERNAL, "\nskips empty\n\n", "*** INTERNAL ERROR: skips empty\n"},
      {OSK_MSG_FATAL, "gone", "*** FATAL ERROR: gone\n"},
      {OSK_MSG_ERROR, "quiet", ""},
      {OSK_MSG_SYSTEM, "quiet", ""},
      {OSK_MSG_VMERROR, "quiet", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(stderr_of([&] { osk_log(S, c.type, "%s", c.text); }), c.echo) << c.text;
  }
  osk_clear_all(S);
}

// The raising variants return through osk_protect with false and add a second message, the report
// request.
TEST_F(Messages, RaisingVariantsAddTheReportRequest) {
  std::string err;
  bool ok = true;
  err = stderr_of([&] { ok = osk_protect(S, [&] { osk_log_internal(S, "bad %s", "thing"); }); });
  EXPECT_FALSE(ok);
  // Both messages are internal, so each line of both is echoed: first the text, then the
  // dash-framed request.
  EXPECT_EQ(err, "*** INTERNAL ERROR: bad thing\n*** INTERNAL ERROR: " + kDashes +
                     "\n*** INTERNAL ERROR: Please send a detailed description of\n"
                     "*** INTERNAL ERROR: what happened to the author of OSK.\n*** INTERNAL ERROR: " +
                     kDashes + "\n");
  auto log = messages();
  ASSERT_EQ(log.size(), 2u);
  // The request is a message of its own whose text opens with the dash rule.
  EXPECT_EQ(log[1].second.substr(0, kDashes.size() + 1), kDashes + "\n");

  osk_clear_all(S);
  err = stderr_of([&] { ok = osk_protect(S, [&] { osk_log_system(S, "no memory"); }); });
  EXPECT_FALSE(ok);
  // System errors are never echoed, even when they raise; their request text starts with a hint
  // about low resources.
  EXPECT_EQ(err, "");
  log = messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(int(OSK_MSG_SYSTEM), std::string("no memory")));
  EXPECT_EQ(
      log[1].second.rfind(kDashes + "\nThis is probably a result of system\nresources going low. If that's not a\n"
                                    "likely cause, please send a detailed\nbug report",
                          0),
      0u);
  osk_clear_all(S);
}

// Message records that cannot be allocated: the next `g_log_failures`
// allocations of the log fail.
int g_log_failures = 0;
// Holds the real allocator, so failing_log_alloc can hand requests on once its failure budget is
// spent.
OSK_alloc_fn g_log_alloc = nullptr;
// Fails while g_log_failures is positive and counts it down; with a budget of 1 only the first
// allocation fails, and with 1000 every allocation made during the compile fails.
void* failing_log_alloc(OSK_vm* vm, size_t n) {
  if (g_log_failures > 0) {
    g_log_failures--;
    return nullptr;
  }
  return g_log_alloc(vm, n);
}

TEST_F(Messages, APositionedErrorWhoseHeaderIsLostStandsAlone) {
  const char source[] = "x = ;\n";
  osk_log(S, OSK_MSG_WARNING, "earlier");
  // Allocations of the log go through S->allocator, so swapping the function here makes them fail;
  // it is restored before the final clear.
  g_log_alloc = S->allocator.alloc;
  S->allocator.alloc = failing_log_alloc;
  for (int failures : {1, 1000}) {
    g_log_failures = failures;
    // The length leaves out the terminating NUL, so 6 bytes are compiled.
    std::string err = stderr_of([&] { EXPECT_EQ(osk_compile_source(vm, source, sizeof source - 1, 0), nullptr); });
    EXPECT_NE(err.find("FATAL ERROR: Could not log error/warning message!\n"), std::string::npos) << err;
    auto log = messages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], std::make_pair(int(OSK_MSG_WARNING), std::string("earlier")));
    // With a single failure only the positional header is lost, and the error text is logged as a
    // plain ERROR with no "In module" line.
    if (failures == 1) {
      // The header is gone; the error text is a message of its own.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[1].first, OSK_MSG_ERROR);
      EXPECT_EQ(log[1].second.find("In module"), std::string::npos) << log[1].second;
    }
    // clear_errors keeps warnings, so "earlier" is still log[0] on the second pass.
    osk_clear_errors(S);
  }
  S->allocator.alloc = g_log_alloc;
  osk_clear_all(S);
}

// A failed compile shows the log at once, because its caller may recover
// and go on. The log keeps the messages: the verbose print is still the
// whole record, while the host's plain print leaves out what was shown.
TEST_F(Messages, AFailedCompileShowsTheLogOnce) {
  osk_log(S, OSK_MSG_WARNING, "earlier");
  const char source[] = "local s = \"abc";
  std::string shown = stderr_of([&] { EXPECT_EQ(osk_compile_source(vm, source, sizeof source - 1, 0), nullptr); });
  // rfind(..., 0) == 0 checks that the text starts with this: the earlier warning comes first in
  // the same box as the compile error.
  EXPECT_EQ(shown.rfind(kTop + "| WARNING: earlier\n" + kSep + "| ERROR: In module", 0), 0u) << shown;
  EXPECT_NE(shown.find("| ERROR: End of file inside string literal!\n" + kBottom), std::string::npos) << shown;
  // A search for kTop from offset 1 finds no second box in the output.
  EXPECT_EQ(shown.find(kTop, 1), std::string::npos) << "one box";

  auto log = messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(int(OSK_MSG_WARNING), std::string("earlier")));
  EXPECT_EQ(log[1].first, OSK_MSG_ERROR);
  // The compile marked every message as shown, so the plain print is empty while the verbose print
  // repeats the shown box exactly.
  EXPECT_EQ(box(0), "");
  EXPECT_EQ(box(1), shown);

  // A shown message that grows is shown again, whole; new ones are shown.
  osk_log(S, OSK_MSG_APPENDLINE, "more");
  osk_log(S, OSK_MSG_ERROR, "later");
  // The grown compile error is printed again whole, and the new error follows it, but the
  // untouched warning stays hidden.
  std::string next = box(0);
  EXPECT_EQ(next.find("earlier"), std::string::npos) << next;
  EXPECT_NE(next.find("| ERROR: In module"), std::string::npos) << next;
  EXPECT_NE(next.find("| ERROR: End of file inside string literal!\n| ERROR: more\n" + kSep + "| ERROR: later\n"),
            std::string::npos)
      << next;
  osk_clear_all(S);
}

TEST_F(Messages, WithoutStateTheTextGoesStraightToStderr) {
  EXPECT_EQ(stderr_of([] { osk_log(nullptr, OSK_MSG_ERROR, "x=%d", 1); }), "(no state) ERROR: x=1\n");
  EXPECT_EQ(stderr_of([] { osk_log(nullptr, OSK_MSG_INFO, "plain"); }), "(no state) plain\n");
  // Without state no prefix is added for continuations: APPEND writes the text as is, and
  // APPENDLINE writes a newline first.
  EXPECT_EQ(stderr_of([] { osk_log(nullptr, OSK_MSG_APPEND, "as is"); }), "as is");
  EXPECT_EQ(stderr_of([] { osk_log(nullptr, OSK_MSG_APPENDLINE, "next"); }), "\nnext");
}

TEST_F(Messages, LongMessagesGrow) {
  // 5000 bytes per call; the stored message grows to 10003 bytes ("x" times 10000 plus "|42").
  std::string big(5000, 'x');
  osk_log(S, OSK_MSG_WARNING, "%s", big.c_str());
  osk_log(S, OSK_MSG_APPEND, "%s|%d", big.c_str(), 42);
  EXPECT_EQ(messages().back().second, big + big + "|42");
  osk_clear_all(S);
}

TEST_F(Messages, ClearOperationsPickByType) {
  stderr_of([&] {
    // Types 7 and 9 echo at once, so stderr is captured.
    for (int t = 0; t <= 9; t++) osk_log(S, t, "t%d", t);
  });
  auto types = [&] {
    std::vector<int> v;
    for (auto& m : messages()) v.push_back(m.first);
    return v;
  };
  osk_clear_info(S);
  // clear_info removes only type 0.
  EXPECT_EQ(types(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  osk_clear_errors(S);
  // clear_errors removes types 2, 3 and 5 to 9, which leaves the warnings 1 and 4.
  EXPECT_EQ(types(), (std::vector<int>{1, 4}));
  osk_log(S, OSK_MSG_ERROR, "again");
  osk_clear_warnings(S);
  // clear_warnings removes 1 and 4 and leaves the fresh ERROR.
  EXPECT_EQ(types(), (std::vector<int>{2}));
  osk_clear_errors(S);
  // An empty log has both ends null.
  EXPECT_EQ(S->log_head, nullptr);
  EXPECT_EQ(S->log_tail, nullptr);
}

TEST(ExceptionNames, CodesAndOutOfRange) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "XNONE"},        {5, "XREFUSE"},    {12, "XNOTIMPLEMENTED"}, {39, "XNEEDEVEN"},
               {45, "XWRONGINDEX"}, {55, "XMEMORY"},   {85, "XMODULEINIT"},     {86, "XCANTSETMETHOD"},
               {87, "<unknown>"},   {-1, "<unknown>"}, {1000, "<unknown>"}};
  for (auto& c : cases) EXPECT_STREQ(osk_exception_name(c.code), c.name) << c.code;
  EXPECT_STREQ(osk_metamethod_name(0), "GETINDEX");
  EXPECT_STREQ(osk_metamethod_name(21), "IPADD");
  EXPECT_STREQ(osk_metamethod_name(57), "IPVRADD");
  EXPECT_STREQ(osk_metamethod_name(58), "<unknown>");
}

}  // namespace
