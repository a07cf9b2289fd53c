// Compile contexts: one per open scope while code is generated. Each carries
// a variable-initialisation record (OSK_cevlist) so that the compiler knows at
// every point which registers hold variables surely, maybe or not at all, and
// whether the point is reachable. The VM's cleanup tables rely on this being
// exact wherever a CLEAN is emitted.
#include <cstdio>
#include <cstring>

#include "internal.h"

// Keeps compile contexts as a stack linked through parent, with S->context the innermost. Each
// context holds a list of cevlist records: the head is its own record, and any later entries are
// branch records handed up by popped conditional children, which osk_c_merge_branches folds back
// into the head. Queries walk the head records from a context up to its function, taking the
// highest value per entry: 0 for no, 1 for maybe and 2 for surely. Contexts are counted on
// recovery points so that a raise can pop them. osk_c_jump keeps break and continue jumps as code
// marks until osk_c_patch_marks sets them to their landing position.
static OSK_cevlist* new_cevlist(OSK_state* S, OSK_context* owner) {
  auto* l = static_cast<OSK_cevlist*>(osk_calloc(S->vm, sizeof(OSK_cevlist)));
  if (!l) osk_log_internal(S, "Could not create OSK_cevlist!");
  l->owner = owner;
  return l;
}

// Appends at the tail of the doubly linked list, so the first record stays the context's own.
static void cev_append(OSK_context* c, OSK_cevlist* l) {
  l->next = nullptr;
  l->prev = c->cev_tail;
  if (c->cev_tail) c->cev_tail->next = l;
  else c->cevlists = l;
  c->cev_tail = l;
}

void osk_c_free_marks(OSK_state* S, OSK_codemark* m) {
  while (m) {
    OSK_codemark* next = m->next;
    osk_free(S->vm, m);
    m = next;
  }
}

// Contexts are counted on the innermost recovery point that is current when
// they open; a raise to that point pops them.
static void count_context(OSK_state* S) {
  if (S->recovery) S->recovery->contexts++;
}

// Decrements the first point along the chain that still has a count, so a context counted on an
// outer point is uncounted there once the inner points hold none.
static void uncount_context(OSK_state* S) {
  for (OSK_recovery* r = S->recovery; r; r = r->next) {
    if (r->contexts > 0) {
      r->contexts--;
      return;
    }
  }
}

// The bottom context starts at the root symbol table with one record. It is not counted on any
// recovery point, so only osk_compiler_close frees it.
void osk_compiler_open(OSK_state* S) {
  auto* c = static_cast<OSK_context*>(osk_calloc(S->vm, sizeof(OSK_context)));
  if (!c) osk_log_internal(S, "Failed to create context!");
  c->symtab = S->root;
  c->type = CTX_BOTTOM;
  auto* l = static_cast<OSK_cevlist*>(osk_calloc(S->vm, sizeof(OSK_cevlist)));
  if (!l) {
    osk_free(S->vm, c);
    osk_log_internal(S, "Failed to create context!");
  }
  l->owner = c;
  cev_append(c, l);
  S->context = c;
  S->hooks.position_header = osk_position_header;
  S->hooks.context_pop = osk_context_pop;
}

// The coder and the reader are closed only when this context owns them. Closing the coder trims
// the function's buffers.
static void free_context(OSK_state* S, OSK_context* c) {
  osk_c_free_marks(S, c->break_marks);
  osk_c_free_marks(S, c->continue_marks);
  c->break_marks = c->continue_marks = nullptr;
  OSK_cevlist* l = c->cevlists;
  while (l) {
    OSK_cevlist* next = l->next;
    osk_free(S->vm, l);
    l = next;
  }
  c->cevlists = c->cev_tail = nullptr;
  if ((c->flags & CF_OWNSREADER) && c->reader) osk_bio_free(S, c->reader);
  if ((c->flags & CF_OWNSCODER) && c->coder) osk_coder_close(c->coder);
  // Clears the body symbol's link to this context, so a later named break finds null there and not
  // freed memory.
  if (c->type == CTX_BLOCK && c->symtab && c->symtab->kind == SYM_BODY && c->symtab->body == c)
    c->symtab->body = nullptr;
  osk_free(S->vm, c);
}

// Unlike osk_c_pop, this neither merges records nor uncounts contexts, and it calls no module
// cleanup when unload_hold reaches 0.
void osk_compiler_close(OSK_state* S) {
  while (S->context) {
    OSK_context* c = S->context;
    S->context = c->parent;
    if (c->type == CTX_MODULE && S->unload_hold > 0) S->unload_hold--;
    free_context(S, c);
  }
  osk_lex_close(S);
}

// Answers the nearest function context, c itself included, or null.
OSK_context* osk_c_function(OSK_context* c) {
  while (c && c->type != CTX_FUNCTION) c = c->parent;
  return c;
}

// The symbol of a new block or function context under the scope it opens
// in; an unnamed one gets a unique name from the prefix.
static OSK_symbol* context_symbol(OSK_state* S, OSK_symbol* scope, const char* name, const char* prefix, uint32_t kind,
                                  const char* failure) {
  // The generated name is copied into a local buffer and its scratch string freed at once. A raise
  // inside osk_s_make turns into an internal error here.
  char unique[OSK_SBUF_SIZE];
  if (!name) {
    char* u = osk_unique_name(S->vm, prefix);
    snprintf(unique, sizeof unique, "%s", u);
    osk_sfree(S, u);
    name = unique;
  }
  OSK_symbol* sym = nullptr;
  if (!osk_protect(S, [&] { sym = osk_s_make(S, scope, name, kind); })) osk_log_internal(S, "%s", failure);
  return sym;
}

OSK_context* osk_c_push(OSK_state* S, uint32_t tf, const char* name) {
  OSK_context* parent = S->context;
  auto* c = static_cast<OSK_context*>(osk_calloc(S->vm, sizeof(OSK_context)));
  if (!c) osk_log_internal(S, "Failed to push compiler context!");
  c->parent = parent;
  c->symtab = parent->symtab;
  c->reader = parent->reader;
  c->module = parent->module;
  c->coder = parent->coder;
  c->mark = parent->mark;
  c->hook = parent->hook;
  // The low 4 bits of tf give the type. Bits 4 to 15 give the new flags, and the parent's flags
  // above bit 15 are inherited, except the two ownership bits, so a child never frees what its
  // parent owns.
  c->type = static_cast<int32_t>(tf & 0xf);
  c->flags = (tf & 0xfff0u) | (parent->flags & ~0xffffu & ~(CF_OWNSREADER | CF_OWNSCODER));
  c->level = parent->level + 1;
  // Linked and counted at once, so a raise from here on pops it.
  S->context = c;
  count_context(S);
  cev_append(c, new_cevlist(S, c));
  switch (c->type) {
    case CTX_PLAIN: break;
    case CTX_BLOCK:
      c->symtab = context_symbol(S, c->symtab, name, "__body", SYM_BODY, "Failed to create block symtab!");
      // Links the body symbol back to this context so that a named break can find it.
      c->symtab->body = c;
      break;
    case CTX_MODULE: {
      OSK_symbol* sym = nullptr;
      if (!osk_protect(S, [&] { sym = osk_s_make(S, S->root, name, SYM_MODULE); })) {
        osk_log_internal(S, "Failed to create module symtab!");
      }
      c->symtab = sym;
      // osk_c_pop lowers this again and cleans modules once the last module context has closed.
      S->unload_hold++;
      break;
    }
    case CTX_FUNCTION:
      c->symtab = context_symbol(S, c->symtab, name, "__function", SYM_FUNCTION, "Failed to create function symtab!");
      break;
    default: osk_log_internal(S, "Tried to push context of undefined type %d!", c->type);
  }
  // A requested reader of its own is a clone of the parent's. CF_OWNSREADER makes free_context
  // free it.
  if ((c->flags & CF_OWNREADER) && parent->reader) {
    c->reader = osk_bio_clone(S, parent->reader);
    if (!c->reader) osk_log_internal(S, "Couldn't create local bio!");
    c->flags |= CF_OWNSREADER;
  }
  // Otherwise mark is inherited from the parent. Reading the position flushes the optimiser, so
  // repeat can jump back here.
  if ((c->flags & CF_CONTINUABLE) && c->coder) c->mark = osk_coder_position(c->coder);
  return c;
}

// A function compiled for a try, except or untry body.
static bool is_construct_function(OSK_context* c) {
  if (c->type != CTX_FUNCTION || !c->coder || !c->coder->function) return false;
  return (c->coder->function->flags & OSK_FBLOCK) != 0;
}

void osk_context_pop(OSK_state* S) { osk_c_pop(S); }

// The popped context's records are handed to its parent before it is freed.
void osk_c_pop(OSK_state* S) {
  OSK_context* c = S->context;
  if (!c || !c->parent) osk_log_internal(S, "Tried to pop top level context!");
  OSK_context* p = c->parent;
  OSK_cevlist* own = c->cevlists;
  // The own record either becomes a branch record of the parent or is
  // merged into the parent's own record.
  if (own) {
    bool branch = false;
    // A conditional child's record becomes a branch for osk_c_merge_branches. Block, function and
    // module children also lose all register entries, because their variables go out of scope.
    // Jump depths drop by one because the record now belongs to a context one level further out.
    if ((c->flags & CF_CONDITIONAL) && c->type >= CTX_PLAIN && c->type <= CTX_MODULE) {
      own->e[CEV_REGISTERS] = 0;
      own->e[CEV_JUMPEDTO] = 0;
      if (c->type != CTX_PLAIN) memset(own->e, 0, sizeof(int32_t) * CEV_REGISTERS);
      if (own->e[CEV_JUMPDEPTH] > 0) own->e[CEV_JUMPDEPTH]--;
      if (own->e[CEV_MAYBEJUMPDEPTH] > 0) own->e[CEV_MAYBEJUMPDEPTH]--;
      branch = true;
    } else if (is_construct_function(c)) {
      memset(own->e, 0, sizeof(int32_t) * (CEV_REGISTERS + 1));
      own->e[CEV_JUMPEDTO] = 0;
      branch = true;
    } else if (c->type >= CTX_PLAIN && c->type <= CTX_MODULE && p->cevlists) {
      int32_t* dst = p->cevlists->e;
      int from = c->type == CTX_PLAIN ? 0 : CEV_REGISTERS;
      for (int i = from; i <= CEV_RETURNED; i++) {
        if (own->e[i] > dst[i]) dst[i] = own->e[i];
      }
    }
    if (branch) {
      // Detaching the head relies on own being first. Any branch records left behind are freed
      // with the context.
      c->cevlists = own->next;
      if (c->cevlists) c->cevlists->prev = nullptr;
      else c->cev_tail = nullptr;
      own->owner = p;
      cev_append(p, own);
    }
  }
  S->context = p;
  // Uncounted after S->context moves, mirroring the order in osk_c_push.
  uncount_context(S);
  if (c->type == CTX_MODULE && S->unload_hold > 0) {
    if (--S->unload_hold == 0) osk_clean_modules(S->vm);
  }
  free_context(S, c);
}

// ---------------------------------------------------------------------------
// Initialisation queries

template <class F>
static void up_to_function(OSK_context* c, F f) {
  // Visits only head records, from c outward, and stops after the first function or bottom
  // context, or as soon as f answers false.
  for (; c; c = c->parent) {
    if (c->cevlists && !f(c->cevlists->e)) return;
    if (c->type == CTX_FUNCTION || c->type == CTX_BOTTOM) return;
  }
}

int osk_c_var_state(OSK_state* S, const OSK_symbol* var) { return osk_c_var_state_in(S->context, var, 0); }

int osk_c_var_state_in(OSK_context* c, const OSK_symbol* var, int levels) {
  // The enclosing functions' compiles are paused where the inner function
  // is defined: their records tell the state at that point.
  for (int i = 0; i < levels && c; i++) {
    OSK_context* fn = osk_c_function(c);
    // With levels = 1 the walk starts at the parent of the nearest function context, in the
    // enclosing function's records.
    c = fn ? fn->parent : nullptr;
  }
  int reg = var->var.index;
  // Registers outside the record count as uninitialised.
  if (!c || reg < 0 || reg >= CEV_REGISTERS) return 0;
  int state = 0;
  up_to_function(c, [&](int32_t* e) {
    if (e[reg] > state) state = e[reg];
    // Stops at the first 2, since no outer record can raise the state further.
    return state < 2;
  });
  return state;
}

void osk_c_mark_initialised(OSK_state* S, const OSK_symbol* var) {
  int reg = var->var.index;
  const char* name = var->name ? var->name->data : "<unnamed>";
  if (reg < 0 || reg >= CEV_REGISTERS)
    osk_log_internal(S, "Variable '%s' is located in an out of range register!", name);
  // The precondition is that the variable is not even maybe initialised. The mark goes into the
  // current head record.
  if (osk_c_var_state(S, var) != 0) osk_log_internal(S, "Variable '%s' has already been initialized!", name);
  S->context->cevlists->e[reg] = 2;
}

int osk_c_count_initialised(OSK_state* S, OSK_context* c) {
  int32_t state[CEV_REGISTERS] = {};
  up_to_function(c, [&](int32_t* e) {
    // Takes the highest state per register over the whole chain.
    for (int r = 0; r < CEV_REGISTERS; r++) {
      if (e[r] > state[r]) state[r] = e[r];
    }
    return true;
  });
  int count = 0;
  for (int r = 0; r < CEV_REGISTERS; r++) {
    // A maybe-initialised register is a compile error here, because CLEAN needs an exact count.
    if (state[r] == 1) osk_log_error(S, "Some variables may or may not be initialized at this point!");
    if (state[r] == 2) count++;
  }
  return count;
}

void osk_c_check_initialised(OSK_state* S) { osk_c_count_initialised(S, S->context); }

// Answers 0 for reachable, 1 for maybe reachable and 2 for unreachable.
int osk_c_reachability(OSK_state* S) {
  OSK_context* c = S->context;
  if (!c || !c->cevlists) return 0;
  int32_t* own = c->cevlists->e;
  // A jump that surely lands here makes the point reachable, whatever the records above say.
  if (own[CEV_JUMPEDTO] == 2) return 0;
  int ended = 0;
  up_to_function(c, [&](int32_t* e) {
    if (e[CEV_ENDED] > ended) ended = e[CEV_ENDED];
    return ended < 2;
  });
  // A pending jump depth means that some enclosing jump surely leaves before this point.
  if (ended == 2 || own[CEV_JUMPDEPTH] != 0) return 2;
  if (own[CEV_MAYBEJUMPDEPTH] != 0 || ended == 1) return 1;
  return 0;
}

int osk_c_returned_state(OSK_state* S) {
  int r = 0;
  up_to_function(S->context, [&](int32_t* e) {
    if (e[CEV_RETURNED] > r) r = e[CEV_RETURNED];
    return r < 2;
  });
  return r;
}

// Both setters touch only the current head record. The queries above see them through the walk.
void osk_c_set_ended(OSK_state* S) { S->context->cevlists->e[CEV_ENDED] = 2; }
void osk_c_set_returned(OSK_state* S) { S->context->cevlists->e[CEV_RETURNED] = 2; }

// Keeps the strongest landing seen. osk_c_jump stores 2 - reach in its mark, so a jump from surely
// reachable code lands with 2 and one from maybe reachable code lands with 1.
void osk_c_note_jump_landing(OSK_state* S, int reach) {
  int32_t& j = S->context->cevlists->e[CEV_JUMPEDTO];
  if (reach > j) j = reach;
}

void osk_c_note_jump_out(OSK_state* S, OSK_context* target) {
  OSK_context* c = S->context;
  // A jump from level 5 to a target at level 3 records depth 3, one more than the levels it
  // crosses.
  int32_t depth = c->level - target->level + 1;
  int32_t& j = c->cevlists->e[CEV_JUMPDEPTH];
  if (depth > j) j = depth;
}

void osk_c_merge_branches(OSK_state* S, OSK_context* c, int coverage) {
  OSK_cevlist* own = c->cevlists;
  OSK_cevlist* first = own->next;
  int n = 0;
  for (OSK_cevlist* b = first; b; b = b->next) n++;
  if (n > 0) {
    // coverage 0 merges no entries. Coverage 1 allows at most maybe. Coverage 2 gives surely only
    // when every branch has 2: with two branches, states 2 and 2 give s = 4 = 2n and so 2, while 2
    // and 0 give 1.
    auto merge_entry = [&](int i) {
      int s = 0;
      for (OSK_cevlist* b = first; b; b = b->next) s += b->e[i];
      if (s <= 0 || coverage == 0) return;
      int v = s == 2 * n ? 2 : 1;
      if (coverage == 1 && v > 1) v = 1;
      if (v > own->e[i]) own->e[i] = v;
    };
    for (int i = 0; i < CEV_REGISTERS; i++) merge_entry(i);
    merge_entry(CEV_ENDED);
    merge_entry(CEV_RETURNED);
    int32_t min_d = INT32_MAX;
    for (OSK_cevlist* b = first; b; b = b->next) {
      // Branch depths drop by one for the level being left. The deepest value from any branch
      // becomes a maybe-jump.
      int32_t d = b->e[CEV_JUMPDEPTH] - 1;
      int32_t m = b->e[CEV_MAYBEJUMPDEPTH] - 1;
      if (d > own->e[CEV_MAYBEJUMPDEPTH]) own->e[CEV_MAYBEJUMPDEPTH] = d;
      if (m > own->e[CEV_MAYBEJUMPDEPTH]) own->e[CEV_MAYBEJUMPDEPTH] = m;
      if (d < min_d) min_d = d;
    }
    // A sure jump depth is kept only with full coverage, and only as deep as the shallowest
    // branch, since every path must leave.
    if (coverage == 2 && min_d != INT32_MAX && min_d > own->e[CEV_JUMPDEPTH]) own->e[CEV_JUMPDEPTH] = min_d;
  }
  OSK_cevlist* b = first;
  while (b) {
    OSK_cevlist* next = b->next;
    osk_free(S->vm, b);
    b = next;
  }
  // All branch records are freed, so the head becomes the only record again.
  own->next = nullptr;
  c->cev_tail = own;
}

// ---------------------------------------------------------------------------
// CLEAN emission

void osk_c_clean_to(OSK_state* S, int count) {
  // Emits nothing in unreachable code, nor when no more than count variables are surely
  // initialised.
  if (osk_c_reachability(S) == 2) return;
  int have = osk_c_count_initialised(S, S->context);
  if (have > count) osk_emit(osk_current_coder(S), OP::CLEAN, count);
}

void osk_c_clean_if_needed(OSK_state* S, OSK_context* c) {
  // Plain contexts share their parent's variables.
  if (c->type == CTX_PLAIN) return;
  if (osk_c_reachability(S) == 2) return;
  int have = osk_c_count_initialised(S, c);
  // A CLEAN keeps as many variables as the parent has, releasing those of c.
  int keep = osk_c_count_initialised(S, c->parent);
  if (have > keep) osk_emit(osk_current_coder(S), OP::CLEAN, keep);
}

// ---------------------------------------------------------------------------
// break, continue, repeat

OSK_context* osk_c_jump_target(OSK_state* S, int kind, OSK_symbol* body) {
  // Maps the jump kind to the flag that its target must carry.
  uint32_t want = kind == JUMP_BREAK ? CF_BREAKABLE : kind == JUMP_CONTINUE ? CF_CONTINUABLE : CF_REPEATABLE;
  if (body && !body->body) osk_log_internal(S, "Named body has NULL context!");
  // The target must lie in the function being compiled: a name can also
  // find a body of an enclosing function. Any named body can be left with
  // break; continue and repeat need a loop body that supports them.
  OSK_context* fn = osk_c_function(S->context);
  for (OSK_context* c = S->context; c && c != fn; c = c->parent) {
    if (body ? c == body->body && (kind == JUMP_BREAK || (c->flags & want)) : (c->flags & want) != 0) return c;
  }
  return nullptr;
}

void osk_c_jump(OSK_state* S, int kind, OSK_symbol* body) {
  OSK_context* target = osk_c_jump_target(S, kind, body);
  if (!target) {
    // The messages are indexed by kind, so the JUMP_* values must run 0, 1 and 2 in this order.
    static const char* const kMessages[3] = {"'break' outside breakable context!",
                                             "'continue' outside continuable context!",
                                             "'repeat' outside repeatable context!"};
    osk_log_error(S, "%s", kMessages[kind]);
  }
  int reach = osk_c_reachability(S);
  if (reach == 2) return;
  // Whatever the jump leaves behind must be released first: the landing
  // point keeps only the variables of the target's parent.
  osk_c_clean_to(S, osk_c_count_initialised(S, target->parent));
  OSK_coder* coder = osk_current_coder(S);
  // repeat jumps back to the mark recorded when the target was pushed, so it is patched at once.
  // break and continue jump forward and wait on the target's list for osk_c_patch_marks.
  if (kind == JUMP_REPEAT) {
    int32_t here = osk_emit(coder, OP::JUMP, 0);
    osk_setjump(coder, here, target->mark);
  } else {
    int32_t pos = osk_emit(coder, OP::JUMP, 0);
    auto* m = static_cast<OSK_codemark*>(osk_calloc(S->vm, sizeof(OSK_codemark)));
    if (!m) {
      osk_log_internal(S, kind == JUMP_BREAK ? "Could not create codemark for 'break' jump!"
                                             : "Could not create codemark for 'continue' jump!");
    }
    m->position = pos;
    m->reach = 2 - reach;
    OSK_codemark** list = kind == JUMP_BREAK ? &target->break_marks : &target->continue_marks;
    m->next = *list;
    if (*list) (*list)->prev = m;
    *list = m;
  }
  // Marks the code after the jump as left up to the target's level.
  osk_c_note_jump_out(S, target);
}

void osk_c_patch_marks(OSK_state* S, OSK_codemark** list, int32_t target) {
  OSK_coder* coder = osk_current_coder(S);
  OSK_codemark* m = *list;
  while (m) {
    OSK_codemark* next = m->next;
    osk_setjump(coder, m->position, target);
    // Marks from unreachable code have negative positions, so they are neither patched nor counted
    // as landings.
    if (m->position >= 0) osk_c_note_jump_landing(S, m->reach);
    osk_free(S->vm, m);
    m = next;
  }
  *list = nullptr;
}

// ---------------------------------------------------------------------------
// Positions for messages

bool osk_position_header(OSK_state* S, char* buf, int room) {
  OSK_context* c = S->context;
  if (!c || !c->reader || !c->reader->data || !S->lexer) return false;
  // The message spans from the position the lexer reports for 2 to the one it reports for 0.
  int32_t a = osk_lex_position(S, 2);
  int32_t b = osk_lex_position(S, 0);
  int32_t l1 = -1, c1 = -1, l2 = -1, c2 = -1;
  osk_line_column(c->reader, a, 8, &l1, &c1);
  osk_line_column(c->reader, b, 8, &l2, &c2);
  int n;
  OSK_module* m = c->module;
  if (m) {
    // Also records the module of the error as a side effect.
    S->error_module = m->id;
    const char* name = m->exports ? osk_table_get_string(m->exports, "__modname") : nullptr;
    const char* file = m->exports ? osk_table_get_string(m->exports, "__filename") : nullptr;
    if (name) n = snprintf(buf, static_cast<size_t>(room), "In module '%s' (\"%s\"),\n", name, file ? file : "");
    else n = snprintf(buf, static_cast<size_t>(room), "In file \"%s\",\n", file ? file : "");
  } else {
    n = snprintf(buf, static_cast<size_t>(room), "In some weird place (not a module),\n");
  }
  // When the header was cut short, n is clamped so that buf + n stays inside the buffer.
  if (n < 0 || n >= room) n = room - 1;
  // A single line gives a column range, a known start on another line gives both ends, and
  // otherwise only the end is reported.
  if (l1 >= 0 && l1 == l2) {
    snprintf(buf + n, static_cast<size_t>(room - n), "  at line %d, in columns %d..%d:\n", l1, c1, c2);
  } else if (l1 >= 0 && c1 >= 0) {
    snprintf(buf + n, static_cast<size_t>(room - n), "  between line %d, column %d and line %d, column %d:\n", l1, c1,
             l2, c2);
  } else {
    snprintf(buf + n, static_cast<size_t>(room - n), "  near line %d, column %d:\n", l2, c2);
  }
  return true;
}
