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

// In the order of the operator codes; the text of a binary and a unary form
// (`-`) is one symbol.
void osk_register_operators(OSK_vm* vm) {
  for (int op = 0; op < OPR::COUNT; op++) {
    const OPSYM::Row& r = OPSYM::kRows[op];
    if (r.form == OPSYM::BIN) osk_register_binop(vm, r.text, op, r.priority, r.flags);
    else if (r.form == OPSYM::UN) osk_register_unop(vm, r.text, op, r.priority, r.flags);
  }
  // The lexer reads the operators spelt as words through these.
  static const int kWords[8] = {OPR::AND, OPR::OR, OPR::XOR, OPR::IN, OPR::TYPEOF, OPR::SIZEOF, OPR::CLONE, OPR::NOT};
  OSK_state* S = vm->state;
  for (int i = 0; i < 8; i++) {
    S->operators[i] = osk_s_find_child(S, S->root, OPSYM::kRows[kWords[i]].text, SYM_OPERATOR);
  }
}
