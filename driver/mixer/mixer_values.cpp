// The pairs' mixer values under the card key: named by the pair's name,
// "_", "Out_" or "Inp_" and the value, each a REG_DWORD.
#include "core/card_context.h"
#include "kservice/registry.h"
#include "mixer/mixer.h"

namespace {

constexpr ULONG kValueNameChars = kPairNameChars + 32;

// "<pair name>_Out_<value>" or "<pair name>_Inp_<value>".
struct ValueName {
    WCHAR Text[kValueNameChars];

    ValueName(const CHANNEL_PAIR* pair, const char* value) {
        ULONG n = 0;
        auto put = [&](const char* s) {
            for (; *s && n + 1 < kValueNameChars; ++s) Text[n++] = static_cast<unsigned char>(*s);
        };
        char name[kPairNameChars + 1] = {};
        for (ULONG i = 0; i < kPairNameChars && pair->Name[i]; ++i) name[i] = pair->Name[i];
        put(name);
        put(pair->Direction == PAIR_OUTPUT ? "_Out_" : "_Inp_");
        put(value);
        Text[n] = 0;
    }
};

const char* const kSourceType[2] = {"SourceTypeL", "SourceTypeR"};
const char* const kSourceChn[2] = {"SourceChnL", "SourceChnR"};
const char* const kVolume[2] = {"VolumeL", "VolumeR"};
const char* const kMute[2] = {"MuteL", "MuteR"};
const char* const kGain[2] = {"GainL", "GainR"};

ULONG Read(PCWSTR key, const CHANNEL_PAIR* pair, const char* value, ULONG current) {
    return ReadCardValue(key, ValueName(pair, value).Text, current);
}

void Write(PCWSTR key, const CHANNEL_PAIR* pair, const char* value, ULONG data) {
    WriteCardValue(key, ValueName(pair, value).Text, data);
}

USHORT Clamp16(ULONG value) { return static_cast<USHORT>(value > kUnityVolume ? kUnityVolume : value); }

void LoadOutputPair(PCWSTR key, CHANNEL_PAIR* p) {
    PAIR_ROUTE route[2];
    for (ULONG ch = 0; ch < 2; ++ch) {
        route[ch].Mode = static_cast<LONG>(Read(key, p, kSourceType[ch], ULONG(p->Route[ch].Mode)));
        route[ch].Input = static_cast<LONG>(Read(key, p, kSourceChn[ch], ULONG(p->Route[ch].Input)) & 0xFF);
    }
    if (SetRoute(p, route) != 1) {
        const PAIR_ROUTE current[2] = {p->Route[0], p->Route[1]};
        SetRoute(p, current);
    }
    USHORT volumes[2], mutes[2];
    for (ULONG ch = 0; ch < 2; ++ch) {
        volumes[ch] = Clamp16(Read(key, p, kVolume[ch], p->Volume[ch]));
        mutes[ch] = Read(key, p, kMute[ch], p->Mute[ch]) ? 1 : 0;
    }
    SetOutputVolumes(p, volumes);
    SetOutputMutes(p, mutes);
}

void LoadInputPair(PCWSTR key, CHANNEL_PAIR* p) {
    USHORT gains[2];
    for (ULONG ch = 0; ch < 2; ++ch) gains[ch] = Clamp16(Read(key, p, kGain[ch], p->Gain[ch]));
    SetInputGains(p, gains);
}

}  // namespace

LONG LoadMixerValues(FUNCTION_BLOCK* block) {
    CARD_CONTEXT* c = block ? block->Card : nullptr;
    if (!c || !c->KeyPath) return 1;
    for (ULONG i = 0; i < block->NumOutputPairs; ++i) LoadOutputPair(c->KeyPath, block->OutputPairs[i]);
    for (ULONG i = 0; i < block->NumInputPairs; ++i) LoadInputPair(c->KeyPath, block->InputPairs[i]);
    block->MixerLoaded = TRUE;
    return 1;
}

void SaveMixerValues(FUNCTION_BLOCK* block) {
    CARD_CONTEXT* c = block ? block->Card : nullptr;
    if (!c || !c->KeyPath || block->Type != BLOCK_TYPE_IO) return;
    for (ULONG i = 0; i < block->NumOutputPairs; ++i) {
        const CHANNEL_PAIR* p = block->OutputPairs[i];
        for (ULONG ch = 0; ch < 2; ++ch) {
            Write(c->KeyPath, p, kSourceType[ch], ULONG(p->Route[ch].Mode));
            Write(c->KeyPath, p, kSourceChn[ch], ULONG(p->Route[ch].Input));
        }
        for (ULONG ch = 0; ch < 2; ++ch) Write(c->KeyPath, p, kVolume[ch], p->Volume[ch]);
        for (ULONG ch = 0; ch < 2; ++ch) Write(c->KeyPath, p, kMute[ch], p->Mute[ch]);
    }
    for (ULONG i = 0; i < block->NumInputPairs; ++i) {
        const CHANNEL_PAIR* p = block->InputPairs[i];
        for (ULONG ch = 0; ch < 2; ++ch) Write(c->KeyPath, p, kGain[ch], p->Gain[ch]);
    }
}
