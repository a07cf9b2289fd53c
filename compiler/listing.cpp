// Listings: the text of one VM instruction (used by -a and by the VM's error
// report) and the indented symbol tree that -l prints after a compile.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"

// ---------------------------------------------------------------------------
// Instructions

static void fmt(char* b, size_t room, const char* f, ...) __attribute__((format(printf, 3, 4)));
static void fmt(char* b, size_t room, const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  vsnprintf(b, room, f, ap);
  va_end(ap);
}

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

static const char* function_name(OSK_function* f, int k) {
  if (k < 0 || k >= f->constcount) return "<bad constant>";
  const OSK_value& v = f->constants[k];
  if (!osk_is_object(&v)) return "<nil>";
  if (v.object->classid != CFUNCTION) return "<not a function>";
  auto* g = static_cast<OSK_function*>(v.object);
  return g->name ? g->name->data : "<unnamed>";
}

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
  if (op >= OP::COUNT) {
    snprintf(out, OSK_SBUF_SIZE, "%-12.12s<ILLEGAL OPCODE>", "<BAD OP>");
    return out;
  }
  if (p + osk_instruction_size(op) > f->codesize) {
    snprintf(out, OSK_SBUF_SIZE, "%-12.12s<TRUNCATED>", osk_opcode_name(op));
    return out;
  }
  auto A = [&](int i) { return osk_operand(code, p, i); };
  char ops[244] = "";
  char comment[220] = "";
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
      if (A(0) >= 0 && A(0) < f->constcount && osk_is_object(&f->constants[A(0)])) second = function_name(f, A(0));
      fmt(comment, C, "; (%s), (%s)", function_name(f, A(1)), second);
      break;
    }
    case OP::UNTRY:
      fmt(ops, R, "C%d", A(0));
      fmt(comment, C, "; (%s)", function_name(f, A(0)));
      break;
    default: break;
  }
  // Name in 12 columns, operands (padded to 24 when a comment follows),
  // comment; all cut to the buffer.
  int n = snprintf(out, OSK_SBUF_SIZE, "%-12.12s", osk_opcode_name(op));
  auto add = [&](const char* text, int pad) {
    int len = 0;
    for (; text[len] && n < OSK_SBUF_SIZE - 1; len++) out[n++] = text[len];
    for (; len < pad && n < OSK_SBUF_SIZE - 1; len++) out[n++] = ' ';
    out[n] = 0;
  };
  add(ops, comment[0] ? 24 : 0);
  add(comment, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Symbol names

const char* osk_symbol_name(OSK_vm* vm, OSK_symbol* sym) {
  OSK_state* S = vm->state;
  const char* n = sym->name ? sym->name->data : "<unnamed>";
  const char* fmtstr;
  switch (sym->kind) {
    case SYM_UNDEFINED: fmtstr = "<undef symbol '%s'>"; break;
    case SYM_KEYWORD: fmtstr = "keyword '%s'"; break;
    case SYM_VARIABLE: fmtstr = "variable '%s'"; break;
    case SYM_UPVALUE: fmtstr = "upvalue '%s'"; break;
    case SYM_BODY: fmtstr = "body '%s'"; break;
    case SYM_NAMESPACE: fmtstr = "namespace '%s'"; break;
    case SYM_CONSTANT: return osk_value_dump(vm, &sym->constant);
    case SYM_CLASS: fmtstr = "class '%s'"; break;
    case SYM_MODULE: fmtstr = "module '%s'"; break;
    case SYM_FUNCTION: fmtstr = "function '%s'"; break;
    case SYM_OPERATOR: fmtstr = "operator '%s'"; break;
    default: return "<internal error: undef symbol type>";
  }
  char* b = osk_sbuffer_get(S);
  snprintf(b, OSK_SBUF_SIZE, fmtstr, n);
  return b;
}

const char* osk_symbol_dump(OSK_state* S, OSK_symbol* sym) {
  char* b = osk_sbuffer_get(S);
  snprintf(b, OSK_SBUF_SIZE, "%-*s %s", 16, sym->name ? sym->name->data : "<unnamed>", osk_s_kind_text(sym));
  return b;
}

OSK_symbol* osk_find_symbol(OSK_vm* vm, OSK_symbol* start, const char* path) {
  OSK_state* S = vm->state;
  OSK_symbol* scope = start ? start : S->root;
  while (scope && *path) {
    const char* dot = strchr(path, '.');
    size_t n = dot ? static_cast<size_t>(dot - path) : strlen(path);
    if (n > 128) osk_log_internal(S, "Too long object or field name!");
    char name[129];
    memcpy(name, path, n);
    name[n] = 0;
    OSK_string* s = osk_string_find(vm, name);
    OSK_symbol* found = nullptr;
    if (s) {
      for (OSK_symbol* c = scope->first_child; c; c = c->next) {
        if (c->name == s) {
          found = c;
          break;
        }
      }
    }
    scope = found;
    path = dot ? dot + 1 : path + n;
  }
  return scope;
}

// ---------------------------------------------------------------------------
// The symbol tree

static const char kDashes[] = "---------------------------------------";
static constexpr size_t kMaxIndent = 900;

static void list_code(OSK_state* S, OSK_function* f, const char* lead) {
  if (f->flags & OSK_FNATIVE) {
    printf("%s native code: %p\n", lead, reinterpret_cast<void*>(f->native));
    return;
  }
  if (!f->codesize) {
    printf("%s       <no code>\n", lead);
    return;
  }
  for (int32_t p = 0; p < f->codesize;) {
    const char* text = osk_instruction_text(S, f, p);
    printf("%s%6.1d: %s\n", lead, p, text);
    osk_sfree(S, text);
    int32_t size = f->code[p] < OP::COUNT ? osk_instruction_size(f->code[p]) : 1;
    if (p + size > f->codesize) break;
    p += size;
  }
}

static void list_one(OSK_state* S, OSK_symbol* sym, const char* indent, int code);

static void list_children(OSK_state* S, OSK_symbol* first, const char* indent, int code) {
  char inner[kMaxIndent + 8];
  size_t n = strlen(indent);
  if (n + 4 > kMaxIndent) n = kMaxIndent - 4;
  memcpy(inner, indent, n);
  memcpy(inner + n, "|   ", 5);
  for (OSK_symbol* c = first; c; c = c->next) list_one(S, c, inner, code);
}

static void list_one(OSK_state* S, OSK_symbol* sym, const char* indent, int code) {
  OSK_vm* vm = S->vm;
  OSK_symbol* parent = sym->parent;
  bool boxed = sym->first_child || !parent || sym->kind == SYM_FUNCTION || sym->uvlevel != parent->uvlevel;
  char lead[kMaxIndent + 8];
  snprintf(lead, sizeof lead, "%s%s", indent, boxed ? "|" : "");
  if (boxed) printf("%s.%s\n", indent, kDashes);

  const char* dump = osk_symbol_dump(S, sym);
  switch (sym->kind) {
    case SYM_VARIABLE:
    case SYM_UPVALUE: {
      static const char* const kLoc[5] = {", R%d\n", ", SV%d\n", ", args[%d]\n", ", args[%d]\n", ", index %d\n"};
      int vk = sym->var.varkind;
      printf("%s %s", lead, dump);
      if (vk >= 0 && vk <= 4) printf(kLoc[vk], sym->var.index);
      else printf("\n");
      break;
    }
    case SYM_MODULE:
      printf("%s %s\n", lead, dump);
      if (sym->object) printf("%s source: \"%s\"\n", lead, osk_module_filename(sym->object));
      else printf("%s module %s\n%s Object missing!\n", lead, sym->name ? sym->name->data : "<unnamed>", lead);
      break;
    case SYM_FUNCTION: {
      auto* f = static_cast<OSK_function*>(sym->object);
      const char* name = sym->name ? sym->name->data : "<unnamed>";
      if (!f) {
        printf("%s function %s\n%s Object missing!\n", lead, name, lead);
        break;
      }
      if (f->flags & OSK_FRESULT) printf("%s function (%d)", lead, f->results);
      else printf("%s procedure ", lead);
      printf("%s", name);
      if (f->reqargs) printf("(%d)", f->reqargs);
      if (f->optargs == 255) printf("[...]");
      else if (f->optargs) printf("[%d]", f->optargs);
      if (f->tupargs) printf("<%d>", f->tupargs);
      printf("\n");
      if (!(f->flags & OSK_FNATIVE)) {
        for (int32_t i = 0; i < f->constcount; i++) {
          const char* v = osk_value_dump(vm, &f->constants[i]);
          printf("%s   C%d = %s\n", lead, i, v);
          osk_sfree(S, v);
        }
      }
      break;
    }
    default: printf("%s %s\n", lead, dump); break;
  }
  osk_sfree(S, dump);
  if (!parent) printf("%s uvlevel: 0\n", lead);
  else if (sym->uvlevel != parent->uvlevel) printf("%s uvlevel: %d\n", lead, sym->uvlevel);
  auto* f = sym->kind == SYM_FUNCTION ? static_cast<OSK_function*>(sym->object) : nullptr;
  if (code && f && !(f->flags & OSK_FNATIVE)) printf("%s framesize: %d\n", lead, f->framesize);
  if (boxed && sym->first_child) {
    printf("%s%s\n", lead, kDashes);
    list_children(S, sym->first_child, indent, code);
  }
  if (code && f) {
    printf("%s%s\n", lead, kDashes);
    list_code(S, f, lead);
  }
  if (boxed) printf("%s'%s\n", indent, kDashes);
}

void osk_list_symbols(OSK_vm* vm, OSK_symbol* sym, int code) {
  OSK_state* S = vm->state;
  if (!sym) sym = S->root;
  for (OSK_symbol* s = sym; s; s = s->next) list_one(S, s, "", code);
  fflush(stdout);
}
