// The NET2 module's seam for event tables, through the public runtime API:
// net2_socket_lookup gives the Socket a script holds for an index, makes
// one for an index without, and nothing outside the table; a Socket made
// for an accepted connection closes it when it goes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fastevents.h"
#include "net2.h"
#include "net2_load.h"
#include "net2_module.h"
#include "osk.h"

namespace {

const char kScript[] = R"(
import "NET2";
static kept;
export function listen(port) {
  kept = TCPAcceptOn(port);
  return kept.index;
}
export function is_kept(s) { return s == kept; }
export function index_of(s) { return s.index; }
)";

class Net2Module : public ::testing::Test {
 protected:
  OSK_vm* vm = nullptr;
  OSK_module* script = nullptr;

  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(fe_init(), 0) << fe_error();
    ASSERT_EQ(SDLNet_Init(), 0);
    ASSERT_EQ(net2_init(), 0);
    vm = osk_state_open(0, nullptr);
    ASSERT_NE(vm, nullptr);
    ASSERT_EQ(net2_module_init(vm), XNONE);
    // One process, one module: a second one is refused while this lives.
    EXPECT_EQ(net2_module_init(vm), XDEVICEOPENED);
    script = osk_compile_source(vm, kScript, static_cast<int>(sizeof kScript - 1), 0);
    if (!script) osk_perror(vm, 1);
    ASSERT_NE(script, nullptr);
  }

  void TearDown() override {
    if (script) osk_release(script);
    if (vm) osk_state_close(vm);
    net2_quit();
    SDLNet_Quit();
    fe_quit();
    SDL_Quit();
  }

  // Calls a script function with one argument; its result as an integer
  // (booleans 0 or 1), or -1000 - the exception code.
  int call(const char* name, const OSK_value& argument) {
    int result = 0;
    int code = osk_callnf(vm, script, name, "*Rv", &result, &argument);
    return code == XNONE ? osk_value_to_int(&vm->heap[result]) : -1000 - code;
  }

  OSK_value lookup(int index) {
    OSK_value v = osk_nil();
    net2_socket_lookup(vm, index, &v);
    return v;
  }
};

TEST_F(Net2Module, LookupFindsTheScriptsSocketOrMakesOne) {
  int port = free_loopback_port();
  int listener = call("listen", osk_int(port));
  ASSERT_GE(listener, 0);

  OSK_value kept = lookup(listener);
  ASSERT_TRUE(osk_is_object(&kept));
  EXPECT_EQ(call("is_kept", kept), 1);
  osk_value_release(&kept);

  // An index without a Socket gets one, which later lookups find while it
  // lives.
  OSK_value made = lookup(5);
  ASSERT_TRUE(osk_is_object(&made));
  EXPECT_EQ(call("index_of", made), 5);
  EXPECT_EQ(call("is_kept", made), 0);
  OSK_value again = lookup(5);
  EXPECT_EQ(again.object, made.object);
  osk_value_release(&again);
  osk_value_release(&made);

  for (int outside : {-1, kNet2MaxSockets}) EXPECT_EQ(lookup(outside).type, OSK_TNIL) << outside;
}

TEST_F(Net2Module, SocketOfAnAcceptedConnectionClosesItWhenItGoes) {
  int port = free_loopback_port();
  ASSERT_GE(call("listen", osk_int(port)), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_address(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  SDL_Event e{};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fe_poll(&e) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(e.type, SDL_USEREVENT);
  ASSERT_EQ(e.user.code, kNet2Accept);
  OSK_value accepted = lookup(static_cast<int>(reinterpret_cast<intptr_t>(e.user.data1)));
  ASSERT_TRUE(osk_is_object(&accepted));
  osk_value_release(&accepted);

  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char c;
  EXPECT_EQ(recv(client, &c, 1, 0), 0);
  close(client);
}

}  // namespace
