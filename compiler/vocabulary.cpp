// The language's vocabulary, registered in the root namespace at start-up:
// keywords and operator symbols. The lexer finds them by name like any other
// symbol.
#include "internal.h"

static const char* const kKeywords[KW_COUNT] = {
#define K(name, text) text,
#include "keywords.def"
#undef K
};

void osk_register_keywords(OSK_vm* vm) {
  OSK_state* S = vm->state;
  // "exception" comes last.
  for (int pass = 0; pass < 2; pass++) {
    for (int id = 0; id < KW_COUNT; id++) {
      if ((id == KW_EXCEPTION) != (pass == 1)) continue;
      OSK_symbol* sym = osk_s_register(S, kKeywords[id], SYM_KEYWORD);
      sym->token = osk_keyword_token(id);
      S->keywords[id] = sym;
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
