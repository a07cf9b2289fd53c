// Pooled strings: identity, the idle list, hashes, and the class's
// constructor, metamethods and casts.
#include <cmath>

#include "unit_fixture.h"

namespace {

using Strings = OskTest;

// Two requests for the same text return one pooled object, so each Owned holds one of its two
// references. osk_string_find looks a text up without building it, and gives null when the text is
// absent.
TEST_F(Strings, EqualTextsAreOneObject) {
  Owned a(str("abc"));
  Owned b(str("abc"));
  EXPECT_EQ(a.obj(), b.obj());
  EXPECT_EQ(a.obj()->refcount, 2);
  EXPECT_EQ(osk_string_find(vm, "abc"), a.as<OSK_string>());
  EXPECT_EQ(osk_string_find(vm, "never made anywhere"), nullptr);

  // A taken buffer that duplicates an existing string is freed at once.
  char* buf = static_cast<char*>(osk_alloc(vm, 4));
  // Four bytes copy the terminator too, while the length handed over is 3. osk_string_take must
  // answer the already pooled "abc" object rather than a new object built on buf.
  memcpy(buf, "abc", 4);
  Owned c(osk_strval(osk_string_take(vm, buf, 3)));
  EXPECT_EQ(c.obj(), a.obj());
}

// Both texts begin with a zero byte and agree on their first 39 bytes. Only an explicit length and
// a full-length comparison can tell them apart.
TEST_F(Strings, ZeroBytesAndLongCommonPrefixesStayDistinct) {
  std::string x(40, 'x'), y(40, 'x');
  // A leading zero byte would end a C string at once. str(std::string) passes the length, so all
  // 40 bytes survive.
  x[0] = y[0] = 0;
  // The only difference sits at byte 39, past the bytes the hash reads, so the two strings collide
  // on purpose.
  y[39] = 'y';
  Owned a(str(x));
  Owned b(str(y));
  EXPECT_NE(a.obj(), b.obj());
  EXPECT_EQ(a.as<OSK_string>()->string_hash, b.as<OSK_string>()->string_hash);  // only 32 bytes hashed
  EXPECT_EQ(text(a.v), x);
  EXPECT_EQ(text(b.v), y);
  OSK_value r{};
  // EQ reports 0 because the objects differ, even though their hashes are equal.
  ASSERT_EQ(mm(a, MM::EQ, b.p(), &r), XNONE);
  EXPECT_EQ(r.integer, 0);

  // As table keys they stay two keys.
  Owned t(make(CTABLE, {a.v, osk_int(1), b.v, osk_int(2)}));
  EXPECT_EQ(t.as<OSK_table>()->length, 2);

  // Strings made from their own bytes pool with the right one.
  Owned b2(osk_strval(osk_string_new_len(vm, y.data(), 40)));
  EXPECT_EQ(b2.obj(), b.obj());
}

// Each text's hash is checked three ways: the hash stored on the pooled object, osk_string_hash
// over the raw bytes, and osk_key_hash of the value. The 32-'A' row and the 33-byte row share a
// hash because bytes past the 32nd are not read.
TEST_F(Strings, HashValues) {
  const struct {
    std::string text;
    uint32_t hash;
  } cases[] = {
      {"", 0x4E67C6A7u},
      {"a", 0xaef5004du},
      {"abc", 0x1a9b17a1u},
      {"\xff", 0xaef5002fu},
      {"hello world", 0xbc6be306u},
      {std::string(32, 'A'), 0x788113a7u},
      {std::string(32, 'A') + "x", 0x788113a7u},
  };
  for (auto& c : cases) {
    Owned s(str(c.text));
    EXPECT_EQ(s.as<OSK_string>()->string_hash, c.hash) << c.text;
    EXPECT_EQ(osk_string_hash(c.text.data(), static_cast<int>(c.text.size())), c.hash);
    EXPECT_EQ(osk_key_hash(s.p()), c.hash) << "string keys hash by string_hash";
  }
}

// 150 strings are made and all released, but the idle list keeps only 101 of them. The oldest 49,
// idle-0 to idle-48, are evicted, which leaves idle-49 as the tail.
TEST_F(Strings, IdleListKeepsTheLast101) {
  std::vector<OSK_string*> made;
  for (int i = 0; i < 150; i++) {
    std::string t = "idle-" + std::to_string(i);
    made.push_back(osk_string_new(vm, t.c_str()));
  }
  // Each release drops the only reference, which sends the string to the idle list instead of
  // freeing it.
  for (OSK_string* s : made) osk_object_release(s);
  EXPECT_EQ(vm->idle_count, 101);
  int walked = 0;
  // Walking release_next from the head must count the same 101 that idle_count reports, so the
  // links and the counter agree.
  for (OSK_object* s = vm->idle_head; s; s = s->release_next) walked++;
  EXPECT_EQ(walked, 101);
  EXPECT_EQ(std::string(static_cast<OSK_string*>(vm->idle_head)->data), "idle-149");  // most recent first
  EXPECT_EQ(std::string(vm->idle_tail->data), "idle-49");
  EXPECT_EQ(osk_string_find(vm, "idle-48"), nullptr);  // evicted, oldest first
  ASSERT_NE(osk_string_find(vm, "idle-49"), nullptr);

  // Revival: the same object, one reference, one fewer idle.
  OSK_string* old = osk_string_find(vm, "idle-100");
  // An idle string stays findable with a refcount of 0.
  EXPECT_EQ(old->refcount, 0);
  // Asking for the text again revives the idle object instead of building a new one. This also
  // unlinks it from the idle list.
  Owned again(str("idle-100"));
  EXPECT_EQ(again.obj(), old);
  EXPECT_EQ(old->refcount, 1);
  EXPECT_EQ(vm->idle_count, 100);
  EXPECT_EQ(old->release_next, nullptr);
  EXPECT_EQ(old->release_prev, nullptr);

  // Reviving the newest and the oldest moves the ends of the list.
  Owned newest(str("idle-149")), oldest(str("idle-49"));
  // Reviving idle-149 moves the head to the next newest, idle-148. Reviving idle-49 moves the tail
  // to idle-50. Those two revivals take the count from 100 to 98.
  EXPECT_EQ(std::string(static_cast<OSK_string*>(vm->idle_head)->data), "idle-148");
  EXPECT_EQ(std::string(vm->idle_tail->data), "idle-50");
  EXPECT_EQ(vm->idle_count, 98);
  walked = 0;
  for (OSK_object* s = vm->idle_head; s; s = s->release_next) walked++;
  EXPECT_EQ(walked, 98);
}

// A string linked into a caller's release list and then released must leave that list. It then
// joins the idle list and can still be pooled.
TEST_F(Strings, StringInAReleaseListGoesIdleWhenReleased) {
  OSK_object* head = nullptr;
  OSK_string* s = osk_string_new(vm, "in a frame");
  osk_release_link(&head, s);
  osk_object_release(s);  // the list's reference was the only one
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(s->refcount, 0);
  EXPECT_EQ(static_cast<OSK_string*>(vm->idle_head), s);
  Owned again(str("in a frame"));
  EXPECT_EQ(again.obj(), s);
}

// A weak reference is built by hand and registered through osk_value_copy. Releasing the only
// strong reference must turn the copy to nil and empty the string's weak list, even though the
// object lingers as idle.
TEST_F(Strings, WeakReferenceToAStringReadsNilOnceIdle) {
  OSK_string* s = osk_string_new(vm, "fleeting");
  OSK_value src{};
  src.type = OSK_TWEAKREF;
  src.index = -1;
  src.object = s;
  OSK_value w;
  // The copy is the value expected to be watched: w, not src, must turn nil on release.
  osk_value_copy(&w, &src);
  ASSERT_EQ(w.type, OSK_TWEAKREF);
  osk_object_release(s);
  EXPECT_EQ(w.type, OSK_TNIL);
  EXPECT_EQ(s->weakrefs, nullptr);
  // Push it out of the idle list: nothing may point at it afterwards.
  for (int i = 0; i < 120; i++) osk_object_release(osk_string_new(vm, ("push-" + std::to_string(i)).c_str()));
  // 120 further idle strings exceed the 101 kept, so "fleeting" has been evicted and is no longer
  // found.
  EXPECT_EQ(osk_string_find(vm, "fleeting"), nullptr);
}

// Every text starts with 40 'p' bytes, so all 5000 share one hash over the bytes it reads. Finding
// each one shows that lookup compares the full text and does not stop at the hash.
TEST_F(Strings, ManyStringsAllFindable) {
  std::vector<Owned> keep;
  for (int i = 0; i < 5000; i++) keep.emplace_back(str(std::string(40, 'p') + std::to_string(i)));
  for (int i = 0; i < 5000; i++) {
    std::string t = std::string(40, 'p') + std::to_string(i);
    EXPECT_EQ(osk_string_find(vm, t.c_str()), keep[i].as<OSK_string>());
  }
}

// Each argument gives one byte: integers keep their low 8 bits (321 gives 65, 'A'), and reals are
// truncated (65.9 gives 'A'). True gives 1 and a typeid gives its number. A zero byte ends the
// text early, so 72, 0, 105 gives "H", and NaN gives the empty text. Negative numbers, nil and
// string arguments fail with XARGUMENTS.
TEST_F(Strings, Constructor) {
  Owned empty(str(""));
  const struct {
    std::vector<OSK_value> args;
    int code;
    std::string out;
  } cases[] = {
      {{}, XNONE, ""},
      {{osk_int(72), osk_int(105)}, XNONE, "Hi"},
      {{osk_int(72), osk_int(0), osk_int(105)}, XNONE, "H"},
      {{osk_int(321)}, XNONE, "A"},
      {{osk_real(65.9)}, XNONE, "A"},
      {{osk_bool(true), osk_typeid(66)},
       XNONE,
       "\x01"
       "B"},
      {{osk_real(NAN)}, XNONE, ""},
      {{osk_int(-1)}, XARGUMENTS, ""},
      {{osk_real(-0.5)}, XARGUMENTS, ""},
      {{osk_int(65), osk_nil()}, XARGUMENTS, ""},
      {{empty.v}, XARGUMENTS, ""},
  };
  for (auto& c : cases) {
    int code = -1;
    Owned r(make(CSTRING, c.args, &code));
    EXPECT_EQ(code, c.code) << c.out;
    // On success, an empty result must be the pooled empty string object, not a fresh one.
    if (code == XNONE) {
      EXPECT_EQ(text(r.v), c.out);
      if (c.out.empty()) {
        EXPECT_EQ(r.obj(), empty.obj()) << "string() is the pooled empty string";
      }
    } else {
      // A failed construction leaves the result nil, so the Owned has nothing to release.
      EXPECT_EQ(r.v.type, OSK_TNIL);
    }
  }
}

// Keys become an integer index: reals are truncated (1.7 reads byte 1), true counts as 1, a typeid
// as its number, and NaN as 0. Negative keys fail low even at -0.5, whose truncation would be 0. 3
// and 1e20 fail high, and nil or string keys are the wrong type. Bytes read unsigned, so \xff
// gives 255.
TEST_F(Strings, IndexingAndLength) {
  Owned s(str("ab\xff"));
  const struct {
    OSK_value key;
    int code;
    int32_t out;
  } cases[] = {
      {osk_int(0), XNONE, 'a'},       {osk_real(1.7), XNONE, 'b'},     {osk_bool(true), XNONE, 'b'},
      {osk_int(2), XNONE, 255},       {osk_int(3), XHIGHINDEX, 0},     {osk_int(-1), XLOWINDEX, 0},
      {osk_real(-0.5), XLOWINDEX, 0}, {osk_real(1e20), XHIGHINDEX, 0}, {osk_real(NAN), XNONE, 'a'},
      {osk_typeid(1), XNONE, 'b'},    {osk_nil(), XWRONGTYPE, 0},      {s.v, XWRONGTYPE, 0},
  };
  for (auto& c : cases) {
    OSK_value key = c.key, r{};
    EXPECT_EQ(mm(s, MM::GETINDEX, &key, &r), c.code);
    if (c.code == XNONE) {
      EXPECT_EQ(r.type, OSK_TINTEGER);
      EXPECT_EQ(r.integer, c.out);
    }
  }
  OSK_value len{};
  ASSERT_EQ(mm(s, MM::LENGTH, nullptr, &len), XNONE);
  EXPECT_EQ(len.integer, 3);
  EXPECT_EQ(osk_length(s.obj()), 3);
}

// COPY takes the start in its first operand and the count in its second, and the count's value is
// replaced by the copied string. From "abc", start 1 with count 2 gives "bc", and a nil start
// counts as 0. Ranges past the end fail high, including 1 + 2147483647, which exceeds 32 bits. A
// count of 0 or less fails as XWRONGINDEX unless the start is already out of range, as start 3 is.
TEST_F(Strings, Copy) {
  Owned s(str("abc"));
  Owned bc(str("bc"));
  Owned e(str(""));
  const struct {
    OSK_value* self;
    OSK_value start, count;
    int code;
  } cases[] = {
      {s.p(), osk_int(1), osk_int(2), XNONE},
      {s.p(), osk_nil(), osk_int(1), XNONE},  // nil counts as 0
      {s.p(), osk_int(1), osk_int(2147483647), XHIGHINDEX},
      {s.p(), osk_int(2147483647), osk_int(1), XHIGHINDEX},
      {s.p(), osk_int(1), osk_real(1e300), XHIGHINDEX},
      {s.p(), osk_int(0), osk_int(0), XWRONGINDEX},
      {s.p(), osk_int(1), osk_int(-5), XWRONGINDEX},
      {s.p(), osk_int(3), osk_int(0), XHIGHINDEX},
      {s.p(), osk_int(2), osk_int(2), XHIGHINDEX},
      {s.p(), osk_int(-1), osk_int(1), XLOWINDEX},
      {e.p(), osk_int(0), osk_int(1), XHIGHINDEX},
  };
  for (auto& c : cases) {
    OSK_value start = c.start;
    // r starts as the count and ends as the result, so one Owned releases whatever is left in it.
    Owned r(c.count);
    EXPECT_EQ(osk_mm(c.self->object, MM::COPY, &start, r.p()), c.code) << c.start.integer << "," << c.count.integer;
    if (c.code != XNONE) r.v = osk_nil();
  }
  OSK_value start = osk_int(1);
  Owned r(osk_int(2));
  ASSERT_EQ(mm(s, MM::COPY, &start, r.p()), XNONE);
  // Copying "bc" out of "abc" yields the very pooled object that bc already holds.
  EXPECT_EQ(r.obj(), bc.obj()) << "copies are pooled";
}

// Comparison orders by length first: "b" is below "aa" and "aa" is above "b". Equal lengths
// compare byte by byte, unsigned, so "ab\xff" is above "ab\x01". A dstring with the same text
// compares 0. An integer is the wrong type, and an array is not implemented.
TEST_F(Strings, CompareAndEquality) {
  Owned abc(str("abc")), abd(str("abd")), b(str("b")), aa(str("aa")), hi(str("ab\xff")), lo(str("ab\x01"));
  Owned dabc(dstr("abc")), arr(make(CARRAY));
  OSK_value five = osk_int(5);
  OSK_value broken{};
  broken.type = 9;
  const struct {
    Owned* self;
    OSK_value* other;
    int code;
    int32_t cmp;
  } compare[] = {
      {&b, aa.p(), XNONE, -1},      {&aa, b.p(), XNONE, 1},
      {&abc, abd.p(), XNONE, -1},   {&hi, lo.p(), XNONE, 1},
      {&abc, abc.p(), XNONE, 0},    {&abc, dabc.p(), XNONE, 0},
      {&abc, &five, XWRONGTYPE, 0}, {&abc, arr.p(), XNOTIMPLEMENTED, 0},
  };
  for (auto& c : compare) {
    OSK_value r{};
    EXPECT_EQ(mm(*c.self, MM::COMPARE, c.other, &r), c.code);
    if (c.code == XNONE) {
      EXPECT_EQ(r.integer, c.cmp);
    }
  }
  const struct {
    OSK_value* other;
    int code;
    int eq;
  } eq[] = {
      {&five, XNONE, 0},    {abc.p(), XNONE, 1}, {abd.p(), XNONE, 0},
      {dabc.p(), XNONE, 1}, {arr.p(), XNONE, 0}, {&broken, XBADTYPE, 0},
  };
  // Equality does not fail for known types: an integer or an array is simply unequal, and a
  // dstring with the same text is equal. Only the unknown type 9 gives XBADTYPE.
  for (auto& c : eq) {
    OSK_value r{};
    EXPECT_EQ(mm(abc, MM::EQ, c.other, &r), c.code);
    if (c.code == XNONE) {
      EXPECT_EQ(r.type, OSK_TBOOLEAN);
      EXPECT_EQ(r.integer, c.eq);
    }
  }
}

// Adding an empty string on either side, or an empty dstring on the right, returns the other
// string object itself. Any other sum is a new pooled CSTRING, even when the right side is a
// dstring. An integer on the right is not implemented.
TEST_F(Strings, Add) {
  Owned abc(str("abc")), empty(str("")), de(str("de")), dx(dstr("x")), dempty(dstr(""));
  OSK_value five = osk_int(5);
  const struct {
    Owned* self;
    OSK_value* other;
    int code;
    OSK_object* same;  // the result must be this very object
    const char* out;
  } cases[] = {
      {&abc, empty.p(), XNONE, abc.obj(), "abc"},  {&empty, abc.p(), XNONE, abc.obj(), "abc"},
      {&abc, dempty.p(), XNONE, abc.obj(), "abc"}, {&abc, de.p(), XNONE, nullptr, "abcde"},
      {&empty, dx.p(), XNONE, nullptr, "x"},       {&abc, &five, XNOTIMPLEMENTED, nullptr, ""},
  };
  for (auto& c : cases) {
    Owned r;
    EXPECT_EQ(mm(*c.self, MM::ADD, c.other, r.p()), c.code) << c.out;
    if (c.code != XNONE) continue;
    EXPECT_EQ(r.obj()->classid, static_cast<uint32_t>(CSTRING));
    EXPECT_EQ(text(r.v), c.out);
    if (c.same) {
      EXPECT_EQ(r.obj(), c.same);
    }
    // Making the same text again must return the sum's object, which shows that the sum was
    // pooled.
    Owned pooled(str(c.out));
    EXPECT_EQ(r.obj(), pooled.obj());
  }
}

// A sum is looked up by its pieces before it is put together, and its hash
// goes on from the left string's; both must agree with the text made whole,
// whether the sum or the text comes first, on either side of the 32 bytes
// that string_hash covers, and in blocks that evicted strings left behind.
TEST_F(Strings, SumsPoolWithTheirWholeText) {
  // 400 strings of mixed lengths are made and released, far more than the idle list keeps, so many
  // are evicted before any sum is built.
  for (int i = 0; i < 400; i++)
    osk_object_release(
        osk_string_new(vm, std::string(static_cast<size_t>(i % 60), 'e').append(std::to_string(i)).c_str()));
  // piece cycles through 7 letters starting at c, so each text is reproducible from its letter and
  // length.
  auto piece = [](char c, int n) {
    std::string t;
    for (int i = 0; i < n; i++) t += static_cast<char>(c + i % 7);
    return t;
  };
  // Left lengths straddle 32, so the sum's hash must continue correctly both when the left string
  // alone covers the hashed bytes and when it does not.
  for (int alen : {1, 5, 8, 31, 32, 33, 60}) {
    for (int blen : {1, 3, 7, 16, 26, 40}) {
      for (bool whole_first : {false, true}) {
        for (bool dynamic : {false, true}) {
          // Each flag choice uses its own letters, so the whole text is never already pooled from
          // another combination with the same lengths.
          std::string a = piece(whole_first ? 'a' : 'A', alen), b = piece(dynamic ? 'k' : 'K', blen);
          std::string label = std::to_string(alen) + "+" + std::to_string(blen) + (whole_first ? " whole first" : "") +
                              (dynamic ? " dstring" : "");
          Owned whole;
          if (whole_first) whole = Owned(str(a + b));
          Owned left(str(a)), right(dynamic ? dstr(b) : str(b)), sum;
          ASSERT_EQ(mm(left, MM::ADD, right.p(), sum.p()), XNONE) << label;
          EXPECT_EQ(text(sum.v), a + b) << label;
          // The sum's stored hash must equal a fresh hash of the whole text.
          EXPECT_EQ(sum.as<OSK_string>()->string_hash, osk_string_hash((a + b).data(), alen + blen)) << label;
          if (!whole_first) whole = Owned(str(a + b));
          // Whichever was built first, both routes end at one object.
          EXPECT_EQ(sum.obj(), whole.obj()) << label;
        }
      }
    }
  }
}

// Real and integer casts read a leading number and give 0 when there is none. Integers wrap modulo
// 2^32, so 99999999999 becomes 99999999999 - 23 * 4294967296 = 1215752191. The boolean rows fix
// which texts read true. Matching is case-sensitive, and "tru", "o" and the empty text read false.
TEST_F(Strings, CastsFromText) {
  const struct {
    const char* text;
    int target;
    double real;
    int32_t integer;
  } cases[] = {
      {"12abc", OSK_TREAL, 12.0, 0},  {"abc", OSK_TREAL, 0.0, 0},  {"2.5e1", OSK_TREAL, 25.0, 0},
      {"12abc", OSK_TINTEGER, 0, 12}, {"-7", OSK_TINTEGER, 0, -7}, {"99999999999", OSK_TINTEGER, 0, 1215752191},
      {"true", OSK_TBOOLEAN, 0, 1},   {"yes", OSK_TBOOLEAN, 0, 1}, {"only", OSK_TBOOLEAN, 0, 1},
      {"10", OSK_TBOOLEAN, 0, 1},     {"on", OSK_TBOOLEAN, 0, 1},  {"TRUE", OSK_TBOOLEAN, 0, 0},
      {"o", OSK_TBOOLEAN, 0, 0},      {"", OSK_TBOOLEAN, 0, 0},    {"tru", OSK_TBOOLEAN, 0, 0},
  };
  for (auto& c : cases) {
    Owned s(str(c.text));
    Owned r;
    ASSERT_EQ(osk_cast(vm, s.p(), r.p(), c.target), XNONE) << c.text;
    EXPECT_EQ(r.v.type, static_cast<uint32_t>(c.target)) << c.text;
    if (c.target == OSK_TREAL) {
      EXPECT_EQ(r.v.real, c.real) << c.text;
    } else {
      EXPECT_EQ(r.v.integer, c.integer) << c.text;
    }
  }
  Owned s(str("abc"));
  Owned same, d;
  ASSERT_EQ(osk_cast(vm, s.p(), same.p(), CSTRING), XNONE);
  // Casting a string to CSTRING hands back the same object.
  EXPECT_EQ(same.obj(), s.obj());
  ASSERT_EQ(osk_cast(vm, s.p(), d.p(), CDSTRING), XNONE);
  // Casting to CDSTRING makes a separate dstring holding the same bytes.
  EXPECT_EQ(d.obj()->classid, static_cast<uint32_t>(CDSTRING));
  EXPECT_EQ(text(d.v), "abc");
}

// 999999999999.5 is not whole, so it falls to "%.12g" and rounds to 1e+12. 4294967296 is whole and
// below 10^12, so it is written out in full.
TEST_F(Strings, CastsToText) {
  const struct {
    OSK_value v;
    const char* out;
  } cases[] = {
      {osk_nil(), "nil"},
      {osk_real(0.1), "0.1"},
      {osk_real(1e300), "1e+300"},
      {osk_real(1.0 / 3), "0.333333333333"},
      {osk_int(-5), "-5"},
      {osk_int(INT32_MIN), "-2147483648"},
      {osk_int(0), "0"},
      {osk_int(INT32_MAX), "2147483647"},
      // Whole reals below 10^12 are written digit by digit; the rest as
      // "%.12g" has it.
      {osk_real(0.0), "0"},
      {osk_real(-0.0), "-0"},
      {osk_real(7), "7"},
      {osk_real(-10), "-10"},
      {osk_real(3600000), "3600000"},
      {osk_real(999999999999.0), "999999999999"},
      {osk_real(-999999999999.0), "-999999999999"},
      {osk_real(1e12), "1e+12"},
      {osk_real(-1e12), "-1e+12"},
      {osk_real(1e15), "1e+15"},
      {osk_real(1e16), "1e+16"},
      {osk_real(9007199254740992.0), "9.00719925474e+15"},
      {osk_real(4294967296.0), "4294967296"},
      {osk_real(-2.5), "-2.5"},
      {osk_real(999999999999.5), "1e+12"},
      {osk_real(1e-7), "1e-07"},
      {osk_real(INFINITY), "inf"},
      {osk_real(-INFINITY), "-inf"},
      {osk_real(NAN), "nan"},
      {osk_bool(true), "true"},
      {osk_bool(false), "false"},
      {osk_typeid(CTABLE), "table"},
  };
  // Every case must give the same text whichever target class is asked for, and the result's class
  // must match that target.
  for (int target : {CSTRING, CDSTRING}) {
    for (auto& c : cases) {
      OSK_value v = c.v;
      Owned r;
      ASSERT_EQ(osk_cast(vm, &v, r.p(), target), XNONE) << c.out;
      EXPECT_EQ(r.obj()->classid, static_cast<uint32_t>(target));
      EXPECT_EQ(text(r.v), c.out);
    }
  }
}

}  // namespace
