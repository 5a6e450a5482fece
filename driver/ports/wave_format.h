// Wave stream formats: the check of a data format a client asks for (done
// before anything divides by its fields), the pair format made from it,
// the data-range intersection of the wave pins and the arithmetic of
// stream positions.
#pragma once

#include "pair/pair.h"
#include <portcls.h>

// What a checked stream format carries.
struct WAVE_STREAM_FORMAT {
    ULONG Tag;             // 1 PCM, 0x92 pass-through
    ULONG Channels;        // at least 1
    ULONG Rate;            // above 0
    ULONG ContainerBytes;  // block align / channels
    ULONG BlockAlign;      // channels x container
    ULONG ValidBits;
};

// The WAVEFORMATEX behind a KSDATAFORMAT with the WAVEFORMATEX or the
// DirectSound specifier (nullptr for any other, or when FormatSize does not
// cover it).
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format);

// STATUS_SUCCESS with *out filled, or STATUS_INVALID_PARAMETER: major type
// not audio, subtype not PCM or AC3 pass-through, a specifier other than
// WAVEFORMATEX or DirectSound, a format size that does not cover the wave
// format (an extensible one whole), no channels or more than maxChannels,
// a container other than 1 to 4 bytes, a block align other than channels x
// container, a rate of 0, or valid bits above the container.
NTSTATUS CheckWaveFormat(const KSDATAFORMAT* format, ULONG maxChannels, WAVE_STREAM_FORMAT* out);

// The pair's view of a checked format.
PAIR_FORMAT PairFormatOf(const WAVE_STREAM_FORMAT& format);

// The limits the intersection works in.
struct WAVE_PIN_LIMITS {
    ULONG Channels;     // the pin's channel count
    ULONG MinRate;      // the pin's rate limits (the pin range's on Windows
    ULONG MaxRate;      //  Vista and later, else the pair's present range)
    ULONG ClockRate;    // before Vista: the rate of the pair's clock, 0 none
    BOOLEAN PreVista;
};

// The wave pins' data-range intersection: the client's range against the
// pin's. STATUS_NO_MATCH, STATUS_BUFFER_OVERFLOW (outputLength 0; the size
// in *formatLength), STATUS_BUFFER_TOO_SMALL, or STATUS_SUCCESS with the
// format written and its size in *formatLength.
NTSTATUS IntersectWaveRange(const KSDATARANGE* client, const KSDATARANGE* pin, const WAVE_PIN_LIMITS& limits,
                            ULONG outputLength, PVOID format, PULONG formatLength);

// Bytes of a stream to 100-ns units (64 bits throughout: no drift).
ULONGLONG BytesToTime(ULONGLONG bytes, ULONG blockAlign, ULONG rate);
// Bytes of an interval in ms.
ULONG NotificationBytes(ULONG blockAlign, ULONG rate, ULONG intervalMs);
// The cyclic buffer of 60 ms, whole frames.
ULONG CyclicBufferBytes(ULONG blockAlign, ULONG rate);
// The fill byte of silence.
UCHAR SilenceByte(ULONG validBitsOrContainerBits);
