// Listings: the indented symbol tree that -l prints after a compile, with
// each function's code when -a asks for it.
#include <cstdio>
#include <cstring>

#include "internal.h"

// ---------------------------------------------------------------------------
// Symbol names

const char* osk_symbol_name(OSK_vm* vm, OSK_symbol* sym) {
  // Formats a symbol's kind and name into a scratch buffer taken from osk_sbuffer_get. A symbol
  // without a name shows as "<unnamed>". An unknown kind returns a fixed literal rather than a
  // buffer.
  OSK_state* S = vm->state;
  const char* n = sym->name ? sym->name->data : "<unnamed>";
  const char* fmtstr;
  switch (sym->kind) {
    case SYM_UNDEFINED: fmtstr = "<undef symbol '%s'>"; break;
    case SYM_KEYWORD: fmtstr = "keyword '%s'"; break;
    case SYM_VARIABLE: fmtstr = "variable '%s'"; break;
    case SYM_UPVALUE: fmtstr = "upvalue '%s'"; break;
    case SYM_BODY: fmtstr = "body '%s'"; break;
    case SYM_NAMESPACE: fmtstr = "namespace '%s'"; break;
    // Constants show their value, as osk_value_dump renders it, instead of a name.
    case SYM_CONSTANT: return osk_value_dump(vm, &sym->constant);
    case SYM_CLASS: fmtstr = "class '%s'"; break;
    case SYM_MODULE: fmtstr = "module '%s'"; break;
    case SYM_FUNCTION: fmtstr = "function '%s'"; break;
    case SYM_OPERATOR: fmtstr = "operator '%s'"; break;
    default: return "<internal error: undef symbol type>";
  }
  char* b = osk_sbuffer_get(S);
  snprintf(b, OSK_SBUF_SIZE, fmtstr, n);
  return b;
}

const char* osk_symbol_dump(OSK_state* S, OSK_symbol* sym) {
  char* b = osk_sbuffer_get(S);
  // The name is left-aligned in a 16-column field before the kind text, so a symbol "x" gets
  // fifteen padding spaces plus one separator. list_one hands this buffer back with osk_sfree.
  snprintf(b, OSK_SBUF_SIZE, "%-*s %s", 16, sym->name ? sym->name->data : "<unnamed>", osk_s_kind_text(sym));
  return b;
}

// Resolves a dotted path one segment at a time, starting from start, or from the root when start
// is null. For "a.b" it finds child "a" of the scope, then child "b" of that. A missing segment
// leaves scope null, which ends the loop and returns null. An empty path returns the starting
// scope itself.
OSK_symbol* osk_find_symbol(OSK_vm* vm, OSK_symbol* start, const char* path) {
  OSK_state* S = vm->state;
  OSK_symbol* scope = start ? start : S->root;
  while (scope && *path) {
    const char* dot = strchr(path, '.');
    size_t n = dot ? static_cast<size_t>(dot - path) : strlen(path);
    if (n > 128) osk_log_internal(S, "Too long object or field name!");
    // The buffer holds 128 characters plus the terminator, the limit checked just above.
    char name[129];
    memcpy(name, path, n);
    name[n] = 0;
    // Children are matched by string identity, so a segment that was never interned cannot name
    // any symbol and the scan is skipped.
    OSK_string* s = osk_string_find(vm, name);
    OSK_symbol* found = nullptr;
    if (s) {
      for (OSK_symbol* c = scope->first_child; c; c = c->next) {
        if (c->name == s) {
          found = c;
          break;
        }
      }
    }
    scope = found;
    path = dot ? dot + 1 : path + n;
  }
  return scope;
}

// ---------------------------------------------------------------------------
// The symbol tree

static const char kDashes[] = "---------------------------------------";
// Caps the indent strings built by list_children; each nesting level adds four characters.
static constexpr size_t kMaxIndent = 900;

static void list_code(OSK_state* S, OSK_function* f, const char* lead) {
  if (f->flags & OSK_FNATIVE) {
    printf("%s native code: %p\n", lead, reinterpret_cast<void*>(f->native));
    return;
  }
  if (!f->codesize) {
    printf("%s       <no code>\n", lead);
    return;
  }
  for (int32_t p = 0; p < f->codesize;) {
    const char* text = osk_instruction_text(S, f, p);
    printf("%s%6.1d: %s\n", lead, p, text);
    osk_sfree(S, text);
    // A byte at or above OP::COUNT is stepped over as one word so the listing keeps moving. The
    // next check stops once an instruction would run past codesize.
    int32_t size = f->code[p] < OP::COUNT ? osk_instruction_size(f->code[p]) : 1;
    if (p + size > f->codesize) break;
    p += size;
  }
}

static void list_one(OSK_state* S, OSK_symbol* sym, const char* indent, int code);

// The children's indent is the parent's plus "|   ", so "" becomes "|   ", which becomes "|   |
// ". Past kMaxIndent the prefix is cut, so deeper levels keep one width.
static void list_children(OSK_state* S, OSK_symbol* first, const char* indent, int code) {
  char inner[kMaxIndent + 8];
  size_t n = strlen(indent);
  if (n + 4 > kMaxIndent) n = kMaxIndent - 4;
  memcpy(inner, indent, n);
  memcpy(inner + n, "|   ", 5);
  for (OSK_symbol* c = first; c; c = c->next) list_one(S, c, inner, code);
}

static void list_one(OSK_state* S, OSK_symbol* sym, const char* indent, int code) {
  OSK_vm* vm = S->vm;
  OSK_symbol* parent = sym->parent;
  // A symbol gets its own dashed frame when it has children, is a root, is a function, or changes
  // uvlevel from its parent. Framed lines get an extra "|" lead.
  bool boxed = sym->first_child || !parent || sym->kind == SYM_FUNCTION || sym->uvlevel != parent->uvlevel;
  char lead[kMaxIndent + 8];
  snprintf(lead, sizeof lead, "%s%s", indent, boxed ? "|" : "");
  if (boxed) printf("%s.%s\n", indent, kDashes);

  const char* dump = osk_symbol_dump(S, sym);
  switch (sym->kind) {
    case SYM_VARIABLE:
    case SYM_UPVALUE: {
      // varkind 0 to 4 picks the location suffix; any other value ends the line with no location.
      static const char* const kLoc[5] = {", R%d\n", ", SV%d\n", ", args[%d]\n", ", args[%d]\n", ", index %d\n"};
      int vk = sym->var.varkind;
      printf("%s %s", lead, dump);
      if (vk >= 0 && vk <= 4) printf(kLoc[vk], sym->var.index);
      else printf("\n");
      break;
    }
    case SYM_MODULE:
      printf("%s %s\n", lead, dump);
      if (sym->object) printf("%s source: \"%s\"\n", lead, osk_module_filename(sym->object));
      else printf("%s module %s\n%s Object missing!\n", lead, sym->name ? sym->name->data : "<unnamed>", lead);
      break;
    case SYM_FUNCTION: {
      auto* f = static_cast<OSK_function*>(sym->object);
      const char* name = sym->name ? sym->name->data : "<unnamed>";
      if (!f) {
        printf("%s function %s\n%s Object missing!\n", lead, name, lead);
        break;
      }
      // A function f with OSK_FRESULT, results 1, reqargs 2 and optargs 255 prints as "function
      // (1)f(2)[...]". Without OSK_FRESULT it prints as "procedure f".
      if (f->flags & OSK_FRESULT) printf("%s function (%d)", lead, f->results);
      else printf("%s procedure ", lead);
      printf("%s", name);
      if (f->reqargs) printf("(%d)", f->reqargs);
      if (f->optargs == 255) printf("[...]");
      else if (f->optargs) printf("[%d]", f->optargs);
      if (f->tupargs) printf("<%d>", f->tupargs);
      printf("\n");
      if (!(f->flags & OSK_FNATIVE)) {
        for (int32_t i = 0; i < f->constcount; i++) {
          const char* v = osk_value_dump(vm, &f->constants[i]);
          printf("%s   C%d = %s\n", lead, i, v);
          osk_sfree(S, v);
        }
      }
      break;
    }
    default: printf("%s %s\n", lead, dump); break;
  }
  osk_sfree(S, dump);
  // Roots always report uvlevel 0; other symbols report it only when it differs from their
  // parent's.
  if (!parent) printf("%s uvlevel: 0\n", lead);
  else if (sym->uvlevel != parent->uvlevel) printf("%s uvlevel: %d\n", lead, sym->uvlevel);
  auto* f = sym->kind == SYM_FUNCTION ? static_cast<OSK_function*>(sym->object) : nullptr;
  if (code && f && !(f->flags & OSK_FNATIVE)) printf("%s framesize: %d\n", lead, f->framesize);
  if (boxed && sym->first_child) {
    printf("%s%s\n", lead, kDashes);
    // Children indent from this symbol's indent, not from lead; list_children adds the next level.
    list_children(S, sym->first_child, indent, code);
  }
  if (code && f) {
    printf("%s%s\n", lead, kDashes);
    list_code(S, f, lead);
  }
  if (boxed) printf("%s'%s\n", indent, kDashes);
}

// Lists sym and each sibling after it, starting at the root when sym is null. The flush makes the
// tree appear before later output.
void osk_list_symbols(OSK_vm* vm, OSK_symbol* sym, int code) {
  OSK_state* S = vm->state;
  if (!sym) sym = S->root;
  for (OSK_symbol* s = sym; s; s = s->next) list_one(S, s, "", code);
  fflush(stdout);
}
