// The text of one VM instruction, as the -a listing and the VM's error report
// show it. Kept beside the tables it reads so that the VM can print code
// without the compiler.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "opcodes.h"
#include "osk.h"
#include "state.h"

// The format attribute lets the compiler check each call's arguments against its format string,
// since every case below builds its text from decoded operands.
static void fmt(char* b, size_t room, const char* f, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf cuts the text to room and terminates it, so a long operand list or constant dump is
// shortened, never written past ops or comment.
static void fmt(char* b, size_t room, const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  vsnprintf(b, room, f, ap);
  va_end(ap);
}

// Copies the dump into the caller's buf so the dump's own buffer can go back through osk_sfree at
// once. An index outside the constants gives a marker instead of a read past the table.
static const char* constant_text(OSK_state* S, OSK_function* f, int k, char* buf, size_t room) {
  if (k < 0 || k >= f->constcount) {
    snprintf(buf, room, "<bad constant>");
    return buf;
  }
  const char* d = osk_value_dump(S->vm, &f->constants[k]);
  snprintf(buf, room, "%s", d);
  osk_sfree(S, d);
  return buf;
}

// Answers the function's name or a marker. Range, object and class are checked in that order so
// the cast is done only on a CFUNCTION.
static const char* function_name(OSK_function* f, int k) {
  if (k < 0 || k >= f->constcount) return "<bad constant>";
  const OSK_value& v = f->constants[k];
  if (!osk_is_object(&v)) return "<nil>";
  if (v.object->classid != CFUNCTION) return "<not a function>";
  auto* g = static_cast<OSK_function*>(v.object);
  return g->name ? g->name->data : "<unnamed>";
}

// The checks run from the function itself down to the bytes: a scripted function, a position
// inside the code, a known opcode, then the whole instruction inside the code. Each failure
// answers its marker in the same scratch buffer.
const char* osk_instruction_text(OSK_state* S, OSK_function* f, int32_t p) {
  char* out = osk_sbuffer_get(S);
  if (!f || f->classid != CFUNCTION || (f->flags & OSK_FNATIVE)) {
    snprintf(out, OSK_SBUF_SIZE, "INTERNAL ERROR");
    return out;
  }
  if (p < 0 || p >= f->codesize) {
    snprintf(out, OSK_SBUF_SIZE, "<PC OUT OF RANGE>");
    return out;
  }
  const uint8_t* code = f->code;
  int op = code[p];
  // op comes from a byte, so it can't be negative and only the upper bound needs a test.
  if (op >= OP::COUNT) {
    snprintf(out, OSK_SBUF_SIZE, "%-12.12s<ILLEGAL OPCODE>", "<BAD OP>");
    return out;
  }
  // osk_operand reads operand bytes without bounds, so this is its precondition. With codesize 10,
  // an instruction of size 4 at position 7 would need bytes up to 10 and is shown as truncated.
  if (p + osk_instruction_size(op) > f->codesize) {
    snprintf(out, OSK_SBUF_SIZE, "%-12.12s<TRUNCATED>", osk_opcode_name(op));
    return out;
  }
  // Operand i as decoded by the layout; s16 fields arrive sign-extended, so jump offsets can be
  // negative.
  auto A = [&](int i) { return osk_operand(code, p, i); };
  char ops[244] = "";
  char comment[220] = "";
  // Two buffers so PUSHC2 can pass both constant texts to one fmt call without the second
  // overwriting the first.
  char k1[200], k2[200];
  const int size = osk_instruction_size(op);
  const size_t R = sizeof ops;
  const size_t C = sizeof comment;
  switch (op) {
    case OP::ILLEGAL:
    case OP::NOP:
    case OP::PHTRUE:
    case OP::PHFALSE:
    case OP::PUSHNIL:
    case OP::RETURN:
    case OP::RETRY:
    case OP::RETX: break;
    // Jump targets are shown absolute, counted from the next instruction: an instruction of size 3
    // at 20 with offset -8 prints 15 and the comment "(PC + -8)".
    case OP::JUMP:
      fmt(ops, R, "%d", p + size + A(0));
      fmt(comment, C, "; (PC + %d)", A(0));
      break;
    case OP::JUMPZ:
    case OP::JUMPNZ:
      fmt(ops, R, "R%d, %d", A(0), p + size + A(1));
      fmt(comment, C, "; (PC + %d)", A(1));
      break;
    case OP::SWITCH:
      fmt(ops, R, "R%d, C%d, %d", A(0), A(1), p + size + A(2));
      fmt(comment, C, "; (PC + %d)", A(2));
      break;
    case OP::PRELOOP:
    case OP::LOOP:
      fmt(ops, R, "R%d, R%d, R%d, %d", A(0), A(1), A(2), p + size + A(3));
      fmt(comment, C, "; (PC + %d)", A(3));
      break;
    case OP::PUSH:
    case OP::CALL:
    case OP::RETURNR:
    case OP::ARGC:
    case OP::TUPC:
    case OP::LDTRUE:
    case OP::LDFALSE:
    case OP::LDNIL:
    case OP::INITNIL:
    case OP::ASNNIL:
    case OP::THROW:
    case OP::RETXR: fmt(ops, R, "R%d", A(0)); break;
    case OP::PUSH2:
    case OP::CALLR: fmt(ops, R, "R%d, R%d", A(0), A(1)); break;
    case OP::PUSH3: fmt(ops, R, "R%d, R%d, R%d", A(0), A(1), A(2)); break;
    case OP::PUSH4: fmt(ops, R, "R%d, R%d, R%d, R%d", A(0), A(1), A(2), A(3)); break;
    case OP::PUSHI:
    case OP::CLEAN: fmt(ops, R, "%d", A(0)); break;
    case OP::PUSHC:
      fmt(ops, R, "C%d", A(0));
      fmt(comment, C, "; C%d = %s", A(0), constant_text(S, f, A(0), k1, sizeof k1));
      break;
    case OP::PUSHC2:
      fmt(ops, R, "C%d, C%d", A(0), A(1));
      fmt(comment, C, "; %s, %s", constant_text(S, f, A(0), k1, sizeof k1), constant_text(S, f, A(1), k2, sizeof k2));
      break;
    case OP::PUSHIC:
      // The text order is not the encoding order: the integer in operand 1 is printed before the
      // constant in operand 0.
      fmt(ops, R, "%d, C%d", A(1), A(0));
      fmt(comment, C, "; %d, %s", A(1), constant_text(S, f, A(0), k1, sizeof k1));
      break;
    case OP::PUSHCI:
      fmt(ops, R, "C%d, %d", A(0), A(1));
      fmt(comment, C, "; %s, %d", constant_text(S, f, A(0), k1, sizeof k1), A(1));
      break;
    case OP::PHVAR: fmt(ops, R, "SV%d", A(0)); break;
    case OP::PHUVAL: fmt(ops, R, "R%d^%d", A(0), A(1)); break;
    case OP::CCALL:
      fmt(ops, R, "C%d, %d", A(1), A(0));
      fmt(comment, C, "; (%s)", function_name(f, A(1)));
      break;
    case OP::CCALLR:
      fmt(ops, R, "C%d, R%d, %d", A(2), A(1), A(0));
      fmt(comment, C, "; (%s)", function_name(f, A(2)));
      break;
    case OP::SPEC: fmt(ops, R, "ARGS[%d], R%d", A(0), A(1)); break;
    case OP::TSPEC: fmt(ops, R, "TUPARGS[R[%d]][], R%d", A(0), A(1)); break;
    // Source first, then the destination register in operand 0, as in the MOVE group below.
    case OP::LDI:
    case OP::INITI:
    case OP::ASSIGNI: fmt(ops, R, "%d, R%d", A(1), A(0)); break;
    case OP::LDC:
    case OP::INITC:
    case OP::ASSIGNC:
      fmt(ops, R, "C%d, R%d", A(1), A(0));
      fmt(comment, C, "; C%d = %s", A(1), constant_text(S, f, A(1), k1, sizeof k1));
      break;
    case OP::MOVE:
    case OP::INIT:
    case OP::ASSIGN:
    case OP::NEG:
    case OP::BNOT:
    case OP::NOT:
    case OP::CASTR:
    case OP::CASTI:
    case OP::CASTB:
    case OP::TYPEOF:
    case OP::SIZEOF:
    case OP::WEAKREF:
    case OP::CLONE: fmt(ops, R, "R%d, R%d", A(1), A(0)); break;
    case OP::GETUVAL: fmt(ops, R, "R%d^%d, R%d", A(1), A(2), A(0)); break;
    case OP::SETUVAL: fmt(ops, R, "R%d, R%d^%d", A(0), A(1), A(2)); break;
    case OP::GETVAR: fmt(ops, R, "SV%d, R%d", A(1), A(0)); break;
    case OP::SETVAR: fmt(ops, R, "R%d, SV%d", A(0), A(1)); break;
    // The stored value is operand 0, the container register operand 2 and the index operand 1.
    case OP::INDSETI: fmt(ops, R, "R%d, R%d[%d]", A(0), A(2), A(1)); break;
    case OP::INDGETI: fmt(ops, R, "R%d[%d], R%d", A(2), A(1), A(0)); break;
    case OP::INDSET: fmt(ops, R, "R%d, R%d[R%d]", A(0), A(2), A(1)); break;
    case OP::INDGET: fmt(ops, R, "R%d[R%d], R%d", A(2), A(1), A(0)); break;
    case OP::INDSETC:
      fmt(ops, R, "R%d, R%d[C%d]", A(0), A(1), A(2));
      fmt(comment, C, "; C%d = %s", A(2), constant_text(S, f, A(2), k1, sizeof k1));
      break;
    case OP::INDGETC:
      fmt(ops, R, "R%d[C%d], R%d", A(1), A(2), A(0));
      fmt(comment, C, "; C%d = %s", A(2), constant_text(S, f, A(2), k1, sizeof k1));
      break;
    case OP::GETARGI: fmt(ops, R, "ARGS[%d], R%d", A(1), A(0)); break;
    case OP::PHARGI: fmt(ops, R, "ARGS[%d]", A(0)); break;
    case OP::PHARGI2: fmt(ops, R, "ARGS[%d], ARGS[%d]", A(0), A(1)); break;
    case OP::SETARGI: fmt(ops, R, "R%d, ARGS[%d]", A(0), A(1)); break;
    case OP::GETARG: fmt(ops, R, "ARGS[R%d], R%d", A(1), A(0)); break;
    case OP::SETARG: fmt(ops, R, "R%d, ARGS[R%d]", A(0), A(1)); break;
    case OP::GETTARGI: fmt(ops, R, "TUPARGS[R%d][%d], R%d", A(2), A(1), A(0)); break;
    case OP::SETTARGI: fmt(ops, R, "R%d, TUPARGS[R%d][%d]", A(0), A(2), A(1)); break;
    case OP::GETTARG: fmt(ops, R, "TUPARGS[R%d][R%d], R%d", A(2), A(1), A(0)); break;
    case OP::SETTARG: fmt(ops, R, "R%d, TUPARGS[R%d][R%d]", A(0), A(2), A(1)); break;
    case OP::SETUVARGI: fmt(ops, R, "R%d, ARGS[%d]^%d", A(0), A(1), A(2)); break;
    case OP::GETUVARGI: fmt(ops, R, "ARGS[%d]^%d, R%d", A(1), A(2), A(0)); break;
    case OP::SETUVTARGI: fmt(ops, R, "R%d, TUPARGS[R%d][%d]^%d", A(0), A(2), A(1), A(3)); break;
    case OP::GETUVTARGI: fmt(ops, R, "TUPARGS[R%d][%d]^%d, R%d", A(2), A(1), A(3), A(0)); break;
    case OP::BOP:
    // Left register in operand 1, operator code in operand 2, right operand in 3 and destination
    // in 0; an unknown operator code prints as "<error>".
    case OP::IPBOP: fmt(ops, R, "R%d %s R%d, R%d", A(1), osk_operator_name(A(2)), A(3), A(0)); break;
    case OP::PHBOP: fmt(ops, R, "R%d %s R%d", A(0), osk_operator_name(A(1)), A(2)); break;
    case OP::BOPS:
    case OP::IPBOPS: fmt(ops, R, "R%d %s SV%d, R%d", A(1), osk_operator_name(A(2)), A(3), A(0)); break;
    case OP::BOPI:
    case OP::IPBOPI: fmt(ops, R, "R%d %s %d, R%d", A(1), osk_operator_name(A(2)), A(3), A(0)); break;
    case OP::PHBOPI: fmt(ops, R, "R%d %s %d", A(0), osk_operator_name(A(1)), A(2)); break;
    case OP::BOPC:
      fmt(ops, R, "R%d %s C%d, R%d", A(1), osk_operator_name(A(2)), A(3), A(0));
      fmt(comment, C, "; C%d = %s", A(3), constant_text(S, f, A(3), k1, sizeof k1));
      break;
    case OP::CAST: fmt(ops, R, "(R%d)R%d, R%d", A(2), A(1), A(0)); break;
    case OP::ADD:
    case OP::SUB:
    case OP::MUL:
    case OP::DIV:
    case OP::MOD:
    case OP::POWER: fmt(ops, R, "R%d, R%d, R%d", A(1), A(2), A(0)); break;
    case OP::PHADD:
    case OP::PHSUB:
    case OP::PHMUL:
    case OP::PHDIV:
    case OP::PHMOD:
    case OP::PHPOWER: fmt(ops, R, "R%d, R%d", A(0), A(1)); break;
    case OP::NEW: fmt(ops, R, "%s, R%d", osk_typename(S->vm, A(1)), A(0)); break;
    case OP::TRY: {
      fmt(ops, R, "C%d, C%d", A(1), A(0));
      const char* second = "<nil>";
      // The second constant is named only when it is an in-range object; otherwise the comment
      // shows "<nil>".
      if (A(0) >= 0 && A(0) < f->constcount && osk_is_object(&f->constants[A(0)])) second = function_name(f, A(0));
      fmt(comment, C, "; (%s), (%s)", function_name(f, A(1)), second);
      break;
    }
    case OP::UNTRY:
      fmt(ops, R, "C%d", A(0));
      fmt(comment, C, "; (%s)", function_name(f, A(0)));
      break;
    // Opcodes not listed print their name alone, with empty operands and comment.
    default: break;
  }
  // Name in 12 columns, operands (padded to 24 when a comment follows),
  // comment; all cut to the buffer.
  int n = snprintf(out, OSK_SBUF_SIZE, "%-12.12s", osk_opcode_name(op));
  // Appends text and then spaces until pad characters are written, both stopping one short of the
  // buffer's end so out stays terminated. For ops "R1, R2" with a comment, 18 spaces follow and
  // the comment starts at column 36.
  auto add = [&](const char* text, int pad) {
    int len = 0;
    for (; text[len] && n < OSK_SBUF_SIZE - 1; len++) out[n++] = text[len];
    for (; len < pad && n < OSK_SBUF_SIZE - 1; len++) out[n++] = ' ';
    out[n] = 0;
  };
  // Padding is added only when a comment follows, so lines without one carry no trailing spaces.
  add(ops, comment[0] ? 24 : 0);
  add(comment, 0);
  return out;
}
