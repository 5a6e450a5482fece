/*
 * Turns file bytes into wide text and back. An encoding is a small value made of a kind and a code
 * page number: the kind picks the branch in GetPreamble, GetString and GetBytes, and the number
 * goes to the code page conversions. DecodeText asks Detect for a mark, cuts it off and decodes
 * the rest, while EncodeText puts the mark in front again. Text passes through UTF-16 in both
 * directions.
 */
#include "rtl/Encoding.h"

#include "base/text.h"
#include "win32/nls.h"

namespace rtl {

const TEncoding& TEncoding::ANSI() {
    // The object is made on the first call and lives until the program ends, so Detect and
    // DecodeText can hand out pointers to these shared encodings.
    static const TEncoding e(Kind::CodePage, GetACP());
    return e;
}
const TEncoding& TEncoding::OEM() {
    static const TEncoding e(Kind::CodePage, GetOEMCP());
    return e;
}
const TEncoding& TEncoding::UTF8() {
    static const TEncoding e(Kind::UTF8, CP_UTF8);
    return e;
}
const TEncoding& TEncoding::Unicode() {
    static const TEncoding e(Kind::Unicode, 1200);
    return e;
}
const TEncoding& TEncoding::BigEndianUnicode() {
    static const TEncoding e(Kind::BigEndianUnicode, 1201);
    return e;
}

TEncoding TEncoding::GetEncoding(unsigned CodePage) {
    switch (CodePage) {
        // These three numbers get their own kinds; as plain code pages they would have no mark,
        // and 1200 and 1201 would miss the byte-pair handling.
        case CP_UTF8: return UTF8();
        case 1200: return Unicode();
        case 1201: return BigEndianUnicode();
        default: return TEncoding(Kind::CodePage, CodePage);
    }
}

std::string_view TEncoding::GetPreamble() const {
    switch (kind_) {
        case Kind::UTF8: return std::string_view("\xEF\xBB\xBF", 3);
        case Kind::Unicode: return std::string_view("\xFF\xFE", 2);
        case Kind::BigEndianUnicode: return std::string_view("\xFE\xFF", 2);
        case Kind::CodePage: break;
    }
    return {};
}

std::wstring TEncoding::GetString(std::string_view bytes) const {
    switch (kind_) {
        case Kind::CodePage: return base::to_wide(base::from_codepage(bytes, codepage_));
        case Kind::UTF8: return base::to_wide(base::to_u16(bytes));
        case Kind::Unicode:
        case Kind::BigEndianUnicode: {
            const bool le = kind_ == Kind::Unicode;
            std::u16string u;
            u.reserve(bytes.size() / 2 + 1);
            // Stops before a lone last byte: five bytes give two code units here, and the fifth
            // becomes U+FFFD below.
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
                // The bytes 41 00 give 0x0041 in little endian and 0x4100 in big endian.
                u.push_back(static_cast<char16_t>(le ? a | (b << 8) : (a << 8) | b));
            }
            if (bytes.size() % 2) u.push_back(u'\xFFFD');  // a cut code unit
            return base::to_wide(u);
        }
    }
    return {};
}

std::string TEncoding::GetBytes(std::wstring_view text) const {
    const std::u16string u = base::to_u16(text);
    switch (kind_) {
        case Kind::CodePage: return base::to_codepage(u, codepage_);
        case Kind::UTF8: return base::to_utf8(u);
        case Kind::Unicode:
        case Kind::BigEndianUnicode: {
            const bool le = kind_ == Kind::Unicode;
            std::string out;
            out.reserve(u.size() * 2);
            for (char16_t c : u) {
                const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
                out.push_back(le ? lo : hi);
                out.push_back(le ? hi : lo);
            }
            return out;
        }
    }
    return {};
}

bool TEncoding::CanEncode(std::wstring_view text) const {
    if (kind_ != Kind::CodePage) return true;
    const std::u16string u = base::to_u16(text);
    // A character the code page lacks comes back as a different one, such as "?", so the round
    // trip no longer equals the text.
    return base::from_codepage(base::to_codepage(u, codepage_), codepage_) == u;
}

const TEncoding* TEncoding::Detect(std::string_view bytes, size_t& preamble_size) {
    for (const TEncoding* e : {&UTF8(), &Unicode(), &BigEndianUnicode()}) {
        const std::string_view p = e->GetPreamble();
        // substr stops at the end of a short input, so fewer bytes than the mark simply compare
        // unequal.
        if (bytes.substr(0, p.size()) == p) {
            preamble_size = p.size();
            return e;
        }
    }
    preamble_size = 0;
    return nullptr;
}

std::wstring DecodeText(std::string_view bytes, const TEncoding*& Encoding, const TEncoding* Fallback) {
    size_t mark = 0;
    Encoding = TEncoding::Detect(bytes, mark);
    if (!Encoding) Encoding = Fallback ? Fallback : &TEncoding::ANSI();
    return Encoding->GetString(bytes.substr(mark));
}

std::string EncodeText(std::wstring_view text, const TEncoding& Encoding) {
    return std::string(Encoding.GetPreamble()) + Encoding.GetBytes(text);
}

}  // namespace rtl
