/*
 * Describes types at run time and reads, writes, converts and enumerates values through those
 * descriptions. Descriptors carry a kind, bounds and storage functions; they are built once under
 * a shared recursive mutex, owned by a registry and then found by name. TValue holds either a
 * private copy of a value or a plain object reference, and works through the descriptor's
 * functions. A property write runs from TDvRtti to the property, which casts the value to its own
 * type before calling the setter. Failed casts, lookups and property accesses raise EDvRtti or a
 * class derived from it, while the text parsers return an empty optional.
 */
#include "shared/DvRtti.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "rtl/Encoding.h"
#include "rtl/SysUtils.h"

namespace dvrtti {
namespace {

using rtl::SameText;

// Recursive because building one type can ask for another, such as its parent, on the same thread
// while the lock is held.
std::recursive_mutex& BuildMutex() {
    static std::recursive_mutex m;
    return m;
}

// The mutex guards all three containers. It is taken while BuildMutex is held, in NewType and
// RegisterType, so code holding m must not start building a type.
struct TypeRegistry {
    std::mutex m;
    // Descriptors are held by pointer and not removed, so the addresses kept in the named list and
    // in the static atomics stay valid as the container grows.
    std::deque<std::unique_ptr<TRttiType>> owned;
    std::vector<const TRttiType*> named;
    std::vector<std::pair<std::wstring, const TRttiType& (*)()>> lazy;
};
TypeRegistry& Registry() {
    static TypeRegistry r;
    return r;
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

std::wstring TypeKindName(TTypeKind k) {
    // Indexed by the enum value, so the order has to follow TTypeKind.
    static const wchar_t* const names[] = {
        L"tkUnknown", L"tkInteger", L"tkChar",   L"tkEnumeration", L"tkFloat",  L"tkString",
        L"tkSet",     L"tkClass",   L"tkMethod", L"tkWChar",       L"tkLString", L"tkWString",
        L"tkVariant", L"tkArray",   L"tkRecord", L"tkInterface",   L"tkInt64",  L"tkDynArray",
        L"tkUString", L"tkClassRef", L"tkPointer", L"tkProcedure", L"tkMRecord"};
    return k <= tkMRecord ? names[k] : L"tkUnknown";
}

EDvRtti_IdxProp_NoIndexType::EDvRtti_IdxProp_NoIndexType(const std::wstring& PropName, const std::wstring& ParName)
    : EDvRtti(L"TDvRtti.ForEachPropertyElementDo: ERROR. No Type found for Property " + Quoted(PropName) +
              L", Index " + Quoted(ParName) + L". Do not use const or var for indexes.") {}
EDvRtti_IdxProp_InvalidIndexType::EDvRtti_IdxProp_InvalidIndexType(const std::wstring& PropName,
                                                                   const std::wstring& ParName)
    : EDvRtti(L"TDvRtti.ForEachPropertyElementDo: ERROR. Non-Ordinal Types are not supported as index for Property " +
              Quoted(PropName) + L", Index " + Quoted(ParName)) {}
EDvRtti_IdxProp_NoIndexes::EDvRtti_IdxProp_NoIndexes(const std::wstring& Name)
    : EDvRtti(L"TDvRtti.ForEachPropertyElementDo: ERROR. Property " + Quoted(Name) + L" has no indexes?") {}
EDvRtti_IdxProp_InvalidOp::EDvRtti_IdxProp_InvalidOp(const std::wstring& Name)
    : EDvRtti(L"TDvRtti.ForEachPropertyElementDo: ERROR. Invalid Operation on Property " + Quoted(Name)) {}
EDvRtti_Array_UnknownElType::EDvRtti_Array_UnknownElType(const std::wstring& Name)
    : EDvRtti(L"TDvRtti.AssertknownArrElType: ERROR. Unknown Element Type of array " + Quoted(Name) +
              L". To be safe, use named types as array elements.") {}
EDvRtti_TypeNotFound::EDvRtti_TypeNotFound(const std::wstring& TypeName)
    : EDvRtti(L"TDvRtti.FindType: ERROR. Unknown Type " + Quoted(TypeName)) {}
EDvRtti_NoTypeInfo::EDvRtti_NoTypeInfo(const std::wstring& TypeName)
    : EDvRtti(L"TDvRtti.GetType: ERROR. Typeinformation not found for " + Quoted(TypeName)) {}

// ---------------------------------------------------------------------------
// TRttiType

TRttiType::TRttiType() = default;
TRttiType::~TRttiType() = default;

// These are the kinds whose storage is read and written as int64_t through GetOrd and SetOrd;
// casts and property indexes rely on this test.
bool TRttiType::IsOrdinal() const {
    return Kind == tkInteger || Kind == tkChar || Kind == tkWChar || Kind == tkEnumeration || Kind == tkInt64;
}

// Names are stored from MinValue upwards: with MinValue 1, ordinal 3 reads entry 2. An ordinal
// outside the bounds or without a name gives an empty string, which ToString replaces with the
// number.
std::wstring TRttiType::GetEnumName(int64_t ord) const {
    if (ord < MinValue || ord > MaxValue) return L"";
    size_t i = static_cast<size_t>(ord - MinValue);
    return i < EnumNames.size() ? EnumNames[i] : L"";
}

// The reverse of GetEnumName: the position in the list plus MinValue. If a name occurs twice, the
// first one wins.
std::optional<int64_t> TRttiType::GetEnumValue(const std::wstring& name) const {
    for (size_t i = 0; i < EnumNames.size(); ++i)
        if (SameText(EnumNames[i], name)) return MinValue + static_cast<int64_t>(i);
    return std::nullopt;
}

// Searches the class itself before its ancestors, so a property declared again in a derived class
// hides the inherited one.
const TRttiProperty* TRttiType::GetProperty(const std::wstring& name) const {
    for (const TRttiType* t = this; t; t = t->Parent)
        for (const auto& p : t->Properties)
            if (SameText(p->Name, name)) return p.get();
    return nullptr;
}

// The same walk over a separate list: an indexed property is not found by GetProperty, nor a plain
// one here.
const TRttiIndexedProperty* TRttiType::GetIndexedProperty(const std::wstring& name) const {
    for (const TRttiType* t = this; t; t = t->Parent)
        for (const auto& p : t->IndexedProperties)
            if (SameText(p->Name, name)) return p.get();
    return nullptr;
}

// A class inherits from itself here. Comparing addresses is enough because a class has a single
// descriptor, built once by TwoPhase.
bool TRttiType::InheritsFrom(const TRttiType& cls) const {
    for (const TRttiType* t = ClassType ? ClassType : this; t; t = t->Parent)
        if (t == &cls) return true;
    return false;
}

// ---------------------------------------------------------------------------
// TValue

TValue::TValue(const TRttiType* t, const void* src) : type_(t) {
    if (!t) return;
    // An object is referenced, not copied or owned. data_ points at this value's own obj_, so the
    // descriptor functions can treat it like any other storage; a null src gives a null reference.
    if (t->Kind == tkClass) {
        obj_ = src && t->GetObject ? t->GetObject(src) : nullptr;
        type_ = t->ClassType ? t->ClassType : t;
        data_ = &obj_;
        return;
    }
    // A default value needs only Create, so a type that can be created but not assigned is refused
    // only when there is a source to copy.
    if (!t->Create || (src && !t->Assign))
        throw EDvRtti(L"TValue: ERROR. Values of type " + Quoted(t->Name) + L" cannot be copied.");
    data_ = t->Create();
    if (src) t->Assign(data_, src);
}

TValue TValue::Default(const TRttiType* t) { return TValue(t, nullptr); }

// Uses the type the object reports for itself. A null object still gets the TObject type, so the
// value stays a class value and counts as empty through its null reference.
TValue TValue::FromObject(TObject* obj) {
    TValue v;
    v.type_ = obj ? &obj->DvRttiType() : &TObject::StaticType();
    v.obj_ = obj;
    v.data_ = &v.obj_;
    return v;
}

// For a class value data_ must point at the new obj_; copying the pointer would leave it aimed
// into the other value.
TValue::TValue(const TValue& o) : type_(o.type_), obj_(o.obj_) {
    if (!type_) return;
    if (type_->Kind == tkClass) {
        data_ = &obj_;
    } else if (o.data_) {
        data_ = type_->Create();
        type_->Assign(data_, o.data_);
    }
}

// Storage of other kinds changes owner, while a class value gets data_ aimed at its own obj_.
// Clearing the source's type makes the source empty and leaves its destructor nothing to free.
TValue::TValue(TValue&& o) noexcept : type_(o.type_), obj_(o.obj_) {
    if (type_ && type_->Kind == tkClass) {
        data_ = &obj_;
    } else {
        data_ = o.data_;
        o.data_ = nullptr;
    }
    o.type_ = nullptr;
}

TValue& TValue::operator=(const TValue& o) {
    if (this != &o) {
        // The copy is made first, so if Create or Assign throws, the current value is still
        // intact.
        TValue c(o);
        *this = std::move(c);
    }
    return *this;
}

TValue& TValue::operator=(TValue&& o) noexcept {
    if (this != &o) {
        // Frees the old storage, then builds the new value in the same place. That is possible
        // because the move constructor cannot throw and leave a destroyed object behind.
        this->~TValue();
        new (this) TValue(std::move(o));
    }
    return *this;
}

TValue::~TValue() {
    // A class value is left out because its data_ is the address of a member, not storage made by
    // Create.
    if (type_ && type_->Kind != tkClass && data_) type_->Destroy(data_);
    data_ = nullptr;
}

// Only a missing type, a null object and a dynamic array of length 0 count as empty; an empty
// string or a zero does not.
bool TValue::IsEmpty() const {
    if (!type_) return true;
    if (type_->Kind == tkClass) return obj_ == nullptr;
    if (type_->Kind == tkDynArray) return type_->Length(data_) == 0;
    return false;
}

// A value without a type passes this check, unlike in AsOrdinal and AsString, which throw for it.
TObject* TValue::AsObject() const {
    if (type_ && type_->Kind != tkClass) throw EDvRtti(L"Invalid class typecast");
    return obj_;
}

// An unsigned 64-bit value comes back as its bit pattern, so the largest one reads as -1. Callers
// that care look at OrdType and cast back to uint64_t, as AsExtended and ToString do.
int64_t TValue::AsOrdinal() const {
    if (!type_ || !type_->IsOrdinal()) throw EDvRtti(L"Invalid type cast");
    return type_->GetOrd(data_);
}

double TValue::AsExtended() const {
    if (type_ && type_->Kind == tkFloat) return type_->GetFloat(data_);
    if (type_ && type_->IsOrdinal())
        return type_->OrdType == otUInt64 ? static_cast<double>(static_cast<uint64_t>(AsOrdinal()))
                                          : static_cast<double>(AsOrdinal());
    throw EDvRtti(L"Invalid type cast");
}

std::wstring TValue::AsString() const {
    if (type_ && type_->GetStr) return type_->GetStr(data_);
    throw EDvRtti(L"Invalid type cast");
}

std::wstring TValue::ToString() const {
    if (!type_) return L"(empty)";
    switch (type_->Kind) {
        case tkInteger:
        case tkInt64:
            if (type_->OrdType == otUInt64) return std::to_wstring(static_cast<uint64_t>(AsOrdinal()));
            return std::to_wstring(AsOrdinal());
        case tkEnumeration: {
            std::wstring n = type_->GetEnumName(AsOrdinal());
            return n.empty() ? std::to_wstring(AsOrdinal()) : n;
        }
        case tkChar:
        case tkWChar: return std::wstring(1, static_cast<wchar_t>(AsOrdinal()));
        case tkFloat: return FloatToStr(AsExtended(), type_->FloatType);
        case tkUString:
        case tkLString: return AsString();
        case tkSet: return SetToString(*type_, data_);
        case tkClass: {
            if (!obj_) return L"(empty)";
            wchar_t buf[32];
            std::swprintf(buf, 32, L"%p", static_cast<void*>(obj_));
            return L"(" + obj_->ClassName() + L" @ " + buf + L")";
        }
        case tkRecord: return L"(record)";
        case tkArray:
        case tkDynArray: return L"(array)";
        default: return L"(" + type_->Name + L")";
    }
}

// Returns a converted copy or throws; the source is not changed. Objects are checked by class,
// other kinds are written into a default value of the target type.
TValue TValue::Cast(const TRttiType* to) const {
    if (!to) throw EDvRtti(L"Invalid type cast");
    // The constructor stores ClassType as the type of a class value, so a class target has to be
    // compared by its ClassType as well.
    if (to == type_ || (to->Kind == tkClass && to->ClassType == type_ && type_)) return *this;
    auto fail = [&]() -> EDvRtti {
        return EDvRtti(L"Invalid type cast from " + Quoted(type_ ? type_->Name : L"(empty)") + L" to " +
                       Quoted(to->Name));
    };
    if (!type_) throw fail();
    if (to->Kind == tkClass) {
        if (type_->Kind != tkClass) throw fail();
        // Tests the object's actual class, not the type recorded in the value, so a cast down to a
        // derived class works when the object really is one. A null reference casts to any class.
        if (obj_ && !obj_->DvRttiType().InheritsFrom(*to->ClassType)) throw fail();
        TValue v = *this;
        v.type_ = to->ClassType;
        return v;
    }
    TValue v = Default(to);
    if (to->IsOrdinal() && type_->IsOrdinal()) {
        int64_t o = AsOrdinal();
        const bool srcU64 = type_->OrdType == otUInt64;
        const bool dstU64 = to->OrdType == otUInt64;
        // Both sides travel as int64_t, so a negative o from an unsigned 64-bit source means a
        // number above INT64_MAX. Such a number fits only another unsigned 64-bit type; -1 from a
        // signed source does not fit there. For a target with bounds 0 to 255, 300 is refused by
        // the MaxValue test.
        if (dstU64 ? (!srcU64 && o < 0) : ((srcU64 && o < 0) || o < to->MinValue || o > to->MaxValue))
            throw EDvRtti(L"Value " + ToString() + L" out of range of " + Quoted(to->Name));
        to->SetOrd(v.data_, o);
    } else if (to->Kind == tkFloat && (type_->Kind == tkFloat || type_->IsOrdinal())) {
        to->SetFloat(v.data_, AsExtended());
    } else if (to->GetStr && type_->GetStr) {
        to->SetStr(v.data_, AsString());
    } else if (to->Kind == tkSet && type_->Kind == tkSet && to->CompType == type_->CompType) {
        // Copied element by element through the two descriptors, so the sets may differ in storage
        // as long as they share the element type.
        for (int i = 0; i < 256; ++i) to->SetInSet(v.data_, i, type_->InSet(data_, i));
    } else {
        throw fail();
    }
    return v;
}

const TRttiType& TObject::StaticType() {
    // done is read without a lock and set once the type is complete; building is touched only
    // under BuildMutex.
    static std::atomic<const TRttiType*> done{nullptr};
    static TRttiType* building = nullptr;
    return detail::TwoPhase(done, building, tkClass, L"TObject", nullptr, [](TRttiType&) {});
}

// ---------------------------------------------------------------------------
// Text forms

std::wstring FloatToStr(double v, TFloatType ft) {
    if (std::isnan(v)) return L"NAN";
    if (std::isinf(v)) return v > 0 ? L"INF" : L"-INF";
    // Catches negative zero too, which would otherwise keep its sign.
    if (v == 0) return L"0";
    char buf[64];
    // Without a precision to_chars writes the fewest digits that read back to the same number. A
    // single has to be formatted as float: 0.1f gives 0.1, whereas its double value would show a
    // long tail of digits.
    std::to_chars_result r = ft == ftSingle ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                            std::chars_format::scientific)
                                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // [-]d[.ddd]e[+-]xx
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Plain notation is used for exponents -5 to 14, the E form outside it. 1234.5 has digits
    // 12345 and exponent 3, so four digits go before the point.
    if (exp >= -5 && exp < 15) {
        if (exp >= 0) {
            // A number with fewer digits than places is filled with zeros: 1500 has digits 15 and
            // exponent 3, and becomes 15 plus two zeros.
            std::string ip = digits.substr(0, std::min(digits.size(), static_cast<size_t>(exp) + 1));
            while (ip.size() < static_cast<size_t>(exp) + 1) ip += '0';
            std::string fp = digits.size() > ip.size() ? digits.substr(ip.size()) : "";
            out = fp.empty() ? ip : ip + "." + fp;
        } else {
            // 0.00012 has digits 12 and exponent -4, so three zeros follow the point before the
            // digits.
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        }
    } else {
        // 1.5e+20 becomes 1.5E20: no plus sign and no leading zeros in the exponent.
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "E" + std::to_string(exp);
    }
    return base::to_wide(sign + out);
}

std::optional<double> StrToFloat(const std::wstring& text) {
    std::string s;
    for (wchar_t c : text) {
        if (c > 0x7F) return std::nullopt;
        s += static_cast<char>(c);
    }
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.erase(0, 1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
    // A comma stands for the decimal point when there is no point.
    if (s.find('.') == std::string::npos) {
        // So 1,5 reads as 1.5. In 1,234.5 the comma stays, the number parser stops at it and the
        // text is refused.
        size_t c = s.find(',');
        if (c != std::string::npos) s[c] = '.';
    }
    bool neg = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // The upper-case copy serves only to recognise INF and NAN, the forms FloatToStr writes;
    // numbers are parsed from the original text.
    std::string rest = s.substr(i);
    for (char& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (rest == "INF") return neg ? -HUGE_VAL : HUGE_VAL;
    if (rest == "NAN") return std::nan("");
    // from_chars would itself accept a minus sign or words such as infinity. Asking for a digit or
    // a point here refuses those, and also a second sign as in --5.
    if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.')) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    // The whole text has to be used up, and a number outside the range of double, such as 1E400,
    // is refused too.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return neg ? -v : v;
}

namespace {

// Sign, "$" or "0x" for hexadecimal, digits; surrounding blanks allowed.
bool ParseInteger(const std::wstring& text, bool& neg, uint64_t& v, bool& hex) {
    // Returns magnitude and sign apart, so each caller can apply its own range. On failure the
    // output arguments may be partly set and must not be used.
    size_t i = 0, n = text.size();
    while (i < n && text[i] <= L' ') ++i;
    while (n > i && text[n - 1] <= L' ') --n;
    neg = false;
    hex = false;
    if (i < n && (text[i] == L'+' || text[i] == L'-')) neg = text[i++] == L'-';
    if (i < n && text[i] == L'$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) {
        hex = true;
        i += 2;
    }
    // Refuses empty text, a lone sign and a prefix without digits.
    if (i >= n) return false;
    const uint64_t base = hex ? 16 : 10;
    v = 0;
    for (; i < n; ++i) {
        wchar_t c = text[i];
        // 99 is not below either base, so a foreign character fails the same test as a hexadecimal
        // digit in a decimal number.
        uint64_t d = c >= L'0' && c <= L'9'   ? static_cast<uint64_t>(c - L'0')
                     : c >= L'a' && c <= L'f' ? static_cast<uint64_t>(c - L'a' + 10)
                     : c >= L'A' && c <= L'F' ? static_cast<uint64_t>(c - L'A' + 10)
                                              : 99;
        // Tests for overflow before multiplying. With v at 1844674407370955161 in decimal, a next
        // digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (d >= base || v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    return true;
}

}  // namespace

std::optional<int64_t> StrToInt64(const std::wstring& text) {
    bool neg, hex;
    uint64_t v;
    if (!ParseInteger(text, neg, v, hex)) return std::nullopt;
    // All 64 bits are allowed, so $FFFFFFFFFFFFFFFF gives -1 here, while the same number in
    // decimal is out of range.
    if (hex) return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);  // a bit pattern
    // The negative side reaches one further, to -9223372036854775808. Negating as unsigned avoids
    // signed overflow for that value.
    if (neg ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<uint64_t> StrToUInt64(const std::wstring& text) {
    bool neg, hex;
    uint64_t v;
    // A minus sign is accepted only in front of zero, in hexadecimal as well.
    if (!ParseInteger(text, neg, v, hex) || (neg && v != 0)) return std::nullopt;
    return v;
}

std::wstring SetToString(const TRttiType& setType, const void* set) {
    std::wstring s = L"[";
    const TRttiType* comp = setType.CompType;
    bool first = true;
    // Set elements are numbered 0 to 255, so wider bounds of the element type are cut to that
    // range. With names A, B, C from 0 and elements 0 and 2 present, the result is [A,C].
    for (int64_t o = std::max<int64_t>(0, comp->MinValue); o <= std::min<int64_t>(255, comp->MaxValue); ++o) {
        if (!setType.InSet(set, static_cast<int>(o))) continue;
        if (!first) s += L",";
        s += comp->Kind == tkEnumeration ? comp->GetEnumName(o) : std::to_wstring(o);
        first = false;
    }
    return s + L"]";
}

void StringToSet(const TRttiType& setType, const std::wstring& text, void* set) {
    // Clears the set first, so the text replaces the old contents and empty text or [] leaves an
    // empty set.
    for (int i = 0; i < 256; ++i) setType.SetInSet(set, i, false);
    std::wstring s = text;
    auto trim = [](std::wstring& t) {
        while (!t.empty() && t.front() <= L' ') t.erase(0, 1);
        while (!t.empty() && t.back() <= L' ') t.pop_back();
    };
    trim(s);
    if (!s.empty() && s.front() == L'[') s.erase(0, 1);
    if (!s.empty() && s.back() == L']') s.pop_back();
    size_t pos = 0;
    // Runs once more after the last comma. For "a, c" the pieces end at 1 and 4, and pos becomes
    // 5, past the size of 4, which ends the loop; empty pieces are skipped.
    while (pos <= s.size()) {
        size_t comma = s.find(L',', pos);
        if (comma == std::wstring::npos) comma = s.size();
        std::wstring name = s.substr(pos, comma - pos);
        trim(name);
        if (!name.empty()) {
            // A name that the enumeration no longer has is dropped.
            std::optional<int64_t> o = setType.CompType->GetEnumValue(name);
            if (o && *o >= 0 && *o < 256) setType.SetInSet(set, static_cast<int>(*o), true);
        }
        pos = comma + 1;
    }
}

// ---------------------------------------------------------------------------
// Registry of named types

void RegisterType(const TRttiType& t) {
    auto& r = Registry();
    std::lock_guard lk(r.m);
    // Only the address is kept, so the descriptor has to outlive the registry's use of it.
    // Duplicate names are not checked; LookupType returns the one registered first.
    r.named.push_back(&t);
}

// Makes a type findable by name without building it: the getter runs when a lookup reaches it.
void RegisterLazyType(const wchar_t* name, const TRttiType& (*get)()) {
    auto& r = Registry();
    std::lock_guard lk(r.m);
    r.lazy.emplace_back(name, get);
}

// Types already built are preferred to lazy ones. Among lazy entries with the same name the last
// wins, since that loop does not stop at a match.
const TRttiType* LookupType(const std::wstring& name) {
    const TRttiType& (*get)() = nullptr;
    {
        auto& r = Registry();
        std::lock_guard lk(r.m);
        for (const TRttiType* t : r.named)
            if (SameText(t->Name, name)) return t;
        for (const auto& [n, g] : r.lazy)
            if (SameText(n, name)) get = g;
    }
    // Called after the registry lock is released, because building a type locks the same
    // non-recursive mutex in NewType and RegisterType.
    return get ? &get() : nullptr;
}

namespace detail {

std::wstring AnsiToWide(const std::string& s) { return rtl::TEncoding::ANSI().GetString(s); }
std::string WideToAnsi(const std::wstring& s) { return rtl::TEncoding::ANSI().GetBytes(s); }

std::wstring DemangledName(const char* mangled) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::wstring n = base::to_wide(std::string_view(status == 0 && d ? d : mangled));
    // __cxa_demangle allocates its result with malloc, so it is freed here after the text has been
    // copied; on failure d is null, the mangled name is used and free does nothing.
    std::free(d);
    return n;
}

// The descriptor is owned from here on but cannot be found by name until RegisterType is called,
// which gives the caller time to fill it.
TRttiType& NewType(TTypeKind k, std::wstring name) {
    auto& r = Registry();
    std::lock_guard lk(r.m);
    r.owned.push_back(std::make_unique<TRttiType>());
    TRttiType& t = *r.owned.back();
    t.Kind = k;
    t.Name = std::move(name);
    return t;
}

const wchar_t* IntegerTypeName(TOrdType ot) {
    switch (ot) {
        case otSByte: return L"ShortInt";
        case otUByte: return L"Byte";
        case otSWord: return L"SmallInt";
        case otUWord: return L"Word";
        case otSLong: return L"Integer";
        case otULong: return L"Cardinal";
        case otSInt64: return L"Int64";
        default: return L"UInt64";
    }
}

// Four elements of Byte give array[0..3] of Byte. n has to be at least 1, because n - 1 is
// unsigned and would wrap.
std::wstring StaticArrayName(size_t n, const TRttiType& el) {
    return L"array[0.." + std::to_wstring(n - 1) + L"] of " + el.Name;
}

// Runs make under the build lock, so a second thread waits and then finds the result. A type that
// refers to itself needs TwoPhase, since nothing here stops make from being entered again.
const TRttiType& MakeOnce(std::atomic<const TRttiType*>& made, const TRttiType& (*make)()) {
    std::lock_guard lk(BuildMutex());
    if (const TRttiType* t = made.load(std::memory_order_acquire)) return *t;
    const TRttiType& t = make();
    // TwoPhase registers the classes it builds, so adding them here would list them twice.
    if (t.Kind != tkClass) RegisterType(t);
    made.store(&t, std::memory_order_release);
    return t;
}

// Builds a descriptor that may be needed while it is still being filled. Finished types are
// returned without locking; otherwise the descriptor is created, announced through building, given
// its parent, filled, registered and finally published in done.
const TRttiType& TwoPhase(std::atomic<const TRttiType*>& done, TRttiType*& building, TTypeKind kind,
                          const wchar_t* name, const TRttiType& (*parent)(), void (*fill)(TRttiType&)) {
    if (const TRttiType* t = done.load(std::memory_order_acquire)) return *t;
    std::lock_guard lk(BuildMutex());
    // Another thread may have finished the type while this one waited for the lock.
    if (const TRttiType* t = done.load(std::memory_order_acquire)) return *t;
    // Only a nested call on the building thread gets here, as other threads are held at the mutex.
    // It may keep the address but must not rely on the contents yet.
    if (building) return *building;  // the type refers to itself
    TRttiType& t = NewType(kind, name);
    building = &t;
    if (kind == tkClass) {
        // A class descriptor's own storage is an object reference.
        t.ClassType = &t;
        SetStorageOps<TObject*>(t);
        t.GetObject = [](const void* p) { return *static_cast<TObject* const*>(p); };
        t.SetObject = [](void* p, TObject* o) {
            *static_cast<TObject**>(p) = o;
            return true;
        };
    }
    try {
        if (parent) t.Parent = &parent();
        fill(t);
    } catch (...) {
        // Without this reset the next request would be handed the half-filled descriptor as if it
        // were still under construction.
        building = nullptr;
        throw;
    }
    building = nullptr;
    // Registered only after filling, so a lookup by name does not return an incomplete type.
    RegisterType(t);
    // The release store pairs with the acquire loads above, so a thread that sees the pointer also
    // sees the filled descriptor.
    done.store(&t, std::memory_order_release);
    return t;
}

TValue CastTo(const TValue& v, const TRttiType* t) { return v.TypeInfo() == t ? v : v.Cast(t); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Properties

TValue TRttiProperty::GetValue(TObject* obj) const {
    if (!Getter) throw EDvRtti(L"TDvRtti.GetValue: ERROR. Property " + Quoted(Name) + L" is not readable.");
    return Getter(obj);
}

void TRttiProperty::SetValue(TObject* obj, const TValue& v) const {
    if (!Setter) throw EDvRtti(L"TDvRtti.SetValue: ERROR. Property " + Quoted(Name) + L" is not writable.");
    // The cast comes first, so the setter receives a value of the property's type; if the cast
    // throws, the object is left untouched.
    Setter(obj, detail::CastTo(v, PropertyType));
}

TValue TRttiIndexedProperty::GetValue(TObject* obj, const std::vector<int64_t>& idx) const {
    if (!Getter) throw EDvRtti(L"TDvRtti.GetValue: ERROR. Property " + Quoted(Name) + L" is not readable.");
    // Only the number of indexes is checked here, not whether they lie within the declared ranges.
    if (idx.size() != Params.size())
        throw EDvRtti(L"TDvRtti.GetValue: ERROR. Property " + Quoted(Name) + L" needs " +
                      std::to_wstring(Params.size()) + L" indexes.");
    return Getter(obj, idx);
}

void TRttiIndexedProperty::SetValue(TObject* obj, const std::vector<int64_t>& idx, const TValue& v) const {
    if (!Setter) throw EDvRtti(L"TDvRtti.SetValue: ERROR. Property " + Quoted(Name) + L" is not writable.");
    if (idx.size() != Params.size())
        throw EDvRtti(L"TDvRtti.SetValue: ERROR. Property " + Quoted(Name) + L" needs " +
                      std::to_wstring(Params.size()) + L" indexes.");
    Setter(obj, idx, detail::CastTo(v, PropertyType));
}

// Store and NoStore only attach markers; ForEachStorePropertyDo acts on them.
TMemberBuilder& TMemberBuilder::Store() { return Attr(std::make_shared<StoreAttribute>()); }
TMemberBuilder& TMemberBuilder::NoStore() { return Attr(std::make_shared<NoStoreAttribute>()); }
TMemberBuilder& TMemberBuilder::Vis(TMemberVisibility v) {
    m_.Visibility = v;
    return *this;
}
TMemberBuilder& TMemberBuilder::Attr(std::shared_ptr<const TCustomAttribute> a) {
    m_.Attributes.push_back(std::move(a));
    return *this;
}

// Each call describes the next index from left to right. Both bounds are inclusive, and a null
// name keeps the name the parameter already has. ForEachPropertyElementDo needs a range for every
// index.
TIndexedBuilder& TIndexedBuilder::Index(const wchar_t* name, int64_t low, int64_t high) {
    if (next_ >= p_.Params.size())
        throw EDvRtti(L"TDvRtti: ERROR. Property " + Quoted(p_.Name) + L" has only " +
                      std::to_wstring(p_.Params.size()) + L" indexes.");
    TIndexParam& ip = p_.Params[next_++];
    if (name) ip.Name = name;
    ip.HasRange = true;
    ip.Low = low;
    ip.High = high;
    return *this;
}

TIndexedBuilder& TIndexedBuilder::Index(int64_t low, int64_t high) { return Index(nullptr, low, high); }

// ---------------------------------------------------------------------------
// TDvRtti

TDvRtti::TDvRtti(TObject* Obj) : O(Obj), OT(Obj ? &Obj->DvRttiType() : &TObject::StaticType()) {}

// Visits the class first and then its ancestors, with plain properties before indexed ones at each
// level. Without a visibility attribute only public members qualify.
void TDvRtti::ForEachStorePropertyDo(const TRttiType& T, const TPropertyProc& P) {
    const TMemberVisibilities publicOnly{mvPublic};
    for (const TRttiType* t = &T; t; t = t->Parent) {
        const auto* va = GetAttribute<VisibilityAttribute>(*t);
        const TMemberVisibilities& vis = va ? va->Vis : publicOnly;
        const bool typeStore = AttrExists<StoreAttribute>(*t);
        // The visibility has to match in every case. Beyond that a member's own Store is enough,
        // even beside NoStore; NoStore only takes a member out of a Store set on the whole class.
        auto stored = [&](const TRttiMember& m) {
            return vis.Contains(m.Visibility) &&
                   (AttrExists<StoreAttribute>(m) || (typeStore && !AttrExists<NoStoreAttribute>(m)));
        };
        for (const auto& p : t->Properties)
            if (stored(*p)) P(*p);
        for (const auto& p : t->IndexedProperties)
            if (stored(*p)) P(*p);
        // Tested after the members, so the class marked as base is still visited and only its
        // ancestors are left out.
        if (AttrExists<BaseAttribute>(*t)) break;
    }
}

// Calls P once for each combination of indexes, the last index changing fastest. Ranges 0..1 and
// 0..2 give six calls, from {0,0}, {0,1}, {0,2} to {1,2}.
void TDvRtti::ForEachPropertyElementDo(const TRttiIndexedProperty& Prop, const TElementProc& P) {
    if (!Prop.IsReadable() && !Prop.IsWritable()) throw EDvRtti_IdxProp_InvalidOp(Prop.Name);
    if (Prop.Params.empty()) throw EDvRtti_IdxProp_NoIndexes(Prop.Name);
    for (const TIndexParam& ip : Prop.Params) {
        if (!ip.ParamType) throw EDvRtti_IdxProp_NoIndexType(Prop.Name, ip.Name);
        if (!ip.ParamType->IsOrdinal()) throw EDvRtti_IdxProp_InvalidIndexType(Prop.Name, ip.Name);
        if (!ip.HasRange) throw EDvRtti_IdxProp_NoIndexType(Prop.Name, ip.Name);
        // One empty range means there are no elements, so P is not called and the remaining
        // parameters are not checked.
        if (ip.Low > ip.High) return;
    }
    std::vector<int64_t> idx;
    for (const TIndexParam& ip : Prop.Params) idx.push_back(ip.Low);
    for (;;) {
        P(idx);
        size_t d = idx.size();
        // Counts like an odometer: from {0,2} the last index is at its High and returns to 0, then
        // the first moves on, giving {1,0}. When every index is at its High the walk is over.
        // Comparing before adding keeps a High of INT64_MAX from overflowing.
        while (d > 0) {
            --d;
            if (idx[d] < Prop.Params[d].High) {
                ++idx[d];
                break;
            }
            idx[d] = Prop.Params[d].Low;
            if (d == 0) return;
        }
    }
}

TValue TDvRtti::GetValue(const std::wstring& PropName) const {
    const TRttiProperty* p = OT->GetProperty(PropName);
    if (!p) throw EDvRtti(L"TDvRtti.GetValue: ERROR. Unknown Property " + Quoted(PropName));
    return p->GetValue(O);
}

void TDvRtti::SetValue(const std::wstring& PropName, const TValue& V) const {
    const TRttiProperty* p = OT->GetProperty(PropName);
    if (!p) throw EDvRtti(L"TDvRtti.SetValue: ERROR. Unknown Property " + Quoted(PropName));
    p->SetValue(O, V);
}

// Tests only that an element type is recorded and known, not that pTI itself is an array.
void TDvRtti::AssertKnownArrElType(const std::wstring& Name, PTypeInfo pTI) {
    if (!pTI || !pTI->ElType || pTI->ElType->Kind == tkUnknown) throw EDvRtti_Array_UnknownElType(Name);
}

// LookupType with an exception in place of null; it may build a lazily registered type on the way.
const TRttiType& TDvRtti::FindType(const std::wstring& TypeName) {
    const TRttiType* t = LookupType(TypeName);
    if (!t) throw EDvRtti_TypeNotFound(TypeName);
    return *t;
}

const TRttiType& TDvRtti::GetType(PTypeInfo pTypeInfo) {
    if (!pTypeInfo) throw EDvRtti_NoTypeInfo(L"nil");
    if (pTypeInfo->Kind == tkUnknown) throw EDvRtti_NoTypeInfo(pTypeInfo->Name);
    return *pTypeInfo;
}

}  // namespace dvrtti
