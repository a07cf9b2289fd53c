// Tonkel: a real-time synthesis engine. Voices run small compiled programs
// that drive an oscillator each; voices form a tree under up to 256 group
// voices, and the tree is rendered in 64-frame fragments through a reverb
// and a limiter into 16-bit stereo.
//
// Two threads meet here. The script thread calls every tn_* operation below
// except tn_render; the audio thread (a device callback, or nobody at all in
// offline mode) calls tn_render under the device's audio lock. Messages
// (start, send, detach) pass through a lock-free byte ring and take effect at
// a sample-exact time; structural changes take the audio lock.
//
// The core knows neither the script runtime nor SDL: the device comes in as a
// TnDevice (tonkel_sdl.cpp has the SDL one), and offline mode needs none.
#pragma once

#include <cstdint>
#include <string>

// Open flags.
enum : int32_t {
  kTnExportAll = 1,  // programs declared with a leading '.' are exported too
  kTnTimestamp = 2,  // message times follow tn_wait alone
  kTnOffline = 4,    // no device: the script renders with tn_render
};

// Object types.
enum : int32_t { kTnBank = 0, kTnWave = 1, kTnProgram = 2 };

// Global properties.
enum : int32_t {
  kTnPSampleRate = 65536,
  kTnPBuffer,
  kTnPActiveVoices,
  kTnPFreeVoices,
  kTnPTotalVoices,
  kTnPCpuLoadAvg,
  kTnPCpuLoadMax,
  kTnPCpuTimeAvg,
  kTnPCpuTimeMax,
  kTnPInstructions,
  kTnPExportAll,
  kTnPChannels = 131072,
  kTnPFlags,
  kTnPLooped = 196608,
  // Engine time in 1/256 frames, and the random state: read-only and
  // settable respectively, so that a rendering can be repeated exactly.
  kTnPTime = 262144,
  kTnPRandom,
};

// Engine error codes (tn_error_string gives their texts).
enum : int32_t {
  kTnOk = 0,
  kTnNoMemory = 2,
  kTnDivideByZero = 4,
  kTnOpenFile = 5,
  kTnDevice = 6,
  kTnFormat = 7,
  kTnReadFile = 8,
  kTnOverload = 9,
  kTnNoVoice = 10,
  kTnNotOpen = 11,
  kTnNotFound = 12,
  kTnBadBank = 13,
  kTnBadProgram = 15,
  kTnBadEntry = 16,
  kTnBadGroup = 17,
  kTnTooManyArgs = 19,
  kTnRingFull = 37,
};

constexpr int kTnMaxFrag = 64;      // frames per rendering fragment
constexpr int kTnMaxGroups = 256;   // group ids
constexpr int kTnMaxArgs = 8;       // message and program arguments
constexpr int kTnMaxEntries = 8;    // entry points per program
constexpr int kTnRegisters = 32;    // registers per voice
constexpr int kTnMipLevels = 10;    // mip levels per wave
constexpr int kTnMaxVoices = 4096;  // a runaway spawner stops here
constexpr int kTnMaxDepth = 1024;   // voice tree depth, for the audio thread's stack
constexpr int kTnMaxRate = 192000;  // the reverb ring holds 0.4 s at this rate

// What the engine needs of an audio device. open answers 0, kTnDevice or
// kTnFormat and fills the obtained rate and buffer size; close undoes only
// what open did (a device some other part of the program holds stays).
struct TnDevice {
  int32_t (*open)(int32_t rate, int32_t buffer, int32_t* obtained_rate, int32_t* obtained_buffer);
  void (*start)();
  void (*close)();
  void (*lock)();
  void (*unlock)();
  uint32_t (*ticks)();  // milliseconds
};

int32_t tn_open(int32_t rate, int32_t buffer, int32_t channels, int32_t flags, const TnDevice* device);
void tn_close();
bool tn_is_open();
bool tn_is_offline();  // open without a device
// Never null; the text of -code for a negative code.
const char* tn_error_string(int32_t code);

// The one rendering function: message intake, fragments, reverb, limiter,
// frames interleaved stereo. The audio callback wraps it; offline mode calls
// it directly. Callers hold the audio lock.
void tn_render(int16_t* out, int32_t frames);

// Groups and voices (error codes).
int32_t tn_new_group(int32_t parent, int32_t gid);
int32_t tn_send_group(int32_t gid, int32_t entry, int32_t argc, const int32_t* args);
int32_t tn_detach_group(int32_t gid);
int32_t tn_start(int32_t gid, int32_t vid, int32_t program, int32_t argc, const int32_t* args);
int32_t tn_send(int32_t gid, int32_t vid, int32_t entry, int32_t argc, const int32_t* args);
int32_t tn_detach(int32_t gid, int32_t vid);
int32_t tn_kill(int32_t gid, int32_t vid);

// Time.
void tn_now();
void tn_wait(double ms);
double tn_f2p(double hz);
double tn_rand(double maximum);
int32_t tn_get_global_prop(int32_t property);
// 0, or kTnNotFound for a property that cannot be set.
int32_t tn_set_global_prop(int32_t property, int32_t value);
bool tn_global_prop_known(int32_t property);

// Banks and objects (handles, or negated error codes).
int32_t tn_new_bank(const char* name);
int32_t tn_load(const char* path);
int32_t tn_load_string(const char* text, const char* name);
void tn_free_bank(int32_t bank);
// format: 0 int8, 1 int16, 2 int32 (upper half), 3 float
int32_t tn_upload_wave(int32_t bank, const char* name, int32_t period, int32_t flags, int32_t format, const void* data,
                       int32_t bytes);
int32_t tn_find(int32_t bank, const char* name);
int32_t tn_get(int32_t position, int32_t n);
const char* tn_get_name(int32_t position, int32_t n);
int32_t tn_get_type(int32_t handle);
const char* tn_type_name(int32_t type);

// A listing of a bank's code, one instruction a line ("0005 LOAD R8, 1.5"),
// for tests and debugging. Empty for a handle that is not a bank.
std::string tn_listing(int32_t bank);
