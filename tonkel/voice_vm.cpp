// The voice machine and the oscillators. Runs only in the audio thread (or
// under the audio lock): a voice executes its program until a wait reaches a
// whole frame, the program ends, or it fails; control registers written
// meanwhile are applied once, at the wait, with a ramp over it.
//
// Rules of the loop: the code array is reloaded after every entry and return
// (the callee may live in another bank); a failure releases the voice, so
// nothing touches it after fail().
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tonkel_internal.h"

// One name string per opcode, in opcode order, expanded from the same instructions.def list as
// kTnOpOperands so the two tables stay index-aligned.
const char* const kTnOpNames[TN_OPCODES] = {
#define TN_OP(name, operand) #name,
#include "instructions.def"
#undef TN_OP
};

const TnOperand kTnOpOperands[TN_OPCODES] = {
#define TN_OP(name, operand) kOp##operand,
#include "instructions.def"
#undef TN_OP
};

namespace {

// Instructions one voice may execute in one tn_vm_run call, jumps included; running out stops and
// fails the voice.
constexpr int32_t kBudget = 10000;

// The state of one tn_vm_run call; it lives only for that call, so arguments pushed and dirty
// registers never carry across calls.
struct Run {
  TnVoice* v;
  int32_t pos;  // time position of the run in the fragment, 1/256 frames
  int32_t budget;
  // Bit k set when control register k (0 to 7) was written since the last apply; applied at the
  // next wait or at the end.
  uint32_t dirty;
  // Arguments pushed so far; RUN, SENDS, SPAWN, SEND and SENDA all reset it to 0, even when they
  // do nothing else.
  int32_t argc;
  int32_t args[kTnMaxArgs];
};

// Callers treat null as no live program for that handle.
TnProgram* live_program(int32_t handle) { return static_cast<TnProgram*>(tn_object_live(handle, kTnProgram)); }

// Applies each flagged register with a ramp over frames; 0 frames makes the new values take effect
// at once.
void apply_dirty(Run& run, int32_t frames) {
  for (int32_t k = 0; k < 8; k++) {
    if (run.dirty & (1u << k)) tn_apply(run.v, k, frames);
  }
  run.dirty = 0;
}

// The ended program: kept while it has an id or events, released when it
// may be, its children detached when it goes without them.
void end_program(TnVoice* v) {
  // A voice with a slot id or pending events stays kEnded so a later wake can restart it.
  // Otherwise it turns kReleasing: released now if childless, else its children are detached and
  // the release happens on a later run, once no children remain.
  v->never = true;
  if (v->state == kReleasing) {
    if (!v->children) tn_voice_release(v);
    return;
  }
  v->state = kEnded;
  if (v->id != -1 || v->events) return;
  v->state = kReleasing;
  if (!v->children) {
    tn_voice_release(v);
    return;
  }
  for (TnVoice*& s : v->slots) s = nullptr;
  for (TnVoice* c = v->children; c; c = c->next) tn_voice_detach(c);
}

// Releases the voice; every caller returns false right after and touches v no more.
void fail(TnVoice* v, int32_t code) {
  std::fprintf(stderr, "Tonkel: VM error %s!\n", tn_error_string(code));
  tn_voice_release(v);
}

// The child starts at the parent's present time: run.pos plus the parent's delay, both in 1/256
// frames. A slot above 0 is emptied first even if the new program is dead; slot 0 and detached
// children are never remembered, and detached ones get id -1.
void spawn(Run& run, int32_t slot, int32_t handle, bool detached) {
  TnVoice* v = run.v;
  uint32_t offset = static_cast<uint32_t>(run.pos) + v->delay;
  int32_t argc = run.argc;
  run.argc = 0;
  if (slot > 0 && v->slots[slot]) {
    tn_voice_detach(v->slots[slot]);
    v->slots[slot] = nullptr;
  }
  TnProgram* p = live_program(handle);
  if (!p) return;
  TnVoice* c = tn_voice_new(v);
  if (!c) return;
  c->delay = offset;
  c->id = detached ? -1 : slot;
  if (slot > 0 && !detached) v->slots[slot] = c;
  if (tn_vm_enter(c, p, 0, argc, run.args)) tn_voice_release(c);
}

// The event's time is absolute (tn.now plus the offset). All argument slots are copied, with argc
// telling how many count.
void queue_send(Run& run, TnVoice* to, int32_t entry) {
  TnEvent* e = tn_event_take();
  if (!e) return;
  e->time = tn.now + static_cast<uint32_t>(run.pos) + run.v->delay;
  e->what = static_cast<uint16_t>(entry);
  e->vid = 0;
  e->gid = 0;
  e->kind = kEvSelf;
  e->argc = static_cast<uint8_t>(run.argc);
  std::memcpy(e->args, run.args, sizeof e->args);
  tn_queue_event(to, e);
}

// Walks past handler contexts on the saved stack. Without force only a context that has ended is
// restarted. r[4], r[6] and r[7] are refreshed from the ramps' present levels (ramps hold register
// times 256) so resumed code sees where they stand.
void wake(TnVoice* v, int32_t target, bool force) {
  TnContext* c = v->stack;
  if (!c) return;
  while (c->state == kHandler && c->next) c = c->next;
  if (!force && c->state < kEnded) return;
  c->pc = target;
  c->delay = 0;
  c->never = false;
  c->restore_delay = true;
  c->state = kRunning;
  v->r[4] = v->amp.current >> 8;
  v->r[6] = v->volume.current >> 8;
  v->r[7] = v->pan.current >> 8;
}

// One Catmull-Rom sample at x (24.8) of a level whose front guard is s[0].
inline int64_t cubic(const int16_t* s, uint32_t x) {
  // s[0] is the front guard, so s[i] to s[i+3] are the points before, at, after and two after
  // position i.
  uint32_t i = x >> 8;
  // The 8-bit fraction widened to Q15: x = 0x180 gives i = 1 and t = 16384, one half.
  int64_t t = static_cast<int64_t>(x & 255) << 7;
  int64_t sm1 = s[i], s0 = s[i + 1], s1 = s[i + 2], s2 = s[i + 3];
  int64_t c1 = (s1 - sm1) >> 1;
  int64_t c3 = (s2 + 3 * s0 - sm1 - 3 * s1) >> 1;
  int64_t c2 = sm1 - s0 + c1 - c3;
  // Horner form s0 + t(c1 + t(c2 + t c3)), each product scaled back by 15 bits.
  return s0 + (((((c2 + ((c3 * t) >> 15)) * t >> 15) + c1) * t) >> 15);
}

inline void add_sat(int32_t* out, int64_t v) { *out = tn_sat32(*out + v); }

}  // namespace

// The low 16 bits, taken as a signed whole number in 16.16, shifted right by the 5-bit count above
// them: field 0x00010003 gives 3.0 >> 1 = 98304, that is 1.5.
int32_t tn_decode_immediate(uint32_t field) {
  auto m = static_cast<int16_t>(field & 0xffff);
  uint32_t s = (field >> 16) & 31;
  return static_cast<int32_t>(static_cast<uint32_t>(m) << 16) >> s;
}

// Chooses this block's per-frame step. Example: current 0, target 1000, left 100, m 64 gives delta
// 10 and left 36. The next block, from 640 with 36 < 64, spreads 360 over all 64 frames (delta 5)
// and sets left 0. The block after that snaps to the target.
void tn_ramp_block(TnRamp* r, int32_t m) {
  if (r->left == 0) {
    r->current = r->target;
    r->delta = 0;
  } else if (r->left < m) {
    r->delta = (static_cast<int64_t>(r->target) - r->current) / m;
    r->left = 0;
  } else {
    r->delta = (static_cast<int64_t>(r->target) - r->current) / r->left;
    r->left -= m;
  }
}

// With frames above 0 the current value stays and tn_ramp_block sets the slope at the next block.
static void ramp_to(TnRamp* r, int32_t target, int32_t frames) {
  r->target = target;
  r->left = frames;
  if (frames == 0) {
    r->current = target;
    r->delta = 0;
  }
}

// Register roles: 1 is a wave handle in its high 16 bits; 2 plus 3 is pitch in 16.16 octaves above
// 261.626 Hz; 4 times 5 is amplitude; 6 is volume; 7 is pan. Any other register changes nothing
// here.
void tn_apply(TnVoice* v, int32_t reg, int32_t frames) {
  switch (reg) {
    case 1: {
      auto* w = static_cast<TnWave*>(tn_object_live(v->r[1] >> 16, kTnWave));
      v->wave = w;
      v->oscillator = w ? w->oscillator : tn_osc_silent;
      break;
    }
    case 2:
    case 3: {
      // Example: one octave (65536) at 44100 Hz gives 523.252 * 65536 / 44100, about 777.6, so the
      // increment is 777.
      float octaves = static_cast<float>((static_cast<int64_t>(v->r[2]) + v->r[3]) / 65536.0);
      float inc = std::exp2(octaves) * 261.626f * 65536.0f / static_cast<float>(tn.rate);
      // NaN and values at or above 2^31 clamp to the largest increment.
      v->increment = !(inc < 2147483647.0f) ? 2147483647u : inc < 0 ? 0 : static_cast<uint32_t>(inc);
      break;
    }
    case 4:
    case 5: {
      // The product of two 16.16 values, shifted back to 16.16.
      int64_t level = (static_cast<int64_t>(v->r[5]) * v->r[4]) >> 16;
      ramp_to(&v->amp, tn_sat32(level * 256), frames);
      break;
    }
    case 6: ramp_to(&v->volume, tn_sat32(static_cast<int64_t>(v->r[6]) * 256), frames); break;
    case 7: ramp_to(&v->pan, tn_sat32(static_cast<int64_t>(v->r[7]) * 256), frames); break;
    default: break;
  }
}

// If the voice already runs a program, its program, state, pc, timing and registers from the
// entry's first register upward are pushed in a pooled context that END pops. Only non-zero
// entries (handlers) restore the caller's delay; time waited inside a RUN callee stays spent. The
// first min(argc, count) parameters come from args, the rest from defaults. The function fails
// before changing the voice.
int32_t tn_vm_enter(TnVoice* v, TnProgram* p, int32_t entry, int32_t argc, const int32_t* args) {
  if (entry < 0 || entry >= kTnMaxEntries || p->entries[entry].pc < 0) return kTnBadEntry;
  const TnEntry& e = p->entries[entry];
  if (v->program) {
    auto* c = static_cast<TnContext*>(tn_block_take());
    if (!c) return kTnNoMemory;
    c->program = v->program;
    c->state = v->state;
    c->pc = v->pc;
    c->restore_delay = entry != 0;
    c->never = v->never;
    c->delay = v->delay;
    c->first = e.first;
    std::memcpy(&c->regs[e.first], &v->r[e.first], static_cast<size_t>(kTnRegisters - e.first) * 4);
    c->next = v->stack;
    v->stack = c;
  }
  v->program = p;
  v->pc = e.pc;
  v->state = entry ? kHandler : kRunning;
  int32_t n = argc < e.count ? argc : e.count;
  for (int32_t i = 0; i < e.count && e.first + i < kTnRegisters; i++) {
    v->r[e.first + i] = i < n ? args[i] : e.defaults[i];
  }
  return kTnOk;
}

// Returns true when the voice waits or lives on, and false when it failed or was freed.
bool tn_vm_run(TnVoice* v, int32_t pos) {
  if (v->state == kWaiting) v->state = kRunning;
  // Ended or releasing voices run no code, only the end handling.
  if (v->state >= kEnded) {
    end_program(v);
    return !v->free;
  }
  Run run{v, pos * 256, kBudget, 0, 0, {}};
  const TnBank* bank = v->program->bank;
  // The budget is decremented before each instruction, so kBudget - budget is the number executed.
  auto finish = [&] { tn.instructions.fetch_add(kBudget - run.budget, std::memory_order_relaxed); };
  for (;;) {
    if (--run.budget == 0) {
      tn_voice_stop(v);
      tn.instructions.fetch_add(kBudget, std::memory_order_relaxed);
      fail(v, kTnOverload);
      return false;
    }
    // Past the end of the code is END: the words beyond the length are zero,
    // and the capacity changes only under the audio lock.
    uint32_t word = v->pc >= 0 && v->pc < bank->capacity ? bank->code[v->pc] : 0;
    // Top 6 bits opcode, next 5 register a, low 21 bits b. b serves as a jump target, a handle, an
    // immediate field or (low 5 bits) register index; each case picks the reading it needs.
    uint32_t op = word >> 26;
    int32_t a = static_cast<int32_t>((word >> 21) & 31);
    uint32_t b = word & 0x1fffff;
    int32_t& A = v->r[a];
    int32_t X = tn_decode_immediate(b);
    int32_t& RB = v->r[b & 31];
    auto dirty = [&] {
      if (a < 8) run.dirty |= 1u << a;
    };
    // RUN and SENDS: the return point is the next instruction; a failing
    // entry fails the voice.
    auto call = [&](TnProgram* p, int32_t entry) {
      // The saved pc is the instruction after the call.
      v->pc++;
      int32_t code = tn_vm_enter(v, p, entry, run.argc, run.args);
      run.argc = 0;
      if (code) {
        fail(v, code);
        return false;
      }
      bank = v->program->bank;
      return true;
    };
    // Delay counts 1/256 frames; the voice waits only once a whole frame has built up, and a
    // smaller remainder carries into the next delay. Pending register changes ramp over the whole
    // frames of the wait.
    auto timing = [&] {
      v->pc++;
      if (v->delay <= 255) return false;
      apply_dirty(run, static_cast<int32_t>(v->delay >> 8));
      v->state = kWaiting;
      return true;
    };
    switch (op) {
      case TN_END: {
        // An empty stack means the top-level program ended. Otherwise the caller's context is
        // popped, with registers below its first kept, so results written there reach the caller.
        TnContext* c = v->stack;
        if (!c) {
          apply_dirty(run, 0);
          finish();
          end_program(v);
          return !v->free;
        }
        v->stack = c->next;
        v->program = c->program;
        v->state = c->state;
        v->pc = c->pc;
        if (c->restore_delay) {
          v->delay = c->delay;
          v->never = c->never;
        }
        std::memcpy(&v->r[c->first], &c->regs[c->first], static_cast<size_t>(kTnRegisters - c->first) * 4);
        tn_block_give(c);
        bank = v->program->bank;
        if (v->state == kWaiting) {
          if (v->delay > 255 && !v->never) {
            apply_dirty(run, static_cast<int32_t>(v->delay >> 8));
            finish();
            return true;
          }
          v->state = kRunning;
        } else if (v->state >= kEnded) {
          apply_dirty(run, 0);
          finish();
          end_program(v);
          return !v->free;
        }
        continue;
      }
      case TN_JUMP: v->pc = static_cast<int32_t>(b); continue;
      case TN_LOOP:
        // A 16.16 counter: 3.0 runs the body three times, jumping back at 2.0 and 1.0 and falling
        // through at 0.
        A = static_cast<int32_t>(static_cast<uint32_t>(A) - 65536u);
        if (A > 0) {
          v->pc = static_cast<int32_t>(b);
          continue;
        }
        break;
      case TN_JZ:
      case TN_JNZ:
      case TN_JG:
      case TN_JL:
      case TN_JGE:
      case TN_JLE: {
        bool jump = op == TN_JZ    ? A == 0
                    : op == TN_JNZ ? A != 0
                    : op == TN_JG  ? A > 0
                    : op == TN_JL  ? A < 0
                    : op == TN_JGE ? A >= 0
                                   : A <= 0;
        if (jump) {
          v->pc = static_cast<int32_t>(b);
          continue;
        }
        break;
      }
      case TN_WAKE:
      case TN_FORCE: wake(v, static_cast<int32_t>(b), op == TN_FORCE); break;
      case TN_SUBR:
        A = static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(RB));
        dirty();
        break;
      case TN_DIVR:
        if (RB == 0) {
          fail(v, kTnDivideByZero);
          return false;
        }
        // 16.16 division, saturated to int32.
        A = tn_sat32(static_cast<int64_t>(A) * 65536 / RB);
        dirty();
        break;
      case TN_P2DR: {
        // 1000 divided by the frequency 261.626 * 2^(RB octaves), in 16.16; NaN gives 0.
        float period = 65536000.0f / (std::exp2(static_cast<float>(RB / 65536.0)) * 261.626f);
        A = !(period < 2147483647.0f)  ? (period != period ? 0 : INT32_MAX)
            : period <= -2147483648.0f ? INT32_MIN
                                       : static_cast<int32_t>(period);
        dirty();
        break;
      }
      case TN_DELAY:
      case TN_DELAYR: {
        int64_t value = op == TN_DELAY ? X : A;
        // Value times tn.k, shifted down 24 bits, is added to the delay.
        v->delay += static_cast<uint32_t>((value * tn.k) >> 24);
        if (timing()) {
          finish();
          return true;
        }
        continue;
      }
      case TN_TDELAY:
      case TN_TDELAYR: {
        uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(op == TN_TDELAY ? X : A));
        // r[0] scales the value before tn.k converts it to delay.
        uint64_t ticks = (value * static_cast<uint64_t>(static_cast<int64_t>(v->r[0]))) >> 8;
        v->delay += static_cast<uint32_t>((ticks * static_cast<uint64_t>(static_cast<int64_t>(tn.k))) >> 32);
        if (timing()) {
          finish();
          return true;
        }
        continue;
      }
      case TN_PHASE:
      case TN_PHASER: {
        uint32_t value = static_cast<uint32_t>(op == TN_PHASE ? X : A);
        if (v->wave) {
          auto period = static_cast<uint32_t>(v->wave->period);
          // The phase asked for is a fraction of the wave period, less the advance the oscillator
          // makes over the voice's pending delay.
          v->phase = ((value * period) >> 8) - ((v->delay * period * v->increment) >> 16);
        } else {
          v->phase = 0;
        }
        break;
      }
      case TN_LOAD:
        A = X;
        dirty();
        break;
      case TN_LOADR:
        A = RB;
        dirty();
        break;
      case TN_ADD:
      case TN_ADDR:
        A = static_cast<int32_t>(static_cast<uint32_t>(A) + static_cast<uint32_t>(op == TN_ADD ? X : RB));
        dirty();
        break;
      case TN_MUL:
      case TN_MULR:
        A = static_cast<int32_t>((static_cast<int64_t>(A) * (op == TN_MUL ? X : RB)) >> 16);
        dirty();
        break;
      case TN_MOD:
      case TN_MODR: {
        int32_t d = op == TN_MOD ? X : RB;
        if (d == 0) {
          fail(v, kTnDivideByZero);
          return false;
        }
        A = d == -1 ? 0 : A % d;  // INT_MIN % -1 traps
        dirty();
        break;
      }
      case TN_QUANT:
      case TN_QUANTR: {
        int32_t d = op == TN_QUANT ? X : RB;
        if (d == 0) {
          fail(v, kTnDivideByZero);
          return false;
        }
        // Rounds toward zero to a multiple of d: 7.5 with d = 2.0 gives 6.0. When d is -1 every
        // value already is one.
        if (d != -1) A = (A / d) * d;
        dirty();
        break;
      }
      case TN_RAND:
      case TN_RANDR:
        A = static_cast<int32_t>((static_cast<int64_t>(op == TN_RAND ? X : RB) * tn_draw()) >> 16);
        dirty();
        break;
      case TN_PUSH:
      case TN_PUSHR:
        // A push beyond kTnMaxArgs fails the voice.
        if (run.argc >= kTnMaxArgs) {
          fail(v, kTnTooManyArgs);
          return false;
        }
        run.args[run.argc++] = op == TN_PUSH ? X : A;
        break;
      case TN_RUN:
      case TN_RUNR: {
        TnProgram* p = live_program(op == TN_RUN ? static_cast<int32_t>(b) : RB >> 16);
        if (!p) {
          fail(v, kTnBadProgram);
          return false;
        }
        if (!call(p, 0)) return false;
        continue;
      }
      case TN_SPAWN:
      // The child is remembered in slot a when a is above 0.
      case TN_SPAWNR: spawn(run, a, op == TN_SPAWN ? static_cast<int32_t>(b) : RB >> 16, false); break;
      case TN_SPAWND:
      case TN_SPAWNDR: spawn(run, 0, op == TN_SPAWND ? static_cast<int32_t>(b) : RB >> 16, true); break;
      case TN_SEND:
        if (v->slots[a]) queue_send(run, v->slots[a], static_cast<int32_t>(b));
        run.argc = 0;
        break;
      case TN_SENDA:
        for (TnVoice* c = v->children; c; c = c->next) queue_send(run, c, static_cast<int32_t>(b));
        run.argc = 0;
        break;
      case TN_SENDS:
        // Runs entry b of the voice's own program at once, as a handler, instead of queuing an
        // event.
        if (!call(v->program, static_cast<int32_t>(b))) return false;
        continue;
      case TN_SET:
        // Applied now with no ramp; its dirty bit is dropped so the next wait does not ramp it
        // again.
        if (a < 8) {
          tn_apply(v, a, 0);
          run.dirty &= ~(1u << a);
        }
        break;
      case TN_KILL:
        if (TnVoice* c = v->slots[a]) {
          v->slots[a] = nullptr;
          tn_voice_stop(c);
        }
        break;
      case TN_KILLA:
        for (TnVoice* c = v->children; c; c = c->next) tn_voice_stop(c);
        for (TnVoice*& s : v->slots) s = nullptr;
        break;
      case TN_DEBUG: std::printf(":: Tonkel DEBUG: %f\t(%p)\n", X / 65536.0, static_cast<void*>(v)); break;
      case TN_DEBUGR: std::printf(":: Tonkel DEBUG: R%d=%f\t(%p)\n", a, A / 65536.0, static_cast<void*>(v)); break;
      default: break;
    }
    // Instructions that do not set pc themselves fall through to the next one.
    v->pc++;
  }
}

// No output, but the amplitude ramp advances as if sounding, so a later wave starts from the
// ramp's level.
void tn_osc_silent(TnVoice* v, int32_t*, int32_t frames) {
  tn_ramp_block(&v->amp, frames);
  v->amp.current = tn_sat32(v->amp.current + static_cast<int64_t>(v->amp.delta) * frames);
}

void tn_osc_noise(TnVoice* v, int32_t* out, int32_t frames) {
  tn_ramp_block(&v->amp, frames);
  int64_t current = v->amp.current;
  uint32_t phase = v->phase, inc = v->increment;
  for (int32_t i = 0; i < frames; i++) {
    // Sample-and-hold: a new value whenever the phase crosses a 32768 boundary, or every frame
    // once the increment exceeds 32767, so its rate follows pitch.
    if (inc > 32767 || (phase >> 15) != ((phase + inc) >> 15)) v->noise = static_cast<int32_t>(tn_draw()) - 32767;
    phase += inc;
    add_sat(&out[i], ((current >> 10) * v->noise) >> 6);
    current += v->amp.delta;
  }
  v->phase = phase;
  v->amp.current = tn_sat32(current);
}

void tn_osc_wave(TnVoice* v, int32_t* out, int32_t frames) {
  const TnWave* w = v->wave;
  tn_ramp_block(&v->amp, frames);
  // Step per frame in level-0 samples, 24.8. Each level halves it until it is at most 512, two
  // samples, or level 9 is reached: d = 2000 gives level 2 with d = 500.
  uint64_t step = (static_cast<uint64_t>(static_cast<uint32_t>(w->period)) * v->increment) >> 8;
  uint32_t d = step > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(step);
  int32_t level = 0;
  while (d > 512 && level <= 8) {
    level++;
    d >>= 1;
  }
  uint32_t x = v->phase >> level;
  auto length = static_cast<uint32_t>(w->length[level]);
  if (w->looped) {
    // Looped waves wrap. A one-shot more than one sample past its end returns without output and
    // without moving its phase.
    x %= length * 256;
  } else if ((x >> 8) > length + 1) {
    return;
  }
  int64_t current = v->amp.current;
  // Only at level 9 can the step still exceed two samples; phase and amplitude then advance
  // silently.
  if (d > 512) {
    v->phase = (x + static_cast<uint32_t>(frames) * d) << level;
    v->amp.current = tn_sat32(current + static_cast<int64_t>(v->amp.delta) * frames);
    return;
  }
  const int16_t* s = w->level[level];
  // The 195 rear guard samples cover the furthest a block can read: 64
  // steps of 2 frames past a position just inside the level.
  for (int32_t i = 0; i < frames; i++) {
    // Two taps half a step apart are summed; the extra bit in the shift halves the sum.
    int64_t y = cubic(s, x) + cubic(s, x + d / 2);
    add_sat(&out[i], (current * y) >> 17);
    current += v->amp.delta;
    x += d;
  }
  // The position goes back to level-0 scale.
  v->phase = x << level;
  v->amp.current = tn_sat32(current);
}
