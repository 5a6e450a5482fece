// The ASIO library's texts on arbitrary bytes: class id texts (as the
// registry holds them) and product-table rows. A class id that parses
// formats back to the same text in upper case; a row that parses has
// terminated fields within their 64 bytes.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "com/guid.h"
#include "product.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto g = com::parse_guid(text)) {
        check(com::format_guid_ansi(*g) == upper(text));
        check(com::parse_guid(com::format_guid(*g)) == g);
    }
    if (auto p = dvasio::ParseProductRow(text, dvasio::kPlatformWin9x)) {
        check(std::memchr(p->DisplayName, 0, sizeof p->DisplayName) != nullptr);
        check(std::memchr(p->DevicePath, 0, sizeof p->DevicePath) != nullptr);
        check(com::parse_guid(text.substr(0, 38)).has_value());
    }
    return 0;
}
