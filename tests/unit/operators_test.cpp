// Operators with an object operand: the metamethod each operator reaches
// from either side and in place, and orderings answered by the object's
// COMPARE read from the left operand's point of view. Script classes cannot
// answer a tie against a number, so the probe class here does.
#include <string>
#include <utility>

#include "unit_fixture.h"
#include "vm.h"

namespace {

int g_slot = -1;  // the metamethod last called
int32_t g_other;  // the operand it was given
int32_t g_order;  // what COMPARE answers
bool g_equal;     // what EQ answers

template <int Slot>
int record(OSK_object*, OSK_value* other, OSK_value* result) {
  g_slot = Slot;
  g_other = other->integer;
  if (Slot == MM::COMPARE) *result = osk_int(g_order);
  else if (Slot == MM::EQ) *result = osk_bool(g_equal);
  else *result = osk_int(Slot);
  return XNONE;
}

template <int... Slots>
void record_all(OSK_classdef* c, std::integer_sequence<int, Slots...>) {
  (osk_set_metamethod(c, Slots, record<Slots>), ...);
}

class ObjectOperands : public OskTest {
 protected:
  Owned probe;
  void SetUp() override {
    OskTest::SetUp();
    OSK_classdef* c = nullptr;
    ASSERT_TRUE(osk_protect(S, [&] { c = osk_register_class(vm, -1, "probe", COBJECT, nullptr, nullptr, nullptr); }));
    record_all(c, std::make_integer_sequence<int, MM::COUNT>{});
    probe = Owned(osk_objref(osk_object_alloc(vm, sizeof(OSK_object), c->id)));
  }
  void TearDown() override {
    probe = Owned();
    OskTest::TearDown();
  }
};

TEST_F(ObjectOperands, ArithmeticReachesTheSlotOfItsSide) {
  for (int op = OPR::POWER; op <= OPR::VADD; op++) {
    // ADD -> ADD, IPADD, RADD; VADD -> VADD, IPVADD, VRADD.
    std::string name = osk_operator_name(op);
    std::string right = name[0] == 'V' ? "VR" + name.substr(1) : "R" + name;
    OSK_value n = osk_int(3), r{};
    g_slot = -1;
    ASSERT_EQ(osk_operate(probe.p(), op, &n, &r), XNONE) << name;
    EXPECT_STREQ(osk_metamethod_name(g_slot), name.c_str());
    g_slot = -1;
    ASSERT_EQ(osk_operate_inplace(probe.p(), op, &n, &r), XNONE) << name;
    EXPECT_STREQ(osk_metamethod_name(g_slot), ("IP" + name).c_str());
    g_slot = -1;
    g_other = 0;
    ASSERT_EQ(osk_operate(&n, op, probe.p(), &r), XNONE) << name;
    EXPECT_STREQ(osk_metamethod_name(g_slot), right.c_str());
    EXPECT_EQ(g_other, 3) << name;
  }
  OSK_value n = osk_int(3), r{};
  EXPECT_EQ(osk_operate_inplace(probe.p(), OPR::LT, &n, &r), XCANTINPLACE);
  EXPECT_EQ(osk_operate_inplace(&n, OPR::ADD, probe.p(), &r), XCANTINPLACE);
}

TEST_F(ObjectOperands, OrderingsFromEitherSide) {
  // `truth` holds > >= < <= of the left operand against the right one; the
  // winners of >| and |< are o (the object) or 5.
  const struct {
    int32_t order;  // the object against 5
    bool object_left;
    const char* truth;
    const char* winners;
  } cases[] = {
      {-1, true, "FFTT", "5o"},        {0, true, "FTFT", "oo"},          {1, true, "TTFF", "o5"},
      {INT32_MIN, true, "FFTT", "5o"}, {-1, false, "TTFF", "5o"},        {0, false, "FTFT", "5o"},
      {1, false, "FFTT", "o5"},        {INT32_MIN, false, "TTFF", "5o"}, {99, false, "FFTT", "o5"},
  };
  const int ops[] = {OPR::GT, OPR::GE, OPR::LT, OPR::LE, OPR::MAX, OPR::MIN};
  for (const auto& c : cases) {
    g_order = c.order;
    std::string truth, winners;
    for (int op : ops) {
      OSK_value five = osk_int(5);
      Owned r;
      OSK_value* L = c.object_left ? probe.p() : &five;
      OSK_value* R = c.object_left ? &five : probe.p();
      ASSERT_EQ(osk_operate(L, op, R, r.p()), XNONE);
      EXPECT_EQ(g_slot, MM::COMPARE);
      if (op == OPR::MAX || op == OPR::MIN) winners += r.v.type == OSK_TOBJREF ? 'o' : '5';
      else truth += r.v.integer ? 'T' : 'F';
    }
    EXPECT_EQ(truth, c.truth) << c.order << (c.object_left ? " left" : " right");
    EXPECT_EQ(winners, c.winners) << c.order << (c.object_left ? " left" : " right");
  }
}

TEST_F(ObjectOperands, EqualityAndLogicFromEitherSide) {
  for (bool left : {true, false}) {
    for (bool equal : {true, false}) {
      g_equal = equal;
      OSK_value n = osk_int(0), r{};
      OSK_value* L = left ? probe.p() : &n;
      OSK_value* R = left ? &n : probe.p();
      ASSERT_EQ(osk_operate(L, OPR::EQ, R, &r), XNONE);
      EXPECT_EQ(r.integer, equal) << left;
      ASSERT_EQ(osk_operate(L, OPR::NE, R, &r), XNONE);
      EXPECT_EQ(r.integer, !equal) << left;
    }
    // An object is true; the other operand decides.
    for (int32_t other : {0, 1}) {
      OSK_value n = osk_int(other), r{};
      OSK_value* L = left ? probe.p() : &n;
      OSK_value* R = left ? &n : probe.p();
      const std::pair<int, bool> expect[] = {{OPR::AND, other != 0}, {OPR::OR, true}, {OPR::XOR, other == 0}};
      for (auto [op, value] : expect) {
        ASSERT_EQ(osk_operate(L, op, R, &r), XNONE);
        EXPECT_EQ(r.type, OSK_TBOOLEAN);
        EXPECT_EQ(r.integer != 0, value) << osk_operator_name(op) << " " << other << " " << left;
      }
    }
  }
}

}  // namespace
