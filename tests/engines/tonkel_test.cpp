// The Tonkel core without a device: programs compiled and rendered offline,
// the output hashed; message timing checked to the frame; compile errors
// with their positions; the guards against runaway programs and bad handles.
//
// TONKEL_WAV_DIR=<dir> also writes each hashed rendering as a WAV file there,
// to listen to or measure before a hash is recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tonkel_fixture.h"

namespace {

int32_t load(const char* text) { return tn_load_string(text, "test"); }

void save(const std::string& name, const std::vector<int16_t>& samples, int32_t rate) {
  if (const char* dir = std::getenv("TONKEL_WAV_DIR")) {
    tonkel_write_wav(std::string(dir) + "/" + name + ".wav", samples, rate);
  }
}

int first_sound(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = from * 2; i < s.size(); i += 2) {
    if (s[i] != 0) return static_cast<int>(i / 2);
  }
  return -1;
}

int first_silence(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = from * 2; i < s.size(); i += 2) {
    if (s[i] == 0) return static_cast<int>(i / 2);
  }
  return -1;
}

// Loads text, starts its program "main" in group 0 as voice 1 with the
// arguments, renders.
std::vector<int16_t> play(TonkelSession& t, const char* text, int32_t frames, std::vector<int32_t> args = {}) {
  EXPECT_EQ(t.code, 0);
  int32_t b = load(text);
  EXPECT_GE(b, 0) << text;
  int32_t p = tn_find(b, "main");
  EXPECT_GE(p, 0) << text;
  EXPECT_EQ(tn_start(0, 1, p, static_cast<int32_t>(args.size()), args.data()), 0);
  return t.render(frames);
}

// ---------------------------------------------------------------------------
// Renderings: each case exercises an oscillator or a group of instructions.
// The hashes were recorded after the WAV files were measured (peak, RMS and
// the main frequency).

struct RenderCase {
  const char* name;
  const char* text;
  int32_t frames;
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

TEST(TonkelRender, GoldenHashes) {
  for (const RenderCase& c : kRenders) {
    TonkelSession t;
    std::vector<int16_t> out = play(t, c.text, c.frames);
    save(c.name, out, 44100);
    EXPECT_EQ(tonkel_hash(out), c.hash) << c.name << " 0x" << std::hex << tonkel_hash(out);
  }
}

}  // namespace
