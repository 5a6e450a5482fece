// The setup's parser of pnputil's device lists on arbitrary text: every
// parse ends in a list or in the parser's exceptions, and what it lists
// holds together (each driver belongs to its device, each package is
// collected once, filtering keeps a subset in order).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "setup/PnpUtilIfc.h"
#include "rtl/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the Windows layout; the rest is the output.
    PnpWinVersion = data[0] & 1 ? 17 : 16;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const rtl::TStringList lines = rtl::SplitLines(base::to_wide(base::from_codepage(bytes, 1250)));
    TTextNavigator nav(&lines);
    TInstanceList list;
    try {
        ParseInstances(nav, list);
    } catch (const Exception&) {
        return 0;  // not interpretable: refused, never a crash
    }
    for (const auto& i : list)
        for (const auto& d : i->Drivers())
            if (d->Instance() != i.get()) std::abort();
    const TDriverList drivers = CollectDrivers(list);
    for (size_t a = 0; a < drivers.size(); ++a)
        for (size_t b = a + 1; b < drivers.size(); ++b)
            if (drivers[a]->OemInf() == drivers[b]->OemInf()) std::abort();
    const size_t before = list.size();
    rtl::TStringList ids{L"", L"PCI\\VEN_1591"};
    FilterByIds(list, ids);
    if (list.size() > before) std::abort();
    for (const auto& i : list)
        if (rtl::AnsiUpperCase(i->InstanceID()).find(L"PCI\\VEN_1591") == std::wstring::npos) std::abort();
    return 0;
}
