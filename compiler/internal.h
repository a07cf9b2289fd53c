// The compiler's own records: the source reader, the lexer, compile contexts
// with their variable-initialisation records, the code generator and operand
// manipulators. Nothing outside compiler/ includes this header.
#pragma once

#include "compiler.h"
#include "opcodes.h"

// ---------------------------------------------------------------------------
// Tokens

enum : int32_t {
  TK_EOF = 0,
  TK_NEWLINE = 10,
  TK_REAL = 256,
  TK_INUM = 257,
  TK_STRING = 258,
  TK_NEWSYM = 259,
  TK_WEAKASSIGN = 260,
#define K(name, text) TK_##name,
#include "keywords.def"
#undef K
  TK_SYMBOL = 297,
  TK_SYM_CONSTANT = 298,
  TK_SYM_CLASS = 299,
  TK_SYM_VARIABLE = 300,
  TK_SYM_FUNCTION = 301,
  TK_SYM_OPERATOR = 302,
  TK_SYM_IPOPERATOR = 303,
  TK_SYM_BODY = 305,
};
// Keyword ids map onto their token codes by position; the keywords fill the
// codes between TK_WEAKASSIGN and TK_SYMBOL.
constexpr int32_t osk_keyword_token(int id) { return TK_WEAKASSIGN + 1 + id; }
static_assert(osk_keyword_token(KW_COUNT) == TK_SYMBOL);
constexpr bool osk_is_keyword_token(int32_t t) { return t >= osk_keyword_token(0) && t < osk_keyword_token(KW_COUNT); }

// The operator symbols, by operator code (operators.def). The names the
// list's columns use are this namespace's.
namespace OPSYM {
enum Form : int8_t { NONE, BIN, UN };
constexpr int32_t RIGHT = OSK_OP_RIGHT;
constexpr int32_t COMPARISON = OSK_OP_COMPARISON;
struct Row {
  Form form;
  const char* text;
  int32_t priority;
  int32_t flags;
};
inline constexpr Row kRows[OPR::COUNT] = {
#define O(name, form, text, priority, flags) {form, text, priority, flags},
#include "operators.def"
#undef O
};
}  // namespace OPSYM

// LEX_NOSCOPE takes every identifier literally (field names).
enum : int32_t { LEX_NEWLINES = 1, LEX_LOCALNAMES = 2, LEX_NOOPERATORS = 4, LEX_NOSCOPE = 8 };

enum : int32_t { VT_NONE = 0, VT_REAL = 1, VT_INTEGER = 2, VT_STRING = 3, VT_SYMBOL = 4 };

// A read-only view of a module's source.
struct OSK_bio {
  const char* data;
  int32_t size;
  int32_t pos;
  int32_t cache_pos;
  int32_t cache_line;
  int32_t cache_column;
};

struct OSK_token {
  int32_t value_type;
  union {
    double real;
    int32_t integer;
    int32_t length;  // of the text of a string or new name
    OSK_symbol* symbol;
  };
  char* text;  // owned; NUL-terminated
  int32_t token;
  int32_t start;  // reader position at which lexing of the following token began
};

constexpr int kTokenBytes = 57;

struct OSK_lexer {
  char* buf;
  int32_t bufsize;
  OSK_token slot[3];  // current, previous, the one before
  OSK_symbol* tokbytes[kTokenBytes];
};

// ---------------------------------------------------------------------------
// Contexts

enum : int32_t { CTX_BOTTOM = 0, CTX_PLAIN = 1, CTX_BLOCK = 2, CTX_MODULE = 3, CTX_FUNCTION = 4 };

enum : uint32_t {
  CF_OWNREADER = 0x10,
  CF_BREAKABLE = 0x20,
  CF_CONTINUABLE = 0x40,
  CF_CONDITIONAL = 0x80,
  CF_REPEATABLE = 0x100,
  CF_HANDLER = 0x400,
  CF_EMPTYHANDLER = 0x800,
  CF_INBLOCK = 0x1000,
  CF_CALLERCLOSES = 0x8000,
  CF_OWNSREADER = 0x20000,
  CF_OWNSCODER = 0x40000,
};

struct OSK_codemark {
  OSK_codemark* prev;
  OSK_codemark* next;
  int32_t position;
  int32_t reach;
};

enum : int {
  CEV_REGISTERS = 256,
  CEV_ENDED = 257,
  CEV_RETURNED = 258,
  CEV_JUMPEDTO = 259,
  CEV_JUMPDEPTH = 260,
  CEV_MAYBEJUMPDEPTH = 261,
  CEV_SIZE = 262,
};

struct OSK_cevlist {
  OSK_context* owner;
  OSK_cevlist* prev;
  OSK_cevlist* next;
  int32_t e[CEV_SIZE];
};

struct OSK_coder;

struct OSK_context {
  OSK_context* parent;
  OSK_symbol* symtab;
  OSK_bio* reader;
  OSK_module* module;
  OSK_coder* coder;
  int32_t mark;
  OSK_codemark* break_marks;
  OSK_codemark* continue_marks;
  int32_t type;
  uint32_t flags;
  int32_t level;
  OSK_context* hook;      // the innermost switch context, for the case-body check
  OSK_cevlist* cevlists;  // first: the context's own record; then branch records
  OSK_cevlist* cev_tail;
};

OSK_context* osk_c_push(OSK_state* S, uint32_t type_and_flags, const char* name);
void osk_c_pop(OSK_state* S);
OSK_context* osk_c_function(OSK_context* c);
int osk_c_var_state(OSK_state* S, const OSK_symbol* var);
// The state of a variable of the function `levels` function levels out from c.
int osk_c_var_state_in(OSK_context* c, const OSK_symbol* var, int levels);
void osk_c_mark_initialised(OSK_state* S, const OSK_symbol* var);
int osk_c_count_initialised(OSK_state* S, OSK_context* c);
int osk_c_reachability(OSK_state* S);
int osk_c_returned_state(OSK_state* S);
void osk_c_set_ended(OSK_state* S);
void osk_c_set_returned(OSK_state* S);
void osk_c_note_jump_landing(OSK_state* S, int reach);
void osk_c_note_jump_out(OSK_state* S, OSK_context* target);
void osk_c_merge_branches(OSK_state* S, OSK_context* c, int coverage);
// Emits CLEAN down to the parent's count when c surely initialised more.
void osk_c_clean_if_needed(OSK_state* S, OSK_context* c);
// Emits CLEAN down to count when the current point has more initialised.
void osk_c_clean_to(OSK_state* S, int count);
void osk_c_check_initialised(OSK_state* S);
enum { JUMP_BREAK, JUMP_CONTINUE, JUMP_REPEAT };
void osk_c_jump(OSK_state* S, int kind, OSK_symbol* body);
void osk_c_patch_marks(OSK_state* S, OSK_codemark** list, int32_t target);
void osk_c_free_marks(OSK_state* S, OSK_codemark* list);
// Jumps taken out of a closed context and patched later; freed if a compile
// error comes first.
struct OSK_pending_marks {
  OSK_state* S;
  OSK_codemark* list = nullptr;
  explicit OSK_pending_marks(OSK_state* s) : S(s) {}
  OSK_pending_marks(const OSK_pending_marks&) = delete;
  OSK_pending_marks& operator=(const OSK_pending_marks&) = delete;
  ~OSK_pending_marks() { osk_c_free_marks(S, list); }
};
// The nearest enclosing loop context of a jump kind, or null.
OSK_context* osk_c_jump_target(OSK_state* S, int kind, OSK_symbol* body);

// ---------------------------------------------------------------------------
// Lexer

void osk_lex_open(OSK_state* S);
void osk_lex_close(OSK_state* S);
void osk_lex_reset(OSK_state* S);
void osk_lex_begin(OSK_state* S, OSK_module* module);
int osk_lex(OSK_state* S, int flags);
void osk_unlex(OSK_state* S);
int osk_relex(OSK_state* S, int flags);
int osk_lex_position(OSK_state* S, int which);
bool osk_line_column(OSK_bio* bio, int32_t position, int tab, int32_t* line, int32_t* column);
OSK_bio* osk_bio_new(OSK_state* S, const char* data, int32_t size);
OSK_bio* osk_bio_clone(OSK_state* S, const OSK_bio* b);
void osk_bio_free(OSK_state* S, OSK_bio* b);
inline OSK_token& osk_tok(OSK_state* S) { return S->lexer->slot[0]; }
inline int32_t osk_tk(OSK_state* S) { return S->lexer->slot[0].token; }

// ---------------------------------------------------------------------------
// Code generation

enum : int32_t { REG_FREE = 0, REG_TEMP = 1, REG_VAR = 2 };

struct OSK_arglist;

struct OSK_coder {
  OSK_state* state;
  OSK_function* function;
  int32_t window_start;
  int32_t code_capacity;
  int32_t optimise;
  int32_t in_optimiser;
  int32_t window_lines;
  int32_t line_capacity;
  int32_t const_capacity;
  int32_t reg_capacity;
  int32_t* registers;
  OSK_arglist* arglists;
  int32_t framesize;  // wider than the function's byte, so overflow is seen
  // Hash index over the constant table (slot: constant index + 1, 0 empty),
  // so that adding a constant does not search the whole table.
  int32_t* kindex;
  int32_t kindex_capacity;  // a power of two, or 0 before the first lookup
};

OSK_coder* osk_coder_open(OSK_state* S, OSK_object* function);
void osk_coder_close(OSK_coder* c);
int32_t osk_emit(OSK_coder* c, int op, int a = 0, int b = 0, int cc = 0, int d = 0);
int32_t osk_coder_position(OSK_coder* c);
void osk_setjump(OSK_coder* c, int32_t position, int32_t target);
int32_t osk_add_constant(OSK_coder* c, const OSK_value* v);
int32_t osk_add_static(OSK_coder* c, const OSK_value* v);
int32_t osk_alloc_registers(OSK_coder* c, int n, int use);
void osk_alloc_register_at(OSK_coder* c, int r, int use);
void osk_free_registers(OSK_coder* c, int first, int n);
OSK_coder* osk_current_coder(OSK_state* S);

// ---------------------------------------------------------------------------
// Operand manipulators

enum : int32_t {
  M_VOID = 0,
  M_CONSTANT = 1,
  M_REGISTER = 2,
  M_RESULT = 3,
  M_STATIC = 4,
  M_STACKVAR = 5,
  M_ARGUMENT = 6,
  M_OPTARG = 7,
  M_TUPARG = 8,
  M_OPERATION = 9,
  M_CAST = 10,
  M_INDEX = 11,
};

struct OSK_manip {
  OSK_arglist* list;
  OSK_manip* prev;
  OSK_manip* next;
  OSK_coder* coder;
  int32_t kind;
  int32_t refcount;
  // CONSTANT
  OSK_value value;
  int32_t constant;
  // REGISTER, RESULT, STATIC and the variable kinds
  int32_t reg;  // register, static index, or argument/member index
  int32_t level;
  OSK_symbol* symbol;
  // OPERATION, CAST, INDEX
  OSK_manip* left;   // left operand, cast operand, or container
  OSK_manip* right;  // right operand or index
  int32_t op;        // operator code or target class id
  int32_t depth;     // levels of operands below: code generation recurses this deep
};

struct OSK_arglist {
  OSK_coder* coder;
  OSK_arglist* prev;
  OSK_arglist* next;
  OSK_manip* first;
  OSK_manip* last;
  int32_t count;
};

OSK_arglist* osk_al_new(OSK_state* S);
void osk_al_free(OSK_arglist* l);
OSK_manip* osk_al_get(OSK_arglist* l, int i);
void osk_al_move_all(OSK_arglist* from, OSK_arglist* to);
void osk_al_remove(OSK_arglist* l, int i, int n);
void osk_al_append(OSK_arglist* l, OSK_manip* m);  // shares m (refcount + 1)
void osk_al_push_all(OSK_arglist* l);

OSK_manip* osk_m_constant(OSK_arglist* l, const OSK_value* v);
OSK_manip* osk_m_constant_object(OSK_arglist* l, OSK_object* o);
OSK_manip* osk_m_temporary(OSK_arglist* l);
OSK_manip* osk_m_result(OSK_arglist* l, int reg);
OSK_manip* osk_m_variable(OSK_arglist* l, int kind, OSK_symbol* sym, int level, int index);
OSK_manip* osk_m_operation(OSK_arglist* l, OSK_manip* left, OSK_manip* right, int op);
OSK_manip* osk_m_cast(OSK_arglist* l, OSK_manip* operand, int classid);
OSK_manip* osk_m_index(OSK_arglist* l, OSK_manip* container, OSK_manip* index);
void osk_m_release(OSK_manip* m);

int osk_m_direct_register(OSK_manip* m);
void osk_m_read(OSK_manip* m, int r);
void osk_m_push(OSK_manip* m);
void osk_m_write(OSK_manip* m, int r);
int osk_m_prepare_constant(OSK_manip* m);
void osk_m_get_constant(OSK_manip* m, OSK_value* out);
void osk_m_copy(OSK_manip* source, OSK_manip* target);
void osk_m_ipop(OSK_manip* source, int op, OSK_manip* target);
void osk_m_inplace(OSK_manip* source, int op, OSK_manip* target);
// Fetches an operand into a register for use by one instruction: a direct
// register, or a temporary that the caller frees with osk_m_unfetch.
int osk_m_fetch(OSK_manip* m, bool* temporary);
void osk_m_unfetch(OSK_manip* m, int reg, bool temporary);

// ---------------------------------------------------------------------------
// Parser

enum : int32_t {
  P_STATEMENT = 318,
  P_BLOCK = 315,
  P_DECLARED = 310,
  P_DEFINED = 311,
  P_VALUES = 312,
  P_NOVALUE = -4,
  P_NOTHING = -2,
};

// Pending qualifiers
enum : int32_t { Q_LOCAL = 1, Q_STATIC = 2, Q_UPVALUE = 4, Q_EXPORT = 8, Q_SHADOW = 0x10 };

int osk_p_statement(OSK_state* S);
int osk_p_block(OSK_state* S, uint32_t flags);
int osk_p_conditional(OSK_state* S, uint32_t flags, const char* missing);
void osk_p_expect(OSK_state* S, int ch, const char* message);
int osk_p_expression(OSK_state* S, int minpri, OSK_arglist* list, bool want_values);
int osk_p_expression_list(OSK_state* S, OSK_arglist* list, bool want_values, const char* what);
int osk_p_function_declaration(OSK_state* S, OSK_arglist* list, bool returns_value, bool member);
void osk_p_begin_function(OSK_state* S, const char* name, OSK_arglist* list, OSK_symbol* existing, uint16_t flags,
                          const char* unique);
void osk_p_end_function(OSK_state* S);
void osk_p_include(OSK_state* S);
void osk_p_import(OSK_state* S, bool forward);
// Nesting guard for the recursive entry points. Operand trees (a + b + c ...,
// t.a.b.c ...) are held to the same depth, since their code is generated
// recursively too.
constexpr int kNestingLimit = 200;
[[noreturn]] void osk_p_too_deep(OSK_state* S);
struct OSK_nest {
  OSK_state* S;
  explicit OSK_nest(OSK_state* s);
  ~OSK_nest() { S->nesting--; }
};

// The symbol of the function being compiled, and its function object.
OSK_function* osk_p_function(OSK_state* S);
