// Tables: walk order, key equality, capacity figures, errors, merging,
// weak keys and values, the C-side operations, and a long random run
// checked against a model.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "unit_fixture.h"

namespace {

// The container rule for tables (step and minimum 4), from the text.
int32_t table_capacity_rule(int32_t c, int64_t n) {
  // When c already holds n entries, it halves only if the half still holds n, and never goes below
  // 4. So c=19 stays 19 for n=10 but becomes 9 for n=9, and c=0 with n=0 becomes 4.
  if (c >= n) return c / 2 >= n ? std::max(c / 2, 4) : c;
  // Growth starts from c, or from 4 when c is 0, and repeats cap*3/2+4 until n fits: 4, 10, 19,
  // 32, 52.
  int64_t cap = c > 0 ? c : 4;
  while (cap < n) cap = cap * 3 / 2 + 4;
  return static_cast<int32_t>(cap);
}

// Objects whose destructor stores into a table: deleting or replacing them
// must leave the table consistent while it runs.
OSK_table* g_meddled = nullptr;
// Keys start at 1000 so the ones added by destructors never clash with the test's own keys 0 to
// 39. Each call takes a distinct key.
int g_meddle_key = 1000;
// While g_meddled is set, each call stores 1 under a fresh integer key, so the table grows from
// inside its own delete or replace.
int meddle(OSK_object*) {
  OSK_value k = osk_int(g_meddle_key++), one = osk_int(1);
  if (g_meddled) osk_table_set(g_meddled, &k, &one);
  return XNONE;
}

class Tables : public OskTest {
 protected:
  static OSK_table* T(const Owned& o) { return o.as<OSK_table>(); }
  // set and get go through the SETINDEX and GETINDEX metamethods and return their codes.
  int set(Owned& t, OSK_value k, OSK_value v) { return mm(t, MM::SETINDEX, &k, &v); }
  int get(Owned& t, OSK_value k, OSK_value* r) { return mm(t, MM::GETINDEX, &k, r); }
  // The keys in walk order, printed.
  std::vector<std::string> walk(const Owned& t) {
    std::vector<std::string> out;
    // osk_table_entry_at gives null past the last entry, which ends the walk. Reals are marked
    // with r and texts are quoted so that kinds stay apart in the output.
    for (int i = 0;; i++) {
      OSK_tentry* e = osk_table_entry_at(T(t), i);
      if (!e) break;
      const OSK_value& k = e->key;
      switch (k.type) {
        case OSK_TNIL: out.push_back("nil"); break;
        case OSK_TINTEGER: out.push_back(std::to_string(k.integer)); break;
        case OSK_TREAL: out.push_back(std::string("r").append(std::to_string(k.real))); break;
        default: out.push_back(std::string("'").append(text(k)).append("'")); break;
      }
    }
    return out;
  }
};

TEST_F(Tables, IntegerKeysWalkInHashOrder) {
  Owned t(make(CTABLE));
  for (int k = 0; k < 8; k++) ASSERT_EQ(set(t, osk_int(k), osk_int(k * 10)), XNONE);
  EXPECT_EQ(walk(t), (std::vector<std::string>{"4", "5", "6", "7", "0", "1", "2", "3"}));
  for (int i = 0; i < 8; i++) {
    OSK_tentry* e = osk_table_entry_at(T(t), i);
    // Each integer key hashes to a constant XOR the key, and the constant ends in hex C. Keys 0 to
    // 3 therefore give C to F and keys 4 to 7 give 8 to B, which is why 4 to 7 walk first.
    EXPECT_EQ(e->hash, 0x399F1A9Cu ^ static_cast<uint32_t>(e->key.integer));
    EXPECT_EQ(e->value.integer, e->key.integer * 10);
  }
  // An index past the end and a negative index both give null.
  EXPECT_EQ(osk_table_entry_at(T(t), 8), nullptr);
  EXPECT_EQ(osk_table_entry_at(T(t), -1), nullptr);
}

TEST_F(Tables, LaterKeysWalkFirstWithinAHashGroup) {
  // nil, the empty string and this integer all hash to 0x4E67C6A7.
  const int32_t same = 0x77F8DC3B;
  Owned empty(str(""));
  OSK_value nil = osk_nil(), i = osk_int(same);
  ASSERT_EQ(osk_key_hash(&nil), osk_key_hash(&i));
  ASSERT_EQ(osk_key_hash(&nil), osk_key_hash(empty.p()));

  Owned t(make(CTABLE));
  set(t, nil, osk_int(1));
  set(t, empty.v, osk_int(2));
  set(t, i, osk_int(3));
  set(t, osk_int(4), osk_int(4));  // another group
  // Within the shared group the integer was added last, so it walks first, then the empty string,
  // then nil. Key 4 hashes lower than the group and leads.
  EXPECT_EQ(walk(t), (std::vector<std::string>{"4", std::to_string(same), "''", "nil"}));
  set(t, nil, osk_int(10));  // replacing a value keeps the place
  EXPECT_EQ(walk(t), (std::vector<std::string>{"4", std::to_string(same), "''", "nil"}));
  ASSERT_EQ(mm(t, MM::DELETE, empty.p(), nullptr), XNONE);
  set(t, empty.v, osk_int(2));  // back in as the newest of its group
  // Deleting and re-adding the empty string moves it ahead of the integer, and nil's replaced
  // value 10 is still found.
  EXPECT_EQ(walk(t), (std::vector<std::string>{"4", "''", std::to_string(same), "nil"}));
  OSK_value r{};
  ASSERT_EQ(get(t, nil, &r), XNONE);
  EXPECT_EQ(r.integer, 10);
}

TEST_F(Tables, KeyEqualityByKind) {
  Owned t(make(CTABLE));
  set(t, osk_real(2.0), osk_int(1));
  set(t, osk_int(2), osk_int(2));
  set(t, osk_bool(true), osk_int(3));
  set(t, osk_typeid(1), osk_int(4));
  set(t, osk_int(1), osk_int(5));
  EXPECT_EQ(T(t)->length, 5) << "2.0 and 2, true, typeid 1 and 1 are different keys";
  set(t, osk_real(-0.0), osk_int(6));
  set(t, osk_real(0.0), osk_int(7));
  EXPECT_EQ(T(t)->length, 6) << "+0.0 and -0.0 are one key";
  OSK_value r{};
  // Storing +0.0 replaced the value held under -0.0, so reading -0.0 gives 7.
  ASSERT_EQ(get(t, osk_real(-0.0), &r), XNONE);
  EXPECT_EQ(r.integer, 7);

  // NaN is never found, so every store adds an entry.
  set(t, osk_real(NAN), osk_int(8));
  set(t, osk_real(NAN), osk_int(9));
  // Each NaN store adds an entry that no lookup can reach, so the length goes from 6 to 8 and
  // reading NaN fails.
  EXPECT_EQ(T(t)->length, 8);
  EXPECT_EQ(get(t, osk_real(NAN), &r), XWRONGINDEX);

  // Equal texts are one key; a dstring is a different object.
  Owned s1(str("key")), s2(str("key")), d(dstr("key"));
  set(t, s1.v, osk_int(10));
  set(t, s2.v, osk_int(11));
  set(t, d.v, osk_int(12));
  // s1 and s2 are one pooled object, so they share a key and s2's 11 replaces 10. The dstring adds
  // its own key, taking the length from 8 to 10 together with the first store.
  EXPECT_EQ(T(t)->length, 10);
  ASSERT_EQ(get(t, s1.v, &r), XNONE);
  EXPECT_EQ(r.integer, 11);
}

// An odd number of constructor values fails with XNEEDEVEN and a nil result. A repeated key keeps
// its later value, and an empty table allocates no entries.
TEST_F(Tables, ConstructorPairs) {
  int code = -1;
  Owned bad(make(CTABLE, {osk_int(1)}, &code));
  EXPECT_EQ(code, XNEEDEVEN);
  EXPECT_EQ(bad.v.type, OSK_TNIL);
  Owned t(make(CTABLE, {osk_int(1), osk_int(2), osk_int(1), osk_int(3)}));
  EXPECT_EQ(T(t)->length, 1);
  OSK_value r{};
  ASSERT_EQ(get(t, osk_int(1), &r), XNONE);
  EXPECT_EQ(r.integer, 3);
  Owned e(make(CTABLE));
  EXPECT_EQ(T(e)->capacity, 0);
  EXPECT_EQ(T(e)->entries, nullptr);
}

TEST_F(Tables, CapacityFigures) {
  Owned t(make(CTABLE));
  std::vector<int> caps;
  for (int k = 0; k < 33; k++) {
    set(t, osk_int(k), osk_nil());
    // Each new capacity is recorded, so the list shows every growth step.
    if (caps.empty() || caps.back() != T(t)->capacity) caps.push_back(T(t)->capacity);
  }
  EXPECT_EQ(caps, (std::vector<int>{4, 10, 19, 32, 52}));
  EXPECT_EQ(T(t)->length, 33) << "nil values keep their keys";

  Owned ten(make(CTABLE));
  for (int k = 0; k < 5; k++) set(ten, osk_int(k), osk_int(k));
  ASSERT_EQ(T(ten)->capacity, 10);
  // DELETE with no key clears the table and shrinks it by the rule for 0 entries, so 10 halves to
  // 5.
  ASSERT_EQ(mm(ten, MM::DELETE, nullptr, nullptr), XNONE);
  EXPECT_EQ(T(ten)->length, 0);
  EXPECT_EQ(T(ten)->capacity, 5);

  Owned fresh(make(CTABLE));
  ASSERT_EQ(mm(fresh, MM::DELETE, nullptr, nullptr), XNONE);
  // Clearing a table that has no entries yet still allocates the minimum of 4.
  EXPECT_EQ(T(fresh)->capacity, 4);
  EXPECT_NE(T(fresh)->entries, nullptr);

  // Deleting one key at a time shrinks by the same rule.
  Owned one(make(CTABLE));
  for (int k = 0; k < 11; k++) set(one, osk_int(k), osk_int(k));
  ASSERT_EQ(T(one)->capacity, 19);
  std::vector<int> shrink;
  for (int k = 0; k < 11; k++) {
    OSK_value key = osk_int(k);
    ASSERT_EQ(mm(one, MM::DELETE, &key, nullptr), XNONE);
    shrink.push_back(T(one)->capacity);
  }
  // Going down from 11 entries: 10 entries fit in 19 but not in 9, so 19 stays. At 9 entries it
  // halves to 9, at 4 entries it halves to 4, and then it stays at the minimum.
  EXPECT_EQ(shrink, (std::vector<int>{19, 9, 9, 9, 9, 9, 4, 4, 4, 4, 4}));
}

// A missing key makes reads and deletes fail with XWRONGINDEX. INSERT fails on a key already
// present, and DELETE fails when given a count. Adding a non-table to a table is the wrong type.
TEST_F(Tables, Errors) {
  Owned t(make(CTABLE, {osk_int(1), osk_int(100)}));
  OSK_value r{};
  EXPECT_EQ(get(t, osk_int(2), &r), XWRONGINDEX);
  OSK_value k = osk_int(1), v = osk_int(5), two = osk_int(2), count = osk_int(1);
  EXPECT_EQ(mm(t, MM::INSERT, &k, &v), XWRONGINDEX);
  ASSERT_EQ(get(t, k, &r), XNONE);
  EXPECT_EQ(r.integer, 100) << "a failed insert keeps the old value";
  // INSERT succeeds for a key not yet present.
  EXPECT_EQ(mm(t, MM::INSERT, &two, &v), XNONE);
  EXPECT_EQ(mm(t, MM::DELETE, &k, &count), XWRONGINDEX);
  EXPECT_EQ(mm(t, MM::DELETE, &two, nullptr), XNONE);
  EXPECT_EQ(mm(t, MM::DELETE, &two, nullptr), XWRONGINDEX);
  EXPECT_EQ(T(t)->length, 1);
  OSK_value len{};
  ASSERT_EQ(mm(t, MM::LENGTH, nullptr, &len), XNONE);
  EXPECT_EQ(len.integer, 1);
  Owned other(make(CARRAY));
  EXPECT_EQ(mm(t, MM::ADD, other.p(), &r), XWRONGTYPE);
  EXPECT_EQ(mm(t, MM::IPADD, other.p(), &r), XWRONGTYPE);
  EXPECT_EQ(mm(t, MM::ADD, &k, &r), XWRONGTYPE);
}

// ADD builds a new table in which the right side's value wins for a shared key, and the left table
// is untouched. IPADD merges into the left table and returns it, with the same walk as the ADD
// result.
TEST_F(Tables, AddTakesTheRightHandValues) {
  Owned t1(make(CTABLE, {osk_int(1), osk_int(10), osk_int(2), osk_int(20)}));
  Owned t2(make(CTABLE, {osk_int(2), osk_int(200), osk_int(3), osk_int(300)}));
  Owned r;
  ASSERT_EQ(mm(t1, MM::ADD, t2.p(), r.p()), XNONE);
  EXPECT_NE(r.obj(), t1.obj());
  EXPECT_EQ(T(r)->length, 3);
  OSK_value v{};
  ASSERT_EQ(get(r, osk_int(2), &v), XNONE);
  EXPECT_EQ(v.integer, 200);
  ASSERT_EQ(get(t1, osk_int(2), &v), XNONE);
  EXPECT_EQ(v.integer, 20) << "t1 unchanged";
  EXPECT_EQ(T(t1)->length, 2);

  Owned self;
  ASSERT_EQ(mm(t1, MM::IPADD, t2.p(), self.p()), XNONE);
  EXPECT_EQ(self.obj(), t1.obj());
  EXPECT_EQ(T(t1)->length, 3);
  EXPECT_EQ(walk(t1), walk(r));
}

// Keys and values are released after storing, so the entries are their only owners. Merging the
// table into itself must therefore not free anything it is still reading.
TEST_F(Tables, MergingATableWithItself) {
  // The table holds the only references to its keys and values.
  Owned t(make(CTABLE));
  for (int i = 0; i < 12; i++) {
    OSK_value k = osk_strval(osk_string_new(vm, std::string("k").append(std::to_string(i)).c_str()));
    OSK_value v = osk_objref(osk_dstring_new_text(vm, std::string("v").append(std::to_string(i)).c_str()));
    ASSERT_EQ(set(t, k, v), XNONE);
    osk_value_release(&k);
    osk_value_release(&v);
  }
  std::vector<std::string> before = walk(t);
  Owned self;
  ASSERT_EQ(mm(t, MM::IPADD, t.p(), self.p()), XNONE);
  EXPECT_EQ(self.obj(), t.obj());
  // t and self each hold a reference to the same table.
  EXPECT_EQ(t.obj()->refcount, 2);
  EXPECT_EQ(walk(t), before);
  Owned sum;
  ASSERT_EQ(mm(t, MM::ADD, t.p(), sum.p()), XNONE);
  EXPECT_EQ(walk(sum), before);
  for (int i = 0; i < 12; i++) {
    OSK_tentry* e = osk_table_entry_at(T(t), i);
    // After ADD, each value is held by both t and sum.
    EXPECT_EQ(e->value.object->refcount, 2) << "shared by the two tables";
    std::string key = text(e->key);
    EXPECT_EQ(text(e->value), std::string("v").append(key, 1, std::string::npos));
  }
}

// A cast to CTABLE clones the table: a new table with the same walk order that shares s. s is then
// referenced by s itself, t and the clone.
TEST_F(Tables, CloneKeepsTheOrderAndSharesObjects) {
  Owned s(str("shared"));
  Owned t(make(CTABLE, {osk_int(3), s.v, osk_nil(), osk_int(1), osk_real(1.5), osk_int(2)}));
  Owned c;
  ASSERT_EQ(osk_cast(vm, t.p(), c.p(), CTABLE), XNONE);
  EXPECT_NE(c.obj(), t.obj());
  EXPECT_EQ(walk(c), walk(t));
  EXPECT_EQ(s.obj()->refcount, 3);
}

// The weak key and weak value are hand-built weak references, and storing them must add no strong
// references to their targets. When the targets die, the entries must stay, with a nil key or
// value.
TEST_F(Tables, WeakKeysAndValuesTurnNilInPlace) {
  Owned keyobj(make(CARRAY)), valobj(make(CARRAY));
  OSK_value wk{}, wv{};
  wk.type = wv.type = OSK_TWEAKREF;
  wk.index = wv.index = -1;
  wk.object = keyobj.obj();
  wv.object = valobj.obj();
  Owned t(make(CTABLE));
  ASSERT_EQ(set(t, wk, osk_int(1)), XNONE);
  ASSERT_EQ(set(t, osk_int(1), wv), XNONE);
  EXPECT_EQ(keyobj.obj()->refcount, 1);
  // The key's hash is taken through a strong reference before the key dies, for comparison later.
  uint32_t keyhash = osk_key_hash(keyobj.p());

  // The C-side read gives a strong tag without taking a reference.
  OSK_value r{};
  ASSERT_EQ(osk_table_get(T(t), &wk, &r), XNONE);
  EXPECT_EQ(r.integer, 1);
  OSK_value one = osk_int(1);
  ASSERT_EQ(osk_table_get(T(t), &one, &r), XNONE);
  // The value comes back tagged OSK_TOBJREF, yet valobj's refcount is still 1.
  EXPECT_EQ(r.type, OSK_TOBJREF);
  EXPECT_EQ(valobj.obj()->refcount, 1);

  // Many stores and deletes move the entries around.
  for (int i = 2; i < 200; i++) set(t, osk_int(i), osk_int(i));
  for (int i = 2; i < 150; i++) {
    OSK_value k = osk_int(i);
    ASSERT_EQ(mm(t, MM::DELETE, &k, nullptr), XNONE);
  }
  // The two weak entries plus keys 150 to 199 make 52.
  ASSERT_EQ(T(t)->length, 52);

  // Dropping the last references kills both targets.
  keyobj = Owned();
  valobj = Owned();
  EXPECT_EQ(T(t)->length, 52) << "the entries stay";
  int nil_keys = 0, nil_values = 0;
  for (int i = 0; i < T(t)->length; i++) {
    OSK_tentry* e = osk_table_entry_at(T(t), i);
    if (e->key.type == OSK_TNIL) {
      nil_keys++;
      // The dead key keeps the hash of the object it referred to.
      EXPECT_EQ(e->hash, keyhash) << "with the old hash";
    }
    if (e->value.type == OSK_TNIL) nil_values++;
  }
  EXPECT_EQ(nil_keys, 1);
  EXPECT_EQ(nil_values, 1);
  // Looking up nil does not reach the dead entry.
  EXPECT_EQ(get(t, osk_nil(), &r), XWRONGINDEX);
}

// The named stores run inside osk_protect, which must report success. osk_table_get_string returns
// text for the string, boolean and nil values, but null for the integer and for a missing key.
// After one is removed, four keys remain: two, name, flag and nothing.
TEST_F(Tables, CSideOperations) {
  Owned t(make(CTABLE));
  // The constant list ends at the entry with a null name.
  const OSK_constant ints[] = {{"one", 1}, {"two", 2}, {nullptr, 0}};
  bool ok = osk_protect(S, [&] {
    EXPECT_EQ(osk_store_integers(t.obj(), ints), XNONE);
    EXPECT_EQ(osk_store_string(t.obj(), "name", "value"), XNONE);
    OSK_value b = osk_bool(true), n = osk_nil();
    EXPECT_EQ(osk_store_named(t.obj(), "flag", &b), XNONE);
    EXPECT_EQ(osk_store_named(t.obj(), "nothing", &n), XNONE);
    OSK_value r{};
    EXPECT_EQ(osk_table_get_named(T(t), "two", &r), XNONE);
    EXPECT_EQ(r.integer, 2);
    EXPECT_EQ(osk_table_get_named(T(t), "three", &r), XWRONGINDEX);
    EXPECT_EQ(osk_remove_named(t.obj(), "one"), XNONE);
    EXPECT_EQ(osk_remove_named(t.obj(), "one"), XWRONGINDEX);
  });
  ASSERT_TRUE(ok);
  EXPECT_STREQ(osk_table_get_string(T(t), "name"), "value");
  EXPECT_STREQ(osk_table_get_string(T(t), "flag"), "true");
  EXPECT_STREQ(osk_table_get_string(T(t), "nothing"), "nil");
  EXPECT_EQ(osk_table_get_string(T(t), "two"), nullptr);
  EXPECT_EQ(osk_table_get_string(T(t), "missing key text"), nullptr);
  EXPECT_EQ(T(t)->length, 4);
}

// A long random run of stores, inserts and deletes with integer, string and
// real keys, compared with a model after every step batch: contents, length,
// capacity by the rule, and the walk order (hash, then newest first).
TEST_F(Tables, RandomRunMatchesAModel) {
  // Each model entry records its value, an insertion sequence number and the key's hash, which is
  // enough to rebuild the expected walk.
  struct ModelEntry {
    int value;
    uint64_t seq;
    uint32_t hash;
  };
  std::map<int, ModelEntry> model;  // key id -> entry
  // A fixed seed makes every run take the same steps.
  std::mt19937 rng(12345);
  uint64_t seq = 0;
  int32_t capacity = 0;
  Owned t(make(CTABLE));

  // Ids split three ways by id % 3: integers spread by 7919, reals with a .25 part, and pooled
  // strings. Each is returned as a new reference for an Owned to hold.
  auto key_of = [&](int id) -> OSK_value {
    int kind = id % 3, n = id / 3;
    if (kind == 0) return osk_int(n * 7919 - 50000);
    if (kind == 1) return osk_real(n + 0.25);
    return osk_strval(osk_string_new(vm, std::string("key-").append(std::to_string(n)).c_str()));
  };
  auto check = [&] {
    ASSERT_EQ(T(t)->length, static_cast<int>(model.size()));
    ASSERT_EQ(T(t)->capacity, capacity);
    std::vector<std::pair<int, ModelEntry>> order(model.begin(), model.end());
    // The expected order is hash ascending, then the newest keys (higher sequence numbers) first.
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) {
      if (a.second.hash != b.second.hash) return a.second.hash < b.second.hash;
      return a.second.seq > b.second.seq;
    });
    for (size_t i = 0; i < order.size(); i++) {
      OSK_tentry* e = osk_table_entry_at(T(t), static_cast<int>(i));
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->value.integer, order[i].second.value) << "position " << i;
      Owned k(key_of(order[i].first));
      OSK_value r{};
      // Each expected key must also be found by lookup, holding the modelled value.
      ASSERT_EQ(osk_table_get(T(t), k.p(), &r), XNONE);
      ASSERT_EQ(r.integer, order[i].second.value);
    }
  };

  for (int step = 0; step < 30000; step++) {
    int id = static_cast<int>(rng() % 4500);
    int op = static_cast<int>(rng() % 10);
    Owned k(key_of(id));
    bool present = model.count(id) > 0;
    // Ops 0 to 4 store, op 5 inserts and ops 6 to 9 delete. Inserting a present key fails and
    // changes nothing. Storing over a present key updates the value but keeps its sequence number,
    // because replacement keeps the entry's place.
    if (op < 6) {
      OSK_value v = osk_int(step);
      ASSERT_EQ(mm(t, op < 5 ? MM::SETINDEX : MM::INSERT, k.p(), &v), present && op == 5 ? XWRONGINDEX : XNONE);
      if (!present) {
        // A new key applies the rule for one more entry, and a delete applies it for one fewer.
        capacity = table_capacity_rule(capacity, static_cast<int64_t>(model.size()) + 1);
        model[id] = {step, seq++, osk_key_hash(k.p())};
      } else if (op < 5) {
        model[id].value = step;
      }
    } else {
      ASSERT_EQ(mm(t, MM::DELETE, k.p(), nullptr), present ? XNONE : XWRONGINDEX);
      if (present) {
        model.erase(id);
        capacity = table_capacity_rule(capacity, static_cast<int64_t>(model.size()));
      }
    }
    // Check each of the first 40 steps, then every 1000th step.
    if (step % 1000 == 999 || step < 40) check();
    // An ASSERT failure inside check only leaves the lambda, so the loop has to stop here on any
    // fatal failure.
    if (HasFatalFailure()) return;
  }
  check();
  ASSERT_EQ(mm(t, MM::DELETE, nullptr, nullptr), XNONE);
  EXPECT_EQ(T(t)->length, 0);
  // Clearing leaves the capacity that the rule gives for 0 entries.
  EXPECT_EQ(T(t)->capacity, table_capacity_rule(capacity, 0));
}

// Forty meddlers each fire when their entry goes. Deleting keys 0 to 9 fires ten, which add keys
// 1000 to 1009, so the length stays 40. Replacing keys 10 to 19 fires ten more and reaches 50.
// Clearing fires the 20 meddlers left, so keys 1020 to 1039, each holding 1, are all that remain.
TEST_F(Tables, DestructorsMayChangeTheTableWhileEntriesGo) {
  OSK_classdef* c = nullptr;
  ASSERT_TRUE(osk_protect(S, [&] { c = osk_register_class(vm, -1, "meddler", COBJECT, nullptr, meddle, nullptr); }));
  Owned t(make(CTABLE));
  g_meddled = T(t);
  for (int i = 0; i < 40; i++) {
    OSK_value m = osk_objref(osk_object_alloc(vm, sizeof(OSK_object), c->id));
    ASSERT_EQ(set(t, osk_int(i), m), XNONE);
    osk_value_release(&m);  // the table holds the only reference
  }
  for (int i = 0; i < 10; i++) {
    OSK_value k = osk_int(i);
    ASSERT_EQ(mm(t, MM::DELETE, &k, nullptr), XNONE);
  }
  EXPECT_EQ(T(t)->length, 40);
  for (int i = 10; i < 20; i++) ASSERT_EQ(set(t, osk_int(i), osk_int(-i)), XNONE);
  EXPECT_EQ(T(t)->length, 50);
  ASSERT_EQ(mm(t, MM::DELETE, nullptr, nullptr), XNONE);  // 20 meddlers left
  EXPECT_EQ(T(t)->length, 20);
  for (int i = 0; i < T(t)->length; i++) {
    OSK_tentry* e = osk_table_entry_at(T(t), i);
    OSK_value r{};
    ASSERT_EQ(osk_table_get(T(t), &e->key, &r), XNONE);
    EXPECT_EQ(r.integer, 1);
  }
  // Resetting g_meddled stops any later destruction from storing into a table that is about to go.
  g_meddled = nullptr;
}

}  // namespace
