// Arrays: growth and shrink figures, index errors, weak elements that move,
// copy, insert, delete, add and clone.
#include <cmath>
#include <random>

#include "unit_fixture.h"

namespace {

// Objects whose destructor appends to an array: deleting or replacing them
// must leave the array consistent while it runs.
OSK_array* g_meddled = nullptr;
int meddle(OSK_object*) {
  OSK_value one = osk_int(1);
  if (g_meddled) osk_array_append(g_meddled, &one);
  return XNONE;
}

class Arrays : public OskTest {
 protected:
  // Views the owned object as an OSK_array so tests can read length, capacity and values directly.
  OSK_array* A(const Owned& o) { return o.as<OSK_array>(); }
  // The integers of an array; nil shows as -1000.
  std::vector<int> ints(const Owned& o) {
    std::vector<int> out;
    for (int i = 0; i < A(o)->length; i++) {
      const OSK_value& v = A(o)->values[i];
      // Any non-nil element is read through its integer field, so this only makes sense for arrays
      // of integers and nils.
      out.push_back(v.type == OSK_TNIL ? -1000 : v.integer);
    }
    return out;
  }
  Owned range(int n) {
    std::vector<OSK_value> init;
    for (int i = 0; i < n; i++) init.push_back(osk_int(i));
    return Owned(make(CARRAY, init));
  }
  // A null key deletes every element; an object key removes its first occurrence; an integer key
  // with an optional count removes a run.
  int del(Owned& a, OSK_value* key, OSK_value* count) { return mm(a, MM::DELETE, key, count); }
};

TEST_F(Arrays, GrowthFigures) {
  Owned a(make(CARRAY));
  EXPECT_EQ(A(a)->capacity, 8);
  EXPECT_EQ(A(a)->length, 0);
  std::vector<int> capacities;
  // 106 appends are just enough to pass 105 and reach the sixth capacity; each step fits old +
  // old/2 + 8, e.g. 20 + 10 + 8 = 38.
  for (int i = 0; i < 106; i++) {
    OSK_value v = osk_int(i);
    Owned self;
    ASSERT_EQ(mm(a, MM::IPADD, &v, self.p()), XNONE);
    // In-place add hands back the array itself, not a new one.
    EXPECT_EQ(self.obj(), a.obj());
    if (capacities.empty() || capacities.back() != A(a)->capacity) capacities.push_back(A(a)->capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int>{8, 20, 38, 65, 105, 165}));

  Owned b(range(3));
  EXPECT_EQ(A(b)->capacity, 3);  // exactly the values given
}

TEST_F(Arrays, ShrinkOnDelete) {
  OSK_value nine = osk_int(9);
  Owned b(make(CARRAY));
  for (int i = 0; i < 9; i++) osk_array_append(A(b), &nine);
  // The ninth append crosses the initial 8, giving 8 + 4 + 8 = 20.
  ASSERT_EQ(A(b)->capacity, 20);
  EXPECT_EQ(del(b, nullptr, nullptr), XNONE);
  EXPECT_EQ(A(b)->length, 0);
  // Emptying a 20-slot array halves its capacity to 10.
  EXPECT_EQ(A(b)->capacity, 10);

  Owned c(make(CARRAY));
  osk_array_append(A(c), &nine);
  osk_array_append(A(c), &nine);
  ASSERT_EQ(A(c)->capacity, 8);
  EXPECT_EQ(del(c, nullptr, nullptr), XNONE);
  // Capacity 8 stays put after emptying, so shrinking does not go below the initial 8.
  EXPECT_EQ(A(c)->capacity, 8);
  EXPECT_EQ(del(c, nullptr, nullptr), XNONE) << "an empty array deletes nothing";
}

TEST_F(Arrays, SetIndexPastTheEndFillsWithNil) {
  Owned a(make(CARRAY));
  OSK_value k = osk_int(5), v = osk_int(50);
  // Setting index 5 on an empty array fills indices 0 to 4 with nil.
  ASSERT_EQ(mm(a, MM::SETINDEX, &k, &v), XNONE);
  EXPECT_EQ(ints(a), (std::vector<int>{-1000, -1000, -1000, -1000, -1000, 50}));
  OSK_value bad[] = {osk_int(-1), osk_nil(), osk_int(INT32_MAX), osk_real(1e300)};
  const int codes[] = {XLOWINDEX, XWRONGTYPE, XMEMORY, XMEMORY};
  // A negative key is a low index, nil is a wrong type, and both INT32_MAX and a huge real fail as
  // memory errors rather than growing.
  for (int i = 0; i < 4; i++) EXPECT_EQ(mm(a, MM::SETINDEX, &bad[i], &v), codes[i]) << i;
  // None of the failed sets changed the length.
  EXPECT_EQ(A(a)->length, 6);
  // Replacing an element releases the old one.
  Owned s(str("held"));
  OSK_value k1 = osk_int(1);
  ASSERT_EQ(mm(a, MM::SETINDEX, &k1, s.p()), XNONE);
  // Two references: the Owned handle and the array slot.
  EXPECT_EQ(s.obj()->refcount, 2);
  ASSERT_EQ(mm(a, MM::SETINDEX, &k1, &v), XNONE);
  EXPECT_EQ(s.obj()->refcount, 1);
  // Storing an element onto itself keeps it.
  ASSERT_EQ(mm(a, MM::SETINDEX, &k1, s.p()), XNONE);
  // The source aliases the slot being written; the count staying at 2 shows the value is not lost
  // when the old element is released.
  ASSERT_EQ(mm(a, MM::SETINDEX, &k1, &A(a)->values[1]), XNONE);
  EXPECT_EQ(s.obj()->refcount, 2);
}

TEST_F(Arrays, GetIndex) {
  Owned a(range(3));
  const struct {
    OSK_value key;
    int code, out;
  } cases[] = {{osk_int(2), XNONE, 2},      {osk_real(1.9), XNONE, 1},           {osk_int(3), XHIGHINDEX, 0},
               {osk_int(-1), XLOWINDEX, 0}, {osk_real(-INFINITY), XLOWINDEX, 0}, {osk_nil(), XWRONGTYPE, 0}};
  for (auto& c : cases) {
    OSK_value k = c.key, r{};
    EXPECT_EQ(mm(a, MM::GETINDEX, &k, &r), c.code);
    if (c.code == XNONE) {
      EXPECT_EQ(r.integer, c.out);
    }
  }
}

TEST_F(Arrays, DeleteRules) {
  Owned a(range(4));
  const struct {
    OSK_value start;
    bool has_count;
    OSK_value count;
    int code;
  } errors[] = {
      {osk_int(2), true, osk_int(0), XWRONGINDEX},
      {osk_int(4), false, {}, XHIGHINDEX},
      {osk_int(-1), false, {}, XLOWINDEX},
      {osk_int(3), true, osk_int(2), XHIGHINDEX},
      {osk_int(1), true, osk_int(2147483647), XHIGHINDEX},
      {osk_nil(), false, {}, XWRONGTYPE},
      {osk_int(1), true, osk_nil(), XWRONGTYPE},
  };
  // Each case fails: count 0, a start at the length, a run past the end (3 + 2 > 4), a count that
  // would overflow, and nil start or count.
  for (auto& e : errors) {
    OSK_value s = e.start, n = e.count;
    EXPECT_EQ(del(a, &s, e.has_count ? &n : nullptr), e.code);
  }
  // Failed deletes leave the array untouched.
  EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 2, 3}));
  OSK_value s = osk_int(1), n = osk_int(2);
  ASSERT_EQ(del(a, &s, &n), XNONE);
  EXPECT_EQ(ints(a), (std::vector<int>{0, 3}));
  // With no count one element goes; index 1 now holds 3.
  ASSERT_EQ(del(a, &s, nullptr), XNONE);
  EXPECT_EQ(ints(a), (std::vector<int>{0}));
}

TEST_F(Arrays, DeleteByObjectRemovesTheFirstOccurrence) {
  Owned x(str("x")), y(str("y")), other(str("other"));
  Owned empty(make(CARRAY));
  // An object key that is not found, even in an empty array, gives XWRONGINDEX.
  EXPECT_EQ(del(empty, x.p(), nullptr), XWRONGINDEX);
  Owned a(make(CARRAY, {y.v, x.v, osk_int(7), x.v}));
  // The handle plus two array slots.
  EXPECT_EQ(x.obj()->refcount, 3);
  EXPECT_EQ(del(a, other.p(), nullptr), XWRONGINDEX);
  OSK_value count = osk_int(5);  // ignored in this form
  ASSERT_EQ(del(a, x.p(), &count), XNONE);
  ASSERT_EQ(A(a)->length, 3);
  EXPECT_EQ(A(a)->values[0].object, y.obj());
  EXPECT_EQ(A(a)->values[1].integer, 7);
  EXPECT_EQ(A(a)->values[2].object, x.obj());
  // Only the first of the two x slots was released.
  EXPECT_EQ(x.obj()->refcount, 2);
}

TEST_F(Arrays, WeakElementsSurviveMovesAndReadStrong) {
  Owned target(make(CTABLE));
  OSK_value weak{};
  weak.type = OSK_TWEAKREF;
  weak.index = -1;
  weak.object = target.obj();
  Owned a(make(CARRAY, {osk_int(-1), weak, osk_int(-2)}));
  ASSERT_EQ(A(a)->values[1].type, OSK_TWEAKREF);
  // The weak element does not add a reference to the table.
  EXPECT_EQ(target.obj()->refcount, 1);

  // Reading gives a strong reference.
  OSK_value k = osk_int(1);
  Owned r;
  ASSERT_EQ(mm(a, MM::GETINDEX, &k, r.p()), XNONE);
  EXPECT_EQ(r.v.type, OSK_TOBJREF);
  // The read result holds a strong reference of its own, raising the count to 2.
  EXPECT_EQ(target.obj()->refcount, 2);
  r = Owned();

  // Move it around: inserts in front, growth, deletes in front, add/clone copies.
  for (int i = 0; i < 40; i++) {
    OSK_value pos = osk_int(0), v = osk_int(i);
    // 40 front inserts push the weak element from index 1 to 41 and force reallocations.
    ASSERT_EQ(mm(a, MM::INSERT, &pos, &v), XNONE);
  }
  OSK_value start = osk_int(0), n = osk_int(30);
  // Deleting 30 from the front moves it from 41 to 11.
  ASSERT_EQ(del(a, &start, &n), XNONE);
  Owned copy;
  ASSERT_EQ(osk_cast(vm, a.p(), copy.p(), CARRAY), XNONE);
  ASSERT_EQ(A(a)->values[11].type, OSK_TWEAKREF);
  EXPECT_EQ(A(copy)->values[11].type, OSK_TOBJREF) << "a copy of a weak element is strong";
  // Dropping the strong copy leaves the Owned handle as the table's only strong reference again.
  copy = Owned();

  OSK_weaktable* wt = target.obj()->weakrefs;
  ASSERT_NE(wt, nullptr);
  ASSERT_EQ(wt->count, 1);
  // The table's single weak slot points at the element's current address, so every move above
  // updated it.
  EXPECT_EQ(wt->slots()[0], &A(a)->values[11]);

  target = Owned();
  // Releasing the table turns the weak element into nil while its neighbours keep their values.
  EXPECT_EQ(A(a)->values[11].type, OSK_TNIL);
  EXPECT_EQ(A(a)->values[10].integer, -1);
  EXPECT_EQ(A(a)->values[12].integer, -2);
}

TEST_F(Arrays, Insert) {
  Owned a(range(3));
  const struct {
    OSK_value pos;
    int code;
  } errors[] = {
      {osk_int(-1), XLOWINDEX}, {osk_int(4), XHIGHINDEX}, {osk_int(INT32_MAX), XHIGHINDEX}, {osk_nil(), XWRONGTYPE}};
  OSK_value v = osk_int(9);
  for (auto& e : errors) {
    OSK_value p = e.pos;
    EXPECT_EQ(mm(a, MM::INSERT, &p, &v), e.code);
  }
  OSK_value p = osk_int(3);
  ASSERT_EQ(mm(a, MM::INSERT, &p, &v), XNONE);  // at the length: appends
  p = osk_int(1);
  ASSERT_EQ(mm(a, MM::INSERT, &p, &v), XNONE);
  EXPECT_EQ(ints(a), (std::vector<int>{0, 9, 1, 2, 9}));
}

TEST_F(Arrays, Copy) {
  Owned a(range(4));
  const struct {
    OSK_value start, count;
    int code;
  } cases[] = {{osk_int(1), osk_int(0), XWRONGINDEX},
               {osk_int(4), osk_int(1), XHIGHINDEX},
               {osk_int(1), osk_int(2147483647), XHIGHINDEX},
               {osk_int(-1), osk_int(1), XLOWINDEX},
               {osk_int(2), osk_int(3), XHIGHINDEX}};
  for (auto& c : cases) {
    OSK_value s = c.start, r = c.count;
    EXPECT_EQ(mm(a, MM::COPY, &s, &r), c.code);
  }
  OSK_value s = osk_int(1);
  // r carries the count in and receives the new array out.
  Owned r(osk_int(2));
  ASSERT_EQ(mm(a, MM::COPY, &s, r.p()), XNONE);
  EXPECT_EQ(ints(r), (std::vector<int>{1, 2}));
  // The copy is sized exactly to the two elements taken.
  EXPECT_EQ(A(r)->capacity, 2);
  EXPECT_EQ(r.obj()->classid, static_cast<uint32_t>(CARRAY));
}

TEST_F(Arrays, AddAppendsOneElement) {
  Owned a(range(2));
  Owned one(range(1));
  Owned r;
  ASSERT_EQ(mm(a, MM::ADD, one.p(), r.p()), XNONE);
  ASSERT_EQ(A(r)->length, 3);
  // The operand array goes in as a single element, not spliced.
  EXPECT_EQ(A(r)->values[2].object, one.obj());
  EXPECT_EQ(A(a)->length, 2) << "self unchanged";
  // The handle plus the new array's slot.
  EXPECT_EQ(one.obj()->refcount, 2);

  OSK_value r2{}, dummy = osk_int(0);
  // Comparison is not implemented for an integer or an array operand.
  EXPECT_EQ(mm(a, MM::COMPARE, &dummy, &r2), XNOTIMPLEMENTED);
  EXPECT_EQ(mm(a, MM::COMPARE, a.p(), &r2), XNOTIMPLEMENTED);
}

TEST_F(Arrays, DestructorsMayChangeTheArrayWhileElementsGo) {
  OSK_classdef* c = nullptr;
  ASSERT_TRUE(osk_protect(S, [&] { c = osk_register_class(vm, -1, "meddler", COBJECT, nullptr, meddle, nullptr); }));
  Owned a(make(CARRAY));
  g_meddled = A(a);
  for (int i = 0; i < 30; i++) {
    OSK_value m = osk_objref(osk_object_alloc(vm, sizeof(OSK_object), c->id));
    osk_array_append(A(a), &m);
    // After this release each meddler dies as soon as the array lets go of it.
    osk_value_release(&m);  // the array holds the only reference
  }
  OSK_value start = osk_int(2), count = osk_int(12);
  // Each of the 12 destroyed meddlers appends a 1, so 30 - 12 + 12 = 30.
  ASSERT_EQ(del(a, &start, &count), XNONE);  // 12 go, 12 ints come
  EXPECT_EQ(A(a)->length, 30);
  // A plain copy of the value holds no reference of its own.
  OSK_value victim = A(a)->values[0];
  ASSERT_EQ(del(a, &victim, nullptr), XNONE);
  EXPECT_EQ(A(a)->length, 30);
  OSK_value k = osk_int(0), v = osk_int(7);
  ASSERT_EQ(mm(a, MM::SETINDEX, &k, &v), XNONE);  // replaces a meddler
  // The replaced meddler's destructor appends one more 1.
  EXPECT_EQ(A(a)->length, 31);
  EXPECT_EQ(A(a)->values[0].integer, 7);
  // 30 - 12 - 1 - 1 leaves 16 meddlers, which append 16 ones after all 31 elements go.
  ASSERT_EQ(del(a, nullptr, nullptr), XNONE);  // 16 meddlers left
  EXPECT_EQ(A(a)->length, 16);
  for (int i = 0; i < A(a)->length; i++) EXPECT_EQ(A(a)->values[i].integer, 1);
  // Unset so no later release appends to this array.
  g_meddled = nullptr;
}

// Random edits against a std::vector model; nil shows as -1000 as in ints().
TEST_F(Arrays, RandomEditsMatchAModel) {
  // A fixed seed makes any failing step reproducible.
  std::mt19937 rng(4242);
  Owned a(make(CARRAY));
  std::vector<int> model;
  for (int step = 0; step < 4000; step++) {
    int op = static_cast<int>(rng() % 5);
    int len = static_cast<int>(model.size());
    int32_t before = A(a)->capacity;
    OSK_value v = osk_int(static_cast<int>(rng() % 1000));
    if (op == 0) {
      // Keys up to len + 14 exercise nil filling past the end.
      int i = static_cast<int>(rng() % (len + 15));
      OSK_value k = osk_int(i);
      ASSERT_EQ(mm(a, MM::SETINDEX, &k, &v), XNONE);
      if (i >= len) model.resize(static_cast<size_t>(i) + 1, -1000);
      model[static_cast<size_t>(i)] = v.integer;
    } else if (op == 1) {
      int i = static_cast<int>(rng() % (len + 1));
      OSK_value k = osk_int(i);
      ASSERT_EQ(mm(a, MM::INSERT, &k, &v), XNONE);
      model.insert(model.begin() + i, v.integer);
    } else if (op == 2 && len > 0) {
      int i = static_cast<int>(rng() % len);
      // The count stays between 1 and min(len - i, 30), so no run passes the end.
      int n = 1 + static_cast<int>(rng() % std::min(len - i, 30));
      OSK_value k = osk_int(i), c = osk_int(n);
      ASSERT_EQ(del(a, &k, &c), XNONE);
      model.erase(model.begin() + i, model.begin() + i + n);
    } else if (op == 3) {
      Owned self;
      ASSERT_EQ(mm(a, MM::IPADD, &v, self.p()), XNONE);
      model.push_back(v.integer);
    } else if (op == 4 && len > 0 && rng() % 10 == 0) {
      ASSERT_EQ(del(a, nullptr, nullptr), XNONE);
      model.clear();
    }
    ASSERT_EQ(ints(a), model) << "step " << step;
    ASSERT_LE(A(a)->length, A(a)->capacity);
    // Only deletes may lower the capacity; every other edit keeps or raises it.
    if (op != 2 && op != 4) {
      ASSERT_GE(A(a)->capacity, before) << "step " << step;
    }
  }
}

}  // namespace
