// The top of the compiler: a loaded module becomes function objects (its
// top-level statements become __init_module), function headers and bodies
// become function objects, include compiles another file in place and import
// brings in another module's exports.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "internal.h"

// Thin wrappers: lex reads the next token with the given lexer flags and answers its code, while
// tk answers the current token's code without moving on.
static int lex(OSK_state* S, int flags = 0) { return osk_lex(S, flags); }
static int tk(OSK_state* S) { return osk_tk(S); }
// Gives a printable name for messages, falling back to "<unnamed>" when the symbol or its name
// string is null.
static const char* name_of(const OSK_symbol* s) { return s && s->name ? s->name->data : "<unnamed>"; }

// The built-in library and the native modules serve every script under
// their names for the life of the runtime. The module table keeps the
// latest module of a name, so a script declaring one of them would be what
// every later import of that name gets.
static bool is_builtin_module_name(OSK_state* S, const char* name) {
  OSK_value v{};
  // Any failed step answers false: no module table, no entry of this name, or an entry that is not
  // an object.
  if (!S->module_table || osk_table_get_named(S->module_table, name, &v) != XNONE || !osk_is_object(&v)) return false;
  const auto* m = static_cast<const OSK_module*>(v.object);
  // A module counts as built-in when it is the built-in library object itself or has no source
  // text, which is how a native module differs here from a compiled script.
  return m->classid == CMODULE && (m == S->bil_module || !m->source);
}

// ---------------------------------------------------------------------------
// Exports into a scope

int osk_s_add_exports(OSK_state* S, OSK_symbol* scope, OSK_object* mo) {
  // A null or non-module object answers -1 without touching the scope; 0 means the export table
  // was walked.
  if (!mo || mo->classid != CMODULE) return -1;
  auto* m = static_cast<OSK_module*>(mo);
  // The string is made only to compare pointers with the export keys below, so the skip relies on
  // equal names being one pooled string object.
  OSK_string* init = osk_string_new(S->vm, "__init_module");
  if (!init) osk_log_system(S, "Could not create \"__init_module\" string!");
  osk_object_release(init);  // pooled: the module's export key keeps it alive
  OSK_table* t = m->exports;
  // Entries are visited by position up to the table's length, and a null entry ends the walk
  // early.
  for (int32_t i = 0; t && i < t->length; i++) {
    OSK_tentry* e = osk_table_entry_at(t, i);
    if (!e) break;
    if (!osk_is_object(&e->key) || e->key.object->classid != CSTRING) {
      osk_log_internal(S, "osk_s_add_exports() got a table item with a non-string name!");
    }
    auto* name = static_cast<OSK_string*>(e->key.object);
    // Every compiled module stores its initialiser in its exports (see export_functions), but it
    // gets no name in the importing scope.
    if (name == init) continue;
    // Only function symbols are checked, so a name already held by a constant or class in the
    // scope is not reported as a clash here.
    if (osk_s_find_child_named(scope, name, SYM_FUNCTION)) {
      osk_log_error(S, "[ST] Export '%s' from module \"%s\" (\"%s\")  causes a conflict!", name->data,
                    osk_module_name(mo), osk_module_filename(mo));
    }
    OSK_value v = e->value;
    // Non-object values such as numbers or nil get -1, so they fall to the constant branch below.
    int cls = osk_is_object(&v) ? static_cast<int>(v.object->classid) : -1;
    if (cls == CCLASS || cls == CFUNCTION) {
      // Classes and functions become symbols of the matching kind; each symbol holds its own
      // reference, taken by the retain that follows.
      OSK_symbol* sym = osk_s_make_named(S, scope, name, cls == CCLASS ? SYM_CLASS : SYM_FUNCTION);
      osk_object_retain(v.object);
      sym->object = v.object;
    } else {
      OSK_symbol* sym = osk_s_make_named(S, scope, name, SYM_CONSTANT);
      // A weak reference is copied field by field and registered as a fresh weak slot, with index
      // -1, rather than going through osk_value_copy like every other value.
      if (v.type == OSK_TWEAKREF) {
        sym->constant = v;
        sym->constant.index = -1;
        osk_weak_register(&sym->constant);
      } else {
        osk_value_copy(&sym->constant, &v);
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Functions

void osk_p_begin_function(OSK_state* S, const char* name, OSK_arglist* list, OSK_symbol* existing, uint16_t flags,
                          const char* unique) {
  OSK_context* ctx = S->context;
  // enclosing is the function whose coder is open in the current context, or null when none is
  // open yet, as before __init_module begins.
  OSK_function* enclosing = ctx->coder ? ctx->coder->function : nullptr;
  OSK_function* f;
  // An existing symbol's function is reused as it is; its flags, enclosing link and name are left
  // alone further down.
  if (existing) {
    f = static_cast<OSK_function*>(existing->object);
  } else {
    f = osk_function_make(S->vm);
    if (!f) osk_log_internal(S, "FUNCTION constructor returned %s instance!", "<nil>");
    // A new function joins the enclosing function's module when there is one, otherwise the
    // context's module, so nested functions stay with their parent's module.
    OSK_module* m = ctx->module;
    if (enclosing) m = enclosing->module;
    f->module = m;
    // The module's function list holds the function's reference from here on; if adding fails,
    // that reference is dropped before the internal error is logged.
    if (!m || osk_module_add_function(m, f) != XNONE) {
      osk_object_release(f);
      osk_log_internal(S, "Could not add object to module 'objects' list!");
    }
  }
  uint16_t fl = flags;
  // The export qualifier of the current statement is folded in here; osk_p_function_declaration
  // checks qualifiers again and clears them.
  if (S->qualifiers & Q_EXPORT) fl |= OSK_FEXPORTED;
  // A block function made for try, except or untry takes over whether its enclosing function
  // returns a result, so a return inside the block is checked against the enclosing function.
  if ((flags & OSK_FBLOCK) && enclosing) fl |= enclosing->flags & OSK_FRESULT;
  if (!existing) {
    f->flags = fl;
    f->enclosing = enclosing;
  }
  // CF_OWNSCODER records that this context opened the coder; the declaration path clears it before
  // closing the coder by hand.
  ctx->coder = osk_coder_open(S, f);
  ctx->flags |= CF_OWNSCODER;
  OSK_symbol* sym = ctx->symtab;
  // The context's symbol gets the function as its object only if it has none yet, and holds its
  // own reference to it.
  if (!sym->object) {
    osk_object_retain(f);
    sym->object = f;
  }
  if (!existing) {
    // A unique name, such as one made from "__anonymous_function", keeps anonymous and block
    // functions from colliding; otherwise the given name is used.
    const char* n = unique ? unique : name;
    // The rename runs under protection, so any failure inside it is reported as one system error.
    if (!osk_protect(S, [&] { osk_s_rename(S, sym, n); })) osk_log_system(S, "Could not rename function!");
    // The function shares its name string with its symbol, releasing any name it held before.
    if (f->name) osk_object_release(f->name);
    osk_object_retain(sym->name);
    f->name = sym->name;
  }
  // When a definition appears inside an expression, the function object is appended to the
  // argument list as a constant, so the definition can be used as a value.
  if (list) osk_m_constant_object(list, f);
}

enum ArgList { ARGS_REQUIRED, ARGS_OPTIONAL, ARGS_TUPLE };

// Reads names up to the close character and makes each one a variable of varkind in the function's
// scope; index -1 leaves it unnumbered until finalise_arguments runs.
static void argument_names(OSK_state* S, int close, int varkind) {
  OSK_symbol* scope = S->context->symtab;
  lex(S, LEX_LOCALNAMES | LEX_NOOPERATORS);
  // An empty list such as "()" returns at once, with no arguments made.
  if (tk(S) == close) return;
  for (;;) {
    int t = tk(S);
    // A token that is not a new name is rejected: a class name as a typed argument, a second
    // argument of the same name, any other symbol by its kind, and anything else with a general
    // message.
    if (t == TK_SYM_CLASS) osk_log_error(S, "Typed arguments not yet implemented!");
    if (t != TK_NEWSYM) {
      if (t == TK_SYM_VARIABLE) {
        OSK_symbol* s = osk_tok(S).symbol;
        if (s->var.varkind >= VAR_ARGUMENT) {
          osk_log_error(S, "There already is a result or argument named '%s'!", name_of(s));
        }
      }
      if (osk_tok(S).value_type == VT_SYMBOL) {
        OSK_symbol* s = osk_tok(S).symbol;
        osk_log_error(S, "Result/argument name '%s' is taken by %s.", name_of(s), osk_s_kind_text(s));
      }
      osk_log_error(S, "Incorrect result/argument declaration.");
    }
    OSK_symbol* sym = osk_s_make(S, scope, osk_tok(S).text, SYM_VARIABLE);
    sym->var.varkind = varkind;
    sym->var.index = -1;
    lex(S, LEX_NOOPERATORS);
    if (tk(S) == ',') {
      lex(S, LEX_LOCALNAMES | LEX_NOOPERATORS);
      // After a comma another name must follow, so a trailing comma as in "(a, )" is an error.
      if (tk(S) == close) osk_log_error(S, "Incorrect result/argument declaration.");
      continue;
    }
    // Anything but a comma or the close character ends in an error, as in "(a b)".
    if (tk(S) != close) osk_log_error(S, "Expected closing '%c' after argument list.", close);
    return;
  }
}

// Accepts a required list "(...)" first, then at most one of optional "[...]" or tuple "<...>",
// each at most once; "(a, b)[c]" gives two required arguments and one optional.
static void argument_lists(OSK_state* S) {
  bool required = false, optional = false, tuple = false;
  // Lexing without operators lets '<' and '[' arrive as plain characters; the default lexing is
  // restored once the lists end.
  osk_relex(S, LEX_NOOPERATORS);
  for (;;) {
    int t = tk(S);
    if (t != '(' && t != '[' && t != '<') break;
    if (t == '(') {
      if (required) osk_log_error(S, "Required arguments already specified!");
      if (optional || tuple) osk_log_error(S, "Required arguments must come first!");
      required = true;
      argument_names(S, ')', VAR_ARGUMENT);
    } else {
      // Once an optional or tuple list was seen, any further '[' or '<' is an error; the clearer
      // message names the mix of the two kinds.
      if (optional || tuple) {
        if ((optional && t == '<') || (tuple && t == '['))
          osk_log_error(S, "Cannot have both optional and tuple arguments!");
        osk_log_error(S, "Too many argument lists, or illegal combination of argument lists!");
      }
      if (t == '[') {
        optional = true;
        argument_names(S, ']', VAR_OPTARG);
      } else {
        tuple = true;
        argument_names(S, '>', VAR_TUPARG);
      }
    }
    // Steps past the close character so the loop sees whether another list follows.
    lex(S, LEX_NOOPERATORS);
  }
  osk_relex(S, 0);
}

// Numbers the argument symbols in child order, separately per kind, and writes the counts and the
// result flag into f.
static void finalise_arguments(OSK_state* S, OSK_function* f, bool returns) {
  int counts[3] = {0, 0, 0};
  for (OSK_symbol* s = S->context->symtab->first_child; s; s = s->next) {
    if (s->kind != SYM_VARIABLE || s->var.varkind < VAR_ARGUMENT) continue;
    // k is 0, 1 or 2 only because VAR_ARGUMENT, VAR_OPTARG and VAR_TUPARG follow each other in
    // that order, matching the order of reqargs, optargs and tupargs. For "(a, b)[c]": a gets 0, b
    // gets 1 and c gets 0.
    int k = s->var.varkind - VAR_ARGUMENT;
    s->var.index = counts[k]++;
  }
  // The counts are bytes (255 optional arguments mean any number), and an
  // optional argument is read by its number after the required ones, also
  // a byte.
  if (counts[0] > 255) osk_log_error(S, "Too many required arguments! (At most 255.)");
  // Worked numbers: 10 required arguments leave room for 246 optional ones; with 0, 1 or 2
  // required the limit stays at 254.
  int optional_room = counts[0] > 2 ? 256 - counts[0] : 254;
  if (counts[1] > optional_room) osk_log_error(S, "Too many optional arguments! (At most %d.)", optional_room);
  if (counts[2] > 255) osk_log_error(S, "Too many tuple arguments! (At most 255.)");
  f->reqargs = static_cast<uint8_t>(counts[0]);
  f->optargs = static_cast<uint8_t>(counts[1]);
  f->tupargs = static_cast<uint8_t>(counts[2]);
  f->results = returns ? 1 : 0;
  // The result and has-arguments flags are rebuilt from the counts, so a definition with the same
  // lists as its declaration ends up with the same bits.
  f->flags = static_cast<uint16_t>(f->flags & ~(OSK_FRESULT | OSK_FARGS));
  if (returns) f->flags |= OSK_FRESULT;
  if (counts[0] || counts[1] || counts[2]) f->flags |= OSK_FARGS;
}

void osk_p_end_function(OSK_state* S) {
  OSK_function* f = osk_p_function(S);
  // A function without a result is never checked; a result function gets the error unless
  // osk_c_returned_state or osk_c_reachability answers 2.
  if ((f->flags & OSK_FRESULT) && osk_c_returned_state(S) != 2 && osk_c_reachability(S) != 2) {
    osk_log_error(S, "Control reaches end of function that should return a value!");
  }
  // RETURN is emitted whatever the body ended with, so the code always ends in a return
  // instruction.
  osk_emit(osk_current_coder(S), OP::RETURN);
  osk_c_set_ended(S);
}

// Moves the argument symbols of a definition over to the declaration's
// symbol, which stays the function's scope.
static void adopt_declaration(OSK_state* S, OSK_symbol* declared) {
  OSK_context* ctx = S->context;
  OSK_symbol* fresh = ctx->symtab;
  while (declared->first_child) osk_s_destroy(S, declared->first_child);
  // Each child is unlinked from the head of fresh and appended at the tail of declared, keeping
  // the argument order and resetting prev, next and parent.
  while (OSK_symbol* c = fresh->first_child) {
    fresh->first_child = c->next;
    if (c->next) c->next->prev = nullptr;
    else fresh->last_child = nullptr;
    c->next = nullptr;
    c->prev = declared->last_child;
    if (declared->last_child) declared->last_child->next = c;
    else declared->first_child = c;
    declared->last_child = c;
    c->parent = declared;
  }
  // The context now uses the declaration's symbol, and fresh, empty by now, is destroyed.
  ctx->symtab = declared;
  osk_s_destroy(S, fresh);
}

// Parses a function's name, argument lists and either a body or a bare ';' for a forward
// declaration; answers P_DEFINED or P_DECLARED.
int osk_p_function_declaration(OSK_state* S, OSK_arglist* list, bool returns, bool member) {
  OSK_nest nest(S);
  OSK_context* ctx = S->context;
  OSK_symbol* declared = nullptr;
  std::string name;
  const char* unique = nullptr;
  int t = tk(S);
  // A header that starts with an argument list or a body has no name and gets a generated unique
  // one; members must be named.
  if (t == '(' || t == '<' || t == '[' || t == '{') {
    if (member) osk_log_error(S, "Member function must be named!");
    char* u = osk_unique_name(S->vm, "__anonymous_function");
    name = u;
    osk_sfree(S, u);
    unique = name.c_str();
  } else if (t == TK_NEWSYM) {
    name = osk_tok(S).text;
    lex(S);
  } else if (osk_is_keyword_token(t)) {
    osk_log_error(S, "'%s' is a reserved OSK keyword!", name_of(osk_tok(S).symbol));
  } else if (t == TK_SYM_OPERATOR || t == TK_SYM_IPOPERATOR) {
    osk_log_error(S, "There is an operator named '%s'!", name_of(osk_tok(S).symbol));
  } else if (t == TK_SYM_FUNCTION) {
    OSK_symbol* s = osk_tok(S).symbol;
    // A known function name is accepted only to define an earlier forward declaration made in the
    // parent context's scope; native or already defined functions are errors.
    if (!s->object || s->object->classid != CFUNCTION)
      osk_log_internal(S, "Function symbol has an object that is not a function!");
    auto* f = static_cast<OSK_function*>(s->object);
    if (f->flags & OSK_FNATIVE) osk_log_error(S, "There is a C function named '%s'!", name_of(s));
    if (!(f->flags & OSK_FDECLARED) || s->parent != ctx->parent->symtab) {
      osk_log_error(S, "There already is a function named '%s'!", name_of(s));
    }
    declared = s;
    name = name_of(s);
    lex(S);
  } else {
    osk_log_error(S, "Expected function name!");
  }
  if (member && name.empty()) osk_log_error(S, "Member function must be named!");

  // A fresh function is made even when a declaration exists; it serves to read and count the
  // arguments and is dropped again after the comparison.
  osk_p_begin_function(S, name.c_str(), list, nullptr, 0, unique);
  OSK_function* f = osk_p_function(S);
  int q = S->qualifiers;
  if ((q & Q_LOCAL) && (q & Q_EXPORT)) osk_log_error(S, "Functions cannot be both local and exported!");
  // Static, upvalue and shadow are refused for functions; each one present is reported by name.
  for (int bit : {Q_STATIC, Q_UPVALUE, Q_SHADOW}) {
    if (q & bit) {
      osk_log_error(S, "Cannot use qualifier '%s' with functions!",
                    bit == Q_STATIC    ? "static"
                    : bit == Q_UPVALUE ? "upvalue"
                                       : "shadow");
    }
  }
  argument_lists(S);
  finalise_arguments(S, f, returns);

  if (declared) {
    auto* old = static_cast<OSK_function*>(declared->object);
    uint16_t mask = OSK_FARGS | OSK_FRESULT;
    // A definition must repeat the declaration's signature: the same result flag and the same
    // count of each argument kind; only the names may differ.
    if ((old->flags & mask) != (f->flags & mask) || old->results != f->results || old->reqargs != f->reqargs ||
        old->optargs != f->optargs || old->tupargs != f->tupargs) {
      osk_log_error(S, "Function definition does not match previous declaration!");
    }
    // local and export on a definition must agree with the declaration; a definition with neither
    // qualifier keeps the declared visibility.
    if ((old->flags & OSK_FEXPORTED) && (q & Q_LOCAL)) {
      osk_log_error(S, "Definition of exported function '%s' tries to make the function local!", name.c_str());
    }
    if (!(old->flags & OSK_FEXPORTED) && (q & Q_EXPORT)) {
      osk_log_error(S, "Definition of local function '%s' tries to export the function!", name.c_str());
    }
    // The declared function object takes over: drop the fresh one.
    OSK_coder* fresh_coder = S->context->coder;
    // The fresh coder is detached from the context before it is closed, so the context no longer
    // counts as its owner.
    S->context->coder = nullptr;
    S->context->flags &= ~CF_OWNSCODER;
    osk_coder_close(fresh_coder);
    OSK_module* m = f->module;
    // The fresh function is taken out of the module's list only while it is still the last entry,
    // releasing the list's reference.
    if (m && m->fcount > 0 && m->functions[m->fcount - 1] == f) {
      m->fcount--;
      osk_object_release(f);
    }
    // osk_p_begin_function put the fresh function last in the list; the declared object takes that
    // place.
    if (list) {
      osk_al_remove(list, -1, 1);
      osk_m_constant_object(list, old);
    }
    adopt_declaration(S, declared);
    // Clearing OSK_FDECLARED marks the function as defined, so the end-of-module check skips it
    // and a second definition is refused.
    old->flags &= static_cast<uint16_t>(~OSK_FDECLARED);
    // From here on, code is emitted into the declared function object.
    S->context->coder = osk_coder_open(S, old);
    S->context->flags |= CF_OWNSCODER;
    f = old;
  } else if (q & Q_EXPORT) {
    // A new exported function that already uses upvalues is refused here; the body is checked
    // again once it is parsed.
    if (f->flags & OSK_FUPVALUES) osk_log_error(S, "Functions that use upvalues cannot be exported!");
    f->flags |= OSK_FEXPORTED;
  }
  // The qualifiers belong to this header; clearing them keeps them from applying to statements
  // inside the body.
  S->qualifiers &= ~(Q_LOCAL | Q_EXPORT);

  if (tk(S) == ';') {
    // Reads one token past the ';' to warn when a '{' follows, then steps back so the ';' is
    // current again and no body is parsed.
    if (lex(S) == '{') osk_log_warning(S, "Likely accidental ';' breaking function definition!");
    osk_unlex(S);
  }
  // Without a body the function stays a forward declaration flagged OSK_FDECLARED; a definition of
  // a declared function must have one.
  if (osk_p_block(S, CTX_FUNCTION) != P_BLOCK) {
    if (declared) osk_log_error(S, "Expected function body!");
    f->flags |= OSK_FDECLARED;
    return P_DECLARED;
  }
  // Only the body tells whether an exported function reaches variables of
  // the function it is defined in, which its callers outside do not have.
  if ((f->flags & OSK_FEXPORTED) && (f->flags & OSK_FUPVALUES)) {
    osk_log_error(S, "Functions that use upvalues cannot be exported!");
  }
  osk_p_end_function(S);
  return P_DEFINED;
}

// ---------------------------------------------------------------------------
// Modules

static int count_exports(OSK_module* m) { return m->exports ? m->exports->length : 0; }

// Functions at the module's top level are the children of __init_module's scope.
static void export_functions(OSK_state* S, OSK_module* m, OSK_symbol* scope, OSK_function* init) {
  // The initialiser is stored under "__init_module"; a raised error and a nonzero store code both
  // count as failure.
  OSK_value iv = osk_objref(init);
  int code = XNONE;
  if (!osk_protect(S, [&] { code = osk_store_named(m->exports, "__init_module", &iv); }) || code) {
    osk_log_internal(S, "Could not add '%s' to exports!", "__init_module");
  }
  for (OSK_symbol* s = scope->first_child; s; s = s->next) {
    // Only exported functions of this module are stored; a function of the top-level scope that
    // belongs to another module is skipped even if that module exported it.
    if (s->kind != SYM_FUNCTION || !s->object) continue;
    auto* f = static_cast<OSK_function*>(s->object);
    if (!(f->flags & OSK_FEXPORTED) || f->module != m) continue;
    OSK_value fv = osk_objref(f);
    if (!osk_protect(S, [&] { code = osk_store_named(m->exports, s->name->data, &fv); }) || code) {
      osk_log_internal(S, "Could not add '%s' to exports!", s->name->data);
    }
  }
}

// The module's symbol subtree lives for the compile only: *made holds it
// until it is destroyed, so that a failed compile destroys it too.
static void compile_body(OSK_state* S, OSK_module* m, int flags, OSK_symbol** made) {
  // The module context is named after an existing "__modname" export, if any, and otherwise
  // "<unnamed>".
  osk_lex_open(S);
  const char* modname = m->exports ? osk_table_get_string(m->exports, "__modname") : nullptr;
  std::string name = modname ? modname : "<unnamed>";
  osk_c_push(S, CTX_MODULE, name.c_str());
  OSK_context* mctx = S->context;
  OSK_symbol* msym = mctx->symtab;
  *made = msym;
  // The module symbol holds its own reference to the module; the coder stays null because
  // top-level code goes into __init_module, not the module context.
  osk_object_retain(m);
  msym->object = m;
  mctx->module = m;
  mctx->coder = nullptr;
  osk_lex_begin(S, m);

  bool named = false;
  // A first statement that starts with the module class's name declares the module's name,
  // followed by ';'.
  if (tk(S) == TK_SYM_CLASS && osk_class_typeid(osk_tok(S).symbol->object) == CMODULE) {
    if (lex(S) != TK_NEWSYM) osk_log_error(S, "Expected module name!");
    name = osk_tok(S).text;
    // Refusing a built-in name keeps a script from replacing that module in the module table.
    if (is_builtin_module_name(S, name.c_str())) {
      osk_log_error(S, "Module name \"%s\" belongs to a built-in module!", name.c_str());
    }
    osk_s_rename(S, msym, name.c_str());
    if (osk_store_string(m->exports, "__modname", name.c_str())) {
      osk_log_internal(S, "Could not add '%s' to exports!", "__modname");
    }
    lex(S);
    osk_p_expect(S, ';', "Missing ';' after module declaration!");
    named = true;
  }

  // __init_module takes no arguments and gives no result; it holds all top-level statements and is
  // flagged OSK_FINIT.
  osk_c_push(S, CTX_FUNCTION, "__init_module");
  osk_p_begin_function(S, "__init_module", nullptr, nullptr, 0, nullptr);
  OSK_function* init = osk_p_function(S);
  finalise_arguments(S, init, false);
  init->flags |= OSK_FINIT;
  OSK_context* fctx = S->context;
  {
    // "$" is a static of __init_module holding the state's environment object; its index stays -1
    // if osk_add_static raises, which is reported.
    OSK_symbol* env = osk_s_make(S, fctx->symtab, "$", SYM_VARIABLE);
    env->var.varkind = VAR_STATIC;
    OSK_value ev = osk_objref(S->environment);
    env->var.index = -1;
    if (!osk_protect(S, [&] { env->var.index = osk_add_static(fctx->coder, &ev); })) {
      osk_log_system(S, "Could not create 'environment' variable!");
    }
  }
  // The first token of the body was read before "$" existed.
  if (tk(S) == TK_NEWSYM && osk_tok(S).text && strcmp(osk_tok(S).text, "$") == 0) osk_relex(S, 0);

  // Blocks and statements are read until a statement answers 0 at end of input; P_NOTHING means a
  // token that starts no statement.
  for (;;) {
    int r = osk_p_block(S, 0);
    if (r == P_NOTHING) r = osk_p_statement(S);
    if (r == 0) break;
    if (r == P_NOTHING) osk_log_error(S, "Expected EOF!");
  }

  // A function still flagged OSK_FDECLARED once the whole module is read was declared but never
  // given a body.
  for (int32_t i = 0; i < m->fcount; i++) {
    OSK_function* f = m->functions[i];
    if (f->flags & OSK_FDECLARED) {
      osk_log_error(S, "Function '%s' declared but not defined!", f->name ? f->name->data : "<unnamed>");
    }
  }
  // Exports are taken from __init_module's scope while it is still open, since its children are
  // the top-level functions.
  export_functions(S, m, fctx->symtab, init);
  osk_p_end_function(S);
  // The statics array is shrunk to its used size; if realloc fails, the larger array stays. If the
  // block moved, each value is told its new place through osk_value_moved.
  if (m->scount > 0 && m->scount < m->scapacity) {
    OSK_value* old = m->statics;
    if (auto* st = static_cast<OSK_value*>(
            osk_realloc(S->vm, m->statics, sizeof(OSK_value) * static_cast<size_t>(m->scount)))) {
      m->statics = st;
      m->scapacity = m->scount;
      if (st != old) {
        for (int32_t i = 0; i < m->scount; i++) osk_value_moved(&st[i]);
      }
    }
  }
  osk_c_pop(S);  // __init_module
  // Flag bit 4 lists the module's symbol tree before it is destroyed; bit 8 passes mode 1 to that
  // listing.
  if (flags & 4) osk_list_symbols(S->vm, msym, (flags & 8) ? 1 : 0);
  osk_c_pop(S);  // the module
  *made = nullptr;
  // *made was cleared just before, so osk_compile_module does not destroy the subtree a second
  // time.
  osk_s_destroy(S, msym);
  osk_lex_reset(S);

  // A named module is entered in the module table under its name only after its body compiled.
  if (named) {
    if (!S->module_table) {
      osk_log_warning(S, "No module table - can't make module \"%s\" shared!", name.c_str());
    } else if (osk_module_share(m, name.c_str()) != XNONE) {
      osk_log_internal(S, "Where did the module name go!?");
    }
  }
  // Nothing outside refers to the functions yet: this is their count when
  // the module is unused.
  int64_t sum = 0;
  // Example: two functions with refcounts 1 and 3 give expected_refs 4.
  for (int32_t i = 0; i < m->fcount; i++) sum += m->functions[i]->refcount;
  m->expected_refs = static_cast<int32_t>(sum);
  // This replaces the -1 set in osk_compile_module, so -1 remains only when compiling did not
  // finish.
  m->export_count = count_exports(m);
}

void osk_compile_module(OSK_state* S, OSK_module* m, int flags) {
  if (!m || m->classid != CMODULE) osk_log_internal(S, "Object is not a module!");
  OSK_value file{};
  // Only a module with an object-valued "__filename" takes part in the circular-import check.
  bool has_file = m->exports && osk_table_get_named(m->exports, "__filename", &file) == XNONE && osk_is_object(&file);
  if (has_file) {
    OSK_value probe{};
    // modname_table holds every file whose compile is under way; meeting this file again means an
    // import chain led back to it. The entry is removed after the compile, whether it worked or
    // failed.
    if (osk_table_get(S->modname_table, &file, &probe) == XNONE) {
      osk_log_error(
          S, "Circular module import detected!\nTried to compile module \"%s\", which is already being compiled.",
          osk_value_text(&file) ? osk_value_text(&file) : "");
    }
    OSK_value yes = osk_bool(true);
    if (osk_table_set(S->modname_table, &file, &yes) != XNONE) osk_log_system(S, "Out of memory!");
  }
  // Include depth, nesting and qualifiers belong to the importing file; they are reset for this
  // module and restored afterwards, on failure as well.
  int32_t saved_depth = S->include_depth;
  int32_t saved_nesting = S->nesting;
  int32_t saved_qualifiers = S->qualifiers;
  S->include_depth = 0;
  S->nesting = 0;
  m->export_count = -1;
  OSK_symbol* made = nullptr;
  bool ok = osk_protect(S, [&] { compile_body(S, m, flags, &made); });
  // If compiling raised before compile_body handed the symbol subtree back, made still points to
  // it and it is destroyed here.
  if (made) osk_s_destroy(S, made);
  S->include_depth = saved_depth;
  S->nesting = saved_nesting;
  S->qualifiers = saved_qualifiers;
  if (has_file) osk_table_remove(S->modname_table, &file);
  if (!ok) {
    osk_lex_reset(S);
    // The caller may recover and go on (compile() inside a try), and the
    // next host call clears the errors: the user learns why now.
    osk_show_log(S);
    osk_raise(S);
  }
}

// ---------------------------------------------------------------------------
// include and import

void osk_p_include(OSK_state* S) {
  // The name is copied because the token text changes once the included file is lexed.
  std::string name = osk_tok(S).text;
  const char* file = name.c_str();
  // A depth of 1000 is taken as an include cycle: a file that includes itself fails at the 1001st
  // level.
  if (S->include_depth >= 1000) {
    osk_log_error(S, "Circular include detected when trying to include file \"%s\"! (Depth: %d)", file,
                  S->include_depth + 1);
  }
  // The loaded module is released after the include, whether compiling it worked or not.
  OSK_module* inc = S->hooks.load(S->vm, file, 0);
  if (!inc) osk_log_error(S, "Couldn't include file \"%s\"! (Didn't load.)", file);
  int32_t saved_nesting = S->nesting;
  bool circular = false;
  bool ok = osk_protect(S, [&] {
    // A plain context holds the included text; the context's module is put back after
    // osk_lex_begin, so the included statements belong to the including module.
    osk_c_push(S, CTX_PLAIN, nullptr);
    OSK_module* keep = S->context->module;
    osk_lex_begin(S, inc);
    S->context->module = keep;
    S->include_depth++;
    // The included statements nest where the include statement stands; the
    // include itself adds no level, so a chain of includes stays cheap.
    if (S->nesting > 0) S->nesting--;
    // The same loop as a module body, except that the included statements go into the including
    // function.
    bool inner_ok = osk_protect(S, [&] {
      for (;;) {
        int r = osk_p_block(S, 0);
        if (r == P_NOTHING) r = osk_p_statement(S);
        if (r == 0) break;
        if (r == P_NOTHING) osk_log_error(S, "Expected EOF!");
      }
    });
    // The log is scanned from the newest message back; a cycle message found there is passed up
    // unchanged by every outer level.
    if (!inner_ok) {
      // Only the innermost level says which file failed.
      for (OSK_message* msg = S->log_tail; msg; msg = msg->prev) {
        if (msg->text && strstr(msg->text, "Circular include detected")) circular = true;
      }
      osk_raise(S);
    }
    // Only reached on success; after a failure the depth is lowered once the protected call
    // returns.
    S->include_depth--;
    osk_c_pop(S);
  });
  S->nesting = saved_nesting;
  osk_release(inc);
  if (!ok) {
    // Undoes the increment made inside the protected call, not going below 0.
    S->include_depth = S->include_depth > 0 ? S->include_depth - 1 : 0;
    // A cycle rises as it is, so the log keeps the innermost message rather than one "Couldn't
    // include" per nested file.
    if (circular) osk_raise(S);
    // The token slots hold positions in the included text: the message
    // points at the include statement's reader instead.
    osk_lex_reset(S);
    osk_log_error(S, "Couldn't include file \"%s\"!", file);
  }
  // Lexing returns to the including file, and the token after the string literal is read.
  osk_lex_reset(S);
  lex(S);
}

// Copies another module's exports into the current module's export table, so modules importing
// this one get them too.
static void forward_exports(OSK_state* S, OSK_module* from, bool namespaced) {
  // The target is the module of the function being compiled, or the context's module when no
  // function is open.
  OSK_module* self = osk_p_function(S) ? osk_p_function(S)->module : S->context->module;
  // These three bookkeeping names are compared by pointer and never copied, so the forwarding
  // module keeps its own initialiser, name and file.
  OSK_string* skip[3] = {osk_string_new(S->vm, "__init_module"), osk_string_new(S->vm, "__modname"),
                         osk_string_new(S->vm, "__filename")};
  for (OSK_string* s : skip) {
    if (s) osk_object_release(s);  // pooled; the export tables keep these names
  }
  if (!skip[0] || !skip[1] || !skip[2]) osk_log_system(S, "Could not create \"__init_module\" string!");
  OSK_table* t = from->exports;
  for (int32_t i = 0; t && i < t->length; i++) {
    OSK_tentry* e = osk_table_entry_at(t, i);
    if (!e) break;
    if (!osk_is_object(&e->key) || e->key.object->classid != CSTRING) {
      osk_log_internal(S, "forward_exports() got a table item with a non-string name!");
    }
    auto* name = static_cast<OSK_string*>(e->key.object);
    if (name == skip[0] || name == skip[1] || name == skip[2]) continue;
    // With a namespace, a function of the same name in the current scope is reported as a conflict
    // before the entry is copied.
    if (namespaced && osk_s_find_child_named(S->context->symtab, name, SYM_FUNCTION)) {
      osk_log_error(S, "Export '%s' from module \"%s\" (\"%s\")  causes a conflict!", name->data, osk_module_name(from),
                    osk_module_filename(from));
    }
    OSK_value key = e->key;
    OSK_value value = e->value;
    // No target module, or a failed table set, is an internal error.
    if (!self || osk_table_set(self->exports, &key, &value) != XNONE) {
      osk_log_internal(S, "Could not add '%s' to exports!", name->data);
    }
  }
}

// Imports the module named by the current string token and binds its exports in the current scope
// or, after "as Name", in a new namespace symbol.
void osk_p_import(OSK_state* S, bool forward) {
  std::string text = osk_tok(S).text;
  const char* name = text.c_str();
  // The import hook's module is released after binding, also when binding raises, and the error is
  // raised again afterwards.
  OSK_module* m = S->hooks.import(S->vm, name);
  if (!m) osk_log_error(S, "Couldn't import module \"%.255s\"!", name);
  // Lexing is reset to the importing text and the token after the string literal is read.
  osk_lex_reset(S);
  lex(S);
  bool ok = osk_protect(S, [&] {
    if (tk(S) == TK_AS) {
      lex(S, LEX_LOCALNAMES);
      // The namespace name must be new in this scope; an existing namespace of that name gets its
      // own message.
      if (tk(S) != TK_NEWSYM) {
        if (tk(S) == TK_SYMBOL && osk_tok(S).symbol->kind == SYM_NAMESPACE) {
          osk_log_error(S, "There already is a namespace '%s' in this context!", name_of(osk_tok(S).symbol));
        }
        osk_log_error(S, "Expected namespace name!");
      }
      OSK_symbol* ns = osk_s_make(S, S->context->symtab, osk_tok(S).text, SYM_NAMESPACE);
      osk_s_add_exports(S, ns, m);
      if (forward) forward_exports(S, m, true);
      lex(S);
    } else {
      osk_s_add_exports(S, S->context->symtab, m);
      if (forward) forward_exports(S, m, false);
    }
  });
  osk_release(m);
  if (!ok) osk_raise(S);
}
