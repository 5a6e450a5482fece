#include "controlpanel/CardIfc.h"

#include <cstdio>
#include <string_view>

#include "controlpanel/dvdrvifc.h"
#include "rtl/Encoding.h"

namespace cardifc {

HANDLE FileHandle(const TCardIfc& Card) { return Card.Ntfy ? Card.Ntfy->hFile : nullptr; }

uint16_t Vid(const TCardIfc& Card) { return static_cast<uint16_t>(AsciiDwordToWord(Card.ProductInfo.Base.VID, 4)); }
uint16_t Pid(const TCardIfc& Card) { return static_cast<uint16_t>(AsciiDwordToWord(Card.ProductInfo.Base.PID, 4)); }
uint16_t Rid(const TCardIfc& Card) { return static_cast<uint16_t>(AsciiDwordToWord(Card.ProductInfo.Base.RID, 2)); }
uint32_t Bid(const TCardIfc& Card) { return Card.ProductInfo.Base.BID; }
uint32_t HwFlags(const TCardIfc& Card) { return Card.ProductInfo.Base.HwFlags; }

std::wstring sVid(const TCardIfc& Card) { return AsciiDwordToStr(Card.ProductInfo.Base.VID, 4); }
std::wstring sPid(const TCardIfc& Card) { return AsciiDwordToStr(Card.ProductInfo.Base.PID, 4); }
std::wstring sRid(const TCardIfc& Card) { return AsciiDwordToStr(Card.ProductInfo.Base.RID, 2); }
std::wstring sBid(const TCardIfc& Card) {
    wchar_t b[9];
    std::swprintf(b, 9, L"%.8X", static_cast<unsigned>(Card.ProductInfo.Base.BID));
    return b;
}

std::wstring Name(const TCardIfc& Card) {
    const std::string_view chars(reinterpret_cast<const char*>(Card.Name + 1), Card.Name[0]);
    return rtl::TEncoding::ANSI().GetString(chars);
}

std::wstring ShortName(const TCardIfc& Card) {
    const std::wstring name = Name(Card);
    const size_t at = name.find(L": ");
    return at == std::wstring::npos ? name : name.substr(at + 2);
}

}  // namespace cardifc
