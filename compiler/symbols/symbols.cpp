// The symbol tree: one tree of named symbols rooted at "root_namespace".
// Names are pooled strings, so a name test is one pointer comparison.
#include <cstring>

#include "symbols.h"

// osk_calloc zeroes the block, so the links, children, name, uvlevel and union of a new symbol
// start null or zero.
static OSK_symbol* alloc_symbol(OSK_state* S) {
  auto* sym = static_cast<OSK_symbol*>(osk_calloc(S->vm, sizeof(OSK_symbol)));
  return sym;
}

// Children stay in insertion order, and a null parent only sets sym->parent. The inherited uvlevel
// is raised by one after this call for a function, so a function under a level-0 scope is level 1,
// and so are its children.
static void append_child(OSK_symbol* parent, OSK_symbol* sym) {
  sym->parent = parent;
  if (!parent) return;
  sym->prev = parent->last_child;
  if (parent->last_child) parent->last_child->next = sym;
  else parent->first_child = sym;
  parent->last_child = sym;
  sym->uvlevel = parent->uvlevel;
}

// Takes its own reference on the pooled name, which osk_s_destroy or osk_s_rename releases.
OSK_symbol* osk_s_make_named(OSK_state* S, OSK_symbol* parent, OSK_string* name, uint32_t kind) {
  OSK_symbol* sym = alloc_symbol(S);
  if (!sym) osk_log_system(S, "Out of memory when adding symbol!");
  sym->kind = kind;
  if (name) {
    osk_object_retain(name);
    sym->name = name;
  }
  append_child(parent, sym);
  if (kind == SYM_FUNCTION) sym->uvlevel++;
  return sym;
}

OSK_symbol* osk_s_make(OSK_state* S, OSK_symbol* parent, const char* name, uint32_t kind) {
  OSK_string* s = nullptr;
  if (name) {
    s = osk_string_new(S->vm, name);
    if (!s) osk_log_system(S, "Out of memory when adding symbol!");
  }
  OSK_symbol* sym = alloc_symbol(S);
  if (!sym) {
    if (s) osk_object_release(s);
    osk_log_system(S, "Out of memory when adding symbol!");
  }
  sym->kind = kind;
  sym->name = s;
  append_child(parent, sym);
  if (kind == SYM_FUNCTION) sym->uvlevel++;
  return sym;
}

// osk_protect catches an error raised while making the root child, and it is then reported as an
// internal error that names the symbol.
OSK_symbol* osk_s_register(OSK_state* S, const char* name, uint32_t kind) {
  OSK_symbol* sym = nullptr;
  OSK_state* state = S;
  bool ok = osk_protect(state, [&] { sym = osk_s_make(state, state->root, name, kind); });
  if (!ok || !sym) osk_log_internal(S, "Could not register symbol '%s'!", name);
  return sym;
}

// Frees what the union owns for the kind: the constant, the one object reference or the operator
// record. Clearing object afterwards zeroes that pointer slot of the union.
static void release_value(OSK_state* S, OSK_symbol* sym) {
  switch (sym->kind) {
    case SYM_CONSTANT: osk_value_release(&sym->constant); break;
    case SYM_CLASS:
    case SYM_MODULE:
    case SYM_FUNCTION:
      if (sym->object) osk_object_release(sym->object);
      break;
    case SYM_OPERATOR: osk_free(S->vm, sym->op); break;
    default: break;
  }
  sym->object = nullptr;
}

void osk_s_destroy(OSK_state* S, OSK_symbol* sym) {
  if (!sym) return;
  if (sym->parent) {
    OSK_symbol* p = sym->parent;
    if (sym->prev) sym->prev->next = sym->next;
    else p->first_child = sym->next;
    if (sym->next) sym->next->prev = sym->prev;
    else p->last_child = sym->prev;
  }
  while (sym->first_child) osk_s_destroy(S, sym->first_child);
  // Each child's destroy unlinks it from sym, which advances sym->first_child, so the loop above
  // ends. The value and name are released only after the whole subtree is gone.
  release_value(S, sym);
  if (sym->name) osk_object_release(sym->name);
  osk_free(S->vm, sym);
}

void osk_s_rename(OSK_state* S, OSK_symbol* sym, const char* text) {
  OSK_string* s = osk_string_new(S->vm, text);
  if (!s) osk_log_system(S, "Could not rename symbol! (Failed to create new OSK_string.)");
  if (sym->name) osk_object_release(sym->name);
  sym->name = s;
}

// Pooled names make equal text the same pointer. Only direct children are searched, and the first
// match in insertion order wins.
OSK_symbol* osk_s_find_child_named(OSK_symbol* scope, OSK_string* name, uint32_t kind) {
  for (OSK_symbol* c = scope->first_child; c; c = c->next) {
    if (c->kind == kind && c->name == name) return c;
  }
  return nullptr;
}

OSK_symbol* osk_s_find_child(OSK_state* S, OSK_symbol* scope, const char* text, uint32_t kind) {
  // A name that is not pooled names no symbol.
  OSK_string* name = osk_string_find(S->vm, text);
  if (!name) return nullptr;
  return osk_s_find_child_named(scope, name, kind);
}

// mask starts with every bit set and name starts null. A caller narrows them after this call and
// before the first osk_s_lookup_next.
void osk_s_lookup_init(OSK_lookup* it, OSK_state* S, OSK_symbol* scope, int32_t flags) {
  it->state = S;
  it->start = scope;
  it->scope = scope;
  it->last = nullptr;
  it->name = nullptr;
  it->mask = -1;
  it->flags = flags;
}

// Bit kind of mask selects a kind: mask 0xA0 sets bits 5 and 7, so namespaces and classes pass.
// With LOOKUP_NAME, an unnamed symbol never matches.
static bool lookup_match(const OSK_lookup* it, const OSK_symbol* s) {
  if ((it->flags & LOOKUP_NAME) && (!s->name || s->name != it->name)) return false;
  if ((it->flags & LOOKUP_KIND) && !((it->mask >> s->kind) & 1)) return false;
  return true;
}

OSK_symbol* osk_s_lookup_next(OSK_lookup* it) {
  if (!it->scope) return nullptr;
  if (it->flags & LOOKUP_RECURSIVE) {
    // Depth-first over the subtree below start.
    OSK_symbol* s = it->last;
    for (;;) {
      if (!s) {
        s = it->start->first_child;
      } else if (s->first_child && (!(it->flags & LOOKUP_KIND) || ((it->mask >> s->kind) & 1))) {
        s = s->first_child;
      } else {
        while (s && s != it->start && !s->next) s = s->parent;
        // Climbing stops at start, so the walk never leaves the subtree. Once start is reached,
        // scope is set to null and every later call returns null at once.
        if (!s || s == it->start) {
          it->scope = nullptr;
          return nullptr;
        }
        s = s->next;
      }
      if (!s) {
        it->scope = nullptr;
        return nullptr;
      }
      it->last = s;
      if (lookup_match(it, s)) return s;
    }
  }
  // The flat scan resumes after last within it->scope. With LOOKUP_OUTWARD, each exhausted scope
  // passes to its parent, so inner declarations are found before outer ones, up to the root.
  OSK_symbol* s = it->last ? it->last->next : it->scope->first_child;
  for (;;) {
    while (s) {
      if (lookup_match(it, s)) {
        it->last = s;
        return s;
      }
      s = s->next;
    }
    if (!(it->flags & LOOKUP_OUTWARD) || !it->scope->parent) {
      it->scope = nullptr;
      return nullptr;
    }
    it->scope = it->scope->parent;
    it->last = nullptr;
    s = it->scope->first_child;
  }
}

const char* osk_s_kind_text(const OSK_symbol* sym) {
  static const char* const kStack[] = {"a stack variable", "a static variable", "an argument", "an optional argument",
                                       "a tuple argument"};
  static const char* const kUp[] = {"a stack upvalue", "a static upvalue", "an argument upvalue",
                                    "an optional argument upvalue", "a tuple argument upvalue"};
  switch (sym->kind) {
    case SYM_UNDEFINED: return "an undedined symbol";
    case SYM_KEYWORD: return "a keyword";
    case SYM_VARIABLE:
      // varkind indexes the five names in VAR_ order, from VAR_STACK 0 to VAR_TUPARG 4.
      return sym->var.varkind >= 0 && sym->var.varkind <= 4 ? kStack[sym->var.varkind] : "a variable of illegal type";
    case SYM_UPVALUE:
      return sym->var.varkind >= 0 && sym->var.varkind <= 4 ? kUp[sym->var.varkind] : "a upvalue of illegal type";
    case SYM_BODY: return "a body";
    case SYM_NAMESPACE: return "a namespace";
    case SYM_CONSTANT: return "a constant";
    case SYM_CLASS: return "a class";
    case SYM_MODULE: return "a module";
    case SYM_FUNCTION: return "a function";
    case SYM_OPERATOR: return "an operator";
    default: return "a broken symbol! (illegal type)";
  }
}
