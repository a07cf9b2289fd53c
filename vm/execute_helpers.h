// Helpers of the interpreter loop (execute.cpp), its only includer: moving
// values between registers, variables and the heap, finding upvalues and
// arguments, and the quick paths of element and field access. They have
// internal linkage on purpose: the compiler then weighs each for inlining
// into the loop alone, as it would a helper of the loop's own file.
#pragma once

#include <cstring>

#include "classes.h"
#include "vm.h"

namespace {

// A copy that never registers a weak reference at the destination: values
// on the heap move with it, so they hold plain references.
inline void copy_strong(OSK_value* dst, const OSK_value* src) {
  osk_vput(dst, osk_vload(src));
  if (dst->type == OSK_TWEAKREF) dst->type = OSK_TOBJREF;
  if (dst->type == OSK_TOBJREF) osk_object_retain(dst->object);
}

// Numbers computed in the loop come as a value, or as a double when they are
// reals (see osk_fast_binop_split); these serve both. A real is stored
// straight from the floating-point registers: a detour through the integer
// registers would delay the next operation that reads it.
inline void put_num(OSK_value* dst, double d) {
  const uint64_t w0 = OSK_TREAL;  // the tag word of a real
  memcpy(static_cast<void*>(dst), &w0, 8);
  memcpy(reinterpret_cast<char*>(dst) + 8, &d, 8);
}
inline void put_num(OSK_value* dst, const OSK_value& v) { osk_vput(dst, v); }
inline OSK_value boxed(double d) { return osk_real(d); }
inline OSK_value boxed(const OSK_value& v) { return v; }
// The truth of a comparison's or and/or's result (a boolean).
inline bool num_truth(double d) { return d != 0.0; }
inline bool num_truth(const OSK_value& v) { return v.integer != 0; }
// A fast result (a real kept as a double, or a value) as a value.
inline OSK_value num_as_value(double d) { return osk_real(d); }
inline OSK_value num_as_value(const OSK_value& v) { return v; }

// A plain load: weak references become plain ones, no reference taken.
inline void plain_load(OSK_value* dst, const OSK_value* src) {
  osk_vput(dst, osk_vload(src));
  if (dst->type == OSK_TWEAKREF) dst->type = OSK_TOBJREF;
}

// A load of a value that other code could change: the object stays alive
// until the frame ends.
inline void pinned_load(OSK_vm* vm, OSK_value* dst, const OSK_value* src) {
  OSK_value v = osk_vload(src);
  if (v.type > OSK_TTYPEID) [[unlikely]] {  // numbers: one test
    v.type = OSK_TOBJREF;
    if (!v.object->release_prev) {
      osk_object_retain(v.object);
      osk_release_link(&osk_frame_at(vm, vm->base)->release, v.object);
    }
  }
  osk_vput(dst, v);
}

// A variable write: the old value goes after the new one holds its reference.
inline void assign(OSK_value* slot, const OSK_value* v) {
  OSK_value old = osk_vload(slot);
  copy_strong(slot, v);
  if (old.type > OSK_TTYPEID) osk_value_release(&old);  // numbers hold nothing
}

// Reads a tuple number as TSPEC does: rounded down, inside the tuples.
inline int tuple_number(const OSK_value* v, int32_t tuples, int32_t* out) {
  int32_t n;
  if (!osk_value_number(v, &n)) return XWRONGTYPE;
  if (n < 0) return XLOWINDEX;
  if (n >= tuples) return XHIGHINDEX;
  *out = n;
  return XNONE;
}

// The frame whose registers a function C levels out sees: follows static
// links and checks that each frame runs the enclosing function.
inline int upvalue_frame(OSK_vm* vm, int levels, int32_t* base_out) {
  int32_t b = vm->base;
  OSK_function* want = osk_frame_at(vm, b)->function;
  for (int i = 0; i < levels; i++) {
    want = want ? want->enclosing : nullptr;
    b = osk_frame_at(vm, b)->static_link;
    if (b <= 0 || !want) return XUPVALUE;
    OSK_function* f = osk_frame_at(vm, b)->function;
    if (f != want) return XUPVALUE;
  }
  *base_out = b;
  return XNONE;
}

// Where a register is listed in a cleanup table (from 1), or 0. Variables
// reached from nested functions are mostly the function's own, set early:
// they sit at the start of the table.
inline int cleanup_entry(const uint8_t* t, int reg) {
  for (int i = 1, n = t[0]; i <= n; i++) {
    if (t[i] == reg) return i;
  }
  return 0;
}

// The register of a variable that a nested function reaches, `levels` out.
// The variable must be alive: set and in scope, which is when its register
// is listed in that frame's cleanup table. Before it is set, or after its
// block ended, the register may hold a temporary or nothing at all.
inline int upvalue_slot(OSK_vm* vm, int levels, int reg, OSK_value** out) {
  int32_t b;
  int code = upvalue_frame(vm, levels, &b);
  if (code != XNONE) return code;
  OSK_frame* G = osk_frame_at(vm, b);
  if (reg >= G->function->framesize) return XUPVALUE;
  if (!cleanup_entry(osk_vm_cleanup_table(vm, G), reg)) return XUPVALUE;
  *out = &vm->heap[b + reg];
  return XNONE;
}

// upvalue_slot for one level out, where the decoder has checked the
// register against the enclosing function's frame. The record's free slot
// d remembers where in the cleanup table the variable was found last time
// (the decoder starts it past any table).
inline int upvalue1_slot(OSK_vm* vm, const OSK_frame* F, const OSK_function* fn, const OSK_ins* I, int reg,
                         OSK_value** out) {
  int32_t b = F->static_link;
  if (b <= 0) return XUPVALUE;
  OSK_value* regs = vm->heap + b;
  const OSK_frame* G = reinterpret_cast<const OSK_frame*>(regs - 4);
  if (G->function != fn->enclosing) return XUPVALUE;
  const uint8_t* t = osk_vm_cleanup_table(vm, G);
  unsigned at = I->d;
  if (at > t[0] || t[at] != reg) {
    at = static_cast<unsigned>(cleanup_entry(t, reg));
    if (!at) return XUPVALUE;
    const_cast<OSK_ins*>(I)->d = static_cast<uint16_t>(at);
  }
  *out = regs + reg;
  return XNONE;
}

inline int arg_index(const OSK_value* v, int32_t count, int32_t* out) {
  int32_t n;
  if (v->type == OSK_TNIL || v->type > OSK_TTYPEID || !osk_value_number(v, &n) || n < 0) return XWRONGTYPE;
  if (n >= count) return XHIGHINDEX;
  *out = n;
  return XNONE;
}

// The position an array index names, as the array's own index methods read
// it (reals rounded down); false for anything they would refuse or send
// elsewhere, which then takes the general path.
inline bool array_position(const OSK_value* key, uint32_t* out) {
  if (key->type == OSK_TINTEGER) {
    *out = static_cast<uint32_t>(key->integer);  // negatives end up past any length
    return true;
  }
  if (key->type != OSK_TREAL) return false;
  double d = key->real;
  if (!(d >= 0.0)) return false;  // below zero (rounds down past it) or NaN
  // Truncation is rounding down here; past INT32_MAX it answers 0x80000000,
  // which no array reaches.
  *out = static_cast<uint32_t>(osk_trunc32(d));
  return true;
}

// The slot of an existing element of a table or array, found without the
// metamethod call; null sends the caller down the general path.
inline OSK_value* fast_element(OSK_object* o, const OSK_value* key) {
  if (o->classid == CARRAY) {
    auto* a = static_cast<OSK_array*>(o);
    uint32_t i;
    return array_position(key, &i) && i < static_cast<uint32_t>(a->length) ? &a->values[i] : nullptr;
  }
  if (o->classid == CTABLE) {
    OSK_tentry* e = osk_table_lookup(static_cast<OSK_table*>(o), key);
    return e ? &e->value : nullptr;
  }
  return nullptr;
}

// `key in container` for the containers whose index read is their own
// lookup: 1 or 0 as that read would succeed or fail, -1 when the operator
// must be asked (other classes, keys an array does not take as positions).
inline int fast_in(const OSK_value* key, const OSK_value* c) {
  if (c->type != OSK_TOBJREF && c->type != OSK_TWEAKREF) return -1;
  OSK_object* o = c->object;
  if (o->classid == CTABLE) return osk_table_lookup(static_cast<OSK_table*>(o), key) != nullptr;
  if (o->classid != CARRAY) return -1;
  uint32_t i;
  if (!array_position(key, &i)) return -1;
  return i < static_cast<uint32_t>(static_cast<OSK_array*>(o)->length);
}

// The general path of a binary operator, kept out of the loop so that the
// operands stay in registers on the fast one (they travel by value).
[[gnu::noinline]] int binary_slow(OSK_value l, int op, OSK_value r, bool inplace, OSK_value* out) {
  if (!inplace) return osk_operate(&l, op, &r, out);
  if (l.type != OSK_TOBJREF && l.type != OSK_TWEAKREF) return XCANTINPLACE;
  return osk_operate_inplace(&l, op, &r, out);
}

// Stores a number one past the end of an array that has room for it, as
// the array's own append would; false sends the caller down that path.
inline bool append_number(OSK_object* o, const OSK_value* v) {
  if (o->classid != CARRAY || v->type > OSK_TTYPEID) return false;
  auto* a = static_cast<OSK_array*>(o);
  if (a->length >= a->capacity) return false;
  osk_vput(&a->values[a->length], osk_vload(v));
  a->length++;
  return true;
}
// The same through an index write at the array's length.
inline bool fast_append(OSK_object* o, const OSK_value* key, const OSK_value* v) {
  uint32_t i;
  return o->classid == CARRAY && array_position(key, &i) &&
         i == static_cast<uint32_t>(static_cast<OSK_array*>(o)->length) && append_number(o, v);
}

// The value of a table's field named by a string, found where the
// instruction found that key last time (tables built alike keep their keys
// in the same places) or else by a search, whose place is then remembered.
// Strings are pooled, so the same text is the same object. Null sends the
// caller down the general path.
inline OSK_value* cached_field(const OSK_value* c, const OSK_value* key, const OSK_ins* I) {
  if ((c->type != OSK_TOBJREF && c->type != OSK_TWEAKREF) || c->object->classid != CTABLE) return nullptr;
  auto* t = static_cast<OSK_table*>(c->object);
  uint32_t p = I->d;
  if (p < static_cast<uint32_t>(t->length)) {
    OSK_tentry* e = &t->entries[p];
    if (e->key.object == key->object && (e->key.type == OSK_TOBJREF || e->key.type == OSK_TWEAKREF)) return &e->value;
  }
  OSK_tentry* e = osk_table_lookup(t, key);
  if (!e) return nullptr;
  ptrdiff_t at = e - t->entries;
  if (at <= 0xffff) const_cast<OSK_ins*>(I)->d = static_cast<uint16_t>(at);
  return &e->value;
}

// Converts a loop register to a real in place.
inline int loop_real(OSK_vm* vm, OSK_value* r) {
  switch (r->type) {
    case OSK_TREAL: return XNONE;
    case OSK_TNIL: *r = osk_real(0.0); return XNONE;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: *r = osk_real(r->integer); return XNONE;
    case OSK_TOBJREF:
    case OSK_TWEAKREF: {
      OSK_value res{};
      int code = osk_cast(vm, r, &res, OSK_TREAL);
      if (code) return code;
      if (res.type != OSK_TREAL) {
        osk_value_release(&res);
        return XBADTYPE;
      }
      *r = res;
      return XNONE;
    }
    default: return XBADTYPE;
  }
}

}  // namespace
