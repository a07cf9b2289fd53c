// The engine's records, shared by the files of the core and nobody else.
//
// Ownership: the script thread creates and frees objects, groups and banks;
// the audio thread owns the voice tree between locks. Fields the two threads
// both touch outside the audio lock are atomics (the ring positions, the time
// snapshot, the statistics counters, the random state, the published object
// slots); everything else is read by the audio thread only inside tn_render,
// which runs under the lock the script thread takes for structural changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ring.h"
#include "tonkel.h"

enum TnOpcode : int32_t {
#define TN_OP(name, operand) TN_##name,
#include "instructions.def"
#undef TN_OP
  TN_OPCODES
};
static_assert(TN_OPCODES == 48);

enum TnOperand : int32_t { kOpNONE, kOpIMM, kOpTARGET, kOpREG, kOpHANDLE, kOpENTRY };
extern const char* const kTnOpNames[TN_OPCODES];
extern const TnOperand kTnOpOperands[TN_OPCODES];

// Symbol kinds (banks' symbol lists and the compiler's scope).
enum : int32_t {
  kSymNumber = 258,
  kSymBank = 260,
  kSymWave = 261,
  kSymProgram = 262,
  kSymNew = 263,
  kSymLabel = 265,
  kSymVariable = 266,
  kSymInstruction = 267,
  kSymDef = 268,
  kSymTempo = 269,
  kSymConditional = 270,
  kSymElse = 271,
  kSymLoop = 272,
  kSymFor = 273,
};

struct TnSymbol {
  std::string name;
  int32_t kind;
  bool exported;
  int32_t value;  // 16.16; for objects handle << 16
};

struct TnObject {
  int32_t type;
  int32_t handle;
};

struct TnBank;

struct TnEntry {
  int32_t pc;     // -1: no such entry
  int32_t first;  // first argument register
  int32_t count;
  int32_t defaults[kTnMaxArgs];
};

struct TnProgram : TnObject {
  TnBank* bank;
  TnEntry entries[kTnMaxEntries];
};

struct TnVoice;
using TnOscillator = void (*)(TnVoice* v, int32_t* out, int32_t frames);

struct TnWave : TnObject {
  bool looped;
  int32_t period;
  int32_t count;
  int32_t length[kTnMipLevels];
  int16_t* level[kTnMipLevels];  // level[k][0] is the front guard
  TnOscillator oscillator;
};

struct TnBank : TnObject {
  std::string name;
  uint32_t* code;  // grown under the audio lock
  int32_t length;
  int32_t capacity;
  std::vector<TnSymbol> symbols;  // newest first
  std::vector<int32_t> owned;     // every program and wave made in it
};

// A linear ramp over a number of frames. The per-frame step is 64-bit: a
// ramp over one frame may cover the whole 32-bit range.
struct TnRamp {
  int32_t current, target;
  int64_t delta;
  int32_t left;
};

// A saved call context: fits a 256-byte pool block.
struct TnContext {
  TnContext* next;
  TnProgram* program;
  int32_t state;
  int32_t pc;
  bool restore_delay;
  bool never;
  uint32_t delay;
  int32_t first;
  int32_t regs[kTnRegisters];
};

struct TnEvent {
  TnEvent* next;
  uint32_t time;
  uint16_t what;  // program handle or entry point
  uint16_t vid;
  uint8_t gid;
  uint8_t kind;
  uint8_t argc;
  int32_t args[kTnMaxArgs];
};

enum : uint8_t { kEvStart, kEvSend, kEvDetach, kEvSelf, kEvDetachSelf };
enum : int32_t { kRunning, kWaiting, kHandler, kEnded, kReleasing };

struct TnVoice {
  TnVoice* next;
  TnVoice* prev;
  TnVoice* parent;
  TnVoice* children;
  TnContext* stack;
  TnEvent* events;
  TnProgram* program;
  int32_t id;
  int32_t gid;  // the group this voice is the group voice of, else -1
  int32_t depth;
  int32_t state;
  uint32_t delay;
  bool never;  // no pending run: the delay is not counted down
  bool free;
  int32_t pc;
  int32_t r[kTnRegisters];
  uint32_t phase;
  uint32_t increment;
  TnRamp amp;
  int32_t noise;
  TnWave* wave;
  TnOscillator oscillator;
  TnRamp volume;
  TnRamp pan;
  TnVoice* slots[32];
};

// The whole engine: one per process.
struct TnEngine {
  bool open;
  int32_t flags;
  TnDevice device;
  bool has_device;
  int32_t rate;
  int32_t buffer;
  int32_t channels;
  int32_t k;  // frames per millisecond, 16.16
  uint32_t now;

  std::atomic<uint32_t> snap_time;
  std::atomic<uint32_t> snap_start;
  std::atomic<uint32_t> snap_copy;
  uint32_t cursor;

  std::atomic<int32_t> active;
  std::atomic<int32_t> total;
  std::atomic<int32_t> instructions;
  std::atomic<int32_t> time_max;
  std::atomic<int32_t> load_max;
  std::atomic<uint32_t> random;
  int64_t time_sum;
  int32_t callbacks;
  int64_t load_sum;
  uint32_t last_start;
  uint32_t reset_time;

  // Reverb and limiter.
  int32_t* reverb;
  int32_t reverb_pos;
  int32_t d1, d2, d3;
  int64_t threshold, release, envelope, reduction;

  // Pools.
  void* free_blocks;
  std::vector<void*> blocks;
  TnEvent* free_events;
  std::vector<TnEvent*> event_chunks;
  TnVoice* free_voices;
  std::vector<TnVoice*> voice_chunks;

  TnVoice* root;
  TnVoice* groups[kTnMaxGroups];
  RingBuffer ring;

  // Objects: the script side's view, and what the audio thread may see.
  std::vector<TnObject*> objects;
  std::atomic<TnObject*>* published;
  int32_t published_size;
  int32_t first_free;
  std::vector<int32_t> banks;  // newest first

  TnProgram* driver;
  TnProgram* terminator;
  bool export_all;
};

extern TnEngine tn;

// Locking: a no-op in offline mode.
struct TnLock {
  TnLock() {
    if (tn.has_device && tn.device.lock) tn.device.lock();
  }
  ~TnLock() {
    if (tn.has_device && tn.device.unlock) tn.device.unlock();
  }
  TnLock(const TnLock&) = delete;
  TnLock& operator=(const TnLock&) = delete;
};

// Saturation where a sum or product could pass 32 bits: a wrapped sample
// is a click the limiter cannot take back.
inline int32_t tn_sat32(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

// engine.cpp
void* tn_block_take();
void tn_block_give(void* b);
TnVoice* tn_voice_new(TnVoice* parent);
void tn_voice_stop(TnVoice* v);
void tn_voice_release(TnVoice* v);
void tn_voice_detach(TnVoice* v);
void tn_queue_event(TnVoice* v, TnEvent* e);
TnEvent* tn_event_take();
uint32_t tn_draw();

// voice_vm.cpp
// Answers false when the voice was released.
bool tn_vm_run(TnVoice* v, int32_t pos);
int32_t tn_vm_enter(TnVoice* v, TnProgram* p, int32_t entry, int32_t argc, const int32_t* args);
void tn_vm_end(TnVoice* v);
void tn_apply(TnVoice* v, int32_t reg, int32_t frames);
void tn_ramp_block(TnRamp* r, int32_t m);
void tn_osc_silent(TnVoice* v, int32_t* out, int32_t frames);
void tn_osc_noise(TnVoice* v, int32_t* out, int32_t frames);
void tn_osc_wave(TnVoice* v, int32_t* out, int32_t frames);
int32_t tn_decode_immediate(uint32_t field);

// objects.cpp
int32_t tn_object_add(TnObject* o);
void tn_object_publish(TnObject* o);
TnObject* tn_object_at(int32_t handle, int32_t type);    // script side
TnObject* tn_object_live(int32_t handle, int32_t type);  // audio side
TnBank* tn_bank_make(const char* name);
TnProgram* tn_program_make(TnBank* bank);
bool tn_bank_reserve(TnBank* b, int32_t words);
void tn_objects_free_all();
int32_t tn_builtin_waves(TnBank* root);
int32_t tn_find_symbol(int32_t bank, const char* name);  // tn_find, also while opening

// program_compiler.cpp
int32_t tn_compile(TnBank* bank, const char* text, const char* source);
void tn_compiler_open(bool export_all);
void tn_compiler_close();
