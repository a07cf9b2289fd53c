// The statement parser: blocks, every statement, the exception constructs
// and expression statements. Code is generated while parsing; forward jumps
// are patched once their targets are known.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"

// here is the coder's current position, used as a jump target and as a loop's start.
static int lex(OSK_state* S, int flags = 0) { return osk_lex(S, flags); }
static int tk(OSK_state* S) { return osk_tk(S); }
static OSK_coder* coder(OSK_state* S) { return osk_current_coder(S); }
static int32_t here(OSK_state* S) { return osk_coder_position(coder(S)); }

// The token after a construct was read inside the construct's scope; names
// must be looked up again in the scope that is current now.
static void rescope(OSK_state* S) {
  // Only new names and symbol tokens depend on scope; other tokens are kept as they were read.
  const OSK_token& t = osk_tok(S);
  if (t.token == TK_NEWSYM || t.value_type == VT_SYMBOL) osk_relex(S, 0);
}

// pop closes a construct's context and then looks up the already-read next token again in the
// outer scope.
static void pop(OSK_state* S) {
  osk_c_pop(S);
  rescope(S);
}

// Consumes ch if it is current; otherwise the caller's message comes first, then a message naming
// the found character if it is printable ASCII (32 to 126). Expecting ';' at ')' gives "Expected
// ';' rather than ')'.".
void osk_p_expect(OSK_state* S, int ch, const char* message) {
  if (tk(S) == ch) {
    lex(S);
    return;
  }
  if (message) osk_log_error(S, "%s", message);
  int t = tk(S);
  if (t >= 32 && t <= 126) osk_log_error(S, "Expected '%c' rather than '%c'.", ch, t);
  osk_log_error(S, "Expected '%c'.", ch);
}

// Parses one expression list that must give exactly one value.
static OSK_arglist* one_value(OSK_state* S, const char* novalue, const char* nothing) {
  // Requires one value: "while a, b" is too many arguments, and a missing expression gives the
  // caller's nothing message.
  OSK_arglist* l = osk_al_new(S);
  int r = osk_p_expression_list(S, l, true, "expression");
  if (r == P_NOVALUE) osk_log_error(S, "%s", novalue);
  if (r == P_NOTHING) osk_log_error(S, "%s", nothing);
  if (l->count < 1) osk_log_error(S, "Too few arguments! (Got %d; expected at least %d)", l->count, 1);
  if (l->count > 1) osk_log_error(S, "Too many arguments!(Got %d; expected at most %d)", l->count, 1);
  return l;
}

// Compile-time truth of a constant: nil, a zero real, a zero integer and false are false; any
// other type, strings and objects included, is true.
static bool constant_truth(const OSK_value& v) {
  switch (v.type) {
    case OSK_TNIL: return false;
    case OSK_TREAL: return v.real != 0.0;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN: return v.integer != 0;
    default: return true;
  }
}

// Emits a conditional jump on the single value of l; answers its position.
static int32_t jump_on(OSK_state* S, OSK_arglist* l, int op) {
  bool temp;
  // The value is fetched into a register, possibly a temporary; the jump is emitted with target 0
  // for osk_setjump to fill in, and the temporary is then released.
  OSK_manip* m = osk_al_get(l, 0);
  int r = osk_m_fetch(m, &temp);
  int32_t pos = osk_emit(coder(S), op, r, 0);
  osk_m_unfetch(m, r, temp);
  return pos;
}

// ---------------------------------------------------------------------------
// Blocks

int osk_p_block(OSK_state* S, uint32_t flags) {
  OSK_nest nest(S);
  std::string name;
  bool named = false;
  // A new name followed by ':' labels the block, as in "outer: { ... }"; otherwise the name is put
  // back for the statement parser.
  if (tk(S) == TK_NEWSYM) {
    if (lex(S) != ':') {
      osk_unlex(S);
      return P_NOTHING;
    }
    // The lexer stepped one token ahead, so it steps back to read the name's text, then moves on
    // over ':' to the '{'.
    osk_unlex(S);
    name = osk_tok(S).text;
    named = true;
    lex(S);  // ':'
    if (lex(S) != '{') osk_log_error(S, "Expected '{'.");
  }
  if (tk(S) != '{') return P_NOTHING;
  // The low four bits of flags hold the context type; a function body uses the function's context,
  // while other blocks push their own with the remaining flag bits.
  bool function_body = (flags & 0xf) == CTX_FUNCTION;
  if (function_body) {
    if (named) osk_log_error(S, "Function body must not be named!");
  } else {
    osk_c_push(S, CTX_BLOCK | (flags & ~0xfu), named ? name.c_str() : nullptr);
  }
  OSK_context* ctx = S->context;
  ctx->flags |= CF_INBLOCK;
  lex(S);
  for (;;) {
    // Inside braces, end of input is an error; P_NOTHING ends the loop at '}' or at a token no
    // statement takes, which the next check reports.
    int r = osk_p_block(S, 0);
    if (r == P_NOTHING) r = osk_p_statement(S);
    if (r == P_NOTHING) break;
    if (r == 0) osk_log_error(S, "Unexpected EOF; unterminated {...} block!");
  }
  if (tk(S) != '}') osk_log_error(S, "Expected new statement or closing '}'.");
  ctx->flags &= ~CF_INBLOCK;
  // A break out of a named block that is no loop body lands at its end;
  // loop bodies leave their breaks to the loop.
  if (!function_body && !(ctx->flags & CF_BREAKABLE)) osk_c_patch_marks(S, &ctx->break_marks, here(S));
  // With CF_CALLERCLOSES the loop or if that owns the block pops its context after adding its own
  // jumps; otherwise cleanup is emitted here, the context popped and named breaks patched to after
  // it.
  if (!function_body && !(flags & CF_CALLERCLOSES)) {
    osk_c_clean_if_needed(S, ctx);
    // A `break` naming this block lands after it; the jump cleaned already.
    OSK_codemark* breaks = ctx->break_marks;
    ctx->break_marks = nullptr;
    osk_c_pop(S);
    osk_c_patch_marks(S, &breaks, here(S));
  }
  // Steps over the closing '}'.
  lex(S);
  return P_BLOCK;
}

// A construct's body is a braced block or a single statement; a single statement gets a plain
// "__condstat" context with the same flags, so breaks, continues and cleanup work as they would in
// braces.
int osk_p_conditional(OSK_state* S, uint32_t flags, const char* missing) {
  if (osk_p_block(S, flags) == P_BLOCK) return P_BLOCK;
  osk_c_push(S, CTX_PLAIN | flags, "__condstat");
  int r = osk_p_statement(S);
  if (r == P_NOTHING || r == 0) osk_log_error(S, "%s", missing);
  // Unless the caller closes it, the statement's context emits its cleanup and is popped here.
  if (!(flags & CF_CALLERCLOSES)) {
    osk_c_clean_if_needed(S, S->context);
    pop(S);
  }
  return P_STATEMENT;
}

// ---------------------------------------------------------------------------
// Loops

// Ends a loop body: releases what the body initialised (also for a body
// without braces: every iteration initialises them again), patches continue
// jumps to here and, for a while loop, jumps back. The body's break jumps
// are handed over to the loop, which patches them once its end is known.
static void end_loop_body(OSK_state* S, int32_t back_to, bool jump_back, OSK_pending_marks* breaks) {
  OSK_context* body = S->context;
  // Cleans down to the number of variables initialised in the loop's parent, so everything the
  // body initialised is released.
  osk_c_clean_to(S, osk_c_count_initialised(S, body->parent));
  osk_c_patch_marks(S, &body->continue_marks, here(S));
  if (jump_back) {
    int32_t j = osk_emit(coder(S), OP::JUMP, 0);
    osk_setjump(coder(S), j, back_to);
  }
  breaks->list = body->break_marks;
  body->break_marks = nullptr;
}

static void statement_while(OSK_state* S) {
  int32_t start = here(S);
  lex(S);
  OSK_arglist* cond = one_value(S, "Test expression does not generate a result!", "Expected a test expression!");
  OSK_manip* m = osk_al_get(cond, 0);
  int coverage = 1;
  int32_t exit_jump = -1;
  // A constant condition emits no test: a true one such as "while 1" gives coverage 2 and no exit
  // jump, a false one jumps over the body with coverage 0; any other condition uses JUMPZ with
  // coverage 1.
  if (m->kind == M_CONSTANT) {
    if (constant_truth(m->value)) {
      coverage = 2;
    } else {
      coverage = 0;
      exit_jump = osk_emit(coder(S), OP::JUMP, 0);
    }
  } else {
    exit_jump = jump_on(S, cond, OP::JUMPZ);
  }
  osk_al_free(cond);
  osk_p_conditional(S, CF_CONDITIONAL | CF_BREAKABLE | CF_CONTINUABLE | CF_CALLERCLOSES,
                    "Expected loop body statement!");
  OSK_pending_marks breaks(S);
  end_loop_body(S, start, true, &breaks);
  // The body's context is popped before the exit position is taken; the exit jump and all breaks
  // land there.
  osk_c_pop(S);
  int32_t exit = here(S);
  osk_setjump(coder(S), exit_jump, exit);
  osk_c_patch_marks(S, &breaks.list, exit);
  osk_c_merge_branches(S, S->context, coverage);
  rescope(S);
}

static void statement_do(OSK_state* S) {
  int32_t start = here(S);
  lex(S);
  osk_p_conditional(S, CF_CONDITIONAL | CF_BREAKABLE | CF_CONTINUABLE | CF_CALLERCLOSES,
                    "Expected loop body statement!");
  OSK_pending_marks breaks(S);
  end_loop_body(S, start, false, &breaks);
  // The condition is evaluated outside the body, whose variables are gone.
  osk_c_pop(S);
  rescope(S);
  int t = tk(S);
  if (t != TK_WHILE && t != TK_UNTIL) osk_log_error(S, "Expected 'until' or 'while'!");
  lex(S);
  OSK_arglist* cond = one_value(S, "Test expression does not generate a result!", "Expected a test expression!");
  // "while" jumps back on a non-zero condition, "until" on zero, so "do {...} until x;" repeats
  // while x is 0.
  int32_t j = jump_on(S, cond, t == TK_WHILE ? OP::JUMPNZ : OP::JUMPZ);
  osk_setjump(coder(S), j, start);
  osk_al_free(cond);
  osk_c_patch_marks(S, &breaks.list, here(S));
  osk_c_merge_branches(S, S->context, 1);
}

static void statement_for(OSK_state* S) {
  // An outer block context holds any variable made in the header, so its scope ends with the loop.
  osk_c_push(S, CTX_BLOCK, nullptr);
  OSK_context* forstat = S->context;
  lex(S);
  OSK_arglist* targets = osk_al_new(S);
  osk_p_expression_list(S, targets, false, "expression");
  if (targets->count == 0) osk_log_error(S, "No iterator variable!");
  OSK_manip* it = osk_al_get(targets, 0);
  // The iterator must be exactly one stack variable of the current function (level 0).
  if (targets->count != 1 || it->kind != M_STACKVAR || it->level != 0) {
    osk_log_error(S, "Iterator variable must be a local variable!");
  }
  osk_p_expect(S, '=', nullptr);
  OSK_arglist* params = osk_al_new(S);
  if (osk_p_expression_list(S, params, true, "expression") != P_VALUES)
    osk_log_error(S, "Expected iteration parameters!");
  // "for i = 1, 10" or "for i = 1, 10, 2": start, end and an optional step, which defaults to 1
  // through LDI.
  if (params->count < 2 || params->count > 3) osk_log_error(S, "'for' needs 2 or 3 parameters!");
  OSK_coder* c = coder(S);
  // The start value goes into the iterator's register; end and step go into temporaries E and St
  // that stay allocated until the loop's exit.
  osk_m_copy(osk_al_get(params, 0), it);
  int E = osk_alloc_registers(c, 1, REG_TEMP);
  osk_m_read(osk_al_get(params, 1), E);
  int St = osk_alloc_registers(c, 1, REG_TEMP);
  if (params->count == 3) osk_m_read(osk_al_get(params, 2), St);
  else osk_emit(c, OP::LDI, St, 1);
  osk_al_free(params);
  int counter = it->reg;
  // PRELOOP's jump target is filled in with the exit once the loop's end is known.
  int32_t pre = osk_emit(c, OP::PRELOOP, counter, St, E, 0);
  int32_t body_start = here(S);
  osk_p_conditional(S, CF_CONDITIONAL | CF_BREAKABLE | CF_CONTINUABLE | CF_REPEATABLE | CF_CALLERCLOSES,
                    "Expected loop body statement!");
  OSK_pending_marks breaks(S);
  end_loop_body(S, body_start, false, &breaks);
  // LOOP after the body jumps back to the body's start.
  int32_t loop = osk_emit(c, OP::LOOP, counter, St, E, 0);
  osk_setjump(c, loop, body_start);
  osk_c_pop(S);
  int32_t exit = here(S);
  osk_setjump(c, pre, exit);
  osk_free_registers(c, E, 1);
  osk_free_registers(c, St, 1);
  osk_c_patch_marks(S, &breaks.list, exit);
  osk_c_merge_branches(S, S->context, 1);
  osk_al_free(targets);
  osk_c_clean_if_needed(S, forstat);
  pop(S);
}

// ---------------------------------------------------------------------------
// if and switch

static void statement_if(OSK_state* S) {
  lex(S);
  OSK_arglist* cond = one_value(S, "Test expression does not generate a result!", "Expected an expression!");
  // JUMPZ skips the true branch when the condition is zero.
  int32_t jz = jump_on(S, cond, OP::JUMPZ);
  osk_al_free(cond);
  osk_p_conditional(S, CF_CONDITIONAL | CF_CALLERCLOSES, "Expected 'true' condition statement!");
  // The true branch's cleanup comes before any jump over the else part, so both paths leave that
  // branch with its variables released.
  osk_c_clean_if_needed(S, S->context);
  // The token after the true branch was read in its scope, so the else test and the JUMP over the
  // else part come before the branch context is popped.
  bool has_else = tk(S) == TK_ELSE;
  int32_t jover = has_else ? osk_emit(coder(S), OP::JUMP, 0) : -1;
  pop(S);
  // The false jump lands after that JUMP: at the else part, or just after the if when there is
  // none.
  osk_setjump(coder(S), jz, here(S));
  if (has_else && tk(S) == TK_ELSE) {
    lex(S);
    osk_p_conditional(S, CF_CONDITIONAL, "Expected 'false' condition statement!");
    osk_setjump(coder(S), jover, here(S));
  } else if (has_else) {
    // The else keyword was a name in the branch's scope; nothing follows.
    osk_setjump(coder(S), jover, here(S));
  }
  // Coverage is 2 with an else, both paths having run a branch, and 1 without.
  osk_c_merge_branches(S, S->context, has_else ? 2 : 1);
  osk_c_check_initialised(S);
}

static void statement_switch(OSK_state* S) {
  OSK_context* outer = S->context;
  // A plain conditional context whose hook is its parent is what a brace-less case body looks like
  // inside a switch, whose own context's hook is itself.
  if (outer->type == CTX_PLAIN && outer->hook && outer->hook == outer->parent && (outer->flags & CF_CONDITIONAL)) {
    osk_log_error(S, "'switch' directly inside 'case' not allowed! Please enclose in braces. ('{...}')");
  }
  osk_c_push(S, CTX_PLAIN, "__switchstat");
  OSK_context* sw = S->context;
  sw->hook = sw;
  OSK_coder* c = coder(S);
  // The jump table becomes a constant of the function; the constant table keeps it after the local
  // reference is released.
  OSK_table* table = osk_table_new(S->vm);
  if (!table) osk_log_internal(S, "Could not construct switch() jump table!");
  OSK_value tv = osk_objref(table);
  int32_t k = -1;
  bool ok = osk_protect(S, [&] { k = osk_add_constant(c, &tv); });
  osk_object_release(table);
  if (!ok) osk_log_internal(S, "Could not construct switch() jump table!");
  lex(S);
  OSK_arglist* value = one_value(S, "Switch expression does not generate a result!", "Expected an expression!");
  bool temp;
  OSK_manip* vm = osk_al_get(value, 0);
  int r = osk_m_fetch(vm, &temp);
  // SWITCH looks the value up in table k; its own target, 0 for now, is set to where matching
  // stops, after the last case.
  int32_t sw_pos = osk_emit(c, OP::SWITCH, r, k, 0);
  osk_m_unfetch(vm, r, temp);
  osk_al_free(value);
  OSK_codemark* ends = nullptr;
  // Each case body ends with a JUMP recorded as a break mark of the switch context, so it is
  // patched to the switch's end together with any explicit break.
  auto record_end = [&]() {
    int32_t j = osk_emit(c, OP::JUMP, 0);
    if (j < 0) return;
    auto* m = static_cast<OSK_codemark*>(osk_calloc(S->vm, sizeof(OSK_codemark)));
    if (!m) osk_log_internal(S, "Could not create codemark for 'break' jump!");
    m->position = j;
    m->reach = 2;
    m->next = sw->break_marks;
    if (sw->break_marks) sw->break_marks->prev = m;
    sw->break_marks = m;
  };
  (void)ends;
  while (tk(S) == TK_CASE) {
    lex(S);
    OSK_arglist* values = osk_al_new(S);
    if (osk_p_expression_list(S, values, true, "expression") != P_VALUES) osk_log_error(S, "Expected case value(s)!");
    int32_t body = here(S);
    // The table maps each case value to its body's position: "case 1, 2:" maps both values to one
    // body.
    OSK_value pos = osk_int(body);
    for (OSK_manip* m = values->first; m; m = m->next) {
      if (m->kind != M_CONSTANT) osk_log_error(S, "Case value must be a constant!");
      OSK_value probe{};
      if (osk_table_get(table, &m->value, &probe) == XNONE) {
        const char* d = osk_value_dump(S->vm, &m->value);
        // The dump is copied into a fixed buffer so it can be freed before the error is logged.
        char text[OSK_SBUF_SIZE];
        snprintf(text, sizeof text, "%s", d);
        osk_sfree(S, d);
        osk_log_error(S, "Case value '%s' already handled in switch!", text);
      }
      if (osk_table_set(table, &m->value, &pos) != XNONE) {
        const char* d = osk_value_dump(S->vm, &m->value);
        char text[OSK_SBUF_SIZE];
        snprintf(text, sizeof text, "%s", d);
        osk_sfree(S, d);
        osk_log_internal(S, "Could not add case value '%s' to switch jump table!", text);
      }
    }
    osk_al_free(values);
    osk_p_conditional(S, CF_CONDITIONAL | CF_CALLERCLOSES, "Expected 'case' body statement!");
    osk_c_clean_if_needed(S, S->context);
    record_end();
    pop(S);
  }
  // When no case matches, SWITCH's own jump lands at the default body or, without one, after the
  // switch.
  osk_setjump(c, sw_pos, here(S));
  bool has_default = false;
  if (tk(S) == TK_DEFAULT) {
    has_default = true;
    lex(S);
    // The default body closes its own context and falls through to the end with no jump.
    osk_p_conditional(S, CF_CONDITIONAL, "Expected 'default' catch statement!");
    if (tk(S) == TK_CASE) osk_log_error(S, "Misplaced 'case'! ('default' must come last in a 'switch'.)");
  }
  // The switch context merges with coverage 2 only when there is a default, then case ends and
  // breaks are patched to here; the outer context merges with 2.
  osk_c_merge_branches(S, sw, has_default ? 2 : 1);
  osk_c_patch_marks(S, &sw->break_marks, here(S));
  pop(S);
  osk_c_merge_branches(S, S->context, 2);
}

// ---------------------------------------------------------------------------
// Exception constructs

// Compiles a try, except or untry body as a function of its own; answers
// the function's index in the constant table.
static int32_t construct_function(OSK_state* S, const char* prefix, uint32_t ctxflags, const char* missing) {
  // The name comes from the prefix, as in "__try"; the function is flagged OSK_FBLOCK, so returns
  // inside use RETX or RETXR and the result flag comes from the enclosing function.
  char name[OSK_SBUF_SIZE];
  char* u = osk_unique_name(S->vm, prefix);
  snprintf(name, sizeof name, "%s", u);
  osk_sfree(S, u);
  osk_c_push(S, CTX_FUNCTION | ctxflags, name);
  osk_p_begin_function(S, name, nullptr, nullptr, OSK_FBLOCK, name);
  OSK_coder* c = coder(S);
  OSK_function* f = c->function;
  if (ctxflags & CF_HANDLER) {
    // Register 0 holds the exception value and sits first in the cleanup
    // table: it counts as a variable initialised from the start.
    osk_alloc_register_at(c, 0, REG_VAR);
    S->context->cevlists->e[0] = 2;
  }
  // With CF_EMPTYHANDLER no source is read and the function is only the RETURN below.
  if (!(ctxflags & CF_EMPTYHANDLER)) {
    if (osk_p_block(S, CTX_FUNCTION) != P_BLOCK) {
      int r = osk_p_statement(S);
      if (r == P_NOTHING || r == 0) osk_log_error(S, "%s", missing);
    }
  }
  // Falling off the end leaves the block, not the enclosing function.
  osk_emit(c, OP::RETURN);
  // The module's list of functions keeps f alive.
  OSK_value fv = osk_objref(f);
  // The context is popped before the constant is added, so the constant goes into the enclosing
  // function's coder.
  osk_c_pop(S);
  int32_t k = osk_add_constant(coder(S), &fv);
  rescope(S);
  return k;
}

static void statement_try(OSK_state* S) {
  lex(S);
  int32_t body = construct_function(S, "__try", 0, "Expected 'try' block!");
  int32_t handler;
  // With no except block an empty handler is still compiled, so TRY always gets a handler index;
  // failing to compile it is an internal error.
  if (tk(S) == TK_EXCEPT) {
    lex(S);
    handler = construct_function(S, "__except", CF_HANDLER, "Expected 'except' block!");
  } else {
    handler = -1;
    if (!osk_protect(S, [&] { handler = construct_function(S, "__except", CF_HANDLER | CF_EMPTYHANDLER, nullptr); })) {
      osk_log_internal(S, "Could not compile dummy 'except' block!");
    }
  }
  // TRY takes the constant indices of the handler and the body.
  osk_emit(coder(S), OP::TRY, handler, body);
  osk_c_merge_branches(S, S->context, 2);
}

static void statement_untry(OSK_state* S) {
  lex(S);
  int32_t body = construct_function(S, "__untry", 0, "Expected 'untry' block!");
  osk_emit(coder(S), OP::UNTRY, body);
  osk_c_merge_branches(S, S->context, 2);
}

// ---------------------------------------------------------------------------
// Simple statements

static bool in_construct(OSK_state* S) {
  // True inside try, except or untry block functions, which return through the RETX forms.
  OSK_function* f = osk_p_function(S);
  return f && (f->flags & OSK_FBLOCK);
}

static void statement_return(OSK_state* S) {
  osk_c_check_initialised(S);
  lex(S);
  OSK_function* f = osk_p_function(S);
  OSK_coder* c = coder(S);
  bool returns = f && (f->flags & OSK_FRESULT);
  OSK_arglist* l = osk_al_new(S);
  // A ';' right after return means no value, with no expression list parsed.
  int r = tk(S) == ';' ? P_NOTHING : osk_p_expression_list(S, l, true, "expression");
  // A function with a result must return exactly one value: "return;" there gives "Function must
  // return a value!".
  if (returns) {
    if (r == P_NOVALUE) osk_log_error(S, "Return value evaluates to nothing!");
    if (r == P_NOTHING) {
      if (tk(S) == ';') osk_log_error(S, "Function must return a value!");
      osk_log_error(S, "Return value expression syntax error!");
    }
    if (l->count > 1) osk_log_error(S, "Function can only return one value!");
    bool temp;
    OSK_manip* m = osk_al_get(l, 0);
    int reg = osk_m_fetch(m, &temp);
    osk_emit(c, in_construct(S) ? OP::RETXR : OP::RETURNR, reg);
    osk_m_unfetch(m, reg, temp);
    osk_c_set_returned(S);
    osk_al_free(l);
    osk_p_expect(S, ';', "Expected ';' after 'return' statement!");
  } else {
    // A procedure may return nothing; any value is an error.
    if (r != P_NOTHING) osk_log_error(S, "A procedure cannot return a value!");
    osk_emit(c, in_construct(S) ? OP::RETX : OP::RETURN);
    osk_al_free(l);
    osk_p_expect(S, ';', "Expected ';' after procedure return statement.");
  }
  osk_c_set_ended(S);
}

static void statement_throw(OSK_state* S) {
  lex(S);
  OSK_arglist* l = osk_al_new(S);
  // A throw needs exactly one value, and the path is marked ended and returned, as a return with a
  // value is.
  int r = osk_p_expression_list(S, l, true, "expression");
  if (r != P_VALUES || l->count != 1) osk_log_error(S, "Expected exception value!");
  bool temp;
  OSK_manip* m = osk_al_get(l, 0);
  int reg = osk_m_fetch(m, &temp);
  osk_emit(coder(S), OP::THROW, reg);
  osk_m_unfetch(m, reg, temp);
  osk_al_free(l);
  osk_c_set_ended(S);
  osk_c_set_returned(S);
  osk_p_expect(S, ';', nullptr);
}

static void statement_jump(OSK_state* S, int kind) {
  // kind indexes this table, so JUMP_BREAK, JUMP_CONTINUE and JUMP_REPEAT must be 0, 1 and 2.
  static const char* const kMissing[3] = {"Missing ';' after 'break' statement!",
                                          "Missing ';' after 'continue' statement!",
                                          "Missing ';' after 'repeate' statement!"};
  lex(S);
  OSK_symbol* body = nullptr;
  // An optional block label, such as a named block's name, picks the target of the jump.
  if (tk(S) == TK_SYM_BODY) {
    body = osk_tok(S).symbol;
    lex(S);
  }
  osk_c_jump(S, kind, body);
  osk_p_expect(S, ';', kMissing[kind]);
}

static void statement_constant(OSK_state* S, bool exported) {
  lex(S);
  if (tk(S) != TK_NEWSYM) osk_log_error(S, "Expected constant name!");
  std::string name = osk_tok(S).text;
  lex(S);
  osk_p_expect(S, '=', nullptr);
  OSK_arglist* l = osk_al_new(S);
  int r = osk_p_expression_list(S, l, true, "expression");
  if (r == P_NOTHING) osk_log_error(S, "Expected constant expression!");
  if (r == P_NOVALUE) osk_log_error(S, "Expression does not generate a value!");
  if (l->count > 1) osk_log_error(S, "Too many arguments!(Got %d; expected at most %d)", l->count, 1);
  OSK_manip* m = osk_al_get(l, 0);
  // The value must be known at compile time, as in "constant N = 16;".
  if (m->kind != M_CONSTANT) osk_log_error(S, "Cannot evaluate constant value of expression!");
  OSK_symbol* sym = nullptr;
  if (!osk_protect(S, [&] { sym = osk_s_make(S, S->context->symtab, name.c_str(), SYM_CONSTANT); })) {
    osk_log_system(S, "Could not create symbol for constant!");
  }
  // The value is stored in the symbol and osk_value_moved is told of its place there.
  osk_m_get_constant(m, &sym->constant);
  osk_value_moved(&sym->constant);
  // An exported constant is also stored in the module's exports under its name; osk_s_add_exports
  // makes it a constant of each importer.
  if (exported) {
    OSK_module* mod = S->context->module;
    int code = XNONE;
    if (!mod || !osk_protect(S, [&] { code = osk_store_named(mod->exports, name.c_str(), &m->value); }) || code) {
      osk_log_internal(S, "Could not add '%s' to exports!", name.c_str());
    }
  }
  osk_al_free(l);
  osk_p_expect(S, ';', "Missing ';' after constant declaration statement!");
}

static void statement_include_import(OSK_state* S, bool import, bool forward) {
  lex(S);
  // Handles comma-separated string literals, as in import "a", "b";, each in turn, followed by one
  // ';'.
  for (;;) {
    if (tk(S) != TK_STRING) osk_log_error(S, "Expected a string literal.");
    if (import) osk_p_import(S, forward);
    else osk_p_include(S);
    if (tk(S) != ',') break;
    lex(S);
  }
  osk_p_expect(S, ';', import ? "Missing ';' after 'import' statement!" : "Missing ';' after 'include' statement!");
}

// ---------------------------------------------------------------------------
// Expression statements and assignments

static int statement_expression(OSK_state* S) {
  OSK_arglist* targets = osk_al_new(S);
  int r = osk_p_expression_list(S, targets, false, "expression");
  // Nothing parsed answers P_NOTHING, so the caller can stop, as at '}'.
  if (r == P_NOTHING && targets->count == 0) {
    osk_al_free(targets);
    return P_NOTHING;
  }
  int t = tk(S);
  // A plain expression statement such as "f(x);" ends here; its values are discarded.
  if (t == ';') {
    osk_al_free(targets);
    lex(S);
    return P_STATEMENT;
  }
  if (S->lexer->slot[1].token == '}') {
    // The list ended with a function definition.
    osk_al_free(targets);
    return P_STATEMENT;
  }
  const char* what;
  int op;
  bool inplace = false;
  // Shorthand and in-place operations need the operator's binary form ("~="
  // is the unary '~' followed by '=').
  auto binary_code = [&]() {
    OSK_symbol* sym = osk_tok(S).symbol;
    if (!sym->op || !(sym->op->flags & OSK_OP_HASBINARY)) {
      osk_log_error(S, "No binary version of operator '%s' available!", sym->name ? sym->name->data : "<unnamed>");
    }
    return sym->op->binop;
  };
  // A target followed by '.' and an operator, as in "a .+ b;", is an in-place operation using the
  // operator's binary form.
  if (t == '.') {
    int n = lex(S);
    if (n != TK_SYM_OPERATOR && n != TK_SYM_IPOPERATOR) osk_log_error(S, "Expected operator for inplace operation!");
    what = "inplace operation";
    op = binary_code();
    inplace = true;
  } else if (t == '=') {
    what = "assignment";
    op = OPR::ASSIGN;
  } else if (t == TK_WEAKASSIGN) {
    what = "weak assignment";
    op = OPR::WKASSN;
  } else if (t == TK_SYM_IPOPERATOR) {
    what = "shorthand operation";
    op = binary_code();
  } else {
    // With no operator, a variable, static or index target suggests a lost '=', anything else a
    // call.
    OSK_manip* first = targets->count ? osk_al_get(targets, 0) : nullptr;
    if (first && (first->kind == M_STATIC || first->kind == M_STACKVAR || first->kind == M_INDEX)) {
      osk_log_error(S, "Expected '=' or ';'!");
    }
    osk_log_error(S, "Expected ';' or '('!");
  }
  lex(S);
  OSK_arglist* sources = osk_al_new(S);
  int sr = osk_p_expression_list(S, sources, true, "expression");
  int nt = targets->count;
  int ns = sources->count;
  if (nt == 0) osk_log_error(S, "No target operand for %s!", what);
  if (sr == P_NOTHING) osk_log_error(S, "Expected an expression!");
  if (sr == P_NOVALUE) osk_log_error(S, "Expression does not generate a value!");
  if (ns == 0) osk_log_error(S, "No source operand for %s!", what);
  // Either side may hold one operand; otherwise the counts must match. "a, b = 0;" sets both, and
  // "a += 1, 2;" applies both sources to a in turn.
  if (nt > 1 && ns > 1 && nt != ns) {
    if (ns < nt) osk_log_error(S, "Too few sources in multiple %s!", what);
    osk_log_error(S, "Too many sources in multiple %s!", what);
  }
  // Assignments may not have more sources than targets: "a = 1, 2;" is refused.
  if ((op == OPR::ASSIGN || op == OPR::WKASSN) && !inplace && ns > nt) {
    osk_log_error(S, "Multiple assignment with fewer targets than sources!");
  }
  OSK_arglist* held = sources;
  // Every source is read into a constant, a register or a temporary first, so no target write can
  // change a later source.
  if (nt > 1 && ns > 1 && !inplace) {
    // Every source is read before any target is written: a, b = b, a swaps.
    held = osk_al_new(S);
    for (OSK_manip* m = sources->first; m; m = m->next) {
      if (m->kind == M_CONSTANT) {
        osk_m_constant(held, &m->value);
      } else if (m->kind == M_REGISTER || m->kind == M_RESULT) {
        osk_m_result(held, m->reg);
      } else {
        OSK_manip* t = osk_m_temporary(held);
        osk_m_read(m, t->reg);
      }
    }
  }
  int n = nt > ns ? nt : ns;
  OSK_manip* target = targets->first;
  OSK_manip* source = held->first;
  // n is the larger count; a side with one operand keeps pointing at it while the other side
  // advances.
  for (int i = 0; i < n; i++) {
    if (inplace) osk_m_inplace(source, op, target);
    else osk_m_ipop(source, op, target);
    if (nt > 1) target = target->next;
    if (ns > 1) source = source->next;
  }
  if (held != sources) osk_al_free(held);
  osk_al_free(sources);
  osk_al_free(targets);
  char message[96];
  snprintf(message, sizeof message, "Missing ';' after %s statement!", what);
  osk_p_expect(S, ';', message);
  return P_STATEMENT;
}

// ---------------------------------------------------------------------------
// Statements

int osk_p_statement(OSK_state* S) {
  OSK_nest nest(S);
  // Each statement starts with no qualifiers set.
  S->qualifiers = 0;
  switch (tk(S)) {
    case TK_EOF:
    // 0 means end of input.
    case TK_END: return 0;
    case ';': lex(S); return P_STATEMENT;
    case TK_INCLUDE: statement_include_import(S, false, false); return P_STATEMENT;
    case TK_IMPORT: statement_include_import(S, true, false); return P_STATEMENT;
    case TK_EXPORT: {
      // export starts an export import or an exported constant; otherwise the token is put back
      // and the statement is parsed as an expression statement starting with export.
      int next = lex(S);
      if (next == TK_IMPORT) {
        statement_include_import(S, true, true);
        return P_STATEMENT;
      }
      if (next == TK_CONSTANT) {
        statement_constant(S, true);
        return P_STATEMENT;
      }
      osk_unlex(S);
      return statement_expression(S);
    }
    case TK_CONSTANT: statement_constant(S, false); return P_STATEMENT;
    case TK_THROW: statement_throw(S); return P_STATEMENT;
    case TK_RETRY: {
      // retry is only allowed inside a handler function's context; it emits RETRY and ends the
      // current path.
      OSK_context* fn = osk_c_function(S->context);
      if (!fn || !(fn->flags & CF_HANDLER)) osk_log_error(S, "'retry' used outside 'except' block!");
      osk_emit(coder(S), OP::RETRY);
      osk_c_set_ended(S);
      lex(S);
      osk_p_expect(S, ';', nullptr);
      return P_STATEMENT;
    }
    case TK_IF: statement_if(S); return P_STATEMENT;
    case TK_WHILE: statement_while(S); return P_STATEMENT;
    case TK_DO: statement_do(S); return P_STATEMENT;
    case TK_FOR: statement_for(S); return P_STATEMENT;
    case TK_SWITCH: statement_switch(S); return P_STATEMENT;
    case TK_BREAK: statement_jump(S, JUMP_BREAK); return P_STATEMENT;
    case TK_CONTINUE: statement_jump(S, JUMP_CONTINUE); return P_STATEMENT;
    case TK_REPEAT: statement_jump(S, JUMP_REPEAT); return P_STATEMENT;
    case TK_RETURN: statement_return(S); return P_STATEMENT;
    case TK_TRY: statement_try(S); return P_STATEMENT;
    case TK_UNTRY: statement_untry(S); return P_STATEMENT;
    case TK_SYM_CLASS:
      // A module declaration is only read as a module's first statement in compile_body; here it
      // is an error, while other class names start expressions.
      if (osk_class_typeid(osk_tok(S).symbol->object) == CMODULE)
        osk_log_error(S, "Cannot declare a module within a module!");
      return statement_expression(S);
    default: return statement_expression(S);
  }
}
