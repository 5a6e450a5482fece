// Text encodings of files: the system's ANSI and OEM code pages, UTF-8 and
// UTF-16 in both byte orders, with their byte-order marks.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

class TEncoding {
public:
    enum class Kind { CodePage, UTF8, Unicode, BigEndianUnicode };

    // The system's ANSI code page (GetACP; no byte-order mark).
    static const TEncoding& ANSI();
    // The system's OEM code page (GetOEMCP), the console's.
    static const TEncoding& OEM();
    static const TEncoding& UTF8();
    // UTF-16 little endian.
    static const TEncoding& Unicode();
    static const TEncoding& BigEndianUnicode();
    // A code page of the platform's conversions.
    static TEncoding GetEncoding(unsigned CodePage);

    Kind kind() const { return kind_; }
    unsigned CodePage() const { return codepage_; }
    // Byte-order mark written ahead of the text ("" for a code page).
    std::string_view GetPreamble() const;
    // Bytes without a mark. Undecodable bytes and a cut UTF-16 code unit at
    // the end become U+FFFD.
    std::wstring GetString(std::string_view bytes) const;
    // Characters a code page lacks become "?".
    std::string GetBytes(std::wstring_view text) const;
    // Whether GetBytes keeps every character of text.
    bool CanEncode(std::wstring_view text) const;

    // The encoding that the byte-order mark at the start of bytes names
    // (nullptr without one), and the mark's length.
    static const TEncoding* Detect(std::string_view bytes, size_t& preamble_size);

private:
    TEncoding(Kind k, unsigned codepage) : kind_(k), codepage_(codepage) {}
    Kind kind_;
    unsigned codepage_;
};

// Text of a file: by its byte-order mark, else in Fallback (the ANSI code
// page when none is given). Encoding names the one used.
std::wstring DecodeText(std::string_view bytes, const TEncoding*& Encoding, const TEncoding* Fallback = nullptr);
// The encoding's byte-order mark followed by the text's bytes.
std::string EncodeText(std::wstring_view text, const TEncoding& Encoding);

}  // namespace rtl
