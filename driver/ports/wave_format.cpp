// Wave stream formats: checks, the pins' intersection, position arithmetic.
#include "ports/wave_format.h"

#include <cstring>

namespace {

constexpr ULONG kDsoundHeader = 8;  // flags and control before the wave format

// Where the wave format lies behind the header, 0 for another specifier.
ULONG WaveOffset(const GUID& specifier) {
    if (specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return sizeof(KSDATAFORMAT);
    if (specifier == KSDATAFORMAT_SPECIFIER_DSOUND) return sizeof(KSDATAFORMAT) + kDsoundHeader;
    return 0;
}

bool AudioSubtype(const GUID& subtype) {
    return subtype == KSDATAFORMAT_SUBTYPE_PCM || subtype == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
}

ULONG ContainerFor(ULONG bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

}  // namespace

const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format) {
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT)) return nullptr;
    const ULONG offset = WaveOffset(format->Specifier);
    if (!offset || format->FormatSize < offset + sizeof(WAVEFORMATEX)) return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(format) + offset);
}

NTSTATUS CheckWaveFormat(const KSDATAFORMAT* format, ULONG maxChannels, WAVE_STREAM_FORMAT* out) {
    if (!format || !out || format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    if (format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO || !AudioSubtype(format->SubFormat))
        return STATUS_INVALID_PARAMETER;
    const WAVEFORMATEX* wave = WaveFormatOf(format);
    if (!wave) return STATUS_INVALID_PARAMETER;
    ULONG valid = wave->wBitsPerSample;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        const ULONG offset = WaveOffset(format->Specifier);
        if (format->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE) ||
            wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return STATUS_INVALID_PARAMETER;
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        if (ext->SubFormat != format->SubFormat) return STATUS_INVALID_PARAMETER;
        if (ext->Samples.wValidBitsPerSample) valid = ext->Samples.wValidBitsPerSample;
    }
    const ULONG channels = wave->nChannels;
    const ULONG bits = wave->wBitsPerSample;
    if (channels < 1 || channels > maxChannels) return STATUS_INVALID_PARAMETER;
    if (bits == 0 || bits % 8 || bits > 32 || valid == 0 || valid > bits) return STATUS_INVALID_PARAMETER;
    const ULONG container = bits / 8;
    if (wave->nBlockAlign != channels * container || wave->nSamplesPerSec == 0) return STATUS_INVALID_PARAMETER;
    out->Tag = format->SubFormat == KSDATAFORMAT_SUBTYPE_PCM ? kFormatTagPcm : kFormatTagPassThrough;
    out->Channels = channels;
    out->Rate = wave->nSamplesPerSec;
    out->ContainerBytes = container;
    out->BlockAlign = wave->nBlockAlign;
    out->ValidBits = valid;
    return STATUS_SUCCESS;
}

PAIR_FORMAT PairFormatOf(const WAVE_STREAM_FORMAT& f) {
    return PAIR_FORMAT{f.Tag, f.Channels, f.ValidBits, f.BlockAlign / f.Channels, f.Rate, FALSE};
}

NTSTATUS IntersectWaveRange(const KSDATARANGE* client, const KSDATARANGE* pin, const WAVE_PIN_LIMITS& limits,
                            ULONG outputLength, PVOID format, PULONG formatLength) {
    if (!client || !pin || !formatLength) return STATUS_INVALID_PARAMETER;
    if (client->FormatSize < sizeof(KSDATARANGE)) return STATUS_NO_MATCH;
    if (client->MajorFormat != pin->MajorFormat || client->SubFormat != pin->SubFormat) return STATUS_NO_MATCH;
    ULONG size = 0;
    if (client->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        size = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    else if (client->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
        size = sizeof(KSDATAFORMAT) + kDsoundHeader + sizeof(WAVEFORMATEXTENSIBLE);
    else if (client->Specifier == KSDATAFORMAT_SPECIFIER_NONE)
        size = sizeof(KSDATAFORMAT);
    else
        return STATUS_NO_MATCH;

    KSDATAFORMAT header = *client;
    header.FormatSize = size;
    WAVEFORMATEXTENSIBLE wave{};
    if (size > sizeof(KSDATAFORMAT)) {
        // The audio fields of both ranges are read only where they exist.
        if (client->FormatSize < sizeof(KSDATARANGE_AUDIO) || pin->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return STATUS_NO_MATCH;
        const auto* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        const bool ac3 = client->SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        const ULONG channels = c->MaximumChannels < limits.Channels ? c->MaximumChannels : limits.Channels;
        if (channels == 0) return STATUS_NO_MATCH;

        ULONG rate = 0;
        if (limits.PreVista && limits.ClockRate && limits.ClockRate >= c->MinimumSampleFrequency &&
            limits.ClockRate <= c->MaximumSampleFrequency && limits.ClockRate >= limits.MinRate &&
            limits.ClockRate <= limits.MaxRate) {
            rate = limits.ClockRate;
        } else if (limits.MaxRate < c->MaximumSampleFrequency) {
            if (limits.MaxRate < c->MinimumSampleFrequency) return STATUS_NO_MATCH;
            rate = limits.MaxRate;
        } else {
            if (c->MaximumSampleFrequency < limits.MinRate) return STATUS_NO_MATCH;
            rate = c->MaximumSampleFrequency;
        }
        if (rate == 0) return STATUS_NO_MATCH;

        const auto* p = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin);
        ULONG bits = 0;
        if (p->MaximumBitsPerSample < c->MaximumBitsPerSample) {
            if (p->MaximumBitsPerSample < c->MinimumBitsPerSample) return STATUS_NO_MATCH;
            bits = p->MaximumBitsPerSample;
        } else {
            if (c->MaximumBitsPerSample < p->MinimumBitsPerSample) return STATUS_NO_MATCH;
            bits = c->MaximumBitsPerSample;
        }
        if (bits == 0 || bits > 32) return STATUS_NO_MATCH;
        const ULONG container = ContainerFor(bits);

        wave.Format.wFormatTag = ac3 ? WAVE_FORMAT_DOLBY_AC3_SPDIF : WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = static_cast<USHORT>(channels);
        wave.Format.nSamplesPerSec = rate;
        wave.Format.nBlockAlign = static_cast<USHORT>(channels * container);
        wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
        wave.Format.wBitsPerSample = static_cast<USHORT>(container * 8);
        wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave.Samples.wValidBitsPerSample = static_cast<USHORT>(bits < 24 ? bits : 24);
        wave.dwChannelMask = channels == 1 ? 4 : channels == 2 ? 3 : 0;
        wave.SubFormat = client->SubFormat;
        header.SampleSize = wave.Format.nBlockAlign;
    }

    *formatLength = size;
    if (outputLength == 0) return STATUS_BUFFER_OVERFLOW;
    if (outputLength < size) return STATUS_BUFFER_TOO_SMALL;
    auto* bytes = static_cast<UCHAR*>(format);
    std::memcpy(bytes, &header, sizeof header);
    if (size > sizeof(KSDATAFORMAT)) {
        const ULONG offset = size - sizeof(WAVEFORMATEXTENSIBLE);
        std::memset(bytes + sizeof(KSDATAFORMAT), 0, offset - sizeof(KSDATAFORMAT));
        std::memcpy(bytes + offset, &wave, sizeof wave);
    }
    return STATUS_SUCCESS;
}

ULONGLONG BytesToTime(ULONGLONG bytes, ULONG blockAlign, ULONG rate) {
    if (!blockAlign || !rate) return 0;
    // bytes x 10^7 stays within 64 bits for any position below 1.8 TB.
    return bytes * 10000000ull / (ULONGLONG{blockAlign} * rate);
}

ULONG NotificationBytes(ULONG blockAlign, ULONG rate, ULONG intervalMs) {
    return static_cast<ULONG>(ULONGLONG{blockAlign} * rate * intervalMs / 1000);
}

ULONG CyclicBufferBytes(ULONG blockAlign, ULONG rate) { return rate * 60 / 1000 * blockAlign; }

UCHAR SilenceByte(ULONG bits) { return bits == 8 ? 0x80 : 0x00; }
