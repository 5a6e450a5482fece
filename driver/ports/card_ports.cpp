// The card's adapter object and subdevices.
#include "ports/card_ports.h"

#include "core/card_context.h"
#include "core/driver_global.h"
#include "ports/adapter_object.h"
#include "ports/midi_miniport.h"
#include "ports/wave_miniport.h"
#include "ports/wave_stream.h"

namespace {

void DestroyWave(WaveMiniport* m) {
    m->SetEnabled(FALSE);
    m->Unregister();
    m->Unlink();
    m->Release();  // the driver's reference, held through the pairs
}

WaveMiniport* WaveOf(CHANNEL_PAIR* pair) { return static_cast<WaveMiniport*>(pair->Miniport); }
MultichannelMiniport* MultichannelOf(FUNCTION_BLOCK* block) {
    return block ? static_cast<MultichannelMiniport*>(block->Miniport) : nullptr;
}

template <class F>
void ForEachOutputPosition(CARD_CONTEXT* c, F f) {
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        if (!b) continue;
        for (ULONG i = 0; i < b->NumOutputPairs; ++i)
            f(b->OutputPairs[i], i < b->NumInputPairs ? b->InputPairs[i] : nullptr);
    }
}

// Brings the wave and multichannel subdevices in line with the devices
// assigned; the first failure is returned, the others are still tried.
NTSTATUS SyncWaveSubdevices(CARD_CONTEXT* c, AdapterObject* adapter) {
    NTSTATUS first = STATUS_SUCCESS;
    auto note = [&first](NTSTATUS s) {
        if (NT_SUCCESS(first) && !NT_SUCCESS(s)) first = s;
    };
    ForEachOutputPosition(c, [&](CHANNEL_PAIR* out, CHANNEL_PAIR* in) {
        WaveMiniport* m = WaveOf(out);
        if (!out->HasWaveDevice) {
            if (m) DestroyWave(m);
            return;
        }
        if (!m) {
            const NTSTATUS s = WaveMiniport::Create(adapter, in, out, &m);
            note(s);
            if (!NT_SUCCESS(s)) return;
        }
        m->SetEnabled(TRUE);
        note(m->Register());
    });
    FUNCTION_BLOCK* mc = c->Blocks[BLOCK_MULTICHANNEL];
    MultichannelMiniport* m = MultichannelOf(mc);
    // A group whose pairs cannot stream together has no subdevice.
    const bool wanted = mc && mc->Enabled && NT_SUCCESS(MultichannelMiniport::CheckBlock(mc));
    if (!wanted) {
        if (m) DestroyWave(m);
    } else {
        if (!m) note(MultichannelMiniport::Create(adapter, mc, &m));
        if (m) {
            m->SetEnabled(TRUE);
            note(m->Register());
        }
    }
    return first;
}

}  // namespace

AdapterObject* CardAdapter(const CARD_INSTANCE* instance) {
    return instance && instance->Adapter
               ? static_cast<AdapterObject*>(static_cast<IAdapterPowerManagement*>(instance->Adapter))
               : nullptr;
}

NTSTATUS RegisterCardPorts(CARD_INSTANCE* instance) {
    CARD_CONTEXT* c = instance->Context;
    if (!c || instance->Adapter) return STATUS_INVALID_DEVICE_STATE;
    AdapterObject* adapter = nullptr;
    NTSTATUS s = AdapterObject::Create(instance, &adapter);
    if (!NT_SUCCESS(s)) return s;
    instance->Adapter = static_cast<IAdapterPowerManagement*>(adapter);
    s = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), instance->Fdo);
    if (!NT_SUCCESS(s)) return s;
    // Wave subdevices need DMA, which a card in firmware-update-only mode lacks.
    if (c->StartResult != START_INVALID_FPGA) {
        s = SyncWaveSubdevices(c, adapter);
        if (!NT_SUCCESS(s)) return s;
    }
    const ULONG midi = c->NumMidiIn > c->NumMidiOut ? c->NumMidiIn : c->NumMidiOut;
    for (ULONG i = 0; i < midi && i < kAdapterMidiSlots; ++i) {
        MidiMiniport* m = nullptr;
        s = MidiMiniport::Create(adapter, i, &m);
        if (!NT_SUCCESS(s)) return s;
        m->SetEnabled(TRUE);
        s = m->Register();
        m->Release();  // the adapter's slot holds a registered one
        if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

// Streams still open when the card goes (its surprise removal) let their
// pairs go now: the pins that hold them outlive the card's context.
static void RevokeWaveStreams(CARD_CONTEXT* c) {
    DeviceMutexLock(TRUE);
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        if (!b) continue;
        for (BOOLEAN capture : {FALSE, TRUE}) {
            CHANNEL_PAIR** pairs = capture ? b->InputPairs : b->OutputPairs;
            const ULONG n = capture ? b->NumInputPairs : b->NumOutputPairs;
            for (ULONG i = 0; i < n; ++i)
                if (pairs[i]->WaveOwned && pairs[i]->Stream) static_cast<WaveStream*>(pairs[i]->Stream)->Revoke();
        }
    }
    DeviceMutexLock(FALSE);
}

void UnregisterCardPorts(CARD_INSTANCE* instance) {
    AdapterObject* adapter = CardAdapter(instance);
    if (!adapter) return;
    if (CARD_CONTEXT* c = instance->Context) {
        RevokeWaveStreams(c);
        ForEachOutputPosition(c, [](CHANNEL_PAIR* out, CHANNEL_PAIR*) {
            if (WaveMiniport* m = WaveOf(out)) DestroyWave(m);
        });
        if (MultichannelMiniport* m = MultichannelOf(c->Blocks[BLOCK_MULTICHANNEL])) DestroyWave(m);
    }
    for (ULONG i = 0; i < kAdapterMidiSlots; ++i)
        if (MidiMiniport* m = adapter->MidiSlot(i)) m->Unregister();
    adapter->Detach();
}

void DisableWaveSubdevices(CARD_CONTEXT* c) {
    if (!CardAdapter(c->Instance)) return;
    ForEachOutputPosition(c, [](CHANNEL_PAIR* out, CHANNEL_PAIR*) {
        if (WaveMiniport* m = WaveOf(out)) {
            m->SetEnabled(FALSE);
            m->Unregister();
        }
    });
    MultichannelRangeChanged(c);
}

void MultichannelRangeChanged(CARD_CONTEXT* c) {
    if (MultichannelMiniport* m = MultichannelOf(c->Blocks[BLOCK_MULTICHANNEL])) {
        m->SetEnabled(FALSE);
        m->Unregister();
    }
}

void EnableWaveSubdevices(CARD_CONTEXT* c) {
    AdapterObject* adapter = CardAdapter(c->Instance);
    if (!adapter || c->StartResult == START_INVALID_FPGA) return;
    SyncWaveSubdevices(c, adapter);
}
