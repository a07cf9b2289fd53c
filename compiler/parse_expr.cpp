// The expression parser. Expressions are lists: the operands of one
// expression are manipulators appended to a target list, and operators,
// casts, indexing and field access pair up the elements of their operand
// lists. Operators are not built in: they are symbols found by the lexer and
// applied by precedence climbing.
#include <cstdio>
#include <cstring>

#include "internal.h"

// Reports that the nesting limit was passed; OSK_nest calls it when a new level would exceed
// kNestingLimit.
void osk_p_too_deep(OSK_state* S) {
  osk_log_error(S, "Expression or statement nested too deeply! (At most %d levels.)", kNestingLimit);
}

// Counts one nesting level in the shared S->nesting counter; primary and osk_p_expression each
// make one, so every recursive descent is counted. When the limit is passed, the increment is
// taken back before the error is reported, so the counter never stays above kNestingLimit.
OSK_nest::OSK_nest(OSK_state* s) : S(s) {
  if (++S->nesting > kNestingLimit) {
    S->nesting--;
    osk_p_too_deep(S);
  }
}

// Thin wrappers over the lexer: lex advances and returns the new token kind, tk reads the current
// kind, tsym its symbol, and uvlevel gives the upvalue level of the current scope, which
// variable_operand compares with a symbol's own level.
static int lex(OSK_state* S, int flags = 0) { return osk_lex(S, flags); }
static int tk(OSK_state* S) { return osk_tk(S); }
static OSK_symbol* tsym(OSK_state* S) { return osk_tok(S).symbol; }
static int uvlevel(OSK_state* S) { return S->context->symtab->uvlevel; }

// Falls back to "<unnamed>" for a null symbol or one without a name, so messages never format a
// null pointer.
static const char* name_of(const OSK_symbol* s) { return s && s->name ? s->name->data : "<unnamed>"; }

// Appends a string constant. The operand is made first and then takes over
// the new string, so that nothing is left over when either step fails.
static void string_constant(OSK_state* S, OSK_arglist* list, const char* text, int32_t length, const char* failure) {
  OSK_value nil{};
  OSK_manip* m = osk_m_constant(list, &nil);
  OSK_string* s = osk_string_new_len(S->vm, text, length);
  // The caller's failure text is passed through "%s", so any '%' in it is printed as it stands and
  // not read as a format.
  if (!s) osk_log_system(S, "%s", failure);
  m->value = osk_strval(s);
}

// The text of the current token for messages about operators.
static const char* op_text(OSK_state* S) { return name_of(tsym(S)); }

// Answers null when no coder is active; callers such as variable_operand and the 'arguments' check
// test for that.
OSK_function* osk_p_function(OSK_state* S) {
  OSK_coder* c = osk_current_coder(S);
  return c ? c->function : nullptr;
}

// The next token without consuming it.
static int peek_token(OSK_state* S, int flags = 0) {
  // Lexes one token ahead and pushes it back, so the current token is unchanged; flags apply only
  // to the lookahead.
  int t = lex(S, flags);
  osk_unlex(S);
  return t;
}

// Turns a Q_ bit back into its keyword for messages; any other value, Q_SHADOW included, gives
// "shadow".
static const char* qualifier_name(int q) {
  switch (q) {
    case Q_LOCAL: return "local";
    case Q_STATIC: return "static";
    case Q_UPVALUE: return "upvalue";
    case Q_EXPORT: return "export";
    default: return "shadow";
  }
}

// Answers 0 for every token that is not a qualifier keyword, which ends the qualifier loop in
// osk_p_expression.
static int qualifier_of(int token) {
  switch (token) {
    case TK_LOCAL: return Q_LOCAL;
    case TK_STATIC: return Q_STATIC;
    case TK_UPVALUE: return Q_UPVALUE;
    case TK_EXPORT: return Q_EXPORT;
    case TK_SHADOW: return Q_SHADOW;
    default: return 0;
  }
}

static bool is_class_token(OSK_state* S, int classid) {
  // The object is tested for null before its type id is read, so a class token without an object
  // simply fails the test.
  return tk(S) == TK_SYM_CLASS && tsym(S)->object && osk_class_typeid(tsym(S)->object) == classid;
}

// ---------------------------------------------------------------------------
// Operands from symbols

static bool exception_construct_chain(OSK_state* S, int levels) {
  // Construct functions (try, except, untry bodies) see their enclosing
  // function's variables without "upvalue".
  OSK_context* c = S->context;
  // Walks out one function context per level; each must have a coder whose function is a block
  // construct (OSK_FBLOCK). For example, with levels 2 both the current function and the function
  // around it must be such constructs, or the answer is false.
  for (int i = 0; i < levels; i++) {
    OSK_context* fn = osk_c_function(c);
    if (!fn || !fn->coder || !(fn->coder->function->flags & OSK_FBLOCK)) return false;
    c = fn->parent;
  }
  return true;
}

static void variable_operand(OSK_state* S, OSK_arglist* list, OSK_symbol* sym) {
  // Indexed by varkind, so varkinds 0 to 4 map in order to stack, static, argument, optional and
  // tuple variable operands.
  static const int kKinds[5] = {M_STACKVAR, M_STATIC, M_ARGUMENT, M_OPTARG, M_TUPARG};
  int vk = sym->var.varkind;
  // The range is checked before varkind indexes kKinds.
  if (vk < 0 || vk > 4)
    osk_log_error(S, "Tried to get variable '%s', which is not of any legal variable kind!", name_of(sym));
  // Statics are reached at level 0 however deep the nesting is; other variables are reached at the
  // distance between scopes, e.g. current level 3 and a symbol declared at level 1 give level 2.
  int level = vk == VAR_STATIC ? 0 : uvlevel(S) - sym->uvlevel;
  if (level > 0) {
    // Only plain SYM_VARIABLE symbols need the construct chain; symbols made by declare_upvalue
    // are SYM_UPVALUE and pass.
    if (sym->kind == SYM_VARIABLE && !exception_construct_chain(S, level)) {
      osk_log_error(S, "Implicit upvalue '%s'.", name_of(sym));
    }
    // Marks the function being compiled as using upvalues; direct_call reads OSK_FUPVALUES when it
    // computes the call level of a function.
    if (OSK_function* f = osk_p_function(S)) f->flags |= OSK_FUPVALUES;
  }
  osk_m_variable(list, kKinds[vk], sym, level, sym->var.index);
}

// ---------------------------------------------------------------------------
// Calls

// Reads a call's argument list (after the '(') into args; answers the count.
static void call_arguments(OSK_state* S, OSK_arglist* args, const char* closing_message) {
  // A ')' right after '(' means no arguments; otherwise a void or missing list is an error.
  if (tk(S) != ')') {
    int r = osk_p_expression_list(S, args, true, "expression");
    if (r == P_NOTHING) osk_log_error(S, "Expected argument list!");
    if (r == P_NOVALUE) osk_log_error(S, "Argument generates no value!");
  }
  // Leaves ')' as the current token; callers emit the call first and then consume it.
  if (tk(S) != ')') osk_log_error(S, "%s", closing_message);
}

static int direct_call(OSK_state* S, OSK_arglist* list, OSK_symbol* fsym, bool want_values) {
  // The call target is a function symbol's object, known while compiling, so its argument counts
  // can be checked here.
  auto* f = static_cast<OSK_function*>(fsym->object);
  const char* name = name_of(fsym);
  lex(S);  // the '('
  OSK_arglist* args = osk_al_new(S);
  call_arguments(S, args, "Expected ')' after arguments, or ',' followed by more arguments!");
  int n = args->count;
  if (n < f->reqargs) osk_log_error(S, "Too few arguments to function '%s'!", name);
  if (f->tupargs == 0) {
    // With optargs 255 neither test fires, so any count from reqargs up is accepted; otherwise the
    // cap is reqargs plus optargs, e.g. 2 required and 1 optional allow 2 or 3 arguments.
    if ((f->optargs != 255 && n > f->reqargs + f->optargs) || (f->optargs == 0 && n > f->reqargs)) {
      osk_log_error(S, "Too many arguments to function '%s'!", name);
    }
  } else if ((n - f->reqargs) % f->tupargs != 0) {
    osk_log_error(S, "Incorrect number of arguments to function '%s'! (Incomplete tuple.)", name);
  }
  OSK_coder* c = osk_current_coder(S);
  OSK_value fv = osk_objref(f);
  // The function object goes into the coder's constant table, and k is the index the call
  // instruction uses.
  int k = osk_add_constant(c, &fv);
  // Functions that use upvalues are called with the scope distance plus one, e.g. current level 2
  // and symbol level 1 give 2; a negative result is clamped to 0, and other functions get 0.
  int level = (f->flags & OSK_FUPVALUES) ? uvlevel(S) - fsym->uvlevel + 1 : 0;
  if (level < 0) level = 0;
  // Arguments are pushed before the call instruction is emitted, so they are in place when CCALL
  // or CCALLR runs.
  osk_al_push_all(args);
  osk_al_free(args);
  int result = P_NOVALUE;
  // Only functions flagged OSK_FRESULT give a value, written to a new temporary by CCALLR; CCALL
  // leaves nothing and the call answers P_NOVALUE.
  if (f->flags & OSK_FRESULT) {
    OSK_manip* r = osk_m_temporary(list);
    osk_emit(c, OP::CCALLR, level, r->reg, k);
    result = P_VALUES;
  } else {
    osk_emit(c, OP::CCALL, level, k);
  }
  (void)want_values;
  lex(S);  // the ')'
  return result;
}

// A call of a function value (or a member call with self as first argument).
static int value_call(OSK_state* S, OSK_arglist* list, OSK_manip* function, OSK_manip* self, bool want_values) {
  lex(S);  // the '('
  OSK_arglist* args = osk_al_new(S);
  // A member call passes the object as the first argument, ahead of the written ones.
  if (self) osk_al_append(args, self);
  call_arguments(S, args,
                 self ? "Expected ')' after member call arguments!" : "Expected ')' after function call arguments!");
  // The current token is still ')', so this peeks at what follows the call.
  int after = peek_token(S);
  // The result is kept when the caller wants values or when '.', ':' or '[' follows, since those
  // need the result as their operand.
  bool value = want_values || after == '.' || after == ':' || after == '[';
  OSK_coder* c = osk_current_coder(S);
  OSK_manip* r = value ? osk_m_temporary(list) : nullptr;
  // Without a kept result, a temporary register holds the function reference only until CALL and
  // is freed right after.
  int reg = r ? r->reg : osk_alloc_registers(c, 1, REG_TEMP);
  // osk_protect runs the read, and a failure inside it is turned into a compile error.
  if (!osk_protect(S, [&] { osk_m_read(function, reg); })) osk_log_error(S, "Cannot read function reference for call!");
  osk_al_push_all(args);
  osk_al_free(args);
  if (value) {
    // CALLR writes the result over the register that held the function, which is the temporary
    // handed back in list.
    osk_emit(c, OP::CALLR, reg, reg);
  } else {
    osk_emit(c, OP::CALL, reg);
    osk_free_registers(c, reg, 1);
  }
  lex(S);  // the ')'
  return value ? P_VALUES : P_NOVALUE;
}

// ---------------------------------------------------------------------------
// Constructors

static void table_items(OSK_state* S, OSK_arglist* items) {
  // Each pass adds exactly one key and one value to items, so the count stays even.
  while (tk(S) != ']') {
    int before = items->count;
    // The "(key, value)" form must give exactly two values and end in ')'.
    if (tk(S) == '(') {
      lex(S);
      OSK_arglist* pair = osk_al_new(S);
      int r = osk_p_expression_list(S, pair, true, "expression");
      if (r != P_VALUES || pair->count != 2 || tk(S) != ')') osk_log_error(S, "Expected (key, value) tuple!");
      osk_al_move_all(pair, items);
      osk_al_free(pair);
      lex(S);
    } else if (is_class_token(S, CFUNCTION) || tk(S) == TK_PROCEDURE) {
      // A member function: its name is the key.
      bool returns = tk(S) != TK_PROCEDURE;
      // Skips the function keyword; the function is declared in its own context, and its name
      // string becomes the key ahead of the function operand.
      lex(S);
      osk_c_push(S, CTX_FUNCTION, nullptr);
      OSK_arglist* fn = osk_al_new(S);
      osk_p_function_declaration(S, fn, returns, true);
      // The first operand the declaration leaves is the function constant, whose name is read for
      // the key.
      OSK_manip* fm = osk_al_get(fn, 0);
      auto* f = static_cast<OSK_function*>(fm->value.object);
      OSK_value key = osk_strval(f->name);
      osk_m_constant(items, &key);
      osk_al_move_all(fn, items);
      osk_al_free(fn);
      osk_c_pop(S);
    } else if (tk(S) == '.') {
      // The name after '.' is lexed with LEX_NOSCOPE and must come back as TK_NEWSYM; its text
      // becomes a string key.
      lex(S, LEX_NOSCOPE);
      if (tk(S) != TK_NEWSYM) osk_log_error(S, "Expected name!");
      string_constant(S, items, osk_tok(S).text, osk_tok(S).length, "Could not create string object!");
      lex(S);
      // Counting against before makes sure the value expression added exactly one operand after
      // the key.
      if (osk_p_expression(S, -1, items, true) != P_VALUES || items->count != before + 2) {
        osk_log_error(S, "Expected value expression!");
      }
    } else {
      // In the plain form, key and value are each one expression that must add exactly one
      // operand.
      if (osk_p_expression(S, -1, items, true) != P_VALUES || items->count != before + 1) {
        osk_log_error(S, "Expected key expression!");
      }
      if (osk_p_expression(S, -1, items, true) != P_VALUES || items->count != before + 2) {
        osk_log_error(S, "Expected value expression!");
      }
    }
    // A comma then ']' ends the loop too, so a trailing comma is accepted, as in "[a, b,]".
    if (tk(S) == ',') lex(S);
    else if (tk(S) != ']') osk_log_error(S, "Expected ']'.");
  }
  if (items->count % 2) osk_log_internal(S, "tablector somehow generated an odd number of initializers!");
}

static int constructor(OSK_state* S, OSK_arglist* list, int classid) {
  OSK_classdef* cls = osk_class(S->vm, classid);
  if (!cls) osk_log_error(S, "Undefined class! (Type ID %d)", classid);
  OSK_value probe{};
  // A class whose construct is the one of COBJECT counts as having no constructor of its own.
  if (cls->construct == osk_class(S->vm, COBJECT)->construct) {
    osk_log_error(S, "Class '%s' does not have a constructor!", osk_typename(S->vm, classid));
  }
  (void)probe;
  // Type ids above 255 are refused here.
  if (classid > 255) osk_log_error(S, "Class '%s' cannot be constructed here!", osk_typename(S->vm, classid));
  // Callers leave '[' as the current token; this consumes it.
  lex(S);  // the '['
  OSK_arglist* items = osk_al_new(S);
  // Tables read key and value pairs; any other class reads a plain list, which may be empty.
  if (classid == CTABLE) {
    table_items(S, items);
  } else if (tk(S) != ']') {
    if (osk_p_expression_list(S, items, true, "expression") != P_VALUES)
      osk_log_error(S, "Expected list of initializers!");
    if (tk(S) != ']') osk_log_error(S, "Expected ']'.");
  }
  // Initializers are pushed first, and NEW then builds the object into a new temporary.
  osk_al_push_all(items);
  osk_al_free(items);
  OSK_manip* r = osk_m_temporary(list);
  osk_emit(osk_current_coder(S), OP::NEW, r->reg, classid);
  lex(S);  // the ']'
  return P_VALUES;
}

// ---------------------------------------------------------------------------
// Primary operands

static void consume_variable_qualifiers(OSK_state* S) { S->qualifiers &= ~(Q_LOCAL | Q_STATIC | Q_UPVALUE | Q_SHADOW); }

static int new_variable(OSK_state* S, OSK_arglist* list) {
  // Qualifiers were gathered by osk_p_expression into S->qualifiers; a new name needs 'local' or
  // 'static' to be declared.
  int q = S->qualifiers;
  const char* name = osk_tok(S).text;
  if (q & Q_EXPORT) osk_log_error(S, "Cannot use qualifier '%s' with variables!", "export");
  if ((q & Q_UPVALUE) && (q & Q_SHADOW)) osk_log_error(S, "Can't both use and shadow an upvalue!");
  if ((q & Q_UPVALUE) && (q & Q_STATIC)) osk_log_error(S, "Cannot make an upvalue static!");
  if (!(q & (Q_LOCAL | Q_STATIC))) osk_log_error(S, "'%s' not declared in the current scope!", name);
  OSK_coder* c = osk_current_coder(S);
  OSK_symbol* sym = osk_s_make(S, S->context->symtab, name, SYM_VARIABLE);
  // Statics get a slot in the coder's static table; locals get a variable register.
  if (q & Q_STATIC) {
    sym->var.varkind = VAR_STATIC;
    sym->var.index = osk_add_static(c, nullptr);
  } else {
    sym->var.varkind = VAR_STACK;
    sym->var.index = osk_alloc_registers(c, 1, REG_VAR);
  }
  // Clears the variable qualifiers so that osk_p_expression finds none left over after the
  // operand; only Q_EXPORT can remain.
  consume_variable_qualifiers(S);
  lex(S);
  // The new variable becomes an operand at once, so it can be a target in the same expression.
  variable_operand(S, list, sym);
  return P_VALUES;
}

static void constant_from_token(OSK_state* S, OSK_arglist* list) {
  OSK_token& t = osk_tok(S);
  OSK_value v{};
  // TK_NIL appends v as value-initialized, while numbers and booleans set v first.
  switch (t.token) {
    case TK_REAL: v = osk_real(t.real); break;
    case TK_INUM: v = osk_int(t.integer); break;
    case TK_TRUE: v = osk_bool(true); break;
    case TK_FALSE: v = osk_bool(false); break;
    case TK_NIL: break;
    // Strings and symbolic constants append their own operand and return, so the final append is
    // skipped.
    case TK_STRING:
      string_constant(S, list, t.text, t.length, "Could not create string object for string literal!");
      return;
    case TK_SYM_CONSTANT: osk_m_constant(list, &t.symbol->constant); return;
  }
  osk_m_constant(list, &v);
}

static int specified(OSK_state* S, OSK_arglist* list) {
  lex(S);
  // The name must be an argument variable; 'specified' answers whether an optional or tuple
  // argument was passed.
  if (tk(S) != TK_SYM_VARIABLE) osk_log_error(S, "Expected argument identifier!");
  OSK_symbol* sym = tsym(S);
  int vk = sym->var.varkind;
  if (vk != VAR_ARGUMENT && vk != VAR_OPTARG && vk != VAR_TUPARG) osk_log_error(S, "Expected argument identifier!");
  // Only arguments of the function being compiled can be tested, not those of an enclosing one.
  if (sym->kind == SYM_UPVALUE || sym->uvlevel != uvlevel(S)) osk_log_error(S, "'specified' cannot test upvalues!");
  if (vk == VAR_ARGUMENT) osk_log_error(S, "'specified' used on required argument!");
  OSK_coder* c = osk_current_coder(S);
  OSK_manip* r = osk_m_temporary(list);
  lex(S);
  // An optional argument is tested by its index with SPEC into the temporary.
  if (vk == VAR_OPTARG) {
    osk_emit(c, OP::SPEC, sym->var.index, r->reg);
    return P_VALUES;
  }
  // A tuple argument needs an index expression, which must give one value; it is read into the
  // result register and TSPEC tests it in place.
  if (tk(S) != '[') osk_log_error(S, "Expected index expression!");
  lex(S);
  OSK_arglist* idx = osk_al_new(S);
  int v = osk_p_expression_list(S, idx, true, "expression");
  if (v == P_NOTHING) osk_log_error(S, "Expected index expression!");
  if (v != P_VALUES || idx->count != 1) osk_log_error(S, "Index expression does not generate a result!");
  if (tk(S) != ']') osk_log_error(S, "Missing ']'!");
  osk_m_read(osk_al_get(idx, 0), r->reg);
  osk_al_free(idx);
  osk_emit(c, OP::TSPEC, r->reg, r->reg);
  lex(S);
  return P_VALUES;
}

static int function_literal(OSK_state* S, OSK_arglist* list, bool returns) {
  // The keyword is consumed before the function context is pushed, so the declaration starts at
  // what follows it.
  lex(S);  // past "function" or "procedure"
  osk_c_push(S, CTX_FUNCTION, nullptr);
  OSK_arglist* fn = osk_al_new(S);
  osk_p_function_declaration(S, fn, returns, false);
  // The function's operand moves to the caller's list (of the enclosing
  // function's coder) before the function's context closes.
  osk_al_move_all(fn, list);
  osk_al_free(fn);
  osk_c_pop(S);
  return P_VALUES;
}

static int primary(OSK_state* S, OSK_arglist* list, bool want_values) {
  // Counts this level of nesting while primary runs.
  OSK_nest nest(S);
  int t = tk(S);
  // Qualifiers belong to a new or existing variable or to a function
  // definition; whatever else follows them has no use for them.
  if (S->qualifiers && t != TK_NEWSYM && t != TK_SYM_VARIABLE && t != TK_PROCEDURE && t != TK_SYM_OPERATOR &&
      !(is_class_token(S, CFUNCTION) && peek_token(S) != ')')) {
    osk_log_error(S, "No qualifiers allowed in this context!");
  }
  switch (t) {
    // A parenthesized list appends its elements to list; if the last one is a type name, it
    // becomes a cast.
    case '(': {
      lex(S);
      int base = list->count;
      // "()" counts as nothing and is an error.
      int r = tk(S) == ')' ? P_NOTHING : osk_p_expression_list(S, list, true, "expression");
      if (r == P_NOTHING || list->count == base) osk_log_error(S, "Expected expression list or type name!");
      if (tk(S) != ')') osk_log_error(S, "Missing ')' in expression.");
      lex(S);
      OSK_manip* last = osk_al_get(list, -1);
      // Only a type id constant carrying a class symbol counts as a written type name; the
      // TK_SYM_CLASS branch sets that symbol, so a type id value from elsewhere is not taken as a
      // cast. The function class is left out.
      if (last->kind == M_CONSTANT && last->symbol && last->symbol->kind == SYM_CLASS &&
          last->value.type == OSK_TTYPEID && last->value.integer != CFUNCTION) {
        // A cast: (integer) x, (real)(a, b), (a, integer) x.
        int classid = last->value.integer;
        // The type name leaves the list while the elements before it stay, so "(a, integer) x"
        // gives a followed by the cast of x.
        osk_al_remove(list, -1, 1);
        OSK_arglist* operands = osk_al_new(S);
        // Every cast binds as the casts of the operator table do.
        int v = osk_p_expression(S, OPSYM::kRows[OPR::CASTR].priority, operands, true);
        if (v == P_NOTHING) osk_log_error(S, "Expected expression!");
        if (v == P_NOVALUE || operands->count == 0) osk_log_error(S, "Cast operator gets void operand!");
        if (!osk_class(S->vm, classid)) osk_log_error(S, "Undefined class! (Type ID %d)", classid);
        // Each operand is cast on its own: "(real)(a, b)" appends two casts.
        for (OSK_manip* m = operands->first; m; m = m->next) osk_m_cast(list, m, classid);
        osk_al_free(operands);
      }
      return P_VALUES;
    }
    case TK_REAL:
    case TK_INUM:
    case TK_STRING:
    case TK_TRUE:
    case TK_FALSE:
    case TK_NIL:
    case TK_SYM_CONSTANT:
      // Literals and constants take no qualifiers.
      if (S->qualifiers) osk_log_error(S, "No qualifiers allowed in this context!");
      constant_from_token(S, list);
      lex(S);
      return P_VALUES;
    case TK_NEWSYM: return new_variable(S, list);
    // An existing variable may only carry 'upvalue', which declare_upvalue has already handled, so
    // that bit is dropped here.
    case TK_SYM_VARIABLE: {
      OSK_symbol* sym = tsym(S);
      int q = S->qualifiers;
      if (q & Q_LOCAL) osk_log_error(S, "'%s' is already declared in the current scope!", name_of(sym));
      if (q & (Q_STATIC | Q_EXPORT | Q_SHADOW)) {
        osk_log_error(S, "Only qualifier allowed here is 'upvalue', unless 'shadow' is used!");
      }
      S->qualifiers &= ~Q_UPVALUE;
      lex(S);
      variable_operand(S, list, sym);
      return P_VALUES;
    }
    case TK_EXCEPTION: {
      // 'exception' is only valid in a function context flagged as an 'except' handler, where it
      // reads result 0.
      OSK_context* fn = osk_c_function(S->context);
      if (!fn) osk_log_internal(S, "'exception' outside function context!?");
      if (!(fn->flags & CF_HANDLER)) osk_log_error(S, "'exception' used outside 'except' block!");
      osk_m_result(list, 0);
      lex(S);
      return P_VALUES;
    }
    case TK_ARGUMENTS:
    case TK_TUPLES: {
      OSK_function* f = osk_p_function(S);
      // 'arguments' needs optional or tuple arguments and 'tuples' needs tuple arguments; the
      // count is read at run time by ARGC or TUPC into a temporary.
      if (t == TK_ARGUMENTS && (!f || (f->optargs == 0 && f->tupargs == 0))) {
        osk_log_error(S, "'arguments' used in a function with no optional or tuple arguments!");
      }
      if (t == TK_TUPLES && (!f || f->tupargs == 0))
        osk_log_error(S, "'tuples' used in a function with no tuple arguments!");
      OSK_manip* r = osk_m_temporary(list);
      osk_emit(osk_current_coder(S), t == TK_ARGUMENTS ? OP::ARGC : OP::TUPC, r->reg);
      lex(S);
      return P_VALUES;
    }
    case TK_SPECIFIED: return specified(S, list);
    case TK_PROCEDURE: return function_literal(S, list, false);
    case '[': return constructor(S, list, CARRAY);
    case TK_SYM_FUNCTION: {
      if (S->qualifiers) osk_log_error(S, "No qualifiers allowed in this context!");
      OSK_symbol* fsym = tsym(S);
      if (!fsym->object) osk_log_internal(S, "Function symbol has an object that is not a function!");
      lex(S);
      // A known function followed by '(' is called directly; otherwise the function object itself
      // is the operand.
      if (tk(S) == '(') return direct_call(S, list, fsym, want_values);
      osk_m_constant_object(list, fsym->object);
      return P_VALUES;
    }
    case TK_SYM_CLASS: {
      OSK_symbol* csym = tsym(S);
      int classid = osk_class_typeid(csym->object);
      // The function class before ')' is the type name of a cast such as "(function) x"; anything
      // else after it starts a function literal.
      if (classid == CFUNCTION) {
        if (peek_token(S) == ')') {
          OSK_value v = osk_typeid(CFUNCTION);
          OSK_manip* m = osk_m_constant(list, &v);
          m->symbol = csym;
          lex(S);
          return P_VALUES;
        }
        return function_literal(S, list, true);
      }
      int next = peek_token(S);
      // A class name before a new name is refused unless the class is the module class.
      if (classid != CMODULE && next == TK_NEWSYM) osk_log_error(S, "Static typing not yet implemented!");
      // A class name before '[' constructs an object of that class.
      if (next == '[') {
        lex(S);
        return constructor(S, list, classid);
      }
      OSK_value v = osk_typeid(classid);
      OSK_manip* m = osk_m_constant(list, &v);
      // The symbol marks the constant as a written type name, which the '(' case uses to find
      // casts.
      m->symbol = csym;
      lex(S);
      return P_VALUES;
    }
    case TK_SYM_OPERATOR: {
      OSK_oprec* op = tsym(S)->op;
      // A unary minus directly before a number literal is folded into a negative constant.
      if (op && (op->flags & OSK_OP_HASUNARY) && op->unop == OPR::NEG) {
        int next = lex(S);
        if (next == TK_INUM || next == TK_REAL) {
          OSK_token& n = osk_tok(S);
          // Integers are negated in unsigned arithmetic, which is defined for every 32-bit input,
          // e.g. 5 gives -5.
          OSK_value v = next == TK_INUM ? osk_int(static_cast<int32_t>(0u - static_cast<uint32_t>(n.integer)))
                                        : osk_real(-n.real);
          if (S->qualifiers) osk_log_error(S, "No qualifiers allowed in this context!");
          osk_m_constant(list, &v);
          lex(S);
          return P_VALUES;
        }
        // Otherwise the operator becomes the current token again and P_NOTHING lets
        // osk_p_expression apply it as a unary operator.
        osk_unlex(S);
      }
      return P_NOTHING;
    }
    default:
      // Anything else gives no operand, so leftover qualifiers are an error.
      if (S->qualifiers) osk_log_error(S, "No qualifiers allowed in this context!");
      return P_NOTHING;
  }
}

// ---------------------------------------------------------------------------
// Postfix: calls, fields, member calls, indexing

// Pairs objects with keys into INDEX operands that replace the objects.
static void pair_index(OSK_state* S, OSK_arglist* list, int base, OSK_arglist* keys) {
  // Objects are list[base..] and keys are paired with them: one object with many keys gives "a.(x,
  // y)" as a[x], a[y]; many objects with one key gives "(a, b)[1]" as a[1], b[1]; otherwise the
  // counts must match.
  int nobj = list->count - base;
  int nkey = keys->count;
  if (nobj == 0) osk_log_error(S, "Trying to index nothing!");
  if (nkey == 0) osk_log_error(S, "Trying to index object with nothing!");
  if (nobj != 1 && nkey != 1 && nobj != nkey) osk_log_error(S, "Number of objects does not match number of indices!");
  int n = nobj > nkey ? nobj : nkey;
  OSK_arglist* made = osk_al_new(S);
  OSK_manip* obj = osk_al_get(list, base);
  OSK_manip* key = keys->first;
  for (int i = 0; i < n; i++) {
    osk_m_index(made, obj, key);
    if (nobj > 1) obj = obj->next;
    if (nkey > 1) key = key->next;
  }
  // The objects leave the list and the new index operands take their place, in order.
  osk_al_remove(list, base, nobj);
  osk_al_move_all(made, list);
  osk_al_free(made);
}

static void field_names(OSK_state* S, OSK_arglist* keys) {
  // Appends the current name as a string key; the caller then advances past it.
  auto one = [&]() {
    if (tk(S) != TK_NEWSYM) osk_log_error(S, "Field evaluates to nothing!");
    string_constant(S, keys, osk_tok(S).text, osk_tok(S).length, "Could not create string object!");
  };
  if (tk(S) == '(') {
    // Names in the list are lexed with LEX_NOSCOPE, so each must come back as TK_NEWSYM.
    lex(S, LEX_NOSCOPE);
    if (tk(S) == ')') osk_log_error(S, "Field list evaluates to nothing!");
    for (;;) {
      if (tk(S) != TK_NEWSYM) osk_log_error(S, "Void expression in %s list!", "field");
      one();
      lex(S);
      if (tk(S) == ',') {
        lex(S, LEX_NOSCOPE);
        continue;
      }
      if (tk(S) != ')') osk_log_error(S, "Expected ')' after field list, or ',' to continue it!");
      lex(S);
      return;
    }
  }
  one();
  lex(S);
}

// Applies calls, fields, member calls and indexing to the operands from base on, one after
// another, until no postfix token follows; result tracks what the last step gave.
static int postfix(OSK_state* S, OSK_arglist* list, int base, bool want_values, int result) {
  for (;;) {
    int t = tk(S);
    if (t == '(') {
      // Calls need exactly one operand to call.
      if (list->count - base != 1) osk_log_error(S, "Cannot make method calls on expression lists!");
      // The called operand leaves the list; a list of the coder keeps it
      // until the call is made, so that a compile error frees it too.
      OSK_arglist* hold = osk_al_new(S);
      OSK_manip* fn = osk_al_get(list, base);
      osk_al_append(hold, fn);
      result = value_call(S, list, fn, nullptr, want_values);
      osk_al_free(hold);
      continue;
    }
    if (t == '.' || t == ':') {
      // The name after '.' or ':' is lexed with LEX_NOSCOPE so it comes back as TK_NEWSYM.
      int next = lex(S, LEX_NOSCOPE);
      if (next == TK_SYM_OPERATOR || next == TK_SYM_IPOPERATOR) {
        // "a .+ b": an in-place operation for the statement parser.
        osk_unlex(S);
        return result;
      }
      if (next != TK_NEWSYM && next != '(') {
        if (t == ':') osk_log_error(S, "Expected name of member function or procedure!");
        osk_log_error(S, "Field evaluates to nothing!");
      }
      // Field access turns each field name into a string key and indexes like "[...]".
      if (t == '.') {
        OSK_arglist* keys = osk_al_new(S);
        field_names(S, keys);
        pair_index(S, list, base, keys);
        osk_al_free(keys);
        result = P_VALUES;
        continue;
      }
      // Member calls need exactly one object.
      if (list->count - base != 1)
        osk_log_error(S, "Multiple member calls through expression lists not yet implemented!");
      if (next != TK_NEWSYM) osk_log_error(S, "Expected name of member function or procedure!");
      OSK_arglist* keys = osk_al_new(S);
      field_names(S, keys);
      if (tk(S) != '(') osk_log_error(S, "Expected member call argument list!");
      // The object and the method (object[name]) are kept in a list of the
      // coder while the call is made; the call's argument list takes the
      // object over as its first argument.
      OSK_arglist* hold = osk_al_new(S);
      OSK_manip* self = osk_al_get(list, base);
      osk_al_append(hold, self);
      // The method is the index operand self[name], built in hold, and self is passed as the first
      // argument.
      OSK_manip* fn = osk_m_index(hold, self, keys->first);
      result = value_call(S, list, fn, self, want_values);
      osk_al_free(hold);
      osk_al_free(keys);
      continue;
    }
    if (t == '[') {
      lex(S);
      OSK_arglist* keys = osk_al_new(S);
      // The index list may give several keys, paired with the objects by pair_index.
      int v = osk_p_expression_list(S, keys, true, "expression");
      if (v != P_VALUES) osk_log_error(S, "Index expression evaluates to nothing!");
      if (tk(S) != ']') osk_log_error(S, "Expected closing ']' after index expression!");
      lex(S);
      pair_index(S, list, base, keys);
      osk_al_free(keys);
      result = P_VALUES;
      continue;
    }
    return result;
  }
}

// ---------------------------------------------------------------------------
// Expressions

// Applies the unary form of the current operator to what follows it.
static int unary(OSK_state* S, OSK_arglist* list) {
  // The current token is the operator symbol; its record must have a unary form.
  OSK_symbol* osym = tsym(S);
  OSK_oprec* op = osym->op;
  if (!op || !(op->flags & OSK_OP_HASUNARY))
    osk_log_error(S, "No unary version of operator '%s' available!", name_of(osym));
  lex(S);
  OSK_arglist* operands = osk_al_new(S);
  // The operand is parsed at the operator's upri, so only operators binding tighter than that join
  // it.
  int v = osk_p_expression(S, op->upri, operands, true);
  if (v != P_VALUES || operands->count == 0) osk_log_error(S, "No operands for unary operator '%s'!", name_of(osym));
  // Each operand gets its own operation, so "-(a, b)" gives -a and -b.
  for (OSK_manip* m = operands->first; m; m = m->next) osk_m_operation(list, nullptr, m, op->unop);
  osk_al_free(operands);
  return P_VALUES;
}

static void binary(OSK_state* S, OSK_arglist* list, int base, OSK_symbol* osym) {
  OSK_oprec* op = osym->op;
  const char* text = name_of(osym);
  OSK_arglist* right = osk_al_new(S);
  // The right side is parsed at rpri and stops at any operator whose lpri is not above it; with
  // rpri equal to lpri, "a - b - c" parses as (a - b) - c.
  int v = osk_p_expression(S, op->rpri, right, true);
  if (v == P_NOVALUE) osk_log_error(S, "Subexpression generates no result!");
  int nl = list->count - base;
  int nr = right->count;
  if (nr == 0) osk_log_error(S, "No right hand operands to binary operator '%s'!", text);
  if (nl == 0) osk_log_error(S, "No left hand operands to binary operator '%s'!", text);
  // Counts pair like indexing: (a, b) + 1 gives a + 1, b + 1, and (a, b) + (c, d) gives a + c, b +
  // d; 2 against 3 is an error.
  if (nl != 1 && nr != 1 && nl != nr) {
    if (nl < nr)
      osk_log_error(S, "Too few left hand operands to operator '%s'!\n(Parsed %d/%d operands.)", text, nl, nr);
    osk_log_error(S, "Too few right hand operands to operator '%s'!(Parsed %d/%d operands.)", text, nr, nl);
  }
  int n = nl > nr ? nl : nr;
  OSK_arglist* made = osk_al_new(S);
  OSK_manip* l = osk_al_get(list, base);
  OSK_manip* r = right->first;
  for (int i = 0; i < n; i++) {
    osk_m_operation(made, l, r, op->binop);
    if (nl > 1) l = l->next;
    if (nr > 1) r = r->next;
  }
  // The left operands are replaced by the results, so later operators see only these.
  osk_al_remove(list, base, nl);
  osk_al_move_all(made, list);
  osk_al_free(made);
  osk_al_free(right);
}

static void shadow_reread(OSK_state* S) {
  // The token and symbol before re-lexing are kept to detect a 'shadow' that changed nothing.
  int before = tk(S);
  OSK_symbol* before_sym = osk_tok(S).value_type == VT_SYMBOL ? tsym(S) : nullptr;
  // Re-reads the current token with LEX_LOCALNAMES; literals, '<' and '[' cannot be shadowed, nor
  // can local variables or functions.
  int t = osk_relex(S, LEX_LOCALNAMES);
  if (t == '<' || t == '[' || t == TK_TRUE || t == TK_FALSE || t == TK_SYM_CONSTANT || t == TK_INUM || t == TK_REAL ||
      t == TK_STRING) {
    osk_log_error(S, "Incorrect use of 'shadow'!");
  }
  if (t == TK_SYM_VARIABLE) osk_log_error(S, "Cannot shadow a local variable!");
  if (t == TK_SYM_FUNCTION) osk_log_error(S, "Cannot shadow a local function!");
  OSK_symbol* after_sym = osk_tok(S).value_type == VT_SYMBOL ? tsym(S) : nullptr;
  if (t == before && after_sym == before_sym) osk_log_warning(S, "Use of 'shadow' to no effect.");
}

static void declare_upvalue(OSK_state* S) {
  // 'upvalue' must name a variable that comes from an outer level and is not already an upvalue.
  if (tk(S) != TK_SYM_VARIABLE) osk_log_error(S, "Can't use 'upvalue' on something that is not a variable!");
  OSK_symbol* outer = tsym(S);
  if (outer->kind == SYM_UPVALUE) osk_log_error(S, "Variable '%s' is already declared upvalue!", name_of(outer));
  if (outer->uvlevel >= uvlevel(S)) osk_log_error(S, "Tried to use 'upvalue' on local variable '%s'!", name_of(outer));
  OSK_symbol* up = nullptr;
  // osk_protect guards making the upvalue symbol in the current table; a failure is reported as a
  // system error.
  if (!osk_protect(S, [&] { up = osk_s_make_named(S, S->context->symtab, outer->name, SYM_UPVALUE); })) {
    osk_log_system(S, "Could not create symbol for upvalue!");
  }
  // The new symbol copies the outer variable's place and level, so variable_operand reaches the
  // same storage.
  up->var = outer->var;
  up->uvlevel = outer->uvlevel;
  // The token is re-read with LEX_LOCALNAMES now that the upvalue symbol exists.
  osk_relex(S, LEX_LOCALNAMES);
}

// Precedence climbing: one operand with its postfix steps, then binary operators while their lpri
// is above minpri. Callers pass -1 for a full expression.
int osk_p_expression(OSK_state* S, int minpri, OSK_arglist* list, bool want_values) {
  OSK_nest nest(S);
  // Operands of this expression start at base; earlier entries in list belong to the caller.
  int base = list->count;
  // Qualifiers
  for (int q; (q = qualifier_of(tk(S))) != 0;) {
    if (S->qualifiers & q) osk_log_error(S, "Qualifier '%s' specified more than once!", qualifier_name(q));
    S->qualifiers |= q;
    lex(S);
  }
  if (S->qualifiers & Q_SHADOW) shadow_reread(S);
  if ((S->qualifiers & Q_UPVALUE) && tk(S) != TK_NEWSYM) declare_upvalue(S);
  // 'upvalue' before a new name is only valid together with 'local' or 'static'.
  if ((S->qualifiers & Q_UPVALUE) && tk(S) == TK_NEWSYM && !(S->qualifiers & (Q_LOCAL | Q_STATIC))) {
    osk_log_error(S, "Can't use 'upvalue' on something that is not a variable!");
  }

  int result = primary(S, list, want_values);
  // No operand and a value result means no operand was found, so a prefix operator is tried; a
  // void procedure call answers P_NOVALUE and skips this.
  if (list->count == base && result != P_NOVALUE) {
    if (S->qualifiers) osk_log_error(S, "No qualifiers allowed in this context!");
    if (tk(S) != TK_SYM_OPERATOR) return P_NOTHING;
    result = unary(S, list);
  } else {
    // After an operand only Q_EXPORT may remain.
    if (S->qualifiers & ~Q_EXPORT) osk_log_internal(S, "simplexp2() leaked qualifiers without complaining!");
    result = postfix(S, list, base, want_values, result);
  }
  while (tk(S) == TK_SYM_OPERATOR) {
    OSK_symbol* osym = tsym(S);
    OSK_oprec* op = osym->op;
    if (!op || !(op->flags & OSK_OP_HASBINARY)) {
      osk_log_error(S, "No binary version of operator '%s' available!", name_of(osym));
    }
    // An operator binding no tighter than minpri is left for the caller, e.g. with '*' above '+',
    // the right side of '+' takes "b * c" in "a + b * c".
    if (minpri >= op->lpri) break;
    // A void left side, such as a procedure call, cannot take a binary operator.
    if (result == P_NOVALUE) osk_log_error(S, "No left hand operands to binary operator '%s'!", op_text(S));
    lex(S);
    binary(S, list, base, osym);
    result = P_VALUES;
  }
  return result;
}

int osk_p_expression_list(OSK_state* S, OSK_arglist* list, bool want_values, const char* what) {
  // Elements are comma-separated expressions appended to list in order.
  int elements = 0;
  int result = P_NOTHING;
  bool novalue = false;
  for (;;) {
    int r = osk_p_expression(S, -1, list, want_values);
    if (r == P_NOTHING) {
      // Only an empty first element gives P_NOTHING; nothing after a comma is an error.
      if (elements == 0) return P_NOTHING;
      osk_log_error(S, "Void expression in %s list!", what);
    }
    elements++;
    if (r == P_NOVALUE) novalue = true;
    result = r;
    if (tk(S) != ',') break;
    lex(S);
  }
  // A void element, such as a procedure call, is allowed only alone, which then answers P_NOVALUE.
  if (novalue && elements > 1) osk_log_error(S, "Void expression in %s list!", what);
  // Otherwise the answer is that of the last element.
  return novalue ? P_NOVALUE : result;
}
