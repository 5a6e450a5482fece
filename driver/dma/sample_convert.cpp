// The sample converters of the block transfer. Each width is one small
// set of inline routines (a host sample to a card word and back); the
// loops are instantiated per width and per host stride kind, so the
// compiler sees constant shapes it can vectorise, and the only choice made
// at run time is once per call.
#include "dma/sample_convert.h"

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "host samples are little-endian");

namespace {

struct U8 {
    static constexpr ULONG kBytes = 1;
    static ULONG ToCard(const UCHAR* p) { return (ULONG(p[0]) + 128u) << 16; }
    static void ToHost(ULONG w, UCHAR* p) { p[0] = static_cast<UCHAR>((w >> 16) - 128u); }
};

struct S16 {
    static constexpr ULONG kBytes = 2;
    static ULONG ToCard(const UCHAR* p) {
        int16_t x;
        std::memcpy(&x, p, 2);
        return static_cast<ULONG>(int32_t{x} * 256);  // x << 8
    }
    static void ToHost(ULONG w, UCHAR* p) {
        const auto x = static_cast<uint16_t>(w >> 8);
        std::memcpy(p, &x, 2);
    }
};

struct S24 {
    static constexpr ULONG kBytes = 3;
    static ULONG ToCard(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16; }
    static void ToHost(ULONG w, UCHAR* p) {
        p[0] = static_cast<UCHAR>(w);
        p[1] = static_cast<UCHAR>(w >> 8);
        p[2] = static_cast<UCHAR>(w >> 16);
    }
};

struct S32 {
    static constexpr ULONG kBytes = 4;
    static ULONG ToCard(const UCHAR* p) {
        int32_t x;
        std::memcpy(&x, p, 4);
        return static_cast<ULONG>(x >> 8);  // arithmetic
    }
    static void ToHost(ULONG w, UCHAR* p) {
        const ULONG x = w << 8;
        std::memcpy(p, &x, 4);
    }
};

// Stereo frames packed back to back: the stride is a constant.
template <class F>
void PlayPacked(const UCHAR* __restrict host, ULONG* __restrict left, ULONG* __restrict right, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i) {
        left[i] = F::ToCard(host + size_t(i) * 2 * F::kBytes);
        right[i] = F::ToCard(host + size_t(i) * 2 * F::kBytes + F::kBytes);
    }
}

template <class F>
void RecordPacked(const ULONG* __restrict left, const ULONG* __restrict right, UCHAR* __restrict host, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i) {
        F::ToHost(left[i], host + size_t(i) * 2 * F::kBytes);
        F::ToHost(right[i], host + size_t(i) * 2 * F::kBytes + F::kBytes);
    }
}

template <class F>
void Play(const UCHAR* host, ULONG stride, ULONG* left, ULONG* right, ULONG frames) {
    if (stride == 2 * F::kBytes) return PlayPacked<F>(host, left, right, frames);
    for (ULONG i = 0; i < frames; ++i, host += stride) {
        left[i] = F::ToCard(host);
        right[i] = F::ToCard(host + F::kBytes);
    }
}

template <class F>
void Record(const ULONG* left, const ULONG* right, UCHAR* host, ULONG stride, ULONG frames) {
    if (stride == 2 * F::kBytes) return RecordPacked<F>(left, right, host, frames);
    for (ULONG i = 0; i < frames; ++i, host += stride) {
        F::ToHost(left[i], host);
        F::ToHost(right[i], host + F::kBytes);
    }
}

constexpr SAMPLE_CONVERTER kConverters[4] = {
    {1, Play<U8>, Record<U8>},
    {2, Play<S16>, Record<S16>},
    {3, Play<S24>, Record<S24>},
    {4, Play<S32>, Record<S32>},
};

// The card memory is only read by the device, asynchronously, between the
// DPC's writes; the converters work on it as plain words.
ULONG* Words(volatile ULONG* p) { return const_cast<ULONG*>(p); }

}  // namespace

const SAMPLE_CONVERTER* SampleConverterFor(ULONG bytesPerSample) {
    return bytesPerSample >= 1 && bytesPerSample <= 4 ? &kConverters[bytesPerSample - 1] : nullptr;
}

void PlayFrames(const SAMPLE_CONVERTER* cv, const UCHAR* host, ULONG stride, const CARD_RING& ring, ULONG position,
                ULONG frames) {
    if (!ring.Length || !ring.Start) return;
    ULONG* left = Words(ring.Start);
    ULONG* right = left + ring.Length;
    for (ULONG at = position % ring.Length; frames;) {
        const ULONG run = frames < ring.Length - at ? frames : ring.Length - at;
        cv->Play(host, stride, left + at, right + at, run);
        host += size_t(run) * stride;
        frames -= run;
        at = 0;
    }
}

void RecordFrames(const SAMPLE_CONVERTER* cv, const CARD_RING& ring, ULONG position, UCHAR* host, ULONG stride,
                  ULONG frames) {
    if (!ring.Length || !ring.Start) return;
    const ULONG* left = Words(ring.Start);
    const ULONG* right = left + ring.Length;
    for (ULONG at = position % ring.Length; frames;) {
        const ULONG run = frames < ring.Length - at ? frames : ring.Length - at;
        cv->Record(left + at, right + at, host, stride, run);
        host += size_t(run) * stride;
        frames -= run;
        at = 0;
    }
}

void SilenceFrames(const CARD_RING& ring, ULONG position, ULONG frames) {
    if (!ring.Length || !ring.Start) return;
    ULONG* left = Words(ring.Start);
    ULONG* right = left + ring.Length;
    if (frames > ring.Length) frames = ring.Length;
    for (ULONG at = position % ring.Length; frames;) {
        const ULONG run = frames < ring.Length - at ? frames : ring.Length - at;
        std::memset(left + at, 0, size_t(run) * 4);
        std::memset(right + at, 0, size_t(run) * 4);
        frames -= run;
        at = 0;
    }
}
