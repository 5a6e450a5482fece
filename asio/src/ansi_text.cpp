#include "ansi_text.h"

#include <windows.h>

namespace dvasio {
namespace {

constexpr UINT kAnsiCodePage = 1252;

}  // namespace

std::u16string AnsiToWide(std::string_view text) {
    if (text.empty()) return {};
    const int n = static_cast<int>(text.size());
    const int need = MultiByteToWideChar(kAnsiCodePage, 0, text.data(), n, nullptr, 0);
    if (need <= 0) return {};
    std::u16string wide(static_cast<size_t>(need), u'\0');
    const int got = MultiByteToWideChar(kAnsiCodePage, 0, text.data(), n, wide.data(), need);
    wide.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return wide;
}

std::string WideToAnsi(std::u16string_view text) {
    if (text.empty()) return {};
    const int n = static_cast<int>(text.size());
    const int need =
        WideCharToMultiByte(kAnsiCodePage, WC_NO_BEST_FIT_CHARS, text.data(), n, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return {};
    std::string ansi(static_cast<size_t>(need), '\0');
    const int got = WideCharToMultiByte(kAnsiCodePage, WC_NO_BEST_FIT_CHARS, text.data(), n, ansi.data(), need,
                                        nullptr, nullptr);
    ansi.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return ansi;
}

}  // namespace dvasio
