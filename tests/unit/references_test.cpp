// Values, references, weak references, release lists and the destruction
// sequence of objects.
#include <cmath>
#include <limits>

#include "unit_fixture.h"

namespace {

// g_destructs counts probe_destruct calls, g_refuse makes it refuse, and g_weak_seen_in_destructor
// records whether the weak table still existed when it ran.
int g_destructs = 0;
bool g_refuse = false;
bool g_weak_seen_in_destructor = false;

// Reports XREFUSE while g_refuse is set; the tests then check what a refusal keeps.
int probe_destruct(OSK_object* o) {
  g_destructs++;
  g_weak_seen_in_destructor = o->weakrefs != nullptr;
  return g_refuse ? XREFUSE : XNONE;
}

// Builds a weak value without taking a reference; copying it with osk_value_copy registers the
// copy in the object's weak table.
OSK_value weak_to(OSK_object* o) {
  OSK_value w{};
  w.type = OSK_TWEAKREF;
  w.index = -1;  // not registered yet, as the WEAKREF instruction makes it
  w.object = o;
  return w;
}

// Every registered weak value names its own slot.
void expect_weak_table_consistent(OSK_object* o) {
  OSK_weaktable* t = o->weakrefs;
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < t->count; i++) {
    EXPECT_EQ(t->slots()[i]->index, i);
    EXPECT_EQ(t->slots()[i]->object, o);
    EXPECT_EQ(t->slots()[i]->type, OSK_TWEAKREF);
  }
}

class References : public OskTest {
 protected:
  OSK_classdef* probe_class = nullptr;

  // The counters are reset for each test, because the destructor is a plain function that cannot
  // reach the fixture.
  void SetUp() override {
    OskTest::SetUp();
    g_destructs = 0;
    g_refuse = false;
    g_weak_seen_in_destructor = false;
    ASSERT_TRUE(osk_protect(
        S, [&] { probe_class = osk_register_class(vm, -1, "probe", COBJECT, nullptr, probe_destruct, nullptr); }));
  }
  // Each probe starts with refcount 1 and takes one reference on its class.
  OSK_object* probe() { return osk_object_alloc(vm, sizeof(OSK_object), probe_class->id); }
};

TEST_F(References, StrongCopiesCountAndWeakReadsBecomeStrong) {
  OSK_object* o = probe();
  Owned a(osk_objref(o));

  OSK_value b;
  osk_value_copy(&b, a.p());
  EXPECT_EQ(b.type, OSK_TOBJREF);
  // The counts so far: 1 from probe, 2 after the strong copy; the weak copy below leaves it at 2,
  // and the strong read makes it 3.
  EXPECT_EQ(o->refcount, 2);

  // An unregistered weak source registers the copy and takes no reference.
  OSK_value src = weak_to(o);
  OSK_value w;
  osk_value_copy(&w, &src);
  EXPECT_EQ(w.type, OSK_TWEAKREF);
  EXPECT_EQ(w.index, 0);
  EXPECT_EQ(o->refcount, 2);
  ASSERT_NE(o->weakrefs, nullptr);
  EXPECT_EQ(o->weakrefs->slots()[0], &w);

  // Reading a registered weak value gives a strong reference.
  OSK_value s;
  osk_value_copy(&s, &w);
  EXPECT_EQ(s.type, OSK_TOBJREF);
  EXPECT_EQ(o->refcount, 3);

  osk_value_release(&s);
  osk_value_release(&b);
  EXPECT_EQ(o->refcount, 1);
  osk_value_release(&w);
  EXPECT_EQ(w.type, OSK_TNIL);
  EXPECT_EQ(o->weakrefs, nullptr);  // the last weak reference frees the table
  EXPECT_EQ(g_destructs, 0);
}

TEST_F(References, WeakValuesTurnNilWhenTheTargetDies) {
  OSK_object* o = probe();
  OSK_value src = weak_to(o);
  OSK_value w1, w2;
  osk_value_copy(&w1, &src);
  osk_value_copy(&w2, &src);
  // The weak copy of a strong copy keeps the target alive.
  OSK_value strong;
  osk_value_copy(&strong, &w1);
  // The strong copy read from w1 still holds the object, so dropping the first reference does not
  // destroy it.
  osk_object_release(o);
  EXPECT_EQ(g_destructs, 0);
  EXPECT_EQ(w1.type, OSK_TWEAKREF);

  osk_value_release(&strong);
  EXPECT_EQ(g_destructs, 1);
  EXPECT_TRUE(g_weak_seen_in_destructor);  // the destructor runs before the weak values are cleared
  EXPECT_EQ(w1.type, OSK_TNIL);
  EXPECT_EQ(w2.type, OSK_TNIL);
}

TEST_F(References, WeakTableGrowsAndShrinksByTheRule) {
  OSK_object* o = probe();
  OSK_value src = weak_to(o);
  OSK_value w[5];
  // Capacities follow osk_grow_capacity with step 4 and minimum 4: 4 slots hold up to four values,
  // and the fifth grows the table to 10.
  const int capacity_after_add[5] = {4, 4, 4, 4, 10};
  for (int i = 0; i < 5; i++) {
    osk_value_copy(&w[i], &src);
    EXPECT_EQ(o->weakrefs->capacity, capacity_after_add[i]) << "after " << i + 1 << " weak references";
  }
  expect_weak_table_consistent(o);

  // Releasing from the middle moves the last entry into the freed slot.
  const int order[5] = {1, 4, 0, 3, 2};
  const int capacity_after_release[4] = {5, 5, 5, 2};
  for (int k = 0; k < 5; k++) {
    osk_value_release(&w[order[k]]);
    EXPECT_EQ(w[order[k]].type, OSK_TNIL);
    if (k < 4) {
      EXPECT_EQ(o->weakrefs->count, 4 - k);
      EXPECT_EQ(o->weakrefs->capacity, capacity_after_release[k]) << "after releasing " << k + 1;
      expect_weak_table_consistent(o);
    }
  }
  EXPECT_EQ(o->weakrefs, nullptr);
  osk_object_release(o);
  EXPECT_EQ(g_destructs, 1);
}

TEST_F(References, FailedWeakRegistrationBecomesStrongAndIsReported) {
  OSK_object* o = probe();
  OSK_value src = weak_to(o);
  OSK_value w;
  // The weak table is grown through vm->realloc, so a realloc that always fails makes the
  // registration fail.
  OSK_realloc_fn saved = vm->realloc;
  vm->realloc = [](OSK_vm*, void*, size_t) -> void* { return nullptr; };
  std::string err = stderr_of([&] { osk_value_copy(&w, &src); });
  vm->realloc = saved;

  // The copy becomes a strong reference instead, so refcount goes to 2 and both references must be
  // released.
  EXPECT_EQ(w.type, OSK_TOBJREF);
  EXPECT_EQ(o->refcount, 2);
  EXPECT_NE(err.find("*** INTERNAL ERROR: Out of memory while adding weak reference! Refcount increased.\n"),
            std::string::npos);
  EXPECT_NE(err.find("| INTERNAL ERROR: Out of memory while adding weak reference! Refcount increased.\n"),
            std::string::npos)
      << "the log is printed";
  osk_value_release(&w);
  osk_object_release(o);
  osk_clear_all(S);
}

TEST_F(References, ReleaseListsLinkAndUnlink) {
  OSK_object* head = nullptr;
  OSK_object* a = probe();
  OSK_object* b = probe();
  OSK_object* c = probe();
  // Each link pushes at the head; release_prev points at the pointer that points to the object,
  // the head or the previous release_next, so unlinking needs no access to the head.
  osk_release_link(&head, a);
  osk_release_link(&head, b);
  osk_release_link(&head, c);
  EXPECT_EQ(head, c);
  EXPECT_EQ(c->release_prev, &head);
  EXPECT_EQ(c->release_next, b);
  EXPECT_EQ(b->release_prev, &c->release_next);
  EXPECT_EQ(a->release_prev, &b->release_next);
  EXPECT_EQ(a->release_next, nullptr);

  osk_release_unlink(b);
  EXPECT_EQ(c->release_next, a);
  EXPECT_EQ(a->release_prev, &c->release_next);
  // An unlinked object has both link fields null, so its later release finds nothing to unlink.
  EXPECT_EQ(b->release_next, nullptr);
  EXPECT_EQ(b->release_prev, nullptr);

  // The last reference of a listed object takes it out of the list first.
  osk_object_release(c);
  EXPECT_EQ(head, a);
  EXPECT_EQ(a->release_prev, &head);
  osk_object_release(a);
  EXPECT_EQ(head, nullptr);
  osk_object_release(b);
  EXPECT_EQ(g_destructs, 3);
}

TEST_F(References, DestructionGivesBackTheClassReference) {
  int before = probe_class->refcount;
  OSK_object* o = probe();
  EXPECT_EQ(probe_class->refcount, before + 1);
  osk_object_release(o);
  EXPECT_EQ(probe_class->refcount, before);

  // An object a constructor gives up on: no destructor, class reference back.
  o = probe();
  // osk_object_free skips the destructor, which leaves g_destructs at 1 from the first release,
  // but still gives back the class reference.
  osk_object_free(o);
  EXPECT_EQ(g_destructs, 1);
  EXPECT_EQ(probe_class->refcount, before);
}

TEST_F(References, RefusingDestructorKeepsEverything) {
  int before = probe_class->refcount;
  OSK_object* o = probe();
  OSK_value src = weak_to(o);
  OSK_value w;
  osk_value_copy(&w, &src);
  g_refuse = true;
  // The destructor runs and refuses, so the weak values, the table, the class reference and the
  // class id all stay.
  osk_object_release(o);
  EXPECT_EQ(g_destructs, 1);
  EXPECT_EQ(w.type, OSK_TWEAKREF);  // weak values untouched
  EXPECT_EQ(o->weakrefs->slots()[0], &w);
  EXPECT_EQ(probe_class->refcount, before + 1);  // class reference untouched
  EXPECT_EQ(o->classid, static_cast<uint32_t>(probe_class->id));

  g_refuse = false;
  // With the refusal lifted, destroying again completes: the weak value turns nil and the class
  // reference is returned.
  EXPECT_EQ(osk_object_destroy(o), XNONE);
  EXPECT_EQ(w.type, OSK_TNIL);
  EXPECT_EQ(probe_class->refcount, before);
}

TEST(Conversions, DoubleToIntIsCheckedAndFloored) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int32_t out;
  } cases[] = {
      {2.7, 2},
      {-2.5, -3},
      {0.0, 0},
      {-0.0, 0},
      {NAN, 0},
      {inf, INT32_MAX},
      {-inf, INT32_MIN},
      {1e10, INT32_MAX},
      {-1e10, INT32_MIN},
      {2147483647.9, INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-2147483648.5, INT32_MIN},
      {2147483646.5, 2147483646},
      {1e300, INT32_MAX},
  };
  for (auto& c : cases) {
    EXPECT_EQ(osk_double_to_int(c.in), c.out) << c.in;
    OSK_value v = osk_real(c.in);
    EXPECT_EQ(osk_value_to_int(&v), c.out) << c.in;
  }
  EXPECT_EQ(osk_double_to_int64(1e300), INT64_MAX);
  EXPECT_EQ(osk_double_to_int64(NAN), 0);
  // -3e9 does not fit in 32 bits but fits the 64-bit conversion exactly.
  EXPECT_EQ(osk_double_to_int64(-3e9), -3000000000LL);
}

TEST(Conversions, ValueToIntByKind) {
  OSK_value nil = osk_nil(), i = osk_int(-7), b = osk_bool(true), t = osk_typeid(14);
  OSK_value obj{};
  obj.type = OSK_TOBJREF;  // never dereferenced
  // Nil and object values count as 0, true as 1, and a type id as its number; osk_value_number
  // accepts only the number-like kinds.
  EXPECT_EQ(osk_value_to_int(&nil), 0);
  EXPECT_EQ(osk_value_to_int(&i), -7);
  EXPECT_EQ(osk_value_to_int(&b), 1);
  EXPECT_EQ(osk_value_to_int(&t), 14);
  EXPECT_EQ(osk_value_to_int(&obj), 0);
  int32_t n = 99;
  EXPECT_FALSE(osk_value_number(&nil, &n));
  EXPECT_FALSE(osk_value_number(&obj, &n));
  EXPECT_TRUE(osk_value_number(&t, &n));
  EXPECT_EQ(n, 14);
}

TEST(Conversions, ValueToRealByKind) {
  OSK_value obj{};
  obj.type = OSK_TWEAKREF;  // never dereferenced
  const struct {
    OSK_value v;
    double out;
  } cases[] = {{osk_nil(), 0.0},      {osk_real(-2.75), -2.75}, {osk_int(INT32_MIN), -2147483648.0},
               {osk_bool(true), 1.0}, {osk_typeid(14), 14.0},   {obj, 0.0}};
  for (auto& c : cases) EXPECT_EQ(osk_value_to_real(&c.v), c.out) << c.v.type;
}

TEST(GrowthRule, FiguresAtTheBoundaries) {
  const struct {
    int32_t c;
    int64_t n;
    int32_t step, min, out;
  } cases[] = {
      // tables and weak tables: 4, 10, 19, 32, 52
      {0, 1, 4, 4, 4},
      {4, 5, 4, 4, 10},
      {10, 11, 4, 4, 19},
      {19, 20, 4, 4, 32},
      {32, 33, 4, 4, 52},
      {0, 11, 4, 4, 19},
      {10, 5, 4, 4, 5},
      {10, 6, 4, 4, 10},
      {5, 2, 4, 4, 4},
      {0, 0, 4, 4, 4},
      // arrays: 8, 20, 38, 65, 105
      {0, 1, 8, 8, 8},
      {8, 9, 8, 8, 20},
      {20, 21, 8, 8, 38},
      {38, 39, 8, 8, 65},
      {65, 66, 8, 8, 105},
      {20, 0, 8, 8, 10},
      {8, 0, 8, 8, 8},
      {8, 8, 8, 8, 8},
      // the 64-bit need
      {8, int64_t{INT32_MAX} + 1, 8, 8, -1},
      {1500000000, 2000000000, 8, 8, INT32_MAX},
  };
  for (auto& c : cases) {
    EXPECT_EQ(osk_grow_capacity(c.c, c.n, c.step, c.min), c.out) << "c=" << c.c << " n=" << c.n;
  }
}

}  // namespace
