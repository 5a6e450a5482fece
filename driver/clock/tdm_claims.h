// System-wide claims of the TDM bus's output channels: one registry key per
// claimed channel, shared by every card of every driver instance and kept
// across reboots, so that a channel is driven by one card at a time.
//
//   \Registry\Machine\System\CurrentControlSet\Control\DravikTdm
//       "ByPass"   REG_DWORD, nonzero: no claim is checked or written
//       usage-chn<n>  (n in decimal from 0, an ordinary key)
//           "Product"     REG_SZ, the holding card's product name
//           "CardNumber"  REG_DWORD, the holding card's number
//
//   BOOLEAN owned;
//   LONG r = TdmClaimCheck(ctx->CardNumber, ctx->ProductName, 3, &owned);  // 1 free or ours, -50 held
//   if (r == 1) r = TdmClaim(ctx->CardNumber, ctx->ProductName, 3);
//   ...
//   TdmReleaseClaim(ctx->CardNumber, ctx->ProductName, 3);                  // our key goes
//
// A card is the pair of its product name and its number: a claim left by a
// card that went is taken over by a card with the same name and number.
// The check and the write are two steps without a lock across drivers.
// Channels are 0 to 7; any other gives TDM_BAD_CHANNEL. PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

constexpr ULONG kTdmChannels = 8;

constexpr LONG TDM_OK = 1;
constexpr LONG TDM_KEY_FAILED = -7;       // a claim key not created, an unreadable claim not deleted
constexpr LONG TDM_BAD_CHANNEL = -10;     // outside 0 .. 7
constexpr LONG TDM_REGISTRY_ERROR = -49;  // the claim key not opened, a claim value not written
constexpr LONG TDM_HELD_ELSEWHERE = -50;  // claimed by another card

// owned: the claim is this card's. 1 when the channel is free (no key, or
// an unreadable claim that was deleted: then -7 when the delete failed) or
// this card's, -50 when another card holds it. With "ByPass" set: 1, not owned.
LONG TdmClaimCheck(LONG cardNumber, const WCHAR* productName, ULONG channel, BOOLEAN* owned);
// Writes the claim key of the channel ("DravikTdm" made when missing):
// 1, -7 (key) or -49 (value). With "ByPass" set nothing is written: 1.
LONG TdmClaim(LONG cardNumber, const WCHAR* productName, ULONG channel);
// The registry half of switching a channel off: with "ByPass" set 1;
// otherwise the claim is checked and, when it is this card's, its key is
// deleted (-7 when that fails). A claim of another card stays: 1.
LONG TdmReleaseClaim(LONG cardNumber, const WCHAR* productName, ULONG channel);
