// The library's texts (resources, product rows, the card's names) are
// Windows-1252 bytes; the Win32 calls it makes take UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace dvasio {

std::u16string AnsiToWide(std::string_view text);
// Characters 1252 lacks become '?', never a best-fit look-alike.
std::string WideToAnsi(std::u16string_view text);

}  // namespace dvasio
