#include "setup/Encoding.h"

#include "base/text.h"

namespace setup {

const TEncoding& TEncoding::ANSI() {
    static const TEncoding e(Kind::CodePage);
    return e;
}
const TEncoding& TEncoding::UTF8() {
    static const TEncoding e(Kind::UTF8);
    return e;
}
const TEncoding& TEncoding::Unicode() {
    static const TEncoding e(Kind::Unicode);
    return e;
}
const TEncoding& TEncoding::BigEndianUnicode() {
    static const TEncoding e(Kind::BigEndianUnicode);
    return e;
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
        case Kind::CodePage: return base::to_wide(base::from_codepage(bytes, kAnsiCodePage));
        case Kind::UTF8: return base::to_wide(base::to_u16(bytes));
        case Kind::Unicode:
        case Kind::BigEndianUnicode: {
            // A trailing odd byte is no character and is dropped.
            const bool le = kind_ == Kind::Unicode;
            std::u16string u;
            u.reserve(bytes.size() / 2);
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
                u.push_back(static_cast<char16_t>(le ? a | (b << 8) : (a << 8) | b));
            }
            return base::to_wide(u);
        }
    }
    return {};
}

std::string TEncoding::GetBytes(std::wstring_view text) const {
    const std::u16string u = base::to_u16(text);
    switch (kind_) {
        case Kind::CodePage: return base::to_codepage(u, kAnsiCodePage);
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

const TEncoding* TEncoding::Detect(std::string_view bytes, size_t& preamble_size) {
    for (const TEncoding* e : {&UTF8(), &Unicode(), &BigEndianUnicode()}) {
        const std::string_view p = e->GetPreamble();
        if (bytes.substr(0, p.size()) == p) {
            preamble_size = p.size();
            return e;
        }
    }
    preamble_size = 0;
    return nullptr;
}

}  // namespace setup
