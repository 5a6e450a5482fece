// A multichannel stream's further pairs move with its first pair: the
// block transfer of the first pair copies their channels of each host
// frame at the same card position, so every channel of a frame reaches
// the card in the same frame. The further pairs are not transferred on
// their own (their Armed flag is clear).
#pragma once

#include <wdm.h>

struct CHANNEL_PAIR;

// host: the first pair's samples of the first frame; position: the card
// frame they go to / come from.
void PlayFollowers(const CHANNEL_PAIR* first, const UCHAR* host, ULONG length, ULONG position, ULONG frames);
void RecordFollowers(const CHANNEL_PAIR* first, UCHAR* host, ULONG length, ULONG position, ULONG frames);
void SilenceFollowers(const CHANNEL_PAIR* first, ULONG length, ULONG position, ULONG frames);
void RotateFollowers(const CHANNEL_PAIR* first, ULONG length, ULONG frames);
// The pair a further pair moves with: its stream's first pair (the block's
// first of that side); the pair itself when it is none's further pair.
const CHANNEL_PAIR* MultichannelFirstPair(const CHANNEL_PAIR* pair);
