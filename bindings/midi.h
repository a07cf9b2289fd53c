// The midi script module: MIDI input through the ALSA sequencer. A client
// with one writable port ("OSK MIDI") that other MIDI sources connect to;
// incoming events are read one at a time as tables.
#pragma once

#include "midi_events.h"
#include "osk.h"

// Makes the module; 0, XDEVICEOPENED (made already, in this runtime) or
// XMODULEINIT.
int midi_module_init(OSK_vm* vm);

// The event table a script gets for a translated event: a new table in
// *out, with no keys for kMidiEmpty.
int midi_event_table(OSK_vm* vm, const MidiEvent& event, OSK_value* out);
