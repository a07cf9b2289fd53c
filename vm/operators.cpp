// Operators on values. Pairs of simple values (nil, real, integer, boolean,
// typeid) are computed here; as soon as one operand is an object, its class
// decides through its metamethods. Integer arithmetic wraps at 32 bits.
#include <cmath>

#include "classes.h"
#include "vm.h"

// Both reference kinds count as objects for dispatch.
static inline bool is_obj(const OSK_value* v) { return v->type == OSK_TOBJREF || v->type == OSK_TWEAKREF; }
// Integers, booleans and typeids are read from their integer field when mixed with a real.
static inline double num(const OSK_value* v) { return v->type == OSK_TREAL ? v->real : v->integer; }
// Turns unsigned arithmetic that wrapped back into int32, e.g. 0x80000000 gives -2147483648.
static inline int32_t wrap(uint32_t u) { return static_cast<int32_t>(u); }

// Exact integer power by squaring, wrapping like repeated multiplication.
static int32_t ipow(int32_t base, int32_t exp) {
  uint32_t result = 1, b = static_cast<uint32_t>(base);
  uint32_t e = static_cast<uint32_t>(exp);
  while (e) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return wrap(result);
}

// Arithmetic on two simple values (codes POWER to ADD).
int osk_arith(int op, const OSK_value* L, const OSK_value* R, OSK_value* res) {
  // With a nil operand: x^nil is 1 and nil^x is nil. A product, or a quotient or remainder with a
  // non-zero divisor, is nil. A sum or difference yields the other operand, negated when nil is on
  // the left of a minus.
  uint32_t lt = L->type, rt = R->type;
  if (lt == OSK_TNIL || rt == OSK_TNIL) {
    // A nil divisor counts as zero, so x / nil fails with XDIVBYZERO.
    bool rzero = rt == OSK_TNIL || (rt == OSK_TREAL ? R->real == 0.0 : R->integer == 0);
    switch (op) {
      case OPR::POWER: *res = (lt == OSK_TNIL) ? osk_nil() : osk_int(1); return XNONE;
      case OPR::MOD:
      case OPR::DIV:
        if (rzero) return XDIVBYZERO;
        *res = osk_nil();
        return XNONE;
      case OPR::MUL: *res = osk_nil(); return XNONE;
      case OPR::SUB:
        if (lt == OSK_TNIL && rt == OSK_TNIL) *res = osk_nil();
        else if (lt == OSK_TNIL)
          *res = rt == OSK_TREAL ? osk_real(-R->real) : osk_int(wrap(0u - static_cast<uint32_t>(R->integer)));
        else *res = *L;
        return XNONE;
      case OPR::ADD:
        if (lt == OSK_TNIL && rt == OSK_TNIL) *res = osk_nil();
        else if (lt == OSK_TNIL) *res = rt == OSK_TREAL ? osk_real(R->real) : osk_int(R->integer);
        else *res = *L;
        return XNONE;
      default: return XNOTIMPLEMENTED;
    }
  }
  // Any real operand makes the whole operation real.
  if (lt == OSK_TREAL || rt == OSK_TREAL) {
    double a = num(L), b = num(R);
    switch (op) {
      case OPR::POWER: *res = osk_real(std::pow(a, b)); return XNONE;
      case OPR::MOD: {
        if (b == 0.0) return XDIVBYZERO;
        // The remainder takes the sign of the dividend: -7 mod 3 gives -1. std::fmod is the
        // fallback when the long double form yields NaN.
        double m = static_cast<double>(fmodl(static_cast<long double>(a), static_cast<long double>(b)));
        if (std::isnan(m)) m = std::fmod(a, b);
        *res = osk_real(m);
        return XNONE;
      }
      case OPR::DIV:
        if (b == 0.0) return XDIVBYZERO;
        *res = osk_real(a / b);
        return XNONE;
      case OPR::MUL: *res = osk_real(a * b); return XNONE;
      case OPR::SUB: *res = osk_real(a - b); return XNONE;
      case OPR::ADD: *res = osk_real(a + b); return XNONE;
      default: return XNOTIMPLEMENTED;
    }
  }
  // Integers, booleans and typeids all compute on their integer field.
  int32_t a = L->integer, b = R->integer;
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  switch (op) {
    case OPR::POWER:
      // A non-negative exponent is exact. A negative one goes through pow and floor: 2^-1 gives 0,
      // and (-2)^-1 gives -1.
      if (b >= 0) {
        *res = osk_int(ipow(a, b));
      } else {
        if (a == 0) return XDIVBYZERO;
        *res = osk_int(osk_double_to_int(std::floor(std::pow(static_cast<double>(a), static_cast<double>(b)))));
      }
      return XNONE;
    case OPR::MOD:
      if (b == 0) return XDIVBYZERO;
      *res = osk_int(b == -1 ? 0 : a % b);
      return XNONE;
    case OPR::DIV:
      if (b == 0) return XDIVBYZERO;
      // A non-zero boolean divisor is true, so the dividend comes back as an integer. Other
      // divisors give a real: 7 / 2 gives 3.5.
      if (rt == OSK_TBOOLEAN) {
        *res = osk_int(a);  // a true divisor is 1
      } else {
        *res = osk_real(static_cast<double>(a) / static_cast<double>(b));
      }
      return XNONE;
    case OPR::MUL: *res = osk_int(wrap(ua * ub)); return XNONE;
    case OPR::SUB: *res = osk_int(wrap(ua - ub)); return XNONE;
    case OPR::ADD: *res = osk_int(wrap(ua + ub)); return XNONE;
    default: return XNOTIMPLEMENTED;
  }
}

// L >= R and L == R on simple values; nil is below everything else.
static bool simple_ge(const OSK_value* L, const OSK_value* R) {
  if (L->type == OSK_TNIL) return R->type == OSK_TNIL;
  if (R->type == OSK_TNIL) return true;
  if (L->type == OSK_TREAL || R->type == OSK_TREAL) return num(L) >= num(R);
  return L->integer >= R->integer;
}
static bool simple_gt(const OSK_value* L, const OSK_value* R) {
  if (L->type == OSK_TNIL) return false;
  if (R->type == OSK_TNIL) return true;
  if (L->type == OSK_TREAL || R->type == OSK_TREAL) return num(L) > num(R);
  return L->integer > R->integer;
}
// Nil equals only nil. A real and an integer compare by value, so 1.0 == 1 is true.
static bool simple_eq(const OSK_value* L, const OSK_value* R) {
  if (L->type == OSK_TNIL || R->type == OSK_TNIL) return L->type == R->type;
  if (L->type == OSK_TREAL || R->type == OSK_TREAL) return num(L) == num(R);
  return L->integer == R->integer;
}

// Shift and rotation operands: int32 with reals truncated toward zero.
static int32_t shift_operand(const OSK_value* v) {
  if (v->type != OSK_TREAL) return v->integer;
  double d = std::trunc(v->real);
  return osk_double_to_int(d);
}

// Swaps ever larger bit groups, so bit 0 ends up at bit 31.
static uint32_t reverse_bits(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

static int simple_operate(const OSK_value* L, int op, const OSK_value* R, OSK_value* res) {
  uint32_t lt = L->type, rt = R->type;
  switch (op) {
    case OPR::POWER:
    case OPR::MOD:
    case OPR::DIV:
    case OPR::MUL:
    case OPR::SUB:
    case OPR::ADD: return osk_arith(op, L, R, res);
    case OPR::EQ: *res = osk_bool(simple_eq(L, R)); return XNONE;
    case OPR::NE: *res = osk_bool(!simple_eq(L, R)); return XNONE;
    case OPR::GT: *res = osk_bool(simple_gt(L, R)); return XNONE;
    case OPR::GE: *res = osk_bool(simple_ge(L, R)); return XNONE;
    case OPR::LT: *res = osk_bool(!simple_ge(L, R)); return XNONE;
    case OPR::LE: *res = osk_bool(!simple_gt(L, R)); return XNONE;
    // On a tie MAX keeps L and MIN keeps R, so max(1, 1.0) gives 1 and min(1, 1.0) gives 1.0.
    case OPR::MAX: *res = simple_ge(L, R) ? *L : *R; return XNONE;
    case OPR::MIN: *res = simple_ge(L, R) ? *R : *L; return XNONE;
    // Logical operators always answer a boolean, whatever the operand types.
    case OPR::AND: *res = osk_bool(osk_truth(L) && osk_truth(R)); return XNONE;
    case OPR::OR: *res = osk_bool(osk_truth(L) || osk_truth(R)); return XNONE;
    case OPR::XOR: *res = osk_bool(osk_truth(L) != osk_truth(R)); return XNONE;
    case OPR::BAND:
    case OPR::BOR:
    case OPR::BXOR: {
      bool lb = lt == OSK_TBOOLEAN, rb = rt == OSK_TBOOLEAN;
      // Only integers and booleans take part; any other operand type is not implemented.
      if ((lt != OSK_TINTEGER && !lb) || (rt != OSK_TINTEGER && !rb)) return XNOTIMPLEMENTED;
      if (lb && rb) {
        bool a = L->integer != 0, b = R->integer != 0;
        *res = osk_bool(op == OPR::BAND ? (a && b) : op == OPR::BOR ? (a || b) : (a != b));
        return XNONE;
      }
      // A true boolean is a mask with every bit set.
      int32_t a = lb ? (L->integer ? -1 : 0) : L->integer;
      int32_t b = rb ? (R->integer ? -1 : 0) : R->integer;
      *res = osk_int(op == OPR::BAND ? (a & b) : op == OPR::BOR ? (a | b) : (a ^ b));
      return XNONE;
    }
    case OPR::SHL:
    case OPR::SHR: {
      // Nil and typeid operands are refused, and so are two booleans.
      bool ok = (lt == OSK_TREAL && (rt == OSK_TREAL || rt == OSK_TINTEGER || rt == OSK_TBOOLEAN)) ||
                (lt == OSK_TINTEGER && (rt == OSK_TREAL || rt == OSK_TINTEGER || rt == OSK_TBOOLEAN)) ||
                (lt == OSK_TBOOLEAN && (rt == OSK_TREAL || rt == OSK_TINTEGER));
      if (!ok) return XNOTIMPLEMENTED;
      int32_t a = shift_operand(L);
      // The count is masked to 0..31, so a shift by 33 acts as a shift by 1.
      uint32_t n = static_cast<uint32_t>(shift_operand(R)) & 31;
      *res = osk_int(op == OPR::SHL ? wrap(static_cast<uint32_t>(a) << n) : (a >> n));
      return XNONE;
    }
    case OPR::ROL:
    case OPR::ROR: {
      // Rotation takes integers, or one boolean with an integer; reals are refused.
      bool ok = (lt == OSK_TINTEGER && (rt == OSK_TINTEGER || rt == OSK_TBOOLEAN)) ||
                (lt == OSK_TBOOLEAN && rt == OSK_TINTEGER);
      if (!ok) return XNOTIMPLEMENTED;
      uint32_t a = static_cast<uint32_t>(L->integer);
      uint32_t n = static_cast<uint32_t>(R->integer) & 31;
      // A right rotation by n is a left rotation by 32-n. The mask keeps n=0 at 0, and the next
      // line then avoids a shift by 32.
      if (op == OPR::ROR) n = (32 - n) & 31;
      *res = osk_int(n ? wrap((a << n) | (a >> (32 - n))) : wrap(a));
      return XNONE;
    }
    // Reverses the low n bits by reversing the whole word and shifting right by 32-n. With L=1 and
    // n=4, bit 31 is set and then shifted right by 28, giving 8. With n=32 the shift is 0.
    case OPR::BREV: {
      bool ok = (lt == OSK_TINTEGER || lt == OSK_TBOOLEAN) && rt == OSK_TINTEGER;
      if (!ok) return XNOTIMPLEMENTED;
      int32_t n = R->integer;
      // The bit count must lie in 0..32.
      if (n < 0) return XLOWVALUE;
      if (n > 32) return XHIGHVALUE;
      uint32_t r = reverse_bits(static_cast<uint32_t>(L->integer));
      *res = osk_int(wrap(r >> ((32 - n) & 31)));
      return XNONE;
    }
    default: return XNOTIMPLEMENTED;
  }
}

// The metamethods of the arithmetic operators, in code order from POWER to
// VADD: the object's slot when it is the left operand, its in-place form, and
// the slot when it is the right operand.
struct ArithSlots {
  int op;
  int left;
  int in_place;
  int right;
};
static constexpr ArithSlots kArithSlots[] = {
    {OPR::POWER, MM::POWER, MM::IPPOWER, MM::RPOWER},
    {OPR::MOD, MM::MOD, MM::IPMOD, MM::RMOD},
    {OPR::DIV, MM::DIV, MM::IPDIV, MM::RDIV},
    {OPR::MUL, MM::MUL, MM::IPMUL, MM::RMUL},
    {OPR::SUB, MM::SUB, MM::IPSUB, MM::RSUB},
    {OPR::ADD, MM::ADD, MM::IPADD, MM::RADD},
    {OPR::VPOWER, MM::VPOWER, MM::IPVPOWER, MM::VRPOWER},
    {OPR::VMOD, MM::VMOD, MM::IPVMOD, MM::VRMOD},
    {OPR::VDIV, MM::VDIV, MM::IPVDIV, MM::VRDIV},
    {OPR::VMUL, MM::VMUL, MM::IPVMUL, MM::VRMUL},
    {OPR::VSUB, MM::VSUB, MM::IPVSUB, MM::VRSUB},
    {OPR::VADD, MM::VADD, MM::IPVADD, MM::VRADD},
};
// Checks at compile time that row i holds operator POWER+i and the last row is VADD, which
// arith_slots needs for direct indexing.
static constexpr bool arith_rows_in_code_order() {
  int n = 0;
  for (const ArithSlots& s : kArithSlots) {
    if (s.op != OPR::POWER + n++) return false;
  }
  return kArithSlots[n - 1].op == OPR::VADD;
}
static_assert(arith_rows_in_code_order());
// Assumes the codes from POWER to VADD are contiguous, as the static_assert enforces.
static inline bool is_arith(int op) { return op >= OPR::POWER && op <= OPR::VADD; }
static inline const ArithSlots& arith_slots(int op) { return kArithSlots[op - OPR::POWER]; }

// One operand an object, the left one when both are: its class decides. It
// sees the other operand, and its order against it is turned round when it
// stands on the right.
static int operate_object(OSK_value* L, int op, OSK_value* R, OSK_value* res, bool in_place) {
  // The object stands on the right only when L is not an object. The in-place slot is used only
  // when it stands on the left.
  bool right = !is_obj(L);
  OSK_object* o = right ? R->object : L->object;
  OSK_value* other = right ? L : R;
  if (is_arith(op)) {
    const ArithSlots& s = arith_slots(op);
    return osk_mm(o, right ? s.right : in_place ? s.in_place : s.left, other, res);
  }
  // Only arithmetic has in-place forms.
  if (in_place) return XCANTINPLACE;
  switch (op) {
    // An object counts as true: o AND x is the truth of x, OR is always true, and XOR is the
    // negated truth of x.
    case OPR::AND: *res = osk_bool(osk_truth(other)); return XNONE;
    case OPR::OR: *res = osk_bool(true); return XNONE;
    case OPR::XOR: *res = osk_bool(!osk_truth(other)); return XNONE;
    case OPR::EQ:
    case OPR::NE: {
      OSK_value r{};
      // The truth of the EQ metamethod's answer decides; NE negates it.
      int code = osk_mm(o, MM::EQ, other, &r);
      if (code) return code;
      bool eq = osk_truth(&r);
      *res = osk_bool(op == OPR::EQ ? eq : !eq);
      return XNONE;
    }
    case OPR::GT:
    case OPR::GE:
    case OPR::LT:
    case OPR::LE:
    case OPR::MAX:
    case OPR::MIN: {
      OSK_value r{};
      int code = osk_mm(o, MM::COMPARE, other, &r);
      if (code) return code;
      // The metamethod compares the object against the other value, so its sign is reversed when
      // the object is on the right. For example, an answer of 1 from a right-hand object means L <
      // R.
      int32_t c = osk_value_to_int(&r);
      int order = (c > 0) - (c < 0);  // L against R
      if (right) order = -order;
      switch (op) {
        case OPR::GT: *res = osk_bool(order > 0); break;
        case OPR::GE: *res = osk_bool(order >= 0); break;
        case OPR::LT: *res = osk_bool(order < 0); break;
        case OPR::LE: *res = osk_bool(order <= 0); break;
        // On a tie >| keeps the left operand and |< the object.
        case OPR::MAX: osk_value_copy(res, order < 0 ? R : L); break;
        // MIN picks R when R is smaller, or on a tie when the object is R.
        default: osk_value_copy(res, order > 0 || (order == 0 && right) ? R : L); break;
      }
      return XNONE;
    }
    default: return XNOTIMPLEMENTED;
  }
}

// `in` asks the right operand's class; with two simple values there is no
// class to ask.
static int operate_in(OSK_value* L, OSK_value* R, OSK_value* res) {
  // Tests whether L is an index of R. A simple R contains nothing, so an object L tested against
  // it gives false.
  if (!is_obj(L) && !is_obj(R)) return XNOTIMPLEMENTED;
  if (!is_obj(R)) {
    *res = osk_bool(false);
    return XNONE;
  }
  OSK_value v{};
  // Any failure of GETINDEX counts as not found, errors included. A fetched value is released at
  // once.
  bool found = osk_mm(R->object, MM::GETINDEX, L, &v) == XNONE;
  if (found) osk_value_release(&v);
  *res = osk_bool(found);
  return XNONE;
}

int osk_operate(OSK_value* L, int op, OSK_value* R, OSK_value* result) {
  // Types beyond the reference kinds are rejected before any dispatch.
  if (L->type > OSK_TWEAKREF || R->type > OSK_TWEAKREF) return XBADTYPE;
  // Concatenation is what loops ask of objects most: while class string
  // keeps its own ADD, strings go to it directly.
  if (op == OPR::ADD && is_obj(L) && L->object->classid == CSTRING &&
      osk_class_of(L->object)->mm[MM::ADD] == osk_string_add) {
    // Skipped whenever the string class's ADD slot has been replaced; such calls reach the
    // metamethod through operate_object.
    return osk_string_add(L->object, R, result);
  }
  if (op == OPR::IN) return operate_in(L, R, result);
  if (is_obj(L) || is_obj(R)) return operate_object(L, op, R, result, false);
  // Codes above MIN, the two assignment codes and the vector arithmetic codes have no meaning for
  // two simple values.
  if (op > OPR::MIN || op == OPR::ASSIGN || op == OPR::WKASSN || (op >= OPR::VPOWER && op <= OPR::VADD)) {
    return XNOTIMPLEMENTED;
  }
  return simple_operate(L, op, R, result);
}

int osk_operate_inplace(OSK_value* L, int op, OSK_value* R, OSK_value* result) {
  // Only an object on the left has an in-place form.
  if (!is_obj(L)) return XCANTINPLACE;
  if (op == OPR::IN) return XCANTINPLACE;
  return operate_object(L, op, R, result, true);
}

int osk_unary(int op, OSK_value* v, OSK_value* res) {
  // vm is set only for objects; it routes casts to osk_cast and sizeof and clone to the class.
  OSK_vm* vm = is_obj(v) ? v->object->vm : nullptr;
  uint32_t t = v->type;
  switch (op) {
    case OPR::NEG:
      switch (t) {
        case OSK_TREAL: *res = osk_real(-v->real); return XNONE;
        case OSK_TINTEGER:
        // A boolean negates as an integer, and -2147483648 wraps to itself.
        case OSK_TBOOLEAN: *res = osk_int(wrap(0u - static_cast<uint32_t>(v->integer))); return XNONE;
        case OSK_TOBJREF:
        case OSK_TWEAKREF: return XNOTIMPLEMENTED;
        default: return XWRONGTYPE;
      }
    case OPR::BNOT:
      // Only integers are accepted; booleans are refused.
      if (t != OSK_TINTEGER) return XWRONGTYPE;
      *res = osk_int(~v->integer);
      return XNONE;
    case OPR::NOT:
      switch (t) {
        case OSK_TNIL: *res = osk_bool(true); return XNONE;
        // NOT keeps reals and integers in their own type: not 0.0 gives 1.0, and not 5 gives 0.
        // Any object gives false.
        case OSK_TREAL: *res = osk_real(v->real == 0.0 ? 1.0 : 0.0); return XNONE;
        case OSK_TINTEGER: *res = osk_int(v->integer == 0 ? 1 : 0); return XNONE;
        case OSK_TBOOLEAN: *res = osk_bool(!v->integer); return XNONE;
        default: *res = osk_bool(false); return XNONE;
      }
    case OPR::CASTR:
      if (vm) return osk_cast(vm, v, res, OSK_TREAL);
      switch (t) {
        case OSK_TNIL: *res = osk_real(0.0); return XNONE;
        case OSK_TREAL: *res = *v; return XNONE;
        default: *res = osk_real(v->integer); return XNONE;
      }
    case OPR::CASTI:
      if (vm) return osk_cast(vm, v, res, OSK_TINTEGER);
      switch (t) {
        case OSK_TNIL: *res = osk_int(0); return XNONE;
        case OSK_TREAL: *res = osk_int(osk_double_to_int(v->real)); return XNONE;
        default: *res = osk_int(v->integer); return XNONE;
      }
    case OPR::CASTB:
      if (vm) return osk_cast(vm, v, res, OSK_TBOOLEAN);
      switch (t) {
        case OSK_TNIL: *res = osk_bool(false); return XNONE;
        case OSK_TREAL: *res = osk_bool(v->real != 0.0); return XNONE;
        case OSK_TBOOLEAN: *res = *v; return XNONE;
        default: *res = osk_bool(v->integer != 0); return XNONE;
      }
    case OPR::TYPEOF:
      // Nil has no type and gives nil. Simple values answer their own type code, and objects
      // answer their classid.
      if (t == OSK_TNIL) *res = osk_nil();
      else if (t <= OSK_TTYPEID) *res = osk_typeid(static_cast<int>(t));
      else *res = osk_typeid(static_cast<int>(v->object->classid));
      return XNONE;
    case OPR::SIZEOF:
      // A simple value has size 1; an object's size comes from its LENGTH metamethod.
      if (!vm) {
        *res = osk_int(1);
        return XNONE;
      }
      return osk_mm(v->object, MM::LENGTH, nullptr, res);
    case OPR::CLONE:
      // A simple value is its own clone; an object is cast to its own class.
      if (!vm) {
        *res = *v;
        return XNONE;
      }
      return osk_cast(vm, v, res, static_cast<int>(v->object->classid));
    default: return XNOTIMPLEMENTED;
  }
}
