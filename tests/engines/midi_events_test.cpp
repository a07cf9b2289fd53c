// Sequencer events built by hand, as ALSA's own macros build them, through
// the translation the midi module uses: every kind of event, and the
// parameter numbers assembled from controller messages channel by channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_events.h"

namespace {

// Clears the event first so no field from an earlier use carries over, then makes it a controller
// change on the given channel.
snd_seq_event_t controller(int channel, unsigned param, int value) {
  snd_seq_event_t e;
  snd_seq_ev_clear(&e);
  snd_seq_ev_set_controller(&e, channel, param, value);
  return e;
}

// An event as text: its kind's name (or "{}") and its fields in order.
std::string text(const MidiEvent& e) {
  // kMidiEmpty prints as {}; the parameter tests expect it for each controller that does not yet
  // finish a parameter.
  if (e.kind == kMidiEmpty) return "{}";
  std::string s = kMidiKindNames[e.kind];
  for (int i = 0; i < e.count; i++) s += " " + std::string(e.fields[i].name) + "=" + std::to_string(e.fields[i].value);
  return s;
}

TEST(MidiEvents, EachKindHasItsFields) {
  struct Case {
    snd_seq_event_t event;
    const char* want;
  };
  std::vector<Case> cases;
  snd_seq_event_t e;
  snd_seq_ev_clear(&e);
  snd_seq_ev_set_noteon(&e, 2, 64, 127);
  cases.push_back({e, "NOTEON channel=2 pitch=64 velocity=127"});
  // Velocity 0 stays a note on: that is how the sender said it.
  snd_seq_ev_set_noteon(&e, 0, 64, 0);
  cases.push_back({e, "NOTEON channel=0 pitch=64 velocity=0"});
  snd_seq_ev_set_noteoff(&e, 15, 1, 40);
  cases.push_back({e, "NOTEOFF channel=15 pitch=1 velocity=40"});
  snd_seq_ev_set_keypress(&e, 3, 60, 99);
  cases.push_back({e, "AFTERTOUCH channel=3 pitch=60 pressure=99"});
  snd_seq_ev_set_pgmchange(&e, 9, 42);
  cases.push_back({e, "PROGRAMCHANGE channel=9 program=42"});
  snd_seq_ev_set_chanpress(&e, 4, 77);
  cases.push_back({e, "CHANNELPRESSURE channel=4 pressure=77"});
  // ALSA's pitch bend is signed around 0.
  snd_seq_ev_set_pitchbend(&e, 1, -8192);
  cases.push_back({e, "PITCHBEND channel=1 value=-8192"});
  // Controller 7 is not one of the parameter controllers (101, 100, 99, 98, 6, 38), so it comes
  // out as a plain control change.
  e = controller(5, 7, 100);
  cases.push_back({e, "CONTROLCHANGE channel=5 control=7 value=100"});
  // Assembled by another client already.
  e = controller(6, 1000, 5);
  e.type = SND_SEQ_EVENT_REGPARAM;
  cases.push_back({e, "RPN channel=6 control=1000 value=5"});
  e.type = SND_SEQ_EVENT_NONREGPARAM;
  cases.push_back({e, "NRPN channel=6 control=1000 value=5"});
  // Cleared again so the clock and sysex events carry no fields from the controller before;
  // neither has a kind of its own, so both come out as UNKNOWN.
  snd_seq_ev_clear(&e);
  e.type = SND_SEQ_EVENT_CLOCK;
  cases.push_back({e, "UNKNOWN"});
  e.type = SND_SEQ_EVENT_SYSEX;
  cases.push_back({e, "UNKNOWN"});

  // One channels record serves all cases; none sends a parameter controller, so no case leaves
  // state that changes another.
  MidiChannels channels{};
  for (const Case& c : cases) EXPECT_EQ(text(midi_translate(c.event, &channels)), c.want);
}

struct Message {
  int channel;
  unsigned control;
  int value;
};

// Each controller message's result, in order, on a fresh set of channels.
std::vector<std::string> run(const std::vector<Message>& messages) {
  // Each run starts from an empty channels record, so cases share no parameter state.
  MidiChannels channels{};
  std::vector<std::string> out;
  for (const Message& m : messages)
    out.push_back(text(midi_translate(controller(m.channel, m.control, m.value), &channels)));
  return out;
}

using Results = std::vector<std::string>;

// Parameter and value are assembled as MSB * 128 + LSB, each kept to its low 7 bits, and a result
// comes out only on the data LSB (controller 38). RPN 0 with data 2/0 gives 256; NRPN 1/2 gives
// control 130, data 3/4 value 388; 0x181, 0x102, 0x203 and -1 become 1, 2, 3 and 127, so control
// 130 and value 3 * 128 + 127 = 511.
TEST(MidiEvents, ParametersAreAssembledPerChannel) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    Results want;
  } cases[] = {
      {"RPN 0, data 2/0",
       {{1, 101, 0}, {1, 100, 0}, {1, 6, 2}, {1, 38, 0}},
       {"{}", "{}", "{}", "RPN channel=1 control=0 value=256"}},
      {"NRPN 1/2, data 3/4",
       {{0, 99, 1}, {0, 98, 2}, {0, 6, 3}, {0, 38, 4}},
       {"{}", "{}", "{}", "NRPN channel=0 control=130 value=388"}},
      {"the null parameter suppresses the event",
       {{2, 101, 127}, {2, 100, 127}, {2, 6, 1}, {2, 38, 1}},
       {"{}", "{}", "{}", "{}"}},
      {"a second LSB replaces the first",
       {{3, 101, 0}, {3, 100, 0}, {3, 6, 2}, {3, 38, 1}, {3, 38, 2}},
       {"{}", "{}", "{}", "RPN channel=3 control=0 value=257", "RPN channel=3 control=0 value=258"}},
      {"a second parameter LSB replaces the first",
       {{3, 99, 1}, {3, 98, 5}, {3, 98, 6}, {3, 6, 0}, {3, 38, 0}},
       {"{}", "{}", "{}", "{}", "NRPN channel=3 control=134 value=0"}},
      {"values above 7 bits keep their low 7",
       {{4, 101, 0x181}, {4, 100, 0x102}, {4, 6, 0x203}, {4, 38, -1}},
       {"{}", "{}", "{}", "RPN channel=4 control=130 value=511"}},
      {"channels keep their own records",
       {{5, 101, 0}, {6, 99, 1}, {5, 100, 1}, {6, 98, 0}, {5, 6, 1}, {5, 38, 0}, {6, 38, 9}},
       {"{}", "{}", "{}", "{}", "{}", "RPN channel=5 control=1 value=128", "NRPN channel=6 control=128 value=9"}},
      {"channels above 15 pass through",
       {{16, 101, 0}, {16, 38, 3}, {200, 7, 300}},
       {"CONTROLCHANGE channel=16 control=101 value=0", "CONTROLCHANGE channel=16 control=38 value=3",
        "CONTROLCHANGE channel=200 control=7 value=300"}},
  };
  // In the channel case, channel 5 gets 1 * 128 + 0 = 128, while channel 6 never sends a data MSB,
  // so its value is 0 * 128 + 9 = 9.
  for (const Case& c : cases) EXPECT_EQ(run(c.messages), c.want) << c.what;
}

// Indexes 9 and 10 pin the order of the kind table, and its size must be 11.
TEST(MidiEvents, KindNamesFollowTheirValues) {
  EXPECT_STREQ(kMidiKindNames[kMidiNOTEOFF], "NOTEOFF");
  EXPECT_STREQ(kMidiKindNames[9], "NRPN");
  EXPECT_STREQ(kMidiKindNames[10], "UNKNOWN");
  EXPECT_EQ(kMidiKinds, 11);
}

}  // namespace
