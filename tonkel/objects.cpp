// The object store: banks, waves and programs named by handles. The script
// thread keeps the table (tn.objects); the audio thread sees a copy of the
// slots (tn.published) into which an object is stored, with a release store,
// only once it is complete, and which is replaced whole under the audio lock
// when it grows. Every program and wave belongs to the bank it was made in
// and goes with it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tonkel_internal.h"

namespace {

// Every wave level buffer holds one guard sample before its data and 195 after it, which is why
// upload allocates length + 196 entries and writes data starting at index kFrontGuard; fill_guards
// decides what the guards hold.
constexpr int32_t kFrontGuard = 1;
constexpr int32_t kRearGuard = 195;
// Words of code a new bank starts with; tn_bank_reserve grows the buffer by half its size from
// here, up to 1 << 20 words.
constexpr int32_t kInitialCode = 1024;

// Makes tn.published hold at least need slots, starting from 16 and growing by half until it fits:
// need 17 with 16 slots gives 24. Existing pointers are copied and the rest start null. The new
// array and its size are swapped in together under the audio lock, and the old array is deleted
// only after the lock is released. On allocation failure the old array stays in place and false is
// returned.
bool grow_published(int32_t need) {
  if (need <= tn.published_size) return true;
  int32_t size = tn.published_size ? tn.published_size : 16;
  while (size < need) size += size / 2;
  auto* fresh = new (std::nothrow) std::atomic<TnObject*>[static_cast<size_t>(size)];
  if (!fresh) return false;
  for (int32_t i = 0; i < size; i++) {
    fresh[i].store(i < tn.published_size ? tn.published[i].load(std::memory_order_relaxed) : nullptr,
                   std::memory_order_relaxed);
  }
  std::atomic<TnObject*>* old = tn.published;
  {
    TnLock lock;
    tn.published = fresh;
    tn.published_size = size;
  }
  delete[] old;
  return true;
}

// Releases an object by its type: wave levels and bank code came from calloc and go back with
// free. Any type other than wave or program is treated as a bank, and null does nothing.
void free_object(TnObject* o) {
  if (!o) return;
  if (o->type == kTnWave) {
    auto* w = static_cast<TnWave*>(o);
    for (int16_t* l : w->level) std::free(l);
    delete w;
  } else if (o->type == kTnProgram) {
    delete static_cast<TnProgram*>(o);
  } else {
    auto* b = static_cast<TnBank*>(o);
    std::free(b->code);
    delete b;
  }
}

// Takes a slot out of both tables; the caller holds the audio lock when the
// audio thread may be using the object.
void clear_slot(int32_t h) {
  tn.objects[static_cast<size_t>(h)] = nullptr;
  if (h < tn.published_size) tn.published[h].store(nullptr, std::memory_order_release);
  // Lowering first_free lets tn_object_add reuse this slot, since its search starts at first_free.
  if (h < tn.first_free) tn.first_free = h;
}

// A voice uses the bank if its own program, or any program on its context stack, belongs to it.
bool uses_bank(const TnVoice* v, const TnBank* b) {
  if (v->program && v->program->bank == b) return true;
  for (const TnContext* c = v->stack; c; c = c->next) {
    if (c->program && c->program->bank == b) return true;
  }
  return false;
}

// Stops each voice in the list that uses the bank; the children of a voice are searched only when
// that voice itself is not stopped.
void stop_users(TnVoice* list, const TnBank* b) {
  for (TnVoice* v = list; v; v = v->next) {
    if (uses_bank(v, b)) {
      tn_voice_stop(v);
    } else {
      stop_users(v->children, b);
    }
  }
}

// For each voice whose current wave is one of the freed waves, calls tn_apply(v, 1, 0), and stops
// the voice if it then has no wave and a negative gid. The children of every voice are searched as
// well.
void revisit(TnVoice* list, const std::vector<TnWave*>& freed) {
  for (TnVoice* v = list; v; v = v->next) {
    bool lost = false;
    for (TnWave* w : freed) lost = lost || v->wave == w;
    if (lost) {
      tn_apply(v, 1, 0);
      if (!v->wave && v->gid < 0) tn_voice_stop(v);
    }
    revisit(v->children, freed);
  }
}

// Handle 0 is never freed. The bank leaves the search list first, and its owned objects that still
// have slots are collected. Under the audio lock, voices running its programs are stopped, every
// owned slot and the bank's own slot are emptied in both tables, and voices playing its waves are
// revisited; the memory is freed only after the lock is released, once no table names it.
void free_bank(int32_t h) {
  auto* b = static_cast<TnBank*>(tn_object_at(h, kTnBank));
  if (!b || h == 0) return;
  for (size_t i = 0; i < tn.banks.size(); i++) {
    if (tn.banks[i] == h) {
      tn.banks.erase(tn.banks.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  std::vector<TnWave*> waves;
  std::vector<TnObject*> doomed;
  for (int32_t o : b->owned) {
    TnObject* obj = tn.objects[static_cast<size_t>(o)];
    if (!obj) continue;
    if (obj->type == kTnWave) waves.push_back(static_cast<TnWave*>(obj));
    doomed.push_back(obj);
  }
  {
    TnLock lock;
    if (tn.root) stop_users(tn.root, b);
    for (TnObject* obj : doomed) clear_slot(obj->handle);
    clear_slot(h);
    if (tn.root) revisit(tn.root, waves);
  }
  for (TnObject* obj : doomed) free_object(obj);
  free_object(b);
}

void fill_guards(int16_t* l, int32_t length, bool looped) {
  // Data sits at l[1..length]. Looped, the front guard copies the last sample l[length] and the
  // rear guards repeat the data from its start: with length 3 they read d0 d1 d2 d0 and so on for
  // 195 samples. Unlooped or empty, every guard is zero.
  if (looped && length > 0) {
    l[0] = l[length];
    for (int32_t i = 0; i < kRearGuard; i++) l[kFrontGuard + length + i] = l[kFrontGuard + i % length];
  } else {
    l[0] = 0;
    for (int32_t i = 0; i < kRearGuard; i++) l[kFrontGuard + length + i] = 0;
  }
}

// Declared here because tn_builtin_waves uses it; the definition is further down in the same
// unnamed namespace.
int32_t upload(int32_t bank, const char* name, int32_t period, int32_t flags, int32_t format, const void* data,
               int32_t bytes);

// A negative position treats n as an index into the symbols of all banks joined in tn.banks order:
// with banks of 3 and 5 symbols, n = 4 is symbol 1 of the second bank. Otherwise only the bank at
// that position is searched; negative n or a position past the end gives null.
const TnSymbol* symbol_at(int32_t position, int32_t n) {
  if (n < 0) return nullptr;
  size_t first = position < 0 ? 0 : static_cast<size_t>(position);
  size_t last = position < 0 ? tn.banks.size() : first + 1;
  for (size_t i = first; i < last && i < tn.banks.size(); i++) {
    auto* b = static_cast<TnBank*>(tn_object_at(tn.banks[i], kTnBank));
    if (!b) continue;
    if (static_cast<size_t>(n) < b->symbols.size()) return &b->symbols[static_cast<size_t>(n)];
    n -= static_cast<int32_t>(b->symbols.size());
  }
  return nullptr;
}

// Prints a 16.16 value as a decimal: 98304 gives 1.5.
std::string immediate_text(int32_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v / 65536.0);
  return text;
}

}  // namespace

// Takes the first empty slot at or after first_free, appending one when none is left, and grows
// tn.published to cover it before storing the object. The published slot stays null until
// tn_object_publish, so the audio thread cannot see a half-built object. Returns the handle, or
// -kTnNoMemory without storing the object.
int32_t tn_object_add(TnObject* o) {
  int32_t h = tn.first_free;
  while (h < static_cast<int32_t>(tn.objects.size()) && tn.objects[static_cast<size_t>(h)]) h++;
  try {
    if (h == static_cast<int32_t>(tn.objects.size())) tn.objects.push_back(nullptr);
  } catch (...) {
    return -kTnNoMemory;
  }
  if (!grow_published(h + 1)) return -kTnNoMemory;
  tn.objects[static_cast<size_t>(h)] = o;
  o->handle = h;
  tn.first_free = h + 1;
  return h;
}

// The handle must come from tn_object_add, which sized tn.published for it. The release store
// pairs with the acquire load in tn_object_live, so a reader that sees the pointer also sees the
// finished object.
void tn_object_publish(TnObject* o) { tn.published[o->handle].store(o, std::memory_order_release); }

// Script-thread lookup in tn.objects: null for a handle out of range, an empty slot or another
// type.
TnObject* tn_object_at(int32_t h, int32_t type) {
  if (h < 0 || h >= static_cast<int32_t>(tn.objects.size())) return nullptr;
  TnObject* o = tn.objects[static_cast<size_t>(h)];
  return o && o->type == type ? o : nullptr;
}

// Audio-thread lookup in tn.published, which finds only objects already published.
TnObject* tn_object_live(int32_t h, int32_t type) {
  if (h < 0 || h >= tn.published_size) return nullptr;
  TnObject* o = tn.published[h].load(std::memory_order_acquire);
  return o && o->type == type ? o : nullptr;
}

// The code buffer starts zeroed with kInitialCode words, and an unnamed bank is named from its
// address. Its handle goes to the front of tn.banks, so newer banks are searched before older
// ones; if that or the name copy throws, the slot is cleared and the bank freed. The bank is
// published last.
TnBank* tn_bank_make(const char* name) {
  auto* b = new (std::nothrow) TnBank();
  if (!b) return nullptr;
  b->type = kTnBank;
  b->code = static_cast<uint32_t*>(std::calloc(kInitialCode, sizeof(uint32_t)));
  b->capacity = kInitialCode;
  if (!b->code || tn_object_add(b) < 0) {
    std::free(b->code);
    delete b;
    return nullptr;
  }
  try {
    if (name) {
      b->name = name;
    } else {
      char text[40];
      std::snprintf(text, sizeof text, "bank%p", static_cast<void*>(b));
      b->name = text;
    }
    tn.banks.insert(tn.banks.begin(), b->handle);
  } catch (...) {
    clear_slot(b->handle);
    free_object(b);
    return nullptr;
  }
  tn_object_publish(b);
  return b;
}

// Registers the program and adds it to the bank's owned list, so free_bank frees it with the bank.
// It is not published here: the compiler publishes it once its entries are filled.
TnProgram* tn_program_make(TnBank* bank) {
  auto* p = new (std::nothrow) TnProgram();
  if (!p) return nullptr;
  p->type = kTnProgram;
  p->bank = bank;
  for (TnEntry& e : p->entries) e = TnEntry{-1, 8, 0, {}};
  if (tn_object_add(p) < 0) {
    delete p;
    return nullptr;
  }
  try {
    bank->owned.push_back(p->handle);
  } catch (...) {
    clear_slot(p->handle);
    delete p;
    return nullptr;
  }
  return p;
}

// Grows the code buffer by half its capacity until length + words fits: capacity 1024, length 1023
// and words 2 give 1536. Above 1 << 20 words it fails. Used words are copied and the rest are
// zero; pointer and capacity change together under the audio lock, and the old buffer is freed
// afterwards.
bool tn_bank_reserve(TnBank* b, int32_t words) {
  if (b->length + words <= b->capacity) return true;
  int64_t capacity = b->capacity;
  while (b->length + words > capacity) capacity += capacity / 2;
  if (capacity > (1 << 20)) return false;
  auto* fresh = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(uint32_t)));
  if (!fresh) return false;
  std::memcpy(fresh, b->code, static_cast<size_t>(b->length) * sizeof(uint32_t));
  uint32_t* old = b->code;
  {
    TnLock lock;
    b->code = fresh;
    b->capacity = static_cast<int32_t>(capacity);
  }
  std::free(old);
  return true;
}

// Frees every object in the script table, whatever bank it belongs to, then the published array.
void tn_objects_free_all() {
  for (TnObject* o : tn.objects) free_object(o);
  delete[] tn.published;
  tn.published = nullptr;
  tn.published_size = 0;
}

// Fills the root bank with built-in waves; failure returns kTnNoMemory positive, unlike the
// negative codes elsewhere. off and noise hold no samples, and the others are looped 2048-sample
// cycles in 16-bit format.
int32_t tn_builtin_waves(TnBank* root) {
  int16_t samples[2048];
  if (upload(root->handle, "off", 256, 0, 1, nullptr, 0) < 0) return kTnNoMemory;
  // Square: 32767 for the first half, -32767 for the second.
  for (int i = 0; i < 2048; i++) samples[i] = i < 1024 ? 32767 : -32767;
  if (upload(root->handle, "square", 2048, 1, 1, samples, sizeof samples) < 0) return kTnNoMemory;
  // Saw: i = 0 gives 32769, which wraps to -32767 as int16; i = 1024 gives 0 and i = 2047 gives
  // 32735.
  for (int i = 0; i < 2048; i++) samples[i] = static_cast<int16_t>((((i * 65534) >> 11) + 32769) & 0xffff);
  if (upload(root->handle, "saw", 2048, 1, 1, samples, sizeof samples) < 0) return kTnNoMemory;
  // Triangle: e rises from -32767 at i = 0 through 0 at i = 512 to 32703 at i = 1023. It fills
  // indices 512 to 1535 upward and, mirrored, 511 down to 0 and then 2047 down to 1536, so the low
  // point sits at 511 and 512 and the high point at 1535 and 1536.
  for (int i = 0; i < 1024; i++) {
    auto e = static_cast<int16_t>(((i * 32767) >> 9) - 32767);
    samples[i + 512] = e;
    samples[(2559 - i) % 2048] = e;
  }
  if (upload(root->handle, "triangle", 2048, 1, 1, samples, sizeof samples) < 0) return kTnNoMemory;
  // Sine: one full cycle over 2048 samples.
  for (int i = 0; i < 2048; i++) samples[i] = static_cast<int16_t>(std::sin(i * 2 * M_PI / 2048) * 32767);
  if (upload(root->handle, "sine", 2048, 1, 1, samples, sizeof samples) < 0) return kTnNoMemory;
  // Noise is an empty wave whose oscillator is switched to tn_osc_noise after upload.
  int32_t noise = upload(root->handle, "noise", 256, 0, 1, nullptr, 0);
  if (noise < 0) return kTnNoMemory;
  static_cast<TnWave*>(tn.objects[static_cast<size_t>(noise)])->oscillator = tn_osc_noise;
  return kTnOk;
}

int32_t tn_new_bank(const char* name) {
  if (!tn.open) return -kTnNotOpen;
  TnBank* b = tn_bank_make(name);
  return b ? b->handle : -kTnNoMemory;
}

int32_t tn_load_string(const char* text, const char* name) {
  if (!tn.open) return -kTnNotOpen;
  TnBank* b = tn_bank_make(name);
  if (!b) return -kTnNoMemory;
  // The bank's name is the source named in error reports; a failed compile keeps the bank and
  // returns the negated error code.
  int32_t code = tn_compile(b, text, b->name.c_str());
  return code ? -code : b->handle;
}

int32_t tn_load(const char* path) {
  if (!tn.open) return -kTnNotOpen;
  // The path becomes the bank's name, and the bank is kept even when the file cannot be opened or
  // read.
  TnBank* b = tn_bank_make(path);
  if (!b) return -kTnNoMemory;
  FILE* f = std::fopen(path, "rb");
  if (!f) return -5;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // A failed ftell reads as an empty file.
  if (size < 0) size = 0;
  // The lexer stops at a 0 byte: one follows the text.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!text) {
    std::fclose(f);
    return -kTnNoMemory;
  }
  size_t got = std::fread(text, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  if (got != static_cast<size_t>(size)) {
    std::free(text);
    return -kTnReadFile;
  }
  text[size] = 0;
  int32_t code = tn_compile(b, text, path);
  std::free(text);
  return code ? -code : b->handle;
}

// A negative handle frees every bank from the highest handle down, stopping before handle 0.
void tn_free_bank(int32_t h) {
  if (!tn.open) return;
  if (h < 0) {
    for (int32_t i = static_cast<int32_t>(tn.objects.size()) - 1; i >= 1; i--) {
      if (tn_object_at(i, kTnBank)) free_bank(i);
    }
    return;
  }
  free_bank(h);
}

namespace {

// Builds a wave from raw samples. kSize gives the element size per format: 0 is signed 8-bit
// scaled by 256, 1 is 16-bit copied in host byte order, 2 keeps the top 16 bits of a 32-bit
// integer, 3 is float scaled by 32767. A partial element at the end of data is dropped.
int32_t upload(int32_t bank, const char* name, int32_t period, int32_t flags, int32_t format, const void* data,
               int32_t bytes) {
  auto* b = static_cast<TnBank*>(tn_object_at(bank, kTnBank));
  if (!b) return -kTnBadBank;
  if (format < 0 || format > 3) return -kTnFormat;
  static constexpr int32_t kSize[4] = {1, 2, 4, 4};
  int32_t count = bytes > 0 ? bytes / kSize[format] : 0;
  auto* w = new (std::nothrow) TnWave();
  if (!w) return -kTnNoMemory;
  w->type = kTnWave;
  w->looped = flags & 1;
  w->period = period;
  w->count = count;
  w->oscillator = count ? tn_osc_wave : tn_osc_silent;
  for (int k = 0; k < kTnMipLevels; k++) {
    // Level k holds count / 2^k samples rounded up: count 5 gives 5, 3, 2 and then 1 for each
    // further level.
    w->length[k] = static_cast<int32_t>((static_cast<int64_t>(count) + (1LL << k) - 1) >> k);
    w->level[k] = static_cast<int16_t*>(std::calloc(static_cast<size_t>(w->length[k]) + 196, sizeof(int16_t)));
    if (!w->level[k]) {
      free_object(w);
      return -kTnNoMemory;
    }
  }
  int16_t* l0 = w->level[0] + kFrontGuard;
  const auto* bytes8 = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < count; i++) {
    const unsigned char* p = bytes8 + static_cast<size_t>(i) * kSize[format];
    switch (format) {
      case 0: l0[i] = static_cast<int16_t>(static_cast<int8_t>(*p) * 256); break;
      case 1: std::memcpy(&l0[i], p, 2); break;
      case 2: {
        int32_t s;
        std::memcpy(&s, p, 4);
        l0[i] = static_cast<int16_t>(s >> 16);
        break;
      }
      default: {
        float f;
        std::memcpy(&f, p, 4);
        double s = static_cast<double>(f) * 32767.0;
        // NaN, where s != s, becomes 0, and anything outside the int16 range is clamped.
        l0[i] = static_cast<int16_t>(s != s ? 0 : s > 32767 ? 32767 : s < -32768 ? -32768 : s);
      }
    }
  }
  // Guards are filled before the next level is built because its filter reads in[2j - 1] and in[2j
  // + 1], which reach the front guard at j = 0 and the rear guards at the end.
  fill_guards(w->level[0], w->length[0], w->looped);
  for (int k = 1; k < kTnMipLevels; k++) {
    const int16_t* in = w->level[k - 1] + kFrontGuard;
    int16_t* out = w->level[k] + kFrontGuard;
    for (int32_t j = 0; j < w->length[k]; j++) {
      // A 1-2-1 filter centred on each even sample of the level above: inputs 4, 8, 4 give (4 + 16
      // + 4) >> 2 = 6.
      out[j] = static_cast<int16_t>((in[2 * j - 1] + 2 * in[2 * j] + in[2 * j + 1]) >> 2);
    }
    fill_guards(w->level[k], w->length[k], w->looped);
  }
  if (tn_object_add(w) < 0) {
    free_object(w);
    return -kTnNoMemory;
  }
  try {
    // Inserting at the front makes a later wave of the same name found before an earlier one. The
    // value carries the handle in the integer part of a 16.16 number, as compiler symbols hold
    // handles.
    b->symbols.insert(b->symbols.begin(), TnSymbol{name ? name : "", kSymWave, true, w->handle << 16});
    b->owned.push_back(w->handle);
  } catch (...) {
    clear_slot(w->handle);
    free_object(w);
    return -kTnNoMemory;
  }
  // Published only after the table, symbol and owned list are in place.
  tn_object_publish(w);
  return w->handle;
}

}  // namespace

int32_t tn_upload_wave(int32_t bank, const char* name, int32_t period, int32_t flags, int32_t format, const void* data,
                       int32_t bytes) {
  if (!tn.open) return -kTnNotOpen;
  return upload(bank, name, period, flags, format, data, bytes);
}

int32_t tn_find(int32_t bank, const char* name) {
  if (!tn.open) return -kTnNotOpen;
  return tn_find_symbol(bank, name);
}

// Returns the integer part of the first symbol with that name, which for waves and programs is the
// handle. Bank -1 searches all banks in tn.banks order, newest first; an unknown bank gives
// -kTnBadBank. tn.open is not checked here.
int32_t tn_find_symbol(int32_t bank, const char* name) {
  auto search = [&](const TnBank* b) -> int32_t {
    for (const TnSymbol& s : b->symbols) {
      if (s.name == name) return s.value >> 16;
    }
    return -kTnNotFound;
  };
  if (bank == -1) {
    for (int32_t h : tn.banks) {
      auto* b = static_cast<TnBank*>(tn_object_at(h, kTnBank));
      if (!b) continue;
      int32_t found = search(b);
      if (found >= 0) return found;
    }
    return -kTnNotFound;
  }
  auto* b = static_cast<TnBank*>(tn_object_at(bank, kTnBank));
  if (!b) return -kTnBadBank;
  return search(b);
}

int32_t tn_get(int32_t position, int32_t n) {
  if (!tn.open) return -kTnNotOpen;
  const TnSymbol* s = symbol_at(position, n);
  return s ? s->value >> 16 : -kTnNotFound;
}

// The returned pointer lives in the symbol's string and stays valid only while that bank's symbol
// list is unchanged.
const char* tn_get_name(int32_t position, int32_t n) {
  if (!tn.open) return "<not found>";
  const TnSymbol* s = symbol_at(position, n);
  return s ? s->name.c_str() : "<not found>";
}

// -1 for a closed store, an out-of-range handle or an empty slot.
int32_t tn_get_type(int32_t h) {
  if (!tn.open || h < 0 || h >= static_cast<int32_t>(tn.objects.size())) return -1;
  TnObject* o = tn.objects[static_cast<size_t>(h)];
  return o ? o->type : -1;
}

const char* tn_type_name(int32_t type) {
  switch (type) {
    case kTnBank: return "bank";
    case kTnWave: return "wave";
    case kTnProgram: return "program";
    default: return "<unknown type>";
  }
}

// One line per word: the top 6 bits are the opcode, the next 5 the register a and the low 21 the
// operand field, printed by the opcode's operand kind. An out-of-range opcode prints as ?, and an
// unknown bank gives an empty string.
std::string tn_listing(int32_t bank) {
  auto* b = static_cast<TnBank*>(tn_object_at(bank, kTnBank));
  std::string out;
  if (!b) return out;
  for (int32_t pc = 0; pc < b->length; pc++) {
    uint32_t w = b->code[pc];
    uint32_t op = w >> 26;
    int32_t a = static_cast<int32_t>((w >> 21) & 31);
    uint32_t field = w & 0x1fffff;
    char line[96];
    const char* name = op < TN_OPCODES ? kTnOpNames[op] : "?";
    TnOperand kind = op < TN_OPCODES ? kTnOpOperands[op] : kOpNONE;
    std::string operand;
    switch (kind) {
      // The packed immediate is decoded back to 16.16 and printed as a decimal.
      case kOpIMM: operand = immediate_text(tn_decode_immediate(field)); break;
      case kOpTARGET: operand = "@" + std::to_string(field); break;
      case kOpREG: operand = "R" + std::to_string(field); break;
      case kOpHANDLE: operand = "#" + std::to_string(field); break;
      case kOpENTRY: operand = "<" + std::to_string(field); break;
      case kOpNONE: break;
    }
    std::snprintf(line, sizeof line, "%04d %-7s R%d%s%s\n", pc, name, a, operand.empty() ? "" : ", ", operand.c_str());
    out += line;
  }
  return out;
}
