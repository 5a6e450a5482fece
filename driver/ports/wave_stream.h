// The stream of a wave pin: one per open render or capture pin of a
// stereo or multichannel subdevice. It owns its channel pairs while it
// exists, hands them its 60 ms cyclic buffer and drives their state
// machine; the block transfer moves the data and calls it when the
// position moved, and it tells the port.
#pragma once

#include "ports/pc_object.h"
#include "ports/wave_format.h"
#include "ports/wave_pairs.h"
#include <portcls.h>

class WaveMiniport;

class WaveStream final : public PcObject<WaveStream>, public IMiniportWaveCyclicStream {
public:
    // Under the device mutex: the format checked and the pairs opened,
    // then the service group and the DMA channel with its buffer. On
    // success *stream, *dma and *group each hold a reference for the port.
    static NTSTATUS Create(WaveMiniport* miniport, PPORTWAVECYCLIC port, ULONG pin, BOOLEAN capture,
                           PKSDATAFORMAT format, WaveStream** stream, PDMACHANNEL* dma, PSERVICEGROUP* group);

    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    ULONG SetNotificationFreq(ULONG interval, PULONG frameSize) override;
    NTSTATUS SetFormat(PKSDATAFORMAT format) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG position) override;
    void Silence(PVOID buffer, ULONG bytes) override;

    WAVE_STATE State() const { return state_; }
    const WAVE_STREAM_FORMAT& Format() const { return format_; }
    ULONG Rate() const { return format_.Rate; }
    const WAVE_PAIRS& Pairs() const { return pairs_; }
    ULONG BufferBytes() const { return bufferBytes_; }

    // The card goes while the stream is open (its removal, after the
    // card's interrupts and DPCs stopped, before its context is freed):
    // the stream stops, lets its pairs go and touches the card no more;
    // every call after it fails with STATUS_DEVICE_REMOVED. Under the
    // device mutex; a second call does nothing.
    void Revoke();
    BOOLEAN Revoked() const { return revoked_; }

    // Under the device mutex; detaches from the DPC first.
    ~WaveStream();

private:
    friend class PcObject<WaveStream>;
    WaveStream(WaveMiniport* miniport, PPORTWAVECYCLIC port, BOOLEAN capture);
    NTSTATUS Init(ULONG pin, PKSDATAFORMAT format);
    NTSTATUS OpenPairs(const PAIR_FORMAT& format);
    void HandBuffer();
    // The block transfer's call when the pair's position moved (DPC).
    static void PositionMoved(CHANNEL_PAIR* pair);
    // The DPC no longer reaches the stream or its buffer.
    void Detach();

    WaveMiniport* miniport_;
    PPORTWAVECYCLIC port_;
    // Against GetPosition, which runs at DISPATCH_LEVEL without the device
    // mutex: pairs_ and revoked_ change under it.
    KSPIN_LOCK pairsLock_;
    BOOLEAN revoked_ = FALSE;
    BOOLEAN capture_;
    WAVE_STATE state_ = WAVE_STOP;
    WAVE_STREAM_FORMAT format_{};
    WAVE_PAIRS pairs_{};
    PSERVICEGROUP group_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PUCHAR buffer_ = nullptr;
    ULONG bufferBytes_ = 0;
    ULONG notificationBytes_ = 0;
};
