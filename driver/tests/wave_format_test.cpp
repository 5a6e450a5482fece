// Wave stream formats: the checks that run before any division, the pins'
// intersection (rate narrowing, containers, output sizes) and the 64-bit
// position arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ports/wave_format.h"

namespace {

// A KSDATAFORMAT with its WAVEFORMATEXTENSIBLE, as a client sends it.
struct WaveFormatBuffer {
    // FormatSize in this header is what declares how many bytes follow it, so a test can shorten
    // the format by changing that one field while the storage stays whole.
    KSDATAFORMAT header;
    WAVEFORMATEXTENSIBLE wave;
};
// 64 bytes of header plus 40 of WAVEFORMATEXTENSIBLE make 0x68. Padding between the two would
// shift the wave part away from where a reader of the packed layout looks for it.
static_assert(sizeof(WaveFormatBuffer) == 0x68);

// Gives a consistent format that a test then spoils in one place. Extensible(2, 48000, 32, 24) has
// a block align of 2 * 32 / 8 = 8 and 384000 bytes per second.
WaveFormatBuffer Extensible(USHORT channels, ULONG rate, USHORT bits, USHORT valid) {
    WaveFormatBuffer f{};
    // The 0u makes the sum unsigned: the USHORT operands promote to int, which would be a
    // narrowing conversion inside the braces.
    f.header = {sizeof f, 0, 0u + channels * bits / 8, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // The trailing 22 is cbSize, the bytes that follow the 18-byte WAVEFORMATEX: 40 - 18.
    f.wave.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * channels * bits / 8,
                     USHORT(channels * bits / 8), bits, 22};
    f.wave.Samples.wValidBitsPerSample = valid;
    // Front left and front right, whatever the channel count asked for.
    f.wave.dwChannelMask = 3;
    f.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

TEST(WaveFormat, ChecksRefuseWhatCannotBeDividedOrDoesNotFit) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*mutate)(WaveFormatBuffer&);
        bool ok;
    };
    // Each refused row changes one field of the accepted first row. A block align of 6, for
    // example, contradicts 2 channels of 4 bytes, and a size of 70 ends 6 bytes into the wave
    // format.
    const Case cases[] = {
        {"48 kHz 24-in-32 stereo", [](WaveFormatBuffer&) {}, true},
        {"no channels", [](WaveFormatBuffer& f) { f.wave.Format.nChannels = 0; }, false},
        {"three channels on a stereo pin", [](WaveFormatBuffer& f) { f.wave.Format.nChannels = 3; }, false},
        {"block align not channels x container", [](WaveFormatBuffer& f) { f.wave.Format.nBlockAlign = 6; }, false},
        {"block align 0", [](WaveFormatBuffer& f) { f.wave.Format.nBlockAlign = 0; }, false},
        {"rate 0", [](WaveFormatBuffer& f) { f.wave.Format.nSamplesPerSec = 0; }, false},
        {"bits not whole bytes", [](WaveFormatBuffer& f) { f.wave.Format.wBitsPerSample = 20; }, false},
        {"valid bits above the container", [](WaveFormatBuffer& f) { f.wave.Samples.wValidBitsPerSample = 33; }, false},
        {"size short of the extensible part", [](WaveFormatBuffer& f) { f.header.FormatSize = 64 + 18; }, false},
        {"size short of the wave format", [](WaveFormatBuffer& f) { f.header.FormatSize = 70; }, false},
        {"extension size too small", [](WaveFormatBuffer& f) { f.wave.Format.cbSize = 10; }, false},
        {"not audio", [](WaveFormatBuffer& f) { f.header.MajorFormat = KSDATAFORMAT_TYPE_MUSIC; }, false},
        {"analog subtype", [](WaveFormatBuffer& f) { f.header.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }, false},
        {"no specifier", [](WaveFormatBuffer& f) { f.header.Specifier = KSDATAFORMAT_SPECIFIER_NONE; }, false},
        {"plain WAVEFORMATEX 16 bit", [](WaveFormatBuffer& f) {
             // The same 82 bytes are refused above under the extensible tag. Here the base
             // format's 24 valid bits still lie in the buffer just past the declared end; read
             // against this 16-bit container they would be too many.
             f.header.FormatSize = 64 + 18;
             f.wave.Format = {WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
         }, true},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that one row's change does not carry over into the next.
        WaveFormatBuffer f = Extensible(2, 48000, 32, 24);
        c.mutate(f);
        WAVE_STREAM_FORMAT out{};
        // Compares success or failure alone, so the table does not fix which error status a
        // refusal returns.
        EXPECT_EQ(NT_SUCCESS(CheckWaveFormat(&f.header, 2, &out)), c.ok) << c.what;
    }
    WaveFormatBuffer f = Extensible(2, 48000, 32, 24);
    WAVE_STREAM_FORMAT out{};
    ASSERT_EQ(CheckWaveFormat(&f.header, 2, &out), STATUS_SUCCESS);
    const PAIR_FORMAT p = PairFormatOf(out);
    EXPECT_EQ(p.Tag, kFormatTagPcm);
    EXPECT_EQ(p.Channels, 2u);
    // The pair's sample width comes from the valid bits, while the bytes per sample below come
    // from the 32-bit container.
    EXPECT_EQ(p.BitsPerSample, 24u);
    EXPECT_EQ(p.BytesPerSample, 4u);
    EXPECT_EQ(p.Rate, 48000u);
    EXPECT_EQ(CyclicBufferBytes(out.BlockAlign, out.Rate), 23040u) << "60 ms of 2880 frames x 8 bytes";
}

// Serves for both sides of an intersection, client and pin. The subtype is PCM and FormatSize
// covers the full audio range; a test that needs another kind overwrites them afterwards.
KSDATARANGE_AUDIO Range(const GUID& specifier, ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate,
                        ULONG maxRate) {
    KSDATARANGE_AUDIO r{};
    r.DataRange = {sizeof r, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier};
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

TEST(WaveFormat, IntersectionNarrowsRateBitsAndChannels) {
    struct Case {
        const char* what;
        ULONG clientMinRate, clientMaxRate, clientMinBits, clientMaxBits, clientChannels;
        ULONG pinMinRate, pinMaxRate;
        NTSTATUS status;
        // The container is in bytes and valid is in bits. Rows that expect no match hold zeros
        // here, which are not compared.
        ULONG rate, container, valid, channels;
    };
    // The highest common rate is expected: 44100..48000 against 32000..44100 leaves 44100. A bit
    // range reaching 24 or more gives 24 valid bits in 4 bytes, even where both sides allow 32.
    // Channels are the smaller count, so 8 against 2 gives 2.
    const Case cases[] = {
        {"44.1..48 kHz on a wide pin", 44100, 48000, 8, 32, 2, 32000, 192000, STATUS_SUCCESS, 48000, 4, 24, 2},
        {"44.1..48 kHz on a pin up to 44.1", 44100, 48000, 8, 32, 2, 32000, 44100, STATUS_SUCCESS, 44100, 4, 24, 2},
        {"24 bits", 8000, 48000, 8, 24, 2, 32000, 192000, STATUS_SUCCESS, 48000, 4, 24, 2},
        {"16 bits", 8000, 48000, 8, 16, 2, 32000, 192000, STATUS_SUCCESS, 48000, 2, 16, 2},
        {"8 bits", 8000, 48000, 8, 8, 2, 32000, 192000, STATUS_SUCCESS, 48000, 1, 8, 2},
        {"mono client", 8000, 48000, 8, 16, 1, 32000, 192000, STATUS_SUCCESS, 48000, 2, 16, 1},
        {"8 client channels on a stereo pin", 8000, 48000, 8, 16, 8, 32000, 192000, STATUS_SUCCESS, 48000, 2, 16, 2},
        {"pin entirely below the client", 96000, 192000, 8, 32, 2, 32000, 48000, STATUS_NO_MATCH, 0, 0, 0, 0},
        {"client entirely below the pin", 8000, 22050, 8, 32, 2, 32000, 48000, STATUS_NO_MATCH, 0, 0, 0, 0},
        {"client bits below the pin's", 8000, 48000, 4, 6, 2, 32000, 192000, STATUS_NO_MATCH, 0, 0, 0, 0},
        {"no client channels", 8000, 48000, 8, 32, 0, 32000, 192000, STATUS_NO_MATCH, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        KSDATARANGE_AUDIO client = Range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, c.clientChannels, c.clientMinBits,
                                         c.clientMaxBits, c.clientMinRate, c.clientMaxRate);
        KSDATARANGE_AUDIO pin = Range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 8, 32, c.pinMinRate, c.pinMaxRate);
        WAVE_PIN_LIMITS limits{2, c.pinMinRate, c.pinMaxRate, 0, FALSE};
        WaveFormatBuffer out{};
        ULONG size = 0;
        ASSERT_EQ(IntersectWaveRange(&client.DataRange, &pin.DataRange, limits, sizeof out, &out, &size), c.status)
            << c.what;
        if (c.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(size, 0x68u) << c.what;
        EXPECT_EQ(out.header.FormatSize, 0x68u) << c.what;
        EXPECT_EQ(out.wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE) << c.what;
        EXPECT_EQ(out.wave.Format.nSamplesPerSec, c.rate) << c.what;
        EXPECT_EQ(out.wave.Format.nChannels, c.channels) << c.what;
        EXPECT_EQ(out.wave.Format.wBitsPerSample, c.container * 8) << c.what;
        EXPECT_EQ(out.wave.Samples.wValidBitsPerSample, c.valid) << c.what;
        EXPECT_EQ(out.wave.Format.nBlockAlign, c.channels * c.container) << c.what;
        EXPECT_EQ(out.header.SampleSize, c.channels * c.container) << c.what;
        EXPECT_EQ(out.wave.Format.nAvgBytesPerSec, c.channels * c.container * c.rate) << c.what;
        // Mono is placed on the front center speaker (4), stereo on front left and right (1 + 2).
        EXPECT_EQ(out.wave.dwChannelMask, c.channels == 1 ? 4u : 3u) << c.what;
        // What the intersection gives is a format the stream accepts.
        WAVE_STREAM_FORMAT checked{};
        // The limit stays at 2 for the mono row too, so fewer channels than the pin has must pass.
        EXPECT_EQ(CheckWaveFormat(&out.header, 2, &checked), STATUS_SUCCESS) << c.what;
    }
}

TEST(WaveFormat, IntersectionSizesBySpecifierAndBuffer) {
    const UCHAR kGuard = 0xA5;
    struct Case {
        const GUID* specifier;
        const GUID* subtype;
        // The buffer size the caller claims, which is separate from the real allocation below.
        ULONG output;
        NTSTATUS status;
        ULONG size;
    };
    // Output size 0 is a size query: it returns the overflow status together with the size needed.
    // One byte short, 0x67, is an error but still reports 0x68. The DirectSound layout puts 8
    // bytes between header and wave format, 64 + 8 + 40 = 0x70, and the specifier NONE needs the
    // 64-byte header alone.
    const Case cases[] = {
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_PCM, 0, STATUS_BUFFER_OVERFLOW, 0x68},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_PCM, 0x67, STATUS_BUFFER_TOO_SMALL, 0x68},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_PCM, 0x68, STATUS_SUCCESS, 0x68},
        {&KSDATAFORMAT_SPECIFIER_DSOUND, &KSDATAFORMAT_SUBTYPE_PCM, 0, STATUS_BUFFER_OVERFLOW, 0x70},
        {&KSDATAFORMAT_SPECIFIER_DSOUND, &KSDATAFORMAT_SUBTYPE_PCM, 0x100, STATUS_SUCCESS, 0x70},
        {&KSDATAFORMAT_SPECIFIER_NONE, &KSDATAFORMAT_SUBTYPE_ANALOG, 0x40, STATUS_SUCCESS, 0x40},
        {&KSDATAFORMAT_TYPE_MUSIC, &KSDATAFORMAT_SUBTYPE_PCM, 0x100, STATUS_NO_MATCH, 0},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_ANALOG, 0x100, STATUS_NO_MATCH, 0},
    };
    for (const Case& c : cases) {
        KSDATARANGE_AUDIO client = Range(*c.specifier, 2, 8, 32, 44100, 48000);
        // Changed on the client alone. In the last row the pin therefore stays PCM and the
        // subtypes differ.
        client.DataRange.SubFormat = *c.subtype;
        KSDATARANGE_AUDIO pin = Range(*c.specifier, 2, 8, 32, 32000, 192000);
        // The analog row is meant to match, so the pin becomes analog too, and both ranges shrink
        // to a bare KSDATARANGE without the audio limits.
        if (*c.subtype == KSDATAFORMAT_SUBTYPE_ANALOG && *c.specifier == KSDATAFORMAT_SPECIFIER_NONE) {
            client.DataRange.FormatSize = pin.DataRange.FormatSize = sizeof(KSDATARANGE);
            pin.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        }
        // 16 bytes more than the largest claimed size, so a write past the claim lands on guard
        // bytes inside the vector.
        std::vector<UCHAR> out(0x100 + 16, kGuard);
        ULONG size = 0;
        EXPECT_EQ(IntersectWaveRange(&client.DataRange, &pin.DataRange, {2, 32000, 192000, 0, FALSE}, c.output,
                                     out.data(), &size),
                  c.status);
        if (c.status != STATUS_NO_MATCH) {
            EXPECT_EQ(size, c.size);
        }
        // A refused call must leave the buffer untouched, and a successful one may write the
        // reported size and no more, even when 0x100 bytes were offered.
        const size_t written = c.status == STATUS_SUCCESS ? c.size : 0;
        for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << "byte " << i << " size " << c.size;
        if (c.status == STATUS_SUCCESS && c.size == 0x70) {
            KSDATAFORMAT h;
            std::memcpy(&h, out.data(), sizeof h);
            EXPECT_EQ(h.FormatSize, 0x70u);
            for (size_t i = 64; i < 72; ++i) EXPECT_EQ(out[i], 0) << "flags and control";
            WAVEFORMATEXTENSIBLE w;
            // The wave format starts at 72, after the 64-byte header and the 8 bytes checked
            // above.
            std::memcpy(&w, out.data() + 72, sizeof w);
            EXPECT_EQ(w.Format.nSamplesPerSec, 48000u);
        }
    }
}

// The last two limits are the clock's rate and the switch that prefers it. Without the preference
// the highest common rate would be 96000, so 44100 shows that the clock decided.
TEST(WaveFormat, BeforeVistaTheClockRateWinsWhereBothRangesAllowIt) {
    KSDATARANGE_AUDIO client = Range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 8, 32, 8000, 96000);
    KSDATARANGE_AUDIO pin = Range(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 8, 32, 2400, 212000);
    WaveFormatBuffer out{};
    ULONG size = 0;
    ASSERT_EQ(IntersectWaveRange(&client.DataRange, &pin.DataRange, {2, 32000, 192000, 44100, TRUE}, sizeof out, &out,
                                 &size),
              STATUS_SUCCESS);
    EXPECT_EQ(out.wave.Format.nSamplesPerSec, 44100u);
    // 176400 lies within the pin's range and its limits but above the client's 96000, so the
    // choice falls back to the highest common rate.
    ASSERT_EQ(IntersectWaveRange(&client.DataRange, &pin.DataRange, {2, 32000, 192000, 176400, TRUE}, sizeof out, &out,
                                 &size),
              STATUS_SUCCESS);
    EXPECT_EQ(out.wave.Format.nSamplesPerSec, 96000u) << "the clock's rate is beyond the client's range";
}

TEST(WaveFormat, PositionsAreExactOverLongRuns) {
    // One hour of 48 kHz 24-in-32 stereo: exactly 3600 s, no drift.
    const ULONGLONG hour = 48000ull * 8 * 3600;
    // Time is in units of 100 ns, so 3600 s is 3600 * 10^7, which no longer fits in 32 bits.
    EXPECT_EQ(BytesToTime(hour, 8, 48000), 36000000000ull);
    // 44.1 kHz does not divide 10^7: the frame-wise product would drift.
    EXPECT_EQ(BytesToTime(44100ull * 4 * 3600, 4, 44100), 36000000000ull);
    // One frame lasts 226.76 units and is rounded down. Adding up 226 per frame would leave the
    // hour above about 12 s short.
    EXPECT_EQ(BytesToTime(4, 4, 44100), 226u);
    // A block align of 0 gives time 0 instead of a division by zero.
    EXPECT_EQ(BytesToTime(100, 0, 48000), 0u);
    // 10 ms at 48 kHz is 480 frames of 8 bytes.
    EXPECT_EQ(NotificationBytes(8, 48000, 10), 3840u);
    // 128 * 192000 * 1000 is 24576000000 before the division by 1000, beyond 32 bits, although the
    // result fits.
    EXPECT_EQ(NotificationBytes(128, 192000, 1000), 24576000u) << "64-bit product";
    // 8-bit PCM is unsigned with its midpoint at 0x80; wider samples are signed and rest at zero.
    EXPECT_EQ(SilenceByte(8), 0x80);
    EXPECT_EQ(SilenceByte(16), 0x00);
}

}  // namespace
