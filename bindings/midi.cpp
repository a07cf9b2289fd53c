// The midi module's glue over the sequencer: open, close, read one event
// without waiting. Translation and the parameter assembly are in
// midi_events.cpp.
#include "midi.h"

#include <cstdio>

namespace {

// Process-wide state behind the exported functions and unload; seq and port are set together by
// midi_OpenMIDI and cleared together by close_sequencer.
struct MidiModule {
  OSK_vm* vm = nullptr;  // the runtime it is registered with; null: none
  snd_seq_t* seq = nullptr;
  int port = -1;
  // Zeroed by midi_module_init, so data entry that arrives before any parameter selection reports
  // parameter 0.
  MidiChannels channels{};
};
MidiModule state;

const OSK_constant kConstants[] = {
#define X(name) {#name, kMidi##name},
#include "midi_kinds.def"
#undef X
    {nullptr, 0},
};

void close_sequencer() {
  if (state.seq) snd_seq_close(state.seq);
  state.seq = nullptr;
  state.port = -1;
}

int midi_OpenMIDI(OSK_vm*) {
  // A second Open replaces the earlier sequencer instead of keeping both.
  close_sequencer();
  snd_seq_t* seq = nullptr;
  // Opened non-blocking, so ReadMIDI's snd_seq_event_input returns at once with a negative code
  // when nothing is queued.
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
    fputs("alsaseq_open(): Error opening sequencer.\n", stderr);
    return XDEVICEOPEN;
  }
  snd_seq_set_client_name(seq, "OSK MIDI");
  int port = snd_seq_create_simple_port(seq, "OSK MIDI", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                        SND_SEQ_PORT_TYPE_SYNTH);
  if (port < 0) {
    fputs("alsaseq_open(): Error creating port.\n", stderr);
    // The client is closed before returning, so state still reads as closed.
    snd_seq_close(seq);
    return XDEVICEOPEN;
  }
  state.seq = seq;
  state.port = port;
  return XNONE;
}

int midi_CloseMIDI(OSK_vm*) {
  close_sequencer();
  return XNONE;
}

int midi_ReadMIDI(OSK_vm* vm) {
  *osk_result(vm) = osk_nil();
  // The nil set above is the answer for a closed sequencer, an empty queue and a failed read
  // alike.
  if (!state.seq) return XNONE;
  snd_seq_event_t* event = nullptr;
  if (snd_seq_event_input(state.seq, &event) < 0 || !event) return XNONE;
  // The record holds only integers and literal names, so the ALSA event can be freed before the
  // table is built.
  MidiEvent translated = midi_translate(*event, &state.channels);
  snd_seq_free_event(event);
  return midi_event_table(vm, translated, osk_result(vm));
}

int midi_EventName(OSK_vm* vm) {
  int32_t kind = osk_value_to_int(osk_arg(vm, 0));
  // kMidiEmpty (-1) and kMidiKinds itself fall outside the name array and are refused.
  if (kind < 0 || kind >= kMidiKinds) return XWRONGINDEX;
  OSK_string* s = osk_string_new(vm, kMidiKindNames[kind]);
  if (!s) return XMEMORY;
  *osk_result(vm) = osk_strval(s);
  return XNONE;
}

int unload(OSK_module*, int closing, void*) {
  // Only a closing runtime may drop the module; clearing vm lets midi_module_init run again.
  if (!closing) return XREFUSE;
  close_sequencer();
  state.vm = nullptr;
  return XNONE;
}

}  // namespace

int midi_event_table(OSK_vm* vm, const MidiEvent& event, OSK_value* out) {
  OSK_table* t = osk_table_new(vm);
  if (!t) return XMEMORY;
  int code = XNONE;
  if (event.kind != kMidiEmpty) {
    OSK_value kind = osk_int(event.kind);
    code = osk_store_named(t, "type", &kind);
  }
  for (int i = 0; code == XNONE && i < event.count; i++) {
    OSK_value v = osk_int(event.fields[i].value);
    code = osk_store_named(t, event.fields[i].name, &v);
  }
  // On failure the half-filled table is released and *out keeps its old value, so ReadMIDI still
  // answers nil.
  if (code != XNONE) {
    osk_object_release(t);
    return code;
  }
  *out = osk_objref(t);
  return XNONE;
}

int midi_module_init(OSK_vm* vm) {
  // state.vm is set only after every export succeeds, and it is cleared by unload.
  if (state.vm) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "midi", unload, nullptr);
  if (!m) return XMODULEINIT;
  state.channels = MidiChannels{};
  bool ok = osk_export_cfunction(m, 0, "OpenMIDI", 0, 0, 0, midi_OpenMIDI) &&
            osk_export_cfunction(m, 0, "CloseMIDI", 0, 0, 0, midi_CloseMIDI) &&
            osk_export_cfunction(m, 1, "ReadMIDI", 0, 0, 0, midi_ReadMIDI) &&
            osk_export_cfunction(m, 1, "EventName", 1, 0, 0, midi_EventName) &&
            osk_export_constants(m, kConstants) == XNONE;
  // In the module table either way: its unload runs when the runtime closes.
  if (ok) state.vm = vm;
  osk_release(m);
  return ok ? XNONE : XMODULEINIT;
}
