// The lexer: source bytes to tokens. Identifiers are resolved against the
// symbol tree while they are read, so the parser receives keywords, classes,
// variables and functions as tokens of their own kinds. Three token slots let
// the parser step back up to two tokens.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// ---------------------------------------------------------------------------
// Readers

OSK_bio* osk_bio_new(OSK_state* S, const char* data, int32_t size) {
  auto* b = static_cast<OSK_bio*>(osk_alloc(S->vm, sizeof(OSK_bio)));
  if (!b) return nullptr;
  b->data = data;
  b->size = size;
  b->pos = 0;
  // A cache position past the end marks the cache as empty, so the first osk_line_column call
  // counts from the start of the source.
  b->cache_pos = size + 1;
  b->cache_line = 1;
  b->cache_column = 1;
  return b;
}

OSK_bio* osk_bio_clone(OSK_state* S, const OSK_bio* src) {
  // The copy takes the source's read position and line cache too. Struct assignment copies only
  // the data pointer, so both readers view the same source bytes.
  auto* b = static_cast<OSK_bio*>(osk_alloc(S->vm, sizeof(OSK_bio)));
  if (b) *b = *src;
  return b;
}

void osk_bio_free(OSK_state* S, OSK_bio* b) { osk_free(S->vm, b); }

bool osk_line_column(OSK_bio* bio, int32_t p, int tab, int32_t* line, int32_t* column) {
  // Positions from 0 to size inclusive are valid, so the end of the source has a line and column.
  // Anything else sets both outputs to -1 and answers false.
  if (p < 0 || p > bio->size) {
    *line = *column = -1;
    return false;
  }
  int32_t i, l, c;
  if (p < bio->cache_pos || bio->cache_pos > bio->size) {
    i = 0;
    l = 1;
    c = 1;
  } else {
    i = bio->cache_pos;
    l = bio->cache_line;
    c = bio->cache_column;
  }
  // Counts every byte before p, so the answer is the line and column at which byte p itself sits.
  for (; i < p; i++) {
    unsigned char ch = static_cast<unsigned char>(bio->data[i]);
    if (ch == '\t') {
      // Moves the column to a multiple of tab. tab is a divisor here, so callers must pass a
      // non-zero width.
      c = (c + tab + 1) / tab * tab;
    } else if (ch == '\n') {
      l++;
      c = 1;
    } else if (ch >= 1 && ch <= 8) {
      l += ch;
      c = 1;
    } else if (ch == 0) {
      c = 1;
    } else if (ch >= 0x20) {
      c++;
    }
  }
  // Remembers this answer so that a later call at the same or a greater position resumes here
  // instead of rescanning.
  bio->cache_pos = p;
  bio->cache_line = l;
  bio->cache_column = c;
  *line = l;
  *column = c;
  return true;
}

// ---------------------------------------------------------------------------
// Lexer state

static OSK_bio* reader(OSK_state* S) { return S->context ? S->context->reader : nullptr; }

// Frees the token's owned text before zeroing it. A start of -1 means the slot has no position,
// which osk_unlex refuses to rewind to.
static void clear_slot(OSK_state* S, OSK_token* t) {
  if (t->text) osk_free(S->vm, t->text);
  memset(t, 0, sizeof *t);
  t->start = -1;
}

// Fills the table indexed by single-byte tokens 0x80 to 0xB8. The 36 keywords come first (the
// static_assert fixes KW_COUNT), then 8 operators, then 13 classes: 57 entries, exactly
// kTokenBytes.
static void fill_token_bytes(OSK_state* S) {
  OSK_lexer* L = S->lexer;
  int k = 0;
  for (int i = 0; i < KW_COUNT; i++) L->tokbytes[k++] = S->keywords[i];
  // typeof sizeof clone not and or xor in
  static const int kOps[8] = {4, 5, 6, 7, 0, 1, 2, 3};
  // The index list reorders S->operators so that the byte codes follow the order in the comment,
  // not the operator table's own order.
  for (int i : kOps) L->tokbytes[k++] = S->operators[i];
  static const int kClasses[13] = {OSK_TREAL, OSK_TINTEGER, OSK_TBOOLEAN, OSK_TTYPEID, CSTRING,   CFUNCTION, CMODULE,
                                   CARRAY,    CTABLE,       CVECTOR,      CVECTOR_D,   CVECTOR_F, CDSTRING};
  for (int id : kClasses) L->tokbytes[k++] = S->class_symbols[id];
}

// The lexer record is created once with calloc and kept across opens. Each open clears the token
// slots and refills the byte-token table from the state's current symbol tables.
void osk_lex_open(OSK_state* S) {
  if (!S->lexer) {
    S->lexer = static_cast<OSK_lexer*>(osk_calloc(S->vm, sizeof(OSK_lexer)));
    if (!S->lexer) osk_log_system(S, "OSK lexer out of memory!");
    for (OSK_token& t : S->lexer->slot) t.start = -1;
  }
  OSK_lexer* L = S->lexer;
  // Ensures a work buffer of at least 161 bytes. buf_put grows it further on demand.
  if (L->bufsize < 129) {
    char* b = static_cast<char*>(osk_realloc(S->vm, L->buf, 161));
    if (!b) osk_log_system(S, "OSK lexer out of memory!");
    L->buf = b;
    L->bufsize = 161;
  }
  // Clearing here frees any token text left over from an earlier compile.
  for (OSK_token& t : L->slot) clear_slot(S, &t);
  fill_token_bytes(S);
}

void osk_lex_close(OSK_state* S) {
  OSK_lexer* L = S->lexer;
  if (!L) return;
  for (OSK_token& t : L->slot) clear_slot(S, &t);
  osk_free(S->vm, L->buf);
  osk_free(S->vm, L);
  S->lexer = nullptr;
}

void osk_lex_reset(OSK_state* S) {
  if (!S->lexer) return;
  for (OSK_token& t : S->lexer->slot) clear_slot(S, &t);
}

// Points the current context at a new reader over the module's source. A module without source
// reads as empty, and the first token is immediately at EOF.
void osk_lex_begin(OSK_state* S, OSK_module* module) {
  if (!module || module->classid != CMODULE) osk_log_internal(S, "Object is not a module!");
  OSK_context* c = S->context;
  c->module = module;
  OSK_bio* b = osk_bio_new(S, module->source ? module->source : "", module->source ? module->source_length : 0);
  if (!b) osk_log_internal(S, "Could not create bio object for reading script!");
  // An old reader is freed only if this context owns it. A reader borrowed from elsewhere is
  // simply dropped.
  if (c->reader && (c->flags & CF_OWNSREADER)) osk_bio_free(S, c->reader);
  c->reader = b;
  c->flags |= CF_OWNSREADER;
  // The slots are cleared before lexing. After this call, slot 0 holds the module's first token
  // and the parser can start at once.
  osk_lex_reset(S);
  osk_lex(S, 0);
}

// 0 gives the reader's current position. 1 gives where reading of the current token began, and 2
// where reading of the previous one began. Each answers -1 when there is no reader, lexer or
// recorded start, and any other which gives -2.
int osk_lex_position(OSK_state* S, int which) {
  switch (which) {
    case 0: {
      OSK_bio* b = reader(S);
      return b ? b->pos : -1;
    }
    case 1: return S->lexer ? S->lexer->slot[1].start : -1;
    case 2: return S->lexer ? S->lexer->slot[2].start : -1;
    default: return -2;
  }
}

// ---------------------------------------------------------------------------
// Bytes

static int get(OSK_bio* b) { return b->pos < b->size ? static_cast<unsigned char>(b->data[b->pos++]) : -1; }
// Ungetting the -1 end marker does nothing, so callers may unget whatever get answered.
static void unget(OSK_bio* b, int c) {
  if (c >= 0) b->pos--;
}
static int peek(OSK_bio* b) { return b->pos < b->size ? static_cast<unsigned char>(b->data[b->pos]) : -1; }

// Bytes 1 to 8 act as line breaks here, in literals and in osk_line_column alike.
static bool is_linebreak(int c) { return c == '\n' || (c >= 1 && c <= 8); }
static bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r'; }
// '\r' is absent because is_blank accepts it, and tab and '\n' are handled before this test.
static bool is_illegal(int c) { return c == 0 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f); }
static bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Excluding 0 matters because strchr finds the string's terminating NUL.
static bool is_opchar(int c) { return c >= 0 && c < 128 && strchr("!#%&*+-/:<=>?@^|~", c) && c != 0; }

static void illegal(OSK_state* S) { osk_log_error(S, "Illegal character! Binary file?"); }

// Skips blanks and comments. Answers the first significant byte (consumed),
// -1 at the end of the source, or TK_NEWLINE for a reported line break.
static int skip(OSK_state* S, OSK_bio* b, int flags, bool* crossed) {
  for (;;) {
    int c = get(b);
    if (c < 0) return -1;
    if (is_blank(c)) continue;
    // Line breaks are only returned as TK_NEWLINE under LEX_NEWLINES. Otherwise they are skipped
    // like blanks, but still recorded through crossed.
    if (is_linebreak(c)) {
      if (crossed) *crossed = true;
      if (flags & LEX_NEWLINES) return TK_NEWLINE;
      continue;
    }
    if (is_illegal(c)) illegal(S);
    // A '/' not followed by '*' or '/' is returned as an ordinary byte.
    if (c == '/') {
      int n = peek(b);
      if (n == '*') {
        get(b);
        int prev = 0;
        for (;;) {
          int d = get(b);
          if (d < 0) break;
          if (is_illegal(d)) illegal(S);
          if (is_linebreak(d) && crossed) *crossed = true;
          if (prev == '*' && d == '/') break;
          prev = d;
        }
        continue;
      }
      // The line break ending a // comment is consumed here. It sets crossed but is never returned
      // as TK_NEWLINE, even under LEX_NEWLINES.
      if (n == '/') {
        get(b);
        for (;;) {
          int d = get(b);
          if (d < 0) break;
          if (is_linebreak(d)) {
            if (crossed) *crossed = true;
            break;
          }
          if (is_illegal(d)) illegal(S);
        }
        continue;
      }
    }
    return c;
  }
}

// ---------------------------------------------------------------------------
// Work buffer

static void buf_put(OSK_state* S, int32_t* n, int c) {
  OSK_lexer* L = S->lexer;
  // Keeps room for the new byte plus a terminating NUL. Growth is 5/4 of the need plus one: at n =
  // 160 with 161 bytes, the buffer becomes 202. The 64-bit arithmetic lets sizes beyond INT32_MAX
  // be caught instead of wrapping.
  if (*n + 1 >= L->bufsize) {
    int64_t size = static_cast<int64_t>(*n + 1) * 5 / 4 + 1;
    if (size < *n + 2) size = *n + 2;
    if (size > INT32_MAX) osk_log_system(S, "OSK lexer out of memory!");
    char* nb = static_cast<char*>(osk_realloc(S->vm, L->buf, static_cast<size_t>(size)));
    if (!nb) osk_log_system(S, "OSK lexer out of memory!");
    L->buf = nb;
    L->bufsize = static_cast<int32_t>(size);
  }
  L->buf[(*n)++] = static_cast<char>(c);
  // The buffer stays NUL-terminated after every byte. That is why L->buf can be passed straight to
  // osk_string_find.
  L->buf[*n] = 0;
}

static char* dup_text(OSK_state* S, const char* text, int32_t n) {
  // Copies exactly n bytes and appends a NUL. Embedded NULs from escapes stay inside the recorded
  // length.
  char* t = static_cast<char*>(osk_alloc(S->vm, static_cast<size_t>(n) + 1));
  if (!t) osk_log_system(S, "OSK lexer out of memory!");
  memcpy(t, text, static_cast<size_t>(n));
  t[n] = 0;
  return t;
}

// ---------------------------------------------------------------------------
// Numbers

static int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base up to 36, so digit loops stop at any non-alphanumeric byte and at the -1
  // end marker.
  return 99;
}

// Reads a numeric literal whose first byte c has been consumed. Answers
// XNONE (a literal without '.'), XREALNUMBER (one with a '.'), XNONUMBER
// (position restored to just after c) or an error code. The digits are
// collected in the work buffer and converted once the literal is known.
static int read_number(OSK_state* S, OSK_bio* b, int c, double* out) {
  // The position just after c, restored whenever the text turns out not to be a number, so c can
  // be returned as a plain byte token.
  int32_t after_c = b->pos;
  if (!is_digit(c) && c != '.') return XNONUMBER;
  int base = 10;
  bool prefixed = false;
  int first = c;
  // Prefixes after a leading 0: b is base 2, q base 4, o base 8, x base 16, v base 20, d base 10,
  // dd base 12, and n(N) base N.
  if (c == '0' && peek(b) >= 0) {
    switch (peek(b)) {
      case 'b':
        base = 2;
        prefixed = true;
        break;
      case 'q':
        base = 4;
        prefixed = true;
        break;
      case 'o':
        base = 8;
        prefixed = true;
        break;
      case 'x':
        base = 16;
        prefixed = true;
        break;
      case 'v':
        base = 20;
        prefixed = true;
        break;
      // "0d5" steps back onto the 'd' so the common skip below consumes it. With "0dd7", the
      // position is already on the second 'd'. At EOF right after "0d", the 'd' is not taken as a
      // prefix.
      case 'd':
        get(b);
        if (peek(b) < 0) {
          b->pos = after_c;
          return XNONUMBER;
        }
        prefixed = true;
        if (peek(b) == 'd') base = 12;
        else base = 10, b->pos--;  // re-read below like the other prefixes
        break;
      // The base in n(...) is decimal and must be between 2 and 36. Accumulation stops once it
      // passes 36, so a long digit string cannot overflow.
      case 'n': {
        get(b);
        if (get(b) != '(') return XBADBASE;
        int64_t nb = 0;
        int d = get(b);
        if (!is_digit(d)) return XBADBASE;
        while (is_digit(d)) {
          if (nb <= 36) nb = nb * 10 + (d - '0');
          d = get(b);
        }
        if (d != ')') return XBADBASE;
        if (nb > 36) return XBIGBASE;
        if (nb < 2) return XBADBASE;
        base = static_cast<int>(nb);
        prefixed = true;
        // Steps back onto ')', so that the shared skip consumes it and the following byte becomes
        // the first digit.
        b->pos--;  // so that the skip below lands after ')'
        break;
      }
      default: break;
    }
    // Consumes the prefix letter (or the ')') and reads the first real digit of the literal.
    if (prefixed) {
      get(b);
      first = get(b);
    }
  }
  OSK_lexer* L = S->lexer;
  int32_t ni = 0;
  int ch = first;
  // The buffer holds digit values 0 to 35, not characters, so it is not text while a number is
  // read.
  while (ch >= 0 && digit_value(ch) < base) {
    buf_put(S, &ni, '0' + 0);  // room; the digit value is stored below
    L->buf[ni - 1] = static_cast<char>(digit_value(ch));
    ch = get(b);
  }
  int32_t n = ni;
  bool dot = false;
  // Fraction digits are appended after the integer digits, so ni marks where the fraction begins
  // and nf counts the fraction digits.
  if (ch == '.') {
    int32_t dotpos = b->pos;
    ch = get(b);
    while (ch >= 0 && digit_value(ch) < base) {
      buf_put(S, &n, 0);
      L->buf[n - 1] = static_cast<char>(digit_value(ch));
      ch = get(b);
    }
    // A lone "." is not a number, and the byte is returned as '.'. After a prefix, the '.' is left
    // to be re-read and the literal is rejected. "5." still counts as a real literal.
    if (n == 0) {
      if (!prefixed) {
        b->pos = after_c;
        return XNONUMBER;
      }
      b->pos = dotpos;
      ch = '.';
    } else {
      dot = true;
    }
  }
  int32_t nf = n - ni;
  if (n == 0) {
    if (!prefixed) {
      b->pos = after_c;
      return XNONUMBER;
    }
    unget(b, ch);
    return XBADINTEGER;
  }
  int64_t exponent = 0;
  // A marker only counts when it is not a digit of the base. In hex, 'e' is a digit, so hex
  // exponents use '@' or 'p'. The exponent digits are read in the literal's base and scale by
  // powers of that base.
  if ((ch == '@' || ch == 'E' || ch == 'e' || ch == 'P' || ch == 'p') && digit_value(ch) >= base) {
    int sign = 1;
    ch = get(b);
    if (ch == '+' || ch == '-') {
      if (ch == '-') sign = -1;
      ch = get(b);
    }
    if (ch < 0 || digit_value(ch) >= base) return XBADEXPONENT;
    // Saturated far beyond what any double can scale (also with as many
    // fraction digits as a source can hold): the result is inf or 0 anyway.
    constexpr int64_t kExponentLimit = 4000000000;
    // The check before multiplying keeps exponent below about 1.5e11, well inside int64, before
    // the clamp.
    while (ch >= 0 && digit_value(ch) < base) {
      if (exponent < kExponentLimit) exponent = exponent * base + digit_value(ch);
      ch = get(b);
    }
    if (exponent > kExponentLimit) exponent = kExponentLimit;
    exponent *= sign;
  }
  unget(b, ch);

  const char* digits = L->buf;
  // "12.5e3" keeps the digits 1 2 5 with nf = 1 and becomes the text "125e2", which strtod reads
  // as 12500.
  if (base == 10) {
    // Decimal literals go through the C library: the nearest double.
    int64_t lead = 0;
    while (lead < n - 1 && digits[lead] == 0 && lead < ni) lead++;
    int64_t len = n - lead;
    // Leading integer zeros are dropped, keeping at least one digit: "007.5" becomes "75e-1". The
    // 32 extra bytes hold the exponent suffix and NUL.
    char* text = static_cast<char*>(osk_alloc(S->vm, static_cast<size_t>(len) + 32));
    if (!text) osk_log_system(S, "OSK lexer out of memory!");
    int64_t k = 0;
    for (int64_t i = lead; i < n; i++) text[k++] = static_cast<char>('0' + digits[i]);
    // The digits are read as one integer, scaled by the exponent.
    snprintf(text + k, 32, "e%lld", static_cast<long long>(exponent - nf));
    *out = strtod(text, nullptr);
    osk_free(S->vm, text);
  } else {
    // Other bases: the significant digits, scaled once.
    long double m = 0;
    // Up to 40 significant digits are kept. Each kept fraction digit lowers the scale, later
    // integer digits raise it, and later fraction digits are dropped. For example 0x1.8: m =
    // 1*16+8 = 24, scale -1, giving 24/16 = 1.5.
    int64_t scale = exponent;
    int sig = 0;
    for (int32_t i = 0; i < n; i++) {
      bool fraction = i >= ni;
      if (sig < 40) {
        m = m * base + digits[i];
        if (m != 0) sig++;
        if (fraction) scale--;
      } else if (!fraction) {
        scale++;
      }
    }
    if (m == 0) *out = 0.0;
    else *out = static_cast<double>(m * powl(static_cast<long double>(base), static_cast<long double>(scale)));
  }
  // An exponent without a '.' still answers XNONE, so "1e3" can still become an integer token.
  return dot ? XREALNUMBER : XNONE;
}

static void number_token(OSK_state* S, OSK_token* t, double v, int code) {
  // Only non-negative whole values up to 4294967295 become TK_INUM. They are stored as the uint32
  // bit pattern, so 4294967295 is held as -1. "5e-1" or "2.0" give TK_REAL.
  if (code == XNONE && std::isfinite(v) && v == std::floor(v) && v >= 0 && v <= 4294967295.0) {
    t->token = TK_INUM;
    t->value_type = VT_INTEGER;
    t->integer = static_cast<int32_t>(static_cast<uint32_t>(v));
    return;
  }
  (void)S;
  t->token = TK_REAL;
  t->value_type = VT_REAL;
  t->real = v;
}

// ---------------------------------------------------------------------------
// String and character literals

static int escape_digit(int c, int base) {
  int v = digit_value(c);
  return c >= 0 && v < base ? v : -1;
}

// Reads up to the closing quote q. Double quotes give a TK_STRING with owned text, and single
// quotes give an integer TK_INUM.
static void read_literal(OSK_state* S, OSK_bio* b, int q, OSK_token* t) {
  int32_t n = 0;
  OSK_lexer* L = S->lexer;
  L->buf[0] = 0;
  for (;;) {
    int c = get(b);
    if (c < 0) {
      osk_log_error(S, q == '"' ? "End of file inside string literal!" : "End of file inside character literal!");
    }
    // Adjacent literals with the same quote, separated only by blanks and comments, are joined
    // into one. On a single line, this draws a warning.
    if (c == q) {
      // C style continuation: the next significant byte may open the
      // literal again.
      bool crossed = false;
      int32_t mark = b->pos;
      int d = skip(S, b, 0, &crossed);
      if (d == q) {
        if (!crossed) osk_log_warning(S, "C style string continuation with no newline! Typo?");
        continue;
      }
      // Only the first significant byte is put back; the skipped blanks and comments stay
      // consumed.
      if (d >= 0) unget(b, d);
      (void)mark;
      break;
    }
    // Raw tabs, line breaks and '\r' inside a literal are dropped. Escapes are the only way to
    // include them.
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 1 && c <= 8)) continue;
    if (is_illegal(c)) illegal(S);
    if (c == '\\') {
      int e = get(b);
      if (e < 0) osk_log_error(S, "End of file inside string escape sequence!");
      int v;
      switch (e) {
        case 'a': v = 7; break;
        case 'b': v = 8; break;
        case 'c': v = 0; break;
        case 'f': v = 12; break;
        case 'n': v = 10; break;
        case 'r': v = 13; break;
        case 't': v = 9; break;
        case 'v': v = 11; break;
        // Octal escapes take exactly three digits with a first digit of 0 to 3, so the largest is
        // \377 = 255.
        case '0':
        case '1':
        case '2':
        case '3': {
          int d2 = escape_digit(get(b), 8);
          int d3 = d2 < 0 ? -1 : escape_digit(get(b), 8);
          if (d2 < 0 || d3 < 0) osk_log_error(S, "Illegal octal number!");
          v = (e - '0') * 64 + d2 * 8 + d3;
          break;
        }
        // Exactly two decimal digits follow \d, giving 0 to 99.
        case 'd': {
          int d1 = escape_digit(get(b), 10);
          int d2 = d1 < 0 ? -1 : escape_digit(get(b), 10);
          if (d1 < 0 || d2 < 0) osk_log_error(S, "Illegal decimal number!");
          v = d1 * 10 + d2;
          break;
        }
        case 'x': {
          int d1 = escape_digit(get(b), 16);
          int d2 = d1 < 0 ? -1 : escape_digit(get(b), 16);
          if (d1 < 0 || d2 < 0 || d1 > 15 || d2 > 15) osk_log_error(S, "Illegal hex number!");
          v = d1 * 16 + d2;
          break;
        }
        // A backslash before a byte from 1 to 8 gives '\n'. Any other byte, such as a quote,
        // backslash or a raw newline, stands for itself.
        default:
          if (e >= 1 && e <= 8) v = '\n';
          else v = e;
      }
      buf_put(S, &n, v & 0xff);
      continue;
    }
    buf_put(S, &n, c);
  }
  if (q == '"') {
    t->token = TK_STRING;
    t->value_type = VT_STRING;
    t->text = dup_text(S, L->buf, n);
    t->length = n;
    return;
  }
  // Up to 4 bytes are packed with the first byte highest: 'ab' gives 0x6162, and an empty literal
  // gives 0.
  if (n > 4) osk_log_error(S, "Character literal too long for the integer type!");
  // The first byte is sign-extended; later bytes are ORed in as they are.
  uint32_t v = 0;
  for (int32_t i = 0; i < n; i++) {
    uint32_t byte = static_cast<unsigned char>(L->buf[i]);
    // '\377' alone becomes -1. '\377a' gives 0xFFFFFF61, since the sign-extended first byte keeps
    // its high bits through the shifts.
    if (i == 0) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
    else v = (v << 8) | byte;
  }
  t->token = TK_INUM;
  t->value_type = VT_INTEGER;
  t->integer = static_cast<int32_t>(v);
}

// ---------------------------------------------------------------------------
// Names

static constexpr uint32_t kNameKinds = ~((1u << SYM_UNDEFINED) | (1u << SYM_MODULE));

// Names are compared by pointer identity, and kinds by a bit mask indexed by the symbol's kind.
// The first matching child in list order wins.
static OSK_symbol* find_in(OSK_symbol* scope, OSK_string* name, uint32_t kinds) {
  for (OSK_symbol* s = scope->first_child; s; s = s->next) {
    if (s->name == name && ((kinds >> s->kind) & 1)) return s;
  }
  return nullptr;
}

// With outward, the search climbs parent scopes, so an inner symbol hides an outer one of the same
// name.
static OSK_symbol* find_name(OSK_symbol* scope, OSK_string* name, uint32_t kinds, bool outward) {
  for (; scope; scope = outward ? scope->parent : nullptr) {
    if (OSK_symbol* s = find_in(scope, name, kinds)) return s;
  }
  return nullptr;
}

// Keywords answer their own token code, and upvalues read as variables. Kinds without their own
// token, such as namespaces, give TK_SYMBOL.
static int symbol_token(OSK_token* t, OSK_symbol* s) {
  t->value_type = VT_SYMBOL;
  t->symbol = s;
  switch (s->kind) {
    case SYM_KEYWORD: return s->token;
    case SYM_VARIABLE:
    case SYM_UPVALUE: return TK_SYM_VARIABLE;
    case SYM_BODY: return TK_SYM_BODY;
    case SYM_CONSTANT: return TK_SYM_CONSTANT;
    case SYM_CLASS: return TK_SYM_CLASS;
    case SYM_FUNCTION: return TK_SYM_FUNCTION;
    case SYM_OPERATOR: return TK_SYM_OPERATOR;
    default: return TK_SYMBOL;
  }
}

static void new_name(OSK_state* S, OSK_token* t, const char* text, int32_t n) {
  t->token = TK_NEWSYM;
  t->value_type = VT_STRING;
  t->text = dup_text(S, text, n);
  t->length = n;
}

// Reads an identifier starting at c (consumed) into the work buffer.
static int32_t read_identifier(OSK_state* S, OSK_bio* b, int c) {
  // Letters, digits and '_' continue a name, but '$' can only start one. The name is left
  // NUL-terminated in the work buffer.
  int32_t n = 0;
  buf_put(S, &n, c);
  for (;;) {
    int d = get(b);
    if (d >= 0 && (is_letter(d) || is_digit(d) || d == '_')) {
      buf_put(S, &n, d);
    } else {
      unget(b, d);
      return n;
    }
  }
}

// ---------------------------------------------------------------------------
// Reading one token

static void read_token(OSK_state* S, int flags, OSK_token* t) {
  OSK_bio* b = reader(S);
  OSK_lexer* L = S->lexer;
  // Without a reader, every call gives TK_EOF.
  int c = b ? skip(S, b, flags, nullptr) : -1;
  if (c < 0) {
    t->token = TK_EOF;
    return;
  }
  if (c == TK_NEWLINE && (flags & LEX_NEWLINES)) {
    t->token = TK_NEWLINE;
    return;
  }
  // Bytes 0x80 to 0xB8 are single-byte tokens that index the 57-entry table. Only keyword, class
  // and operator symbols are accepted there.
  if (c >= 0x80 && c <= 0xB8) {
    OSK_symbol* s = L->tokbytes[c - 0x80];
    if (!s) osk_log_internal(S, "Undefined OSQ token %d!", c);
    if (s->kind != SYM_KEYWORD && s->kind != SYM_CLASS && s->kind != SYM_OPERATOR) {
      osk_log_internal(S, "OSQ token %d gave unsupported symbol type!", c);
    }
    // Under LEX_LOCALNAMES or LEX_NOSCOPE, a byte token becomes a new name carrying the symbol's
    // text, not the symbol.
    if (flags & (LEX_LOCALNAMES | LEX_NOSCOPE)) {
      new_name(S, t, s->name->data, s->name->length);
    } else {
      t->token = symbol_token(t, s);
    }
    return;
  }
  if (c == '\'' || c == '"') {
    read_literal(S, b, c, t);
    return;
  }
  if (is_letter(c) || c == '_' || c == '$') {
    OSK_symbol* scope = S->context->symtab;
    bool outward = !(flags & LEX_LOCALNAMES);
    for (;;) {
      int32_t n = read_identifier(S, b, c);
      if (flags & LEX_NOSCOPE) {
        new_name(S, t, L->buf, n);
        return;
      }
      // If no string object exists for the text, no symbol can bear that name, so it is read as a
      // new name.
      OSK_string* name = osk_string_find(S->vm, L->buf);
      OSK_symbol* s = name ? find_name(scope, name, kNameKinds, outward) : nullptr;
      if (!s) {
        new_name(S, t, L->buf, n);
        return;
      }
      // After a namespace name, a following '.' and identifier start the lookup again inside that
      // namespace only. A member not found there becomes a new name carrying just the member's
      // text.
      if (s->kind == SYM_NAMESPACE) {
        int32_t mark = b->pos;
        int d = skip(S, b, 0, nullptr);
        if (d == '.') {
          int e = skip(S, b, 0, nullptr);
          if (e >= 0 && (is_letter(e) || e == '_' || e == '$')) {
            // a.b.c: the member is looked up in the namespace's own scope.
            scope = s;
            outward = false;
            c = e;
            continue;
          }
          // Without a member after it, the reader is restored and the namespace itself is the
          // token.
          b->pos = mark;
        } else {
          b->pos = mark;
        }
        t->value_type = VT_SYMBOL;
        t->symbol = s;
        t->token = TK_SYMBOL;
        return;
      }
      t->token = symbol_token(t, s);
      return;
    }
  }
  if (!(flags & LEX_NOOPERATORS)) {
    // The three bytes "(=)" form TK_WEAKASSIGN. The work buffer holds its text like other tokens.
    if (c == '(' && peek(b) == '=' && b->pos + 1 < b->size && b->data[b->pos + 1] == ')') {
      b->pos += 2;
      int32_t n = 0;
      for (const char* p = "(="; *p; p++) buf_put(S, &n, *p);
      buf_put(S, &n, ')');
      t->token = TK_WEAKASSIGN;
      return;
    }
    // Takes the longest run of operator bytes. More than 16 bytes is an error.
    if (is_opchar(c)) {
      int32_t start = b->pos - 1;
      int32_t n = 0;
      buf_put(S, &n, c);
      for (;;) {
        int d = get(b);
        if (d >= 0 && is_opchar(d)) {
          if (n >= 16) osk_log_error(S, "That's a pretty long operator token...!");
          buf_put(S, &n, d);
        } else {
          unget(b, d);
          break;
        }
      }
      int dropped = 0;
      // Tries ever shorter prefixes of the run until one names an operator. dropped holds the byte
      // just after the matched prefix.
      while (n > 0) {
        OSK_string* name = osk_string_find(S->vm, L->buf);
        OSK_symbol* s = name ? find_name(S->context->symtab, name, 1u << SYM_OPERATOR, true) : nullptr;
        if (s) {
          b->pos = start + n;
          t->value_type = VT_SYMBOL;
          t->symbol = s;
          bool comparison = s->op && (s->op->flags & OSK_OP_COMPARISON);
          // If no "+=" operator exists, "+=" matches "+" with '=' dropped, which gives
          // TK_SYM_IPOPERATOR with the '=' consumed. A comparison such as "<" leaves its '=' to be
          // read again.
          if (dropped == '=' && !comparison) {
            b->pos++;  // the '=' belongs to the shorthand operation
            t->token = TK_SYM_IPOPERATOR;
          } else {
            t->token = TK_SYM_OPERATOR;
          }
          return;
        }
        dropped = static_cast<unsigned char>(L->buf[n - 1]);
        L->buf[--n] = 0;
      }
      // When no prefix is an operator, only the first byte is consumed. read_number then returns
      // it as a one-byte token.
      b->pos = start + 1;
    }
  }
  double v = 0;
  int code = read_number(S, b, c, &v);
  switch (code) {
    case XNONE:
    case XREALNUMBER: number_token(S, t, v, code); return;
    // Bytes that start no other token, such as '(' or ';', and operator bytes under
    // LEX_NOOPERATORS, are returned as their own byte value.
    case XNONUMBER: t->token = c; return;
    case XBADBASE: osk_log_error(S, "Bad base syntax in numeric literal!");
    case XBIGBASE: osk_log_error(S, "Too big base in numeric literal!");
    case XBADINTEGER: osk_log_error(S, "Bad integer part in numeric literal!");
    case XBADEXPONENT: osk_log_error(S, "Bad exponent in numeric literal!");
    default: osk_log_error(S, "Unknown error parsing numeric literal!");
  }
}

int osk_lex(OSK_state* S, int flags) {
  OSK_lexer* L = S->lexer;
  OSK_bio* b = reader(S);
  // The oldest token's text is freed before its slot is overwritten. Each text pointer then lives
  // in exactly one slot, since slot 0 is zeroed after being copied.
  clear_slot(S, &L->slot[2]);
  L->slot[2] = L->slot[1];
  L->slot[1] = L->slot[0];
  // The token that becomes previous records where reading of the new token begins. osk_unlex
  // rewinds the reader to this position.
  L->slot[1].start = b ? b->pos : -1;
  memset(&L->slot[0], 0, sizeof(OSK_token));
  L->slot[0].start = -1;
  read_token(S, flags, &L->slot[0]);
  return L->slot[0].token;
}

// Rewinds the reader and discards the current token, which will be read again from source. At most
// two steps back are possible: after two, slot 1 has start -1 and a third call is an internal
// error.
void osk_unlex(OSK_state* S) {
  OSK_lexer* L = S->lexer;
  if (L->slot[1].start < 0) osk_log_internal(S, " Too deep unlex()ing!");
  OSK_bio* b = reader(S);
  if (b) b->pos = L->slot[1].start;
  clear_slot(S, &L->slot[0]);
  L->slot[0] = L->slot[1];
  L->slot[1] = L->slot[2];
  memset(&L->slot[2], 0, sizeof(OSK_token));
  L->slot[2].start = -1;
}

// Reads the current token again under different flags, for example so that a known name comes back
// as a new name.
int osk_relex(OSK_state* S, int flags) {
  osk_unlex(S);
  return osk_lex(S, flags);
}
