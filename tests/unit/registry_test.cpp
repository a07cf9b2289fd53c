// The class registry: registration and growth, metamethod slots, class data,
// the cast matrix with its wildcards and the generic element-copy cast, and
// operator symbols.
#include "compiler.h"
#include "unit_fixture.h"

namespace {

// Counts calls of the unregister callback; it is global, so ClassDataAndUnregisterCallback sets it
// back to zero before it relies on it.
int g_unregistered = 0;
// Holds the data pointer the unregister callback last received, so the test can compare it with
// the class data it set.
void* g_unregister_data = nullptr;

// cast_x, cast_y and cast_z do nothing and return XNONE; only their distinct addresses matter, so
// a cast-matrix cell shows which explicit or wildcard setting filled it.
int cast_x(OSK_vm*, OSK_value*, OSK_value*, int) { return XNONE; }
int cast_y(OSK_vm*, OSK_value*, OSK_value*, int) { return XNONE; }
int cast_z(OSK_vm*, OSK_value*, OSK_value*, int) { return XNONE; }
// Metamethod stub whose result is integer 7, so a test can tell that this slot was the one called.
int answer_7(OSK_object*, OSK_value*, OSK_value* r) {
  *r = osk_int(7);
  return XNONE;
}

class Registry : public OskTest {
 protected:
  // Registers a COBJECT-derived class inside osk_protect, so a raised error becomes a test failure
  // tagged with the name and the result stays null instead of unwinding the test.
  OSK_classdef* reg(int id, const char* name) {
    OSK_classdef* c = nullptr;
    EXPECT_TRUE(osk_protect(S, [&] { c = osk_register_class(vm, id, name, COBJECT, nullptr, nullptr, nullptr); }))
        << name;
    return c;
  }
  // The cast matrix is one flat square array, row = source and column = target; with cast_side 32,
  // CSTRING (10) to OSK_TINTEGER (2) is entry 10*32+2 = 322.
  OSK_castfn cast_at(int source, int target) { return S->casts[source * S->cast_side + target]; }
};

TEST_F(Registry, GrowingTheTableAndTheCastMatrix) {
  // The built-in classes, then file, memfile, directory and generator of the
  // standard modules.
  ASSERT_EQ(S->class_count, CFIRSTFREE + 4);
  EXPECT_EQ(S->class_capacity, 32);
  EXPECT_EQ(S->cast_side, 32);
  // The string-to-integer cell is saved here so the test can check it still holds the same
  // function at its new index after the matrix grows.
  OSK_castfn string_to_int = cast_at(CSTRING, OSK_TINTEGER);

  // Id 29 still fits the capacity of 32, so neither the class table nor the matrix grows.
  ASSERT_NE(reg(29, "c29"), nullptr);
  EXPECT_EQ(S->class_count, 30);
  EXPECT_EQ(S->cast_side, 32);

  // Id 40 is past the capacity of 32, so the class table doubles to 64 while the matrix side
  // becomes 44, not 64.
  OSK_classdef* c40 = reg(40, "c40");
  ASSERT_NE(c40, nullptr);
  EXPECT_EQ(c40->id, 40);
  EXPECT_EQ(c40->registered, 1);
  EXPECT_EQ(S->class_count, 41);
  EXPECT_EQ(S->class_capacity, 64);
  EXPECT_EQ(S->cast_side, 44);
  // Ids skipped over by the jump to 40, and the spare slots after it, stay null.
  for (int id = 30; id < 40; id++) EXPECT_EQ(S->classes[id], nullptr) << id;
  for (int id = 41; id < 64; id++) EXPECT_EQ(S->classes[id], nullptr) << id;

  // Old entries survive both reallocations; new ones are "not implemented".
  EXPECT_EQ(cast_at(CSTRING, OSK_TINTEGER), string_to_int);
  EXPECT_EQ(cast_at(CARRAY, CTABLE), osk_cast_generic);
  EXPECT_EQ(cast_at(40, CARRAY), osk_cast_not_implemented);
  EXPECT_EQ(cast_at(CARRAY, 43), osk_cast_not_implemented);
  // The string-to-integer cast kept through the growth still reads the leading digits, so "12abc"
  // gives 12.
  Owned s(str("12abc"));
  Owned r;
  EXPECT_EQ(osk_cast(vm, s.p(), r.p(), OSK_TINTEGER), XNONE);
  EXPECT_EQ(r.v.integer, 12);

  EXPECT_STREQ(osk_typename(vm, 40), "c40");
  // Id 35 is below class_count but empty, so it is "undefined"; 41 equals class_count and -1 is
  // negative, so both are "illegal".
  EXPECT_STREQ(osk_typename(vm, 35), "<UNDEFINED TYPE>");
  EXPECT_STREQ(osk_typename(vm, 41), "<ILLEGAL TYPE>");
  EXPECT_STREQ(osk_typename(vm, -1), "<ILLEGAL TYPE>");
  EXPECT_EQ(osk_class(vm, 35), nullptr);
  Owned none;
  // Constructing from an empty slot fails with XBADCLASS rather than crashing.
  EXPECT_EQ(osk_construct(vm, 35, nullptr, 0, none.p()), XBADCLASS);
}

// A second registration of a name raises whether the id is automatic (-1) or a free explicit id
// (25); the error is printed to stderr and also logged.
TEST_F(Registry, RegisteringANameTwiceRaises) {
  ASSERT_NE(reg(-1, "twice"), nullptr);
  for (int id : {-1, 25}) {
    bool ok = true;
    std::string err = stderr_of(
        [&] { ok = osk_protect(S, [&] { osk_register_class(vm, id, "twice", COBJECT, nullptr, nullptr, nullptr); }); });
    EXPECT_FALSE(ok) << id;
    EXPECT_NE(err.find("*** INTERNAL ERROR: Class already registered!\n"), std::string::npos) << err;
    EXPECT_TRUE(logged(OSK_MSG_INTERNAL, "Class already registered!"));
    // Drops the logged error, so the next iteration's check and the log_head check below start
    // from an empty log.
    osk_clear_all(S);
  }
  bool ok = true;
  stderr_of([&] {
    // CARRAY's slot is held by a built-in class, so registering there fails even under a new name.
    ok = osk_protect(S, [&] { osk_register_class(vm, CARRAY, "other", COBJECT, nullptr, nullptr, nullptr); });
  });
  EXPECT_FALSE(ok) << "a named slot is taken whatever the new name";
  osk_clear_all(S);
  // Successful registrations leave no information messages behind.
  ASSERT_NE(reg(-1, "fine"), nullptr);
  EXPECT_EQ(S->log_head, nullptr);
}

// Indices 58 and -1 lie outside the metamethod table; each is refused with XCANTSETMETHOD and its
// own internal error line.
TEST_F(Registry, MetamethodSlots) {
  OSK_classdef* c = reg(-1, "mm");
  std::string err = stderr_of([&] {
    EXPECT_EQ(osk_set_metamethod(c, 58, answer_7), XCANTSETMETHOD);
    EXPECT_EQ(osk_set_metamethod(c, -1, answer_7), XCANTSETMETHOD);
  });
  EXPECT_EQ(err,
            "*** INTERNAL ERROR: Metamethod index out of range!\n*** INTERNAL ERROR: Metamethod index out of range!\n");
  EXPECT_TRUE(logged(OSK_MSG_INTERNAL, "Metamethod index out of range!"));
  osk_clear_all(S);

  Owned o(osk_objref(osk_object_alloc(vm, sizeof(OSK_object), c->id)));
  OSK_value r{};
  // An unset slot answers XNOMETAMETHOD instead of calling anything.
  EXPECT_EQ(mm(o, MM::GETINDEX, nullptr, &r), XNOMETAMETHOD);
  EXPECT_EQ(osk_set_metamethod(c, MM::IPVRADD, answer_7), XNONE);
  EXPECT_EQ(mm(o, MM::IPVRADD, nullptr, &r), XNONE);
  EXPECT_EQ(r.integer, 7);
  // Setting a null function clears the slot again.
  EXPECT_EQ(osk_set_metamethod(c, MM::IPVRADD, nullptr), XNONE);
  EXPECT_EQ(mm(o, MM::IPVRADD, nullptr, &r), XNOMETAMETHOD);

  // EQ defaults to identity, also after a reset.
  EXPECT_EQ(osk_set_metamethod(c, MM::EQ, answer_7), XNONE);
  EXPECT_EQ(osk_set_metamethod(c, MM::EQ, nullptr), XNONE);
  OSK_value same = o.v;
  EXPECT_EQ(mm(o, MM::EQ, &same, &r), XNONE);
  EXPECT_EQ(r.type, OSK_TBOOLEAN);
  EXPECT_EQ(r.integer, 1);
}

// Class objects use the default EQ: the array class equals itself (1) but neither the table class
// nor the integer 5.
TEST_F(Registry, DefaultEqualityIsIdentity) {
  OSK_value array_class = osk_objref(osk_class(vm, CARRAY));
  OSK_value table_class = osk_objref(osk_class(vm, CTABLE));
  OSK_value five = osk_int(5);
  const struct {
    OSK_value* other;
    int expect;
  } cases[] = {{&array_class, 1}, {&table_class, 0}, {&five, 0}};
  for (auto& c : cases) {
    OSK_value r{};
    ASSERT_EQ(osk_mm(array_class.object, MM::EQ, c.other, &r), XNONE);
    EXPECT_EQ(r.type, OSK_TBOOLEAN);
    EXPECT_EQ(r.integer, c.expect);
  }
}

TEST_F(Registry, ClassDataAndUnregisterCallback) {
  // A name whose first byte is 1 is stored without that byte, as the next check shows.
  OSK_classdef* c = reg(-1, "\x01hidden");  // no symbol: only the table holds it
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name->data, "hidden");
  int id = c->id;
  // osk_class_typeid gives the id only for a class definition; an ordinary object of that class
  // and a null pointer both give -1.
  EXPECT_EQ(osk_class_typeid(c), id);
  // Static so the address stays valid for the callback and for the comparison after release.
  static int data = 3;
  g_unregistered = 0;
  ASSERT_TRUE(osk_protect(S, [&] {
    // Both setters run under osk_protect because they raise when handed something that is not a
    // classdef.
    osk_set_classdata(c, &data);
    osk_set_unregister(c, [](OSK_classdef*, void* d) {
      g_unregistered++;
      g_unregister_data = d;
    });
  }));
  OSK_object* o = osk_object_alloc(vm, sizeof(OSK_object), id);
  EXPECT_EQ(osk_get_classdata(o), &data);
  EXPECT_EQ(osk_class_typeid(o), -1);
  EXPECT_EQ(osk_class_typeid(nullptr), -1);

  // Unregistering removes the class from lookup at once, but the callback fires only when the last
  // object holding the class is released.
  osk_unregister_class(c);
  EXPECT_EQ(g_unregistered, 0) << "the object still holds the class";
  EXPECT_EQ(osk_class(vm, id), nullptr);
  osk_object_release(o);
  EXPECT_EQ(g_unregistered, 1);
  EXPECT_EQ(g_unregister_data, &data);
  EXPECT_EQ(S->classes[id], nullptr);
}

// An unregistered classdef whose id points at CARRAY's slot must not clear that slot when it is
// freed.
TEST_F(Registry, ABareDefinitionNeverClearsAnotherSlot) {
  OSK_classdef* array_class = osk_class(vm, CARRAY);
  OSK_classdef* bare = osk_classdef_make(vm);
  ASSERT_NE(bare, nullptr);
  osk_object_retain(osk_class(vm, CCLASS));  // the reference the registry would take for it
  bare->id = CARRAY;
  osk_object_release(bare);
  EXPECT_EQ(S->classes[CARRAY], array_class);
  EXPECT_EQ(osk_class(vm, CARRAY), array_class);
}

// An array object passed off as a classdef makes both setters raise; `which` selects the setter,
// and the message names that function and the object's printed form.
TEST_F(Registry, ClassOperationsRefuseOtherObjects) {
  Owned a(make(CARRAY));
  auto* fake = static_cast<OSK_classdef*>(a.obj());
  for (int which = 0; which < 2; which++) {
    bool ok = true;
    std::string err = stderr_of([&] {
      ok = osk_protect(S, [&] {
        if (which == 0) osk_set_unregister(fake, nullptr);
        else osk_set_classdata(fake, nullptr);
      });
    });
    EXPECT_FALSE(ok);
    const char* fn = which == 0 ? "osk_set_unregister" : "osk_set_classdata";
    // Only the text on either side of the object's details is matched; the details themselves are
    // not checked.
    EXPECT_NE(err.find("*** INTERNAL ERROR: Object <array of 0 values ("), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(")> passed to ") + fn + "() is not a classdef!\n"), std::string::npos) << err;
    osk_clear_all(S);
  }
}

// Source or target -3 means every registered class and -2 every matrix index. A wildcard fills
// only cells that are still "not implemented", while an explicit pair always overwrites.
TEST_F(Registry, WildcardCastsNeverOverwriteExplicitOnes) {
  int a = reg(-1, "wa")->id;
  int b = reg(-1, "wb")->id;
  // Index 31 lies inside the 32-wide matrix but has no class, so it separates the -2 wildcard from
  // -3.
  const int unused = 31;  // inside the matrix, no class
  ASSERT_LT(unused, S->cast_side);
  ASSERT_EQ(S->classes[unused], nullptr);

  osk_set_cast(vm, a, b, cast_x);
  osk_set_cast(vm, -3, b, cast_y);  // registered sources only
  EXPECT_EQ(cast_at(a, b), cast_x);
  EXPECT_EQ(cast_at(CSTRING, b), cast_y);
  EXPECT_EQ(cast_at(OSK_TNIL, b), cast_y);
  EXPECT_EQ(cast_at(unused, b), osk_cast_not_implemented);

  // Only the unused row gains cast_z; the CSTRING cell keeps cast_y from the earlier wildcard and
  // the (a, b) cell keeps cast_x.
  osk_set_cast(vm, -2, b, cast_z);  // every row
  EXPECT_EQ(cast_at(unused, b), cast_z);
  EXPECT_EQ(cast_at(CSTRING, b), cast_y);
  EXPECT_EQ(cast_at(a, b), cast_x);

  osk_set_cast(vm, a, -3, cast_z);
  EXPECT_EQ(cast_at(a, CSTRING), cast_z);
  EXPECT_EQ(cast_at(a, b), cast_x);
  EXPECT_EQ(cast_at(a, unused), osk_cast_not_implemented);

  osk_set_cast(vm, -2, -2, cast_y);
  EXPECT_EQ(cast_at(unused, unused), cast_y);
  // The built-in string-to-integer and string-to-real cells hold one function, and the all-cells
  // wildcard leaves it in place.
  EXPECT_EQ(cast_at(CSTRING, OSK_TINTEGER), cast_at(CSTRING, OSK_TREAL)) << "explicit string casts kept";
  EXPECT_NE(cast_at(CSTRING, OSK_TINTEGER), cast_y);

  osk_set_cast(vm, a, b, cast_z);  // explicit ids always set
  EXPECT_EQ(cast_at(a, b), cast_z);
}

TEST_F(Registry, GenericCastCopiesElements) {
  // The generic cast makes the target object and copies elements one by one, so integers 72 and
  // 105 become the two characters of "Hi".
  Owned arr(make(CARRAY, {osk_int(72), osk_int(105)}));
  Owned r1;
  ASSERT_EQ(osk_cast(vm, arr.p(), r1.p(), CDSTRING), XNONE);
  EXPECT_EQ(r1.obj()->classid, static_cast<uint32_t>(CDSTRING));
  EXPECT_EQ(text(r1.v), "Hi");

  Owned s(str("abc"));
  Owned r2;
  // In the other direction each character becomes an integer element, so "abc" gives three values
  // with 'c' last.
  ASSERT_EQ(osk_cast(vm, s.p(), r2.p(), CARRAY), XNONE);
  auto* a2 = r2.as<OSK_array>();
  ASSERT_EQ(a2->length, 3);
  EXPECT_EQ(a2->values[2].integer, 'c');

  Owned r3;
  // Array to table uses element indices as keys; key 1 holds the second element, 105.
  ASSERT_EQ(osk_cast(vm, arr.p(), r3.p(), CTABLE), XNONE);
  OSK_value k = osk_int(1), v{};
  ASSERT_EQ(osk_table_get(r3.as<OSK_table>(), &k, &v), XNONE);
  EXPECT_EQ(v.integer, 105);

  // A missing element fails the cast and frees the half-made object.
  Owned t(make(CTABLE, {osk_int(5), osk_int(1)}));
  Owned r4;
  EXPECT_EQ(osk_cast(vm, t.p(), r4.p(), CARRAY), XWRONGINDEX);
  EXPECT_EQ(r4.v.type, OSK_TNIL);
}

// Every case fails with its own code and leaves the result nil. Target 200 lies beyond the matrix,
// so it counts as not implemented.
TEST_F(Registry, CastsThatCannotWork) {
  Owned empty(str(""));
  OSK_value three = osk_int(3);
  const struct {
    OSK_value* v;
    int target;
    int code;
  } cases[] = {
      {&three, CARRAY, XNOTIMPLEMENTED},       // simple values are not copied element by element
      {empty.p(), CCLASS, XNOCONSTRUCTOR},     // class definitions are made by the registry only
      {empty.p(), CFUNCTION, XNOCONSTRUCTOR},  // and functions by the compiler
      {empty.p(), CVALUE, XNOCONSTRUCTOR},    {&three, 200, XNOTIMPLEMENTED},
  };
  for (auto& c : cases) {
    Owned r;
    EXPECT_EQ(osk_cast(vm, c.v, r.p(), c.target), c.code) << c.target;
    EXPECT_EQ(r.v.type, OSK_TNIL);
  }
  Owned r;
  // Direct construction refuses class definitions and functions just as casts do.
  EXPECT_EQ(osk_construct(vm, CCLASS, nullptr, 0, r.p()), XNOCONSTRUCTOR);
  EXPECT_EQ(osk_construct(vm, CFUNCTION, nullptr, 0, r.p()), XNOCONSTRUCTOR);
}

TEST_F(Registry, FailedCastsToTextFallBackToThePrintedForm) {
  OSK_classdef* c = reg(-1, "opaque");
  Owned o(osk_objref(osk_object_alloc(vm, sizeof(OSK_object), c->id)));
  char expect[128];
  // The printed form contains the object's address, so the expected text is built at run time.
  snprintf(expect, sizeof expect, "<object %p of class opaque (rc: 1)>", static_cast<void*>(o.obj()));
  for (int target : {CSTRING, CDSTRING}) {
    Owned r;
    ASSERT_EQ(osk_cast(vm, o.p(), r.p(), target), XNONE);
    EXPECT_EQ(r.obj()->classid, static_cast<uint32_t>(target));
    EXPECT_EQ(text(r.v), expect);
  }
  // Arrays have elements but a string has no SETINDEX: the printed form again.
  Owned arr(make(CARRAY, {osk_int(1), osk_int(2)}));
  Owned r;
  ASSERT_EQ(osk_cast(vm, arr.p(), r.p(), CSTRING), XNONE);
  // An rfind at position 0 is a prefix test: only the start of the printed form is checked, since
  // the rest varies.
  EXPECT_EQ(text(r.v).rfind("<array of 2 values (", 0), 0u) << text(r.v);
}

TEST_F(Registry, OperatorSymbols) {
  // Looks up an operator among the root namespace's children of kind SYM_OPERATOR; it gives null
  // if there is none.
  auto op = [&](const char* text) {
    OSK_symbol* s = osk_s_find_child(S, S->root, text, SYM_OPERATOR);
    return s ? s->op : nullptr;
  };
  ASSERT_NE(op("**"), nullptr);
  EXPECT_EQ(op("**")->lpri, 90);
  EXPECT_EQ(op("**")->rpri, 89);  // right associative
  EXPECT_EQ(op("**")->flags, OSK_OP_HASBINARY | OSK_OP_RIGHT);
  // Plain '+' has equal left and right priorities, unlike the right-associative "**".
  EXPECT_EQ(op("+")->rpri, op("+")->lpri);
  EXPECT_EQ(op("-")->flags & (OSK_OP_HASBINARY | OSK_OP_HASUNARY), OSK_OP_HASBINARY | OSK_OP_HASUNARY);
  EXPECT_EQ(op("<")->flags, OSK_OP_HASBINARY | OSK_OP_COMPARISON);
  const char* const slot_names[8] = {"and", "or", "xor", "in", "typeof", "sizeof", "clone", "not"};
  // The first eight operator slots hold fixed word operators in this order.
  for (int i = 0; i < 8; i++) {
    ASSERT_NE(S->operators[i], nullptr);
    EXPECT_STREQ(S->operators[i]->name->data, slot_names[i]);
  }

  const struct {
    bool binary;
    const char* text;
    const char* message;
  } dup[] = {{true, "+", "Binary operator '+' already registered!"},
             {false, "not", "Unary operator 'not' already registered!"}};
  // Registering a form that a symbol already has raises, binary and unary alike, and logs a
  // message naming the form and the operator.
  for (auto& d : dup) {
    bool ok = true;
    stderr_of([&] {
      ok = osk_protect(S, [&] {
        if (d.binary) osk_register_binop(vm, d.text, 1, 1, 0);
        else osk_register_unop(vm, d.text, 1, 1, 0);
      });
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(OSK_MSG_INTERNAL, d.message));
    osk_clear_all(S);
  }
  // A new form on an existing symbol is fine.
  ASSERT_TRUE(osk_protect(S, [&] { osk_register_unop(vm, "*", 99, 100, 0); }));
  EXPECT_EQ(op("*")->unop, 99);
  EXPECT_EQ(op("*")->flags & OSK_OP_HASUNARY, OSK_OP_HASUNARY);
}

}  // namespace
