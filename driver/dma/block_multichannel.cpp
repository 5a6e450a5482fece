// The further pairs of a multichannel stream in the block transfer.
#include "dma/block_multichannel.h"

#include <cstring>

#include "core/card_context.h"
#include "dma/sample_convert.h"

namespace {

// Calls f(pair k, the pair's first sample offset in a host frame, whether
// the pair carries only its left channel) for every further pair of the
// stream whose first pair is first.
template <class F>
void ForFollowers(const CHANNEL_PAIR* first, F&& f) {
    if (!first->MultichannelMember || first->Channels <= 2 || !first->Block) return;
    CARD_CONTEXT* c = first->Block->Card;
    FUNCTION_BLOCK* block = c ? c->Blocks[BLOCK_MULTICHANNEL] : nullptr;
    if (!block) return;
    const bool output = first->Direction == PAIR_OUTPUT;
    const ULONG side = output ? block->NumOutputPairs : block->NumInputPairs;
    CHANNEL_PAIR* const* pairs = output ? block->OutputPairs : block->InputPairs;
    if (!side || pairs[0] != first) return;
    const ULONG need = (first->Channels + 1) / 2;
    for (ULONG k = 1; k < need && k < side; ++k) {
        CHANNEL_PAIR* q = pairs[k];
        if (!q->Open || !q->BufferStart || q->Stream != first->Stream) continue;
        f(q, size_t(k) * 2 * first->BytesPerSample, 2 * k + 1 >= first->Channels);
    }
}

CARD_RING RingOf(const CHANNEL_PAIR* p, ULONG length) { return CARD_RING{p->BufferStart, length}; }

}  // namespace

const CHANNEL_PAIR* MultichannelFirstPair(const CHANNEL_PAIR* pair) {
    CARD_CONTEXT* c = pair->Block ? pair->Block->Card : nullptr;
    FUNCTION_BLOCK* b = c && pair->MultichannelMember ? c->Blocks[BLOCK_MULTICHANNEL] : nullptr;
    if (!b) return pair;
    const bool output = pair->Direction == PAIR_OUTPUT;
    const ULONG side = output ? b->NumOutputPairs : b->NumInputPairs;
    const CHANNEL_PAIR* first = side ? (output ? b->OutputPairs : b->InputPairs)[0] : nullptr;
    return first && first->MultichannelMember && first->Stream == pair->Stream ? first : pair;
}

void PlayFollowers(const CHANNEL_PAIR* first, const UCHAR* host, ULONG length, ULONG position, ULONG frames) {
    const SAMPLE_CONVERTER* cv = first->Converter;
    if (!cv || !length) return;
    const ULONG stride = first->HostBytesPerFrame;
    const ULONG bytes = first->BytesPerSample;
    ForFollowers(first, [&](CHANNEL_PAIR* q, size_t offset, bool leftOnly) {
        if (!leftOnly) {
            PlayFrames(cv, host + offset, stride, RingOf(q, length), position, frames);
            return;
        }
        // The last channel of an odd count: its sample and a silent right
        // channel, frame by frame (nothing is read beyond the frame).
        UCHAR frame[8] = {};
        for (ULONG i = 0; i < frames; ++i) {
            std::memcpy(frame, host + offset + size_t(i) * stride, bytes);
            if (bytes == 1) frame[1] = 0x80;
            PlayFrames(cv, frame, 2 * bytes, RingOf(q, length), position + i, 1);
        }
    });
}

void RecordFollowers(const CHANNEL_PAIR* first, UCHAR* host, ULONG length, ULONG position, ULONG frames) {
    const SAMPLE_CONVERTER* cv = first->Converter;
    if (!cv || !length) return;
    const ULONG stride = first->HostBytesPerFrame;
    const ULONG bytes = first->BytesPerSample;
    ForFollowers(first, [&](CHANNEL_PAIR* q, size_t offset, bool leftOnly) {
        if (!leftOnly) {
            RecordFrames(cv, RingOf(q, length), position, host + offset, stride, frames);
            return;
        }
        UCHAR frame[8];
        for (ULONG i = 0; i < frames; ++i) {
            RecordFrames(cv, RingOf(q, length), position + i, frame, 2 * bytes, 1);
            std::memcpy(host + offset + size_t(i) * stride, frame, bytes);
        }
    });
}

void SilenceFollowers(const CHANNEL_PAIR* first, ULONG length, ULONG position, ULONG frames) {
    if (!length) return;
    ForFollowers(first, [&](CHANNEL_PAIR* q, size_t, bool) { SilenceFrames(RingOf(q, length), position, frames); });
}

void RotateFollowers(const CHANNEL_PAIR* first, ULONG length, ULONG frames) {
    if (!length) return;
    ForFollowers(first, [&](CHANNEL_PAIR* q, size_t, bool) { RotateFrames(RingOf(q, length), frames); });
}
