// The block transfer's sample converters: exact card words for known host
// samples and back, per width; channel order, host strides of
// multichannel frames, wrapping at the card buffer's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dma/sample_convert.h"

namespace {

struct Sample {
    std::vector<UCHAR> host;  // one little-endian host sample
    ULONG card;
};

struct FormatCase {
    const char* label;
    ULONG bytes;
    std::vector<Sample> play;    // host sample -> card word
    std::vector<Sample> record;  // card word -> host sample
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

const FormatCase kFormats[] = {
    {"8-bit unsigned",
     1,
     {{{0x80}, 0x01000000}, {{0x00}, 0x00800000}, {{0xFF}, 0x017F0000}, {{0x01}, 0x00810000}, {{0x7F}, 0x00FF0000}},
     {{{0x80}, 0x00000000},
      {{0x00}, 0x00800000},
      {{0xFF}, 0x007F0000},
      {{0x92}, 0x00123456},
      {{0x00}, 0xFF800000},  // a sign-extended word gives the same sample
      {{0x80}, 0x0000FFFF}}},
    {"16-bit",
     2,
     {{{0x00, 0x00}, 0x00000000},
      {{0x01, 0x00}, 0x00000100},
      {{0xFF, 0x7F}, 0x007FFF00},
      {{0x00, 0x80}, 0xFF800000},
      {{0xFF, 0xFF}, 0xFFFFFF00},
      {{0x34, 0x12}, 0x00123400}},
     {{{0x34, 0x12}, 0x00123456},
      {{0x00, 0x80}, 0xFF800000},
      {{0x00, 0x80}, 0x00800000},
      {{0xFF, 0x7F}, 0x007FFFFF},
      {{0x00, 0x00}, 0x000000FF},
      {{0xFF, 0xFF}, 0xFFFFFF00}}},
    {"24-bit packed",
     3,
     {{{0x56, 0x34, 0x12}, 0x00123456},
      {{0xFF, 0xFF, 0xFF}, 0x00FFFFFF},
      {{0x00, 0x00, 0x80}, 0x00800000},
      {{0x01, 0x00, 0x00}, 0x00000001}},
     {{{0x56, 0x34, 0x12}, 0xAB123456}, {{0x00, 0x00, 0x80}, 0x00800000}, {{0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}}},
    {"32-bit",
     4,
     {{{0x78, 0x56, 0x34, 0x12}, 0x00123456},
      {{0xFF, 0x00, 0x00, 0x80}, 0xFF800000},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {{0xFF, 0x00, 0x00, 0x00}, 0x00000000},
      {{0x00, 0xFF, 0xFF, 0x7F}, 0x007FFFFF}},
     {{{0x00, 0x56, 0x34, 0x12}, 0x00123456},
      {{0x00, 0x00, 0x00, 0x80}, 0x00800000},
      {{0x00, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {{0x00, 0x00, 0x00, 0x00}, 0xFF000000}}},
};

class SampleFormat : public ::testing::TestWithParam<FormatCase> {};

// Host frames of `channels` samples; the pair's samples at `offset`
// samples into each frame; every other byte is a guard value.
struct HostFrames {
    ULONG bytes, channels, offset;
    std::vector<UCHAR> data;
    HostFrames(ULONG b, ULONG ch, ULONG off, ULONG frames) : bytes(b), channels(ch), offset(off) {
        data.assign(size_t(frames) * b * ch, 0xEE);
    }
    ULONG stride() const { return bytes * channels; }
    UCHAR* pair() { return data.data() + offset * bytes; }
    UCHAR* at(ULONG frame, ULONG channel) { return pair() + size_t(frame) * stride() + channel * bytes; }
};

// Left carries the table in order, right in reverse, so a swap of the
// channels or a step of the wrong width shows.
TEST_P(SampleFormat, PlaysTheTableIntoBothRegions) {
    const FormatCase& c = GetParam();
    const SAMPLE_CONVERTER* cv = SampleConverterFor(c.bytes);
    ASSERT_NE(cv, nullptr);
    ASSERT_EQ(cv->BytesPerSample, c.bytes);
    const auto n = static_cast<ULONG>(c.play.size());
    for (const ULONG channels : {2u, 6u}) {
        SCOPED_TRACE(channels);
        HostFrames host(c.bytes, channels, channels == 2 ? 0 : 2, n);
        for (ULONG i = 0; i < n; ++i) {
            std::memcpy(host.at(i, 0), c.play[i].host.data(), c.bytes);
            std::memcpy(host.at(i, 1), c.play[n - 1 - i].host.data(), c.bytes);
        }
        std::vector<ULONG> card(2 * n, 0xDEADBEEF);
        PlayFrames(cv, host.pair(), host.stride(), CARD_RING{card.data(), n}, 0, n);
        for (ULONG i = 0; i < n; ++i) {
            EXPECT_EQ(card[i], c.play[i].card) << "left " << i;
            EXPECT_EQ(card[n + i], c.play[n - 1 - i].card) << "right " << i;
        }
    }
}

TEST_P(SampleFormat, RecordsTheTableFromBothRegions) {
    const FormatCase& c = GetParam();
    const SAMPLE_CONVERTER* cv = SampleConverterFor(c.bytes);
    ASSERT_NE(cv, nullptr);
    const auto n = static_cast<ULONG>(c.record.size());
    std::vector<ULONG> card(2 * n);
    for (ULONG i = 0; i < n; ++i) {
        card[i] = c.record[i].card;
        card[n + i] = c.record[n - 1 - i].card;
    }
    for (const ULONG channels : {2u, 6u}) {
        SCOPED_TRACE(channels);
        const ULONG offset = channels == 2 ? 0 : 4;
        HostFrames host(c.bytes, channels, offset, n);
        RecordFrames(cv, CARD_RING{card.data(), n}, 0, host.pair(), host.stride(), n);
        for (ULONG i = 0; i < n; ++i) {
            EXPECT_EQ(std::vector<UCHAR>(host.at(i, 0), host.at(i, 0) + c.bytes), c.record[i].host) << "left " << i;
            EXPECT_EQ(std::vector<UCHAR>(host.at(i, 1), host.at(i, 1) + c.bytes), c.record[n - 1 - i].host)
                << "right " << i;
        }
        // The other channels of a multichannel frame are left alone.
        for (ULONG f = 0; f < n; ++f)
            for (ULONG ch = 0; ch < channels; ++ch) {
                if (ch == offset || ch == offset + 1) continue;
                const UCHAR* s = host.data.data() + size_t(f) * host.stride() + ch * c.bytes;
                for (ULONG b = 0; b < c.bytes; ++b) EXPECT_EQ(s[b], 0xEE) << "frame " << f << " channel " << ch;
            }
    }
}

// A card word made from a host sample records back to the same sample,
// for every 8- and 16-bit value and a spread of 24- and 32-bit ones (the
// low 8 bits of a 32-bit sample do not reach the card).
TEST_P(SampleFormat, RoundTripsThroughTheCard) {
    const FormatCase& c = GetParam();
    const SAMPLE_CONVERTER* cv = SampleConverterFor(c.bytes);
    ASSERT_NE(cv, nullptr);
    constexpr ULONG kFrames = 65536;
    std::vector<UCHAR> in(size_t(kFrames) * 2 * c.bytes), out(in.size());
    uint32_t x = 0x12345678;
    for (ULONG i = 0; i < kFrames; ++i) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            x = x * 1664525u + 1013904223u;
            uint32_t v = c.bytes <= 2 ? (ch ? ~i : i) : x;
            if (c.bytes == 4) v &= 0xFFFFFF00u;
            std::memcpy(&in[(size_t(i) * 2 + ch) * c.bytes], &v, c.bytes);
        }
    }
    std::vector<ULONG> card(2 * kFrames);
    PlayFrames(cv, in.data(), 2 * c.bytes, CARD_RING{card.data(), kFrames}, 0, kFrames);
    RecordFrames(cv, CARD_RING{card.data(), kFrames}, 0, out.data(), 2 * c.bytes, kFrames);
    EXPECT_EQ(out, in);
}

// Packed stereo frames take the vector loops, frames of more channels the
// per-sample ones the tables pin down: both give the same words and
// samples, for runs that end on and off a vector step.
TEST_P(SampleFormat, PackedFramesConvertAsWiderFramesDo) {
    const FormatCase& c = GetParam();
    const SAMPLE_CONVERTER* cv = SampleConverterFor(c.bytes);
    ASSERT_NE(cv, nullptr);
    uint32_t x = 0xC0FFEE;
    for (const ULONG frames : {1u, 4u, 5u, 8u, 13u, 999u}) {
        SCOPED_TRACE(frames);
        HostFrames packed(c.bytes, 2, 0, frames), wide(c.bytes, 3, 0, frames);
        for (ULONG f = 0; f < frames; ++f)
            for (ULONG ch = 0; ch < 2; ++ch)
                for (ULONG b = 0; b < c.bytes; ++b) {
                    x = x * 1664525u + 1013904223u;
                    *(packed.at(f, ch) + b) = *(wide.at(f, ch) + b) = static_cast<UCHAR>(x >> 24);
                }
        std::vector<ULONG> fromPacked(2 * frames), fromWide(2 * frames);
        PlayFrames(cv, packed.pair(), packed.stride(), CARD_RING{fromPacked.data(), frames}, 0, frames);
        PlayFrames(cv, wide.pair(), wide.stride(), CARD_RING{fromWide.data(), frames}, 0, frames);
        EXPECT_EQ(fromPacked, fromWide);
        for (ULONG& w : fromWide) {
            x = x * 1664525u + 1013904223u;
            w = x;
        }
        HostFrames back(c.bytes, 2, 0, frames), backWide(c.bytes, 3, 0, frames);
        RecordFrames(cv, CARD_RING{fromWide.data(), frames}, 0, back.pair(), back.stride(), frames);
        RecordFrames(cv, CARD_RING{fromWide.data(), frames}, 0, backWide.pair(), backWide.stride(), frames);
        for (ULONG f = 0; f < frames; ++f)
            for (ULONG ch = 0; ch < 2; ++ch)
                ASSERT_EQ(std::memcmp(back.at(f, ch), backWide.at(f, ch), c.bytes), 0) << f << " " << ch;
    }
}

// The packed loops against the wide ones where a vector step can go wrong:
// host frames at every byte alignment, runs split by the ring's end at an
// odd length, and nothing read into or written over the guard bytes
// around the host frames or the ring words the run does not reach.
TEST_P(SampleFormat, PackedFramesAtAnyAlignmentAcrossTheRingEndMatchTheWidePath) {
    const FormatCase& c = GetParam();
    const SAMPLE_CONVERTER* cv = SampleConverterFor(c.bytes);
    ASSERT_NE(cv, nullptr);
    constexpr ULONG kLength = 37, kGuard = 32;
    uint32_t x = 0xBADC0DE;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (const ULONG align : {0u, 1u, 2u, 3u, 5u})
        for (const auto& [position, frames] : {std::pair{30u, 20u}, std::pair{33u, 37u}, std::pair{0u, 36u}}) {
            SCOPED_TRACE(testing::Message() << "align " << align << " position " << position << " frames " << frames);
            const size_t bytes = size_t(frames) * 2 * c.bytes;
            std::vector<UCHAR> buffer(kGuard + align + bytes + kGuard, 0xA5);
            UCHAR* packed = buffer.data() + kGuard + align;
            HostFrames wide(c.bytes, 3, 0, frames);
            for (ULONG f = 0; f < frames; ++f)
                for (ULONG ch = 0; ch < 2; ++ch)
                    for (ULONG b = 0; b < c.bytes; ++b)
                        packed[(size_t(f) * 2 + ch) * c.bytes + b] = *(wide.at(f, ch) + b) =
                            static_cast<UCHAR>(next() >> 24);
            std::vector<ULONG> fromPacked(2 * kLength, 0xDEADBEEF), fromWide(fromPacked);
            PlayFrames(cv, packed, 2 * c.bytes, CARD_RING{fromPacked.data(), kLength}, position, frames);
            PlayFrames(cv, wide.pair(), wide.stride(), CARD_RING{fromWide.data(), kLength}, position, frames);
            EXPECT_EQ(fromPacked, fromWide);

            std::vector<ULONG> card(2 * kLength);
            for (ULONG& w : card) w = next();
            std::fill(buffer.begin(), buffer.end(), 0xA5);
            RecordFrames(cv, CARD_RING{card.data(), kLength}, position, packed, 2 * c.bytes, frames);
            RecordFrames(cv, CARD_RING{card.data(), kLength}, position, wide.pair(), wide.stride(), frames);
            for (ULONG f = 0; f < frames; ++f)
                for (ULONG ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(std::memcmp(packed + (size_t(f) * 2 + ch) * c.bytes, wide.at(f, ch), c.bytes), 0)
                        << f << " " << ch;
            for (size_t i = 0; i < kGuard + align; ++i) ASSERT_EQ(buffer[i], 0xA5) << "before, byte " << i;
            for (size_t i = kGuard + align + bytes; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "after";
        }
}

INSTANTIATE_TEST_SUITE_P(Widths, SampleFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::to_string(info.param.bytes * 8) + "bit"; });

TEST(SampleConverter, OnlyWidthsOneToFourHaveOne) {
    EXPECT_EQ(SampleConverterFor(0), nullptr);
    EXPECT_EQ(SampleConverterFor(5), nullptr);
    for (ULONG b = 1; b <= 4; ++b) EXPECT_NE(SampleConverterFor(b), nullptr);
}

// Card ring of 8 frames per channel, each word first marked.
struct Ring {
    static constexpr ULONG kLength = 8;
    std::vector<ULONG> words = std::vector<ULONG>(2 * kLength, 0xDEADBEEF);
    CARD_RING ring() { return CARD_RING{words.data(), kLength}; }
};

TEST(SampleConverter, PlayWrapsAtTheRingEndAndTakesThePositionModuloItsLength) {
    for (const ULONG position : {6u, 14u}) {
        Ring r;
        std::vector<int16_t> host;
        for (int16_t i = 1; i <= 5; ++i) {
            host.push_back(i);
            host.push_back(static_cast<int16_t>(-i));
        }
        PlayFrames(SampleConverterFor(2), reinterpret_cast<const UCHAR*>(host.data()), 4, r.ring(), position, 5);
        const ULONG mark = 0xDEADBEEF;
        const std::vector<ULONG> left{0x300, 0x400, 0x500, mark, mark, mark, 0x100, 0x200};
        const std::vector<ULONG> right{0xFFFFFD00, 0xFFFFFC00, 0xFFFFFB00, mark, mark, mark, 0xFFFFFF00, 0xFFFFFE00};
        EXPECT_EQ(std::vector<ULONG>(r.words.begin(), r.words.begin() + 8), left) << position;
        EXPECT_EQ(std::vector<ULONG>(r.words.begin() + 8, r.words.end()), right) << position;
    }
}

TEST(SampleConverter, RecordWrapsAtTheRingEnd) {
    Ring r;
    for (ULONG i = 0; i < Ring::kLength; ++i) {
        r.words[i] = i << 8;
        r.words[Ring::kLength + i] = (100 + i) << 8;
    }
    std::vector<uint16_t> host(2 * 4, 0xEEEE);
    RecordFrames(SampleConverterFor(2), r.ring(), 7, reinterpret_cast<UCHAR*>(host.data()), 4, 4);
    EXPECT_EQ(host, (std::vector<uint16_t>{7, 107, 0, 100, 1, 101, 2, 102}));
}

// More frames than the ring holds: each word ends up with the last frame
// that reached it.
TEST(SampleConverter, PlayOfMoreThanOneRingKeepsTheLatestFrames) {
    Ring r;
    std::vector<uint8_t> host;
    for (uint8_t i = 0; i < 20; ++i) host.insert(host.end(), {static_cast<uint8_t>(128 + i), 128});
    PlayFrames(SampleConverterFor(1), host.data(), 2, r.ring(), 0, 20);
    for (ULONG i = 0; i < Ring::kLength; ++i) {
        const ULONG last = i < 4 ? 16 + i : 8 + i;
        EXPECT_EQ(r.words[i] & 0xFFFFFF, last << 16) << i;
        EXPECT_EQ(r.words[Ring::kLength + i], 0x01000000u) << i;
    }
}

TEST(SampleConverter, SilenceZerosBothRegionsFromThePositionWrapping) {
    Ring r;
    SilenceFrames(r.ring(), 5, 4);
    const ULONG m = 0xDEADBEEF;
    const std::vector<ULONG> region{0, m, m, m, m, 0, 0, 0};
    EXPECT_EQ(std::vector<ULONG>(r.words.begin(), r.words.begin() + 8), region);
    EXPECT_EQ(std::vector<ULONG>(r.words.begin() + 8, r.words.end()), region);
    SilenceFrames(r.ring(), 3, 100);  // at most the whole ring
    EXPECT_EQ(r.words, std::vector<ULONG>(2 * Ring::kLength, 0));
}

}  // namespace
