// The machine description (machine.ini) on arbitrary bytes: it either
// parses or is refused with a DescriptionError naming a line of the text;
// what it accepts holds the limits the file format promises, and the
// document read again from the same text is the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machine/description.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int lines(std::string_view text) {
    int n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    machine::Description d;
    try {
        d = machine::Description::parse(text, "fuzz.ini");
    } catch (const machine::DescriptionError& e) {
        check(e.line() >= 1 && e.line() <= lines(text));
        check(std::string_view(e.what()).substr(0, 9) == "fuzz.ini:");
        return 0;
    }
    for (size_t i = 0; i < d.cards.size(); ++i) {
        const machine::CardEntry& c = d.cards[i];
        check(c.slot <= 15);
        check(c.model.has_value() != c.device.has_value());
        for (size_t j = 0; j < i; ++j) check(d.cards[j].slot != c.slot);
    }
    if (d.utc_offset_minutes) check(*d.utc_offset_minutes >= -840 && *d.utc_offset_minutes <= 840);
    check(d.windows.csd_version.size() <= 127);
    const machine::IniDocument again = machine::IniDocument::parse(text, "fuzz.ini");
    const auto& a = d.document.all_sections();
    const auto& b = again.all_sections();
    check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        check(a[i].name == b[i].name && a[i].line == b[i].line && a[i].entries.size() == b[i].entries.size());
        check(again.sections(a[i].name).size() >= 1);
        for (const auto& e : a[i].entries) check(!a[i].all(e.key).empty() && e.line > a[i].line);
    }
    return 0;
}
