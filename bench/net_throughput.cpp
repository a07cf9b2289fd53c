// net_throughput: echo throughput over loopback. Plain-socket clients send
// a known stream in pieces of random size and check every byte that comes
// back; the server is the NET2 layer itself, echoing from the thread that
// reads its events, or (with --trinx) an echo script run by trinx, which
// adds the script module and the SDL event tables to the path.
//
//   net_throughput [clients [kilobytes-each [max-piece]]]
//   net_throughput --trinx <trinx> <echo-script> [clients [kilobytes-each [max-piece]]]
//
// Defaults: 50 clients, 1024 KB each, pieces of 1 to 16384 bytes. Prints the
// bytes echoed per second (each byte crosses the server twice: in and out).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fastevents.h"
#include "net2.h"
#include "net2_load.h"

extern char** environ;

namespace {

int number(int argc, char** argv, int i, int fallback) { return i < argc ? atoi(argv[i]) : fallback; }

bool layer_server(const EchoLoad& load, std::string* failure) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0 || fe_init() != 0 || SDLNet_Init() != 0 || net2_init() != 0) {
    *failure = "cannot open SDL, FastEvents, SDL_net or NET2";
    return false;
  }
  bool ok = net2_tcp_listen(load.port) >= 0;
  if (!ok) *failure = "cannot listen";
  if (ok) ok = run_layer_echo_server(load.clients, load.timeout_s, failure);
  net2_quit();
  SDLNet_Quit();
  fe_quit();
  SDL_Quit();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool through_trinx = argc > 1 && strcmp(argv[1], "--trinx") == 0;
  int first = through_trinx ? 4 : 1;
  if (through_trinx && argc < 4) {
    fprintf(stderr, "usage: %s --trinx <trinx> <echo-script> [clients [kilobytes-each [max-piece]]]\n", argv[0]);
    return 2;
  }
  EchoLoad load;
  load.port = free_loopback_port();
  load.clients = number(argc, argv, first, 50);
  load.bytes_each = static_cast<int64_t>(number(argc, argv, first + 1, 1024)) * 1024;
  load.max_piece = number(argc, argv, first + 2, 16384);
  load.timeout_s = 600;
  if (load.clients < 1 || load.bytes_each < 1 || load.max_piece < 1) {
    fprintf(stderr, "clients, kilobytes and piece size must be positive\n");
    return 2;
  }

  EchoResult result;
  std::thread clients([&] { result = run_echo_clients(load); });
  std::string failure;
  bool served;
  if (through_trinx) {
    std::string port = std::to_string(load.port), count = std::to_string(load.clients);
    char* words[] = {argv[2], argv[3], port.data(), count.data(), nullptr};
    pid_t pid;
    served = posix_spawn(&pid, argv[2], nullptr, nullptr, words, environ) == 0;
    int status = 0;
    if (served) served = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!served) failure = "the echo script failed";
  } else {
    served = layer_server(load, &failure);
  }
  clients.join();
  if (!served || !result.ok) {
    fprintf(stderr, "failed: %s\n", !result.ok ? result.failure.c_str() : failure.c_str());
    return 1;
  }
  double mb = static_cast<double>(result.bytes) / (1024.0 * 1024.0);
  printf("%s: %d clients x %lld KB in pieces up to %d bytes: %.1f MB echoed in %.2f s, %.1f MB/s\n",
         through_trinx ? "echo script" : "NET2 layer", load.clients, static_cast<long long>(load.bytes_each / 1024),
         load.max_piece, mb, result.seconds, mb / result.seconds);
  return 0;
}
