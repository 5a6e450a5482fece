// The card options of simhost's --card flag and of machine.ini's "inputs"
// on arbitrary bytes: a flag is taken or refused with std::invalid_argument
// (nothing else escapes), and what is taken holds the promised limits.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kernel/pci.h"
#include "simcard/machine_cards.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const simcard::SlotCard c = simcard::parse_card_flag(text);
        check(c.slot < kernel::pci::kSlots);
        check(c.record_outputs >= 1 && c.record_outputs <= 512);
        for (const auto& s : c.inputs) check(s.frequency_hz > 0 && s.frequency_hz <= 100000);
        for (const auto& ns : {c.config.flash_erase_ns, c.config.flash_program_ns})
            check(!ns || (*ns >= 0 && *ns <= 100'000'000'000 && *ns % 1000 == 0));
    } catch (const std::invalid_argument&) {
    }
    try {
        for (const auto& s : simcard::parse_input_signals(text)) check(s.frequency_hz > 0 && s.frequency_hz <= 100000);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
