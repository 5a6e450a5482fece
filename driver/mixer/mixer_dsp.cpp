// The DSP table words of the pairs' volumes, gains and routes, and the
// stored values behind them.
#include "core/card_context.h"
#include "mixer/mixer.h"
#include "requests/notify.h"
#include "tavrinzx8/coreif.h"

namespace {

constexpr ULONG kVolumeBits = 0xFFFF;
constexpr ULONG kRouteInputBits = 0x7F0000;
constexpr ULONG kRouteActive = 0x80000000u;

USHORT Clamp(ULONG value) { return static_cast<USHORT>(value >= kUnityVolume ? kUnityVolume : value); }

BOOLEAN BlockDisabled(const CHANNEL_PAIR* pair) { return pair->Block && pair->Block->Disabled; }

// The word an output channel's entry carries as its volume.
USHORT AudibleVolume(const CHANNEL_PAIR* pair, ULONG ch) { return pair->Mute[ch] ? 0 : pair->Volume[ch]; }

CARD_CONTEXT* CardOf(const CHANNEL_PAIR* pair) { return pair->Block ? pair->Block->Card : nullptr; }

void WriteInputGain(CHANNEL_PAIR* pair, ULONG ch) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || !c->DspTable || BlockDisabled(pair)) return;
    WriteDspTableBits(c, c->DspTable->Half + pair->FirstChannel + ch, kVolumeBits, pair->Gain[ch]);
}

}  // namespace

ULONG CardInputChannels(const CARD_CONTEXT* context) { return context->DmaChannels / 2; }

LONG WriteDspVolume(CARD_CONTEXT* context, BOOLEAN disabled, ULONG channel, ULONG value) {
    if (value > kUnityVolume || !context->DspTable) return 0;
    if (disabled || channel >= context->DspTable->Half) return 1;
    WriteDspTableBits(context, channel, kVolumeBits, value);
    return 1;
}

LONG WriteDspRoute(CARD_CONTEXT* context, ULONG outputChannel, LONG input) {
    if (input < -1 || (input >= 0 && ULONG(input) >= CardInputChannels(context)) || !context->DspTable) return 0;
    // Entries from the half on are the inputs' gains: an output beyond
    // the table has no route word.
    if (outputChannel >= context->DspTable->Half) return 1;
    if (input < 0)
        WriteDspTableBits(context, outputChannel, kRouteActive, 0);
    else
        WriteDspTableBits(context, outputChannel, kRouteActive | kRouteInputBits,
                          kRouteActive | (ULONG(input) << 16));
    return 1;
}

void SetOutputVolume(CHANNEL_PAIR* pair, ULONG channel, ULONG volume) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || pair->Direction != PAIR_OUTPUT || channel > 1) return;
    const USHORT v = Clamp(volume);
    if (v == pair->Volume[channel]) return;
    pair->Volume[channel] = v;
    if (!pair->Mute[channel]) WriteDspVolume(c, BlockDisabled(pair), pair->FirstChannel + channel, v);
    NotifyUserMode(c->Instance, NTFY_OUTPUT_VOLUME, ((pair->FirstChannel + channel) << 16) | v);
}

void SetOutputVolumes(CHANNEL_PAIR* pair, const USHORT volumes[2]) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || pair->Direction != PAIR_OUTPUT) return;
    const USHORT v[2] = {Clamp(volumes[0]), Clamp(volumes[1])};
    if (v[0] == pair->Volume[0] && v[1] == pair->Volume[1]) return;
    for (ULONG ch = 0; ch < 2; ++ch) {
        pair->Volume[ch] = v[ch];
        if (!pair->Mute[ch]) WriteDspVolume(c, BlockDisabled(pair), pair->FirstChannel + ch, v[ch]);
    }
}

void SetOutputMutes(CHANNEL_PAIR* pair, const USHORT mutes[2]) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || pair->Direction != PAIR_OUTPUT) return;
    const USHORT m[2] = {USHORT(mutes[0] ? 1 : 0), USHORT(mutes[1] ? 1 : 0)};
    if (m[0] == pair->Mute[0] && m[1] == pair->Mute[1]) return;
    for (ULONG ch = 0; ch < 2; ++ch) {
        pair->Mute[ch] = m[ch];
        WriteDspVolume(c, BlockDisabled(pair), pair->FirstChannel + ch, AudibleVolume(pair, ch));
    }
}

void SetInputGains(CHANNEL_PAIR* pair, const USHORT gains[2]) {
    if (!CardOf(pair) || pair->Direction != PAIR_INPUT) return;
    const USHORT g[2] = {Clamp(gains[0]), Clamp(gains[1])};
    if (g[0] == pair->Gain[0] && g[1] == pair->Gain[1]) return;
    for (ULONG ch = 0; ch < 2; ++ch) {
        pair->Gain[ch] = g[ch];
        WriteInputGain(pair, ch);
    }
}
