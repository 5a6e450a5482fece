// The block transfer's sample converters: between a stream's interleaved
// host frames and a channel pair's two card regions.
//
// Card side: a pair owns two consecutive channel regions of Length words
// each (the second starts Length words after the first); a frame of a
// channel is one 32-bit word carrying the sample right-justified in 24
// bits. Host side: little-endian frames HostStride bytes apart, the pair's
// two samples first in each frame (a multichannel stream passes the
// address of the pair's samples within the frame).
//
//   const SAMPLE_CONVERTER* cv = SampleConverterFor(2);       // 16-bit
//   CARD_RING ring{pair->BufferStart, length};
//   PlayFrames(cv, host, 4, ring, position, frames);          // wraps at the ring's end
//   RecordFrames(cv, ring, position, host, 4, frames);
//
// playback                              record
//   8-bit unsigned  (x + 128) << 16       (w >> 16) - 128
//   16-bit          x << 8                w >> 8
//   24-bit packed   the 3 bytes, low 24   the low 3 bytes of w
//   32-bit          x >> 8 (arithmetic)   w << 8
//
// The converters choose their loop once per call, never per sample, and
// allocate nothing: they run in the card's DPC.
#pragma once

#include <wdm.h>

// A pair's card buffer: channel 0 at Start, channel 1 at Start + Length.
struct CARD_RING {
    volatile ULONG* Start;
    ULONG Length;  // frames (words) per channel region
};

// Converts frames host frames into frames words of each region (no wrap).
using PLAY_CONVERT_ROUTINE = void (*)(const UCHAR* host, ULONG hostStride, ULONG* left, ULONG* right, ULONG frames);
// Converts frames card words of both regions into host frames.
using RECORD_CONVERT_ROUTINE = void (*)(const ULONG* left, const ULONG* right, UCHAR* host, ULONG hostStride,
                                        ULONG frames);

struct SAMPLE_CONVERTER {
    ULONG BytesPerSample;  // 1..4
    PLAY_CONVERT_ROUTINE Play;
    RECORD_CONVERT_ROUTINE Record;
};

// The converters of host samples of 1, 2, 3 and 4 bytes; nullptr for any
// other width.
const SAMPLE_CONVERTER* SampleConverterFor(ULONG bytesPerSample);

// Host frames into the ring from frame position (taken modulo the ring's
// length), wrapping at the ring's end; frames beyond one ring's length
// overwrite the oldest, as the hardware would see them. Nothing happens for
// an empty ring.
void PlayFrames(const SAMPLE_CONVERTER* converter, const UCHAR* host, ULONG hostStride, const CARD_RING& ring,
                ULONG position, ULONG frames);
// Ring frames from position into host frames, wrapping at the ring's end.
void RecordFrames(const SAMPLE_CONVERTER* converter, const CARD_RING& ring, ULONG position, UCHAR* host,
                  ULONG hostStride, ULONG frames);
// Zeros over both regions from position, wrapping (the silence fill).
void SilenceFrames(const CARD_RING& ring, ULONG position, ULONG frames);
// Both regions rotated by frames: the word at position p moves to p +
// frames (modulo the length).
void RotateFrames(const CARD_RING& ring, ULONG frames);
