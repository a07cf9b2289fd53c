// The program compiler: one pass over a text, one token of look-back,
// instruction words appended straight to the bank's code. Errors unwind to
// tn_compile by an exception that never leaves this file.
//
// Registers are handed out as a stack: variables and temporaries take the
// next free one, and each block, handler and expression gives back what it
// took when it ends.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tonkel_internal.h"

namespace {

// Kinds above 255 leave room for single characters, whose kind is their byte value; names take the
// kind of their symbol.
enum : int32_t { kTokEnd = 256, kTokEos = 257, kTokNumber = 258 };

// Set by tn_compiler_open; while true every program is declared exported, including those named
// with a leading dot.
bool g_export_all = false;

// Thrown by error() and caught in run(), which reports it.
struct CompileError {
  int32_t code;
};

// For a known name, kind and value are copied from its symbol at lex time; an unknown name gets
// kSymNew and only its text.
struct Token {
  int32_t kind = kTokEnd;
  int32_t value = 0;  // number, symbol value, or the character
  std::string name;   // a new name
  size_t end = 0;     // position just after the token
};

// v holds the 16.16 symbol value for handles from value(), but the plain handle for those from
// callee().
struct Operand {
  bool reg;        // a register (variable or temporary), else an immediate
  int32_t v;       // register index or 16.16 value
  bool temp;       // a temporary to give back after use
  bool handle;     // an immediate that names a wave or program
  int32_t params;  // for a named program: its parameter count
};

struct Builtin {
  const char* name;
  int32_t kind;
  int32_t value;
};

// The initial scope, oldest first.
constexpr Builtin kBuiltins[] = {
    {"root", kSymBank, 0},
    {"tick", kSymVariable, 0},
    {"w", kSymVariable, 1},
    {"p", kSymVariable, 2},
    {"sp", kSymVariable, 3},
    {"a", kSymVariable, 4},
    {"sa", kSymVariable, 5},
    {"vol", kSymVariable, 6},
    {"pan", kSymVariable, 7},
    {"end", kSymInstruction, 0},
    {"jump", kSymInstruction, 1},
    {"jz", kSymInstruction, 3},
    {"jnz", kSymInstruction, 4},
    {"jg", kSymInstruction, 5},
    {"jl", kSymInstruction, 6},
    {"jge", kSymInstruction, 7},
    {"jle", kSymInstruction, 8},
    {"wake", kSymInstruction, 9},
    {"force", kSymInstruction, 10},
    {"loop", kSymInstruction, 2},
    {"run", kSymInstruction, 34},
    {"kill", kSymInstruction, 44},
    {"d", kSymInstruction, 14},
    {"td", kSymInstruction, 16},
    {"phase", kSymInstruction, 18},
    {"quant", kSymInstruction, 28},
    {"rand", kSymInstruction, 30},
    {"p2d", kSymInstruction, 13},
    {"set", kSymInstruction, 43},
    {"debug", kSymInstruction, 46},
    {"def", kSymDef, 0},
    {"tempo", kSymTempo, 0},
    {"if", kSymConditional, 3},
    {"ifz", kSymConditional, 4},
    {"ifl", kSymConditional, 5},
    {"ifg", kSymConditional, 6},
    {"ifle", kSymConditional, 7},
    {"ifge", kSymConditional, 8},
    {"else", kSymElse, 0},
    {"while", kSymLoop, 3},
    {"wz", kSymLoop, 4},
    {"wl", kSymLoop, 7},
    {"wg", kSymLoop, 8},
    {"wle", kSymLoop, 5},
    {"wge", kSymLoop, 6},
    {"for", kSymFor, 0},
};

// Only ASCII letters start a name; digits may follow, and no other character belongs to one.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One Compiler per text. The constructor seeds the scope with the built-ins, and top_ marks where
// they end, so closing the scope at top_ exports the text's top-level programs and drops
// everything else.
class Compiler {
 public:
  Compiler(TnBank* bank, const char* text, const char* source) : bank_(bank), text_(text), source_(source) {
    for (const Builtin& b : kBuiltins) scope_.push_back(TnSymbol{b.name, b.kind, false, b.value});
    top_ = scope_.size();
  }

  // Compiles one top-level statement per token until the text ends; a compile error is reported,
  // which also closes the scope, and its code returned.
  int32_t run() {
    try {
      for (;;) {
        next();
        if (tok_.kind == kTokEnd) break;
        statement(true);
      }
      close_scope(top_);
      return 0;
    } catch (const CompileError& e) {
      report(e.code);
      return e.code;
    }
  }

 private:
  TnBank* bank_;
  const char* text_;
  const char* source_;
  size_t pos_ = 0;
  Token tok_, prev_, saved_;
  bool have_saved_ = false;
  std::vector<TnSymbol> scope_;
  size_t top_ = 0;
  // Registers 0 to 7 are the built-in variables tick to pan, so temporaries and declared variables
  // start at 8.
  int32_t nreg_ = 8;
  TnProgram* program_ = nullptr;
  // Index of the current program's symbol in scope_, used by report to unexport it.
  size_t program_symbol_ = 0;
  bool in_handler_ = false;
  // True only inside a program or handler body; emit raises error 53 otherwise, so any code after
  // a handler fails until the next handler.
  bool code_allowed_ = false;
  // Whether the last emitted word was END, so a handler does not add a second one in front of
  // itself.
  bool last_end_ = false;
  // Set once a handler is compiled: each handler ends with END, so the program then needs no final
  // one.
  bool after_handler_ = false;

  [[noreturn]] void error(int32_t code) { throw CompileError{code}; }

  // ---- lexer ---------------------------------------------------------------

  char at(size_t i) const { return text_[i]; }
  // A 0 byte or a 255 byte ends the text.
  bool ends(char c) const { return c == 0 || static_cast<unsigned char>(c) == 255; }

  // Spaces, tabs, carriage returns and comments are skipped, but a newline is a statement end like
  // ',' and ';', each keeping its character in value so newlines can be told apart. An unclosed
  // block comment runs to the end of the text.
  Token lex() {
    Token t;
    for (;;) {
      char c = at(pos_);
      if (c == ' ' || c == '\t' || c == '\r') {
        pos_++;
      } else if (c == '/' && at(pos_ + 1) == '/') {
        while (!ends(at(pos_)) && at(pos_) != '\n') pos_++;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        pos_ += 2;
        while (!ends(at(pos_)) && !(at(pos_) == '*' && at(pos_ + 1) == '/')) pos_++;
        if (!ends(at(pos_))) pos_ += 2;
      } else {
        break;
      }
    }
    char c = at(pos_);
    if (ends(c)) {
      t.kind = kTokEnd;
    } else if (c == '\n' || c == ',' || c == ';') {
      pos_++;
      t.kind = kTokEos;
      t.value = c;
    } else if (is_alpha(c)) {
      size_t start = pos_;
      while (is_alpha(at(pos_)) || is_digit(at(pos_))) pos_++;
      t.name.assign(text_ + start, pos_ - start);
      // Names resolve when lexed, so a name used before its declaration lexes as kSymNew.
      const TnSymbol* s = lookup(t.name);
      if (s) {
        t.kind = s->kind;
        t.value = s->value;
      } else {
        t.kind = kSymNew;
      }
    } else if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1))) ||
               (c == '-' && (is_digit(at(pos_ + 1)) || at(pos_ + 1) == '.'))) {
      // A '-' is a sign only when a digit or '.' follows at once: x -1 holds the number -1, while
      // x - 1 holds the operator.
      t.kind = kTokNumber;
      t.value = number();
    } else {
      // Any other character is its own token, its kind the byte value.
      pos_++;
      t.kind = static_cast<unsigned char>(c);
      t.value = c;
    }
    t.end = pos_;
    return t;
  }

  // Reads decimal digits with at most one point into a double. Suffix n divides by 12, so 12n is
  // 1.0; suffix f takes log2 of the value over 261.626. The result is 16.16 fixed point: 1.5 gives
  // 98304.
  int32_t number() {
    bool negative = at(pos_) == '-';
    if (negative) pos_++;
    double v = 0, scale = 0;
    for (;;) {
      char c = at(pos_);
      if (is_digit(c)) {
        if (scale) {
          v += (c - '0') / scale;
          scale *= 10;
        } else {
          v = v * 10 + (c - '0');
        }
      } else if (c == '.' && !scale) {
        scale = 10;
      } else {
        break;
      }
      pos_++;
    }
    if (negative) v = -v;
    if (at(pos_) == 'n') {
      v /= 12;
      pos_++;
    } else if (at(pos_) == 'f') {
      v = std::log2(v / 261.626);
      pos_++;
    }
    // Values outside the 16.16 range fail; tok_.end is set so report points just after the number.
    if (!(v < 32767 && v > -32768)) {
      tok_.end = pos_;
      error(37);
    }
    auto r = static_cast<int32_t>(65536 * v + 0.5);
    // A nonzero value too small to show fails: 0.000001 gives 0.066 + 0.5, which truncates to 0.
    if (r == 0 && v != 0) {
      tok_.end = pos_;
      error(38);
    }
    return r;
  }

  // Scans the scope from newest to oldest, and at each bank entry also that bank's symbols; the
  // root bank, declared first, is searched last, so every built-in or declared name shadows its
  // waves and programs. lex copies kind and value at once, since the pointer points into vectors
  // that later declarations grow.
  const TnSymbol* lookup(const std::string& name) const {
    for (size_t i = scope_.size(); i-- > 0;) {
      const TnSymbol& s = scope_[i];
      if (s.name == name) return &s;
      if (s.kind == kSymBank) {
        auto* b = static_cast<TnBank*>(tn_object_at(s.value >> 16, kTnBank));
        if (!b) continue;
        for (const TnSymbol& t : b->symbols) {
          if (t.name == name) return &t;
        }
      }
    }
    return nullptr;
  }

  // One token of look-back: unget puts back the current token and restores the previous one, only
  // once before the next call to next.
  void next() {
    prev_ = tok_;
    if (have_saved_) {
      tok_ = saved_;
      have_saved_ = false;
    } else {
      tok_ = lex();
    }
  }

  void unget() {
    saved_ = tok_;
    tok_ = prev_;
    have_saved_ = true;
  }

  // Leaves tok_ at the first token that is not a newline; ',' and ';' are not skipped.
  void skip_newlines() {
    next();
    while (tok_.kind == kTokEos && tok_.value == '\n') next();
  }

  // A statement ends with a newline, ',' or ';'; a '}' or the end of text also ends it and is put
  // back for the enclosing block or run.
  void end_statement() {
    next();
    if (tok_.kind == kTokEos) return;
    if (tok_.kind == '}' || tok_.kind == kTokEnd) {
      unget();
      return;
    }
    error(22);
  }

  // ---- emission --------------------------------------------------------------

  int32_t here() const { return bank_->length; }

  // Packs a 16.16 value into the 21-bit field: the magnitude is shifted left until bit 30 is set,
  // the shift count s goes in bits 16 to 20 and the top 16 bits of the shifted value, negated for
  // negative v, below. For 1.0 (65536) the shifts are 8, 4 and 2, giving s = 14 and 0x4000; zero
  // gives s = 15. Lower bits are dropped.
  static uint32_t immediate(int64_t v) {
    int64_t magnitude = v < 0 ? -v : v;
    if (magnitude > 0x7fffffff) throw CompileError{46};
    auto e = static_cast<uint32_t>(magnitude);
    uint32_t s = 0;
    if (!(e & 0x7f800000u)) e <<= 8, s = 8;
    if (!(e & 0x78000000u)) e <<= 4, s += 4;
    if (!(e & 0x60000000u)) e <<= 2, s += 2;
    if (!(e & 0x40000000u)) e <<= 1, s += 1;
    if (v < 0) e = 0u - e;
    return (e >> 16) | (s << 16);
  }

  // Appends one word: opcode in the top 6 bits, register a in the next 5, operand in the low 21.
  // Targets must point back into code already emitted and not at the instruction itself; a
  // placeholder skips that check until patch sets it. A handle must name a live program. A LOADR
  // of a register into itself emits nothing and returns -1.
  int32_t emit(int32_t op, int32_t a, int64_t operand, bool placeholder = false) {
    if (!code_allowed_) error(53);
    if (!tn_bank_reserve(bank_, 2)) error(2);
    if (op < 0 || op >= TN_OPCODES) error(43);
    if (a < 0 || a > 31) error(44);
    uint32_t field = 0;
    switch (kTnOpOperands[op]) {
      case kOpTARGET:
        if (!placeholder) {
          if (operand == here()) error(42);
          if (operand < 0 || operand > here()) error(41);
        }
        field = static_cast<uint32_t>(operand);
        break;
      case kOpREG:
        if (op == TN_LOADR && operand == a) return -1;
        if (operand < 0 || operand > 31) error(45);
        field = static_cast<uint32_t>(operand);
        break;
      case kOpHANDLE:
        if (!tn_object_at(static_cast<int32_t>(operand), kTnProgram)) error(15);
        field = static_cast<uint32_t>(operand);
        break;
      case kOpENTRY:
        if (operand < 1 || operand > 7) error(16);
        field = static_cast<uint32_t>(operand);
        break;
      default: field = immediate(operand); break;
    }
    int32_t at = bank_->length++;
    bank_->code[at] = (static_cast<uint32_t>(op) << 26) | (static_cast<uint32_t>(a) << 21) | field;
    last_end_ = op == TN_END;
    return at;
  }

  // Replaces only the 21-bit operand of a placeholder jump, keeping opcode and register.
  void patch(int32_t at, int32_t target) {
    bank_->code[at] = (bank_->code[at] & ~0x1fffffu) | static_cast<uint32_t>(target);
  }

  // Registers run up to 31; the next one is taken from the top of the stack.
  int32_t temp() {
    if (nreg_ > 31) error(47);
    return nreg_++;
  }

  // A temporary is given back only when it is the topmost; one further down stays taken until the
  // enclosing block or statement resets nreg_.
  void give(const Operand& o) {
    if (o.temp && o.v == nreg_ - 1) nreg_--;
  }

  // The plain opcode op (LOAD, ADD, MUL, MOD, QUANT, RAND, P2DR) or one of
  // '-' and '/' applied to register a with a value.
  void apply(int32_t op, int32_t a, const Operand& x) {
    // Immediate forms: '-' adds the negated value, and '/' multiplies by the 16.16 reciprocal, so
    // dividing by 2.0 (131072) multiplies by 2^32 / 131072 = 32768, which is 0.5. Division, mod
    // and quant by zero fail with error 4.
    if (!x.reg) {
      int64_t v = x.v;
      switch (op) {
        case '-': emit(TN_ADD, a, -v); break;
        case '/':
          if (v == 0) error(4);
          emit(TN_MUL, a, (int64_t{1} << 32) / v);
          break;
        case TN_P2DR:
          emit(TN_LOAD, a, v);
          emit(TN_P2DR, a, a);
          break;
        case TN_MOD:
        case TN_QUANT:
          if (v == 0) error(4);
          emit(op, a, v);
          break;
        case TN_LOAD:
        case TN_ADD:
        case TN_MUL:
        case TN_RAND: emit(op, a, v); break;
        default: {
          // No immediate form: through a temporary.
          int32_t t = temp();
          emit(TN_LOAD, t, v);
          apply(op, a, Operand{true, t, true, false, 0});
          nreg_--;
        }
      }
      return;
    }
    // Register forms: the register opcode is taken as the next opcode number after the immediate
    // one, as in TN_ADD + 1; '-' and '/' have their own. The operand register is given back after
    // use.
    switch (op) {
      case '-': emit(TN_SUBR, a, x.v); break;
      case '/': emit(TN_DIVR, a, x.v); break;
      case TN_P2DR: emit(TN_P2DR, a, x.v); break;
      case TN_LOAD:
      case TN_ADD:
      case TN_MUL:
      case TN_MOD:
      case TN_QUANT:
      case TN_RAND: emit(op + 1, a, x.v); break;
      default: error(28);
    }
    give(x);
  }

  // Maps an operator token to what apply takes, with '-' and '/' as themselves; quant, rand and
  // p2d are the only instructions that act as operators, and anything else gives -1.
  static int32_t op_of(int32_t kind, int32_t value) {
    switch (kind) {
      case '+': return TN_ADD;
      case '-': return '-';
      case '*': return TN_MUL;
      case '/': return '/';
      case '%': return TN_MOD;
      case kSymInstruction:
        if (value == TN_QUANT || value == TN_RAND || value == TN_P2DR) return value;
        return -1;
      default: return -1;
    }
  }

  // ---- values ----------------------------------------------------------------

  // value -> number | wave | program | variable | "(" expression ")" | rand value | p2d value
  Operand value(int32_t target = -1, bool in_expression = false) {
    // target is the register in which a parenthesized expression or a rand or p2d result is built;
    // with -1 a temporary is taken and marked so the caller gives it back. Waves and programs
    // yield their 16.16 value as a handle immediate, with a program's parameter count, and are
    // refused inside expressions with error 35.
    next();
    switch (tok_.kind) {
      case kTokNumber: return Operand{false, tok_.value, false, false, 0};
      case kSymWave:
      case kSymProgram: {
        if (in_expression) error(35);
        int32_t params = 0;
        if (tok_.kind == kSymProgram) {
          auto* p = static_cast<TnProgram*>(tn_object_at(tok_.value >> 16, kTnProgram));
          params = p ? p->entries[0].count : 0;
        }
        return Operand{false, tok_.value, false, true, params};
      }
      case kSymVariable: return Operand{true, tok_.value, false, false, 0};
      case kSymLabel:
      case kSymBank: error(36);
      case '(': {
        bool own = target < 0;
        int32_t t = own ? temp() : target;
        expression(t);
        return Operand{true, t, own, false, 0};
      }
      case kSymInstruction: {
        if (tok_.value != TN_RAND && tok_.value != TN_P2DR) error(52);
        int32_t op = tok_.value;
        bool own = target < 0;
        int32_t t = own ? temp() : target;
        Operand x = value(-1, in_expression);
        if (x.handle && in_expression) error(35);
        apply(op, t, x);
        return Operand{true, t, own, false, 0};
      }
      default: error(21);
    }
  }

  // expression -> value { op value } ")", strictly left to right
  void expression(int32_t t) {
    // Operators have no precedence: (1 + 2 * 3) computes 3 * 3 = 9. Newlines may appear anywhere
    // inside the parentheses. The first value is loaded into t unless it was built there already;
    // each later value is taken into a temporary and combined into t.
    auto skip = [&] {
      next();
      while (tok_.kind == kTokEos && tok_.value == '\n') next();
      unget();
    };
    skip();
    Operand first = value(t, true);
    if (!first.reg || first.v != t) apply(TN_LOAD, t, first);
    for (;;) {
      skip();
      next();
      if (tok_.kind == ')') return;
      int32_t op = op_of(tok_.kind, tok_.value);
      if (op < 0) error(tok_.kind == kTokEnd ? 21 : 28);
      skip();
      apply(op, t, value(-1, true));
    }
  }

  // A value in a register, for conditions and jumps.
  Operand in_register() {
    // An immediate is loaded into a new temporary marked for give, so callers release it the same
    // way as a register operand.
    Operand x = value();
    if (x.reg) return x;
    int32_t t = temp();
    emit(TN_LOAD, t, x.v);
    return Operand{true, t, true, false, 0};
  }

  int32_t variable() {
    next();
    if (tok_.kind != kSymVariable) error(32);
    return tok_.value;
  }

  int32_t label() {
    next();
    if (tok_.kind != kSymLabel) error(24);
    return tok_.value;
  }

  // Pushes values until a statement end, '}' or the end of text, which is put back; register
  // values go as PUSHR with the register in the a field, immediates as PUSH. More than limit
  // values fail with error 19.
  void args(int32_t limit) {
    int32_t n = 0;
    for (;;) {
      next();
      if (tok_.kind == kTokEos || tok_.kind == '}' || tok_.kind == kTokEnd) {
        unget();
        return;
      }
      unget();
      if (++n > limit) error(19);
      Operand x = value();
      if (x.reg) {
        emit(TN_PUSHR, x.v, 0);
        give(x);
      } else {
        emit(TN_PUSH, 0, x.v);
      }
    }
  }

  // A program or a register to run or spawn, with its arguments.
  Operand callee() {
    // A program callee yields its plain handle, as the emitted field holds the handle, with
    // arguments capped at its main entry's parameter count; a register callee accepts up to
    // kTnMaxArgs.
    next();
    if (tok_.kind == kSymProgram) {
      auto* p = static_cast<TnProgram*>(tn_object_at(tok_.value >> 16, kTnProgram));
      Operand x{false, tok_.value >> 16, false, true, p ? p->entries[0].count : 0};
      args(x.params);
      return x;
    }
    if (tok_.kind != kSymVariable) error(25);
    Operand x{true, tok_.value, false, false, 0};
    args(kTnMaxArgs);
    return x;
  }

  // Entry numbers are whole numbers from 1 to 7; 2.5 or 0 fail with error 16.
  int32_t entry_number() {
    next();
    if (tok_.kind != kTokNumber) error(16);
    int32_t e = tok_.value >> 16;
    if (e < 1 || e > 7 || (tok_.value & 0xffff)) error(16);
    return e;
  }

  // ---- scopes and declarations --------------------------------------------

  void close_scope(size_t mark) {
    // Exported programs among the dropped symbols move into the bank's symbol list, each inserted
    // at the front, so the last declared is found first there; labels, variables and unexported
    // programs are dropped.
    for (size_t i = mark; i < scope_.size(); i++) {
      const TnSymbol& s = scope_[i];
      if (s.kind == kSymProgram && s.exported) bank_->symbols.insert(bank_->symbols.begin(), s);
    }
    scope_.resize(mark);
  }

  // No duplicate check: a repeated name shadows the older one, since lookup scans newest first.
  void declare(const std::string& name, int32_t kind, int32_t value, bool exported = false) {
    scope_.push_back(TnSymbol{name, kind, exported, value});
  }

  // Called with '{' already read; at the matching '}' the names and registers taken inside are
  // released, and reaching the end of text first fails with error 23.
  void block() {
    size_t mark = scope_.size();
    int32_t regs = nreg_;
    for (;;) {
      next();
      if (tok_.kind == '}') break;
      if (tok_.kind == kTokEnd) error(23);
      statement(false);
    }
    close_scope(mark);
    nreg_ = regs;
  }

  // Newlines may come between a header and its '{'.
  void body() {
    skip_newlines();
    if (tok_.kind != '{') error(27);
    block();
  }

  // Parameters take consecutive registers from nreg_, recorded in e.first and e.count, up to
  // kTnMaxArgs. They are separated by spaces or newlines: a ',' lexes as a statement end and fails
  // with error 26, as does a name already in scope. A default is the 16.16 value of a number, wave
  // or program, else 0.
  void params(TnEntry& e) {
    e.first = nreg_;
    e.count = 0;
    for (;;) {
      skip_newlines();
      if (tok_.kind == ')') return;
      if (tok_.kind != kSymNew) error(26);
      if (e.count == kTnMaxArgs) error(19);
      std::string name = tok_.name;
      int32_t r = temp();
      e.defaults[e.count] = 0;
      next();
      if (tok_.kind == '=') {
        next();
        if (tok_.kind != kTokNumber && tok_.kind != kSymWave && tok_.kind != kSymProgram) error(33);
        e.defaults[e.count] = tok_.value;
      } else {
        unget();
      }
      declare(name, kSymVariable, r);
      e.count++;
    }
  }

  // The symbol is declared before the parameters, so the body can name its own program, and mark
  // is taken after it, so closing the scope drops parameters and locals but keeps the program's
  // name. A final END is added only when no handler was compiled, and the program is published
  // only once its entries are set.
  void program(const std::string& name, bool exported) {
    TnProgram* p = tn_program_make(bank_);
    if (!p) error(2);
    p->entries[0].pc = here();
    declare(name, kSymProgram, p->handle << 16, exported || g_export_all);
    program_ = p;
    program_symbol_ = scope_.size() - 1;
    size_t mark = scope_.size();
    params(p->entries[0]);
    code_allowed_ = true;
    last_end_ = false;
    after_handler_ = false;
    body();
    if (!after_handler_) emit(TN_END, 0, 0);
    close_scope(mark);
    nreg_ = 8;
    code_allowed_ = false;
    program_ = nullptr;
    tn_object_publish(p);
  }

  // Allowed only inside a program body and not inside another handler. An END comes first unless
  // the code already ends with one, so the code before cannot run into the handler. Its parameters
  // take registers above those in use, and all are released after its body.
  void handler(int32_t n) {
    if (!program_ || in_handler_) error(49);
    if (n < 0 || n > 7) error(16);
    if (!last_end_) emit(TN_END, 0, 0);
    TnEntry& e = program_->entries[n];
    int32_t regs = nreg_;
    size_t mark = scope_.size();
    e.pc = here();
    params(e);
    in_handler_ = true;
    code_allowed_ = true;
    body();
    emit(TN_END, 0, 0);
    in_handler_ = false;
    close_scope(mark);
    nreg_ = regs;
    code_allowed_ = false;
    after_handler_ = true;
  }

  // ---- statements ------------------------------------------------------------

  void conditional(int32_t op, bool loop) {
    // The condition jump is a placeholder, patched once its target is known. A loop jumps back to
    // start, before the code that loads the condition, so it is evaluated on every pass, and its
    // exit lands after that backward jump. With else, the first body ends with a jump over the
    // second. else after a loop fails with error 57.
    int32_t start = here();
    Operand x = in_register();
    int32_t jump = emit(op, x.v, 0, true);
    give(x);
    body();
    skip_newlines();
    bool has_else = tok_.kind == kSymElse;
    if (!has_else) unget();
    if (loop) {
      if (has_else) error(57);
      emit(TN_JUMP, 0, start);
      patch(jump, here());
      return;
    }
    if (!has_else) {
      patch(jump, here());
      return;
    }
    int32_t skip = emit(TN_JUMP, 0, 0, true);
    patch(jump, here());
    body();
    patch(skip, here());
  }

  void repeat(const Operand& count) {
    // The count is copied into a fresh register that LOOP counts with, so a variable given as
    // count is left alone; setting nreg_ back to t releases it and anything the body took.
    int32_t t = temp();
    apply(TN_LOAD, t, count);
    int32_t start = here();
    body();
    emit(TN_LOOP, t, start);
    nreg_ = t;
  }

  // Declares a variable in the next register; value(r) lets a parenthesized value be built
  // directly in r, and the load of r into itself then emits nothing. The name is declared after
  // its value, so the value cannot use it. op is LOAD, or RAND or P2DR from instruction.
  void new_variable_statement(int32_t op) {
    if (!program_) error(50);
    next();
    if (tok_.kind == kSymLabel || tok_.kind == kSymProgram || tok_.kind == kSymVariable) error(30);
    if (tok_.kind != kSymNew) error(26);
    std::string name = tok_.name;
    int32_t r = temp();
    apply(op, r, value(r));
    declare(name, kSymVariable, r);
  }

  // Labels resolve only once declared, so jump and loop targets can only point back; a label right
  // at the jump fails with error 42.
  void instruction(int32_t op) {
    switch (op) {
      case TN_END: emit(TN_END, 0, 0); break;
      case TN_JUMP: emit(TN_JUMP, 0, label()); break;
      case TN_LOOP: {
        int32_t r = variable();
        emit(TN_LOOP, r, label());
        break;
      }
      case TN_JZ:
      case TN_JNZ:
      case TN_JG:
      case TN_JL:
      case TN_JGE:
      case TN_JLE: {
        Operand x = in_register();
        emit(op, x.v, label());
        give(x);
        break;
      }
      // wake and force are accepted only inside handlers; run and the delays only outside them.
      case TN_WAKE:
      case TN_FORCE:
        if (!in_handler_) error(58);
        emit(op, 0, label());
        break;
      case TN_RUN: {
        if (in_handler_) error(55);
        Operand x = callee();
        if (x.reg) {
          emit(TN_RUNR, 0, x.v);
        } else {
          emit(TN_RUN, 0, x.v);
        }
        break;
      }
      case TN_KILL:
        next();
        // '*' emits KILLA; a number puts its integer part in the a field.
        if (tok_.kind == '*') {
          emit(TN_KILLA, 0, 0);
        } else if (tok_.kind == kTokNumber) {
          emit(TN_KILL, tok_.value >> 16, 0);
        } else {
          error(21);
        }
        break;
      case TN_DELAY:
      case TN_TDELAY: {
        if (in_handler_) error(54);
        Operand x = value();
        if (x.reg) {
          emit(op + 1, x.v, 0);
          give(x);
        } else {
          emit(op, 0, x.v);
        }
        break;
      }
      case TN_PHASE:
      case TN_DEBUG: {
        Operand x = value();
        int32_t r = op == TN_PHASE ? TN_PHASER : TN_DEBUGR;
        if (x.reg) {
          emit(r, x.v, 0);
          give(x);
        } else {
          emit(op, 0, x.v);
        }
        break;
      }
      case TN_QUANT:
      case TN_RAND:
      case TN_P2DR: {
        next();
        // rand ! and p2d ! declare a new variable; quant takes no '!', which is put back and then
        // fails as a missing variable with error 32.
        if (tok_.kind == '!' && op != TN_QUANT) {
          new_variable_statement(op);
          break;
        }
        unget();
        int32_t r = variable();
        apply(op, r, value());
        break;
      }
      case TN_SET: emit(TN_SET, variable(), 0); break;
      default: error(39);
    }
  }

  // Dispatches on the token already read. Forms that end in a block or define a program return
  // without end_statement; the others must end with a statement end. .name( declares an unexported
  // program and .name a label at the current position; name( declares an exported one, only at top
  // level.
  void statement(bool top) {
    switch (tok_.kind) {
      case kTokEos: return;
      case '.': {
        next();
        if (tok_.kind != kSymNew) error(29);
        std::string name = tok_.name;
        next();
        if (tok_.kind == '(') {
          if (!top) error(48);
          program(name, false);
          return;
        }
        unget();
        declare(name, kSymLabel, here());
        return;
      }
      case kSymNew: {
        std::string name = tok_.name;
        next();
        if (tok_.kind != '(') error(31);
        if (!top || program_) error(48);
        program(name, true);
        return;
      }
      case '!': new_variable_statement(TN_LOAD); break;
      // A variable followed by a block repeats it by the variable's value; otherwise the following
      // value is loaded into it.
      case kSymVariable: {
        int32_t r = tok_.value;
        next();
        if (tok_.kind == '{') {
          unget();
          repeat(Operand{true, r, false, false, 0});
          return;
        }
        unget();
        apply(TN_LOAD, r, value());
        break;
      }
      // + v x, - v x, / v x and % v x combine x into variable v in place.
      case '+':
      case '-':
      case '/':
      case '%': {
        int32_t op = op_of(tok_.kind, 0);
        int32_t r = variable();
        apply(op, r, value());
        break;
      }
      // *< sends to an entry with arguments; otherwise * multiplies a variable.
      case '*': {
        next();
        if (tok_.kind == '<') {
          int32_t e = entry_number();
          args(kTnMaxArgs);
          emit(TN_SENDA, 0, e);
          break;
        }
        unget();
        int32_t r = variable();
        apply(TN_MUL, r, value());
        break;
      }
      case '<': {
        int32_t e = entry_number();
        args(kTnMaxArgs);
        emit(TN_SENDS, 0, e);
        break;
      }
      case ':': {
        Operand x = callee();
        emit(x.reg ? TN_SPAWNDR : TN_SPAWND, 0, x.v);
        break;
      }
      // A number leads a handler n(, a repeat n {, a spawn n: or a send n<, and its integer part
      // goes in the a field; a handler number must be whole and not negative.
      case kTokNumber: {
        int32_t n = tok_.value;
        next();
        if (tok_.kind == '(') {
          if ((n & 0xffff) || n < 0) error(16);
          handler(n >> 16);
          return;
        }
        if (tok_.kind == '{') {
          unget();
          repeat(Operand{false, n, false, false, 0});
          return;
        }
        if (tok_.kind == ':') {
          Operand x = callee();
          emit(x.reg ? TN_SPAWNR : TN_SPAWN, n >> 16, x.v);
          break;
        }
        if (tok_.kind == '<') {
          int32_t e = entry_number();
          args(kTnMaxArgs);
          emit(TN_SEND, n >> 16, e);
          break;
        }
        error(34);
      }
      case kSymInstruction: instruction(tok_.value); break;
      case kSymConditional: conditional(tok_.value, false); return;
      case kSymLoop: conditional(tok_.value, true); return;
      // The body is followed by a jump back to its start.
      case kSymFor: {
        int32_t start = here();
        body();
        emit(TN_JUMP, 0, start);
        return;
      }
      case kSymElse: error(57);
      // def gives a new name to a number, wave, program, label or variable; numbers become
      // kSymNumber and the rest keep their kind and value.
      case kSymDef: {
        next();
        if (tok_.kind != kSymNew) error(26);
        std::string name = tok_.name;
        next();
        switch (tok_.kind) {
          case kTokNumber: declare(name, kSymNumber, tok_.value); break;
          case kSymWave:
          case kSymProgram:
          case kSymLabel:
          case kSymVariable: declare(name, tok_.kind, tok_.value); break;
          default: error(36);
        }
        break;
      }
      // tempo a b builds t = a * 1092 * b, with 1092 a raw 16.16 immediate, then sets register 0,
      // tick, to 1000 divided by t, and releases t.
      case kSymTempo: {
        int32_t t = temp();
        apply(TN_LOAD, t, value());
        emit(TN_MUL, t, 1092);
        apply(TN_MUL, t, value());
        emit(TN_LOAD, 0, 1000 * 65536);
        emit(TN_DIVR, 0, t);
        nreg_ = t;
        break;
      }
      case '{': block(); return;
      case kSymLabel:
      case kSymProgram:
      case kSymWave: error(30);
      default: error(39);
    }
    end_statement();
  }

  // ---- errors ------------------------------------------------------------------

  void report(int32_t code) {
    // The position is counted up to the end of the current token, a tab adding 8 columns.
    size_t end = tok_.end;
    int line = 1, column = 1;
    for (size_t i = 0; i < end && !ends(text_[i]); i++) {
      if (text_[i] == '\n') {
        line++;
        column = 1;
      } else {
        column += text_[i] == '\t' ? 8 : 1;
      }
    }
    std::fprintf(stderr, "Tonkel: %s at line %d, column %d in \"%s\"\n", tn_error_string(code), line, column,
                 source_ ? source_ : "");
    // Terminate what was compiled; the program that failed stays in the
    // bank, unexported and without entry points, so that nothing can run
    // its half-patched jumps.
    try {
      // Emission is forced on so the END is written even outside a program; an error there is only
      // printed.
      code_allowed_ = true;
      emit(TN_END, 0, 0);
    } catch (const CompileError& e) {
      std::fprintf(stderr, "111: %s\n", tn_error_string(e.code));
    }
    // The failing program loses its entry points and export but is still published; closing the
    // scope at top_ still exports programs finished before the error.
    if (program_) {
      for (TnEntry& e : program_->entries) e.pc = -1;
      scope_[program_symbol_].exported = false;
      tn_object_publish(program_);
    }
    close_scope(top_);
  }
};

}  // namespace

// The flag holds for every compile until tn_compiler_close.
void tn_compiler_open(bool export_all) { g_export_all = export_all; }

void tn_compiler_close() { g_export_all = false; }

// Compile errors come back as their positive code; any other exception, such as a failed
// allocation in a vector or string, returns kTnNoMemory without the report step.
int32_t tn_compile(TnBank* bank, const char* text, const char* source) {
  try {
    Compiler c(bank, text, source);
    return c.run();
  } catch (...) {
    return kTnNoMemory;
  }
}
