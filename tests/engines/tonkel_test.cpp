// The Tonkel core without a device: programs compiled and rendered offline,
// the output hashed; message timing checked to the frame; compile errors
// with their positions; the guards against runaway programs and bad handles.
//
// TONKEL_WAV_DIR=<dir> also writes each hashed rendering as a WAV file there,
// to listen to or measure before a hash is recorded.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tonkel_fixture.h"

namespace {

// The bank gets the name "test", which the compiler's error messages quote. The result is the
// bank's handle, or the error code negated, as the compiler tests expect.
int32_t load(const char* text) { return tn_load_string(text, "test"); }

// Writes only when TONKEL_WAV_DIR is set. The write's result is ignored, so a directory that
// cannot be written never fails a test.
void save(const std::string& name, const std::vector<int16_t>& samples, int32_t rate) {
  if (const char* dir = std::getenv("TONKEL_WAV_DIR")) {
    tonkel_write_wav(std::string(dir) + "/" + name + ".wav", samples, rate);
  }
}

// Only left-channel samples are read. `from` counts frames, so it is doubled into a sample index.
// For the samples {0,0, 0,5, 3,0}, frame 1 is skipped because its left sample is 0, and the result
// is 2.
int first_sound(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = from * 2; i < s.size(); i += 2) {
    if (s[i] != 0) return static_cast<int>(i / 2);
  }
  return -1;
}

// The mirror of first_sound. The timing tests rely on their full-amplitude square tone having no
// zero left sample until a handler silences it.
int first_silence(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = from * 2; i < s.size(); i += 2) {
    if (s[i] == 0) return static_cast<int>(i / 2);
  }
  return -1;
}

// Loads text, starts its program "main" in group 0 as voice 1 with the
// arguments, renders.
std::vector<int16_t> play(TonkelSession& t, const char* text, int32_t frames, std::vector<int32_t> args = {}) {
  // EXPECT rather than ASSERT keeps a loop over cases going. A broken text then gives a failure
  // report plus a rendering, silent if nothing started.
  EXPECT_EQ(t.code, 0);
  int32_t b = load(text);
  EXPECT_GE(b, 0) << text;
  int32_t p = tn_find(b, "main");
  EXPECT_GE(p, 0) << text;
  // With no arguments, args.data() may be null; the count passed is then 0.
  EXPECT_EQ(tn_start(0, 1, p, static_cast<int32_t>(args.size()), args.data()), 0);
  return t.render(frames);
}

// ---------------------------------------------------------------------------
// Renderings: each case exercises an oscillator or a group of instructions.
// The hashes were recorded after the WAV files were measured (peak, RMS and
// the main frequency).

struct RenderCase {
  // Also the WAV file's name when TONKEL_WAV_DIR is set.
  const char* name;
  const char* text;
  int32_t frames;
  // tonkel_hash of the whole interleaved stereo rendering of `frames` frames at 44100 Hz, so a
  // change in any one sample changes it.
  uint64_t hash;
};

const RenderCase kRenders[] = {
    {"square", "main() { w square, a 1, set a, d 50 }", 4410, 0x8c2c085b9af3eccaull},
    {"saw_ramp", "main() { w saw, p 1, a 0.5, d 50, a 0, d 50 }", 4410, 0xf360beadb28cd2cfull},
    {"triangle_pitch", "main() { w triangle, a 1, set a, p -1, d 20, p 0.5n, d 20 }", 3528, 0xc5002a86212c12dull},
    {"sine_440", "main() { w sine, p 440f, a 1, set a, d 100 }", 4410, 0x808ba22dadac72b0ull},
    {"noise", "main() { w noise, p 2, a 0.5, set a, d 50 }", 2205, 0x2480e49163922a56ull},
    {"volume_glide", "main() { w sine, a 1, set a, vol 0.25, d 50, vol 1, d 50 }", 4410, 0x1ea1121373ffaabeull},
    {"arithmetic",
     "main() { !x 1.5, + x 0.25, * x 2, / x 4, - x 0.125, % x 0.5, quant x 0.125, w sine, p x, a 1, set a, d 20,"
     " !y (x * 3 + 1), p y, d 20, p2d !z 0, / z 1000, p z, d 20 }",
     2646, 0x23a73a1f9723f3c6ull},
    {"control",
     "main() { w square, a 0.5, set a, !n 0, 3 { + n 1n, p n, d 5 }, !c 2\n while c { - c 1, p -1, d 5 }\n"
     " if c { p 1 } else { p 0.5 }\n d 5\n ifl c { a 0.25 }\n d 5 }",
     2646, 0x68a0a8c7529b779full},
    {"children",
     "note(q = 0 l = 10) { w sine, p q, a 0.3, d l }\n"
     "main() { 1: note 0 40, d 5, 2: note 0.25, d 5, : note 0.5 20, d 30, kill 1, d 10 }",
     3528, 0xa4da055e2bc4827aull},
    {"messages",
     "tone(q) { w saw, p q, a 0.4, set a\n.top\n d 1000, jump top\n 1(n) { p n, set p }\n"
     " 2() { force top }\n}\n main() { 1: tone 0, d 10, 1<1 0.5, d 10, 1<1 -0.5, d 10, *<2, kill *, d 5 }",
     2646, 0xf2a6750368289823ull},
    {"random", "main() { w sine, a 0.5, set a, 8 { rand p 1, d 3 }, !r 0, rand r (p + 1), p r, d 3 }", 1764,
     0xe96aeae12411cb07ull},
    {"tempo_phase", "main() { tempo 120 4, w square, a 0.5, set a, td 1, phase 0.5, td 1, p -2, phase 0.25, td 1 }",
     4000, 0xe5f376b08f2244b5ull},
    {"subroutine", "up(k) { p k }\n main() { w triangle, a 0.5, set a, run up 1, d 10, run up -1, d 10 }", 1000,
     0x25acae470c9f7983ull},
    {"handler_self", "main() { w sine, a 0.5, set a, <3 0.5, d 20 \n 3(x) { p x } }", 1000, 0xa87b65a1629a518full},
};

// Each case opens a session of its own, so no state from an earlier case reaches its rendering.
// The failure message prints the new hash in hex, ready to record once its WAV has been checked.
TEST(TonkelRender, GoldenHashes) {
  for (const RenderCase& c : kRenders) {
    TonkelSession t;
    std::vector<int16_t> out = play(t, c.text, c.frames);
    save(c.name, out, 44100);
    EXPECT_EQ(tonkel_hash(out), c.hash) << c.name << " 0x" << std::hex << tonkel_hash(out);
  }
}

// ---------------------------------------------------------------------------
// Timing: at 32000 Hz a millisecond is exactly 32 frames (8192 units), so a
// Wait lands on a known frame. A timestamped message takes effect at its
// frame whatever the rendering chunks around it.

constexpr char kTone[] = "main() { w square, a 1, set a, d 1000\n 1() { a 0, set a } }";

struct TimingCase {
  double at_frames;         // Wait before the start
  std::vector<int> before;  // chunks rendered before the message is sent
  int expect;               // first frame with sound
};

// The cases with chunks rendered first show that the Wait counts from the session's opening, not
// from what was already rendered. For example, 200 after 128 rendered frames still lands on frame
// 200, and 0 after 128 is in the past and starts at frame 128.
TEST(TonkelTiming, StartTakesEffectAtItsFrame) {
  const TimingCase cases[] = {
      {0, {}, 0},     {1, {}, 1},        {100, {}, 100}, {10.5, {}, 10},
      {700, {}, 700}, {200, {128}, 200}, {64, {64}, 64}, {0, {128}, 128},  // a time in the past starts at once
  };
  for (const TimingCase& c : cases) {
    TonkelSession t(32000);
    int32_t b = load(kTone);
    int rendered = 0;
    // Each frame is two samples, so size() / 2 is the chunk's frame count.
    for (int n : c.before) rendered += static_cast<int>(t.render(n).size() / 2);
    tn_wait(c.at_frames / 32.0);
    ASSERT_EQ(tn_start(0, 1, tn_find(b, "main"), 0, nullptr), 0);
    std::vector<int16_t> out;
    // The uneven chunks total 913 frames and put the start frame inside a chunk rather than on its
    // edge. Frame 100 falls in the second chunk, which covers frames 37 to 100. Frame 700 falls
    // 299 frames into the last chunk, which starts at frame 401.
    for (int n : {37, 64, 300, 512}) {
      std::vector<int16_t> part = t.render(n);
      out.insert(out.end(), part.begin(), part.end());
    }
    // first_sound counts from the first frame rendered after the start, so the frames rendered
    // before it are added back.
    EXPECT_EQ(first_sound(out) + rendered, c.expect) << c.at_frames;
  }
}

// The voice sounds from frame 0. Message 1 runs the handler that sets amplitude 0, stamped at `at`
// frames. The tone must stop exactly there and never come back.
TEST(TonkelTiming, SendAndDetachTakeEffectAtTheirFrame) {
  for (int at : {5, 64, 333}) {
    TonkelSession t(32000);
    int32_t b = load(kTone);
    ASSERT_EQ(tn_start(0, 1, tn_find(b, "main"), 0, nullptr), 0);
    tn_wait(at / 32.0);
    ASSERT_EQ(tn_send(0, 1, 1, 0, nullptr), 0);
    std::vector<int16_t> out = t.render(1000);
    EXPECT_EQ(first_sound(out), 0);
    EXPECT_EQ(first_silence(out), at);
    EXPECT_EQ(first_sound(out, static_cast<size_t>(at)), -1);
  }
}

// Both messages carry one timestamp, 1 ms, which is frame 32. The handler sets the amplitude to
// its argument, where 32768 is half of 65536. Only if the second message runs last does frame 40
// hold half the full square level of 8191, rather than silence.
TEST(TonkelTiming, MessagesWithOneTimeKeepTheirOrder) {
  TonkelSession t(32000);
  int32_t b = load("main(x) { w square, a 1, set a, d 1000\n 1(q) { a q, set a } }");
  int32_t half = 32768, zero = 0;
  ASSERT_EQ(tn_start(0, 1, tn_find(b, "main"), 0, nullptr), 0);
  tn_wait(1);
  ASSERT_EQ(tn_send(0, 1, 1, 1, &zero), 0);
  ASSERT_EQ(tn_send(0, 1, 1, 1, &half), 0);
  std::vector<int16_t> out = t.render(64);
  // Left sample of frame 40, eight frames after both messages took effect.
  EXPECT_NEAR(out[2 * 40], 8191 / 2, 2);
}

// Ten to the twelfth milliseconds is far past what the timestamp can hold. If it wrapped, it could
// land in the past and the tone would start; the test requires 2048 silent frames instead.
TEST(TonkelTiming, FarFutureIsClampedNotWrapped) {
  TonkelSession t(32000);
  int32_t b = load(kTone);
  tn_wait(1e12);  // saturates; compares as the future, not the past
  ASSERT_EQ(tn_start(0, 1, tn_find(b, "main"), 0, nullptr), 0);
  EXPECT_EQ(first_sound(t.render(2048)), -1);
}

// Two rounds in fresh sessions: the engine time must start at 0 each time. After 500 frames it
// must read 500 * 256, since a frame is 256 time units. With the random state seeded to one value,
// the noise must repeat sample for sample.
TEST(TonkelTiming, EngineTimeAndRandomStateRepeat) {
  std::vector<int16_t> first;
  for (int round = 0; round < 2; round++) {
    TonkelSession t;
    EXPECT_EQ(tn_get_global_prop(kTnPTime), 0);
    tn_set_global_prop(kTnPRandom, 12345);
    std::vector<int16_t> out = play(t, "main() { w noise, p 3, a 1, set a, d 20 }", 500);
    EXPECT_EQ(tn_get_global_prop(kTnPTime), 500 * 256);
    if (round == 0) first = out;
    EXPECT_EQ(out, first);
  }
}

// ---------------------------------------------------------------------------
// The program compiler.

TEST(TonkelCompiler, Listings) {
  // Handle 0 is the root bank, which a session already holds when it opens. Its exact listing is
  // pinned here.
  TonkelSession t;
  EXPECT_EQ(tn_listing(0),
            "0000 LOAD    R8, 1\n"
            "0001 LOADR   R6, R8\n"
            "0002 DELAY   R0, 100\n"
            "0003 END     R0\n"
            "0004 LOADR   R8, R9\n"
            "0005 FORCE   R0, @1\n"
            "0006 END     R0\n"
            "0007 END     R0\n");
  // A bank may open with a forward jump; x x emits nothing; 0 { } runs once.
  int32_t b = load(
      "main(n = 2 m) { if n { a 1 } else { a 0.5 }\n while n { - n 1, d 1 }\n 0 { d 1 }\n"
      " !x (n + 1 * m)\n x x\n tempo 120 4\n 1: main 1 2, 1<2 x, kill 1\n }");
  ASSERT_GE(b, 0);
  // The spawn's operand is built from b, so the expected text follows whatever handle this bank
  // was given.
  EXPECT_EQ(tn_listing(b),
            "0000 JZ      R8, @3\n"
            "0001 LOAD    R4, 1\n"
            "0002 JUMP    R0, @4\n"
            "0003 LOAD    R4, 0.5\n"
            "0004 JZ      R8, @8\n"
            "0005 ADD     R8, -1\n"
            "0006 DELAY   R0, 1\n"
            "0007 JUMP    R0, @4\n"
            "0008 LOAD    R10, 0\n"
            "0009 DELAY   R0, 1\n"
            "0010 LOOP    R10, @9\n"
            "0011 LOADR   R10, R8\n"
            "0012 ADD     R10, 1\n"
            "0013 MULR    R10, R9\n"
            "0014 LOAD    R11, 120\n"
            "0015 MUL     R11, 0.0166626\n"
            "0016 MUL     R11, 4\n"
            "0017 LOAD    R0, 1000\n"
            "0018 DIVR    R0, R11\n"
            "0019 PUSH    R0, 1\n"
            "0020 PUSH    R0, 2\n"
            "0021 SPAWN   R1, #" +
                std::to_string(b + 1) +
                "\n"
                "0022 PUSHR   R10\n"
                "0023 SEND    R1, <2\n"
                "0024 KILL    R1\n"
                "0025 END     R0\n");
}

// `code` is positive; a failed load returns it negated.
struct ErrorCase {
  const char* text;
  int32_t code;
  // Positions are 1-based as printed. The column may point one past the text: "main() { d 1" is 12
  // characters long, and its error is at column 13.
  int line, column;
};

// Each load's stderr is compared whole, with the message built from tn_error_string. Only the code
// and the position are really under test here, not the wording.
TEST(TonkelCompiler, ErrorsAndTheirPositions) {
  const ErrorCase cases[] = {
      {"main() { a 0.000001 }", 38, 1, 20},
      {"main() { a 40000 }", 37, 1, 17},
      {"x 1", 31, 1, 4},
      {"!x 1", 50, 1, 2},
      {"main() { d 1", 23, 1, 13},
      {"main() { jump later\n.later }", 24, 1, 20},
      {"main(q1 q2 q3 q4 q5 q6 q7 q8 q9) { }", 19, 1, 32},
      {"main() { 1() { d 100 } }", 54, 1, 17},
      {"main() { .r\n force r }", 58, 2, 7},
      {"main() { 1() { }\n a 1 }", 53, 2, 5},
      {"main() {\n a 1\n\t+ a foo }", 21, 3, 16},
      {"main() { a root }", 36, 1, 16},
      {"main() { .l\n a l }", 36, 2, 5},
      {"main() { for { } }", 42, 1, 17},
      {"main() { while a { d 1 } else { } }", 57, 1, 30},
      {"main() { a 1 2 }", 22, 1, 15},
      {"main() { % a 0 }", 4, 1, 15},
      {"main() { 1() { run main } }", 55, 1, 19},
      {"main() { q }", 31, 1, 13},
      {"main() { 1<9 }", 16, 1, 13},
      {"main() { rand a (1 + sine) }", 35, 1, 26},
      {"main() { a (1 & 2) }", 28, 1, 16},
      {"main() { a (d 1) }", 52, 1, 14},
      {"main() { . 5 }", 29, 1, 13},
      {"main() { sub() { } }", 48, 1, 14},
      {"main() { 9() { } }", 16, 1, 12},
      {"main(q, r) { }", 26, 1, 8},
      {"main() { ! a 1 }", 30, 1, 13},
  };
  TonkelSession t;
  for (const ErrorCase& c : cases) {
    // Captured per case, so each comparison sees only the message of its own load.
    testing::internal::CaptureStderr();
    int32_t b = load(c.text);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b, -c.code) << c.text;
    char expect[200];
    std::snprintf(expect, sizeof expect, "Tonkel: %s at line %d, column %d in \"test\"\n", tn_error_string(c.code),
                  c.line, c.column);
    EXPECT_EQ(said, expect) << c.text;
  }
}

TEST(TonkelCompiler, FailedProgramStaysUnexportedAndSilent) {
  TonkelSession t;
  testing::internal::CaptureStderr();
  // The bank's name is null. The stderr check below shows that the error then names the bank with
  // a text starting "bank".
  int32_t b = tn_load_string("good() { w square, a 1, set a, d 10 }\nbad() { if a { a 1 2 } }", nullptr);
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(b, -22);
  EXPECT_NE(said.find("in \"bank"), std::string::npos) << said;  // named after its bank
  // Bank -1 searches beyond one bank. "good" compiled before the failure and is found; "bad" is
  // not.
  int32_t good = tn_find(-1, "good");
  ASSERT_GE(good, 0);
  EXPECT_EQ(tn_find(-1, "bad"), -kTnNotFound);
  // The handle after good is still a program, but starting it renders silence, while good itself
  // sounds at frame 0.
  EXPECT_EQ(tn_get_type(good + 1), kTnProgram);
  ASSERT_EQ(tn_start(0, 1, good + 1, 0, nullptr), 0);
  EXPECT_EQ(first_sound(t.render(256)), -1);
  ASSERT_EQ(tn_start(0, 1, good, 0, nullptr), 0);
  EXPECT_EQ(first_sound(t.render(256)), 0);
}

TEST(TonkelCompiler, ProgramsEnterTheListNewestFirst) {
  TonkelSession t;
  // ".three" starts with a dot and stays out of the name list, like ".hidden" in the bank test
  // below. That leaves three names, given newest first.
  int32_t b = load("one() { }\ntwo() { }\n.three() { }\nfour() { }");
  ASSERT_GE(b, 0);
  EXPECT_STREQ(tn_get_name(0, 0), "four");
  EXPECT_STREQ(tn_get_name(0, 1), "two");
  EXPECT_STREQ(tn_get_name(0, 2), "one");
  // Indexes past the end or below 0 give the same "<not found>" text rather than failing.
  EXPECT_STREQ(tn_get_name(0, 3), "<not found>");
  EXPECT_STREQ(tn_get_name(0, -1), "<not found>");
  EXPECT_EQ(tn_get(0, -1), -kTnNotFound);
  EXPECT_EQ(tn_get(-1, 3), tn_find(0, "tnterminator"));  // then the root bank
}

// ---------------------------------------------------------------------------
// Programs that would hang, crash or starve the audio thread.

TEST(TonkelSafety, RunawayProgramsEndCleanly) {
  // Each text loops, recurses, spawns itself without end, divides by zero or overflows a value, or
  // uses a bad wave or handle. Each must end without hanging the renderer or running past the
  // voice limit.
  const char* cases[] = {
      "main() { : main }",
      "main() { : main, : main }",
      "main() { d 1, : main }",
      "main() { .x\n !y 1\n jump x }",
      "main() { run main }",
      "main() { !x 0, / x x }",
      "main() { !y -1, 16 { * y 0.5 }, !x -32767, + x -1, % x y, quant x y, !z (x * 0 - 1), / x z, d 10 }",
      "main() { w noise, p 0, a 200, set a, vol 200, d 10 }",
      "main() { w sine, p 30000, a 1, d 10 }",
      "main() { w sine, p -30000, a 1, d 10, p2d !q -30000, p2d q 30000 }",
      "main() { a 1 }",
      "main() { !h -3, : h, run h }",
      "main() { w -2, a 1, d 10 }",
      "child() { !x 0, / x x }\nmain() { 1: child, d 100, kill 1, 1<2, 1: child, d 10 }",
      "main() { 9 { <1 }\n 1() { } }",
  };
  for (const char* text : cases) {
    TonkelSession t;
    testing::internal::CaptureStderr();
    play(t, text, 256);
    // 40 chunks of 2048 frames, about 1.86 s at 44100 Hz, give the self-spawning cases time to
    // reach the voice limit.
    for (int i = 0; i < 40; i++) t.render(2048);
    testing::internal::GetCapturedStderr();
    EXPECT_LE(tn_get_global_prop(kTnPActiveVoices), kTnMaxVoices) << text;
    EXPECT_LE(tn_get_global_prop(kTnPTotalVoices), kTnMaxVoices) << text;
    // The engine still plays.
    int32_t b = load("beep() { w square, a 1, set a, d 10 }");
    ASSERT_EQ(tn_start(0, 2, tn_find(b, "beep"), 0, nullptr), 0) << text;
    std::vector<int16_t> out = t.render(64);
    EXPECT_NE(first_sound(out), -1) << text;
  }
}

TEST(TonkelSafety, EndedVoicesAreReleased) {
  TonkelSession t;
  // The session may already hold voices of its own, so counts are taken relative to this base.
  int32_t base = tn_get_global_prop(kTnPActiveVoices);
  play(t, "main() { w sine, a 1, d 5 }", 64);
  EXPECT_EQ(tn_get_global_prop(kTnPActiveVoices), base + 1);
  tn_detach(0, 1);
  // "d 5" is about 221 frames at 44100 Hz. Two chunks of 2048 frames leave the detached voice
  // ample time to end and be released.
  t.render(2048);
  t.render(2048);
  EXPECT_EQ(tn_get_global_prop(kTnPActiveVoices), base);
}

// ---------------------------------------------------------------------------
// Handles, banks and groups.

TEST(TonkelObjects, LookupsAndErrorTexts) {
  TonkelSession t;
  // Handles that are negative, INT_MIN or far too large all give -1, not a fault.
  EXPECT_EQ(tn_get_type(-1), -1);
  EXPECT_EQ(tn_get_type(INT_MIN), -1);
  EXPECT_EQ(tn_get_type(1 << 30), -1);
  EXPECT_EQ(tn_get_type(0), kTnBank);
  EXPECT_EQ(tn_find(-5, "x"), -kTnBadBank);
  EXPECT_EQ(tn_get_type(tn_find(-1, "sine")), kTnWave);
  EXPECT_STREQ(tn_error_string(37), "Value does not fit in numeric type");
  // A negative code gives the same text as its positive counterpart.
  EXPECT_STREQ(tn_error_string(-12), "Object not found");
  EXPECT_STREQ(tn_error_string(61), "INTERNAL ERROR #1; please report to the trinx maintainers");
  EXPECT_NE(std::string(tn_error_string(INT_MIN)).find("INTERNAL ERROR"), std::string::npos);
  EXPECT_STREQ(tn_type_name(2), "program");
  EXPECT_STREQ(tn_type_name(7), "<unknown type>");
  int32_t b = tn_new_bank("w");
  int16_t one = 12000;
  EXPECT_EQ(tn_upload_wave(b, "x", 1, 0, 4, &one, 2), -kTnFormat);
  EXPECT_EQ(tn_upload_wave(-1, "x", 1, 0, 1, &one, 2), -kTnBadBank);
  // A wave with no data and a length of 0 bytes is still accepted and can be found by name.
  int32_t empty = tn_upload_wave(b, "empty", 256, 0, 1, nullptr, 0);
  EXPECT_EQ(tn_get_type(empty), kTnWave);
  EXPECT_EQ(tn_find(b, "empty"), empty);
}

TEST(TonkelObjects, OneSampleLoopRendersAConstant) {
  TonkelSession t;
  int32_t b = tn_new_bank("w");
  // 16384 is half of full scale, and the output's full scale is 8191, so every left sample must be
  // 4095 whatever the pitch.
  int16_t one = 16384;
  int32_t w = tn_upload_wave(b, "dc", 1, 1, 1, &one, 2);
  ASSERT_GE(w, 0);
  std::string text = "main() { w " + std::to_string(w) + ", p 3, a 1, set a, d 10 }";
  std::vector<int16_t> out = play(t, text.c_str(), 512);
  for (int i = 0; i < 512; i++) ASSERT_EQ(out[2 * i], 4095) << i;
}

TEST(TonkelObjects, FreeBankTakesOnlyWhatItOwns) {
  TonkelSession t;
  int32_t seq = load("seq() { for { d 10 } }");
  int32_t waves = tn_new_bank("waves");
  int16_t s[4] = {0, 20000, 0, -20000};
  int32_t w = tn_upload_wave(waves, "blip", 4, 1, 1, s, sizeof s);
  int32_t player = load(("blip() { w " + std::to_string(w) + ", a 1, d 1000 }\n.hidden() { }").c_str());
  int32_t hidden = tn_find(player, "blip") + 1;
  ASSERT_EQ(tn_get_type(hidden), kTnProgram);
  ASSERT_EQ(tn_start(0, 1, tn_find(seq, "seq"), 0, nullptr), 0);
  ASSERT_EQ(tn_start(0, 2, tn_find(player, "blip"), 0, nullptr), 0);
  t.render(64);
  int32_t active = tn_get_global_prop(kTnPActiveVoices);
  // Neither call may free anything: handle 0 is the root bank, and w is a wave, not a bank.
  tn_free_bank(0);  // the root stays
  tn_free_bank(w);  // a wave is not a bank
  EXPECT_EQ(tn_get_type(0), kTnBank);
  EXPECT_EQ(tn_get_type(w), kTnWave);
  tn_free_bank(player);
  // Freeing the player bank also removes its unexported program, not only the names in its list.
  EXPECT_EQ(tn_get_type(hidden), -1);
  tn_free_bank(waves);
  // The wave goes with its own bank, even though a voice was playing it.
  EXPECT_EQ(tn_get_type(w), -1);
  t.render(64);
  // The player stopped with its bank; the silent sequencer plays on.
  EXPECT_EQ(tn_kill(0, 1), 0);
  EXPECT_EQ(tn_get_global_prop(kTnPActiveVoices), active);
  // Group 0 still takes a new child after the banks were freed.
  EXPECT_EQ(tn_new_group(0, 1), 0);
}

TEST(TonkelGroups, GroupOperations) {
  TonkelSession t;
  // These pairs are refused: a group cannot be its own parent, and in (3, 4) the parent does not
  // exist yet.
  EXPECT_EQ(tn_new_group(0, 0), kTnBadGroup);
  EXPECT_EQ(tn_new_group(5, 5), kTnBadGroup);
  EXPECT_EQ(tn_new_group(3, 4), kTnBadGroup);
  ASSERT_EQ(tn_new_group(0, 1), 0);
  ASSERT_EQ(tn_new_group(1, 2), 0);
  EXPECT_EQ(tn_kill(1, 0), kTnNotFound);  // its only child is a group
  EXPECT_EQ(tn_kill(0, 0), kTnNotFound);
  int32_t b = load("main() { w square, a 1, set a, d 1000 }");
  ASSERT_EQ(tn_start(2, 1, tn_find(b, "main"), 0, nullptr), 0);
  int32_t zero = 0;
  ASSERT_EQ(tn_send(0, 0, 1, 1, &zero), 0);  // no handler in groups' voices: nothing happens
  ASSERT_EQ(tn_detach_group(0), 0);
  std::vector<int16_t> out = t.render(512);
  EXPECT_NEAR(std::abs(out[2 * 500]), 8191, 2);  // group 2's voice plays on at full volume
  EXPECT_EQ(tn_new_group(2, 3), 0);              // and the groups are still there
  EXPECT_EQ(tn_detach_group(1), 0);              // takes groups 2 and 3 at once
  EXPECT_EQ(tn_new_group(2, 5), kTnBadGroup);
  EXPECT_EQ(tn_detach_group(3), kTnBadGroup);
  // Detaching group 1 took group 2's voice with it, so the next chunk is silent.
  EXPECT_EQ(first_sound(t.render(64)), -1);
  ASSERT_EQ(tn_new_group(0, 1), 0);
  ASSERT_EQ(tn_new_group(1, 2), 0);
  ASSERT_EQ(tn_new_group(0, 1), 0);  // replacing 1 takes 2 along
  EXPECT_EQ(tn_new_group(2, 6), kTnBadGroup);
  // A message for a missing group is dropped, and the messages after it
  // wait for the next rendering.
  EXPECT_EQ(tn_start(2, 1, tn_find(b, "main"), 0, nullptr), 0);
  // 32768 is half in units where 65536 is one.
  int32_t half = 32768;
  EXPECT_EQ(tn_start(1, 1, tn_find(b, "main"), 0, nullptr), 0);
  EXPECT_EQ(tn_send_group(1, 1, 1, &half), 0);
  EXPECT_EQ(first_sound(t.render(64)), -1);
  // 44100 / 5 is 8820 frames, 200 ms. The messages held back from the chunk before now take
  // effect.
  out = t.render(44100 / 5);
  EXPECT_NEAR(std::abs(out[2 * 2]), 8191, 10);
  // The group's volume after its 100 ms ramp, the reverb's tail on top.
  EXPECT_LT(std::abs(out[2 * 4410]), 6000);
}

TEST(TonkelEngine, ClosedOpenAndProperties) {
  // Before a session opens, tn_new_bank reports the error negated, while tn_new_group and tn_start
  // return it as it is.
  EXPECT_EQ(tn_new_bank("x"), -kTnNotOpen);
  EXPECT_EQ(tn_get_type(0), -1);
  EXPECT_STREQ(tn_get_name(-1, 0), "<not found>");
  EXPECT_EQ(tn_new_group(0, 1), kTnNotOpen);
  EXPECT_EQ(tn_start(0, 1, 1, 0, nullptr), kTnNotOpen);
  testing::internal::CaptureStderr();
  // A rate of 0 or 192001 and a single channel are refused as formats. Without kTnOffline and with
  // no device, the open fails as a device error.
  EXPECT_EQ(tn_open(0, 1024, 2, kTnOffline, nullptr), kTnFormat);
  EXPECT_EQ(tn_open(192001, 1024, 2, kTnOffline, nullptr), kTnFormat);
  EXPECT_EQ(tn_open(44100, 1024, 1, kTnOffline, nullptr), kTnFormat);
  EXPECT_EQ(tn_open(44100, 1024, 2, 0, nullptr), kTnDevice);
  testing::internal::GetCapturedStderr();
  TonkelSession t(22050);
  ASSERT_EQ(t.code, 0);
  EXPECT_EQ(tn_get_global_prop(kTnPSampleRate), 22050);
  EXPECT_EQ(tn_get_global_prop(kTnPChannels), 2);
  EXPECT_EQ(tn_set_global_prop(kTnPCpuTimeAvg, 0), 0);
  EXPECT_EQ(tn_get_global_prop(kTnPCpuTimeAvg), 0);
  EXPECT_EQ(tn_get_global_prop(kTnPCpuLoadAvg), 0);
  // The sample rate can be read but not set.
  EXPECT_EQ(tn_set_global_prop(kTnPSampleRate, 1), kTnNotFound);
  int32_t args[9] = {};
  // Nine arguments are refused, while eight are accepted in the loop below.
  EXPECT_EQ(tn_start(0, 1, 1, 9, args), kTnTooManyArgs);
  // The ring fills: 37, and nothing is half-sent.
  int32_t b = load("main() { }");
  int32_t sent = 0, code = 0;
  while ((code = tn_start(0, 1, tn_find(b, "main"), 8, args)) == 0) sent++;
  EXPECT_EQ(code, kTnRingFull);
  // With eight arguments per start, more than 200 starts fit before the ring refuses. One render
  // empties it enough that a start succeeds again.
  EXPECT_GT(sent, 200);
  t.render(64);
  EXPECT_EQ(tn_start(0, 1, tn_find(b, "main"), 0, nullptr), 0);
  // Silence in, silence out: the limiter's first frames divide by nothing.
  std::vector<int16_t> out = t.render(256);
  EXPECT_EQ(first_sound(out), -1);
}

}  // namespace
