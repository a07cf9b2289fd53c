// The NET2 script module (net2_module.h). Script objects stay on the
// script's thread: a Socket's sender thread works on the layer's plain
// Net2Sender (a ring and flags), never on the object, and the object learns
// of a failed send from the sender's flag on its next operation.
//
// A Socket with a sender keeps its layer socket until the object goes,
// also after TCPClose: the sender may still be about to send on the index,
// which must not pass to another socket before the sender has ended.
#include "net2_module.h"

#include <SDL_net.h>

#include <cstring>

#include "net2.h"

namespace {

struct AddressObject : OSK_object {
  IPaddress address;  // host and port in network byte order, as SDL_net keeps them
};

struct SocketObject : OSK_object {
  int32_t index;        // layer index; -1 once the layer socket is closed
  int32_t open;         // cleared by TCPClose
  int32_t delay;        // sender interval in milliseconds
  int32_t buffer_size;  // requested send buffer size
  int32_t error;        // pending exception code, reported by the next operation
  int32_t reported;     // the sender's failure was reported
  Net2Sender* sender;   // null without a send buffer
};

struct Net2Module {
  bool open;
  int32_t address_class;
  int32_t socket_class;
  // The Socket of each layer index, for events. No references: an object
  // takes itself out when it is closed or goes.
  SocketObject* sockets[kNet2MaxSockets];
};
Net2Module net2_state{false, -1, -1, {}};

constexpr int32_t kDefaultDelay = 50;
constexpr int kReadChunk = 257;
// 9999: the port of an IPaddress made without arguments, stored as it is.
constexpr Uint16 kNoPort = 9999;

// Script-visible event types: SDL's user event type plus the layer's code.
constexpr int32_t kEventBase = SDL_USEREVENT;
const OSK_constant kConstants[] = {
    {"ERROREVENT", kEventBase + kNet2Error},           {"TCPACCEPTEVENT", kEventBase + kNet2Accept},
    {"TCPRECEIVEEVENT", kEventBase + kNet2Receive},    {"TCPCLOSEEVENT", kEventBase + kNet2Close},
    {"UDPRECEIVEEVENT", kEventBase + kNet2UdpReceive}, {nullptr, 0},
};

bool is(const OSK_value* v, int32_t classid) {
  return classid >= 0 && osk_is_object(v) && static_cast<int32_t>(v->object->classid) == classid;
}

bool is_number(const OSK_value* v) { return v->type == OSK_TREAL || v->type == OSK_TINTEGER; }

// The text of a string or dynamic string (and its length), or null.
const char* text_of(const OSK_value* v, int32_t* length) {
  if (!osk_is_object(v)) return nullptr;
  if (v->object->classid == CSTRING) {
    auto* s = static_cast<OSK_string*>(v->object);
    *length = s->length;
    return s->data;
  }
  if (v->object->classid == CDSTRING) {
    auto* d = static_cast<OSK_dstring*>(v->object);
    *length = d->length;
    return d->buffer ? d->buffer : "";
  }
  return nullptr;
}

AddressObject* address_of(const OSK_value* v) { return static_cast<AddressObject*>(v->object); }
SocketObject* socket_of(const OSK_value* v) { return static_cast<SocketObject*>(v->object); }

int new_address(OSK_vm* vm, const IPaddress& a, OSK_value* result) {
  auto* o = static_cast<AddressObject*>(osk_object_alloc(vm, sizeof(AddressObject), net2_state.address_class));
  if (!o) return XMEMORY;
  o->address = a;
  *result = osk_objref(o);
  return XNONE;
}

// A Socket for a layer index, entered in the index map.
int new_socket(OSK_vm* vm, int index, OSK_value* result) {
  auto* s = static_cast<SocketObject*>(osk_object_alloc(vm, sizeof(SocketObject), net2_state.socket_class));
  if (!s) return XMEMORY;
  s->index = index;
  s->open = 1;
  s->delay = kDefaultDelay;
  net2_state.sockets[index] = s;
  *result = osk_objref(s);
  return XNONE;
}

void forget(SocketObject* s) {
  if (s->index >= 0 && s->index < kNet2MaxSockets && net2_state.sockets[s->index] == s) {
    net2_state.sockets[s->index] = nullptr;
  }
}

// Queued sends go through the sender while it runs; once it has ended,
// sends go straight out again.
bool queues(const SocketObject* s) { return s->sender && !net2_sender_ended(s->sender); }

// The pending error, once: a code left by an earlier operation, or the
// sender's failed send.
int take_pending(SocketObject* s) {
  int code = s->error;
  s->error = XNONE;
  if (!code && s->sender && !s->reported && net2_sender_failed(s->sender)) {
    s->reported = 1;
    code = XDEVICEWRITE;
  }
  return code;
}

// Argument i as an open Socket.
int open_socket_arg(OSK_vm* vm, int i, SocketObject** out) {
  OSK_value* v = osk_arg(vm, i);
  if (!is(v, net2_state.socket_class)) return XWRONGTYPE;
  *out = socket_of(v);
  return (*out)->open ? XNONE : XDEVICECLOSED;
}

// The bytes a value sends as: numbers most significant byte first.
int encode(const OSK_value* v, uint8_t scratch[8], const void** bytes, int32_t* length) {
  if (v->type == OSK_TREAL) {
    uint64_t bits;
    memcpy(&bits, &v->real, 8);
    for (int k = 0; k < 8; k++) scratch[k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
    *bytes = scratch;
    *length = 8;
    return XNONE;
  }
  if (v->type == OSK_TINTEGER) {
    auto bits = static_cast<uint32_t>(v->integer);
    for (int k = 0; k < 4; k++) scratch[k] = static_cast<uint8_t>(bits >> (24 - 8 * k));
    *bytes = scratch;
    *length = 4;
    return XNONE;
  }
  const char* text = text_of(v, length);
  if (!text) return XARGUMENTS;
  *bytes = text;
  return XNONE;
}

// IPaddress --------------------------------------------------------------------

int address_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  IPaddress a{INADDR_NONE, kNoPort};
  if (count == 1) {
    if (is(&init[0], net2_state.address_class)) {
      a = address_of(&init[0])->address;
    } else if (is_number(&init[0])) {
      if (net2_resolve(&a, nullptr, osk_value_to_int(&init[0])) != 0) return XDEVICEOPEN;
    } else {
      return XWRONGTYPE;
    }
  } else if (count == 2) {
    int32_t length;
    const char* host = text_of(&init[0], &length);
    if (!host) return XNEEDSTRING;
    if (net2_resolve(&a, host, osk_value_to_int(&init[1])) != 0) return XDEVICEOPEN;
  } else if (count != 0) {
    return XARGUMENTS;
  }
  return new_address(vm, a, result);
}

// "host" or "port": 'h' or 'p'; 0 with the code for anything else.
int address_member(const OSK_value* key, int* code) {
  const char* text = osk_value_text(key);
  if (!text || key->type == OSK_TNIL || key->type == OSK_TBOOLEAN) {
    *code = XWRONGTYPE;
    return 0;
  }
  *code = XWRONGINDEX;
  if (strcmp(text, "host") == 0) return 'h';
  if (strcmp(text, "port") == 0) return 'p';
  return 0;
}

int address_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  const IPaddress& a = static_cast<AddressObject*>(self)->address;
  int code;
  switch (address_member(key, &code)) {
    case 'h': *result = osk_int(static_cast<int32_t>(a.host)); return XNONE;
    case 'p': *result = osk_int(a.port); return XNONE;
    default: return code;
  }
}

int address_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  IPaddress& a = static_cast<AddressObject*>(self)->address;
  int32_t n = osk_value_to_int(value);
  int code;
  switch (address_member(key, &code)) {
    case 'h': a.host = static_cast<Uint32>(n); return XNONE;
    case 'p': a.port = static_cast<Uint16>(n); return XNONE;
    default: return code;
  }
}

int address_copy(OSK_vm* vm, OSK_value* source, OSK_value* result, int) {
  return new_address(vm, address_of(source)->address, result);
}

// Socket -------------------------------------------------------------------------

int socket_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  int index;
  bool opened = false;
  if (count == 1 && init[0].type == OSK_TINTEGER) {
    if (init[0].integer < 0) return XLOWINDEX;
    if (init[0].integer >= kNet2MaxSockets) return XHIGHINDEX;
    index = init[0].integer;
  } else if (count == 1) {
    if (!is(&init[0], net2_state.address_class)) return XWRONGTYPE;
    index = net2_tcp_connect_ip(address_of(&init[0])->address);
    opened = true;
  } else if (count == 2) {
    int32_t length;
    const char* host = text_of(&init[0], &length);
    if (!host) return XNEEDSTRING;
    index = net2_tcp_connect(host, osk_value_to_int(&init[1]));
    opened = true;
  } else {
    return XARGUMENTS;
  }
  if (index < 0) return XDEVICEOPEN;
  int code = new_socket(vm, index, result);
  if (code && opened) net2_tcp_close(index);
  return code;
}

// Ends the sender: stopped, a send it is blocked in cut short, waited for.
// The layer socket stays (see the top of the file).
void end_sender(SocketObject* s) {
  if (!s->sender) return;
  net2_sender_stop(s->sender);
  if (s->index >= 0) net2_tcp_cut_send(s->index);
  net2_sender_free(s->sender);
  s->sender = nullptr;
}

int socket_destruct(OSK_object* self) {
  auto* s = static_cast<SocketObject*>(self);
  end_sender(s);
  forget(s);
  if (s->index >= 0) net2_tcp_close(s->index);
  s->index = -1;
  return XNONE;
}

int socket_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* s = static_cast<SocketObject*>(self);
  const char* text = osk_value_text(key);
  if (!text || key->type == OSK_TNIL || key->type == OSK_TBOOLEAN) return XWRONGTYPE;
  bool index = strcmp(text, "index") == 0;
  if (!index && strcmp(text, "buffer") != 0) return XWRONGINDEX;
  if (!s->open) return XDEVICECLOSED;
  *result = osk_int(index ? s->index : s->sender ? net2_sender_space(s->sender) : 0);
  return XNONE;
}

// Functions ---------------------------------------------------------------------

int tcp_accept_on(OSK_vm* vm) {
  OSK_value* where = osk_arg(vm, 0);
  int index;
  if (is(where, net2_state.address_class)) index = net2_tcp_listen_ip(address_of(where)->address);
  else if (is_number(where)) index = net2_tcp_listen(osk_value_to_int(where));
  else return XWRONGTYPE;
  if (index < 0) return XDEVICEOPEN;
  int code = new_socket(vm, index, osk_result(vm));
  if (code) net2_tcp_close(index);
  return code;
}

int tcp_send(OSK_vm* vm) {
  SocketObject* s;
  if (int code = open_socket_arg(vm, 0, &s)) return code;
  if (int code = take_pending(s)) return code;
  int32_t total = 0;
  for (int i = 1; i < vm->argc; i++) {
    uint8_t scratch[8];
    const void* bytes;
    int32_t length;
    if (int code = encode(osk_arg(vm, i), scratch, &bytes, &length)) return code;
    if (queues(s)) {
      if (!net2_sender_queue(s->sender, bytes, length)) return XBUFOVERFLOW;
    } else if (net2_tcp_send(s->index, bytes, length) != (length > 0 ? length : 0)) {
      return XDEVICEWRITE;
    }
    total += length;
  }
  *osk_result(vm) = osk_int(total);
  return XNONE;
}

int tcp_read(OSK_vm* vm) {
  SocketObject* s;
  if (int code = open_socket_arg(vm, 0, &s)) return code;
  char bytes[kReadChunk];
  int n = net2_tcp_read(s->index, bytes, kReadChunk);
  if (n == 0) {
    *osk_result(vm) = osk_nil();
    return XNONE;
  }
  OSK_dstring* d = osk_dstring_new(vm, bytes, n);
  if (!d) return XMEMORY;
  *osk_result(vm) = osk_objref(d);
  return XNONE;
}

int tcp_close(OSK_vm* vm) {
  SocketObject* s;
  if (int code = open_socket_arg(vm, 0, &s)) return code;
  int pending = take_pending(s);
  forget(s);
  s->open = 0;
  if (queues(s)) {
    net2_sender_stop(s->sender);
  } else {
    end_sender(s);
    net2_tcp_close(s->index);
    s->index = -1;
  }
  return pending;
}

int tcp_set_buffer(OSK_vm* vm) {
  SocketObject* s;
  if (int code = open_socket_arg(vm, 0, &s)) return code;
  if (s->sender) {
    net2_sender_free(s->sender);
    s->sender = nullptr;
    s->reported = 0;
  }
  s->buffer_size = osk_value_to_int(osk_arg(vm, 1));
  if (vm->argc > 2) s->delay = osk_value_to_int(osk_arg(vm, 2));
  bool no_thread = false;
  s->sender = net2_sender_start(s->index, s->buffer_size, s->delay, &no_thread);
  if (!s->sender) return no_thread ? XTHREADCREATE : XMEMORY;
  return XNONE;
}

const OSK_cfuncdef kFunctions[] = {
    {"TCPAcceptOn", 1, 1, 0, tcp_accept_on}, {"TCPSend", 1, 1, OSK_ANYARGS, tcp_send},  {"TCPRead", 1, 1, 0, tcp_read},
    {"TCPClose", 0, 1, 0, tcp_close},        {"TCPSetBuffer", 0, 2, 1, tcp_set_buffer},
};

int unload(OSK_module*, int closing, void*) {
  if (!closing) return XREFUSE;
  for (SocketObject*& s : net2_state.sockets) s = nullptr;
  net2_state.open = false;
  net2_state.address_class = net2_state.socket_class = -1;
  return XNONE;
}

bool export_classes(OSK_module* m) {
  OSK_classdef* address = osk_export_class(m, "IPaddress", COBJECT, address_construct, nullptr, nullptr);
  if (!address) return false;
  osk_set_metamethod(address, MM::GETINDEX, address_getindex);
  osk_set_metamethod(address, MM::SETINDEX, address_setindex);
  osk_set_cast(m->vm, address->id, address->id, address_copy);
  net2_state.address_class = address->id;

  OSK_classdef* socket = osk_export_class(m, "Socket", COBJECT, socket_construct, socket_destruct, nullptr);
  if (!socket) return false;
  osk_set_metamethod(socket, MM::GETINDEX, socket_getindex);
  net2_state.socket_class = socket->id;
  return true;
}

}  // namespace

void net2_socket_lookup(OSK_vm* vm, int index, OSK_value* out) {
  if (index < 0 || index >= kNet2MaxSockets || !net2_state.open) return;
  if (SocketObject* s = net2_state.sockets[index]) {
    osk_object_retain(s);
    *out = osk_objref(s);
    return;
  }
  OSK_value made = osk_nil();
  if (new_socket(vm, index, &made) == XNONE) *out = made;
}

int net2_module_init(OSK_vm* vm) {
  if (net2_state.open) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "NET2", unload, nullptr);
  if (!m) return XMODULEINIT;
  for (SocketObject*& s : net2_state.sockets) s = nullptr;
  bool ok = export_classes(m) && osk_export_cfunctions(m, kFunctions);
  if (ok) ok = osk_export_constants(m, kConstants) == XNONE;
  // The module is in the module table either way: its unload runs when the
  // runtime closes, and it must find the state consistent.
  net2_state.open = ok;
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
