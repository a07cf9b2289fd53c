// The SDL module's event and input side: events from the FastEvents queue
// as script tables, event state, keyboard settings and joysticks.
#include <cstdint>
#include <cstring>

#include "fastevents.h"
#include "sdl_module.h"

namespace {

// Bumped by DetectJoysticks: SDL closes every device when its joystick
// subsystem stops, so a handle from an earlier generation is gone.
int32_t joystick_generation = 0;

// Starts SDL's joystick subsystem only when it is not running already, and answers whether it runs
// afterwards; the constructor, NumJoysticks, JoystickName and DetectJoysticks all call it first.
bool start_joysticks() { return SDL_WasInit(SDL_INIT_JOYSTICK) || SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0; }

// The network layer's event kinds, carried in user events' codes.
constexpr int kNetCodes = 5;
// User event codes 0 to kNetCodes - 1 become their own event types in event_table; of these, only
// code 0 adds an `error` field and code 1 a `port` field.
constexpr int kNetError = 0;
constexpr int kNetAccept = 1;
// Socket indexes outside 0 to kSockets - 1 are not looked up, so the event's `socket` stays nil.
constexpr int kSockets = 1024;

// Names are string literals, so an array of these owns nothing.
struct Field {
  const char* name;
  int32_t value;
};

// The fields of an event record after `type`, in the order scripts see.
int fields_of(const SDL_Event& e, Field* f) {
  int n = 0;
  auto add = [&](const char* name, int32_t value) { f[n++] = Field{name, value}; };
  switch (e.type) {
    case SDL_ACTIVEEVENT:
      add("gain", e.active.gain);
      add("state", e.active.state);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      add("which", e.key.which);
      add("state", e.key.state);
      add("scancode", e.key.keysym.scancode);
      add("sym", e.key.keysym.sym);
      add("mod", e.key.keysym.mod);
      add("unicode", e.key.keysym.unicode);
      break;
    case SDL_MOUSEMOTION:
      add("which", e.motion.which);
      add("state", e.motion.state);
      add("x", e.motion.x);
      add("y", e.motion.y);
      add("xrel", e.motion.xrel);
      add("yrel", e.motion.yrel);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      add("which", e.button.which);
      add("button", e.button.button);
      add("state", e.button.state);
      add("x", e.button.x);
      add("y", e.button.y);
      break;
    case SDL_JOYAXISMOTION:
      add("which", e.jaxis.which);
      add("axis", e.jaxis.axis);
      add("value", e.jaxis.value);
      break;
    case SDL_JOYBALLMOTION:
      add("which", e.jball.which);
      add("ball", e.jball.ball);
      add("xrel", e.jball.xrel);
      add("yrel", e.jball.yrel);
      break;
    case SDL_JOYHATMOTION:
      add("which", e.jhat.which);
      add("hat", e.jhat.hat);
      add("value", e.jhat.value);
      break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
      add("which", e.jbutton.which);
      add("button", e.jbutton.button);
      add("state", e.jbutton.state);
      break;
    case SDL_VIDEORESIZE:
      add("w", e.resize.w);
      add("h", e.resize.h);
      break;
    default: break;
  }
  return n;
}

// A network event's fields: the socket object, then the error text or the
// port.
int net_fields(OSK_vm* vm, const SDL_UserEvent& u, OSK_object* t) {
  OSK_value socket = osk_nil();
  // data1 carries the socket index as a pointer-sized integer. A negative value or one of 1024 and
  // above skips the lookup.
  auto index = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(u.data1));
  if (sdl_state.socket_lookup && index >= 0 && index < kSockets) {
    sdl_state.socket_lookup(vm, static_cast<int>(index), &socket);
  }
  // sdl_store hands the table the reference the lookup gave. The socket is stored before the code
  // is checked, so every network event has it.
  if (int code = sdl_store(t, "socket", socket)) return code;
  if (u.code == kNetError) {
    const auto* text = static_cast<const char*>(u.data2);
    // Null text or a failed string allocation stores a nil `error` rather than failing the event.
    OSK_string* s = text ? osk_string_new(vm, text) : nullptr;
    return sdl_store(t, "error", s ? osk_strval(s) : osk_nil());
  }
  if (u.code == kNetAccept) {
    // The port travels as an integer in data2 and is cut to 32 bits.
    return sdl_store(t, "port", osk_int(static_cast<int32_t>(reinterpret_cast<intptr_t>(u.data2))));
  }
  return XNONE;
}

// Type goes in first and is overwritten for network codes, e.g. user code 1 becomes type
// SDL_USEREVENT + 1. Other user events keep SDL_USEREVENT and get a `code` field. On any failure
// the half-built table is released and *result is left untouched.
int event_table(OSK_vm* vm, const SDL_Event& e, OSK_value* result) {
  OSK_table* t = osk_table_new(vm);
  if (!t) return XMEMORY;
  int code = sdl_store(t, "type", osk_int(e.type));
  Field fields[6];
  int n = fields_of(e, fields);
  for (int i = 0; i < n && !code; i++) code = sdl_store(t, fields[i].name, osk_int(fields[i].value));
  if (!code && e.type == SDL_USEREVENT) {
    if (e.user.code >= 0 && e.user.code < kNetCodes) {
      code = sdl_store(t, "type", osk_int(SDL_USEREVENT + e.user.code));
      if (!code) code = net_fields(vm, e.user, t);
    } else {
      code = sdl_store(t, "code", osk_int(e.user.code));
    }
  }
  if (code) {
    osk_object_release(t);
    return code;
  }
  *result = osk_objref(t);
  return XNONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Joysticks

int sdl_joystick_construct(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result) {
  // The subsystem starts before the argument count is checked. Without an argument the index is 0,
  // and SDL_JoystickOpened refuses a second object for a device that is already open.
  if (!start_joysticks()) return XDEVICEERROR;
  if (count > 1) return XARGUMENTS;
  int32_t index = count == 1 ? osk_value_to_int(&init[0]) : 0;
  if (SDL_JoystickOpened(index)) return XDEVICEOPENED;
  auto* j = static_cast<JoystickObject*>(osk_object_alloc(vm, sizeof(JoystickObject), classid));
  if (!j) return XMEMORY;
  j->index = index;
  j->handle = SDL_JoystickOpen(index);
  if (!j->handle) {
    osk_object_free(j);
    return XDEVICEERROR;
  }
  // The generation stamp lets destruct and getindex tell whether a later DetectJoysticks has
  // already closed this handle.
  j->generation = joystick_generation;
  const char* name = SDL_JoystickName(index);
  j->name = name ? osk_string_new(vm, name) : nullptr;
  *result = osk_objref(j);
  return XNONE;
}

int sdl_joystick_destruct(OSK_object* self) {
  auto* j = static_cast<JoystickObject*>(self);
  // Closing a handle from an earlier generation, or one left over after the subsystem stopped,
  // would hand SDL a device it has already closed. Handle and name are nulled after, so a second
  // destruct does nothing.
  if (j->handle && j->generation == joystick_generation && SDL_WasInit(SDL_INIT_JOYSTICK)) {
    SDL_JoystickClose(j->handle);
  }
  j->handle = nullptr;
  if (j->name) osk_object_release(j->name);
  j->name = nullptr;
  return XNONE;
}

int sdl_joystick_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* j = static_cast<JoystickObject*>(self);
  const char* text = osk_value_text(key);
  if (!text) return XWRONGTYPE;
  if (strcmp(text, "name") == 0) {
    // The result gets its own reference, so the object keeps its own.
    if (j->name) osk_object_retain(j->name);
    *result = j->name ? osk_strval(j->name) : osk_nil();
    return XNONE;
  }
  // Unknown keys answer XWRONGINDEX before the device check, and "name" is answered above without
  // one, so it still works after the device has gone.
  int (*count)(SDL_Joystick*) = nullptr;
  if (strcmp(text, "axes") == 0) count = SDL_JoystickNumAxes;
  else if (strcmp(text, "buttons") == 0) count = SDL_JoystickNumButtons;
  else if (strcmp(text, "balls") == 0) count = SDL_JoystickNumBalls;
  else return XWRONGINDEX;
  // The device went with an earlier DetectJoysticks.
  if (j->generation != joystick_generation || !SDL_WasInit(SDL_INIT_JOYSTICK)) return XDEVICECLOSED;
  *result = osk_int(count(j->handle));
  return XNONE;
}

int sdl_DetectJoysticks(OSK_vm*) {
  // The generation is bumped between quit and restart, so every old object is cut off even when
  // the restart fails.
  if (SDL_WasInit(SDL_INIT_JOYSTICK)) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  joystick_generation++;
  return start_joysticks() ? XNONE : XDEVICEERROR;
}

int sdl_NumJoysticks(OSK_vm* vm) {
  if (!start_joysticks()) return XDEVICEERROR;
  *osk_result(vm) = osk_int(SDL_NumJoysticks());
  return XNONE;
}

int sdl_JoystickName(OSK_vm* vm) {
  if (!start_joysticks()) return XDEVICEERROR;
  int32_t index = osk_value_to_int(osk_arg(vm, 0));
  // SDL 1.2 does not check the index against the device count itself.
  if (index < 0 || index >= SDL_NumJoysticks()) return XWRONGINDEX;
  const char* name = SDL_JoystickName(index);
  // A null name from SDL is treated like an index out of range.
  if (!name) return XWRONGINDEX;
  OSK_string* s = osk_string_new(vm, name);
  *osk_result(vm) = s ? osk_strval(s) : osk_nil();
  return XNONE;
}

// ---------------------------------------------------------------------------
// Events

int sdl_PumpEvents(OSK_vm*) {
  fe_pump();
  return XNONE;
}

int sdl_CheckEvent(OSK_vm* vm) {
  *osk_result(vm) = osk_bool(fe_poll(nullptr) != 0);
  return XNONE;
}

int sdl_PollEvent(OSK_vm* vm) {
  SDL_Event e;
  // An empty queue is a nil result, not an error.
  if (!fe_poll(&e)) {
    *osk_result(vm) = osk_nil();
    return XNONE;
  }
  return event_table(vm, e, osk_result(vm));
}

int sdl_WaitEvent(OSK_vm* vm) {
  SDL_Event e;
  if (!fe_wait(&e)) return XDEVICEERROR;
  return event_table(vm, e, osk_result(vm));
}

int sdl_EventState(OSK_vm* vm) {
  // The type is cut to 8 bits, so 256 acts as 0. Without a second argument SDL_QUERY only reports
  // the current state.
  auto type = static_cast<Uint8>(osk_value_to_int(osk_arg(vm, 0)));
  int state = vm->argc > 1 ? osk_value_to_int(osk_arg(vm, 1)) : SDL_QUERY;
  *osk_result(vm) = osk_int(SDL_EventState(type, state));
  return XNONE;
}

int sdl_EnableUNICODE(OSK_vm* vm) {
  *osk_result(vm) = osk_bool(SDL_EnableUNICODE(osk_value_to_int(osk_arg(vm, 0))) != 0);
  return XNONE;
}

int sdl_EnableKeyRepeat(OSK_vm* vm) {
  // Any nonzero answer from SDL counts as failure.
  return SDL_EnableKeyRepeat(osk_value_to_int(osk_arg(vm, 0)), osk_value_to_int(osk_arg(vm, 1))) != 0 ? XDEVICEERROR
                                                                                                      : XNONE;
}
