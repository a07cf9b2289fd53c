// NET2: SDL_net's blocking sockets made event-driven. One network thread
// waits on every open socket, accepts connections, receives TCP data into
// a fixed buffer per connection and UDP packets into a queue per socket, and
// reports what happened as SDL user events through FastEvents. Callers know
// sockets by their index in the socket table; their calls only touch the
// table under its lock, so any thread may make them.
//
// The host opens the layer after SDL, FastEvents and SDL_net, and closes it
// before them. The layer knows nothing of scripts; the NET2 script module
// sits on top of it.
#pragma once

#include <SDL_net.h>

#include <cstdint>

// The user event codes the network thread posts (SDL type SDL_USEREVENT).
// data1 is the socket index; data2 as noted.
enum Net2Event : int {
  kNet2Error = 0,       // data2: the error text (a static string)
  kNet2Accept = 1,      // data1: the new connection; data2: the listener's port
  kNet2Receive = 2,     // the receive buffer went from empty to non-empty
  kNet2Close = 3,       // the peer closed, or a send failed
  kNet2UdpReceive = 4,  // the packet queue went from empty to non-empty
  kNet2EventCount = 5,
};

constexpr int kNet2MaxSockets = 1024;
constexpr int kNet2TcpBuffer = 1024;  // bytes a connection holds unread
constexpr int kNet2UdpQueue = 128;    // packets a UDP socket holds unread

// What the layer is opened with; net2_default_def() gives the values
// above. Tests make the table small to reach its limit with a few sockets.
struct Net2Def {
  int32_t max_sockets;  // 1 .. kNet2MaxSockets
  int32_t poll_ms;      // the longest the thread waits for socket activity
};
Net2Def net2_default_def();

// 0, or -1 with the reason in net2_error(). Once only: a second call while
// open answers 0. Ignores SIGPIPE (a peer that went away makes a send fail
// instead of ending the process) and keeps the descriptor limit below
// FD_SETSIZE (SDL_net watches sockets with select()).
int net2_init();
int net2_init_with(const Net2Def& def);
// Stops the thread, closes every socket and frees the table. A send in
// progress on another thread is cut short first.
void net2_quit();

// Indexes are handed out in turn: a freed one is taken again only once the
// others are in use, so that events of a closed socket still in the queue
// do not pass for those of a new one.
//
// Each answers the new socket's index, or -1 with the reason in
// net2_error(). A listener binds every local address (SDL_net cannot bind
// one, so listen_ip uses only the port); the _ip forms take an address as
// SDL_net stores it, in network byte order.
int net2_tcp_listen(int port);
int net2_tcp_listen_ip(const IPaddress& address);
int net2_tcp_connect(const char* host, int port);
int net2_tcp_connect_ip(const IPaddress& address);

// Sends all length bytes (blocking while the peer's buffers are full) and
// answers length, 0 for length < 1, or -1: the socket is no open
// connection, or the send fell short, in which case a close event follows.
// The send itself runs without the layer's locks, so a slow peer holds up
// only the calling thread.
int net2_tcp_send(int index, const void* bytes, int length);
// Moves up to capacity received bytes to buffer and answers their count;
// the network thread may go on receiving.
int net2_tcp_read(int index, void* buffer, int capacity);
// The network thread closes the socket on its next pass. A send running on
// it meanwhile is cut short.
void net2_tcp_close(int index);
// Shuts a connection down when a send is running on it, so that the send
// fails at once instead of waiting for a peer that does not read; nothing
// otherwise. The entry stays until it is closed, so its index cannot pass
// to a new socket under a sender that still holds it.
void net2_tcp_cut_send(int index);
// How many zero bytes the receive buffer begins with.
int net2_tcp_zero_prefix(int index);
// The peer's address of a connection; false when index is none.
bool net2_tcp_peer(int index, IPaddress* out);

// A UDP socket on port (0: any free port) receiving packets of up to
// packet_size bytes; answers its index or -1.
int net2_udp_open(int port, int packet_size);
// Sends one packet from the layer's own UDP socket: 0 or -1.
int net2_udp_send(const IPaddress& address, const void* bytes, int length);
// The oldest queued packet (free it with net2_free_packet), or null.
UDPpacket* net2_udp_read(int index);
void net2_udp_close(int index);

// SDLNet_ResolveHost under the layer's SDL_net lock.
int net2_resolve(IPaddress* out, const char* host, int port);
void net2_free_packet(UDPpacket* packet);
// The text of the last failure, or null.
const char* net2_error();

// A send buffer drained by a thread of its own: callers queue bytes without
// waiting for the peer; every delay_ms the thread sends what is queued, at
// most 4096 bytes a call. The caller is the ring's one writer, the thread
// its one reader.
struct Net2Sender;
// Null when the ring (size: the smallest power of two above size_bytes)
// or the thread cannot be made; *no_thread says which.
Net2Sender* net2_sender_start(int index, int32_t size_bytes, int32_t delay_ms, bool* no_thread = nullptr);
// Queues all length bytes and answers true, or queues nothing and answers
// false when they do not fit.
bool net2_sender_queue(Net2Sender* s, const void* bytes, int32_t length);
// Bytes that can still be queued.
int32_t net2_sender_space(const Net2Sender* s);
// The thread has ended: stopped, or a send failed.
bool net2_sender_ended(const Net2Sender* s);
bool net2_sender_failed(const Net2Sender* s);
// Asks the thread to end after the send it is in; does not wait.
void net2_sender_stop(Net2Sender* s);
// Stops the thread, waits for it (while a send runs, until the peer takes
// the bytes or the connection is cut) and frees everything.
void net2_sender_free(Net2Sender* s);
