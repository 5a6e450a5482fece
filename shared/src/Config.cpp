/*
 * Stores and restores typed values, fonts, arrays and whole objects as sections and entries of an
 * ini file or a registry branch, both reached through IniF. Paths are resolved against the top of
 * PathStack, and only the owner of that entry may change or pop it. Compound values open a
 * TSubPath guard for their own section, and WriteData and ReadData then recurse by type kind.
 * Objects pass through ForEachMember, which runs WriteMember or ReadMember per property, and these
 * call WriteData or ReadData again for nested values. A failing property goes to PropertyFailed,
 * so the remaining ones can still be handled. The destructor flushes pending changes through
 * UpdateFile.
 */
#include "shared/Config.h"

#include <algorithm>
#include <cstdio>

#include "ConfigBackend.h"
#include "base/text.h"
#include "ui/dialogs.h"

using namespace dvrtti;

namespace {

std::wstring Q(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring NotAnInteger(const std::wstring& s) { return L"'" + s + L"' is not a valid integer value"; }

// The library's own exceptions carry a wide message that is used as it is; for other exceptions
// the narrow what() text has to be converted.
std::wstring MessageOf(const std::exception& e) {
    if (auto* x = dynamic_cast<const Exception*>(&e)) return x->Message();
    return base::to_wide(std::string_view(e.what()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

ECfg_DeletePath_Privilege::ECfg_DeletePath_Privilege()
    : EConfig(L"TConfig.DeletePath: ERROR. Allowed for Owners only.") {}
ECfg_ChangePath_StackErr::ECfg_ChangePath_StackErr(int iStack)
    : EConfig(L"TConfig.ChangePath: ERROR. iPathStack == " + std::to_wstring(iStack) + L".") {}
ECfg_ChangePath_Privilege::ECfg_ChangePath_Privilege()
    : EConfig(L"TConfig.ChangePath: ERROR. Allowed for Owners only.") {}
ECfg_PopPath_Privilege::ECfg_PopPath_Privilege() : EConfig(L"TConfig.PopPath: ERROR. Invalid Owner.") {}
ECfg_PopPath_StackUnderrun::ECfg_PopPath_StackUnderrun() : EConfig(L"TConfig.PopPath: ERROR. Stack Underrun.") {}
ECfg_ReadEnum_OutOfRange::ECfg_ReadEnum_OutOfRange(const std::wstring& Name)
    : EConfigRead(L"TConfig.ReadTypedValue: ERROR. Enum " + Q(Name) + L" out of range.") {}
ECfg_WriteEnum_OutOfRange::ECfg_WriteEnum_OutOfRange(const std::wstring& Name)
    : EConfigWrite(L"TConfig.WriteTypedValue: ERROR. Enum " + Q(Name) + L" out of range.") {}
ECfg_Read_UnsupportedType::ECfg_Read_UnsupportedType(TTypeKind Typ)
    : EConfigRead(L"TConfig.ReadTypedValue: ERROR. Unsupported Type " + Q(TypeKindName(Typ)) + L".") {}
ECfg_Write_UnsupportedType::ECfg_Write_UnsupportedType(TTypeKind Typ)
    : EConfigWrite(L"TConfig.WriteTypedValue: ERROR. Unsupported Type " + Q(TypeKindName(Typ)) + L".") {}
ECfg_WriteProp_ArrNotRect::ECfg_WriteProp_ArrNotRect(const std::wstring& Name)
    : EConfigWrite(L"TConfig.WriteProperty: ERROR. DynArray " + Q(Name) + L" not rectangular. Unsupported.") {}

// ---------------------------------------------------------------------------
// A sub-path for the span of a value or object, owned by the guard itself.

class TConfig::TSubPath {
public:
    // The guard's own address serves as the owner, so no other code can change or pop its entry by
    // accident. ChangePath replaces the freshly pushed copy with the caller's path plus the given
    // one, and its result tells whether that section is already stored.
    TSubPath(TConfig& c, const std::wstring& path) : c_(c) {
        c_.PushPath(this);
        try {
            exists_ = c_.ChangePath(path, this);
        } catch (...) {
            // A destructor does not run for an object whose constructor throws, so the pushed
            // entry has to be removed here.
            c_.PathStack.pop_back();
            throw;
        }
    }
    ~TSubPath() {
        // Pops directly instead of calling PopPath, which could throw while another exception is
        // unwinding the stack. The owner test leaves a foreign top entry alone, and the size test
        // protects the two entries made by InitPath.
        if (!c_.PathStack.empty() && c_.PathStack.back().Owner == this && c_.PathStack.size() > 2)
            c_.PathStack.pop_back();
    }
    TSubPath(const TSubPath&) = delete;
    TSubPath& operator=(const TSubPath&) = delete;
    bool Exists() const { return exists_; }

private:
    TConfig& c_;
    bool exists_ = false;
};

// ---------------------------------------------------------------------------
// Creation

TConfig::TConfig(const std::wstring& IniFln, const std::wstring& Path, TOwner Owner)
    : TConfig(IniFln, Path, Owner, false) {}

// The read-only flag goes to the ini backend and is also kept here, where UpdateFile tests it.
TConfig::TConfig(const std::wstring& IniFln, const std::wstring& Path, TOwner Owner, bool ReadOnly)
    : IniF(std::make_unique<TIniFileConfig>(IniFln, ReadOnly)), bReadOnly_(ReadOnly) {
    InitPath(Path, Owner);
}

std::unique_ptr<TConfig> TConfig::CreateRO(const std::wstring& IniFln, const std::wstring& Path, TOwner Owner) {
    return std::unique_ptr<TConfig>(new TConfig(IniFln, Path, Owner, true));
}

TConfig::TConfig(HKEY Key, const std::wstring& Branch, const std::wstring& Path, TOwner Owner)
    : IniF(std::make_unique<TRegistryConfig>(Key, Branch)) {
    InitPath(Path, Owner);
}

// Creates two entries, a base and a working copy. ChangePath drops the top and builds on the entry
// below, so it needs the base to remain. A stored path is either empty or ends in a backslash:
// "App" becomes "App\" in both entries, and the root stays an empty string.
void TConfig::InitPath(const std::wstring& Path, TOwner Owner) {
    const std::wstring p = cfgpath::Normalize(Path);
    PathStack.push_back(TPathEntry{p.empty() ? L"" : p + L"\\", Owner});
    PushPath(Owner);
}

// An exception must not leave a destructor, so a failed flush is reported here: to fOnException if
// it is set, otherwise in a dialog. Whatever the handler itself throws is swallowed for the same
// reason.
TConfig::~TConfig() {
    try {
        UpdateFile();
    } catch (const std::exception& e) {
        if (fOnException) {
            try {
                fOnException(*this, e);
            } catch (...) {
            }
        } else {
            MessageDlg(MessageOf(e), mtError, {mbOK});
        }
    }
}

void TConfig::UpdateFile() {
    // A read-only configuration never asks its backend to flush, so destroying one leaves the file
    // alone.
    if (!bReadOnly_) IniF->UpdateFile();
}

// ---------------------------------------------------------------------------
// Path stack

std::wstring TConfig::CurrentPath() const {
    const std::wstring& p = PathStack.back().Path;
    // Takes off the closing backslash that each non-empty stored path carries; the root has none
    // to remove.
    return p.empty() ? p : p.substr(0, p.size() - 1);
}

// The stored path already ends in a backslash unless it is the root, so rel can be appended
// directly. With "App\" on top and rel "Win", the text to normalize is "App\Win"; an empty rel
// means the current section.
std::wstring TConfig::Section(const std::wstring& rel) const {
    return cfgpath::Normalize(PathStack.back().Path + rel);
}

// Full name of an entry for error messages. At the root there is no section, so the entry stands
// alone without a leading backslash.
std::wstring TConfig::Where(const std::wstring& entry) const {
    const std::wstring s = Section();
    return s.empty() ? entry : s + L"\\" + entry;
}

bool TConfig::PathExists(const std::wstring& Path) { return IniF->SectionExists(Section(Path)); }

bool TConfig::EntryExists(const std::wstring& Path, const std::wstring& Entry) {
    return IniF->ValueExists(Section(Path), rtl::Trim(Entry));
}

bool TConfig::EntryExists(const std::wstring& Entry) { return EntryExists(L"", Entry); }

// The new entry starts as a copy of the current path, so pushing alone does not move anywhere. It
// gives the new owner an entry to change while the caller's entry stays intact underneath. The
// stack must not be empty, which InitPath ensures.
void TConfig::PushPath(TOwner Owner) { PathStack.push_back(TPathEntry{PathStack.back().Path, Owner}); }

// The depth is tested before the owner, so the starting entries cannot be popped even by the owner
// that created them. Pushes and pops must nest: an owner cannot pop while someone else's entry
// lies on top.
void TConfig::PopPath(TOwner Owner) {
    if (iPathStack() < 2) throw ECfg_PopPath_StackUnderrun();
    if (PathStack.back().Owner != Owner) throw ECfg_PopPath_Privilege();
    PathStack.pop_back();
}

// Paths are relative to the entry below the top, not to the current path, so repeated calls
// replace each other. With "App\" below, ChangePath "Win" gives "App\Win\", and a following
// ChangePath "Log" gives "App\Log\". The result tells whether the section exists; a missing one is
// still made current, which lets writers use it.
bool TConfig::ChangePath(const std::wstring& Path, TOwner Owner) {
    if (PathStack.back().Owner != Owner) throw ECfg_ChangePath_Privilege();
    if (iPathStack() < 1) throw ECfg_ChangePath_StackErr(iPathStack());
    PathStack.pop_back();
    // An empty path stays at the level below (no empty key names).
    const std::wstring p = cfgpath::Normalize(Path);
    PathStack.push_back(TPathEntry{PathStack.back().Path + (p.empty() ? L"" : p + L"\\"), Owner});
    return PathExists(L"");
}

void TConfig::DeletePath(const std::wstring& Path, TOwner Owner) {
    if (PathStack.back().Owner != Owner) throw ECfg_DeletePath_Privilege();
    // An empty path would resolve to the current section and erase that, so it is ignored.
    if (cfgpath::Normalize(Path).empty()) return;
    IniF->EraseSection(Section(Path));
}

void TConfig::DeleteEntry(const std::wstring& Path, const std::wstring& Entry) {
    IniF->DeleteKey(Section(Path), rtl::Trim(Entry));
}

void TConfig::DeleteEntry(const std::wstring& Entry) { DeleteEntry(L"", Entry); }

// ---------------------------------------------------------------------------
// Typed values

std::wstring TConfig::ReadString(const std::wstring& Entry, const std::wstring& Default) {
    return IniF->ReadString(Section(), rtl::Trim(Entry), Default);
}

int32_t TConfig::ReadInteger(const std::wstring& Entry, int32_t Default) {
    return IniF->ReadInteger(Section(), rtl::Trim(Entry), Default);
}

int64_t TConfig::ReadInt64(const std::wstring& Entry, int64_t Default) {
    std::optional<TRawValue> v = IniF->ReadRaw(Section(), rtl::Trim(Entry));
    if (!v) return Default;
    // A registry DWORD is taken as signed before widening: 0xFFFFFFFF reads as -1, not as
    // 4294967295.
    if (v->IsDword) return static_cast<int32_t>(v->Dword);
    // Text that is no number quietly gives the default, unlike ReadColor and ReadCharCode, which
    // throw.
    return StrToInt64(v->Text).value_or(Default);
}

double TConfig::ReadFloat(const std::wstring& Entry, double Default) {
    std::optional<TRawValue> v = IniF->ReadRaw(Section(), rtl::Trim(Entry));
    if (!v) return Default;
    if (v->IsDword) return static_cast<int32_t>(v->Dword);
    return StrToFloat(v->Text).value_or(Default);
}

bool TConfig::ReadBool(const std::wstring& Entry, bool Default) {
    return IniF->ReadBool(Section(), rtl::Trim(Entry), Default);
}

// Takes the number after the first "#", or the whole text if there is none, so "#65" and "65" both
// give the letter A. An empty or missing entry gives the default, while text that is no number or
// lies outside 0 to 0x10FFFF throws an error naming the entry.
wchar_t TConfig::ReadCharCode(const std::wstring& Entry, wchar_t Default) {
    std::wstring s = rtl::Trim(ReadString(Entry, L""));
    if (s.empty()) return Default;
    size_t h = s.find(L'#');
    const std::wstring n = h == std::wstring::npos ? s : s.substr(h + 1);
    std::optional<int32_t> v = StrToInt32(n);
    if (!v || *v < 0 || *v > 0x10FFFF) throw EConvertError(NotAnInteger(n) + L" (" + Where(Entry) + L")");
    return static_cast<wchar_t>(*v);
}

TColor TConfig::ReadColor(const std::wstring& Entry, TColor Default) {
    // The default travels as decimal text, so a missing entry passes through the same parser as a
    // stored one and comes back as the default.
    const std::wstring s = ReadString(Entry, std::to_wstring(Default));
    std::optional<int32_t> v = StrToInt32(s);
    if (!v) throw EConvertError(NotAnInteger(s) + L" (" + Where(Entry) + L")");
    return *v;
}

namespace {

// By name; a name the enumeration no longer has reads as 0, like an empty
// text, and must pass the range test.
int64_t EnumOrdinal(const TRttiType& t, const std::wstring& text, const std::wstring& name) {
    const std::wstring n = rtl::Trim(text);
    const int64_t v = n.empty() ? 0 : t.GetEnumValue(n).value_or(0);
    // Falling back to 0 is no guarantee of success: for an enumeration whose lowest value is 1, an
    // empty or unknown name fails here.
    if (v < t.MinValue || v > t.MaxValue) throw ECfg_ReadEnum_OutOfRange(name);
    return v;
}

}  // namespace

void TConfig::ReadEnum(const std::wstring& Name, PTypeInfo pTI, int64_t& V) {
    V = EnumOrdinal(*pTI, ReadString(Name, L""), Name);
}

// The font's present values serve as defaults, so entries missing from the section leave their
// attributes as they were. The character set is the exception: it is not stored by WriteFont and
// is reset on each read.
void TConfig::ReadFont(const std::wstring& Path, TFont& Font) {
    TSubPath sub(*this, Path);
    Font.Name = ReadString(L"Name", Font.Name);
    Font.Height = ReadInteger(L"Height", Font.Height);
    Font.Color = ReadColor(L"Color", Font.Color);
    SetFontStyle(Font, fsBold, ReadBool(L"Bold", Font.Style.Contains(fsBold)));
    SetFontStyle(Font, fsItalic, ReadBool(L"Italic", Font.Style.Contains(fsItalic)));
    SetFontStyle(Font, fsUnderline, ReadBool(L"Underline", Font.Style.Contains(fsUnderline)));
    Font.Charset = DEFAULT_CHARSET;
}

void TConfig::SetFontStyle(TFont& Font, TFontStyle fs, bool Active) {
    if (Active)
        Font.Style.Include(fs);
    else
        Font.Style.Exclude(fs);
}

// Replaces the list with the raw lines of the current section. An entry without a value is
// returned as its bare name, which keeps it distinct from "Name=" with an empty value.
void TConfig::ReadEntries(std::vector<std::wstring>& Strings) {
    Strings.clear();
    for (const auto& e : IniF->ReadSectionValues(Section()))
        Strings.push_back(e.HasValue ? e.Name + L"=" + e.Value : e.Name);
}

void TConfig::WriteString(const std::wstring& Entry, const std::wstring& Value) {
    IniF->WriteString(Section(), rtl::Trim(Entry), Value);
}

void TConfig::WriteInteger(const std::wstring& Entry, int32_t Value) {
    IniF->WriteInteger(Section(), rtl::Trim(Entry), Value);
}

void TConfig::WriteInt64(const std::wstring& Entry, int64_t Value) { WriteString(Entry, std::to_wstring(Value)); }

void TConfig::WriteFloat(const std::wstring& Entry, double Value) { WriteString(Entry, FloatToStr(Value)); }

void TConfig::WriteBool(const std::wstring& Entry, bool Value) { IniF->WriteBool(Section(), rtl::Trim(Entry), Value); }

void TConfig::WriteCharCode(const std::wstring& Entry, wchar_t Cc) {
    // The code is written in decimal behind a "#", the form ReadCharCode looks for: the letter A
    // becomes "#65".
    WriteString(Entry, L"#" + std::to_wstring(static_cast<uint32_t>(Cc)));
}

void TConfig::WriteColor(const std::wstring& Entry, TColor Value) {
    wchar_t buf[16];
    // Six digits are the minimum, not the limit: 255 gives "$0000FF", while a negative colour such
    // as -1 takes eight, "$FFFFFFFF". The longest text, with its terminating zero, needs 10 of the
    // 16 characters.
    std::swprintf(buf, 16, L"$%.6X", static_cast<unsigned>(static_cast<uint32_t>(Value)));
    WriteString(Entry, buf);
}

void TConfig::WriteEnum(const std::wstring& Name, PTypeInfo pTI, int64_t V) {
    // Tested first because an ordinal outside the range has no name to store.
    if (V < pTI->MinValue || V > pTI->MaxValue) throw ECfg_WriteEnum_OutOfRange(Name);
    WriteString(Name, pTI->GetEnumName(V));
}

void TConfig::WriteFont(const std::wstring& Path, const TFont& Font) {
    TSubPath sub(*this, Path);
    WriteString(L"Name", Font.Name);
    WriteInteger(L"Height", Font.Height);
    WriteColor(L"Color", Font.Color);
    WriteBool(L"Bold", Font.Style.Contains(fsBold));
    WriteBool(L"Italic", Font.Style.Contains(fsItalic));
    WriteBool(L"Underline", Font.Style.Contains(fsUnderline));
}

// ---------------------------------------------------------------------------
// Values of any declared type

void TConfig::WriteValue(const std::wstring& Name, TTypeKind ParentTypeKind, const TValue& V) {
    // A value without a type has nothing to store and is skipped without an error.
    if (!V.TypeInfo()) return;
    WriteData(Name, *V.TypeInfo(), V.GetReferenceToRawData(), ParentTypeKind);
}

// A value that already has a type keeps it, and pTI is then ignored; pTI is needed only to create
// a default for an untyped one. False means that nothing was read, either for lack of a type or
// because the store holds no such value. The data is read straight into the storage of V.
bool TConfig::ReadValue(const std::wstring& Name, PTypeInfo pTI, TValue& V) {
    if (!V.TypeInfo()) {
        if (!pTI) return false;
        V = TValue::Default(pTI);
    }
    return ReadData(Name, *V.TypeInfo(), V.GetReferenceToRawData(), tkClass);
}

namespace {
bool HoldsObject(const TRttiType& t, std::vector<const TRttiType*>& seen);
const wchar_t* const kObjectsOnly = L"Objects supported as property or indexed property only.";
}  // namespace

// The parent kind decides whether an object is acceptable: properties pass tkClass, while elements
// and fields pass the kind of their container. Containers are searched for objects before any
// sub-path is opened, so a refused value leaves no half-written section behind.
void TConfig::WriteData(const std::wstring& name, const TRttiType& t, const void* addr, TTypeKind parent) {
    if (t.Kind == tkRecord || t.Kind == tkArray || t.Kind == tkDynArray) {
        std::vector<const TRttiType*> seen;
        if (HoldsObject(t, seen)) throw EConfigWrite(std::wstring(L"TConfig.WriteValue: ERROR. ") + kObjectsOnly);
    }
    switch (t.Kind) {
        case tkInteger: IniF->WriteInteger(Section(), name, t.GetOrd(addr)); break;
        case tkInt64:
            // GetOrd delivers the bits as a signed number. Without the cast, the highest unsigned
            // value would be stored as -1 instead of 18446744073709551615.
            WriteString(name, t.OrdType == otUInt64 ? std::to_wstring(static_cast<uint64_t>(t.GetOrd(addr)))
                                                    : std::to_wstring(t.GetOrd(addr)));
            break;
        case tkEnumeration: WriteEnum(name, &t, t.GetOrd(addr)); break;
        case tkChar:
        case tkWChar: WriteString(name, L"#" + std::to_wstring(t.GetOrd(addr))); break;
        case tkFloat: WriteString(name, FloatToStr(t.GetFloat(addr), t.FloatType)); break;
        case tkUString:
        case tkLString: WriteString(name, t.GetStr(addr)); break;
        case tkSet: WriteString(name, SetToString(t, addr)); break;
        case tkRecord: {
            TSubPath sub(*this, name);
            // Each field becomes an entry or a subsection named after it, so renaming a field cuts
            // it off from values already stored.
            for (const TRttiField& f : t.Fields) WriteData(f.Name, *f.FieldType, f.Addr(const_cast<void*>(addr)), tkRecord);
            break;
        }
        case tkArray: {
            TDvRtti::AssertKnownArrElType(name, &t);
            TSubPath sub(*this, name);
            // Elements are named by their zero-based position, whatever index range the array was
            // declared with.
            for (size_t i = 0; i < t.ElCount; ++i)
                WriteData(std::to_wstring(i), *t.ElType, t.Element(const_cast<void*>(addr), i), tkArray);
            break;
        }
        case tkDynArray: WriteDynArray(name, t, addr); break;
        case tkClass: {
            if (parent != tkClass)
                throw EConfigWrite(std::wstring(L"TConfig.WriteValue: ERROR. ") + kObjectsOnly);
            TObject* obj = t.GetObject(addr);
            // A null object writes nothing, and since this comes before the guard, no sub-path is
            // opened for it.
            if (!obj) break;
            TSubPath sub(*this, name);
            WriteObject(*obj);
            break;
        }
        default: throw ECfg_Write_UnsupportedType(t.Kind);
    }
}

namespace {

// Whether a record or array holds an object somewhere (refused before
// anything of it is written).
bool HoldsObject(const TRttiType& t, std::vector<const TRttiType*>& seen) {
    if (t.Kind == tkClass) return true;
    // A type can reach itself, such as a record with a dynamic array of the same record. Without
    // the list of visited types the search would never end.
    if (std::find(seen.begin(), seen.end(), &t) != seen.end()) return false;
    seen.push_back(&t);
    if (t.Kind == tkRecord) {
        for (const TRttiField& f : t.Fields)
            if (HoldsObject(*f.FieldType, seen)) return true;
    } else if ((t.Kind == tkArray || t.Kind == tkDynArray) && t.ElType) {
        return HoldsObject(*t.ElType, seen);
    }
    return false;
}

// The dynamic-array levels of a value: TArray<TArray<T>> has two.
std::vector<const TRttiType*> DynLevels(const TRttiType& t) {
    // The list runs from the outermost array inwards, so the element type of the last level is the
    // type of the stored values.
    std::vector<const TRttiType*> levels{&t};
    while (levels.back()->ElType && levels.back()->ElType->Kind == tkDynArray) levels.push_back(levels.back()->ElType);
    return levels;
}

}  // namespace

// Works in two passes: the first measures every level and rejects ragged arrays, the second
// writes. For {{1,2,3},{4,5,6}} the lengths are 2 and 3, stored as %L0=2 and %L1=3, followed by
// subsections 0 and 1 with entries 0 to 2 each.
void TConfig::WriteDynArray(const std::wstring& name, const TRttiType& t, const void* addr) {
    const std::vector<const TRttiType*> levels = DynLevels(t);
    TDvRtti::AssertKnownArrElType(name, levels.back());
    const size_t d = levels.size();
    std::vector<size_t> dims(d, 0);
    // A length of 0 cannot stand for "not measured yet", since empty arrays are valid. In {{},{1}}
    // the second level is first measured as 0, and the 1 that follows is then recognised as a
    // mismatch.
    std::vector<bool> seen(d, false);
    // Every array of one level must have the same length.
    std::function<void(size_t, const void*)> measure = [&](size_t k, const void* a) {
        const size_t n = levels[k]->Length(a);
        if (!seen[k]) {
            dims[k] = n;
            seen[k] = true;
        } else if (dims[k] != n) {
            throw ECfg_WriteProp_ArrNotRect(name);
        }
        if (k + 1 < d)
            for (size_t i = 0; i < n; ++i) measure(k + 1, levels[k]->Element(const_cast<void*>(a), i));
    };
    // Runs before the sub-path is opened and any length is written, so an array that is not
    // rectangular leaves the store untouched.
    measure(0, addr);

    TSubPath sub(*this, name);
    for (size_t k = 0; k < d; ++k) IniF->WriteInteger(Section(), L"%L" + std::to_wstring(k), static_cast<int64_t>(dims[k]));
    std::function<void(size_t, const void*)> write = [&](size_t k, const void* a) {
        for (size_t i = 0; i < dims[k]; ++i) {
            const void* el = levels[k]->Element(const_cast<void*>(a), i);
            if (k + 1 < d) {
                // The guard lives for one pass of the loop, so each inner array gets its own
                // section and the path is back at the outer level before the next index.
                TSubPath inner(*this, std::to_wstring(i));
                write(k + 1, el);
            } else {
                WriteData(std::to_wstring(i), *levels[k]->ElType, el, tkDynArray);
            }
        }
    };
    write(0, addr);
}

// Returns false if the store holds nothing for this name, in which case the target keeps its
// value; damaged data throws instead. For a compound value, true means only that its section
// exists. Results of single fields and elements are ignored, so missing ones keep what they held.
bool TConfig::ReadData(const std::wstring& name, const TRttiType& t, void* addr, TTypeKind parent) {
    if (t.Kind == tkRecord || t.Kind == tkArray || t.Kind == tkDynArray) {
        std::vector<const TRttiType*> seen;
        if (HoldsObject(t, seen)) throw EConfigRead(std::wstring(L"TConfig.ReadValue: ERROR. ") + kObjectsOnly);
    }
    switch (t.Kind) {
        case tkRecord: {
            TSubPath sub(*this, name);
            if (!sub.Exists()) return false;
            for (const TRttiField& f : t.Fields) ReadData(f.Name, *f.FieldType, f.Addr(addr), tkRecord);
            return true;
        }
        case tkArray: {
            TDvRtti::AssertKnownArrElType(name, &t);
            TSubPath sub(*this, name);
            if (!sub.Exists()) return false;
            for (size_t i = 0; i < t.ElCount; ++i) ReadData(std::to_wstring(i), *t.ElType, t.Element(addr, i), tkArray);
            return true;
        }
        case tkDynArray: return ReadDynArray(name, t, addr);
        case tkClass: {
            if (parent != tkClass)
                throw EConfigRead(std::wstring(L"TConfig.ReadValue: ERROR. ") + kObjectsOnly);
            TObject* obj = t.GetObject(addr);
            // Objects are filled in place and never created here, so a null reference means there
            // is nothing to restore into.
            if (!obj) return false;
            TSubPath sub(*this, name);
            if (!sub.Exists()) return false;
            ReadObject(*obj);
            return true;
        }
        case tkInteger:
        case tkInt64:
        case tkEnumeration:
        case tkChar:
        case tkWChar:
        case tkFloat:
        case tkUString:
        case tkLString:
        // Simple kinds leave this switch and share the raw read below. Unsupported kinds are
        // refused before the store is asked, so they throw even when the entry is missing.
        case tkSet: break;
        default: throw ECfg_Read_UnsupportedType(t.Kind);
    }

    std::optional<TRawValue> raw = IniF->ReadRaw(Section(), name);
    if (!raw) return false;
    const std::wstring text = raw->IsDword ? std::to_wstring(raw->Dword) : raw->Text;
    auto invalid = [&] {
        return ECfg_Read_Damaged(L"TConfig.ReadValue: ERROR. Invalid value " + Q(text) + L" of " + Q(Where(name)) + L".");
    };
    switch (t.Kind) {
        case tkInteger:
        case tkInt64: {
            int64_t v = 0;
            if (raw->IsDword) {
                // The declared type decides how the 32 bits are widened: 0xFFFFFFFF becomes -1 for
                // a signed type and 4294967295 for an unsigned one.
                v = t.OrdType == otSLong || t.OrdType == otSWord || t.OrdType == otSByte || t.OrdType == otSInt64
                        ? static_cast<int64_t>(static_cast<int32_t>(raw->Dword))
                        : static_cast<int64_t>(raw->Dword);
            } else if (t.OrdType == otUInt64) {
                std::optional<uint64_t> p = StrToUInt64(text);
                if (!p) throw invalid();
                v = static_cast<int64_t>(*p);
            } else {
                std::optional<int64_t> p = StrToInt64(text);
                if (!p) throw invalid();
                v = *p;
                // Hexadecimal text of 32-bit types is a bit pattern.
                const std::wstring tt = rtl::Trim(text);
                // A sign cannot be seen in hexadecimal text, so "$FFFFFFFF" parses as 4294967295
                // and is turned into -1 for a signed 32-bit type. The same number in decimal is
                // left alone and fails the range test below.
                const bool hex = !tt.empty() && (tt[0] == L'$' || tt.find(L'x') != std::wstring::npos ||
                                                 tt.find(L'X') != std::wstring::npos);
                if (hex && t.OrdType == otSLong && v > INT32_MAX && v <= 0xFFFFFFFFll)
                    v = static_cast<int32_t>(static_cast<uint32_t>(v));
            }
            // Unsigned 64-bit values are exempt because those above the signed maximum appear
            // negative in v; their parser has already limited them.
            if (t.OrdType != otUInt64 && (v < t.MinValue || v > t.MaxValue))
                throw ECfg_Read_Damaged(L"TConfig.ReadValue: ERROR. Value " + Q(text) + L" of " + Q(Where(name)) +
                                        L" is out of range.");
            t.SetOrd(addr, v);
            return true;
        }
        case tkEnumeration: t.SetOrd(addr, EnumOrdinal(t, text, name)); return true;
        case tkChar:
        case tkWChar: {
            std::wstring s = rtl::Trim(text);
            size_t h = s.find(L'#');
            std::optional<int64_t> v = StrToInt64(h == std::wstring::npos ? s : s.substr(h + 1));
            if (!v) throw invalid();
            if (*v < t.MinValue || *v > t.MaxValue)
                throw ECfg_Read_Damaged(L"TConfig.ReadValue: ERROR. Value " + Q(text) + L" of " + Q(Where(name)) +
                                        L" is out of range.");
            t.SetOrd(addr, *v);
            return true;
        }
        case tkFloat: {
            std::optional<double> v = StrToFloat(text);
            if (!v) throw invalid();
            t.SetFloat(addr, *v);
            return true;
        }
        case tkSet: StringToSet(t, text, addr); return true;
        default: t.SetStr(addr, text); return true;
    }
}

// An array that already has elements keeps its length, and the stored lengths are not consulted.
// Only an empty one is sized from the %L entries, and then the elements are read. False is
// returned only if the section is missing, so single missing elements keep their contents.
bool TConfig::ReadDynArray(const std::wstring& name, const TRttiType& t, void* addr) {
    const std::vector<const TRttiType*> levels = DynLevels(t);
    TDvRtti::AssertKnownArrElType(name, levels.back());
    const size_t d = levels.size();
    TSubPath sub(*this, name);
    if (!sub.Exists()) return false;
    if (t.Length(addr) == 0) {
        // Created from the stored lengths, as a rectangle.
        std::vector<size_t> dims(d, 0);
        uint64_t total = 1;
        for (size_t k = 0; k < d; ++k) {
            const std::wstring e = L"%L" + std::to_wstring(k);
            std::optional<TRawValue> raw = IniF->ReadRaw(Section(), e);
            // A missing length ends the search, and this level and those inside it stay at 0.
            if (!raw) break;
            // Unreadable text becomes -1 and, like a negative DWORD, is rejected by the test
            // below.
            int64_t n = raw->IsDword ? static_cast<int32_t>(raw->Dword) : StrToInt64(raw->Text).value_or(-1);
            // Counting each length as at least 1 stops a zero level from hiding a huge one further
            // in. The limit is 16777216 elements: 4096 by 4096 just passes, 4096 by 4097 fails. As
            // the running total never exceeds 2^24 and a larger n is rejected by itself, accepted
            // lengths cannot overflow the product.
            total *= static_cast<uint64_t>(std::max<int64_t>(n, 1));
            if (n < 0 || n > (1 << 24) || total > (1u << 24))
                throw ECfg_Read_Damaged(L"TConfig.ReadValue: ERROR. Invalid length " +
                                        Q(raw->IsDword ? std::to_wstring(raw->Dword) : raw->Text) + L" of DynArray " +
                                        Q(Where(e)) + L".");
            dims[k] = static_cast<size_t>(n);
        }
        std::function<void(size_t, void*)> shape = [&](size_t k, void* a) {
            // A level must have its length before its elements are visited, because the inner
            // arrays to be sized are those elements.
            levels[k]->SetLength(a, dims[k]);
            if (k + 1 < d)
                for (size_t i = 0; i < dims[k]; ++i) shape(k + 1, levels[k]->Element(a, i));
        };
        shape(0, addr);
    }
    std::function<void(size_t, void*)> read = [&](size_t k, void* a) {
        // Uses the actual length of each array, not the stored one, so an existing array that is
        // not rectangular can be filled as well.
        const size_t n = levels[k]->Length(a);
        for (size_t i = 0; i < n; ++i) {
            void* el = levels[k]->Element(a, i);
            if (k + 1 < d) {
                TSubPath inner(*this, std::to_wstring(i));
                // An inner array without a section is left as it is, and reading goes on with the
                // next.
                if (inner.Exists()) read(k + 1, el);
            } else {
                ReadData(std::to_wstring(i), *levels[k]->ElType, el, tkDynArray);
            }
        }
    };
    read(0, addr);
    return true;
}

// ---------------------------------------------------------------------------
// Whole objects

void TConfig::PropertyFailed(const std::exception& e) {
    // A handler replaces the dialog, and when it returns normally the next property follows.
    // Without a handler the user chooses: Ignore continues in the same way, and Abort throws
    // TAbortStore, which ends the whole operation.
    if (fOnException) {
        fOnException(*this, e);
        return;
    }
    if (MessageDlg(MessageOf(e), mtError, {mbAbort, mbIgnore}) == mrAbort) throw TAbortStore{};
}

// Write-only properties are passed over, as there is no value to fetch. A plain property is stored
// under its name, an indexed one as a subsection with an entry per element. The parent kind passed
// on is tkClass, which is what permits objects here.
void TConfig::WriteMember(const TDvRtti& R, const TRttiMember& M) {
    if (!M.IsIndexed()) {
        const auto& P = static_cast<const TRttiProperty&>(M);
        if (!P.IsReadable()) return;
        TValue v = R.GetValue(P);
        WriteData(P.Name, *v.TypeInfo(), v.GetReferenceToRawData(), tkClass);
        return;
    }
    const auto& P = static_cast<const TRttiIndexedProperty&>(M);
    if (!P.IsReadable()) return;
    TSubPath sub(*this, P.Name);
    TDvRtti::ForEachPropertyElementDo(P, [&](const std::vector<int64_t>& idx) {
        TValue v;
        try {
            v = R.GetValue(P, idx);
        } catch (const std::exception&) {
            return;  // an element that cannot be read is skipped
        }
        if (v.IsEmpty()) return;
        std::wstring entry;
        // Indexes are joined by colons, so the element at 1 and 2 is stored as "1:2". ReadMember
        // must build the names in the same way to find them again.
        for (int64_t i : idx) entry += (entry.empty() ? L"" : L":") + std::to_wstring(i);
        WriteData(entry, *v.TypeInfo(), v.GetReferenceToRawData(), tkClass);
    });
}

// A property is set only if ReadData found something, so setters do not run for values missing
// from the store. Objects are the exception: they are filled through the reference the property
// returns, so such a property has to be readable but not writable.
void TConfig::ReadMember(const TDvRtti& R, const TRttiMember& M) {
    const bool holdsObjects = M.PropertyType->Kind == tkClass;
    if (!M.IsIndexed()) {
        const auto& P = static_cast<const TRttiProperty&>(M);
        if (holdsObjects) {
            // Restored into the object it holds, not set.
            if (!P.IsReadable()) return;
            TValue v = R.GetValue(P);
            ReadData(P.Name, *v.TypeInfo(), v.GetReferenceToRawData(), tkClass);
            return;
        }
        if (!P.IsWritable()) return;
        // Starting from the present value lets a partly stored record keep its other fields when
        // it is set back. A write-only property has no such value and starts from the default of
        // its type.
        TValue v = P.IsReadable() ? R.GetValue(P) : TValue::Default(P.PropertyType);
        if (ReadData(P.Name, *v.TypeInfo(), v.GetReferenceToRawData(), tkClass)) R.SetValue(P, v);
        return;
    }
    const auto& P = static_cast<const TRttiIndexedProperty&>(M);
    if (!P.IsWritable() && !(holdsObjects && P.IsReadable())) return;
    TSubPath sub(*this, P.Name);
    // Without a stored section no element is fetched or set.
    if (!sub.Exists()) return;
    TDvRtti::ForEachPropertyElementDo(P, [&](const std::vector<int64_t>& idx) {
        std::wstring entry;
        for (int64_t i : idx) entry += (entry.empty() ? L"" : L":") + std::to_wstring(i);
        TValue v;
        if (P.IsReadable()) {
            try {
                v = R.GetValue(P, idx);
            } catch (const std::exception&) {
                // An element whose present value cannot be fetched is skipped, as in WriteMember,
                // and the others still get their turn.
                return;
            }
        } else {
            v = TValue::Default(P.PropertyType);
        }
        if (holdsObjects) {
            ReadData(entry, *v.TypeInfo(), v.GetReferenceToRawData(), tkClass);
        } else if (ReadData(entry, *v.TypeInfo(), v.GetReferenceToRawData(), tkClass)) {
            R.SetValue(P, idx, v);
        }
    });
}

// Runs Work for each stored property and catches errors one property at a time. Objects inside
// objects come back here through WriteData or ReadData, so lstRTI grows by one entry per nesting
// level. A failure inside a nested object is thus reported at that level, and the outer object
// simply continues.
void TConfig::ForEachMember(TObject& Obj, void (TConfig::*Work)(const TDvRtti&, const TRttiMember&)) {
    TDvRtti R(&Obj);
    // The list holds the address of a local variable, so the entry has to be removed on each way
    // out, or it would outlive R.
    lstRTI.push_back(&R);
    const bool outermost = lstRTI.size() == 1;
    try {
        R.ForEachStorePropertyDo([&](const TRttiMember& M) {
            try {
                (this->*Work)(R, M);
            } catch (const TAbortStore&) {
                // An abort raised inside a nested object has already been decided by the user and
                // must not be reported again as a property failure.
                throw;
            } catch (const std::exception& e) {
                PropertyFailed(e);
            }
        });
    } catch (const TAbortStore&) {
        lstRTI.pop_back();
        // Inner levels pass the abort on, and the outermost ends it, so the caller sees a normal
        // return even though later properties were not handled.
        if (outermost) return;  // stopped silently
        throw;
    } catch (...) {
        // Reached when the error handling itself throws, for example from fOnException; that
        // exception goes on to the caller.
        lstRTI.pop_back();
        throw;
    }
    lstRTI.pop_back();
}

void TConfig::WriteObject(TObject& Obj) { ForEachMember(Obj, &TConfig::WriteMember); }
void TConfig::ReadObject(TObject& Obj) { ForEachMember(Obj, &TConfig::ReadMember); }

void TConfig::WriteProperties(TObject& Obj) { WriteObject(Obj); }
void TConfig::ReadProperties(TObject& Obj) { ReadObject(Obj); }

void TConfig::WriteProperties(const std::wstring& SectionName, TObject& Obj) {
    // The guard puts the members into the named section and restores the caller's path afterwards,
    // even if an exception leaves WriteObject.
    TSubPath sub(*this, SectionName);
    WriteObject(Obj);
}

void TConfig::ReadProperties(const std::wstring& SectionName, TObject& Obj) {
    // A missing section is not treated as an error: the members are still visited, and those
    // without stored data keep their values.
    TSubPath sub(*this, SectionName);
    ReadObject(Obj);
}
