#include "machine/card_counts.h"

#include <cstring>
#include <numeric>

#include "machine/hostchannel.h"
#include "machine/hostproto.h"

namespace machine {

NTSTATUS ask_card_counts(const std::filesystem::path& root, uint32_t slot, CardCounts* out) {
    *out = CardCounts{};
    const int fd = hostproto::connect_to(root);
    if (fd < 0) return STATUS_DEVICE_NOT_CONNECTED;
    hostproto::Channel ch(fd);
    const hostproto::PlugRequest q{hostproto::hello_of(hostproto::Role::plug), slot, 0, 0};
    hostproto::Message m;
    hostproto::CardCountsReply r{};
    if (!ch.send(uint16_t(hostproto::Type::card_counts), 1, {hostproto::bytes_of(q)}) ||
        ch.receive(m, 10000) != hostproto::Channel::Result::ok ||
        m.type() != hostproto::reply_of(hostproto::Type::card_counts) || !m.record(r))
        return STATUS_DEVICE_NOT_CONNECTED;
    if (!NT_SUCCESS(r.status)) return r.status;
    const auto tail = m.tail(sizeof r);
    if (r.pairs > hostproto::kMaxCountedPairs || tail.size() != size_t{r.pairs} * 8) return STATUS_DEVICE_NOT_CONNECTED;
    out->missed_switches = r.missed_switches;
    out->replayed_blocks.resize(r.pairs);
    if (r.pairs) std::memcpy(out->replayed_blocks.data(), tail.data(), tail.size());
    return STATUS_SUCCESS;
}

std::vector<SlotCounts> ask_all_card_counts(const std::filesystem::path& root) {
    constexpr uint32_t kSlots = 32;
    std::vector<SlotCounts> all;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        SlotCounts s{slot, {}};
        const NTSTATUS st = ask_card_counts(root, slot, &s.counts);
        if (st == STATUS_DEVICE_NOT_CONNECTED || st == STATUS_NOT_SUPPORTED) break;
        if (NT_SUCCESS(st)) all.push_back(std::move(s));
    }
    return all;
}

std::vector<SlotCounts> counts_since(const std::vector<SlotCounts>& now, const std::vector<SlotCounts>& before) {
    std::vector<SlotCounts> out = now;
    for (SlotCounts& n : out)
        for (const SlotCounts& b : before) {
            if (b.slot != n.slot) continue;
            auto less = [](uint64_t a, uint64_t by) { return a >= by ? a - by : a; };
            n.counts.missed_switches = less(n.counts.missed_switches, b.counts.missed_switches);
            for (size_t k = 0; k < n.counts.replayed_blocks.size() && k < b.counts.replayed_blocks.size(); ++k)
                n.counts.replayed_blocks[k] = less(n.counts.replayed_blocks[k], b.counts.replayed_blocks[k]);
        }
    return out;
}

bool print_counts(std::FILE* out, const char* program, const std::vector<SlotCounts>& counts) {
    bool any = false;
    for (const SlotCounts& s : counts) {
        std::fprintf(out, "%s: card in slot %u: %s\n", program, s.slot, counts_text(s.counts).c_str());
        any = any || s.counts.missed_switches || replayed_total(s.counts);
    }
    return any;
}

uint64_t replayed_total(const CardCounts& c) {
    return std::accumulate(c.replayed_blocks.begin(), c.replayed_blocks.end(), uint64_t{0});
}

std::string counts_text(const CardCounts& c) {
    std::string s = "missed switches " + std::to_string(c.missed_switches) + ", replayed blocks " +
                    std::to_string(replayed_total(c));
    std::string pairs;
    for (size_t k = 0; k < c.replayed_blocks.size(); ++k)
        if (c.replayed_blocks[k])
            pairs += (pairs.empty() ? "" : ", ") + std::string("pair ") + std::to_string(k) + ": " +
                     std::to_string(c.replayed_blocks[k]);
    return pairs.empty() ? s : s + " (" + pairs + ")";
}

}  // namespace machine
