// The language's vocabulary, registered in the root namespace at start-up:
// keywords and operator symbols. The lexer finds them by name like any other
// symbol.
#include "compiler.h"
#include "opcodes.h"

static const char* const kKeywords[OSK_KEYWORD_COUNT] = {
    "include", "import",   "as",        "end",       "return",    "if",     "else",      "switch", "case",
    "default", "for",      "do",        "while",     "until",     "break",  "continue",  "repeat", "try",
    "untry",   "except",   "throw",     "retry",     "exception", "local",  "static",    "upvalue", "export",
    "shadow",  "constant", "procedure", "true",      "false",     "nil",    "arguments", "tuples", "specified"};

void osk_register_keywords(OSK_vm* vm) {
  OSK_state* S = vm->state;
  constexpr int kException = 283 - OSK_KEYWORD_FIRST;
  // "exception" comes last.
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < OSK_KEYWORD_COUNT; i++) {
      if ((i == kException) != (pass == 1)) continue;
      OSK_symbol* sym = osk_s_register(S, kKeywords[i], SYM_KEYWORD);
      sym->token = OSK_KEYWORD_FIRST + i;
      S->keywords[i] = sym;
    }
  }
}

// In the order of the operator table; one text may carry both forms.
void osk_register_operators(OSK_vm* vm) {
  enum Form { BIN, UN };
  struct Row {
    Form form;
    const char* text;
    int op;
    int pri;
    int flags;
  };
  static const Row kRows[] = {
      {BIN, "in", OPR::IN, 110, 0},         {BIN, "-", OPR::SUB, 60, 0},
      {UN, "-", OPR::NEG, 100, 0},          {UN, "typeof", OPR::TYPEOF, 100, 0},
      {UN, "sizeof", OPR::SIZEOF, 100, 0},  {UN, "clone", OPR::CLONE, 100, 0},
      {UN, "~", OPR::BNOT, 100, 0},         {BIN, "**", OPR::POWER, 90, OSK_OP_RIGHT},
      {BIN, "#**", OPR::VPOWER, 90, OSK_OP_RIGHT},
      {BIN, "%", OPR::MOD, 70, 0},          {BIN, "/", OPR::DIV, 70, 0},
      {BIN, "*", OPR::MUL, 70, 0},          {BIN, "#%", OPR::VMOD, 70, 0},
      {BIN, "#/", OPR::VDIV, 70, 0},        {BIN, "#*", OPR::VMUL, 70, 0},
      {BIN, "&", OPR::BAND, 70, 0},         {BIN, "+", OPR::ADD, 60, 0},
      {BIN, "#-", OPR::VSUB, 60, 0},        {BIN, "#+", OPR::VADD, 60, 0},
      {BIN, "|", OPR::BOR, 60, 0},          {BIN, "^", OPR::BXOR, 60, 0},
      {BIN, "<<", OPR::SHL, 55, 0},         {BIN, ">>", OPR::SHR, 55, 0},
      {BIN, "rol", OPR::ROL, 55, 0},        {BIN, "ror", OPR::ROR, 55, 0},
      {BIN, "><", OPR::BREV, 55, 0},        {BIN, "|<", OPR::MIN, 50, 0},
      {BIN, ">|", OPR::MAX, 50, 0},         {BIN, "<", OPR::LT, 40, OSK_OP_COMPARISON},
      {BIN, "<=", OPR::LE, 40, OSK_OP_COMPARISON},
      {BIN, ">", OPR::GT, 40, OSK_OP_COMPARISON},
      {BIN, ">=", OPR::GE, 40, OSK_OP_COMPARISON},
      {BIN, "==", OPR::EQ, 30, OSK_OP_COMPARISON},
      {BIN, "!=", OPR::NE, 30, OSK_OP_COMPARISON},
      {UN, "not", OPR::NOT, 25, 0},         {BIN, "and", OPR::AND, 20, 0},
      {BIN, "or", OPR::OR, 10, 0},          {BIN, "xor", OPR::XOR, 10, 0},
      {BIN, "(=)", OPR::WKASSN, 0, 0},
  };
  for (const Row& r : kRows) {
    if (r.form == BIN) osk_register_binop(vm, r.text, r.op, r.pri, r.flags);
    else osk_register_unop(vm, r.text, r.op, r.pri, r.flags);
  }
}
