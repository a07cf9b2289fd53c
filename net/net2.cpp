// NET2 (net2.h). Two locks: `data` guards the socket table, its entries and
// the full flag; `sdlnet` serialises the SDL_net calls that share state
// inside SDL_net (its error text, the resolver, packets). `sdlnet` is taken
// inside `data` or alone, never the other way round.
//
// Only the network thread touches the socket set, adds sockets to it,
// removes them and closes sockets that were opened, so it waits in
// SDLNet_CheckSockets without any lock and callers are never held up by
// its wait. Only the network thread posts events: fe_push blocks while
// SDL's queue is full, and the thread that reads the queue must never be
// the one waiting for room in it.
//
// A send runs outside both locks (SDL_net's send touches nothing but its
// socket's descriptor): a peer that reads slowly, or never, holds up the
// sending thread alone. The entry counts its sends in progress; the
// network thread does not close an entry while one is running, and a close
// that finds one shuts the connection down, which wakes the blocked send.
#include "net2.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "fastevents.h"
#include "ring.h"

namespace {

enum Kind : uint8_t { kFree = 0, kListener = 1, kConnection = 2, kUdp = 3 };

enum State : uint8_t {
  kIdle = 1,        // allocated, its socket not open yet (or free)
  kActive = 2,      // in the socket set
  kPeerClosed = 4,  // peer closed or a send failed; still readable
  kToAdd = 8,       // open, waiting for the thread to add it to the set
  kToClose = 16,    // waiting for the thread to close it
};

// One socket. 1024 + 128 pointers of buffers: entries are made on demand
// and kept for reuse until the layer closes.
struct Entry {
  uint8_t kind = kFree;
  uint8_t state = kIdle;
  bool in_set = false;
  bool owe_close = false;  // a failed send left a close event to post
  int32_t user = 0;        // listener: its port; UDP: the packet size
  int32_t sending = 0;     // sends running outside the lock
  int fd = -1;             // a connection's descriptor, or -1 when unknown
  TCPsocket tcp = nullptr;
  UDPsocket udp = nullptr;
  int32_t count = 0;  // TCP: bytes waiting; UDP: packets waiting
  int32_t head = 0;   // UDP: the oldest packet
  int32_t tail = 0;   // UDP: where the next packet goes
  uint8_t buffer[kNet2TcpBuffer];
  UDPpacket* packets[kNet2UdpQueue];
};

struct Layer {
  std::mutex data;
  std::mutex sdlnet;
  std::condition_variable room;  // a read made room, or the layer stops
  std::condition_variable idle;  // a send ended
  bool full = false;             // some buffer or queue is full
  std::atomic<bool> open{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> thread_done{false};
  Net2Def def{};
  std::unique_ptr<Entry> entries[kNet2MaxSockets];
  int allocated = 0;  // entries made so far
  int search = 0;     // where the next free entry is looked for first
  SDLNet_SocketSet set = nullptr;
  UDPsocket send_socket = nullptr;
  std::thread thread;
};

Layer L;
std::atomic<const char*> last_error{nullptr};

using Guard = std::lock_guard<std::mutex>;
using Held = std::unique_lock<std::mutex>;

int fail(const char* text) {
  last_error.store(text);
  return -1;
}

Entry* entry_at(int index) {
  if (index < 0 || index >= L.allocated) return nullptr;
  return L.entries[index].get();
}

Entry* entry_of_kind(int index, uint8_t kind) {
  Entry* e = entry_at(index);
  return e && e->kind == kind ? e : nullptr;
}

void reset(Entry& e) {
  e.kind = kFree;
  e.state = kIdle;
  e.in_set = false;
  e.owe_close = false;
  e.user = 0;
  e.fd = -1;
  e.tcp = nullptr;
  e.udp = nullptr;
  e.count = e.head = e.tail = 0;
}

// A free entry, taken for `kind` in state kIdle; -1 when the table is full
// or memory ran out. Data lock held.
//
// Indexes are handed out in turn, the table growing before a freed one is
// taken again: events of a socket that was just closed may still wait in
// the queue, and under a reused index they would pass for the new socket's
// (a script's stale Socket would even close it).
int allocate(uint8_t kind) {
  int n = L.def.max_sockets;
  int found = -1;
  for (int k = 0; k < n && found < 0; k++) {
    int i = (L.search + k) % n;
    if (i == L.allocated) {
      L.entries[i].reset(new (std::nothrow) Entry);
      if (!L.entries[i]) return -1;
      L.allocated++;
      found = i;
    } else if (i < L.allocated && L.entries[i]->kind == kFree) {
      found = i;
    }
  }
  if (found < 0) return -1;
  L.search = (found + 1) % n;
  Entry& e = *L.entries[found];
  reset(e);
  e.kind = kind;
  return found;
}

// SDL_net 1.2 keeps a socket's descriptor in the second field of its record,
// after the `ready` flag its header makes public, and has no call that hands
// it out. The layer needs it twice: to shut down a connection that another
// thread is blocked sending on, which closing alone would not wake, and to
// give a listener a longer queue of connections than SDL_net's 5 (a burst
// of connects beyond that waits a second for its SYN to be sent again).
// The field is trusted only when the descriptor it names is what SDL_net
// says the socket is.
int field_descriptor(const void* s) {
  int fd = -1;
  memcpy(&fd, static_cast<const char*>(s) + sizeof(int), sizeof fd);
  return fd;
}

// A connection's descriptor, or -1.
int descriptor_of(TCPsocket s) {
  int fd = field_descriptor(s);
  const IPaddress* peer = SDLNet_TCP_GetPeerAddress(s);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (!peer || fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return -1;
  if (sa.sin_family != AF_INET || sa.sin_addr.s_addr != peer->host || sa.sin_port != peer->port) return -1;
  return fd;
}

void lengthen_queue(TCPsocket listener, Uint16 port) {
  int fd = field_descriptor(listener);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  int listening = 0;
  socklen_t size = sizeof listening;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET ||
      sa.sin_port != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
    return;
  }
  listen(fd, SOMAXCONN);
}

// SDL_net watches sockets with select(), which cannot take a descriptor at
// or above FD_SETSIZE (the C library aborts on one). Keeping the process
// below that limit turns a socket too many into a failed open.
void keep_descriptors_selectable() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur > FD_SETSIZE) {
    r.rlim_cur = FD_SETSIZE;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Posts one event with the data lock released (fe_push may wait for room).
void post(Held& held, int code, int index, void* data2) {
  SDL_Event event{};
  event.user.type = SDL_USEREVENT;
  event.user.code = code;
  event.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(index));
  event.user.data2 = data2;
  held.unlock();
  fe_push(&event);
  held.lock();
}

void* as_data(intptr_t n) { return reinterpret_cast<void*>(n); }
void* as_data(const char* text) { return const_cast<char*>(text); }

void remove_from_set(Entry& e) {
  if (!e.in_set) return;
  Guard g(L.sdlnet);
  if (e.tcp) SDLNet_TCP_DelSocket(L.set, e.tcp);
  if (e.udp) SDLNet_UDP_DelSocket(L.set, e.udp);
  e.in_set = false;
}

void free_packets(Entry& e) {
  Guard g(L.sdlnet);
  while (e.count > 0) {
    SDLNet_FreePacket(e.packets[e.head]);
    e.head = (e.head + 1) % kNet2UdpQueue;
    e.count--;
  }
}

// Closes the entry's socket and frees the entry. Data lock held.
void close_entry(Entry& e) {
  remove_from_set(e);
  {
    Guard g(L.sdlnet);
    if (e.tcp) SDLNet_TCP_Close(e.tcp);
    if (e.udp) SDLNet_UDP_Close(e.udp);
  }
  if (e.kind == kUdp) free_packets(e);
  reset(e);
}

// The network thread's work on one entry --------------------------------------

void add_to_set(Held& held, int index, Entry& e) {
  int added;
  {
    Guard g(L.sdlnet);
    added = e.tcp ? SDLNet_TCP_AddSocket(L.set, e.tcp) : SDLNet_UDP_AddSocket(L.set, e.udp);
  }
  if (added >= 0) {
    e.in_set = true;
    e.state = kActive;
    return;
  }
  e.state = kToClose;
  post(held, kNet2Error, index,
       as_data(e.tcp ? "NET2: can't add a TCP socket to the socket set"
                     : "NET2: can't add a UDP socket to the socket set"));
}

void accept_on(Held& held, int index, Entry& listener) {
  TCPsocket c;
  {
    Guard g(L.sdlnet);
    c = SDLNet_TCP_Accept(listener.tcp);
  }
  if (!c) return;
  int n = allocate(kConnection);
  if (n < 0) {
    {
      Guard g(L.sdlnet);
      SDLNet_TCP_Close(c);
    }
    post(held, kNet2Error, index, as_data("NET2: a TCP accept failed"));
    return;
  }
  Entry& e = *L.entries[n];
  e.tcp = c;
  e.fd = descriptor_of(c);
  // Scripts send small messages, and an echo goes back in pieces of at
  // most a receive buffer: Nagle's algorithm would hold each piece until
  // the one before is acknowledged.
  if (e.fd >= 0) {
    int one = 1;
    setsockopt(e.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  e.state = kToAdd;
  post(held, kNet2Accept, n, as_data(listener.user));
}

void receive_on(Held& held, int index, Entry& e) {
  if (e.count >= kNet2TcpBuffer) {
    L.full = true;
    return;
  }
  int n;
  {
    Guard g(L.sdlnet);
    n = SDLNet_TCP_Recv(e.tcp, e.buffer + e.count, kNet2TcpBuffer - e.count);
  }
  if (n < 1) {
    // At the end of the stream the socket stays readable: out of the set
    // with it, or every wait would return at once.
    e.state = kPeerClosed;
    remove_from_set(e);
    post(held, kNet2Close, index, as_data(-1));
    return;
  }
  bool was_empty = e.count == 0;
  e.count += n;
  if (was_empty) post(held, kNet2Receive, index, as_data(-1));
}

void receive_packets_on(Held& held, int index, Entry& e) {
  while (e.kind == kUdp && e.state == kActive && e.count < kNet2UdpQueue) {
    UDPpacket* p;
    int got = 0;
    {
      Guard g(L.sdlnet);
      p = SDLNet_AllocPacket(e.user);
      if (p) got = SDLNet_UDP_Recv(e.udp, p);
      if (p && got <= 0) SDLNet_FreePacket(p);
    }
    if (!p) {
      post(held, kNet2Error, index, as_data("NET2: out of memory"));
      return;
    }
    if (got <= 0) return;
    e.packets[e.tail] = p;
    e.tail = (e.tail + 1) % kNet2UdpQueue;
    if (e.count++ == 0) post(held, kNet2UdpReceive, index, as_data(-1));
  }
  if (e.count >= kNet2UdpQueue) L.full = true;
}

void service(Held& held, int index, Entry& e) {
  switch (e.state) {
    case kToAdd: add_to_set(held, index, e); break;
    case kToClose:
      if (e.sending == 0) close_entry(e);
      break;
    case kPeerClosed:
      remove_from_set(e);
      if (e.owe_close) {
        e.owe_close = false;
        post(held, kNet2Close, index, as_data(-1));
      }
      break;
    case kActive: {
      SDLNet_GenericSocket s =
          e.tcp ? reinterpret_cast<SDLNet_GenericSocket>(e.tcp) : reinterpret_cast<SDLNet_GenericSocket>(e.udp);
      if (!s->ready) break;
      if (e.kind == kListener) accept_on(held, index, e);
      else if (e.kind == kConnection) receive_on(held, index, e);
      else if (e.kind == kUdp) receive_packets_on(held, index, e);
      break;
    }
    default: break;
  }
}

void network_main() {
  try {
    while (!L.stop.load()) {
      int ready = SDLNet_CheckSockets(L.set, static_cast<Uint32>(L.def.poll_ms));
      Held held(L.data);
      if (ready < 0) {
        post(held, kNet2Error, -1, as_data("NET2: the CheckSockets call failed"));
        held.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(L.def.poll_ms));
        continue;
      }
      // Back-pressure: while a buffer is full, nothing more is taken in
      // until a reader makes room.
      L.room.wait(held, [] { return L.stop.load() || !L.full; });
      for (int i = 0; i < L.allocated && !L.stop.load(); i++) service(held, i, *L.entries[i]);
    }
  } catch (...) {}
  L.thread_done.store(true);
}

// Opening ------------------------------------------------------------------

// Opens a socket into a new entry of `kind`. The entry is taken first and
// filled after, so that the open (a connect may take a while) holds only
// the SDL_net lock and the table stays free meanwhile. `open` runs under
// the SDL_net lock and answers whether it opened; `fill` sets the entry up
// under the table's lock.
template <class Open, class Fill>
int open_entry(uint8_t kind, Open open, Fill fill) {
  if (!L.open.load()) return fail("NET2: not open");
  int index;
  {
    Guard g(L.data);
    index = allocate(kind);
  }
  if (index < 0) return fail("NET2: out of memory");
  bool opened;
  {
    Guard g(L.sdlnet);
    opened = open();
  }
  Guard g(L.data);
  Entry& e = *L.entries[index];
  if (!opened) {
    reset(e);
    return fail("NET2: can't open a socket");
  }
  fill(e);
  e.state = kToAdd;
  return index;
}

int open_tcp(uint8_t kind, IPaddress address, int32_t user) {
  TCPsocket s = nullptr;
  auto open = [&] {
    // SDL_net makes a listener of an open to the any or none address,
    // which a connect must not turn into.
    if (kind == kConnection && (address.host == INADDR_ANY || address.host == INADDR_NONE)) return false;
    s = SDLNet_TCP_Open(&address);
    return s != nullptr;
  };
  auto fill = [&](Entry& e) {
    e.tcp = s;
    e.user = user;
    if (kind == kConnection) e.fd = descriptor_of(s);
    else lengthen_queue(s, address.port);
  };
  return open_entry(kind, open, fill);
}

}  // namespace

Net2Def net2_default_def() { return Net2Def{kNet2MaxSockets, 10}; }

int net2_init() { return net2_init_with(net2_default_def()); }

int net2_init_with(const Net2Def& def) {
  if (L.open.load()) return 0;
  signal(SIGPIPE, SIG_IGN);
  keep_descriptors_selectable();
  L.def = def;
  L.def.max_sockets = std::clamp(def.max_sockets, 1, kNet2MaxSockets);
  L.def.poll_ms = std::max(def.poll_ms, 1);
  L.allocated = 0;
  L.search = 0;
  L.full = false;
  L.stop.store(false);
  L.thread_done.store(false);
  {
    Guard g(L.sdlnet);
    L.set = SDLNet_AllocSocketSet(L.def.max_sockets);
    if (L.set) L.send_socket = SDLNet_UDP_Open(0);
  }
  if (!L.set) return fail("NET2: out of memory");
  if (!L.send_socket) {
    Guard g(L.sdlnet);
    SDLNet_FreeSocketSet(L.set);
    L.set = nullptr;
    return fail("NET2: can't open the UDP send socket");
  }
  try {
    L.thread = std::thread(network_main);
  } catch (...) {
    Guard g(L.sdlnet);
    SDLNet_UDP_Close(L.send_socket);
    SDLNet_FreeSocketSet(L.set);
    L.send_socket = nullptr;
    L.set = nullptr;
    return fail("NET2: can't start the network thread");
  }
  last_error.store(nullptr);
  L.open.store(true);
  return 0;
}

void net2_quit() {
  if (!L.open.load()) return;
  L.stop.store(true);
  {
    Guard g(L.data);
    L.full = false;
  }
  L.room.notify_all();
  // The thread may be waiting for room in SDL's queue: empty it until the
  // thread has seen the stop.
  while (!L.thread_done.load()) {
    SDL_Event e;
    while (fe_poll(&e)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  L.thread.join();

  Held held(L.data);
  L.open.store(false);
  // Sends still running are cut short; a send whose descriptor is unknown
  // gets a while to end by itself, and its entry is left alone if it does
  // not (the process is ending; freeing it would pull the socket from under
  // the send).
  for (int i = 0; i < L.allocated; i++) {
    Entry& e = *L.entries[i];
    if (e.sending > 0 && e.fd >= 0) shutdown(e.fd, SHUT_RDWR);
  }
  auto no_sends = [] {
    for (int i = 0; i < L.allocated; i++) {
      if (L.entries[i]->sending > 0) return false;
    }
    return true;
  };
  L.idle.wait_for(held, std::chrono::seconds(2), no_sends);
  for (int i = 0; i < L.allocated; i++) {
    Entry& e = *L.entries[i];
    if (e.sending > 0) {
      (void)L.entries[i].release();
      continue;
    }
    if (e.kind != kFree) close_entry(e);
    L.entries[i].reset();
  }
  L.allocated = 0;
  Guard g(L.sdlnet);
  SDLNet_UDP_Close(L.send_socket);
  SDLNet_FreeSocketSet(L.set);
  L.send_socket = nullptr;
  L.set = nullptr;
}

int net2_tcp_listen(int port) {
  IPaddress address{};
  if (net2_resolve(&address, nullptr, static_cast<Uint16>(port)) != 0) {
    return fail("NET2: can't resolve that host name or address");
  }
  return open_tcp(kListener, address, port);
}

// SDL_net listens only on every local address: any other host would make
// it connect instead.
int net2_tcp_listen_ip(const IPaddress& address) {
  return open_tcp(kListener, IPaddress{INADDR_ANY, address.port}, address.port);
}

int net2_tcp_connect(const char* host, int port) {
  IPaddress address{};
  if (!host || net2_resolve(&address, host, static_cast<Uint16>(port)) != 0) {
    return fail("NET2: can't find that host name or address");
  }
  return open_tcp(kConnection, address, 0);
}

int net2_tcp_connect_ip(const IPaddress& address) { return open_tcp(kConnection, address, 0); }

int net2_tcp_send(int index, const void* bytes, int length) {
  Entry* e;
  TCPsocket s;
  {
    Guard g(L.data);
    e = entry_of_kind(index, kConnection);
    if (!L.open.load() || !e || (e->state != kActive && e->state != kToAdd)) {
      return fail("NET2: you can't do a TCP send on that socket");
    }
    if (length < 1) return 0;
    e->sending++;
    s = e->tcp;
  }
  int sent = SDLNet_TCP_Send(s, bytes, length);
  {
    Guard g(L.data);
    e->sending--;
    if (sent < length && (e->state == kActive || e->state == kToAdd)) {
      e->state = kPeerClosed;
      e->owe_close = true;
    }
  }
  L.idle.notify_all();
  if (sent < length) return fail("NET2: can't send TCP data, expect a close event");
  return length;
}

int net2_tcp_read(int index, void* buffer, int capacity) {
  int n = 0;
  {
    Guard g(L.data);
    Entry* e = entry_of_kind(index, kConnection);
    if (e && capacity > 0) {
      n = std::min(capacity, e->count);
      memcpy(buffer, e->buffer, static_cast<size_t>(n));
      memmove(e->buffer, e->buffer + n, static_cast<size_t>(e->count - n));
      e->count -= n;
    }
    L.full = false;
  }
  L.room.notify_all();
  return n;
}

void net2_tcp_close(int index) {
  {
    Guard g(L.data);
    Entry* e = entry_at(index);
    if (!e || (e->kind != kListener && e->kind != kConnection) || e->state == kIdle) return;
    e->state = kToClose;
    if (e->sending > 0 && e->fd >= 0) shutdown(e->fd, SHUT_RDWR);
    // The thread may be paused on this very socket's full buffer, which no
    // read will empty now.
    L.full = false;
  }
  L.room.notify_all();
}

void net2_tcp_cut_send(int index) {
  Guard g(L.data);
  Entry* e = entry_of_kind(index, kConnection);
  if (e && e->sending > 0 && e->fd >= 0) shutdown(e->fd, SHUT_RDWR);
}

int net2_tcp_zero_prefix(int index) {
  Guard g(L.data);
  Entry* e = entry_of_kind(index, kConnection);
  if (!e) return 0;
  int n = 0;
  while (n < e->count && e->buffer[n] == 0) n++;
  return n;
}

bool net2_tcp_peer(int index, IPaddress* out) {
  Guard g(L.data);
  Entry* e = entry_of_kind(index, kConnection);
  if (!e || !e->tcp) return false;
  Guard s(L.sdlnet);
  const IPaddress* peer = SDLNet_TCP_GetPeerAddress(e->tcp);
  if (!peer) return false;
  *out = *peer;
  return true;
}

int net2_udp_open(int port, int packet_size) {
  UDPsocket s = nullptr;
  auto open = [&] {
    s = SDLNet_UDP_Open(static_cast<Uint16>(port));
    return s != nullptr;
  };
  auto fill = [&](Entry& e) {
    e.udp = s;
    e.user = std::max(packet_size, 1);
  };
  return open_entry(kUdp, open, fill);
}

int net2_udp_send(const IPaddress& address, const void* bytes, int length) {
  if (!L.open.load()) return fail("NET2: UDP send failed");
  UDPpacket p{};
  p.channel = -1;
  p.data = static_cast<Uint8*>(const_cast<void*>(bytes));
  p.len = length;
  p.maxlen = length;
  p.address = address;
  Guard g(L.sdlnet);
  return SDLNet_UDP_Send(L.send_socket, -1, &p) == 1 ? 0 : fail("NET2: UDP send failed");
}

UDPpacket* net2_udp_read(int index) {
  UDPpacket* p = nullptr;
  {
    Guard g(L.data);
    Entry* e = entry_of_kind(index, kUdp);
    if (e && e->count > 0) {
      p = e->packets[e->head];
      e->head = (e->head + 1) % kNet2UdpQueue;
      e->count--;
    }
    L.full = false;
  }
  L.room.notify_all();
  return p;
}

void net2_udp_close(int index) {
  {
    Guard g(L.data);
    Entry* e = entry_of_kind(index, kUdp);
    if (!e || e->state == kIdle) return;
    e->state = kToClose;
    L.full = false;
  }
  L.room.notify_all();
}

int net2_resolve(IPaddress* out, const char* host, int port) {
  Guard g(L.sdlnet);
  return SDLNet_ResolveHost(out, host, static_cast<Uint16>(port));
}

void net2_free_packet(UDPpacket* packet) {
  if (!packet) return;
  Guard g(L.sdlnet);
  SDLNet_FreePacket(packet);
}

const char* net2_error() { return last_error.load(); }

// Senders ----------------------------------------------------------------------

struct Net2Sender {
  RingBuffer ring;
  int index = -1;
  int32_t delay_ms = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
  std::mutex lock;  // only for waking the delay early
  std::condition_variable wake;
  std::thread thread;
};

namespace {

constexpr int32_t kSendChunk = 4096;

void sender_main(Net2Sender* s) {
  try {
    uint8_t chunk[kSendChunk];
    while (!s->stop.load()) {
      {
        Held held(s->lock);
        s->wake.wait_for(held, std::chrono::milliseconds(s->delay_ms), [s] { return s->stop.load(); });
      }
      while (!s->stop.load()) {
        int32_t n = ring_read(&s->ring, chunk, kSendChunk);
        if (n <= 0) break;
        if (net2_tcp_send(s->index, chunk, n) != n) {
          s->failed.store(true);
          break;
        }
      }
      if (s->failed.load()) break;
    }
  } catch (...) {
    s->failed.store(true);
  }
  s->ended.store(true);
}

}  // namespace

Net2Sender* net2_sender_start(int index, int32_t size_bytes, int32_t delay_ms, bool* no_thread) {
  if (no_thread) *no_thread = false;
  auto* s = new (std::nothrow) Net2Sender;
  if (!s) return nullptr;
  if (ring_open(&s->ring, size_bytes) != 0) {
    delete s;
    return nullptr;
  }
  s->index = index;
  s->delay_ms = std::max(delay_ms, 0);
  try {
    s->thread = std::thread(sender_main, s);
  } catch (...) {
    ring_close(&s->ring);
    delete s;
    if (no_thread) *no_thread = true;
    return nullptr;
  }
  return s;
}

bool net2_sender_queue(Net2Sender* s, const void* bytes, int32_t length) {
  if (length <= 0) return true;
  if (ring_free(&s->ring) < length) return false;
  return ring_write(&s->ring, bytes, length) == length;
}

int32_t net2_sender_space(const Net2Sender* s) { return ring_free(&s->ring); }

bool net2_sender_ended(const Net2Sender* s) { return s->ended.load(); }

bool net2_sender_failed(const Net2Sender* s) { return s->failed.load(); }

void net2_sender_stop(Net2Sender* s) {
  {
    Guard g(s->lock);
    s->stop.store(true);
  }
  s->wake.notify_all();
}

void net2_sender_free(Net2Sender* s) {
  if (!s) return;
  net2_sender_stop(s);
  if (s->thread.joinable()) s->thread.join();
  ring_close(&s->ring);
  delete s;
}
