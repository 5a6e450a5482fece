// Text encodings of files: the system's ANSI code page, UTF-8 and UTF-16 in
// both byte orders, with their byte-order marks.
#pragma once

#include <string>
#include <string_view>

namespace setup {

// The simulated PC's code pages: ANSI (Windows-1252) and OEM (850).
inline constexpr unsigned kAnsiCodePage = 1252;
inline constexpr unsigned kOemCodePage = 850;

class TEncoding {
public:
    enum class Kind { CodePage, UTF8, Unicode, BigEndianUnicode };

    // The system's ANSI code page (no byte-order mark).
    static const TEncoding& ANSI();
    static const TEncoding& UTF8();
    // UTF-16 little endian.
    static const TEncoding& Unicode();
    static const TEncoding& BigEndianUnicode();

    Kind kind() const { return kind_; }
    // Byte-order mark written ahead of the text ("" for a code page).
    std::string_view GetPreamble() const;
    std::wstring GetString(std::string_view bytes) const;
    std::string GetBytes(std::wstring_view text) const;

    // The encoding that the byte-order mark at the start of bytes names
    // (nullptr without one), and the mark's length.
    static const TEncoding* Detect(std::string_view bytes, size_t& preamble_size);

private:
    explicit TEncoding(Kind k) : kind_(k) {}
    Kind kind_;
};

}  // namespace setup
