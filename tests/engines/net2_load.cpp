// Loopback echo traffic (net2_load.h).
#include "net2_load.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fastevents.h"
#include "net2.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since t, as a fraction, on the steady clock.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One client's progress through its stream. sent and received count bytes of that stream. out
// holds the whole current piece, which runs from piece_end minus out.size() up to piece_end.
struct Client {
  int fd = -1;
  bool connected = false;
  int64_t sent = 0;
  int64_t piece_end = 0;  // the current piece ends here
  int64_t received = 0;
  std::vector<uint8_t> out;  // the current piece
};

}  // namespace

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Answers -1 when the socket cannot be made or the bind or read-back fails.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback_address(0);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Eight neighbouring indexes share one mixed 64-bit value, and i & 7 picks its byte. For example,
// i = 10 gives group 1 and byte 2, so the shift is 16. The client number is scaled into the seed,
// so each client gets a different stream.
uint8_t load_pattern_byte(int client, int64_t i) {
  uint64_t x = static_cast<uint64_t>(i >> 3) + static_cast<uint64_t>(client) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<uint8_t>(x >> ((i & 7) * 8));
}

EchoResult run_echo_clients(const EchoLoad& load) {
  EchoResult r;
  std::mt19937 random(load.seed);
  std::uniform_int_distribution<int> piece(1, load.max_piece);
  std::vector<Client> clients(static_cast<size_t>(load.clients));
  Clock::time_point start = Clock::now();
  // Keeps the first reason, closes every socket still open and stamps the time. It returns r by
  // value, so each early exit above reports the same shape of result.
  auto failed = [&](std::string why) {
    r.failure = std::move(why);
    for (Client& c : clients) {
      if (c.fd >= 0) close(c.fd);
    }
    r.seconds = since(start);
    return r;
  };

  // Blocking connects, one after the other, until the server listens.
  for (int i = 0; i < load.clients; i++) {
    Client& c = clients[static_cast<size_t>(i)];
    // Each try uses a new socket. The timeout counts from the very first connect, so all clients
    // share one time budget.
    for (;;) {
      c.fd = socket(AF_INET, SOCK_STREAM, 0);
      if (c.fd < 0) return failed("socket: " + std::string(strerror(errno)));
      sockaddr_in a = loopback_address(load.port);
      if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(c.fd);
      c.fd = -1;
      if (since(start) > load.timeout_s) return failed("cannot connect to the server");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Non-blocking only after the connect succeeds, so connect itself waits.
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }

  std::vector<pollfd> fds(clients.size());
  std::vector<uint8_t> in(65536);
  int done = 0;
  while (done < load.clients) {
    if (since(start) > load.timeout_s) {
      return failed("timed out with " + std::to_string(done) + " of " + std::to_string(load.clients) + " clients done");
    }
    for (size_t i = 0; i < clients.size(); i++) {
      Client& c = clients[i];
      fds[i].fd = c.fd;
      // A negative fd makes poll skip the entry. POLLOUT is asked for only while part of the
      // stream is still unsent, so finished senders do not wake poll.
      fds[i].events = static_cast<short>(c.fd < 0 ? 0 : POLLIN | (c.sent < load.bytes_each ? POLLOUT : 0));
      fds[i].revents = 0;
    }
    // The 100 ms cap lets the outer loop check the timeout. On EINTR the loop goes on; revents
    // were zeroed, so nothing is handled.
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return failed("poll failed");
    for (size_t i = 0; i < clients.size(); i++) {
      Client& c = clients[i];
      int id = static_cast<int>(i);
      if (c.fd < 0) continue;
      if ((fds[i].revents & POLLOUT) && c.sent < load.bytes_each) {
        // A new piece starts only once the last one is fully sent. It is 1 to max_piece bytes,
        // clipped at the stream's end. For example, with sent = 1048000, bytes_each = 1048576 and
        // a draw of 16384, the piece is 576 bytes.
        if (c.sent == c.piece_end) {
          c.piece_end = std::min(load.bytes_each, c.sent + piece(random));
          c.out.clear();
          for (int64_t k = c.sent; k < c.piece_end; k++) c.out.push_back(load_pattern_byte(id, k));
        }
        // The unsent tail of the piece. For example, with out.size() = 1000 and 400 bytes left,
        // sending starts at offset 600.
        size_t offset = c.out.size() - static_cast<size_t>(c.piece_end - c.sent);
        // With MSG_NOSIGNAL, a peer that is gone gives an error from send rather than a SIGPIPE.
        ssize_t n = send(c.fd, c.out.data() + offset, c.out.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return failed("send: " + std::string(strerror(errno)));
        if (n > 0) c.sent += n;
      }
      // Hang-up and error also lead to a recv, so they show up as 0 or as an error.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(c.fd, in.data(), in.size(), 0);
        if (n == 0) return failed("client " + std::to_string(id) + ": the server closed the connection early");
        if (n < 0 && errno != EAGAIN && errno != EINTR) return failed("recv: " + std::string(strerror(errno)));
        for (ssize_t k = 0; k < n; k++, c.received++) {
          // A byte past what was sent, or one that differs from the pattern, means the echo was
          // shifted, repeated or changed.
          if (c.received >= c.sent || in[static_cast<size_t>(k)] != load_pattern_byte(id, c.received)) {
            return failed("client " + std::to_string(id) + ": byte " + std::to_string(c.received) + " came back wrong");
          }
        }
        if (n > 0) r.bytes += n;
        // A client is done only when its whole stream has come back; its socket closes here.
        if (c.received == load.bytes_each) {
          close(c.fd);
          c.fd = -1;
          done++;
        }
      }
    }
  }
  r.ok = true;
  r.seconds = since(start);
  return r;
}

bool run_layer_echo_server(int connections, double timeout_s, std::string* failure) {
  Clock::time_point start = Clock::now();
  std::vector<char> chunk(kNet2TcpBuffer);
  int closed = 0;
  while (closed < connections) {
    if (since(start) > timeout_s) {
      *failure = "the server timed out with " + std::to_string(closed) + " connections closed";
      return false;
    }
    SDL_Event e;
    // No event yet: a short sleep, so the loop does not spin.
    if (!fe_poll(&e)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (e.type != SDL_USEREVENT) continue;
    // The layer's events carry the socket index in data1.
    int index = static_cast<int>(reinterpret_cast<intptr_t>(e.user.data1));
    switch (e.user.code) {
      case kNet2Accept: break;
      case kNet2Receive:
        // One event for the buffer going from empty to not: read it dry.
        for (int n; (n = net2_tcp_read(index, chunk.data(), kNet2TcpBuffer)) > 0;) {
          // A short send is treated as a failure, like an error.
          if (net2_tcp_send(index, chunk.data(), n) != n) {
            *failure = std::string("echo failed: ") + (net2_error() ? net2_error() : "?");
            return false;
          }
        }
        break;
      case kNet2Close:
        net2_tcp_close(index);
        closed++;
        break;
      // data2 holds the layer's error text.
      case kNet2Error:
        *failure = std::string("error event on socket ") + std::to_string(index) + ": " +
                   static_cast<const char*>(e.user.data2);
        return false;
      default: break;
    }
  }
  return true;
}
