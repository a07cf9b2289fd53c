// The code generator: appends instructions to a function object with their
// source lines, keeps its constant table and register allocation, merges
// instruction pairs as they are emitted, and patches jumps.
#include <cstring>

#include "internal.h"

// Builds the bytecode of one function object. osk_coder_open attaches a coder to the function,
// each osk_emit encodes one instruction into the function's code buffer and records its source
// line, and osk_coder_close trims the buffers and frees the coder's own tables. Instructions
// emitted since window_start form a window that a peephole pass rewrites in place. flush runs that
// pass whenever a control instruction is emitted or a position is asked for, and then moves the
// window to the end, so code before a jump or a landing point is never touched again. Constants
// are deduplicated through an open-addressing index (kindex) over the function's constant table. A
// per-register use table drives framesize and varcount.
static constexpr int kMaxRegister = 253;  // framesize is one byte and carries one spare
static constexpr int32_t kMaxConstants = 65536;

// Answers null when no compile context is open.
OSK_coder* osk_current_coder(OSK_state* S) { return S->context ? S->context->coder : nullptr; }

// Capacities start equal to the function's current counts, so the first emit or constant
// reallocates. The window starts at the end of any existing code, so the optimiser never rewrites
// it. framesize is copied so that allocation only ever raises it.
OSK_coder* osk_coder_open(OSK_state* S, OSK_object* fo) {
  if (!fo || fo->classid != CFUNCTION) osk_log_internal(S, "Object is not a function!");
  auto* f = static_cast<OSK_function*>(fo);
  if (f->flags & OSK_FNATIVE) osk_log_internal(S, "Function is not an OSK function!");
  if (!f->module) osk_log_internal(S, "Function does not belong to a module!");
  auto* c = static_cast<OSK_coder*>(osk_calloc(S->vm, sizeof(OSK_coder)));
  if (!c) osk_log_internal(S, "Could not create OSK_coder!");
  c->state = S;
  c->function = f;
  // New code makes the VM's decoded copy stale; it decodes again on entry.
  osk_function_drop_code(f);
  c->code_capacity = f->codesize;
  c->line_capacity = f->linecount;
  c->const_capacity = f->constcount;
  c->window_start = f->codesize;
  c->window_lines = f->linecount;
  c->optimise = 1;
  c->framesize = f->framesize;
  return c;
}

// Each trim is tried only when the buffer holds more than it uses and is not empty.
void osk_coder_close(OSK_coder* c) {
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  // Trimming never fails the compile: a block that cannot shrink stays.
  if (f->codesize > 0 && f->codesize < c->code_capacity) {
    if (void* p = osk_realloc(S->vm, f->code, static_cast<size_t>(f->codesize))) f->code = static_cast<uint8_t*>(p);
  }
  if (f->linecount > 0 && f->linecount < c->line_capacity) {
    if (void* p = osk_realloc(S->vm, f->lines, sizeof(int32_t) * static_cast<size_t>(f->linecount))) {
      f->lines = static_cast<int32_t*>(p);
    }
  }
  if (f->constcount > 0 && f->constcount < c->const_capacity) {
    OSK_value* old = f->constants;
    if (void* p = osk_realloc(S->vm, f->constants, sizeof(OSK_value) * static_cast<size_t>(f->constcount))) {
      f->constants = static_cast<OSK_value*>(p);
      // Constants are told of their new address only when realloc actually moved the block.
      if (f->constants != old) {
        for (int32_t i = 0; i < f->constcount; i++) osk_value_moved(&f->constants[i]);
      }
    }
  }
  // The cleanup table holds 15 entries in its first slot and 16 per extra slot.
  int vars = f->varcount;
  // This is the number of extra slots, rounded up. For example, 15 variables give 0, 16 give
  // (16-15+15)/16 = 1, 31 give 1 and 32 give 2.
  f->cleanup_extra = static_cast<uint8_t>(vars > 15 ? (vars - 15 + 15) / 16 : 0);
  while (c->arglists) osk_al_free(c->arglists);
  osk_free(S->vm, c->registers);
  osk_free(S->vm, c->kindex);
  osk_free(S->vm, c);
}

// ---------------------------------------------------------------------------
// Encoding

struct Encoded {
  uint8_t bytes[8];
  // The number of bytes used in bytes, counting the opcode.
  int size;
};

// Encodes one instruction; logs each operand out of range and answers false.
static bool encode(OSK_state* S, int op, const int* ops, Encoded* out) {
  // Field kinds in the layout: 0 ends the list, 1 is an unsigned byte, 2 is an unsigned 16-bit
  // value, and any other kind is a signed 16-bit value.
  const OSK_layout_info& L = kLayouts[kOpcodeLayouts[op]];
  bool ok = true;
  int n = 0;
  out->bytes[n++] = static_cast<uint8_t>(op);
  for (int i = 0; i < 4; i++) {
    int kind = L.fields[i];
    if (!kind) break;
    int v = ops[i];
    // For example, 300 fails a kind-1 field but fits a kind-2 one, and -1 fits only a signed
    // field.
    bool in = kind == 1 ? (v >= 0 && v <= 255) : kind == 2 ? (v >= 0 && v <= 65535) : (v >= -32768 && v <= 32767);
    if (!in) {
      osk_log_info(S, "Argument %c (%d) out of range!", 'A' + i, v);
      ok = false;
    }
    // An out-of-range value is still written, truncated, so callers must look at the result and
    // not only at the bytes.
    if (kind == 1) {
      out->bytes[n++] = static_cast<uint8_t>(v);
    } else {
      // Low byte first. For example, -2 becomes 0xFFFE and is stored as FE then FF.
      uint16_t u = static_cast<uint16_t>(v);
      out->bytes[n++] = static_cast<uint8_t>(u & 0xff);
      out->bytes[n++] = static_cast<uint8_t>(u >> 8);
    }
  }
  out->size = n;
  return ok;
}

// These are the instructions after which emit flushes the window, so no merge spans a branch.
static bool is_control(int op) {
  switch (op) {
    case OP::JUMP:
    case OP::JUMPZ:
    case OP::JUMPNZ:
    case OP::SWITCH:
    case OP::PRELOOP:
    case OP::LOOP:
    case OP::RETURN:
    case OP::RETURNR:
    case OP::THROW:
    case OP::RETRY:
    case OP::RETX:
    case OP::RETXR: return true;
    default: return false;
  }
}

// Code capacity grows by doubling from at least 256 until it fits: capacity 0 with a need of 3
// gives 256, and capacity 300 with 299 used and a need of 5 gives 600. The line table gets the
// same treatment from 32 and holds one entry per instruction.
static void grow_code(OSK_coder* c, int32_t need) {
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  if (f->codesize + need > c->code_capacity) {
    int64_t cap = c->code_capacity > 256 ? c->code_capacity : 256;
    while (cap < static_cast<int64_t>(f->codesize) + need) cap *= 2;
    // Doubling is done in 64 bits so the limit check sees sizes past INT32_MAX before they are
    // narrowed.
    if (cap > INT32_MAX) osk_log_system(S, "Could not reallocate code buffer!");
    auto* code = static_cast<uint8_t*>(osk_realloc(S->vm, f->code, static_cast<size_t>(cap)));
    if (!code) osk_log_system(S, "Could not reallocate code buffer!");
    f->code = code;
    c->code_capacity = static_cast<int32_t>(cap);
  }
  if (f->linecount + 1 > c->line_capacity) {
    int64_t cap = c->line_capacity > 32 ? c->line_capacity : 32;
    while (cap < f->linecount + 1) cap *= 2;
    auto* lines = static_cast<int32_t*>(osk_realloc(S->vm, f->lines, sizeof(int32_t) * static_cast<size_t>(cap)));
    if (!lines) osk_log_system(S, "Could not reallocate line number table!");
    f->lines = lines;
    c->line_capacity = static_cast<int32_t>(cap);
  }
}

// Answers -1 when no reader is active or its position cannot be mapped to a line.
static int32_t current_line(OSK_state* S) {
  OSK_context* ctx = S->context;
  if (!ctx || !ctx->reader) return -1;
  int32_t line, column;
  if (!osk_line_column(ctx->reader, ctx->reader->pos, 8, &line, &column)) return -1;
  return line;
}

// ---------------------------------------------------------------------------
// Peephole optimiser

// One instruction taken out of the code while the optimiser looks at it.
struct Instr {
  Encoded e;
  int32_t line;
  int op() const { return e.bytes[0]; }
  int operand(int i) const { return osk_operand(e.bytes, 0, i); }
};

// p is a byte offset into the code and li the matching index into the line table. The size comes
// from the opcode byte.
static Instr take(const OSK_function* f, int32_t p, int32_t li) {
  Instr in;
  in.e.size = osk_instruction_size(f->code[p]);
  memcpy(in.e.bytes, f->code + p, static_cast<size_t>(in.e.size));
  in.line = f->lines[li];
  return in;
}

// The pair rules on (a, b): 1 merged into *out (which keeps b's line), 0 a
// rule's opcodes matched but not its condition, -1 no rule for the pair.
static int merge_pair(OSK_state* S, const Instr& a, const Instr& b, Instr* out) {
  // The switch key is a.op()*256 + b.op(), so each opcode pair that fits a byte gets its own case.
  auto A = [&](int i) { return a.operand(i); };
  auto B = [&](int i) { return b.operand(i); };
  int rep_op = -1;
  int ops[4] = {0, 0, 0, 0};
  bool cond = true;
  switch (a.op() * 256 + b.op()) {
#define PAIR(x, y) case OP::x * 256 + OP::y:
    PAIR(PUSH, PUSH) rep_op = OP::PUSH2, ops[0] = A(0), ops[1] = B(0);
    break;
    PAIR(PUSH2, PUSH) rep_op = OP::PUSH3, ops[0] = A(0), ops[1] = A(1), ops[2] = B(0);
    break;
    PAIR(PUSH2, PUSH2) rep_op = OP::PUSH4, ops[0] = A(0), ops[1] = A(1), ops[2] = B(0), ops[3] = B(1);
    break;
    PAIR(PUSHC, PUSHI) rep_op = OP::PUSHCI, ops[0] = A(0), ops[1] = B(0);
    break;
    PAIR(PUSHI, PUSHC) rep_op = OP::PUSHIC, ops[0] = B(0), ops[1] = A(0);
    break;
    PAIR(PUSHC, PUSHC) rep_op = OP::PUSHC2, ops[0] = A(0), ops[1] = B(0);
    break;
    PAIR(PHARGI, PHARGI) rep_op = OP::PHARGI2, ops[0] = A(0), ops[1] = B(0);
    break;
    // This merges only when PUSH's operand equals GETARGI's first operand. For example, GETARGI
    // 3,1 followed by PUSH 3 becomes PHARGI 1.
    PAIR(GETARGI, PUSH) cond = B(0) == A(0), rep_op = OP::PHARGI, ops[0] = A(1);
    break;
    // The load's register must be the one INIT reads (B(1) == A(0)). The merged instruction takes
    // INIT's first operand and the load's value operand. The same shape holds for the other LD*
    // rules below.
    PAIR(LDC, INIT) cond = B(1) == A(0), rep_op = OP::INITC, ops[0] = B(0), ops[1] = A(1);
    break;
    PAIR(LDC, ASSIGN) cond = B(1) == A(0), rep_op = OP::ASSIGNC, ops[0] = B(0), ops[1] = A(1);
    break;
    PAIR(LDI, INIT) cond = B(1) == A(0), rep_op = OP::INITI, ops[0] = B(0), ops[1] = A(1);
    break;
    PAIR(LDI, ASSIGN) cond = B(1) == A(0), rep_op = OP::ASSIGNI, ops[0] = B(0), ops[1] = A(1);
    break;
    PAIR(LDNIL, INIT) cond = B(1) == A(0), rep_op = OP::INITNIL, ops[0] = B(0);
    break;
    PAIR(LDNIL, ASSIGN) cond = B(1) == A(0), rep_op = OP::ASNNIL, ops[0] = B(0);
    break;
    PAIR(LDC, INDSET) cond = B(1) == A(0), rep_op = OP::INDSETC, ops[0] = B(0), ops[1] = B(2), ops[2] = A(1);
    break;
    PAIR(LDC, INDGET) cond = B(1) == A(0), rep_op = OP::INDGETC, ops[0] = B(0), ops[1] = B(2), ops[2] = A(1);
    break;
    PAIR(LDC, BOP)
    cond = B(3) == A(0), rep_op = OP::BOPC, ops[0] = B(0), ops[1] = B(1), ops[2] = B(2), ops[3] = A(1);
    break;
    // PHBOP keeps BOP's operands 1 to 3, so its operand 1 is BOP's operator field.
    PAIR(BOP, PUSH) cond = B(0) == A(0), rep_op = OP::PHBOP, ops[0] = A(1), ops[1] = A(2), ops[2] = A(3);
    break;
    PAIR(BOPI, PUSH) cond = B(0) == A(0), rep_op = OP::PHBOPI, ops[0] = A(1), ops[1] = A(2), ops[2] = A(3);
    break;
    // Only unpatched jumps reach the optimiser: the offset stays 0.
    PAIR(NOT, JUMPZ) cond = B(0) == A(0), rep_op = OP::JUMPNZ, ops[0] = A(1);
    break;
    PAIR(NOT, JUMPNZ) cond = B(0) == A(0), rep_op = OP::JUMPZ, ops[0] = A(1);
    break;
#undef PAIR
    default: return -1;
  }
  // An encode failure, for example a combined operand out of range for the new layout, leaves the
  // pair as it was.
  if (!cond || !encode(S, rep_op, ops, &out->e)) return 0;
  out->line = b.line;
  return 1;
}

// The single rules: operators that have an instruction of their own.
static bool replace_single(OSK_state* S, const Instr& a, Instr* out) {
  // The three tables are parallel: entry i maps one operator value to its plain and its push
  // instruction.
  static const int kArith[] = {OPR::POWER, OPR::MOD, OPR::DIV, OPR::MUL, OPR::SUB, OPR::ADD};
  static const int kPlain[] = {OP::POWER, OP::MOD, OP::DIV, OP::MUL, OP::SUB, OP::ADD};
  static const int kPush[] = {OP::PHPOWER, OP::PHMOD, OP::PHDIV, OP::PHMUL, OP::PHSUB, OP::PHADD};
  if (a.op() != OP::BOP && a.op() != OP::PHBOP) return false;
  bool bop = a.op() == OP::BOP;
  // BOP holds the operator in field 2 and PHBOP in field 1, as the PHBOP merge above builds it.
  int opr = a.operand(bop ? 2 : 1);
  for (int i = 0; i < 6; i++) {
    if (kArith[i] != opr) continue;
    int ops[4] = {0, 0, 0, 0};
    if (bop) {
      // The operator field is dropped. BOP keeps fields 0, 1 and 3, and PHBOP keeps fields 0 and
      // 2.
      ops[0] = a.operand(0), ops[1] = a.operand(1), ops[2] = a.operand(3);
    } else {
      ops[0] = a.operand(0), ops[1] = a.operand(2);
    }
    if (!encode(S, bop ? kPlain[i] : kPush[i], ops, &out->e)) return false;
    out->line = a.line;
    return true;
  }
  return false;
}

// One sweep over the window: each instruction is looked at once, together
// with the one after it (the last instruction of the code is never
// rewritten); what a replacement can merge with is found by the next sweep,
// so four pushes become two PUSH2 and then one PUSH4. Replacements are never
// longer than what they replace, so the code is compacted in place behind
// the read position and a sweep costs time in proportion to the window.
static bool sweep(OSK_coder* c) {
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  // r/lr are the read positions in code and lines; w/lw are the write positions, which never pass
  // them.
  int32_t r = c->window_start, lr = c->window_lines;
  int32_t w = r, lw = lr;
  bool changed = false;
  auto put = [&](const Instr& in) {
    memcpy(f->code + w, in.e.bytes, static_cast<size_t>(in.e.size));
    w += in.e.size;
    f->lines[lw++] = in.line;
  };
  while (r < f->codesize) {
    Instr cur = take(f, r, lr);
    r += cur.e.size, lr++;
    // The last instruction has no partner, so it is copied unchanged.
    if (r >= f->codesize) {
      put(cur);
      break;
    }
    Instr next = take(f, r, lr);
    Instr rep;
    int merged = merge_pair(S, cur, next, &rep);
    if (merged == 1) {
      r += next.e.size, lr++;
      put(rep);
      changed = true;
    } else if (merged < 0 && replace_single(S, cur, &rep)) {
      put(rep);
      changed = true;
    } else {
      put(cur);
    }
  }
  // The code and the line table shrink to what was written.
  f->codesize = w;
  f->linecount = lw;
  return changed;
}

// Sweeps repeat until one changes nothing. The window then moves to the end, which freezes all
// code emitted so far.
static void flush(OSK_coder* c) {
  while (sweep(c)) {}
  c->window_start = c->function->codesize;
  c->window_lines = c->function->linecount;
}

// Flushing first makes the answer a position that later merging cannot move, so it can serve as a
// jump target.
int32_t osk_coder_position(OSK_coder* c) {
  if (c->optimise && !c->in_optimiser) flush(c);
  return c->function->codesize;
}

int32_t osk_emit(OSK_coder* c, int op, int a, int b, int cc, int d) {
  OSK_state* S = c->state;
  if (op < 0 || op >= OP::COUNT) {
    osk_log_internal(S, "Instruction %s with operand layout %s; should be %s!", osk_opcode_name(op),
                     osk_layout_name(osk_layout_of(op)), osk_layout_name(osk_layout_of(op)));
  }
  int ops[4] = {a, b, cc, d};
  Encoded e;
  if (!encode(S, op, ops, &e)) osk_log_internal(S, "Could not generate %s instruction!", osk_opcode_name(op));
  // The line is read before anything is appended, from the reader's current position.
  int32_t line = current_line(S);
  OSK_function* f = c->function;
  // In surely unreachable code nothing is stored, and the answer is -codesize-1 (codesize 40 gives
  // -41). osk_setjump and osk_c_patch_marks skip negative positions. Operands are still encoded
  // above, so range errors are reported even in dead code.
  if (osk_c_reachability(S) == 2) return -f->codesize - 1;
  grow_code(c, e.size);
  int32_t pos = f->codesize;
  memcpy(f->code + pos, e.bytes, static_cast<size_t>(e.size));
  f->codesize += e.size;
  f->lines[f->linecount++] = line;
  // After the flush the control instruction, merged or not, ends the code. Its position is
  // therefore codesize minus its encoded size, which assumes a merge keeps the jump's size.
  if (is_control(op) && c->optimise && !c->in_optimiser) {
    flush(c);
    return f->codesize - e.size;
  }
  return pos;
}

// A negative position comes from an emit in unreachable code and is ignored.
void osk_setjump(OSK_coder* c, int32_t position, int32_t target) {
  if (position < 0) return;
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  int op = f->code[position];
  int field;
  switch (op) {
    case OP::JUMP: field = 0; break;
    case OP::JUMPZ:
    case OP::JUMPNZ: field = 1; break;
    case OP::SWITCH: field = 2; break;
    case OP::PRELOOP:
    case OP::LOOP: field = 3; break;
    default: osk_log_internal(S, "Tried to setjump() non-jump instruction!");
  }
  int32_t size = osk_instruction_size(op);
  // The offset is relative to the end of the jump. A 3-byte jump at 10 aimed at 4 gets 4-(10+3) =
  // -9.
  int32_t offset = target - (position + size);
  if (offset < -32768 || offset > 32767) osk_log_internal(S, "Relative jump out of range!");
  // The jump field is the last one: its two bytes end the instruction.
  (void)field;
  uint16_t u = static_cast<uint16_t>(offset);
  f->code[position + size - 2] = static_cast<uint8_t>(u & 0xff);
  f->code[position + size - 1] = static_cast<uint8_t>(u >> 8);
}

// ---------------------------------------------------------------------------
// Constants and statics

static bool is_object(const OSK_value* v) { return v->type == OSK_TOBJREF || v->type == OSK_TWEAKREF; }

// An object never equals a non-object. Two objects are equal when they are the same object, or of
// one class whose EQ metamethod answers boolean true.
static bool same_constant(const OSK_value* a, const OSK_value* b) {
  bool ao = is_object(a), bo = is_object(b);
  if (ao || bo) {
    if (!ao || !bo) return false;
    if (a->object == b->object) return true;
    if (a->object->classid != b->object->classid) return false;
    OSK_value r{};
    // A copy, because osk_mm takes a non-const value.
    OSK_value other = *b;
    return osk_mm(a->object, MM::EQ, &other, &r) == XNONE && r.type == OSK_TBOOLEAN && r.integer;
  }
  if (a->type != b->type) return false;
  switch (a->type) {
    case OSK_TNIL: return true;
    case OSK_TREAL: return a->real == b->real;
    // Reals use ==, so a NaN constant never matches and is added again each time.
    default: return a->integer == b->integer;
  }
}

// Equal constants hash alike: reals by value (0.0 and -0.0 are equal),
// objects by identity (pooled strings of equal text are one object).
static uint32_t constant_hash(const OSK_value* v) {
  // The type goes into the top byte, so an integer and a real with the same bits hash apart. The
  // Fibonacci multiply spreads the bits, and the upper 32 bits are kept.
  uint64_t bits = 0;
  uint32_t type = is_object(v) ? OSK_TOBJREF : v->type;
  if (is_object(v)) {
    bits = reinterpret_cast<uintptr_t>(v->object);
  } else if (v->type == OSK_TREAL) {
    double d = v->real == 0.0 ? 0.0 : v->real;
    memcpy(&bits, &d, sizeof bits);
  } else if (v->type != OSK_TNIL) {
    bits = static_cast<uint32_t>(v->integer);
  }
  bits ^= static_cast<uint64_t>(type) << 56;
  bits *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(bits >> 32);
}

static void kindex_insert(OSK_coder* c, int32_t k) {
  // Capacity is always a power of two, so the mask replaces a modulo.
  uint32_t mask = static_cast<uint32_t>(c->kindex_capacity) - 1;
  uint32_t i = constant_hash(&c->function->constants[k]) & mask;
  while (c->kindex[i]) i = (i + 1) & mask;
  // Slots store index+1, so 0 marks an empty slot and probing stops there.
  c->kindex[i] = k + 1;
}

// Keeps the index at most half full; builds it on first use, also over the
// constants a function already had when its coder was opened.
static void kindex_reserve(OSK_coder* c, int32_t count) {
  // For example, a count of 40 needs 82 slots: a new table of 64 doubles to 128. The old table is
  // dropped, and every constant is inserted again into the new zeroed one.
  if (c->kindex_capacity >= 2 * (count + 1)) return;
  int32_t cap = c->kindex_capacity ? c->kindex_capacity : 64;
  while (cap < 2 * (count + 1)) cap *= 2;
  auto* t = static_cast<int32_t*>(osk_calloc(c->state->vm, sizeof(int32_t) * static_cast<size_t>(cap)));
  if (!t) osk_log_system(c->state, "Could not reallocate constant table!");
  osk_free(c->state->vm, c->kindex);
  c->kindex = t;
  c->kindex_capacity = cap;
  for (int32_t k = 0; k < c->function->constcount; k++) kindex_insert(c, k);
}

static int32_t find_constant(OSK_coder* c, const OSK_value* v) {
  OSK_function* f = c->function;
  uint32_t mask = static_cast<uint32_t>(c->kindex_capacity) - 1;
  // Linear probing up to the first empty slot.
  for (uint32_t i = constant_hash(v) & mask; c->kindex[i]; i = (i + 1) & mask) {
    int32_t k = c->kindex[i] - 1;
    if (same_constant(&f->constants[k], v)) return k;
  }
  // Objects whose class has an equality of its own may equal another
  // object; only these need a search.
  if (is_object(v) && v->object->classid != CSTRING &&
      osk_class_of(v->object)->mm[MM::EQ] != osk_class_of(f)->mm[MM::EQ]) {
    // This scan costs time in proportion to the constant count, but it is done only for the
    // classes described above.
    for (int32_t k = 0; k < f->constcount; k++) {
      if (same_constant(&f->constants[k], v)) return k;
    }
  }
  return -1;
}

int32_t osk_add_constant(OSK_coder* c, const OSK_value* v) {
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  if (!v) osk_log_internal(S, "Constant needs initializer!");
  if (v->type > OSK_TWEAKREF) osk_log_error(S, "Illegal constant type!");
  // Reserving first builds the index on the first call, while kindex is still null, before
  // find_constant reads it.
  kindex_reserve(c, f->constcount);
  int32_t found = find_constant(c, v);
  if (found >= 0) return found;
  // Constant indices are then at most 65535, which fits a 16-bit unsigned operand.
  if (f->constcount >= kMaxConstants)
    osk_log_error(S, "Too many constants in one function! (At most %d.)", kMaxConstants);
  if (f->constcount >= c->const_capacity) {
    // Capacity doubles from 32.
    int32_t cap = c->const_capacity > 0 ? c->const_capacity * 2 : 32;
    OSK_value* old = f->constants;
    auto* t = static_cast<OSK_value*>(osk_realloc(S->vm, old, sizeof(OSK_value) * static_cast<size_t>(cap)));
    if (!t) osk_log_system(S, "Could not reallocate constant table!");
    f->constants = t;
    c->const_capacity = cap;
  }
  // Reserving again with one more constant keeps the index at most half full once the new one goes
  // in.
  kindex_reserve(c, f->constcount + 1);
  OSK_value* slot = &f->constants[f->constcount];
  *slot = *v;
  // Weak references are stored as strong references.
  if (slot->type == OSK_TWEAKREF) slot->type = OSK_TOBJREF;
  if (slot->type == OSK_TOBJREF) {
    // The module owns its functions: a reference from one of its own
    // functions would make a cycle.
    bool own = slot->object->classid == CFUNCTION && static_cast<OSK_function*>(slot->object)->module == f->module;
    if (!own) osk_object_retain(slot->object);
  }
  kindex_insert(c, f->constcount);
  // Answers the new index, then counts it.
  return f->constcount++;
}

int32_t osk_add_static(OSK_coder* c, const OSK_value* v) {
  OSK_state* S = c->state;
  // A null v is accepted and passed on. osk_module_add_static signals a failure with a negative
  // index.
  if (v && v->type > OSK_TWEAKREF) osk_log_error(S, "Illegal variable initializer type!");
  OSK_module* m = c->function->module;
  if (m->scount >= 65536) osk_log_error(S, "Too many static variables in one module! (At most 65536.)");
  int32_t i = osk_module_add_static(m, v);
  if (i < 0) osk_log_system(S, "Could not reallocate variable table!");
  return i;
}

// ---------------------------------------------------------------------------
// Registers

static void count_variables(OSK_coder* c) {
  int n = 0;
  for (int i = 0; i < c->reg_capacity; i++) {
    if (c->registers[i] == REG_VAR) n++;
  }
  if (n > c->function->varcount) c->function->varcount = static_cast<uint8_t>(n);
}

static void ensure_registers(OSK_coder* c, int need) {
  if (need <= c->reg_capacity) return;
  // Capacity doubles from 16, and new slots start as REG_FREE.
  int cap = c->reg_capacity ? c->reg_capacity : 16;
  while (cap < need) cap *= 2;
  auto* r = static_cast<int32_t*>(osk_realloc(c->state->vm, c->registers, sizeof(int32_t) * static_cast<size_t>(cap)));
  if (!r) osk_log_system(c->state, "Could not reallocate regspec table!");
  for (int i = c->reg_capacity; i < cap; i++) r[i] = REG_FREE;
  c->registers = r;
  c->reg_capacity = cap;
}

static void set_framesize(OSK_coder* c, int size) {
  c->framesize = size;
  c->function->framesize = static_cast<uint8_t>(size);
}

// First fit over runs of free slots. With slots F V F F and n = 2, r = 0 stops at slot 1 and jumps
// to r = 2, where slots 2 and 3 are free.
int32_t osk_alloc_registers(OSK_coder* c, int n, int use) {
  int r = 0;
  for (;;) {
    ensure_registers(c, r + n);
    int k = 0;
    while (k < n && c->registers[r + k] == REG_FREE) k++;
    if (k == n) break;
    r += k + 1;
  }
  // The highest register used, r+n-1, may be at most 253, that is, 254 registers.
  if (r + n - 1 > kMaxRegister) {
    osk_log_error(c->state, "Function needs too many registers! (At most %d variables and temporaries.)",
                  kMaxRegister + 1);
  }
  for (int k = 0; k < n; k++) c->registers[r + k] = use;
  // framesize becomes the highest register plus two. For r = 2 and n = 2 it is 5, unless it
  // already exceeds 4.
  if (r + n >= c->framesize) set_framesize(c, r + n + 1);
  count_variables(c);
  return r;
}

// Takes one fixed register, which must be free. framesize rises to r+1 only when r has reached it.
void osk_alloc_register_at(OSK_coder* c, int r, int use) {
  if (r > kMaxRegister) {
    osk_log_error(c->state, "Function needs too many registers! (At most %d variables and temporaries.)",
                  kMaxRegister + 1);
  }
  ensure_registers(c, r + 1);
  if (c->registers[r] != REG_FREE) osk_log_internal(c->state, "Tried to allocate in-use register!");
  c->registers[r] = use;
  if (r >= c->framesize) set_framesize(c, r + 1);
  count_variables(c);
}

// The table is grown first, so freeing past its end does not write out of bounds. framesize and
// varcount stay as they are.
void osk_free_registers(OSK_coder* c, int first, int n) {
  if (n < 1 || first < 0) osk_log_internal(c->state, "Someone tried to free %d registers starting at R%d!", n, first);
  ensure_registers(c, first + n);
  for (int k = 0; k < n; k++) c->registers[first + k] = REG_FREE;
}
