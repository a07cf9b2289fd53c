// The midi module's event tables, made from translated events through the
// public runtime API: what ReadMIDI hands a script for each kind of record.
#include <gtest/gtest.h>

#include "midi.h"
#include "osk.h"

namespace {

class MidiModuleTest : public ::testing::Test {
 protected:
  OSK_vm* vm = nullptr;
  void SetUp() override {
    vm = osk_state_open(0, nullptr);
    ASSERT_NE(vm, nullptr);
    ASSERT_EQ(midi_module_init(vm), XNONE);
    // A second init on the same runtime answers XDEVICEOPENED, so each test also checks that a
    // repeat init is refused.
    EXPECT_EQ(midi_module_init(vm), XDEVICEOPENED);
  }
  void TearDown() override {
    if (vm) osk_state_close(vm);
  }

  // Reads a named field as an integer; a missing key fails the expectation and names the key.
  int32_t field(OSK_object* t, const char* key) {
    OSK_value v{};
    EXPECT_EQ(osk_getindex_named(t, key, &v), XNONE) << key;
    int32_t n = osk_value_to_int(&v);
    osk_value_release(&v);
    return n;
  }
};

TEST_F(MidiModuleTest, TablesCarryTheTypeAndTheFields) {
  // One channels record is kept through the test so that controllers 101, 100, 6 and 38 on channel
  // 1 assemble into RPN 0 with value 2 * 128 + 0 = 256.
  MidiChannels channels{};
  snd_seq_event_t e;
  snd_seq_ev_clear(&e);
  snd_seq_ev_set_controller(&e, 1, 101, 0);
  OSK_value empty{};
  // The first controller completes nothing, yet its event still becomes a table, an empty one.
  ASSERT_EQ(midi_event_table(vm, midi_translate(e, &channels), &empty), XNONE);
  ASSERT_TRUE(osk_is_object(&empty));
  EXPECT_EQ(empty.object->classid, CTABLE);
  EXPECT_EQ(osk_length(empty.object), 0);
  osk_value_release(&empty);

  for (auto [param, value] : {std::pair{100, 0}, std::pair{6, 2}, std::pair{38, 0}}) {
    snd_seq_ev_set_controller(&e, 1, param, value);
    OSK_value t{};
    ASSERT_EQ(midi_event_table(vm, midi_translate(e, &channels), &t), XNONE);
    if (param == 38) {
      EXPECT_EQ(osk_length(t.object), 4);
      EXPECT_EQ(field(t.object, "type"), kMidiRPN);
      EXPECT_EQ(field(t.object, "channel"), 1);
      EXPECT_EQ(field(t.object, "control"), 0);
      EXPECT_EQ(field(t.object, "value"), 256);
    }
    osk_value_release(&t);
  }

  snd_seq_ev_clear(&e);
  e.type = SND_SEQ_EVENT_START;
  OSK_value unknown{};
  ASSERT_EQ(midi_event_table(vm, midi_translate(e, &channels), &unknown), XNONE);
  // An unknown event carries no fields, only its type.
  EXPECT_EQ(osk_length(unknown.object), 1);
  EXPECT_EQ(field(unknown.object, "type"), kMidiUNKNOWN);
  osk_value_release(&unknown);
}

}  // namespace
