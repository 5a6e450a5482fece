// The sample converters of the block transfer. Each width is one small
// set of inline routines (a host sample to a card word and back); the
// loops are instantiated per width and per host stride kind, so the
// compiler sees constant shapes it can vectorise, and the only choice made
// at run time is once per call. Packed stereo frames take SSE2 loops; where
// the processor has them (checked once), 24-bit frames take SSSE3 or AVX2
// byte shuffles and 8-bit record and 32-bit frames AVX2 steps.
#include "dma/sample_convert.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZX_CONVERT_SSE2 1
#if defined(__GNUC__) || defined(__clang__)  // per-function targets
#include <immintrin.h>
#define ZX_CONVERT_SSSE3 1
#endif
#endif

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

// Stereo frames packed back to back: the stride is a constant. The
// vector part (SSE2, every x64 processor has it) takes four frames a step;
// the scalar rest finishes the run.
template <class F>
ULONG PlayVector(const UCHAR*, ULONG*, ULONG*, ULONG) {
    return 0;
}
template <class F>
ULONG RecordVector(const ULONG*, const ULONG*, UCHAR*, ULONG) {
    return 0;
}

#ifdef ZX_CONVERT_SSE2
inline __m128i Load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// Four frames' lanes [L0 R0 L1 R1] [L2 R2 L3 R3] into [L0..L3] and [R0..R3].
inline void Split(__m128i a, __m128i b, __m128i* left, __m128i* right) {
    *left = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    *right = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}
// And back: [L0..L3] [R0..R3] into [L0 R0 L1 R1] [L2 R2 L3 R3].
inline void Join(__m128i left, __m128i right, __m128i* a, __m128i* b) {
    *a = _mm_unpacklo_epi32(left, right);
    *b = _mm_unpackhi_epi32(left, right);
}

template <>
ULONG PlayVector<U8>(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(0x00800000), low = _mm_set1_epi32(0x00FF0000);
    ULONG i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m128i v = Load(host + size_t(i) * 2);
        for (int half = 0; half < 2; ++half) {
            // Lanes L | R << 16: (x + 128) << 16 is x << 16 + 0x800000.
            const __m128i lanes = half ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero);
            Store(left + i + 4 * half, _mm_add_epi32(_mm_and_si128(_mm_slli_epi32(lanes, 16), low), bias));
            Store(right + i + 4 * half, _mm_add_epi32(_mm_and_si128(lanes, low), bias));
        }
    }
    return i;
}

template <>
ULONG PlayVector<S16>(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i v = Load(host + size_t(i) * 4);  // lanes L | R << 16
        Store(left + i, _mm_srai_epi32(_mm_slli_epi32(v, 16), 8));
        Store(right + i, _mm_srai_epi32(_mm_and_si128(v, high), 8));
    }
    return i;
}

ULONG PlayS24Sse2(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
    // Four samples of 3 bytes from p (reads 16 bytes).
    auto four = [&](const UCHAR* p) {
        const __m128i v = Load(p);
        const __m128i a = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        const __m128i b = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        return _mm_and_si128(_mm_unpacklo_epi64(a, b), mask);
    };
    ULONG i = 0;
    // The second load reads 4 bytes beyond the 4 frames: stop a frame early.
    for (; i + 5 <= frames; i += 4) {
        const UCHAR* p = host + size_t(i) * 6;
        __m128i l, r;
        Split(four(p), four(p + 12), &l, &r);
        Store(left + i, l);
        Store(right + i, r);
    }
    return i;
}

ULONG PlayS32Sse2(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        __m128i l, r;
        Split(Load(host + size_t(i) * 8), Load(host + size_t(i) * 8 + 16), &l, &r);
        Store(left + i, _mm_srai_epi32(l, 8));
        Store(right + i, _mm_srai_epi32(r, 8));
    }
    return i;
}

ULONG RecordU8Sse2(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    const __m128i bias = _mm_set1_epi32(0x80);
    ULONG i = 0;
    for (; i + 8 <= frames; i += 8) {
        __m128i w[4];
        for (int k = 0; k < 2; ++k) {
            // ((w >> 16) - 128) & 0xFF is ((w >> 16) & 0xFF) ^ 0x80.
            const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i + 4 * k));
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i + 4 * k));
            Join(_mm_srli_epi32(_mm_slli_epi32(l, 8), 24), _mm_srli_epi32(_mm_slli_epi32(r, 8), 24), &w[2 * k],
                 &w[2 * k + 1]);
            w[2 * k] = _mm_xor_si128(w[2 * k], bias);
            w[2 * k + 1] = _mm_xor_si128(w[2 * k + 1], bias);
        }
        const __m128i words = _mm_packs_epi32(w[0], w[1]), more = _mm_packs_epi32(w[2], w[3]);
        Store(host + size_t(i) * 2, _mm_packus_epi16(words, more));
    }
    return i;
}

template <>
ULONG RecordVector<S16>(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    const __m128i low = _mm_set1_epi32(0x0000FFFF), high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i));
        // Lanes (l >> 8) & 0xFFFF | (r >> 8) << 16.
        Store(host + size_t(i) * 4,
              _mm_or_si128(_mm_and_si128(_mm_srli_epi32(l, 8), low), _mm_and_si128(_mm_slli_epi32(r, 8), high)));
    }
    return i;
}

ULONG RecordS24Sse2(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    const __m128i lane0 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i lane1 = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
    const __m128i low6 = _mm_set_epi32(0, 0, 0xFFFF, -1), high6 = _mm_set_epi32(0xFFFF, -1, 0, 0);
    // Lanes [a b c d] of 24 bits into 12 bytes a b c d (then 4 zero bytes).
    auto twelve = [&](__m128i v) {
        const __m128i six = _mm_or_si128(_mm_and_si128(v, lane0), _mm_srli_epi64(_mm_and_si128(v, lane1), 8));
        return _mm_or_si128(_mm_and_si128(six, low6), _mm_srli_si128(_mm_and_si128(six, high6), 2));
    };
    ULONG i = 0;
    // Each store writes 4 bytes beyond its 12: stop a frame early.
    for (; i + 5 <= frames; i += 4) {
        __m128i a, b;
        Join(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i)), &a, &b);
        UCHAR* p = host + size_t(i) * 6;
        Store(p, twelve(a));
        Store(p + 12, twelve(b));
    }
    return i;
}

ULONG RecordS32Sse2(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i)), 8);
        const __m128i r = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i)), 8);
        __m128i a, b;
        Join(l, r, &a, &b);
        Store(host + size_t(i) * 8, a);
        Store(host + size_t(i) * 8 + 16, b);
    }
    return i;
}
#endif

#ifdef ZX_CONVERT_SSSE3
// Packed 24-bit stereo with a byte shuffle (SSSE3, checked at run time):
// 24 host bytes are 4 frames, samples at bytes 3k..3k+2, left at even k.
#define ZX_SSSE3 __attribute__((target("ssse3")))

inline __m128i Bytes(int b0, int b1, int b2, int b3, int b4, int b5, int b6, int b7, int b8, int b9, int b10,
                     int b11, int b12, int b13, int b14, int b15) {
    return _mm_setr_epi8(static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                         static_cast<char>(b4), static_cast<char>(b5), static_cast<char>(b6), static_cast<char>(b7),
                         static_cast<char>(b8), static_cast<char>(b9), static_cast<char>(b10), static_cast<char>(b11),
                         static_cast<char>(b12), static_cast<char>(b13), static_cast<char>(b14),
                         static_cast<char>(b15));
}
constexpr int Z = 0x80;  // a zero byte

ZX_SSSE3 ULONG PlayS24Shuffle(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    // a = host bytes 0..15, b = bytes 8..23: every load stays within the 4 frames.
    const __m128i leftA = Bytes(0, 1, 2, Z, 6, 7, 8, Z, 12, 13, 14, Z, Z, Z, Z, Z);
    const __m128i leftB = Bytes(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 10, 11, 12, Z);
    const __m128i rightA = Bytes(3, 4, 5, Z, 9, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m128i rightB = Bytes(Z, Z, Z, Z, Z, Z, Z, Z, 7, 8, 9, Z, 13, 14, 15, Z);
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        const UCHAR* p = host + size_t(i) * 6;
        const __m128i a = Load(p), b = Load(p + 8);
        Store(left + i, _mm_or_si128(_mm_shuffle_epi8(a, leftA), _mm_shuffle_epi8(b, leftB)));
        Store(right + i, _mm_or_si128(_mm_shuffle_epi8(a, rightA), _mm_shuffle_epi8(b, rightB)));
    }
    return i;
}

ZX_SSSE3 ULONG RecordS24Shuffle(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    // Host bytes 0..15 and 8..23 of 4 frames from the words' low 3 bytes;
    // the two stores overlap and write nothing beyond the 4 frames.
    const __m128i lowL = Bytes(0, 1, 2, Z, Z, Z, 4, 5, 6, Z, Z, Z, 8, 9, 10, Z);
    const __m128i lowR = Bytes(Z, Z, Z, 0, 1, 2, Z, Z, Z, 4, 5, 6, Z, Z, Z, 8);
    const __m128i highL = Bytes(6, Z, Z, Z, 8, 9, 10, Z, Z, Z, 12, 13, 14, Z, Z, Z);
    const __m128i highR = Bytes(Z, 4, 5, 6, Z, Z, Z, 8, 9, 10, Z, Z, Z, 12, 13, 14);
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i));
        UCHAR* p = host + size_t(i) * 6;
        Store(p, _mm_or_si128(_mm_shuffle_epi8(l, lowL), _mm_shuffle_epi8(r, lowR)));
        Store(p + 8, _mm_or_si128(_mm_shuffle_epi8(l, highL), _mm_shuffle_epi8(r, highR)));
    }
    return i;
}

// The same shuffles on 256-bit registers (AVX2): each 128-bit lane
// takes 4 frames, so a step is 8 frames.
#define ZX_AVX2 __attribute__((target("avx2")))

ZX_AVX2 inline __m256i Lanes(const UCHAR* low, const UCHAR* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load(low)), Load(high), 1);
}

ZX_AVX2 ULONG PlayS24Avx2(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    const __m256i leftA = _mm256_broadcastsi128_si256(Bytes(0, 1, 2, Z, 6, 7, 8, Z, 12, 13, 14, Z, Z, Z, Z, Z));
    const __m256i leftB = _mm256_broadcastsi128_si256(Bytes(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 10, 11, 12, Z));
    const __m256i rightA = _mm256_broadcastsi128_si256(Bytes(3, 4, 5, Z, 9, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z, Z));
    const __m256i rightB = _mm256_broadcastsi128_si256(Bytes(Z, Z, Z, Z, Z, Z, Z, Z, 7, 8, 9, Z, 13, 14, 15, Z));
    ULONG i = 0;
    for (; i + 8 <= frames; i += 8) {
        const UCHAR* p = host + size_t(i) * 6;
        const __m256i a = Lanes(p, p + 24), b = Lanes(p + 8, p + 32);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + i),
                            _mm256_or_si256(_mm256_shuffle_epi8(a, leftA), _mm256_shuffle_epi8(b, leftB)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + i),
                            _mm256_or_si256(_mm256_shuffle_epi8(a, rightA), _mm256_shuffle_epi8(b, rightB)));
    }
    _mm256_zeroupper();  // the SSE rest and the callers run without a transition
    return i + PlayS24Shuffle(host + size_t(i) * 6, left + i, right + i, frames - i);
}

ZX_AVX2 ULONG RecordS24Avx2(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    const __m256i lowL = _mm256_broadcastsi128_si256(Bytes(0, 1, 2, Z, Z, Z, 4, 5, 6, Z, Z, Z, 8, 9, 10, Z));
    const __m256i lowR = _mm256_broadcastsi128_si256(Bytes(Z, Z, Z, 0, 1, 2, Z, Z, Z, 4, 5, 6, Z, Z, Z, 8));
    const __m256i highL = _mm256_broadcastsi128_si256(Bytes(6, Z, Z, Z, 8, 9, 10, Z, Z, Z, 12, 13, 14, Z, Z, Z));
    const __m256i highR = _mm256_broadcastsi128_si256(Bytes(Z, 4, 5, 6, Z, Z, Z, 8, 9, 10, Z, Z, Z, 12, 13, 14));
    ULONG i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + i));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + i));
        const __m256i low = _mm256_or_si256(_mm256_shuffle_epi8(l, lowL), _mm256_shuffle_epi8(r, lowR));
        const __m256i high = _mm256_or_si256(_mm256_shuffle_epi8(l, highL), _mm256_shuffle_epi8(r, highR));
        UCHAR* p = host + size_t(i) * 6;
        Store(p, _mm256_castsi256_si128(low));
        Store(p + 8, _mm256_castsi256_si128(high));
        Store(p + 24, _mm256_extracti128_si256(low, 1));
        Store(p + 32, _mm256_extracti128_si256(high, 1));
    }
    _mm256_zeroupper();  // the SSE rest and the callers run without a transition
    return i + RecordS24Shuffle(left + i, right + i, host + size_t(i) * 6, frames - i);
}

ZX_AVX2 inline __m256i Load8(const ULONG* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
ZX_AVX2 inline void Store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

ZX_AVX2 ULONG PlayS32Avx2(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);  // [L0..L3 R0..R3]
    ULONG i = 0;
    for (; i + 8 <= frames; i += 8) {
        const UCHAR* p = host + size_t(i) * 8;
        const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), split);
        const __m256i b =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), split);
        Store32(left + i, _mm256_srai_epi32(_mm256_permute2x128_si256(a, b, 0x20), 8));
        Store32(right + i, _mm256_srai_epi32(_mm256_permute2x128_si256(a, b, 0x31), 8));
    }
    _mm256_zeroupper();  // the SSE rest and the callers run without a transition
    return i + PlayS32Sse2(host + size_t(i) * 8, left + i, right + i, frames - i);
}

ZX_AVX2 ULONG RecordS32Avx2(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    ULONG i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i l = _mm256_slli_epi32(Load8(left + i), 8), r = _mm256_slli_epi32(Load8(right + i), 8);
        // [L0 R0 L1 R1 | L4 R4 L5 R5] and [L2 R2 L3 R3 | L6 R6 L7 R7].
        const __m256i a = _mm256_unpacklo_epi32(l, r), b = _mm256_unpackhi_epi32(l, r);
        UCHAR* p = host + size_t(i) * 8;
        Store32(p, _mm256_permute2x128_si256(a, b, 0x20));
        Store32(p + 32, _mm256_permute2x128_si256(a, b, 0x31));
    }
    _mm256_zeroupper();  // the SSE rest and the callers run without a transition
    return i + RecordS32Sse2(left + i, right + i, host + size_t(i) * 8, frames - i);
}

// Eight 8-bit samples, one a lane: ((w >> 16) - 128) & 0xFF is
// ((w >> 16) & 0xFF) ^ 0x80.
ZX_AVX2 inline __m256i U8Samples(const ULONG* p) {
    return _mm256_xor_si256(_mm256_srli_epi32(_mm256_slli_epi32(Load8(p), 8), 24), _mm256_set1_epi32(0x80));
}

ZX_AVX2 ULONG RecordU8Avx2(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
    // A frame is the 16-bit L | R << 8.
    const auto sample = U8Samples;
    ULONG i = 0;
    for (; i + 16 <= frames; i += 16) {
        const __m256i f0 = _mm256_or_si256(sample(left + i), _mm256_slli_epi32(sample(right + i), 8));
        const __m256i f1 = _mm256_or_si256(sample(left + i + 8), _mm256_slli_epi32(sample(right + i + 8), 8));
        // Packed per lane: [f0 0..3, f1 0..3 | f0 4..7, f1 4..7]; then in order.
        Store32(host + size_t(i) * 2, _mm256_permute4x64_epi64(_mm256_packus_epi32(f0, f1), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    _mm256_zeroupper();  // the SSE rest and the callers run without a transition
    return i + RecordU8Sse2(left + i, right + i, host + size_t(i) * 2, frames - i);
}

// The widest byte shuffle the processor has.
enum class Shuffle { kNone, kSsse3, kAvx2 };
Shuffle ShuffleLevel() {
    static const Shuffle level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Shuffle::kAvx2;
        return __builtin_cpu_supports("ssse3") ? Shuffle::kSsse3 : Shuffle::kNone;
    }();
    return level;
}
#endif

#ifdef ZX_CONVERT_SSE2
template <>
ULONG PlayVector<S24>(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
#ifdef ZX_CONVERT_SSSE3
    switch (ShuffleLevel()) {
        case Shuffle::kAvx2: return PlayS24Avx2(host, left, right, frames);
        case Shuffle::kSsse3: return PlayS24Shuffle(host, left, right, frames);
        case Shuffle::kNone: break;
    }
#endif
    return PlayS24Sse2(host, left, right, frames);
}

template <>
ULONG PlayVector<S32>(const UCHAR* host, ULONG* left, ULONG* right, ULONG frames) {
#ifdef ZX_CONVERT_SSSE3
    if (ShuffleLevel() == Shuffle::kAvx2) return PlayS32Avx2(host, left, right, frames);
#endif
    return PlayS32Sse2(host, left, right, frames);
}

template <>
ULONG RecordVector<U8>(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
#ifdef ZX_CONVERT_SSSE3
    if (ShuffleLevel() == Shuffle::kAvx2) return RecordU8Avx2(left, right, host, frames);
#endif
    return RecordU8Sse2(left, right, host, frames);
}

template <>
ULONG RecordVector<S32>(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
#ifdef ZX_CONVERT_SSSE3
    if (ShuffleLevel() == Shuffle::kAvx2) return RecordS32Avx2(left, right, host, frames);
#endif
    return RecordS32Sse2(left, right, host, frames);
}

template <>
ULONG RecordVector<S24>(const ULONG* left, const ULONG* right, UCHAR* host, ULONG frames) {
#ifdef ZX_CONVERT_SSSE3
    switch (ShuffleLevel()) {
        case Shuffle::kAvx2: return RecordS24Avx2(left, right, host, frames);
        case Shuffle::kSsse3: return RecordS24Shuffle(left, right, host, frames);
        case Shuffle::kNone: break;
    }
#endif
    return RecordS24Sse2(left, right, host, frames);
}
#endif

template <class F>
void PlayPacked(const UCHAR* __restrict host, ULONG* __restrict left, ULONG* __restrict right, ULONG frames) {
    for (ULONG i = PlayVector<F>(host, left, right, frames); i < frames; ++i) {
        left[i] = F::ToCard(host + size_t(i) * 2 * F::kBytes);
        right[i] = F::ToCard(host + size_t(i) * 2 * F::kBytes + F::kBytes);
    }
}

template <class F>
void RecordPacked(const ULONG* __restrict left, const ULONG* __restrict right, UCHAR* __restrict host, ULONG frames) {
    for (ULONG i = RecordVector<F>(left, right, host, frames); i < frames; ++i) {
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

namespace {

void Reverse(ULONG* first, ULONG* last) {
    while (first < last && first < --last) {
        const ULONG t = *first;
        *first++ = *last;
        *last = t;
    }
}

}  // namespace

void RotateFrames(const CARD_RING& ring, ULONG frames) {
    if (!ring.Length || !ring.Start || frames % ring.Length == 0) return;
    const ULONG k = frames % ring.Length;
    for (ULONG region = 0; region < 2; ++region) {
        ULONG* w = Words(ring.Start) + size_t(region) * ring.Length;
        // Right by k: reverse the whole, then both parts.
        Reverse(w, w + ring.Length);
        Reverse(w, w + k);
        Reverse(w + k, w + ring.Length);
    }
}
