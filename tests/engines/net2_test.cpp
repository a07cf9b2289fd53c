// The NET2 socket layer with real sockets on 127.0.0.1: the layer on one
// side, plain sockets (or the layer itself) on the other, events read
// through FastEvents on SDL's dummy video driver. Ports are found free at
// run time, so parallel runs do not clash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fastevents.h"
#include "net2.h"
#include "net2_load.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ThreadSanitizer slows the traffic down many times; the load shrinks there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr auto kPatience = 10s;  // far above what any step takes

std::string text_of(const char* s) { return s ? s : "(none)"; }

int index_of(const SDL_Event& e) { return static_cast<int>(reinterpret_cast<intptr_t>(e.user.data1)); }

// A plain socket, closed when it goes.
struct Raw {
  int fd = -1;
  Raw() = default;
  explicit Raw(int f) : fd(f) {}
  Raw(Raw&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Raw& operator=(Raw&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Raw() {
    if (fd >= 0) close(fd);
  }

  static Raw connect_to(int port) {
    Raw r(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback_address(port);
    EXPECT_EQ(connect(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return r;
  }
  // A listener that takes at most rcvbuf bytes per connection.
  static Raw listen_on(int port, int rcvbuf = 0) {
    Raw r(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf) setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = loopback_address(port);
    EXPECT_EQ(bind(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(r.fd, 8), 0);
    return r;
  }
  Raw accept_one() const { return Raw(accept(fd, nullptr, nullptr)); }

  void send_all(const std::string& bytes) const {
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until n bytes came or the stream ended; what came.
  std::string read_bytes(size_t n) const {
    std::string got;
    Clock::time_point end = Clock::now() + kPatience;
    while (got.size() < n && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t k = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  // True when the peer has closed the stream (within the patience).
  bool sees_end() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) <= 0;
  }
};

std::string pattern(int client, size_t n, int64_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(load_pattern_byte(client, from + static_cast<int64_t>(i)));
  return s;
}

class Net2 : public ::testing::Test {
 protected:
  void SetUp() override { open_layer(net2_default_def()); }
  void TearDown() override {
    net2_quit();
    fe_quit();
    SDL_Quit();
  }

  void open_layer(const Net2Def& def) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(fe_init(), 0) << fe_error();
    ASSERT_EQ(SDLNet_Init(), 0);
    ASSERT_EQ(net2_init_with(def), 0) << text_of(net2_error());
  }
  // A smaller table: the fixture's layer is closed and opened again.
  void reopen_with_table(int max_sockets) {
    TearDown();
    Net2Def def = net2_default_def();
    def.max_sockets = max_sockets;
    open_layer(def);
  }

  // The next event of any kind; false when none came in time.
  static bool next_event(SDL_Event* e, std::chrono::milliseconds wait = kPatience) {
    Clock::time_point end = Clock::now() + wait;
    while (!fe_poll(e)) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The next event, which must be the layer's `code`; its socket index.
  static int expect_event(int code, void** data2 = nullptr) {
    SDL_Event e;
    if (!next_event(&e)) {
      ADD_FAILURE() << "no event " << code;
      return -1;
    }
    EXPECT_EQ(e.type, SDL_USEREVENT);
    EXPECT_EQ(e.user.code, code);
    if (data2) *data2 = e.user.data2;
    return index_of(e);
  }
  static void expect_no_event(std::chrono::milliseconds wait) {
    SDL_Event e;
    if (next_event(&e, wait)) ADD_FAILURE() << "unexpected event " << e.user.code << " for " << index_of(e);
  }
  // Reads until n bytes came from a connection or the patience ran out.
  static std::string read_layer(int index, size_t n) {
    std::string got;
    Clock::time_point end = Clock::now() + kPatience;
    char buf[300];
    while (got.size() < n && Clock::now() < end) {
      int k = net2_tcp_read(index, buf, sizeof buf);
      if (k == 0) std::this_thread::sleep_for(1ms);
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }

  // Everything the buffer holds now.
  static std::string drain(int index) {
    std::string got;
    char buf[300];
    for (int k; (k = net2_tcp_read(index, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(k));
    return got;
  }

  // A listener on a free port and a plain client accepted by it: their
  // indexes and the client.
  struct Pair {
    int port = 0, listener = -1, accepted = -1;
    Raw client;
  };
  Pair accepted_pair() {
    Pair p;
    p.port = free_loopback_port();
    p.listener = net2_tcp_listen(p.port);
    EXPECT_GE(p.listener, 0) << text_of(net2_error());
    p.client = Raw::connect_to(p.port);
    void* port = nullptr;
    p.accepted = expect_event(kNet2Accept, &port);
    EXPECT_EQ(reinterpret_cast<intptr_t>(port), p.port);
    return p;
  }
};

TEST_F(Net2, ConnectionsOfTheLayerTalkBothWays) {
  int port = free_loopback_port();
  // The host part of a listener's address cannot be had: it listens on
  // every local address.
  IPaddress local{htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(port))};
  int listener = net2_tcp_listen_ip(local);
  ASSERT_GE(listener, 0) << text_of(net2_error());
  int client = net2_tcp_connect("127.0.0.1", port);
  ASSERT_GE(client, 0) << text_of(net2_error());
  void* data2 = nullptr;
  int server = expect_event(kNet2Accept, &data2);
  // The listener's port as it was given: in network byte order here.
  EXPECT_EQ(reinterpret_cast<intptr_t>(data2), local.port);
  EXPECT_NE(server, client);
  EXPECT_NE(server, listener);

  EXPECT_EQ(net2_tcp_send(client, "hello", 5), 5);
  EXPECT_EQ(expect_event(kNet2Receive), server);
  EXPECT_EQ(read_layer(server, 5), "hello");
  EXPECT_EQ(net2_tcp_send(server, "world!", 6), 6);
  EXPECT_EQ(expect_event(kNet2Receive), client);
  EXPECT_EQ(read_layer(client, 6), "world!");
  EXPECT_EQ(net2_tcp_send(client, "x", 0), 0);

  IPaddress peer{};
  ASSERT_TRUE(net2_tcp_peer(client, &peer));
  EXPECT_EQ(peer.host, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(peer.port, htons(static_cast<uint16_t>(port)));
  EXPECT_FALSE(net2_tcp_peer(listener, &peer));

  // Closing one end reaches the other as a close event.
  net2_tcp_close(client);
  EXPECT_EQ(expect_event(kNet2Close), server);
}

TEST_F(Net2, DataEventOnlyWhenTheBufferWasEmpty) {
  Pair p = accepted_pair();
  p.client.send_all("0123456789");
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  p.client.send_all("abcdefghij");
  expect_no_event(150ms);
  EXPECT_EQ(read_layer(p.accepted, 20), "0123456789abcdefghij");
  // Empty again: the next arrival is news.
  p.client.send_all("k");
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  EXPECT_EQ(net2_tcp_zero_prefix(p.accepted), 0);
  EXPECT_EQ(read_layer(p.accepted, 1), "k");
}

TEST_F(Net2, ZeroPrefixCountsLeadingZeroBytes) {
  Pair p = accepted_pair();
  p.client.send_all(std::string("\0\0\0x\0", 5));
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  Clock::time_point end = Clock::now() + kPatience;
  while (net2_tcp_zero_prefix(p.accepted) < 3 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(net2_tcp_zero_prefix(p.accepted), 3);
  EXPECT_EQ(net2_tcp_zero_prefix(p.listener), 0);
}

// A full receive buffer pauses the whole thread (nothing else is taken in,
// not even a new connection) until a read makes room; nothing is lost.
TEST_F(Net2, FullBufferHoldsTheThreadUntilARead) {
  Pair p = accepted_pair();
  const std::string sent = pattern(1, 100000);
  std::thread writer([&] { p.client.send_all(sent); });
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  std::this_thread::sleep_for(100ms);
  Raw late = Raw::connect_to(p.port);
  expect_no_event(150ms);

  std::string got = read_layer(p.accepted, sent.size());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes came out of order or changed";
  // The paused accept happens now; the data events on the way are the
  // buffer's refills.
  SDL_Event e;
  bool accepted = false;
  while (!accepted && next_event(&e)) accepted = e.user.code == kNet2Accept;
  EXPECT_TRUE(accepted);
}

TEST_F(Net2, SendsOnlyOnOpenConnections) {
  Pair p = accepted_pair();
  for (int index : {p.listener, -1, kNet2MaxSockets, 500}) {
    EXPECT_EQ(net2_tcp_send(index, "x", 1), -1) << index;
    EXPECT_EQ(text_of(net2_error()), "NET2: you can't do a TCP send on that socket");
  }
  net2_tcp_close(p.accepted);
  EXPECT_EQ(net2_tcp_send(p.accepted, "x", 1), -1);
  EXPECT_TRUE(p.client.sees_end());
}

TEST_F(Net2, PeerThatDisconnectsMidMessageLeavesItsBytesReadable) {
  Pair p = accepted_pair();
  // 600 bytes of a 1000-byte message, then the peer is gone.
  const std::string part = pattern(2, 600);
  p.client.send_all(part);
  p.client = Raw();
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  EXPECT_EQ(expect_event(kNet2Close), p.accepted);
  // The end of the stream came after the last byte.
  EXPECT_TRUE(drain(p.accepted) == part);
  EXPECT_EQ(net2_tcp_send(p.accepted, "x", 1), -1);
  // A closed peer is out of the socket set: the thread does not spin on
  // the end of its stream, and reports it once.
  expect_no_event(100ms);
}

TEST_F(Net2, ConnectToAClosedPortFails) {
  reopen_with_table(1);
  int port = free_loopback_port();
  EXPECT_EQ(net2_tcp_connect("127.0.0.1", port), -1);
  EXPECT_EQ(text_of(net2_error()), "NET2: can't open a socket");
  // The any address would make SDL_net listen instead.
  IPaddress any{INADDR_ANY, htons(static_cast<uint16_t>(port))};
  EXPECT_EQ(net2_tcp_connect_ip(any), -1);
  EXPECT_EQ(text_of(net2_error()), "NET2: can't open a socket");
  // The failed attempts gave their entry back.
  EXPECT_EQ(net2_tcp_listen(port), 0) << text_of(net2_error());
}

// A closed socket's index is not taken again while others are free: its
// events may still be on their way.
TEST_F(Net2, IndexesAreHandedOutInTurn) {
  for (int i = 0; i < 3; i++) EXPECT_EQ(net2_udp_open(0, 64), i);
  net2_udp_close(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(net2_udp_open(0, 64), 3);
  EXPECT_EQ(net2_udp_open(0, 64), 4);
}

TEST_F(Net2, FullTableRefusesThenReusesAClosedEntry) {
  reopen_with_table(4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(net2_udp_open(0, 64), i) << text_of(net2_error());
  EXPECT_EQ(net2_udp_open(0, 64), -1);
  EXPECT_EQ(text_of(net2_error()), "NET2: out of memory");
  EXPECT_EQ(net2_tcp_listen(free_loopback_port()), -1);

  // The thread frees the entry on its next pass.
  net2_udp_close(2);
  int again = -1;
  Clock::time_point end = Clock::now() + kPatience;
  while (again < 0 && Clock::now() < end) {
    again = net2_udp_open(0, 64);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again, 2);
}

TEST_F(Net2, AcceptWithTheTableFullClosesTheNewConnection) {
  reopen_with_table(2);
  Pair p = accepted_pair();
  Raw second = Raw::connect_to(p.port);
  void* text = nullptr;
  EXPECT_EQ(expect_event(kNet2Error, &text), p.listener);
  EXPECT_EQ(text_of(static_cast<const char*>(text)), "NET2: a TCP accept failed");
  EXPECT_TRUE(second.sees_end());
  // The first connection is untouched.
  p.client.send_all("still here");
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  EXPECT_EQ(read_layer(p.accepted, 10), "still here");
}

TEST_F(Net2, UdpPacketsQueueInOrder) {
  int port = free_loopback_port();
  int u = net2_udp_open(port, 512);
  ASSERT_GE(u, 0) << text_of(net2_error());
  IPaddress to{};
  ASSERT_EQ(net2_resolve(&to, "127.0.0.1", port), 0);
  // Let the thread add the socket; packets sent before that wait in the
  // kernel anyway.
  for (const char* s : {"one", "two", "three"}) EXPECT_EQ(net2_udp_send(to, s, static_cast<int>(strlen(s))), 0);
  EXPECT_EQ(expect_event(kNet2UdpReceive), u);
  std::string got;
  Clock::time_point end = Clock::now() + kPatience;
  while (got != "one/two/three/" && Clock::now() < end) {
    if (UDPpacket* packet = net2_udp_read(u)) {
      got.append(reinterpret_cast<char*>(packet->data), static_cast<size_t>(packet->len)).append("/");
      net2_free_packet(packet);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(got, "one/two/three/");
  EXPECT_EQ(net2_udp_read(u), nullptr);
  EXPECT_EQ(net2_udp_read(-1), nullptr);
}

TEST_F(Net2, QuitClosesOpenSockets) {
  Pair p = accepted_pair();
  int port = free_loopback_port();
  Raw server = Raw::listen_on(port);
  ASSERT_GE(net2_tcp_connect("127.0.0.1", port), 0);
  Raw peer = server.accept_one();
  net2_quit();
  EXPECT_TRUE(p.client.sees_end());
  EXPECT_TRUE(peer.sees_end());
  EXPECT_EQ(net2_tcp_listen(port), -1);
}

// The thread blocks in posting while SDL's queue is full; quitting must
// still end it.
TEST_F(Net2, QuitWhileTheThreadWaitsForRoomInTheQueue) {
  SDL_Event filler{};
  filler.user.type = SDL_USEREVENT;
  filler.user.code = 99;
  while (SDL_PushEvent(&filler) == 0) {}
  int port = free_loopback_port();
  ASSERT_GE(net2_tcp_listen(port), 0);
  Raw client = Raw::connect_to(port);
  std::this_thread::sleep_for(50ms);
  Clock::time_point start = Clock::now();
  net2_quit();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(client.sees_end());
}

// Nobody reads events for a while: the thread waits for room in the queue,
// the peers' data waits in their sockets, and once reading resumes every
// byte arrives.
TEST_F(Net2, ServerThatStopsReadingEventsLosesNothing) {
  SDL_Event filler{};
  filler.user.type = SDL_USEREVENT;
  filler.user.code = 99;
  while (SDL_PushEvent(&filler) == 0) {}
  EchoLoad load;
  load.port = free_loopback_port();
  load.clients = 8;
  load.bytes_each = 64 * 1024;
  load.timeout_s = 60;
  ASSERT_GE(net2_tcp_listen(load.port), 0);
  EchoResult result;
  std::thread clients([&] { result = run_echo_clients(load); });
  std::this_thread::sleep_for(300ms);
  std::string failure;
  EXPECT_TRUE(run_layer_echo_server(load.clients, load.timeout_s, &failure)) << failure;
  clients.join();
  EXPECT_TRUE(result.ok) << result.failure;
}

TEST_F(Net2, EchoLoadArrivesIntactAndInOrder) {
  EchoLoad load;
  load.port = free_loopback_port();
  load.clients = 50;
  load.bytes_each = kThreadSanitizer ? 64 * 1024 : 1 << 20;
  load.timeout_s = 240;
  ASSERT_GE(net2_tcp_listen(load.port), 0);
  EchoResult result;
  std::thread clients([&] { result = run_echo_clients(load); });
  std::string failure;
  EXPECT_TRUE(run_layer_echo_server(load.clients, load.timeout_s, &failure)) << failure;
  clients.join();
  ASSERT_TRUE(result.ok) << result.failure;
  EXPECT_EQ(result.bytes, load.bytes_each * load.clients);
}

// Senders --------------------------------------------------------------------

TEST_F(Net2, SenderQueuesWholePiecesAndDrainsThemInOrder) {
  int port = free_loopback_port();
  Raw server = Raw::listen_on(port);
  int c = net2_tcp_connect("127.0.0.1", port);
  ASSERT_GE(c, 0);
  Raw peer = server.accept_one();
  Net2Sender* s = net2_sender_start(c, 1000, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(net2_sender_space(s), 1023);
  EXPECT_FALSE(net2_sender_queue(s, pattern(3, 1024).data(), 1024));
  EXPECT_EQ(net2_sender_space(s), 1023);

  const std::string all = pattern(3, 50000);
  size_t queued = 0;
  Clock::time_point end = Clock::now() + kPatience;
  while (queued < all.size() && Clock::now() < end) {
    size_t piece = std::min<size_t>(all.size() - queued, 1 + queued % 700);
    if (net2_sender_queue(s, all.data() + queued, static_cast<int32_t>(piece))) queued += piece;
    else std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(peer.read_bytes(all.size()) == all);
  EXPECT_FALSE(net2_sender_failed(s));
  net2_sender_free(s);
}

// A connection to a plain peer that accepts and never reads, with a sender
// whose send is blocked: the ring and the kernel's buffers are full.
struct Stuck {
  int index = -1;
  Raw peer;
  Net2Sender* sender = nullptr;
};

Stuck stuck_sender() {
  Stuck s;
  int port = free_loopback_port();
  Raw server = Raw::listen_on(port, 4096);
  s.index = net2_tcp_connect("127.0.0.1", port);
  EXPECT_GE(s.index, 0);
  s.peer = server.accept_one();
  s.sender = net2_sender_start(s.index, 1 << 16, 1);
  EXPECT_NE(s.sender, nullptr);
  const std::string block(16384, 'z');
  Clock::time_point end = Clock::now() + kPatience;
  Clock::time_point last_progress = Clock::now();
  while (Clock::now() - last_progress < 300ms && Clock::now() < end) {
    if (net2_sender_queue(s.sender, block.data(), static_cast<int32_t>(block.size()))) last_progress = Clock::now();
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(Clock::now(), end) << "the peer took everything";
  EXPECT_FALSE(net2_sender_ended(s.sender));
  return s;
}

bool ends_in_time(const Net2Sender* s) {
  Clock::time_point end = Clock::now() + kPatience;
  while (!net2_sender_ended(s) && Clock::now() < end) std::this_thread::sleep_for(1ms);
  return net2_sender_ended(s);
}

// Everything else goes on meanwhile, and closing the socket frees the
// sender.
TEST_F(Net2, PeerThatNeverReadsHoldsOnlyItsSender) {
  Stuck s = stuck_sender();
  Pair p = accepted_pair();
  p.client.send_all("ping");
  EXPECT_EQ(expect_event(kNet2Receive), p.accepted);
  EXPECT_EQ(read_layer(p.accepted, 4), "ping");

  net2_tcp_close(s.index);
  EXPECT_TRUE(ends_in_time(s.sender));
  EXPECT_TRUE(net2_sender_failed(s.sender));
  net2_sender_free(s.sender);
}

// A stuck send cut short keeps its index taken until the socket is closed,
// so that no new socket gets it while the sender could still use it.
TEST_F(Net2, CutSendFreesAStuckSenderAndKeepsTheIndex) {
  Stuck s = stuck_sender();
  net2_sender_stop(s.sender);
  net2_tcp_cut_send(s.index);
  EXPECT_TRUE(ends_in_time(s.sender));
  net2_sender_free(s.sender);
  EXPECT_EQ(expect_event(kNet2Close), s.index);
  int other = net2_udp_open(0, 16);
  EXPECT_GE(other, 0);
  EXPECT_NE(other, s.index);
  EXPECT_EQ(net2_tcp_send(s.index, "x", 1), -1);
}

// The peer goes away in the middle of a send: the send fails, the
// connection reports its close once (the failed send and the thread's own
// read both find out), and nothing more can be sent.
TEST_F(Net2, SendCutShortByThePeerPostsOneClose) {
  Stuck s = stuck_sender();
  linger reset{1, 0};
  setsockopt(s.peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  s.peer = Raw();
  EXPECT_TRUE(ends_in_time(s.sender));
  EXPECT_TRUE(net2_sender_failed(s.sender));
  EXPECT_EQ(expect_event(kNet2Close), s.index);
  expect_no_event(100ms);
  EXPECT_EQ(net2_tcp_send(s.index, "x", 1), -1);
  EXPECT_EQ(text_of(net2_error()), "NET2: you can't do a TCP send on that socket");
  net2_sender_free(s.sender);
}

}  // namespace
