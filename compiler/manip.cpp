// Operand manipulators: operands whose code is not generated yet. The parser
// builds them; once it knows what happens to an operand (read, push, store,
// combine), the manipulator emits the shortest instruction sequence for it.
//
// Kinds and their live fields:
//   VOID       none
//   CONSTANT   value, constant (table index or -1)
//   REGISTER   reg (a temporary owned by the manipulator)
//   RESULT     reg (owned by someone else, read-only)
//   STATIC     symbol, reg (static index)
//   STACKVAR   symbol, level, reg (register)
//   ARGUMENT   symbol, level, reg (argument index)
//   OPTARG     symbol, level, reg (index among the optional arguments)
//   TUPARG     symbol, level, reg (member index within a tuple)
//   OPERATION  left (null for unary), right, op (operator code)
//   CAST       left (operand), op (target class id)
//   INDEX      left (container), right (index)
#include <cstring>

#include "internal.h"

// ---------------------------------------------------------------------------
// Lists

OSK_arglist* osk_al_new(OSK_state* S) {
  // Zeroed memory gives an empty list. It is pushed onto the front of the current coder's arglists
  // chain so that osk_al_free can unlink it.
  OSK_coder* c = osk_current_coder(S);
  if (!c) osk_log_internal(S, "Could not allocate arglist!");
  auto* l = static_cast<OSK_arglist*>(osk_calloc(S->vm, sizeof(OSK_arglist)));
  if (!l) osk_log_internal(S, "Could not allocate arglist!");
  l->coder = c;
  l->next = c->arglists;
  if (c->arglists) c->arglists->prev = l;
  c->arglists = l;
  return l;
}

// Detaches m from its list and clears its links. The refcount is left alone, so callers decide
// whether to release or re-append. A manipulator in no list is left as it is.
static void unlink_from_list(OSK_manip* m) {
  OSK_arglist* l = m->list;
  if (!l) return;
  if (m->prev) m->prev->next = m->next;
  else l->first = m->next;
  if (m->next) m->next->prev = m->prev;
  else l->last = m->prev;
  m->prev = m->next = nullptr;
  m->list = nullptr;
  l->count--;
}

// Each member drops the reference its list held, so members still referenced by an operation
// survive. The list then leaves the coder's chain and is freed.
void osk_al_free(OSK_arglist* l) {
  OSK_coder* c = l->coder;
  while (l->first) {
    OSK_manip* m = l->first;
    unlink_from_list(m);
    osk_m_release(m);
  }
  if (l->prev) l->prev->next = l->next;
  else c->arglists = l->next;
  if (l->next) l->next->prev = l->prev;
  osk_free(c->state->vm, l);
}

// Appends at the tail without touching refcount; make and osk_al_append account for the list's
// reference.
static void append(OSK_arglist* l, OSK_manip* m) {
  m->list = l;
  m->next = nullptr;
  m->prev = l->last;
  if (l->last) l->last->next = m;
  else l->first = m;
  l->last = m;
  l->count++;
}

// A manipulator sits in at most one list. One that is already listed moves and keeps its refcount;
// an unlisted one gains a reference for the new list.
void osk_al_append(OSK_arglist* l, OSK_manip* m) {
  if (m->list) {
    unlink_from_list(m);
  } else {
    m->refcount++;
  }
  append(l, m);
}

OSK_manip* osk_al_get(OSK_arglist* l, int i) {
  // Negative indexes count from the end: with 5 entries, -1 is 4 and -2 is 3.
  if (i < 0) i += l->count;
  if (i < 0 || i >= l->count) osk_log_internal(l->coder->state, "Argument list index out of range!");
  // Parsers look at the newest operands: walk from the nearer end.
  if (i >= l->count / 2) {
    OSK_manip* m = l->last;
    for (int k = l->count - 1; k > i; k--) m = m->prev;
    return m;
  }
  OSK_manip* m = l->first;
  while (i-- > 0) m = m->next;
  return m;
}

// Moves every member, in order, to the tail of `to`; refcounts stay as they are because each
// member is still in exactly one list.
void osk_al_move_all(OSK_arglist* from, OSK_arglist* to) {
  while (from->first) {
    OSK_manip* m = from->first;
    unlink_from_list(m);
    append(to, m);
  }
}

void osk_al_remove(OSK_arglist* l, int i, int n) {
  if (n <= 0) return;
  OSK_manip* m = osk_al_get(l, i);
  // i is normalised again because osk_al_get adjusted only its own copy. With 5 entries, i = -2
  // and n = 2 removes entries 3 and 4, while n = 3 is out of range.
  if (i < 0) i += l->count;
  if (i + n > l->count) osk_log_internal(l->coder->state, "Argument list index out of range!");
  for (int k = 0; k < n; k++) {
    // The successor is saved first because unlinking clears m->next.
    OSK_manip* next = m->next;
    unlink_from_list(m);
    osk_m_release(m);
    m = next;
  }
}

// Emits one push per member, first member first.
void osk_al_push_all(OSK_arglist* l) {
  for (OSK_manip* m = l->first; m; m = m->next) osk_m_push(m);
}

// ---------------------------------------------------------------------------
// Making

static OSK_manip* make(OSK_arglist* l, int kind) {
  // The new manipulator starts with one reference, held by l. constant -1 means no constant-table
  // entry yet. The zeroed fields give depth 0 and no operands.
  OSK_state* S = l->coder->state;
  auto* m = static_cast<OSK_manip*>(osk_calloc(S->vm, sizeof(OSK_manip)));
  if (!m) osk_log_internal(S, "Could not allocate memory for manipulator!");
  m->coder = l->coder;
  m->kind = kind;
  m->refcount = 1;
  m->constant = -1;
  append(l, m);
  return m;
}

OSK_manip* osk_m_constant(OSK_arglist* l, const OSK_value* v) {
  OSK_manip* m = make(l, M_CONSTANT);
  osk_value_copy(&m->value, v);
  if (m->value.type == OSK_TWEAKREF) {
    // The copy registered the weak value at its address in this record.
    osk_value_moved(&m->value);
  }
  return m;
}

OSK_manip* osk_m_constant_object(OSK_arglist* l, OSK_object* o) {
  OSK_manip* m = make(l, M_CONSTANT);
  // The retained reference lives in value and is given back by osk_value_release when the
  // manipulator is freed.
  osk_object_retain(o);
  m->value = osk_objref(o);
  return m;
}

OSK_manip* osk_m_temporary(OSK_arglist* l) {
  // The register is allocated before make and returned by osk_m_release when the last reference
  // goes.
  int r = osk_alloc_registers(l->coder, 1, REG_TEMP);
  OSK_manip* m = make(l, M_REGISTER);
  m->reg = r;
  return m;
}

OSK_manip* osk_m_result(OSK_arglist* l, int reg) {
  // osk_m_release does not free a RESULT register.
  OSK_manip* m = make(l, M_RESULT);
  m->reg = reg;
  return m;
}

OSK_manip* osk_m_variable(OSK_arglist* l, int kind, OSK_symbol* sym, int level, int index) {
  // The caller's kind selects the variable form; index is kept in reg, whose meaning for each kind
  // is listed in the header.
  OSK_manip* m = make(l, kind);
  m->symbol = sym;
  m->level = level;
  m->reg = index;
  return m;
}

// An operand made of others lies one level deeper than the deepest of them.
static void nest(OSK_manip* m, const OSK_manip* a, const OSK_manip* b) {
  // Leaves have depth 0, so operands of depth 2 and 3 give depth 4. Going past kNestingLimit is
  // reported through osk_p_too_deep.
  int d = a ? a->depth : 0;
  if (b && b->depth > d) d = b->depth;
  m->depth = d + 1;
  if (m->depth > kNestingLimit) osk_p_too_deep(m->coder->state);
}

OSK_manip* osk_m_operation(OSK_arglist* l, OSK_manip* left, OSK_manip* right, int op) {
  // Each operand gains a reference, so it outlives removal from its own list. left is null for
  // unary operators; right must be present.
  OSK_manip* m = make(l, M_OPERATION);
  if (left) left->refcount++;
  right->refcount++;
  m->left = left;
  m->right = right;
  m->op = op;
  nest(m, left, right);
  return m;
}

OSK_manip* osk_m_cast(OSK_arglist* l, OSK_manip* operand, int classid) {
  OSK_manip* m = make(l, M_CAST);
  operand->refcount++;
  // op holds the target class id; right stays null.
  m->left = operand;
  m->op = classid;
  nest(m, operand, nullptr);
  return m;
}

OSK_manip* osk_m_index(OSK_arglist* l, OSK_manip* container, OSK_manip* index) {
  OSK_manip* m = make(l, M_INDEX);
  container->refcount++;
  index->refcount++;
  m->left = container;
  m->right = index;
  nest(m, container, index);
  return m;
}

void osk_m_release(OSK_manip* m) {
  // Drops one reference and frees only on the last. Compound kinds then release their operands
  // recursively; a null right, as in CAST, stops at the null check.
  if (!m || --m->refcount > 0) return;
  OSK_coder* c = m->coder;
  switch (m->kind) {
    case M_CONSTANT: osk_value_release(&m->value); break;
    case M_REGISTER: osk_free_registers(c, m->reg, 1); break;
    case M_OPERATION:
    case M_CAST:
    case M_INDEX:
      osk_m_release(m->left);
      osk_m_release(m->right);
      break;
    default: break;
  }
  osk_free(c->state->vm, m);
}

// ---------------------------------------------------------------------------
// Reading

static OSK_state* state_of(OSK_manip* m) { return m->coder->state; }
static const char* sym_name(OSK_manip* m) { return m->symbol && m->symbol->name ? m->symbol->name->data : "<unnamed>"; }

// A variable of an enclosing function is read and written in its register
// of that function's frame: it must be surely initialised where the inner
// function is defined (before, the register holds no value of its own).
static int stackvar_state(OSK_manip* m) { return osk_c_var_state_in(state_of(m)->context, m->symbol, m->level); }

// States 0 and 1 are reported as errors; any other state reads without a message.
static void check_read(OSK_manip* m, bool pushing) {
  OSK_state* S = state_of(m);
  int st = stackvar_state(m);
  if (st == 0) {
    osk_log_error(S,
                  pushing ? "Pushing uninitialized variable '%s'!\nMaybe you misspelled the name?"
                          : "Reading uninitialized variable '%s'!\nMaybe you misspelled the name?",
                  sym_name(m));
  }
  if (st == 1) {
    osk_log_error(S,
                  pushing ? "Pushing variable '%s', which may be uninitialized at this point!"
                          : "Reading variable '%s', which may be uninitialized at this point!",
                  sym_name(m));
  }
}

// Returns a register that already holds the value, so no code is needed, or -1. Outer-level
// variables need GETUVAL, and other kinds need code to compute their value.
int osk_m_direct_register(OSK_manip* m) {
  switch (m->kind) {
    case M_REGISTER:
    case M_RESULT: return m->reg;
    case M_STACKVAR:
      if (m->level != 0) return -1;
      check_read(m, false);
      return m->reg;
    default: return -1;
  }
}

// Nil, booleans and integers from -32768 to 32767 have immediate forms and yield -1; for example,
// 1000 gives -1 and 40000 gets a table entry. The index is cached in m->constant, so repeated use
// adds the value only once.
int osk_m_prepare_constant(OSK_manip* m) {
  OSK_state* S = state_of(m);
  if (m->kind != M_CONSTANT) osk_log_internal(S, "osk_m_prepare_constant(): Hey, that's no constant!");
  if (m->value.type > OSK_TWEAKREF) osk_log_internal(S, "CONSTANT manipulator with illegal value type!");
  if (m->constant >= 0) return m->constant;
  switch (m->value.type) {
    case OSK_TNIL:
    case OSK_TBOOLEAN: return -1;
    case OSK_TINTEGER:
      if (m->value.integer >= -32768 && m->value.integer <= 32767) return -1;
      break;
    default: break;
  }
  m->constant = osk_add_constant(m->coder, &m->value);
  return m->constant;
}

void osk_m_get_constant(OSK_manip* m, OSK_value* out) {
  if (m->kind != M_CONSTANT) osk_log_internal(state_of(m), "osk_m_get_constant() used on something not a constant!");
  osk_value_copy(out, &m->value);
}

static bool small_int(const OSK_manip* m) {
  // The range matches the 16-bit immediates of LDI, PUSHI and BOPI and the cutoff in
  // osk_m_prepare_constant.
  return m->kind == M_CONSTANT && m->value.type == OSK_TINTEGER && m->value.integer >= -32768 &&
         m->value.integer <= 32767;
}

static int argument_number(OSK_manip* m) {
  // For every kind except OPTARG, reg is already the argument number.
  if (m->kind != M_OPTARG) return m->reg;
  // Optional arguments follow the required ones of the function that owns
  // them: the function symbol on the variable's own level (an upvalue's
  // symbol sits in an inner scope).
  OSK_symbol* s = m->symbol;
  while (s && !(s->kind == SYM_FUNCTION && s->uvlevel == m->symbol->uvlevel)) s = s->parent;
  OSK_function* f = s && s->object ? static_cast<OSK_function*>(s->object) : nullptr;
  // With 2 required arguments, optional index 1 becomes argument 3. When no owning function is
  // found, reg is used as is.
  return m->reg + (f ? f->reqargs : 0);
}

// Returns a register holding the value, allocating and filling a temporary only when the operand
// has none. *temporary tells osk_m_unfetch whether to free it, so each fetch pairs with one
// unfetch.
int osk_m_fetch(OSK_manip* m, bool* temporary) {
  int r = osk_m_direct_register(m);
  *temporary = false;
  if (r >= 0) return r;
  r = osk_alloc_registers(m->coder, 1, REG_TEMP);
  *temporary = true;
  osk_m_read(m, r);
  return r;
}

void osk_m_unfetch(OSK_manip* m, int reg, bool temporary) {
  if (temporary) osk_free_registers(m->coder, reg, 1);
}

// Fetches into dest when the operand has no register of its own.
static int fetch_into(OSK_manip* m, int dest) {
  // Writes into dest without allocating, so the caller must own dest and accept it being
  // overwritten.
  int r = osk_m_direct_register(m);
  if (r >= 0) return r;
  osk_m_read(m, dest);
  return dest;
}

static void do_operate(OSK_manip* m, int r, bool in_place);

// Reads (INDGET) or writes (INDSET) r at an index of the container in
// register cr. The index comes from its own register, as the byte operand
// of the I form (t[3]: INDGETI r, 3, cr), or through a temporary.
static void emit_indexed(OSK_coder* c, int op, int op_byte, int r, OSK_manip* index, int cr) {
  int x = osk_m_direct_register(index);
  if (x >= 0) {
    osk_emit(c, op, r, x, cr);
  } else if (index->kind == M_CONSTANT && index->value.type == OSK_TINTEGER && index->value.integer >= 0 &&
             index->value.integer <= 255) {
    osk_emit(c, op_byte, r, index->value.integer, cr);
  } else {
    // Other indexes, such as 300, -1 or a computed value, go through a temporary that is freed
    // right after the instruction.
    int t = osk_alloc_registers(c, 1, REG_TEMP);
    osk_m_read(index, t);
    osk_emit(c, op, r, t, cr);
    osk_free_registers(c, t, 1);
  }
}

static void read_index(OSK_manip* m, int r) {
  OSK_coder* c = m->coder;
  OSK_manip* container = m->left;
  OSK_manip* index = m->right;
  // Tuple arguments have their own indexed read instructions, with the level added for an
  // enclosing function's tuple.
  if (container->kind == M_TUPARG) {
    bool tx;
    int x = osk_m_fetch(index, &tx);
    if (container->level > 0) osk_emit(c, OP::GETUVTARGI, r, container->reg, x, container->level);
    else osk_emit(c, OP::GETTARGI, r, container->reg, x);
    osk_m_unfetch(index, x, tx);
    return;
  }
  // The container lands in r, unless it has its own register, before the index is read. The index
  // uses its own register, a byte or a temporary, so r is not overwritten in between.
  emit_indexed(c, OP::INDGET, OP::INDGETI, r, index, fetch_into(container, r));
}

// Tells the VM about the function `level` levels out from the one being
// compiled (level 0 is that one itself).
static void mark_enclosing(OSK_coder* c, int level, uint16_t flag) {
  // Stops early if the enclosing chain is shorter than level.
  OSK_function* f = c->function;
  for (int i = 0; i < level && f; i++) f = f->enclosing;
  if (f) f->flags |= flag;
}

// Emits code that leaves m's value in register r.
void osk_m_read(OSK_manip* m, int r) {
  OSK_state* S = state_of(m);
  OSK_coder* c = m->coder;
  switch (m->kind) {
    case M_VOID: osk_log_internal(S, "Tried to read a void manipulator!");
    case M_CONSTANT: {
      // A constant already in the table loads with LDC; otherwise the immediate forms are tried
      // before a table entry is added.
      if (m->constant >= 0) {
        osk_emit(c, OP::LDC, r, m->constant);
      } else if (small_int(m)) {
        osk_emit(c, OP::LDI, r, m->value.integer);
      } else if (m->value.type == OSK_TBOOLEAN) {
        osk_emit(c, m->value.integer ? OP::LDTRUE : OP::LDFALSE, r);
      } else if (m->value.type == OSK_TNIL) {
        osk_emit(c, OP::LDNIL, r);
      } else {
        int k = osk_m_prepare_constant(m);
        if (k < 0) osk_log_internal(S, "CONSTANT manipulator failed to generate value!");
        osk_emit(c, OP::LDC, r, k);
      }
      return;
    }
    case M_REGISTER:
    case M_RESULT: osk_emit(c, OP::MOVE, r, m->reg); return;
    case M_STATIC: osk_emit(c, OP::GETVAR, r, m->reg); return;
    case M_STACKVAR:
      check_read(m, false);
      if (m->level > 0) osk_emit(c, OP::GETUVAL, r, m->reg, m->level);
      else osk_emit(c, OP::MOVE, r, m->reg);
      return;
    case M_ARGUMENT:
    case M_OPTARG: {
      int n = argument_number(m);
      if (m->level > 0) osk_emit(c, OP::GETUVARGI, r, n, m->level);
      else osk_emit(c, OP::GETARGI, r, n);
      return;
    }
    case M_TUPARG: osk_log_error(S, "Tried to read tuparg array '%s'! (Can only be indexed.)", sym_name(m));
    case M_OPERATION: do_operate(m, r, false); return;
    case M_CAST: {
      // The operand is read into r itself when it has no register, then cast. Real, integer and
      // boolean have their own opcodes. Other class ids load a type id constant into a temporary
      // for CAST.
      int s = fetch_into(m->left, r);
      switch (m->op) {
        case OSK_TREAL: osk_emit(c, OP::CASTR, r, s); break;
        case OSK_TINTEGER: osk_emit(c, OP::CASTI, r, s); break;
        case OSK_TBOOLEAN: osk_emit(c, OP::CASTB, r, s); break;
        default: {
          int t = osk_alloc_registers(c, 1, REG_TEMP);
          OSK_value tid = osk_typeid(m->op);
          osk_emit(c, OP::LDC, t, osk_add_constant(c, &tid));
          osk_emit(c, OP::CAST, r, s, t);
          osk_free_registers(c, t, 1);
        }
      }
      return;
    }
    case M_INDEX: read_index(m, r); return;
    default: osk_log_internal(S, "Operator not implemented!");
  }
}

static void do_operate(OSK_manip* m, int r, bool in_place) {
  OSK_state* S = state_of(m);
  OSK_coder* c = m->coder;
  int op = m->op;
  if (op == OPR::ASSIGN || op == OPR::WKASSN) {
    osk_log_internal(S, "ASSIGN and WKASSN operators not (yet) handled by do_operate()! Use osk_m_ipop().");
  }
  // Binary operators sit between OPR::POWER and OPR::MIN. The left operand goes into r or its own
  // register. The right takes the cheapest form: a register, a 16-bit immediate (a + 5 emits BOPI
  // r, L, op, 5), a static index up to 32767, or else a temporary. in_place picks the IP variants.
  if (op >= OPR::POWER && op <= OPR::MIN) {
    if (!m->left) osk_log_internal(S, "Left hand operand to binary operator missing!");
    int L = fetch_into(m->left, r);
    OSK_manip* right = m->right;
    int d = osk_m_direct_register(right);
    if (d >= 0) {
      osk_emit(c, in_place ? OP::IPBOP : OP::BOP, r, L, op, d);
    } else if (small_int(right)) {
      osk_emit(c, in_place ? OP::IPBOPI : OP::BOPI, r, L, op, right->value.integer);
    } else if (right->kind == M_STATIC && right->reg <= 32767) {
      osk_emit(c, in_place ? OP::IPBOPS : OP::BOPS, r, L, op, right->reg);
    } else {
      int t = osk_alloc_registers(c, 1, REG_TEMP);
      osk_m_read(right, t);
      osk_emit(c, in_place ? OP::IPBOP : OP::BOP, r, L, op, t);
      osk_free_registers(c, t, 1);
    }
    return;
  }
  int code;
  switch (op) {
    case OPR::NEG: code = OP::NEG; break;
    case OPR::CASTR: code = OP::CASTR; break;
    case OPR::CASTI: code = OP::CASTI; break;
    case OPR::CASTB: code = OP::CASTB; break;
    case OPR::TYPEOF: code = OP::TYPEOF; break;
    case OPR::SIZEOF:
      // sizeof of a tuple argument emits TUPC, which takes no source register.
      if (m->right->kind == M_TUPARG) {
        osk_emit(c, OP::TUPC, r);
        return;
      }
      code = OP::SIZEOF;
      break;
    case OPR::CLONE: code = OP::CLONE; break;
    case OPR::NOT: code = OP::NOT; break;
    case OPR::BNOT: code = OP::BNOT; break;
    default: osk_log_internal(S, "Operator not implemented!");
  }
  // Unary operators keep their operand in right.
  int s = fetch_into(m->right, r);
  osk_emit(c, code, r, s);
}

// ---------------------------------------------------------------------------
// Pushing and writing

void osk_m_push(OSK_manip* m) {
  // Mirrors osk_m_read with push opcodes. Kinds without a push form are read into a temporary,
  // which is pushed and then freed.
  OSK_state* S = state_of(m);
  OSK_coder* c = m->coder;
  switch (m->kind) {
    case M_VOID: osk_log_internal(S, "Tried to push a void manipulator!");
    case M_CONSTANT:
      if (m->constant >= 0) {
        osk_emit(c, OP::PUSHC, m->constant);
      } else if (small_int(m)) {
        osk_emit(c, OP::PUSHI, m->value.integer);
      } else if (m->value.type == OSK_TBOOLEAN) {
        osk_emit(c, m->value.integer ? OP::PHTRUE : OP::PHFALSE);
      } else if (m->value.type == OSK_TNIL) {
        osk_emit(c, OP::PUSHNIL);
      } else {
        osk_emit(c, OP::PUSHC, osk_m_prepare_constant(m));
      }
      return;
    case M_REGISTER:
    case M_RESULT: osk_emit(c, OP::PUSH, m->reg); return;
    case M_STATIC: osk_emit(c, OP::PHVAR, m->reg); return;
    case M_STACKVAR:
      check_read(m, true);
      if (m->level > 0) osk_emit(c, OP::PHUVAL, m->reg, m->level);
      else osk_emit(c, OP::PUSH, m->reg);
      return;
    case M_TUPARG: osk_log_error(S, "Tried to push tuparg array '%s'! (Can only be indexed.)", sym_name(m));
    default: {
      int t = osk_alloc_registers(c, 1, REG_TEMP);
      osk_m_read(m, t);
      osk_emit(c, OP::PUSH, t);
      osk_free_registers(c, t, 1);
    }
  }
}

// Stores register r into the target. Read-only kinds (constants, results, operations, casts, tuple
// arguments) are reported as errors.
void osk_m_write(OSK_manip* m, int r) {
  OSK_state* S = state_of(m);
  OSK_coder* c = m->coder;
  switch (m->kind) {
    case M_VOID: osk_log_internal(S, "Tried to write a void manipulator!");
    case M_CONSTANT: osk_log_error(S, "Assignment to constant!");
    case M_RESULT: osk_log_error(S, "Assignment to read-only term!");
    case M_OPERATION:
    case M_CAST: osk_log_error(S, "Assignment to read-only expression!");
    case M_TUPARG: osk_log_error(S, "Tried to write to tuparg array '%s'! (Can only be indexed.)", sym_name(m));
    case M_REGISTER: osk_emit(c, OP::MOVE, m->reg, r); return;
    case M_STATIC: osk_emit(c, OP::SETVAR, r, m->reg); return;
    case M_STACKVAR:
      if (m->level > 0) {
        // Only an initialised variable can be assigned from an inner function.
        if (stackvar_state(m) != 2) {
          osk_log_error(S, "Cannot tell if variable '%s' is initialized at this point!", sym_name(m));
        }
        osk_emit(c, OP::SETUVAL, r, m->reg, m->level);
        return;
      }
      // State 0 marks the first write: INIT is emitted and the variable is marked initialised, so
      // later writes emit ASSIGN. State 1 is an error.
      switch (osk_c_var_state(S, m->symbol)) {
        case 0:
          osk_emit(c, OP::INIT, m->reg, r);
          osk_c_mark_initialised(S, m->symbol);
          return;
        case 1: osk_log_error(S, "Cannot tell if variable '%s' is initialized at this point!", sym_name(m));
        default: osk_emit(c, OP::ASSIGN, m->reg, r); return;
      }
    case M_ARGUMENT:
    case M_OPTARG: {
      int n = argument_number(m);
      // Writing an argument flags the function at that level with OSK_FARGSWRITTEN.
      mark_enclosing(c, m->level, OSK_FARGSWRITTEN);
      if (m->level > 0) osk_emit(c, OP::SETUVARGI, r, n, m->level);
      else osk_emit(c, OP::SETARGI, r, n);
      return;
    }
    case M_INDEX: {
      if (m->left->kind == M_TUPARG) osk_log_error(S, "Writing tuple arguments not yet implemented!");
      bool tc;
      // The container may land in a temporary, which is freed after the store.
      int cr = osk_m_fetch(m->left, &tc);
      emit_indexed(c, OP::INDSET, OP::INDSETI, r, m->right, cr);
      osk_m_unfetch(m->left, cr, tc);
      return;
    }
    default: osk_log_internal(S, "Operator not implemented!");
  }
}

// ---------------------------------------------------------------------------
// Assignments

void osk_m_copy(OSK_manip* source, OSK_manip* target) {
  // A source with its own register is written directly, and a register target receives the read
  // directly. Anything else goes through a temporary.
  int s = osk_m_direct_register(source);
  if (s >= 0) {
    osk_m_write(target, s);
  } else if (target->kind == M_REGISTER) {
    osk_m_read(source, target->reg);
  } else {
    OSK_coder* c = source->coder;
    int t = osk_alloc_registers(c, 1, REG_TEMP);
    osk_m_read(source, t);
    osk_m_write(target, t);
    osk_free_registers(c, t, 1);
  }
}

void osk_m_ipop(OSK_manip* source, int op, OSK_manip* target) {
  OSK_state* S = state_of(source);
  OSK_coder* c = source->coder;
  // ASSIGN is a plain copy. WKASSN accepts only static or indexed targets: the source is wrapped
  // by WEAKREF into a temporary, which is then written.
  if (op == OPR::ASSIGN) {
    osk_m_copy(source, target);
    return;
  }
  if (op == OPR::WKASSN) {
    if (target->kind != M_STATIC && target->kind != M_INDEX) {
      osk_log_error(S, "Weak assignment to target that cannot receive weak references!");
    }
    bool ts;
    int s = osk_m_fetch(source, &ts);
    int w = osk_alloc_registers(c, 1, REG_TEMP);
    osk_emit(c, OP::WEAKREF, w, s);
    osk_m_unfetch(source, s, ts);
    osk_m_write(target, w);
    osk_free_registers(c, w, 1);
    return;
  }
  // Other operators compute target op source, with target on the left, through a scratch
  // OPERATION. The result goes into the target's register, or into a temporary that is written
  // back. Freeing the scratch list releases the operation and with it the extra references it took
  // on target and source.
  OSK_arglist* scratch = osk_al_new(S);
  OSK_manip* operation = osk_m_operation(scratch, target, source, op);
  if (target->kind == M_REGISTER) {
    do_operate(operation, target->reg, false);
  } else {
    int t = osk_alloc_registers(c, 1, REG_TEMP);
    do_operate(operation, t, false);
    osk_m_write(target, t);
    osk_free_registers(c, t, 1);
  }
  osk_al_free(scratch);
}

void osk_m_inplace(OSK_manip* source, int op, OSK_manip* target) {
  OSK_state* S = state_of(source);
  OSK_coder* c = source->coder;
  if (op == OPR::ASSIGN) {
    osk_m_copy(source, target);
    return;
  }
  // Works like osk_m_ipop but uses the in-place opcode forms. WKASSN has no case here and reaches
  // do_operate's internal error. For a non-register target the result register is a temporary
  // freed right after.
  OSK_arglist* scratch = osk_al_new(S);
  OSK_manip* operation = osk_m_operation(scratch, target, source, op);
  if (target->kind == M_REGISTER) {
    do_operate(operation, target->reg, true);
  } else {
    int t = osk_alloc_registers(c, 1, REG_TEMP);
    do_operate(operation, t, true);
    osk_free_registers(c, t, 1);
  }
  osk_al_free(scratch);
}
