// The engine: opening and closing, pools, the voice tree, the rendering
// function with its reverb and limiter, the message path and the operations
// on groups, voices, time and properties.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tonkel_internal.h"

// All engine state lives in this one global: the API functions write into it, tn_render reads and
// advances it, and tn_close resets every field so a later tn_open starts from zero.
TnEngine tn;

namespace {

// A pooled block is either a saved VM context pushed on a voice's stack or a private mix buffer of
// up to kTnMaxFrag samples, so the assert below checks that both fit in one block.
constexpr int32_t kBlockBytes = 256;
static_assert(sizeof(TnContext) <= kBlockBytes && kTnMaxFrag * sizeof(int32_t) <= kBlockBytes);
// Message layout: time in bytes 0-3, what in 4-5, vid in 6-7, gid in 8, kind in 9, argc in 10,
// byte 11 unused, and 32 bytes of 4-byte arguments from byte 12.
constexpr int32_t kMessageBytes = 44;
constexpr uint32_t kRandomSeed = 16576;
// A voice whose volume sits at this value, both current and target, mixes straight into its
// parent's buffer with no scaling.
constexpr int32_t kUnity = 16777216;  // 1.0 in 8.24
// Timestamps compare by the sign of their difference: keep every one within
// half the range of the engine time.
constexpr uint32_t kMaxAhead = 1u << 30;

// Indexed by the absolute value of an error code; tn_error_string formats any code from 60 upward
// as an internal number instead.
const char* const kErrors[60] = {
    "Ok - no error!",
    "VM program ended normally",
    "Out of memory",
    "Buffer overflow",
    "Division by zero",
    "Error opening file",
    "Error opening device",
    "Bad file or device I/O format",
    "Error reading file",
    "VM overload; too many instructions back-to-back",
    "Could not allocate voice",
    "Tonkel not initialized or running",
    "Object not found",
    "Invalid bank handle",
    "Invalid waveform handle",
    "Invalid program handle",
    "Invalid program entry point",
    "Group does not exist, or cannot be used here",
    "Voice does not exist, or bad voice id",
    "Too many arguments to VM program",
    "Export already declared",
    "Expected value or register",
    "Expected end of statement",
    "Expected closing brace",
    "Expected label",
    "Expected program",
    "Expected name",
    "Expected body",
    "Expected operator",
    "Bad label name",
    "Symbol already defined",
    "Undefined symbol",
    "Expected variable",
    "Expected value",
    "Value not expected here",
    "Handle not expected here",
    "Bad value",
    "Value does not fit in numeric type",
    "Value too small; would truncate to zero",
    "Unexpected token",
    "Unexpected end of file",
    "Illegal jump target position",
    "Jump would cause infinite loop",
    "Invalid VM opcode",
    "Invalid VM register index",
    "Invalid VM register index, second argument",
    "Immediate argument out of range",
    "Out of VM registers",
    "Program cannot be declared here",
    "Message cannot be declared here",
    "Variable cannot be declared here",
    "Declared variable not initialized",
    "Not a unary operator",
    "Code not allowed here",
    "Timing instructions not allowed here",
    "Cannot run program from here",
    "Undefined symbols in program",
    "'else' not applicable here",
    "'wake' and 'force' not applicable here",
    "Expected unit",
};

// Compiled into the root bank by tn_open, which then looks up tngroupdriver and tnterminator by
// name and fails with codes 61 or 62 if either is missing.
const char kBuiltins[] =
    "tngroupdriver()\n{\n\t!V 1\n.restart\n\tvol V\n\td 100\n\t1(NV) { V NV, force restart }\n}\n"
    "tnterminator() { }\n";

// Wraparound-safe order: a=5 and b=0xFFFFFFF0 give a-b=21, which is positive, so a counts as later
// even though it is numerically smaller.
bool later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// ---------------------------------------------------------------------------
// Pools. The audio thread takes from them; it falls back to the system
// allocator only when one runs dry, and nothing goes back to the system
// before tn_close.

struct Block {
  // The free-list link overlays the first bytes of a free block and is overwritten once the block
  // is taken.
  Block* next;
};

// The chunk is recorded in tn.blocks before any of its blocks reach the free list, so if push_back
// throws nothing points into memory that tn_close would not free.
bool add_blocks(int32_t count) {
  auto* chunk = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(count), kBlockBytes));
  if (!chunk) return false;
  try {
    tn.blocks.push_back(chunk);
  } catch (...) {
    std::free(chunk);
    return false;
  }
  for (int32_t i = 0; i < count; i++) {
    auto* b = reinterpret_cast<Block*>(chunk + i * kBlockBytes);
    b->next = static_cast<Block*>(tn.free_blocks);
    tn.free_blocks = b;
  }
  return true;
}

// Same scheme as add_blocks: record the chunk for tn_close, then push each event onto the free
// list.
bool add_events(int32_t count) {
  auto* chunk = static_cast<TnEvent*>(std::calloc(static_cast<size_t>(count), sizeof(TnEvent)));
  if (!chunk) return false;
  try {
    tn.event_chunks.push_back(chunk);
  } catch (...) {
    std::free(chunk);
    return false;
  }
  for (int32_t i = 0; i < count; i++) {
    chunk[i].next = tn.free_events;
    tn.free_events = &chunk[i];
  }
  return true;
}

// Growth is capped at kTnMaxVoices: 256 asked with only 200 left makes 200, and with none left it
// answers false.
bool add_voices(int32_t count) {
  if (tn.total.load(std::memory_order_relaxed) + count > kTnMaxVoices) {
    count = kTnMaxVoices - tn.total.load(std::memory_order_relaxed);
  }
  if (count <= 0) return false;
  auto* chunk = static_cast<TnVoice*>(std::calloc(static_cast<size_t>(count), sizeof(TnVoice)));
  if (!chunk) return false;
  try {
    tn.voice_chunks.push_back(chunk);
  } catch (...) {
    std::free(chunk);
    return false;
  }
  for (int32_t i = 0; i < count; i++) {
    // The free flag is what makes tn_voice_release a no-op on a voice that is already pooled.
    chunk[i].free = true;
    chunk[i].next = tn.free_voices;
    tn.free_voices = &chunk[i];
  }
  tn.total.fetch_add(count, std::memory_order_relaxed);
  return true;
}

// Puts a pooled record into a fresh state: unlinked, no program or events, registers zero except
// r[6], silent oscillator, volume at unity and amplitude and pan at zero.
void reset_voice(TnVoice* v) {
  v->next = v->prev = v->parent = v->children = nullptr;
  v->stack = nullptr;
  v->events = nullptr;
  v->program = nullptr;
  v->id = 0;
  v->gid = -1;
  v->depth = 0;
  v->state = kRunning;
  v->delay = 0;
  v->never = false;
  v->pc = 0;
  for (int i = 0; i < 8; i++) v->r[i] = 0;
  v->r[6] = 65536;
  v->phase = 0;
  v->increment = 0;
  v->amp = TnRamp{0, 0, 0, 0};
  v->noise = 0;
  v->wave = nullptr;
  v->oscillator = tn_osc_silent;
  v->volume = TnRamp{kUnity, kUnity, 0, 0};
  v->pan = TnRamp{0, 0, 0, 0};
  for (TnVoice*& s : v->slots) s = nullptr;
}

// Only the head of a sibling list has no prev, so the parent's children pointer moves on only when
// it names v; a voice without a parent, such as the root, just drops out.
void unlink(TnVoice* v) {
  if (v->prev) {
    v->prev->next = v->next;
  } else if (v->parent && v->parent->children == v) {
    v->parent->children = v->next;
  }
  if (v->next) v->next->prev = v->prev;
  v->next = v->prev = nullptr;
}

// ---------------------------------------------------------------------------
// Processing a list of sibling voices for one fragment.

void handle_group_event(TnVoice* v, TnEvent* e, uint32_t fragment_start) {
  // A start resolves its program handle first; a handle that is no longer live drops the event
  // silently.
  if (e->kind == kEvStart) {
    auto* p = static_cast<TnProgram*>(tn_object_live(e->what, kTnProgram));
    if (!p) return;
    // Fails when the depth limit is reached or the voice pool cannot grow; the start is then lost.
    TnVoice* c = tn_voice_new(v);
    if (!c) return;
    // A started voice without an id gets -1, which no 16-bit vid in a later send or detach can
    // match.
    c->id = e->vid == 0 ? -1 : e->vid;
    // Delay is in 1/256 frame: a start 1000 units after the fragment start waits 3 frames and
    // 232/256; a past time starts at once.
    c->delay = later(e->time, fragment_start) ? e->time - fragment_start : 0;
    if (tn_vm_enter(c, p, 0, e->argc, e->args) != 0) tn_voice_release(c);
    return;
  }
  // Sends and detaches reach the matching children. Group voices are
  // reached only through the group operations: an id of 0 would otherwise
  // take sub-groups along.
  for (TnVoice* c = v->children; c; c = c->next) {
    // vid 0 picks the group voices below; any other vid picks the children with exactly that id.
    if (e->vid == 0 ? c->gid >= 0 : c->id != e->vid) continue;
    TnEvent* copy = tn_event_take();
    // With the event pool exhausted, the children not yet reached miss this event.
    if (!copy) return;
    *copy = *e;
    // The copy becomes the child's own kind, handled by the child itself in process_voice.
    copy->kind = e->kind == kEvSend ? kEvSelf : kEvDetachSelf;
    // Timestamps already past are clamped to the current fragment start.
    copy->time = later(tn.now, e->time) ? tn.now : e->time;
    tn_queue_event(c, copy);
  }
}

void give_event(TnEvent* e) {
  e->next = tn.free_events;
  tn.free_events = e;
}

// Declared ahead because process_voice recurses into its children through it.
void process_list(TnVoice* head, int32_t* out, int32_t n);

// Answers false when the voice is gone.
bool process_voice(TnVoice* v, int32_t* out, int32_t n) {
  int32_t* buffer = out;
  int32_t* own = nullptr;
  // Only a voice not at unity needs a zeroed private block, which its own output and all its
  // children's are mixed into and then scaled once.
  bool unity = v->volume.current == kUnity && v->volume.target == kUnity;
  if (!unity) {
    own = static_cast<int32_t*>(tn_block_take());
    if (own) {
      std::memset(own, 0, static_cast<size_t>(n) * sizeof(int32_t));
      buffer = own;
    }
  }
  // tn_vm_run answers false once the voice has released itself; the private block must still go
  // back to the pool.
  auto gone = [&] {
    if (own) tn_block_give(own);
    return false;
  };
  int32_t pos = 0;
  // Each pass runs the VM if it is due within this frame, handles events due by then, and renders
  // the oscillator up to whichever comes first: the next wake or the next event.
  while (pos < n) {
    if (!v->never && v->delay <= 255) {
      if (!tn_vm_run(v, pos)) return gone();
    }
    // Example: at pos 10 with delay 1000, the VM next wakes at frame 10+3=13; a voice that waits
    // forever renders to the fragment end unless an event arrives first.
    int64_t until = v->never ? n : pos + static_cast<int64_t>(v->delay / 256);
    uint32_t here = tn.now + static_cast<uint32_t>(pos) * 256;
    bool again = false;
    while (TnEvent* e = v->events) {
      // An event at least a whole frame ahead caps the render span at its frame: rel 600 seen at
      // pos 13 stops rendering at frame 15.
      int32_t rel = static_cast<int32_t>(e->time - here);
      if (rel > 255) {
        int64_t frame = pos + rel / 256;
        if (frame < until) until = frame;
        break;
      }
      v->events = e->next;
      uint8_t kind = e->kind;
      if (kind == kEvSelf) {
        TnProgram* p = v->program;
        if (p && tn_vm_enter(v, p, e->what, e->argc, e->args) == 0) {
          // tn.now advances in whole frames of 256, so the low byte of the event time is its
          // offset inside the current frame; a time already past runs at once.
          v->delay = static_cast<int32_t>(e->time - tn.now) < 0 ? 0 : (e->time & 255);
          v->never = false;
          again = true;
        }
      } else if (kind == kEvDetachSelf) {
        v->id = -1;
        // For states above kHandler the wait is cut, so the VM runs again in this same pass.
        if (v->state > kHandler) {
          v->delay = 0;
          v->never = false;
        }
        again = true;
      } else {
        // Starts, sends and detaches aimed at this voice as a group are handled against the
        // fragment start.
        handle_group_event(v, e, tn.now);
      }
      give_event(e);
      // After the program or id changed, the outer loop runs the VM again before anything is
      // rendered.
      if (again) break;
    }
    if (again) continue;
    if (until > n) until = n;
    int32_t end = static_cast<int32_t>(until);
    if (end > pos) {
      v->oscillator(v, buffer + pos, end - pos);
      // The delay counts down 256 per rendered frame; a voice that waits forever keeps its delay.
      if (!v->never) v->delay -= static_cast<uint32_t>(end - pos) * 256;
    }
    pos = end;
  }
  // Children mix into the same buffer, so a private block carries this voice's volume over its
  // whole subtree.
  if (v->children) process_list(v->children, buffer, n);
  // Once the last child is gone, a voice in a state above kHandler is woken on the next fragment.
  if (!v->children && v->state > kHandler) {
    v->delay = 0;
    v->never = false;
  }
  if (own) {
    tn_ramp_block(&v->volume, n);
    int64_t vol = v->volume.current;
    for (int32_t i = 0; i < n; i++) {
      // The volume is 8.24 fixed point: at half of kUnity (8388608) a sample of 1000 adds 500,
      // with the volume stepping by delta each sample.
      out[i] = tn_sat32(out[i] + ((vol * own[i]) >> 24));
      vol += v->volume.delta;
    }
    v->volume.current = tn_sat32(vol);
    tn_block_give(own);
  } else if (!unity) {
    // No block to be had: mix at the current volume, straight.
    tn_ramp_block(&v->volume, n);
    v->volume.current = tn_sat32(v->volume.current + static_cast<int64_t>(v->volume.delta) * n);
  }
  return true;
}

void process_list(TnVoice* head, int32_t* out, int32_t n) {
  for (TnVoice* v = head; v;) {
    // The next pointer is taken first because process_voice may release v and relink it into the
    // free pool.
    TnVoice* next = v->next;
    process_voice(v, out, n);
    v = next;
  }
}

// ---------------------------------------------------------------------------
// Message intake, reverb, limiter.

void intake() {
  // Only whole messages are read; a partly written one stays in the ring until the next callback.
  while (ring_used(&tn.ring) >= kMessageBytes) {
    TnEvent* e = tn_event_take();
    // With no event to hold it, the rest of the messages wait in the ring for the next callback.
    if (!e) return;
    uint8_t m[kMessageBytes];
    if (ring_read(&tn.ring, m, kMessageBytes) != kMessageBytes) {
      std::fputs("Tonkel: Failed to read supposedly existing API message!\n", stderr);
      give_event(e);
      return;
    }
    std::memcpy(&e->time, m, 4);
    std::memcpy(&e->what, m + 4, 2);
    std::memcpy(&e->vid, m + 6, 2);
    e->gid = m[8];
    e->kind = m[9];
    // argc is clamped to kTnMaxArgs whatever the message claims.
    e->argc = std::min<uint8_t>(m[10], kTnMaxArgs);
    std::memcpy(e->args, m + 12, 32);
    TnVoice* g = tn.groups[e->gid];
    // A message for a group that no longer exists is dropped, and intake stops for this callback.
    if (!g) {
      give_event(e);
      return;
    }
    // Timestamps already past are clamped to now, so the event is handled in this fragment.
    if (later(tn.now, e->time)) e->time = tn.now;
    tn_queue_event(g, e);
  }
}

void reverb_and_limit(const int32_t* mono, int16_t* out, int32_t n) {
  int32_t* ring = tn.reverb;
  // Reads the sample written back positions earlier; the 65536-entry ring wraps by masking.
  auto at = [&](int32_t back) { return static_cast<int64_t>(ring[(tn.reverb_pos - back) & 65535]); };
  for (int32_t i = 0; i < n; i++) {
    int64_t d = mono[i];
    // The feedback line stores the input plus two delayed taps, divided by 4.
    ring[tn.reverb_pos] = tn_sat32((d + at(tn.d1) + at(tn.d1 / 3)) >> 2);
    // Left reads taps around d3 and right taps around d2, so the channels differ; the shift by 10
    // brings the mix down toward 16-bit sample range.
    int64_t left = (d + (at(tn.d3) >> 2) + ((at(tn.d3 / 5) + at(tn.d3 / 3) + at(tn.d3 / 8)) >> 1)) >> 10;
    int64_t right = (d + (at(tn.d2) >> 2) + ((at(tn.d2 / 6) + at(tn.d2 / 4) + at(tn.d2 / 7)) >> 1)) >> 10;
    tn.reverb_pos = (tn.reverb_pos + 1) & 65535;
    // The limiter, in 24.8 sample units.
    int64_t c = left < 0 ? -left : left;
    int64_t e = right < 0 ? -right : right;
    // Level used by the limiter: the louder channel plus half the quieter one, in 24.8 units.
    int64_t g = std::max(c, e) * 256 + std::min(c, e) * 128;
    int64_t gain;
    // Attack is instant: the envelope jumps to a louder level and the gain follows in the same
    // sample.
    if (tn.envelope < g) {
      tn.envelope = g;
      // Gain is 16.16: a level of 32768 samples (the threshold) gives 32767*65536/32768 = 65534,
      // just under unity, while 65536 gives 32767, about one half.
      gain = (32767LL * 65536) / ((g + 255) >> 8);
    } else {
      gain = (32767LL * 65536) / ((tn.envelope + 255) >> 8);
      // Release lowers the envelope by tn.release each sample but never below the threshold.
      tn.envelope = std::max(tn.envelope - tn.release, tn.threshold);
    }
    left = (left * gain) >> 16;
    right = (right * gain) >> 16;
    out[2 * i] = static_cast<int16_t>(std::clamp<int64_t>(left, -32768, 32767));
    out[2 * i + 1] = static_cast<int16_t>(std::clamp<int64_t>(right, -32768, 32767));
  }
  // How far the envelope sits above the threshold, in sample units, after the last sample.
  tn.reduction = (tn.envelope - tn.threshold) >> 8;
}

// Answers 0 when there is no device or the device has no ticks callback.
uint32_t ticks() { return tn.has_device && tn.device.ticks ? tn.device.ticks() : 0; }

// The script side's estimate of the engine time.
uint32_t estimate() {
  // Offline the engine time is exact, so no estimate is needed.
  if (!tn.has_device) return tn.now;
  uint32_t time, start;
  // tn_render stores snap_time before snap_copy, so a read that falls between those two stores
  // sees them differ and tries again.
  for (;;) {
    uint32_t copy = tn.snap_copy.load(std::memory_order_acquire);
    start = tn.snap_start.load(std::memory_order_acquire);
    time = tn.snap_time.load(std::memory_order_acquire);
    if (time == copy) break;
  }
  uint32_t t = ticks();
  // A tick count behind the snapshot start is treated as no time passed.
  int64_t since = static_cast<int32_t>(t - start) > 0 ? static_cast<int32_t>(t - start) : 0;
  // The estimate is the snapshot, plus one buffer of latency, plus elapsed ticks scaled:
  // since*k>>8 equals since*rate*256/1000, the 1/256-frame units the engine time uses.
  return time + static_cast<uint32_t>(tn.buffer) * 256 + static_cast<uint32_t>((since * tn.k) >> 8);
}

uint32_t timestamp() {
  uint32_t est = estimate();
  // Without kTnTimestamp the cursor never lags the estimate; with it the cursor moves only through
  // tn_now and tn_wait.
  if (!(tn.flags & kTnTimestamp) && later(est, tn.cursor)) tn.cursor = est;
  uint32_t t = tn.cursor;
  // The timestamp is capped at kMaxAhead past the estimate so later() still compares it correctly
  // on the audio side.
  if (later(t, est + kMaxAhead)) t = est + kMaxAhead;
  return t;
}

int32_t write_message(uint8_t kind, int32_t gid, int32_t vid, int32_t what, int32_t argc, const int32_t* args,
                      int32_t short_code) {
  if (!tn.open) return kTnNotOpen;
  if (argc > kTnMaxArgs) return kTnTooManyArgs;
  if (argc < 0) argc = 0;
  uint8_t m[kMessageBytes] = {};
  uint32_t t = timestamp();
  // what and vid are cut to 16 bits and gid to 8, matching the message layout.
  auto w = static_cast<uint16_t>(what);
  auto id = static_cast<uint16_t>(vid);
  std::memcpy(m, &t, 4);
  std::memcpy(m + 4, &w, 2);
  std::memcpy(m + 6, &id, 2);
  m[8] = static_cast<uint8_t>(gid);
  m[9] = kind;
  m[10] = static_cast<uint8_t>(argc);
  if (argc) std::memcpy(m + 12, args, static_cast<size_t>(argc) * 4);
  // Space is checked only after the message is built; a full ring drops it with kTnRingFull.
  if (ring_free(&tn.ring) < kMessageBytes) return kTnRingFull;
  // A short write returns the caller's own code, which tn_error_string reports as an internal
  // number.
  if (ring_write(&tn.ring, m, kMessageBytes) != kMessageBytes) return short_code;
  return kTnOk;
}

// Releases every group voice below g (not g itself) at once, so that no
// table entry outlives its voice.
void remove_subgroups(TnVoice* g) {
  for (TnVoice* c = g->children; c;) {
    TnVoice* next = c->next;
    // A group voice is released with its whole subtree; other children are searched deeper for
    // group voices.
    if (c->gid >= 0) {
      tn_voice_release(c);
    } else {
      remove_subgroups(c);
    }
    c = next;
  }
}

// Sub-groups go first, then the table entry; gid -1 keeps tn_voice_release off the table and keeps
// group-event matching from picking this voice, which then lives on as a detached voice.
void detach_group_voice(int32_t gid) {
  TnVoice* g = tn.groups[gid];
  remove_subgroups(g);
  tn.groups[gid] = nullptr;
  g->gid = -1;
  tn_voice_detach(g);
}

// tn_close skips the device because has_device is cleared, so an opened device is closed here;
// open is set only so that tn_close does not return early.
void fail_open(int32_t code, bool device_opened) {
  if (device_opened && tn.device.close) tn.device.close();
  tn.has_device = false;
  tn.open = true;  // tn_close frees what was made
  tn_close();
  std::fprintf(stderr, "Tonkel: Initialization failed; %s!\n", tn_error_string(code));
}

}  // namespace

// An empty pool grows by 16 blocks; null comes back only when that allocation fails.
void* tn_block_take() {
  if (!tn.free_blocks && !add_blocks(16)) return nullptr;
  auto* b = static_cast<Block*>(tn.free_blocks);
  tn.free_blocks = b->next;
  return b;
}

void tn_block_give(void* p) {
  auto* b = static_cast<Block*>(p);
  b->next = static_cast<Block*>(tn.free_blocks);
  tn.free_blocks = b;
}

// An empty pool grows by 64 events; next is cleared so a taken event never carries the free list
// with it.
TnEvent* tn_event_take() {
  if (!tn.free_events && !add_events(64)) return nullptr;
  TnEvent* e = tn.free_events;
  tn.free_events = e->next;
  e->next = nullptr;
  return e;
}

// A linear congruential step on the shared seed; the output is the 32-bit product of the high half
// and the state, shifted down 16, so it always lies in 0..65535.
uint32_t tn_draw() {
  uint32_t s = tn.random.load(std::memory_order_relaxed) * 1566083941u + 1;
  tn.random.store(s, std::memory_order_relaxed);
  return ((s >> 16) * s) >> 16;
}

// Keeps the list sorted by time; an event equal in time to queued ones goes after them, so equal
// times stay in arrival order.
void tn_queue_event(TnVoice* v, TnEvent* e) {
  TnEvent** at = &v->events;
  while (*at && !later((*at)->time, e->time)) at = &(*at)->next;
  e->next = *at;
  *at = e;
}

// Fails when the child would reach kTnMaxDepth or the pool cannot grow; a child is put first among
// its siblings and copies r[0], r[3] and r[5] from its parent.
TnVoice* tn_voice_new(TnVoice* parent) {
  if (parent && parent->depth + 1 >= kTnMaxDepth) return nullptr;
  if (!tn.free_voices && !add_voices(64)) return nullptr;
  TnVoice* v = tn.free_voices;
  tn.free_voices = v->next;
  reset_voice(v);
  v->free = false;
  tn.active.fetch_add(1, std::memory_order_relaxed);
  if (parent) {
    v->parent = parent;
    v->depth = parent->depth + 1;
    v->next = parent->children;
    if (v->next) v->next->prev = v;
    parent->children = v;
    v->r[0] = parent->r[0];
    v->r[3] = parent->r[3];
    v->r[5] = parent->r[5];
  }
  tn_apply(v, 2, 0);
  return v;
}

// Unwinds every saved context, restoring registers from each one's first index upward, then points
// the voice at the terminator's first entry; children are released, but the voice itself stays
// allocated.
void tn_voice_stop(TnVoice* v) {
  while (TnContext* c = v->stack) {
    v->stack = c->next;
    std::memcpy(&v->r[c->first], &c->regs[c->first], static_cast<size_t>(kTnRegisters - c->first) * 4);
    tn_block_give(c);
  }
  v->program = tn.terminator;
  v->pc = tn.terminator ? tn.terminator->entries[0].pc : 0;
  v->delay = 0;
  v->never = false;
  v->state = kRunning;
  while (v->children) tn_voice_release(v->children);
  for (TnVoice*& s : v->slots) s = nullptr;
}

void tn_voice_release(TnVoice* v) {
  // Releasing an already pooled voice does nothing, so a double release is harmless.
  if (v->free) return;
  tn_voice_stop(v);
  TnVoice* parent = v->parent;
  if (parent) {
    // A slot that still named the voice would reach a pooled record.
    if (v->id > 0 && v->id < 32 && parent->slots[v->id] == v) parent->slots[v->id] = nullptr;
    // Any other slot that still names the voice is cleared as well.
    for (TnVoice*& s : parent->slots) {
      if (s == v) s = nullptr;
    }
  }
  unlink(v);
  // The group entry is cleared only while it still names this voice.
  if (v->gid >= 0 && v->gid < kTnMaxGroups && tn.groups[v->gid] == v) tn.groups[v->gid] = nullptr;
  while (TnEvent* e = v->events) {
    v->events = e->next;
    give_event(e);
  }
  if (v == tn.root) tn.root = nullptr;
  v->parent = nullptr;
  v->free = true;
  v->next = tn.free_voices;
  tn.free_voices = v;
  tn.active.fetch_sub(1, std::memory_order_relaxed);
}

void tn_voice_detach(TnVoice* v) {
  v->id = -1;
  if (v->state > kHandler) {
    v->delay = 0;
    v->never = false;
  }
}

// Negative codes map to their positive form and INT32_MIN maps to -1; codes from 60 up print
// code-60, so 73 gives #13. The text lives in one static buffer reused by every call.
const char* tn_error_string(int32_t code) {
  // Bounded: snprintf truncates whatever the code.
  static char internal[96];
  if (code < 0 && code != INT32_MIN) code = -code;
  if (code >= 0 && code < 60) return kErrors[code];
  int64_t n = code == INT32_MIN ? -1 : static_cast<int64_t>(code) - 60;
  std::snprintf(internal, sizeof internal, "INTERNAL ERROR #%lld; please report to the trinx maintainers",
                static_cast<long long>(n));
  return internal;
}

bool tn_is_open() { return tn.open; }

bool tn_is_offline() { return tn.open && (tn.flags & kTnOffline); }

int32_t tn_open(int32_t rate, int32_t buffer, int32_t channels, int32_t flags, const TnDevice* device) {
  // Reopening closes the running engine first.
  if (tn.open) tn_close();
  tn.flags = flags;
  // The limiter's release and the reverb's delays need a sane rate, and the
  // callback writes interleaved stereo whatever was asked.
  if (rate <= 0 || rate > kTnMaxRate || channels != 2 || buffer <= 0 || buffer > 65536) {
    std::fprintf(stderr, "Tonkel: Initialization failed; %s!\n", tn_error_string(kTnFormat));
    return kTnFormat;
  }
  // Blocks come first and nothing else exists yet, so this failure needs no device close.
  if (!add_blocks(128)) {
    fail_open(kTnNoMemory, false);
    return kTnNoMemory;
  }
  bool opened = false;
  tn.rate = rate;
  tn.buffer = buffer;
  tn.channels = 2;
  if (!(flags & kTnOffline)) {
    if (!device || !device->open) {
      fail_open(kTnDevice, false);
      return kTnDevice;
    }
    tn.device = *device;
    // The device may change rate and buffer through the pointers; every value derived below uses
    // what it set.
    int32_t code = device->open(rate, buffer, &tn.rate, &tn.buffer);
    if (code) {
      // The device did not open, so fail_open must not close it.
      fail_open(code, false);
      return code;
    }
    opened = true;
    tn.has_device = true;
  }
  auto fail = [&](int32_t code) {
    fail_open(code, opened);
    return code;
  };
  tn.reverb = static_cast<int32_t*>(std::calloc(65536, sizeof(int32_t)));
  if (!tn.reverb) return fail(kTnNoMemory);
  tn.random.store(kRandomSeed, std::memory_order_relaxed);
  // Delays are in samples: at 44100 Hz, d1=17640, d2=12348 and d3=14112.
  tn.d1 = static_cast<int32_t>(0.4 * tn.rate);
  tn.d2 = static_cast<int32_t>(0.28 * tn.rate);
  tn.d3 = static_cast<int32_t>(0.32 * tn.rate);
  tn.threshold = 32768LL * 256;
  // At 44100 Hz the envelope drops 29024 per sample in 24.8 units, about 113 in sample units.
  tn.release = 5000000LL * 256 / tn.rate;
  // Starting at the threshold keeps the gain's divisor above 0 from the
  // first frame on: unity gain, as with a settled envelope.
  tn.envelope = tn.threshold;
  try {
    tn.objects.reserve(16);
  } catch (...) {
    return fail(kTnNoMemory);
  }
  TnBank* root = tn_bank_make("root");
  if (!root) return fail(kTnNoMemory);
  if (tn_builtin_waves(root)) return fail(kTnNoMemory);
  tn.export_all = flags & kTnExportAll;
  tn_compiler_open(tn.export_all);
  if (int32_t code = tn_compile(root, kBuiltins, "builtin")) return fail(code);
  int32_t h = tn_find_symbol(0, "tngroupdriver");
  // 61 and 62 lie outside the error table and are reported as internal errors #1 and #2.
  if (h < 0) return fail(61);
  tn.driver = static_cast<TnProgram*>(tn_object_at(h, kTnProgram));
  h = tn_find_symbol(0, "tnterminator");
  if (h < 0) return fail(62);
  tn.terminator = static_cast<TnProgram*>(tn_object_at(h, kTnProgram));
  if (!add_voices(256)) return fail(kTnNoMemory);
  // At 44100 Hz, k is 2890138; 10 ticks then scale to 112896, which is 441 frames of 256.
  tn.k = static_cast<int32_t>(static_cast<float>(tn.rate) * 65.536f + 0.5f);
  // Cannot hit the depth limit with no parent, and the pool already holds voices.
  TnVoice* r = tn_voice_new(nullptr);
  r->id = 0;
  r->gid = 0;
  r->r[0] = 125 * 65536;
  r->r[5] = 65536;
  for (int i = 0; i < 8; i++) tn_apply(r, i, 0);
  if (tn_vm_enter(r, tn.driver, 0, 0, nullptr)) return fail(kTnNoMemory);
  tn.root = r;
  tn.groups[0] = r;
  // One buffer's duration in milliseconds plus 256: a buffer of 1024 at 44100 Hz gives 279
  // messages, a 12276-byte ring and 279 preallocated events.
  auto places = static_cast<int32_t>(static_cast<float>(tn.buffer) / static_cast<float>(tn.rate) * 1000.0f + 256.0f);
  if (ring_open(&tn.ring, places * kMessageBytes) != 0) {
    std::fputs("Tonkel: Could not open async API!\n", stderr);
    return fail(kTnNoMemory);
  }
  if (!add_events(places)) return fail(kTnNoMemory);
  tn.last_start = tn.reset_time = ticks();
  tn.snap_start.store(tn.last_start, std::memory_order_release);
  // Open is set only once everything exists, and the device starts last.
  tn.open = true;
  if (tn.has_device && tn.device.start) tn.device.start();
  return kTnOk;
}

void tn_close() {
  if (!tn.open) return;
  // The device is closed before anything it renders from is freed.
  if (tn.has_device && tn.device.close) tn.device.close();
  tn.has_device = false;
  ring_close(&tn.ring);
  std::free(tn.reverb);
  // Releasing the root returns the whole voice tree to the pools before their chunks are freed.
  if (tn.root) tn_voice_release(tn.root);
  tn_objects_free_all();
  tn_compiler_close();
  for (void* c : tn.blocks) std::free(c);
  for (TnEvent* c : tn.event_chunks) std::free(c);
  for (TnVoice* c : tn.voice_chunks) std::free(c);
  // Swapping with empty vectors gives their memory back, which clear() would not.
  std::vector<void*>().swap(tn.blocks);
  std::vector<TnEvent*>().swap(tn.event_chunks);
  std::vector<TnVoice*>().swap(tn.voice_chunks);
  std::vector<TnObject*>().swap(tn.objects);
  std::vector<int32_t>().swap(tn.banks);
  tn.open = false;
  tn.flags = 0;
  tn.device = TnDevice{};
  tn.rate = tn.buffer = tn.channels = tn.k = 0;
  tn.now = tn.cursor = 0;
  tn.snap_time.store(0);
  tn.snap_start.store(0);
  tn.snap_copy.store(0);
  tn.active.store(0);
  tn.total.store(0);
  tn.instructions.store(0);
  tn.time_max.store(0);
  tn.load_max.store(0);
  tn.random.store(0);
  tn.time_sum = tn.load_sum = 0;
  tn.callbacks = 0;
  tn.last_start = tn.reset_time = 0;
  tn.reverb = nullptr;
  tn.reverb_pos = tn.d1 = tn.d2 = tn.d3 = 0;
  tn.threshold = tn.release = tn.envelope = tn.reduction = 0;
  tn.free_blocks = nullptr;
  tn.free_events = nullptr;
  tn.free_voices = nullptr;
  tn.root = nullptr;
  for (TnVoice*& g : tn.groups) g = nullptr;
  tn.published = nullptr;
  tn.published_size = tn.first_free = 0;
  tn.driver = tn.terminator = nullptr;
  tn.export_all = false;
}

void tn_render(int16_t* out, int32_t frames) {
  if (!tn.open) {
    // Silence for every frame: 2 channels of 2 bytes each.
    std::memset(out, 0, static_cast<size_t>(frames) * 4);
    return;
  }
  uint32_t t0 = ticks();
  int32_t mix[kTnMaxFrag];
  // Messages are taken once per callback, so all fragments of it see the same set of events.
  intake();
  for (int32_t done = 0; done < frames;) {
    int32_t n = std::min(frames - done, kTnMaxFrag);
    std::memset(mix, 0, sizeof mix);
    if (tn.root) process_list(tn.root, mix, n);
    reverb_and_limit(mix, out + 2 * done, n);
    // Engine time advances 256 per frame, matching the 1/256-frame delays.
    tn.now += static_cast<uint32_t>(n) * 256;
    done += n;
  }
  uint32_t t1 = ticks();
  auto dt = static_cast<int32_t>(t1 - t0);
  if (dt > tn.time_max.load(std::memory_order_relaxed)) tn.time_max.store(dt, std::memory_order_relaxed);
  tn.time_sum += dt;
  tn.callbacks++;
  auto period = static_cast<int32_t>(t0 - tn.last_start);
  if (t1 != t0 && period > 0) {
    // Load is the render time as a percent of the time between callback starts, capped at 100: 2
    // ticks over a period of 10 gives 20.
    int32_t load = static_cast<int32_t>(std::min<int64_t>(100, static_cast<int64_t>(dt) * 100 / period));
    tn.load_sum += load;
    if (load > tn.load_max.load(std::memory_order_relaxed)) tn.load_max.store(load, std::memory_order_relaxed);
  }
  tn.last_start = t0;
  // snap_copy is stored last so estimate can tell a complete snapshot from a partial one.
  tn.snap_time.store(tn.now, std::memory_order_release);
  tn.snap_start.store(t0, std::memory_order_release);
  tn.snap_copy.store(tn.now, std::memory_order_release);
}

int32_t tn_new_group(int32_t parent, int32_t gid) {
  if (!tn.open) return kTnNotOpen;
  // Group ids wrap to 0..255; 0 is the root group and can be neither made nor replaced here.
  parent &= 255;
  gid &= 255;
  if (gid == parent || gid == 0 || !tn.groups[parent]) return kTnBadGroup;
  if (tn.groups[gid]) {
    // An existing group is replaced: the audio side gets a detach message and the old voice leaves
    // the table at once.
    write_message(kEvDetach, gid, 0, 0, 0, nullptr, 73);
    // This lock ends with the if block, before the lock below is taken.
    TnLock lock;
    detach_group_voice(gid);
  }
  TnLock lock;
  TnVoice* g = tn_voice_new(tn.groups[parent]);
  if (!g) return kTnNoVoice;
  g->id = 0;
  g->gid = gid;
  g->r[5] = 65536;
  tn_apply(g, 5, 0);
  tn.groups[gid] = g;
  // If the driver cannot start, the new voice is released and the table entry cleared again.
  if (int32_t code = tn_vm_enter(g, tn.driver, 0, 0, nullptr)) {
    tn_voice_release(g);
    tn.groups[gid] = nullptr;
    return code;
  }
  return kTnOk;
}

// Group 0 only gets the message; the root stays in the table.
int32_t tn_detach_group(int32_t gid) {
  if (!tn.open) return kTnNotOpen;
  gid &= 255;
  if (!tn.groups[gid]) return kTnBadGroup;
  write_message(kEvDetach, gid, 0, 0, 0, nullptr, 73);
  if (gid != 0) {
    TnLock lock;
    detach_group_voice(gid);
  }
  return kTnOk;
}

int32_t tn_send_group(int32_t gid, int32_t entry, int32_t argc, const int32_t* args) {
  // 74 here, and 71, 72 and 73 below, are the short-write codes, reported as internal errors #14,
  // #11, #12 and #13.
  return write_message(kEvSelf, gid, 0, entry, argc, args, 74);
}

int32_t tn_start(int32_t gid, int32_t vid, int32_t program, int32_t argc, const int32_t* args) {
  return write_message(kEvStart, gid, vid, program, argc, args, 71);
}

int32_t tn_send(int32_t gid, int32_t vid, int32_t entry, int32_t argc, const int32_t* args) {
  return write_message(kEvSend, gid, vid, entry, argc, args, 72);
}

int32_t tn_detach(int32_t gid, int32_t vid) { return write_message(kEvDetach, gid, vid, 0, 0, nullptr, 73); }

// Acts at once under the lock instead of through the ring: matching voices are stopped, keep their
// place and run the terminator; with none matched it answers kTnNotFound.
int32_t tn_kill(int32_t gid, int32_t vid) {
  if (!tn.open) return kTnNotOpen;
  TnLock lock;
  TnVoice* g = tn.groups[gid & 255];
  if (!g) return kTnBadGroup;
  vid &= 65535;
  bool any = false;
  for (TnVoice* c = g->children; c; c = c->next) {
    if (vid == 0 ? c->gid >= 0 : c->id != vid) continue;
    tn_voice_stop(c);
    any = true;
  }
  return any ? kTnOk : kTnNotFound;
}

void tn_now() {
  if (!tn.open) return;
  uint32_t est = estimate();
  // The cursor moves up to the estimate when behind and never backward.
  if (later(est, tn.cursor)) tn.cursor = est;
}

void tn_wait(double ms) {
  if (!tn.open) return;
  // Milliseconds become 1/256-frame units: 10 ms at 44100 Hz gives 2890138*10/256, truncated to
  // 112895.
  float units = static_cast<float>(tn.k) * static_cast<float>(ms) / 256.0f;
  // NaN adds nothing and huge values saturate; a negative ms moves the cursor back.
  int32_t add = units != units            ? 0
                : units >= 2147483647.0f  ? INT32_MAX
                : units <= -2147483648.0f ? INT32_MIN
                                          : static_cast<int32_t>(units);
  tn.cursor += static_cast<uint32_t>(add);
}

// Octaves above 261.626 Hz: 523.252 Hz gives 1.0.
double tn_f2p(double hz) { return std::log2(hz / 261.626); }

// tn_draw never exceeds 65535, so a positive maximum yields a value in [0, maximum).
double tn_rand(double maximum) { return maximum * tn_draw() / 65536.0; }

bool tn_global_prop_known(int32_t p) {
  return (p >= kTnPSampleRate && p <= kTnPExportAll) || p == kTnPChannels || p == kTnPFlags || p == kTnPLooped ||
         p == kTnPTime || p == kTnPRandom;
}

// Answers 0 when closed or for an unknown property, so 0 alone does not tell them apart.
int32_t tn_get_global_prop(int32_t p) {
  if (!tn.open) return 0;
  switch (p) {
    case kTnPSampleRate: return tn.rate;
    case kTnPBuffer: return tn.buffer;
    case kTnPActiveVoices: return tn.active.load(std::memory_order_relaxed);
    case kTnPFreeVoices: return tn.total.load(std::memory_order_relaxed) - tn.active.load(std::memory_order_relaxed);
    case kTnPTotalVoices: return tn.total.load(std::memory_order_relaxed);
    case kTnPCpuLoadAvg: {
      // The sums and count are plain fields, read under the lock together with the render side.
      TnLock lock;
      return tn.callbacks ? static_cast<int32_t>(std::min<int64_t>(100, tn.load_sum / tn.callbacks)) : 0;
    }
    case kTnPCpuLoadMax: return tn.load_max.load(std::memory_order_relaxed);
    case kTnPCpuTimeAvg: {
      TnLock lock;
      return tn.callbacks ? static_cast<int32_t>(tn.time_sum / tn.callbacks) : 0;
    }
    case kTnPCpuTimeMax: return tn.time_max.load(std::memory_order_relaxed);
    case kTnPInstructions: return tn.instructions.load(std::memory_order_relaxed);
    case kTnPExportAll: return tn.export_all ? 1 : 0;
    case kTnPChannels: return tn.channels;
    case kTnPTime: {
      // Offline the engine time is exact; with a device it is the snapshot taken after the last
      // callback.
      if (!tn.has_device) return static_cast<int32_t>(tn.now);
      return static_cast<int32_t>(tn.snap_time.load(std::memory_order_acquire));
    }
    case kTnPRandom: return static_cast<int32_t>(tn.random.load(std::memory_order_relaxed));
    default: return 0;
  }
}

int32_t tn_set_global_prop(int32_t p, int32_t value) {
  switch (p) {
    // Either property resets both averages together and starts their window at the last callback
    // start.
    case kTnPCpuLoadAvg:
    case kTnPCpuTimeAvg: {
      TnLock lock;
      tn.callbacks = 0;
      tn.time_sum = tn.load_sum = 0;
      tn.reset_time = tn.last_start;
      return kTnOk;
    }
    case kTnPCpuLoadMax: tn.load_max.store(value, std::memory_order_relaxed); return kTnOk;
    case kTnPCpuTimeMax: tn.time_max.store(value, std::memory_order_relaxed); return kTnOk;
    case kTnPInstructions: tn.instructions.store(value, std::memory_order_relaxed); return kTnOk;
    // The compiler is reopened so the new export setting takes effect in later compiles.
    case kTnPExportAll:
      tn.export_all = value != 0;
      tn_compiler_open(tn.export_all);
      return kTnOk;
    case kTnPRandom: tn.random.store(static_cast<uint32_t>(value), std::memory_order_relaxed); return kTnOk;
    // Read-only and unknown properties both answer kTnNotFound.
    default: return kTnNotFound;
  }
}
