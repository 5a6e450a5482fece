// The streaming counts of the machine's cards, asked of its simhost on a
// plug connection (hostproto card_counts):
//
//   machine::CardCounts c;
//   if (machine::ask_card_counts(root, slot, &c) == STATUS_SUCCESS) puts(machine::counts_text(c).c_str());
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ntstatus.h"

namespace machine {

struct CardCounts {
    uint64_t missed_switches = 0;           // the ASIO engine's, its live clients'
    std::vector<uint64_t> replayed_blocks;  // per output pair of the card
};

// The counts of the card in the slot; STATUS_DEVICE_NOT_CONNECTED when no
// simhost answers, else the host's status.
NTSTATUS ask_card_counts(const std::filesystem::path& root, uint32_t slot, CardCounts* out);

// Every card's counts, by slot (none when no simhost answers).
struct SlotCounts {
    uint32_t slot = 0;
    CardCounts counts;
};
std::vector<SlotCounts> ask_all_card_counts(const std::filesystem::path& root);
// What a program's run added: now less before, card by card (a card
// plugged meanwhile counts from 0).
std::vector<SlotCounts> counts_since(const std::vector<SlotCounts>& now, const std::vector<SlotCounts>& before);
// Prints "<program>: card in slot S: <counts_text>" per card to out;
// true when any card missed a switch or replayed a block.
bool print_counts(std::FILE* out, const char* program, const std::vector<SlotCounts>& counts);

// "missed switches 0, replayed blocks 63 (pair 1: 63)", or "... replayed
// blocks 0" when none did.
std::string counts_text(const CardCounts& c);
uint64_t replayed_total(const CardCounts& c);

}  // namespace machine
