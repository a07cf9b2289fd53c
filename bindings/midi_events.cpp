// Sequencer events to records. Data entry and parameter selection come as
// pairs of 7-bit controller messages (MSB, then LSB); each LSB replaces the
// low 7 bits, so a repeated LSB corrects the value instead of adding to it,
// and values from clients that send more than 7 bits are masked to 7.
#include "midi_events.h"

const char* const kMidiKindNames[kMidiKinds] = {
#define X(name) #name,
#include "midi_kinds.def"
#undef X
};

namespace {

// Fields fill in order from the non-null names, so count is how many names were given; unused
// slots stay zeroed.
MidiEvent make(int kind, const char* n1 = nullptr, int32_t v1 = 0, const char* n2 = nullptr, int32_t v2 = 0,
               const char* n3 = nullptr, int32_t v3 = 0) {
  MidiEvent e{kind, 0, {}};
  if (n1) e.fields[e.count++] = {n1, v1};
  if (n2) e.fields[e.count++] = {n2, v2};
  if (n3) e.fields[e.count++] = {n3, v3};
  return e;
}

// Keeps x above bit 6 and sets the low seven: low7(640, 3) is 643, and low7(643, 7) then gives
// 647, not 650.
uint32_t low7(uint32_t x, int32_t value) { return (x & ~0x7Fu) | (static_cast<uint32_t>(value) & 0x7F); }
// The MSB alone, with the LSB cleared: high7(5) is 640.
uint32_t high7(int32_t value) { return (static_cast<uint32_t>(value) & 0x7F) << 7; }

MidiEvent controller(const snd_seq_ev_ctrl_t& c, MidiChannels* channels) {
  int channel = c.channel;
  // Tested before the lookup so that the index stays inside the 16 records.
  if (channel > 15) return make(kMidiCONTROLCHANGE, "channel", channel, "control", c.param, "value", c.value);
  MidiParameter& p = channels->channel[channel];
  switch (c.param) {
    // An MSB selection drops the previous LSB: parameter 643 becomes 256 after controller 101 with
    // value 2.
    case 101: p.registered = true, p.parameter = high7(c.value); break;
    case 100: p.registered = true, p.parameter = low7(p.parameter, c.value); break;
    case 99: p.registered = false, p.parameter = high7(c.value); break;
    case 98: p.registered = false, p.parameter = low7(p.parameter, c.value); break;
    // The data MSB alone reports nothing; the event waits for the LSB on controller 38.
    case 6: p.data = high7(c.value); break;
    case 38:
      p.data = low7(p.data, c.value);
      if (p.parameter == kMidiNullParameter) break;
      // Example: controllers 99 = 0, 98 = 0, 6 = 64, 38 = 0 give an NRPN with control 0 and value
      // 64 << 7 = 8192.
      return make(p.registered ? kMidiRPN : kMidiNRPN, "channel", channel, "control", static_cast<int32_t>(p.parameter),
                  "value", static_cast<int32_t>(p.data));
    default: return make(kMidiCONTROLCHANGE, "channel", channel, "control", c.param, "value", c.value);
  }
  return make(kMidiEmpty);
}

}  // namespace

MidiEvent midi_translate(const snd_seq_event_t& event, MidiChannels* channels) {
  const snd_seq_ev_note_t& n = event.data.note;
  const snd_seq_ev_ctrl_t& c = event.data.control;
  switch (event.type) {
    case SND_SEQ_EVENT_NOTEON: return make(kMidiNOTEON, "channel", n.channel, "pitch", n.note, "velocity", n.velocity);
    case SND_SEQ_EVENT_NOTEOFF:
      return make(kMidiNOTEOFF, "channel", n.channel, "pitch", n.note, "velocity", n.velocity);
    case SND_SEQ_EVENT_KEYPRESS:
      // Polyphonic aftertouch carries its pressure in the note's velocity byte.
      return make(kMidiAFTERTOUCH, "channel", n.channel, "pitch", n.note, "pressure", n.velocity);
    case SND_SEQ_EVENT_CONTROLLER: return controller(c, channels);
    case SND_SEQ_EVENT_PGMCHANGE: return make(kMidiPROGRAMCHANGE, "channel", c.channel, "program", c.value);
    case SND_SEQ_EVENT_CHANPRESS: return make(kMidiCHANNELPRESSURE, "channel", c.channel, "pressure", c.value);
    case SND_SEQ_EVENT_PITCHBEND: return make(kMidiPITCHBEND, "channel", c.channel, "value", c.value);
    case SND_SEQ_EVENT_NONREGPARAM:
      // Parameters that the sequencer has already assembled keep the same shape as those built in
      // controller.
      return make(kMidiNRPN, "channel", c.channel, "control", static_cast<int32_t>(c.param), "value", c.value);
    case SND_SEQ_EVENT_REGPARAM:
      return make(kMidiRPN, "channel", c.channel, "control", static_cast<int32_t>(c.param), "value", c.value);
    // An unknown event keeps a type key but has no fields.
    default: return make(kMidiUNKNOWN);
  }
}
