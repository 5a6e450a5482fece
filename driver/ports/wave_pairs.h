// A Windows audio stream's hold on its channel pairs: the open and close
// of the pairs it owns (one for a stereo stream, consecutive pairs of the
// multichannel block for a multichannel one), the hand-over of its cyclic
// buffer, and the state machines of render and capture streams over the
// pair operations. Everything here runs under the device mutex.
#pragma once

#include "pair/pair.h"

struct FUNCTION_BLOCK;

constexpr ULONG kMaxStreamPairs = 16;  // 32 channels

enum WAVE_STATE : ULONG { WAVE_STOP = 0, WAVE_ACQUIRE = 1, WAVE_PAUSE = 2, WAVE_RUN = 3 };

struct WAVE_PAIRS {
    CHANNEL_PAIR* Pairs[kMaxStreamPairs];
    ULONG Count;              // pairs the stream opened
    BOOLEAN Capture;
    BOOLEAN Multichannel;
    FUNCTION_BLOCK* Block;    // the multichannel block
    PVOID Owner;              // the stream, as the pairs record it
};

// A stereo stream's pair: OpenPair with the format; the reported rate in
// *rate; the pair marked as Windows audio's with owner as its owner.
// STATUS_UNSUCCESSFUL when the pair cannot be opened (*result: OpenPair's).
NTSTATUS OpenStreamPair(WAVE_PAIRS* s, CHANNEL_PAIR* pair, const PAIR_FORMAT& format, PULONG rate, PLONG result);
// The (channels + 1) / 2 first pairs of the block's side, each opened as a
// stereo stream's and marked a multichannel member. STATUS_INVALID_PARAMETER
// for no pair or more than the side has; a failing open closes what was
// opened and returns STATUS_UNSUCCESSFUL.
NTSTATUS OpenMultichannelPairs(WAVE_PAIRS* s, FUNCTION_BLOCK* block, const PAIR_FORMAT& format, PULONG rate,
                               PLONG result);
// Closes what the stream owns: STATUS_UNSUCCESSFUL once a close fails (the
// rest is skipped). Pairs it does not own are left alone.
NTSTATUS CloseStreamPairs(WAVE_PAIRS* s);

// The cyclic buffer to the pairs' host rings (pair k starts k x 2
// containers into each frame), positions at its start.
void HandBufferToPairs(WAVE_PAIRS* s, PUCHAR buffer, ULONG size, ULONG containerBytes);
// Bytes into the cyclic buffer (the first pair's host position).
ULONG StreamPosition(const WAVE_PAIRS* s);

// The state machine: from -> to. STOP ends by handing the buffer again
// (the caller does that with HandBufferToPairs).
void SetStreamState(WAVE_PAIRS* s, WAVE_STATE from, WAVE_STATE to);
