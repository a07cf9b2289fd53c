// Loopback traffic for the socket layer's tests and its throughput
// benchmark: plain-socket clients that send a known byte stream in pieces
// of random size and check every byte of the echo, and an echo server on
// the NET2 layer that answers them from the thread that reads the events.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// 127.0.0.1 and a port, for the plain sockets of tests.
sockaddr_in loopback_address(int port);

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0,
// read back and let go. (Fixed ports clash between parallel test runs.)
int free_loopback_port();

// The stream client c sends: byte i of it. Shifted or repeated pieces of
// any length do not match it.
uint8_t load_pattern_byte(int client, int64_t i);

struct EchoLoad {
  int port = 0;
  int clients = 50;
  int64_t bytes_each = 1 << 20;
  int max_piece = 16384;  // pieces are 1 .. max_piece bytes
  uint32_t seed = 1;
  double timeout_s = 60;
};

struct EchoResult {
  bool ok = false;
  std::string failure;  // what went wrong first, when !ok
  double seconds = 0;   // from the first connect to the last byte back
  int64_t bytes = 0;    // bytes that came back intact, all clients
};

// Runs the clients (one thread, non-blocking sockets, poll) until every
// client has its whole stream back, or the timeout passes. A client
// connects again until the server listens, within the timeout.
EchoResult run_echo_clients(const EchoLoad& load);

// Echoes on the NET2 layer, which must be open along with FastEvents:
// reads the events on the calling thread and sends back what arrives on
// every connection, until `connections` of them have closed or the timeout
// passes. Events that are not the layer's are passed over. Answers false
// with the reason (an error event is one).
bool run_layer_echo_server(int connections, double timeout_s, std::string* failure);
