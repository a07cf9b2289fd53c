// MIDI input events from the ALSA sequencer, as plain records for the midi
// module: the event kinds and their names, and the per-channel assembly of
// registered and non-registered parameter numbers from their controller
// messages. Neither the runtime nor a sequencer: tests build the events.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

enum MidiKind : int {
#define X(name) kMidi##name,
#include "midi_kinds.def"
#undef X
  kMidiKinds,
  // A controller message that only selects or enters: a table without keys.
  kMidiEmpty = -1,
};

extern const char* const kMidiKindNames[kMidiKinds];

// The parameter being selected and the value being entered on one channel.
struct MidiParameter {
  uint32_t parameter;  // MSB << 7 | LSB, 14 bits
  uint32_t data;       // MSB << 7 | LSB, 14 bits
  bool registered;     // RPN (controllers 101, 100) rather than NRPN (99, 98)
};

// Assembly happens on channels 0 to 15; controllers on higher channels
// (from clients that send them) pass through as they are.
struct MidiChannels {
  MidiParameter channel[16];
};

constexpr uint32_t kMidiNullParameter = 0x3FFF;

// An event as a script gets it: its kind and up to three named integers.
struct MidiEvent {
  int kind;  // a MidiKind, or kMidiEmpty
  int count;
  struct {
    const char* name;
    int32_t value;
  } fields[3];
};

// Translates one sequencer event, updating the channel's parameter record
// for controller messages.
MidiEvent midi_translate(const snd_seq_event_t& event, MidiChannels* channels);
