// The code generator: appends instructions to a function object with their
// source lines, keeps its constant table and register allocation, merges
// instruction pairs as they are emitted, and patches jumps.
#include <cstring>

#include "internal.h"
#include "vm.h"

static constexpr int kMaxRegister = 253;  // framesize is one byte and carries one spare
static constexpr int32_t kMaxConstants = 65536;

OSK_coder* osk_current_coder(OSK_state* S) { return S->context ? S->context->coder : nullptr; }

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
  osk_vm_function_free(f);
  c->code_capacity = f->codesize;
  c->line_capacity = f->linecount;
  c->const_capacity = f->constcount;
  c->window_start = f->codesize;
  c->window_lines = f->linecount;
  c->optimise = 1;
  c->framesize = f->framesize;
  return c;
}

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
      if (f->constants != old) {
        for (int32_t i = 0; i < f->constcount; i++) osk_value_moved(&f->constants[i]);
      }
    }
  }
  // The cleanup table holds 15 entries in its first slot and 16 per extra slot.
  int vars = f->varcount;
  f->cleanup_extra = static_cast<uint8_t>(vars > 15 ? (vars - 15 + 15) / 16 : 0);
  while (c->arglists) osk_al_free(c->arglists);
  osk_free(S->vm, c->registers);
  osk_free(S->vm, c);
}

// ---------------------------------------------------------------------------
// Encoding

struct Encoded {
  uint8_t bytes[8];
  int size;
};

// Encodes one instruction; logs each operand out of range and answers false.
static bool encode(OSK_state* S, int op, const int* ops, Encoded* out) {
  const OSK_layout_info& L = kLayouts[kOpcodeLayouts[op]];
  bool ok = true;
  int n = 0;
  out->bytes[n++] = static_cast<uint8_t>(op);
  for (int i = 0; i < 4; i++) {
    int kind = L.fields[i];
    if (!kind) break;
    int v = ops[i];
    bool in = kind == 1 ? (v >= 0 && v <= 255) : kind == 2 ? (v >= 0 && v <= 65535) : (v >= -32768 && v <= 32767);
    if (!in) {
      osk_log_info(S, "Argument %c (%d) out of range!", 'A' + i, v);
      ok = false;
    }
    if (kind == 1) {
      out->bytes[n++] = static_cast<uint8_t>(v);
    } else {
      uint16_t u = static_cast<uint16_t>(v);
      out->bytes[n++] = static_cast<uint8_t>(u & 0xff);
      out->bytes[n++] = static_cast<uint8_t>(u >> 8);
    }
  }
  out->size = n;
  return ok;
}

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

static void grow_code(OSK_coder* c, int32_t need) {
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  if (f->codesize + need > c->code_capacity) {
    int64_t cap = c->code_capacity > 256 ? c->code_capacity : 256;
    while (cap < static_cast<int64_t>(f->codesize) + need) cap *= 2;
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

static int32_t current_line(OSK_state* S) {
  OSK_context* ctx = S->context;
  if (!ctx || !ctx->reader) return -1;
  int32_t line, column;
  if (!osk_line_column(ctx->reader, ctx->reader->pos, 8, &line, &column)) return -1;
  return line;
}

// ---------------------------------------------------------------------------
// Peephole optimiser

// Splices replacement bytes over the instructions [p, p + oldsize), which
// covered `removed` + 1 line entries; the kept line entry is `keep_line`.
static void splice(OSK_coder* c, int32_t p, int32_t oldsize, int32_t line_index, int removed, int32_t keep_line,
                   const Encoded& rep) {
  OSK_function* f = c->function;
  int32_t delta = oldsize - rep.size;
  memmove(f->code + p + rep.size, f->code + p + oldsize, static_cast<size_t>(f->codesize - p - oldsize));
  memcpy(f->code + p, rep.bytes, static_cast<size_t>(rep.size));
  f->codesize -= delta;
  f->lines[line_index] = keep_line;
  if (removed > 0) {
    memmove(f->lines + line_index + 1, f->lines + line_index + 1 + removed,
            sizeof(int32_t) * static_cast<size_t>(f->linecount - line_index - 1 - removed));
    f->linecount -= removed;
  }
}

// Tries the pair and single rules at p; answers true when code changed.
static bool optimise_at(OSK_coder* c, int32_t p, int32_t li) {
  OSK_function* f = c->function;
  const uint8_t* code = f->code;
  int op1 = code[p];
  int32_t s1 = osk_instruction_size(op1);
  int32_t q = p + s1;
  if (q >= f->codesize) return false;  // the last instruction stays as it is
  int op2 = code[q];
  int32_t s2 = osk_instruction_size(op2);
  auto A = [&](int32_t at, int i) { return osk_operand(code, at, i); };

  int rep_op = -1;
  int ops[4] = {0, 0, 0, 0};
  bool pair_shape = true;
  bool cond = true;
  switch (op1 * 256 + op2) {
#define PAIR(a, b) case OP::a * 256 + OP::b:
    PAIR(PUSH, PUSH) rep_op = OP::PUSH2, ops[0] = A(p, 0), ops[1] = A(q, 0); break;
    PAIR(PUSH2, PUSH) rep_op = OP::PUSH3, ops[0] = A(p, 0), ops[1] = A(p, 1), ops[2] = A(q, 0); break;
    PAIR(PUSH2, PUSH2)
    rep_op = OP::PUSH4, ops[0] = A(p, 0), ops[1] = A(p, 1), ops[2] = A(q, 0), ops[3] = A(q, 1);
    break;
    PAIR(PUSHC, PUSHI) rep_op = OP::PUSHCI, ops[0] = A(p, 0), ops[1] = A(q, 0); break;
    PAIR(PUSHI, PUSHC) rep_op = OP::PUSHIC, ops[0] = A(q, 0), ops[1] = A(p, 0); break;
    PAIR(PUSHC, PUSHC) rep_op = OP::PUSHC2, ops[0] = A(p, 0), ops[1] = A(q, 0); break;
    PAIR(PHARGI, PHARGI) rep_op = OP::PHARGI2, ops[0] = A(p, 0), ops[1] = A(q, 0); break;
    PAIR(GETARGI, PUSH)
    cond = A(q, 0) == A(p, 0);
    rep_op = OP::PHARGI, ops[0] = A(p, 1);
    break;
    PAIR(LDC, INIT) cond = A(q, 1) == A(p, 0); rep_op = OP::INITC, ops[0] = A(q, 0), ops[1] = A(p, 1); break;
    PAIR(LDC, ASSIGN) cond = A(q, 1) == A(p, 0); rep_op = OP::ASSIGNC, ops[0] = A(q, 0), ops[1] = A(p, 1); break;
    PAIR(LDI, INIT) cond = A(q, 1) == A(p, 0); rep_op = OP::INITI, ops[0] = A(q, 0), ops[1] = A(p, 1); break;
    PAIR(LDI, ASSIGN) cond = A(q, 1) == A(p, 0); rep_op = OP::ASSIGNI, ops[0] = A(q, 0), ops[1] = A(p, 1); break;
    PAIR(LDNIL, INIT) cond = A(q, 1) == A(p, 0); rep_op = OP::INITNIL, ops[0] = A(q, 0); break;
    PAIR(LDNIL, ASSIGN) cond = A(q, 1) == A(p, 0); rep_op = OP::ASNNIL, ops[0] = A(q, 0); break;
    PAIR(LDC, INDSET)
    cond = A(q, 1) == A(p, 0);
    rep_op = OP::INDSETC, ops[0] = A(q, 0), ops[1] = A(q, 2), ops[2] = A(p, 1);
    break;
    PAIR(LDC, INDGET)
    cond = A(q, 1) == A(p, 0);
    rep_op = OP::INDGETC, ops[0] = A(q, 0), ops[1] = A(q, 2), ops[2] = A(p, 1);
    break;
    PAIR(LDC, BOP)
    cond = A(q, 3) == A(p, 0);
    rep_op = OP::BOPC, ops[0] = A(q, 0), ops[1] = A(q, 1), ops[2] = A(q, 2), ops[3] = A(p, 1);
    break;
    PAIR(BOP, PUSH)
    cond = A(q, 0) == A(p, 0);
    rep_op = OP::PHBOP, ops[0] = A(p, 1), ops[1] = A(p, 2), ops[2] = A(p, 3);
    break;
    PAIR(BOPI, PUSH)
    cond = A(q, 0) == A(p, 0);
    rep_op = OP::PHBOPI, ops[0] = A(p, 1), ops[1] = A(p, 2), ops[2] = A(p, 3);
    break;
    PAIR(NOT, JUMPZ) cond = A(q, 0) == A(p, 0); rep_op = OP::JUMPNZ, ops[0] = A(p, 1), ops[1] = 0; break;
    PAIR(NOT, JUMPNZ) cond = A(q, 0) == A(p, 0); rep_op = OP::JUMPZ, ops[0] = A(p, 1), ops[1] = 0; break;
#undef PAIR
    default: pair_shape = false;
  }
  if (pair_shape) {
    if (!cond) return false;
    Encoded rep;
    if (!encode(c->state, rep_op, ops, &rep)) return false;
    splice(c, p, s1 + s2, li, 1, f->lines[li + 1], rep);
    return true;
  }
  // Single rules: operators with an instruction of their own.
  static const int kArith[] = {OPR::POWER, OPR::MOD, OPR::DIV, OPR::MUL, OPR::SUB, OPR::ADD};
  static const int kPlain[] = {OP::POWER, OP::MOD, OP::DIV, OP::MUL, OP::SUB, OP::ADD};
  static const int kPush[] = {OP::PHPOWER, OP::PHMOD, OP::PHDIV, OP::PHMUL, OP::PHSUB, OP::PHADD};
  if (op1 == OP::BOP || op1 == OP::PHBOP) {
    int opr = op1 == OP::BOP ? A(p, 2) : A(p, 1);
    for (int i = 0; i < 6; i++) {
      if (kArith[i] != opr) continue;
      Encoded rep;
      if (op1 == OP::BOP) {
        ops[0] = A(p, 0), ops[1] = A(p, 1), ops[2] = A(p, 3);
        rep_op = kPlain[i];
      } else {
        ops[0] = A(p, 0), ops[1] = A(p, 2);
        rep_op = kPush[i];
      }
      if (!encode(c->state, rep_op, ops, &rep)) return false;
      splice(c, p, s1, li, 0, f->lines[li], rep);
      return true;
    }
  }
  return false;
}

static void flush(OSK_coder* c) {
  OSK_function* f = c->function;
  bool changed = true;
  while (changed) {
    changed = false;
    int32_t p = c->window_start;
    int32_t li = c->window_lines;
    while (p < f->codesize) {
      if (optimise_at(c, p, li)) {
        changed = true;
        continue;  // look at the new instruction again
      }
      p += osk_instruction_size(f->code[p]);
      li++;
    }
  }
  c->window_start = f->codesize;
  c->window_lines = f->linecount;
}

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
  int32_t line = current_line(S);
  OSK_function* f = c->function;
  if (osk_c_reachability(S) == 2) return -f->codesize - 1;
  grow_code(c, e.size);
  int32_t pos = f->codesize;
  memcpy(f->code + pos, e.bytes, static_cast<size_t>(e.size));
  f->codesize += e.size;
  f->lines[f->linecount++] = line;
  if (is_control(op) && c->optimise && !c->in_optimiser) {
    flush(c);
    return f->codesize - e.size;
  }
  return pos;
}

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

static bool same_constant(const OSK_value* a, const OSK_value* b) {
  bool ao = a->type == OSK_TOBJREF || a->type == OSK_TWEAKREF;
  bool bo = b->type == OSK_TOBJREF || b->type == OSK_TWEAKREF;
  if (ao || bo) {
    if (!ao || !bo) return false;
    if (a->object == b->object) return true;
    if (a->object->classid != b->object->classid) return false;
    OSK_value r{};
    OSK_value other = *b;
    return osk_mm(a->object, MM::EQ, &other, &r) == XNONE && r.type == OSK_TBOOLEAN && r.integer;
  }
  if (a->type != b->type) return false;
  switch (a->type) {
    case OSK_TNIL: return true;
    case OSK_TREAL: return a->real == b->real;
    default: return a->integer == b->integer;
  }
}

int32_t osk_add_constant(OSK_coder* c, const OSK_value* v) {
  OSK_state* S = c->state;
  OSK_function* f = c->function;
  if (!v) osk_log_internal(S, "Constant needs initializer!");
  if (v->type > OSK_TWEAKREF) osk_log_error(S, "Illegal constant type!");
  for (int32_t i = 0; i < f->constcount; i++) {
    if (same_constant(&f->constants[i], v)) return i;
  }
  if (f->constcount >= kMaxConstants) osk_log_error(S, "Too many constants in one function! (At most %d.)", kMaxConstants);
  if (f->constcount >= c->const_capacity) {
    int32_t cap = c->const_capacity > 0 ? c->const_capacity * 2 : 32;
    OSK_value* old = f->constants;
    auto* t = static_cast<OSK_value*>(osk_realloc(S->vm, old, sizeof(OSK_value) * static_cast<size_t>(cap)));
    if (!t) osk_log_system(S, "Could not reallocate constant table!");
    f->constants = t;
    c->const_capacity = cap;
  }
  OSK_value* slot = &f->constants[f->constcount];
  *slot = *v;
  if (slot->type == OSK_TWEAKREF) slot->type = OSK_TOBJREF;
  if (slot->type == OSK_TOBJREF) {
    // The module owns its functions: a reference from one of its own
    // functions would make a cycle.
    bool own = slot->object->classid == CFUNCTION && static_cast<OSK_function*>(slot->object)->module == f->module;
    if (!own) osk_object_retain(slot->object);
  }
  return f->constcount++;
}

int32_t osk_add_static(OSK_coder* c, const OSK_value* v) {
  OSK_state* S = c->state;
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

int32_t osk_alloc_registers(OSK_coder* c, int n, int use) {
  int r = 0;
  for (;;) {
    ensure_registers(c, r + n);
    int k = 0;
    while (k < n && c->registers[r + k] == REG_FREE) k++;
    if (k == n) break;
    r += k + 1;
  }
  if (r + n - 1 > kMaxRegister) {
    osk_log_error(c->state, "Function needs too many registers! (At most %d variables and temporaries.)",
                  kMaxRegister + 1);
  }
  for (int k = 0; k < n; k++) c->registers[r + k] = use;
  if (r + n >= c->framesize) set_framesize(c, r + n + 1);
  count_variables(c);
  return r;
}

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

void osk_free_registers(OSK_coder* c, int first, int n) {
  if (n < 1 || first < 0) osk_log_internal(c->state, "Someone tried to free %d registers starting at R%d!", n, first);
  ensure_registers(c, first + n);
  for (int k = 0; k < n; k++) c->registers[first + k] = REG_FREE;
}
