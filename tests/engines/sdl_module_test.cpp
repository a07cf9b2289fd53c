// The SDL module seen through the public runtime API: events pushed with
// SDL's own push from another thread and read by a script as tables, the
// network events' seam, and the exact frames the audio callback takes from
// the ring. SDL runs on its dummy drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fastevents.h"
#include "osk.h"
#include "sdl.h"

namespace {

// A script's view of an event: its type, its field count, then every field
// it has, in a fixed order.
const char kDescribe[] = R"(
import "SDL";
function describe(e) {
  local names = ["which", "gain", "state", "axis", "ball", "hat", "button", "scancode", "sym", "mod", "unicode",
                 "x", "y", "xrel", "yrel", "value", "w", "h", "code", "socket", "error", "port"];
  local s = (string)e.type + ":" + (string)sizeof e;
  for local i = 0, sizeof names - 1 {
    local n = names[(integer)i];
    if (n in e) s = s + " " + n + "=" + (string)e[n];
  }
  return s;
}
export function wait_next() { return describe(WaitEvent()); }
export function poll_next() {
  local e = PollEvent();
  if (e == nil) return "none";
  return describe(e);
}
export function check() { return CheckEvent(); }
)";

class SdlModuleTest : public ::testing::Test {
 protected:
  OSK_vm* vm = nullptr;
  OSK_module* script = nullptr;

  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_EQ(fe_init(), 0) << fe_error();
    vm = osk_state_open(0, nullptr);
    ASSERT_NE(vm, nullptr);
    ASSERT_EQ(sdl_module_init(vm), XNONE);
    // One process, one module: a second one is refused while this lives.
    EXPECT_EQ(sdl_module_init(vm), XDEVICEOPENED);
  }

  void TearDown() override {
    sdl_set_socket_lookup(nullptr);
    if (script) osk_release(script);
    if (vm) osk_state_close(vm);
    fe_quit();
    SDL_Quit();
  }

  void load(const std::string& source) {
    script = osk_compile_source(vm, source.data(), static_cast<int>(source.size()), 0);
    if (!script) osk_perror(vm, 1);
    ASSERT_NE(script, nullptr);
  }

  // Calls a script function; its result as text, or the exception's name.
  std::string call(const char* name) {
    int result = 0;
    int code = osk_callnf(vm, script, name, "*R", &result);
    if (code != XNONE) return osk_exception_name(code);
    const char* text = osk_value_text(&vm->heap[result]);
    return text ? text : "<not a text>";
  }
};

SDL_Event user_event(int code, intptr_t data1, const void* data2) {
  SDL_Event e{};
  e.type = SDL_USEREVENT;
  e.user.code = code;
  e.user.data1 = reinterpret_cast<void*>(data1);
  e.user.data2 = const_cast<void*>(data2);
  return e;
}

TEST_F(SdlModuleTest, EventsPushedFromAnotherThreadArriveAsTables) {
  load(kDescribe);
  EXPECT_EQ(call("poll_next"), "none");

  std::vector<SDL_Event> events(6);
  events[0].type = SDL_KEYDOWN;
  events[0].key.state = SDL_PRESSED;
  events[0].key.keysym.scancode = 38;
  events[0].key.keysym.sym = SDLK_a;
  events[0].key.keysym.mod = KMOD_LSHIFT;
  events[0].key.keysym.unicode = 'A';
  // Positions are unsigned, relative motion signed.
  events[1].type = SDL_MOUSEMOTION;
  events[1].motion.state = 1;
  events[1].motion.x = 40000;
  events[1].motion.y = 3;
  events[1].motion.xrel = -5;
  events[1].motion.yrel = 7;
  events[2].type = SDL_MOUSEBUTTONUP;
  events[2].button.button = SDL_BUTTON_RIGHT;
  events[2].button.state = SDL_RELEASED;
  events[2].button.x = 10;
  events[2].button.y = 20;
  events[3].type = SDL_VIDEORESIZE;
  events[3].resize.w = 800;
  events[3].resize.h = 600;
  events[4].type = SDL_QUIT;
  events[5] = user_event(7, 0, nullptr);

  // The script is already waiting when the first event comes.
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (SDL_Event& e : events) SDL_PushEvent(&e);
  });
  EXPECT_EQ(call("wait_next"), "2:7 which=0 state=1 scancode=38 sym=97 mod=1 unicode=65");
  pusher.join();
  EXPECT_EQ(call("check"), "true");
  EXPECT_EQ(call("wait_next"), "4:7 which=0 state=1 x=40000 y=3 xrel=-5 yrel=7");
  EXPECT_EQ(call("poll_next"), "6:6 which=0 state=0 button=3 x=10 y=20");
  EXPECT_EQ(call("poll_next"), "16:3 w=800 h=600");
  EXPECT_EQ(call("poll_next"), "12:1");
  EXPECT_EQ(call("poll_next"), "24:2 code=7");
  EXPECT_EQ(call("poll_next"), "none");
  EXPECT_EQ(call("check"), "false");
}

// The NET2 module will look sockets up; until then `socket` is nil.
void fake_lookup(OSK_vm*, int index, OSK_value* out) { *out = osk_int(1000 + index); }

TEST_F(SdlModuleTest, NetworkEventsTakeTheirSocketsFromTheLookup) {
  load(kDescribe);
  static const char kBoom[] = "NET2: boom";
  const struct {
    SDL_Event event;
    const char* table;
  } cases[] = {
      {user_event(0, 3, kBoom), "24:3 socket=1003 error=NET2: boom"},
      {user_event(0, 3, nullptr), "24:3 socket=1003 error=nil"},
      {user_event(1, 5, reinterpret_cast<void*>(8080)), "25:3 socket=1005 port=8080"},
      {user_event(2, 0, reinterpret_cast<void*>(-1)), "26:2 socket=1000"},
      {user_event(3, 1023, nullptr), "27:2 socket=2023"},
      {user_event(4, 1, nullptr), "28:2 socket=1001"},
      // Indexes outside the socket table have no socket.
      {user_event(2, 1024, nullptr), "26:2 socket=nil"},
      {user_event(2, -1, nullptr), "26:2 socket=nil"},
      {user_event(5, 1, nullptr), "24:2 code=5"},
      {user_event(-1, 1, nullptr), "24:2 code=-1"},
  };
  sdl_set_socket_lookup(fake_lookup);
  for (const auto& c : cases) {
    SDL_Event e = c.event;
    ASSERT_EQ(fe_push(&e), 1);
    EXPECT_EQ(call("poll_next"), c.table);
  }
  sdl_set_socket_lookup(nullptr);
  SDL_Event e = user_event(1, 5, reinterpret_cast<void*>(80));
  fe_push(&e);
  EXPECT_EQ(call("poll_next"), "25:3 socket=nil port=80");
}

// Each call to PlayAudio queues whole frames; the callback hands them on in
// order and then silence, counting every frame it was asked for.
TEST_F(SdlModuleTest, TheCallbackTakesTheQueuedFramesThenSilence) {
  load(R"(
import "SDL";
export function open() { OpenAudio(44100, 512, 64); return "ok"; }
export function position() { return (string)AudioPosition(); }
export function counts() { return (string)AudioBuffer() + " " + (string)AudioSpace(); }
export function play() {
  PlayAudio(0.5);
  PlayAudio(2.0);
  PlayAudio(65536);
  PlayAudio(-1.0, 0.25);
  PlayAudio(true);
  PlayAudio(nil, -3.0);
  PlayAudio(vector [0.1, -0.1]);
  PlayAudio([0.5, 1], vector_s16 [7, -8]);
  return "ok";
}
export function overfill() {
  local v = vector [];
  for local i = 1, 200 v .+ 0.25;
  PlayAudio(v);
  local full = counts();
  try PlayAudio(0.1); except return full + " " + exception_name(exception);
  return full;
}
export function close() { CloseAudio(); return "ok"; }
)");
  ASSERT_EQ(call("open"), "ok");
  // The device's own callbacks wait while the test holds SDL's audio lock:
  // the test is the ring's only reader.
  SDL_LockAudio();
  int start = std::stoi(call("position"));
  EXPECT_EQ(call("play"), "ok");
  // 64 frames ask for 256 bytes; the ring has 512, so 127 frames fit.
  EXPECT_EQ(call("counts"), "10 117");

  int16_t got[2 * 16];
  memset(got, 0x55, sizeof got);
  sdl_audio_callback(nullptr, reinterpret_cast<uint8_t*>(got), sizeof got);
  const int16_t want[2 * 16] = {16384, 16384,  32767, 32767, 1,     1,     -32768, 8192, 32767, 32767,
                                0,     -32768, 3276,  3276,  -3276, -3276, 16384,  0,    0,     -1};
  for (int i = 0; i < 2 * 16; i++) EXPECT_EQ(got[i], want[i]) << "sample " << i;
  EXPECT_EQ(std::stoi(call("position")), start + 16);
  EXPECT_EQ(call("counts"), "0 127");

  // A container that does not fit is cut at a whole frame; then the ring
  // refuses.
  EXPECT_EQ(call("overfill"), "127 0 XDEVICEWRITE");
  int16_t full[2 * 127];
  sdl_audio_callback(nullptr, reinterpret_cast<uint8_t*>(full), sizeof full);
  EXPECT_EQ(full[0], 8192);
  EXPECT_EQ(full[2 * 127 - 1], 8192);
  SDL_UnlockAudio();
  EXPECT_EQ(call("close"), "ok");
}

// A SurfaceLock unlocks only what it locked: not the display of a later
// mode (SDL 1.2 reuses one record for every mode), and nothing at all once
// the display is closed.
TEST_F(SdlModuleTest, ALockUnlocksOnlyTheSurfaceItLocked) {
  load(R"(
import "SDL";
static old, static current;
export function lock_display() { old = LockSurface(SetVideoMode(16, 16, 32)); return "ok"; }
export function change() { current = LockSurface(SetVideoMode(24, 24, 32)); return "ok"; }
export function unlock_old() { UnlockSurface(old); return (string)(old.s == nil); }
export function drop_current() { current = nil; return "ok"; }
export function close_display() { SetVideoMode(false); return "ok"; }
)");
  ASSERT_EQ(call("lock_display"), "ok");
  EXPECT_EQ(SDL_GetVideoSurface()->locked, 1);
  ASSERT_EQ(call("change"), "ok");
  int locked = SDL_GetVideoSurface()->locked;
  EXPECT_GE(locked, 1);
  EXPECT_EQ(call("unlock_old"), "true");
  EXPECT_EQ(SDL_GetVideoSurface()->locked, locked);
  ASSERT_EQ(call("drop_current"), "ok");
  EXPECT_EQ(SDL_GetVideoSurface()->locked, locked - 1);

  ASSERT_EQ(call("lock_display"), "ok");
  ASSERT_EQ(call("close_display"), "ok");
  EXPECT_EQ(call("unlock_old"), "true");
}

}  // namespace
