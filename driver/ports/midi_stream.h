// A MIDI stream: one direction of a MIDI miniport's port pair, holding the
// port record's claim while it is open. Port class drives it through
// IMiniportMidiStream; Read and Write move bytes through the card's FIFOs.
#pragma once

#include <portcls.h>
#include "ports/pc_object.h"

class AdapterObject;
class MidiMiniport;
struct CARD_CONTEXT;
struct MIDI_PORT;

class MidiStream final : public PcObject<MidiStream>, public IMiniportMidiStream {
public:
    // The stream of the miniport's input (capture) or output record. It
    // takes the record's claim under the driver's MIDI mutex: a record
    // that is not closed gives STATUS_UNSUCCESSFUL and no stream. Without
    // memory STATUS_INSUFFICIENT_RESOURCES.
    static NTSTATUS Create(MidiMiniport* miniport, BOOLEAN capture, MidiStream** out);

    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    // The one format of a MIDI pin: music, MIDI.
    NTSTATUS SetFormat(PKSDATAFORMAT format) override;
    // STOP, PAUSE and RUN set the record's state (RUN of an input first
    // drops what waits in its FIFO); ACQUIRE changes nothing.
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS Read(PVOID buffer, ULONG length, PULONG read) override;
    NTSTATUS Write(PVOID buffer, ULONG length, PULONG written) override;

    BOOLEAN Capture() const { return capture_; }
    // The stream holds its record's claim.
    BOOLEAN Open() const { return open_; }

    // Frees the claim (when this stream held it) and the card's in-use
    // count it raised.
    ~MidiStream();

private:
    friend class PcObject<MidiStream>;
    MidiStream(MidiMiniport* miniport, AdapterObject* adapter, BOOLEAN capture);
    // The card and the record while the card is there (nullptr after its
    // ports were torn down).
    CARD_CONTEXT* Card(MIDI_PORT** port) const;

    MidiMiniport* miniport_;
    AdapterObject* adapter_;
    BOOLEAN capture_;
    BOOLEAN open_ = FALSE;
};
