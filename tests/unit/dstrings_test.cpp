// Dynamic strings: construction, capacity figures, index operations and
// their errors, comparison with strings, adding and casts.
#include <random>

#include "unit_fixture.h"

namespace {

// Fixture for dynamic strings; its helpers read the object behind an Owned value and check the
// buffer's invariants before handing back the text.
class Dstrings : public OskTest {
 protected:
  // Casts without checking the class, so it must only be given values that hold a dstring.
  static OSK_dstring* D(const Owned& o) { return o.as<OSK_dstring>(); }
  // The text, after checking the terminating zero that C callers rely on.
  static std::string bytes(const Owned& o) {
    // Length below capacity means the block has room for the zero after the last byte, which the
    // next line then checks.
    EXPECT_LT(D(o)->length, D(o)->capacity);
    EXPECT_EQ(D(o)->buffer[D(o)->length], 0);
    return text(o.v);
  }
};

TEST_F(Dstrings, Constructor) {
  Owned e(make(CDSTRING));
  // An empty dstring still owns a one-byte block that holds only the terminating zero.
  EXPECT_EQ(D(e)->length, 0);
  EXPECT_EQ(D(e)->capacity, 1);
  // Each argument becomes one byte: 72 is 'H', 0 stays a zero byte, 105.5 truncates to 105 'i',
  // and 289 keeps its low byte 33 '!'.
  Owned d(make(CDSTRING, {osk_int(72), osk_int(0), osk_real(105.5), osk_int(256 + 33)}));
  EXPECT_EQ(bytes(d), std::string("H\0i!", 4));
  // The four bytes plus the terminating zero make capacity 5.
  EXPECT_EQ(D(d)->capacity, 5);
  // A negative byte or nil rejects the whole construction with XARGUMENTS, unlike 289 above, which
  // is cut to its low byte.
  for (OSK_value bad : {osk_int(-1), osk_nil()}) {
    int code = -1;
    Owned r(make(CDSTRING, {osk_int(1), bad}, &code));
    EXPECT_EQ(code, XARGUMENTS);
  }
}

TEST_F(Dstrings, AppendingGrowsByTheRule) {
  Owned d(make(CDSTRING));
  // Records each distinct capacity seen, starting from the empty one.
  std::vector<int> caps{D(d)->capacity};
  for (int i = 0; i < 160; i++) {
    OSK_value b = osk_int('a' + i % 26);
    Owned self;
    ASSERT_EQ(mm(d, MM::IPADD, &b, self.p()), XNONE);
    // In-place add answers the very object it grew.
    EXPECT_EQ(self.obj(), d.obj());
    if (caps.back() != D(d)->capacity) caps.push_back(D(d)->capacity);
  }
  // The figures fit new = old + old/2 + 32: 1+0+32 = 33, 33+16+32 = 81, 81+40+32 = 153, 153+76+32
  // = 261, enough for 160 bytes and the zero.
  EXPECT_EQ(caps, (std::vector<int>{1, 33, 81, 153, 261}));
  EXPECT_EQ(bytes(d).size(), 160u);
}

TEST_F(Dstrings, SetIndexPastTheEndZeroFills) {
  Owned d(make(CDSTRING));
  // Storing at 10 in an empty dstring zero-fills bytes 0 to 9; 0x141 keeps its low byte 0x41, 'A'.
  OSK_value k = osk_int(10), v = osk_int(0x141);
  ASSERT_EQ(mm(d, MM::SETINDEX, &k, &v), XNONE);
  EXPECT_EQ(bytes(d), std::string(10, '\0') + "A");
  const struct {
    OSK_value key;
    int code;
  } errors[] = {{osk_int(-1), XLOWINDEX},
                {osk_nil(), XWRONGTYPE},
                {osk_int(INT32_MAX), XMEMORY},
                {osk_int(INT32_MAX - 1), XMEMORY}};
  for (auto& e : errors) {
    OSK_value key = e.key;
    EXPECT_EQ(mm(d, MM::SETINDEX, &key, &v), e.code);
  }
  // None of the failed stores changed the text: it is still the 11 bytes from the first store.
  EXPECT_EQ(D(d)->length, 11);
  // Values are read as numbers; nil and objects store 0.
  OSK_value k0 = osk_int(0), r = osk_real(66.9), nil = osk_nil();
  // 66.9 is truncated to 66, 'B'.
  ASSERT_EQ(mm(d, MM::SETINDEX, &k0, &r), XNONE);
  EXPECT_EQ(D(d)->buffer[0], 'B');
  ASSERT_EQ(mm(d, MM::SETINDEX, &k0, &nil), XNONE);
  EXPECT_EQ(D(d)->buffer[0], 0);
}

TEST_F(Dstrings, GetIndexAndCopy) {
  Owned d(dstr("ab\xff"));
  const struct {
    OSK_value key;
    int code, out;
  } gets[] = {{osk_int(2), XNONE, 255},
              {osk_real(0.5), XNONE, 'a'},
              {osk_int(3), XHIGHINDEX, 0},
              {osk_int(-1), XLOWINDEX, 0},
              {osk_nil(), XWRONGTYPE, 0}};
  for (auto& g : gets) {
    OSK_value k = g.key, r{};
    EXPECT_EQ(mm(d, MM::GETINDEX, &k, &r), g.code);
    if (g.code == XNONE) {
      EXPECT_EQ(r.integer, g.out);
    }
  }
  const struct {
    OSK_value start, count;
    int code;
  } copies[] = {{osk_int(1), osk_int(0), XWRONGINDEX},
                {osk_int(3), osk_int(1), XHIGHINDEX},
                {osk_int(1), osk_int(INT32_MAX), XHIGHINDEX},
                {osk_int(-1), osk_int(1), XLOWINDEX}};
  for (auto& c : copies) {
    OSK_value s = c.start, r = c.count;
    EXPECT_EQ(mm(d, MM::COPY, &s, &r), c.code);
  }
  OSK_value s = osk_int(1);
  // The count goes in through the same value that receives the copy.
  Owned r(osk_int(2));
  ASSERT_EQ(mm(d, MM::COPY, &s, r.p()), XNONE);
  EXPECT_EQ(r.obj()->classid, static_cast<uint32_t>(CDSTRING));
  EXPECT_EQ(bytes(r), "b\xff");
  // The copy is sized exactly: two bytes plus the zero.
  EXPECT_EQ(D(r)->capacity, 3);
}

TEST_F(Dstrings, Insert) {
  Owned d(dstr("abc"));
  Owned xy(str("xy"));
  OSK_value one = osk_int(1), end = osk_int(3), a = osk_int('A'), nil = osk_nil();
  ASSERT_EQ(mm(d, MM::INSERT, &one, xy.p()), XNONE);
  EXPECT_EQ(bytes(d), "axybc");
  // Position 3 inserts before the byte that is there, here 'b'.
  ASSERT_EQ(mm(d, MM::INSERT, &end, &a), XNONE);
  EXPECT_EQ(bytes(d), "axyAbc");
  OSK_value len = osk_int(6);
  // Inserting at the length appends; nil inserts a zero byte.
  ASSERT_EQ(mm(d, MM::INSERT, &len, &nil), XNONE);
  EXPECT_EQ(bytes(d), std::string("axyAbc\0", 7));
  // Inserting a dstring into itself.
  Owned e(dstr("12"));
  // The inserted text is the contents as they were before the insert: "1" + "12" + "2".
  ASSERT_EQ(mm(e, MM::INSERT, &one, e.p()), XNONE);
  EXPECT_EQ(bytes(e), "1122");

  const struct {
    OSK_value pos;
    int code;
  } errors[] = {
      {osk_int(-1), XLOWINDEX}, {osk_int(8), XHIGHINDEX}, {osk_int(INT32_MAX), XHIGHINDEX}, {osk_nil(), XWRONGTYPE}};
  for (auto& er : errors) {
    OSK_value p = er.pos;
    EXPECT_EQ(mm(d, MM::INSERT, &p, &a), er.code);
  }
  // None of the failed inserts changed the length.
  EXPECT_EQ(D(d)->length, 7);
}

TEST_F(Dstrings, Delete) {
  Owned d(dstr("abcd"));
  OSK_value one = osk_int(1), two = osk_int(2), four = osk_int(4), zero = osk_int(0), big = osk_int(INT32_MAX);
  // With no count, a start equal to the length (4) is out of range.
  EXPECT_EQ(mm(d, MM::DELETE, &four, nullptr), XHIGHINDEX);
  // A zero count is XWRONGINDEX, as in copy.
  EXPECT_EQ(mm(d, MM::DELETE, &one, &zero), XWRONGINDEX);
  EXPECT_EQ(mm(d, MM::DELETE, &one, &big), XHIGHINDEX);
  OSK_value neg = osk_int(-1);
  EXPECT_EQ(mm(d, MM::DELETE, &neg, nullptr), XLOWINDEX);
  // Deletes two bytes from index 1: "abcd" becomes "ad".
  ASSERT_EQ(mm(d, MM::DELETE, &one, &two), XNONE);
  EXPECT_EQ(bytes(d), "ad");
  // A start with no count deletes to the end.
  ASSERT_EQ(mm(d, MM::DELETE, &one, nullptr), XNONE);
  EXPECT_EQ(bytes(d), "a");
  // No start and no count clears the whole text.
  ASSERT_EQ(mm(d, MM::DELETE, nullptr, nullptr), XNONE);
  EXPECT_EQ(bytes(d), "");

  // Deleting shrinks by the rule, never below 32.
  Owned big_d(dstr(std::string(200, 'z')));
  ASSERT_EQ(D(big_d)->capacity, 201);
  OSK_value start = osk_int(0), count = osk_int(150);
  ASSERT_EQ(mm(big_d, MM::DELETE, &start, &count), XNONE);
  // The figures fit halving once per delete: 201/2 = 100, then 50, then the floor 32 instead of
  // 25.
  EXPECT_EQ(D(big_d)->capacity, 100);
  ASSERT_EQ(mm(big_d, MM::DELETE, nullptr, nullptr), XNONE);
  EXPECT_EQ(D(big_d)->capacity, 50);
  ASSERT_EQ(mm(big_d, MM::DELETE, nullptr, nullptr), XNONE);
  EXPECT_EQ(D(big_d)->capacity, 32);
  EXPECT_EQ(bytes(big_d), "");
}

TEST_F(Dstrings, CompareAndEquality) {
  // An array is used as an object that is neither a string nor a dstring.
  Owned a(dstr("abc")), b(dstr("abc")), s(str("abc")), longer(str("abcd")), arr(make(CARRAY));
  OSK_value five = osk_int(5);
  OSK_value r{};
  const struct {
    Owned* self;
    OSK_value* other;
    int code, eq;
  } eqs[] = {{&a, b.p(), XNONE, 0}, {&a, a.p(), XNONE, 1},   {&a, s.p(), XNONE, 1},     {&s, a.p(), XNONE, 1},
             {&a, &five, XNONE, 0}, {&a, arr.p(), XNONE, 0}, {&a, longer.p(), XNONE, 0}};
  for (auto& e : eqs) {
    ASSERT_EQ(mm(*e.self, MM::EQ, e.other, &r), e.code);
    EXPECT_EQ(r.type, OSK_TBOOLEAN);
    EXPECT_EQ(r.integer, e.eq);
  }
  const struct {
    OSK_value* other;
    int code, cmp;
  } cmps[] = {{b.p(), XNONE, 0}, {longer.p(), XNONE, -1}, {&five, XWRONGTYPE, 0}, {arr.p(), XNOTIMPLEMENTED, 0}};
  for (auto& c : cmps) {
    EXPECT_EQ(mm(a, MM::COMPARE, c.other, &r), c.code);
    if (c.code == XNONE) {
      EXPECT_EQ(r.integer, c.cmp);
    }
  }
}

TEST_F(Dstrings, AddMakesANewDstring) {
  Owned d(dstr("ab"));
  Owned s(str("cd"));
  Owned arr(make(CARRAY));
  const struct {
    OSK_value other;
    std::string out;
  } cases[] = {{osk_int(65), "abA"},
               {s.v, "abcd"},
               {d.v, "abab"},
               {osk_nil(), std::string("ab\0", 3)},
               {arr.v, std::string("ab\0", 3)}};
  for (auto& c : cases) {
    OSK_value other = c.other;
    Owned r;
    ASSERT_EQ(mm(d, MM::ADD, &other, r.p()), XNONE);
    EXPECT_NE(r.obj(), d.obj());
    EXPECT_EQ(r.obj()->classid, static_cast<uint32_t>(CDSTRING));
    EXPECT_EQ(bytes(r), c.out);
  }
  // Plain add left the left operand untouched.
  EXPECT_EQ(bytes(d), "ab");
  Owned self;
  // Appending a dstring to itself doubles the text once: "ab" + "ab".
  ASSERT_EQ(mm(d, MM::IPADD, d.p(), self.p()), XNONE);
  EXPECT_EQ(bytes(d), "abab");
  // Drops the previous answer so the next call can store into an empty Owned.
  self = Owned();
  ASSERT_EQ(mm(d, MM::IPADD, s.p(), self.p()), XNONE);
  EXPECT_EQ(bytes(d), "ababcd");
}

TEST_F(Dstrings, WriteOverwritesAndExtends) {
  Owned d(dstr("hello"));
  EXPECT_EQ(osk_dstring_write(D(d), 1, "EL", 2), XNONE);
  EXPECT_EQ(bytes(d), "hELlo");
  // Writing at 4 overwrites "o" and extends past the old end.
  EXPECT_EQ(osk_dstring_write(D(d), 4, "OWORLD", 6), XNONE);
  EXPECT_EQ(bytes(d), "hELlOWORLD");
  EXPECT_EQ(osk_dstring_write(D(d), 12, "!", 1), XNONE);
  // Writing at 12, past the length 10, zero-fills bytes 10 and 11 first.
  EXPECT_EQ(bytes(d), std::string("hELlOWORLD\0\0!", 13));
}

TEST_F(Dstrings, Casts) {
  const struct {
    const char* text;
    int target;
    int32_t out;
  } numbers[] = {{"12abc", OSK_TINTEGER, 12},
                 {"12abc", OSK_TBOOLEAN, 1},  // begins with "1", as for strings
                 {"yes", OSK_TBOOLEAN, 1},
                 {"no", OSK_TBOOLEAN, 0},
                 {"-3.9", OSK_TINTEGER, -3}};
  for (auto& n : numbers) {
    Owned d(dstr(n.text));
    Owned r;
    ASSERT_EQ(osk_cast(vm, d.p(), r.p(), n.target), XNONE);
    EXPECT_EQ(r.v.type, static_cast<uint32_t>(n.target));
    EXPECT_EQ(r.v.integer, n.out) << n.text;
  }
  Owned d(dstr(std::string("a\0b", 3)));
  Owned s, copy, real;
  ASSERT_EQ(osk_cast(vm, d.p(), s.p(), CSTRING), XNONE);
  Owned pooled(str(std::string("a\0b", 3)));
  // Casting to a string answers the pooled string with the same bytes, the embedded zero included.
  EXPECT_EQ(s.obj(), pooled.obj());
  ASSERT_EQ(osk_cast(vm, d.p(), copy.p(), CDSTRING), XNONE);
  // Casting a dstring to its own class makes a new object.
  EXPECT_NE(copy.obj(), d.obj());
  EXPECT_EQ(bytes(copy), std::string("a\0b", 3));
  Owned num(dstr("2.5"));
  ASSERT_EQ(osk_cast(vm, num.p(), real.p(), OSK_TREAL), XNONE);
  EXPECT_EQ(real.v.real, 2.5);
}

// Random edits against a std::string model; the block always holds the text
// and its terminating zero, and only deletion ever shrinks it.
TEST_F(Dstrings, RandomEditsMatchAModel) {
  // A fixed seed makes every run replay the same edits.
  std::mt19937 rng(777);
  Owned d(make(CDSTRING));
  std::string model;
  for (int step = 0; step < 4000; step++) {
    int op = static_cast<int>(rng() % 6);
    int len = static_cast<int>(model.size());
    int32_t before = D(d)->capacity;
    if (op == 0) {  // store a byte, possibly past the end
      // Indices up to 19 past the end exercise the zero-filling store.
      int i = static_cast<int>(rng() % (len + 20));
      OSK_value k = osk_int(i), v = osk_int(static_cast<int>(rng() % 256));
      ASSERT_EQ(mm(d, MM::SETINDEX, &k, &v), XNONE);
      if (i >= len) model.resize(static_cast<size_t>(i) + 1, '\0');
      model[static_cast<size_t>(i)] = static_cast<char>(v.integer);
    } else if (op == 1) {  // insert a text
      int i = static_cast<int>(rng() % (len + 1));
      std::string piece(rng() % 7, static_cast<char>('a' + rng() % 26));
      Owned t(str(piece));
      OSK_value k = osk_int(i);
      ASSERT_EQ(mm(d, MM::INSERT, &k, t.p()), XNONE);
      model.insert(static_cast<size_t>(i), piece);
    } else if (op == 2 && len > 0) {  // delete a range
      int i = static_cast<int>(rng() % len);
      // The count runs from 1 to at most 40 and never past the end.
      int n = 1 + static_cast<int>(rng() % std::min(len - i, 40));
      OSK_value k = osk_int(i), c = osk_int(n);
      ASSERT_EQ(mm(d, MM::DELETE, &k, &c), XNONE);
      model.erase(static_cast<size_t>(i), static_cast<size_t>(n));
    } else if (op == 3) {  // append bytes
      OSK_value v = osk_int(static_cast<int>('A' + rng() % 26));
      Owned self;
      ASSERT_EQ(mm(d, MM::IPADD, &v, self.p()), XNONE);
      model += static_cast<char>(v.integer);
    } else if (op == 4) {  // write over or past the end
      int p = static_cast<int>(rng() % (len + 10));
      std::string piece(rng() % 12, static_cast<char>('0' + rng() % 10));
      ASSERT_EQ(osk_dstring_write(D(d), p, piece.data(), static_cast<int>(piece.size())), XNONE);
      if (static_cast<size_t>(p) + piece.size() > model.size())
        model.resize(static_cast<size_t>(p) + piece.size(), '\0');
      model.replace(static_cast<size_t>(p), piece.size(), piece);
    } else if (op == 5 && rng() % 20 == 0) {
      ASSERT_EQ(mm(d, MM::DELETE, nullptr, nullptr), XNONE);
      model.clear();
    }
    ASSERT_EQ(bytes(d), model) << "step " << step << " op " << op;
    // Only delete and clear may shrink the block; every other edit keeps or grows the capacity.
    if (op != 2 && op != 5) {
      ASSERT_GE(D(d)->capacity, before) << "step " << step;
    }
  }
}

}  // namespace
