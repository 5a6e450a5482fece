#include "setup/DvIniFiles.h"

using rtl::TStringList;

namespace {

const wchar_t kSeparator = L'\\';

}  // namespace

// ---- TDvCustomIniFile ----

void TDvCustomIniFile::InternalReadSections(const std::wstring& Section, TStringList& Strings,
                                            bool SubSectionNamesOnly, bool Recurse) {
    TStringList all;
    ReadSections(all);
    Strings.clear();
    for (const std::wstring& name : all) {
        if (!SubSectionNamesOnly) {
            if (Section.empty() || rtl::StartsText(Section, name)) Strings.push_back(name);
            continue;
        }
        std::wstring rest;
        if (Section.empty()) {
            rest = name;
        } else {
            // Only a name that continues with the separator lies below Section.
            if (name.size() <= Section.size() || !rtl::StartsText(Section, name) || name[Section.size()] != kSeparator)
                continue;
            rest = name.substr(Section.size() + 1);
        }
        if (!Recurse && rest.find(kSeparator) != std::wstring::npos) continue;
        Strings.push_back(rest);
    }
}

bool TDvCustomIniFile::SectionExists(const std::wstring& Section) {
    TStringList keys;
    ReadSection(Section, keys);
    return !keys.empty();
}

namespace {

// Decimal, or hexadecimal after "0x" when the text is longer than that.
template <class T>
T read_number(const std::wstring& s, T Default) {
    T v;
    const bool hex = s.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X');
    if constexpr (sizeof(T) == 4) {
        if (hex ? rtl::TryHexToInt(std::wstring_view(s).substr(2), v) : rtl::TryStrToInt(s, v)) return v;
    } else {
        if (hex ? rtl::TryHexToInt64(std::wstring_view(s).substr(2), v) : rtl::TryStrToInt64(s, v)) return v;
    }
    return Default;
}

}  // namespace

int32_t TDvCustomIniFile::ReadInteger(const std::wstring& Section, const std::wstring& Ident, int32_t Default) {
    return read_number(ReadString(Section, Ident, L""), Default);
}

void TDvCustomIniFile::WriteInteger(const std::wstring& Section, const std::wstring& Ident, int32_t Value) {
    WriteString(Section, Ident, std::to_wstring(Value));
}

int64_t TDvCustomIniFile::ReadInt64(const std::wstring& Section, const std::wstring& Ident, int64_t Default) {
    return read_number(ReadString(Section, Ident, L""), Default);
}

void TDvCustomIniFile::WriteInt64(const std::wstring& Section, const std::wstring& Ident, int64_t Value) {
    WriteString(Section, Ident, std::to_wstring(Value));
}

bool TDvCustomIniFile::ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default) {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TDvCustomIniFile::WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value) {
    WriteString(Section, Ident, Value ? L"1" : L"0");
}

int TDvCustomIniFile::ReadBinaryStream(const std::wstring& Section, const std::wstring& Name, rtl::TStream& Value) {
    const std::wstring text = ReadString(Section, Name, L"");
    auto nibble = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    const int64_t pos = Value.Position();
    Value.Write(bytes.data(), bytes.size());
    Value.SetPosition(pos);
    return static_cast<int>(bytes.size());
}

namespace {

template <class Conv>
rtl::TDateTime read_converted(TDvCustomIniFile& ini, const std::wstring& Section, const std::wstring& Name,
                                rtl::TDateTime Default, Conv conv) {
    const std::wstring s = ini.ReadString(Section, Name, L"");
    if (s.empty()) return Default;
    try {
        return conv(s);
    } catch (const EConvertError&) {
        return Default;
    }
}

}  // namespace

rtl::TDateTime TDvCustomIniFile::ReadDate(const std::wstring& Section, const std::wstring& Name,
                                            rtl::TDateTime Default) {
    return read_converted(*this, Section, Name, Default, [](const std::wstring& s) { return rtl::StrToDate(s); });
}

rtl::TDateTime TDvCustomIniFile::ReadDateTime(const std::wstring& Section, const std::wstring& Name,
                                                rtl::TDateTime Default) {
    return read_converted(*this, Section, Name, Default, [](const std::wstring& s) { return rtl::StrToDateTime(s); });
}

double TDvCustomIniFile::ReadFloat(const std::wstring& Section, const std::wstring& Name, double Default) {
    return read_converted(*this, Section, Name, Default, [](const std::wstring& s) { return rtl::StrToFloat(s); });
}

rtl::TDateTime TDvCustomIniFile::ReadTime(const std::wstring& Section, const std::wstring& Name,
                                            rtl::TDateTime Default) {
    return read_converted(*this, Section, Name, Default, [](const std::wstring& s) { return rtl::StrToTime(s); });
}

void TDvCustomIniFile::WriteBinaryStream(const std::wstring& Section, const std::wstring& Name, rtl::TStream& Value) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    unsigned char buf[4096];
    for (size_t n; (n = Value.Read(buf, sizeof buf)) > 0;)
        for (size_t i = 0; i < n; ++i) {
            text.push_back(kHex[buf[i] >> 4]);
            text.push_back(kHex[buf[i] & 15]);
        }
    WriteString(Section, Name, text);
}

void TDvCustomIniFile::WriteDate(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Value) {
    WriteString(Section, Name, rtl::DateToStr(Value));
}

void TDvCustomIniFile::WriteDateTime(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Value) {
    WriteString(Section, Name, rtl::DateTimeToStr(Value));
}

void TDvCustomIniFile::WriteFloat(const std::wstring& Section, const std::wstring& Name, double Value) {
    WriteString(Section, Name, rtl::FloatToStr(Value));
}

void TDvCustomIniFile::WriteTime(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Value) {
    WriteString(Section, Name, rtl::TimeToStr(Value));
}

void TDvCustomIniFile::ReadSections(const std::wstring& Section, TStringList& Strings) {
    InternalReadSections(Section, Strings, false, true);
}

void TDvCustomIniFile::ReadSubSections(const std::wstring& Section, TStringList& Strings, bool Recurse) {
    InternalReadSections(Section, Strings, true, Recurse);
}

bool TDvCustomIniFile::ValueExists(const std::wstring& Section, const std::wstring& Ident) {
    TStringList keys;
    ReadSection(Section, keys);
    for (const auto& k : keys)
        if (rtl::SameText(k, Ident)) return true;
    return false;
}

// ---- TDictionaryList ----

template <class TObject>
void TDvMemIniFile::TDictionaryList<TObject>::SetCaseSensitive(bool Value) {
    if (Value == FCaseSensitive) return;
    FCaseSensitive = Value;
    SettingsChanged();
}

template <class TObject>
void TDvMemIniFile::TDictionaryList<TObject>::SetUseLocale(bool Value) {
    if (Value == FUseLocale) return;
    FUseLocale = Value;
    SettingsChanged();
}

template <class TObject>
std::wstring TDvMemIniFile::TDictionaryList<TObject>::PrepareKey(const std::wstring& Key) const {
    if (FCaseSensitive) return Key;
    return FUseLocale ? rtl::AnsiUpperCase(Key) : rtl::UpperCase(Key);
}

template <class TObject>
void TDvMemIniFile::TDictionaryList<TObject>::RebuildDict() {
    FItemsDict.clear();
    FItemsDict.reserve(FItems.size());
    for (int i = 0; i < Count(); ++i) FItemsDict[PrepareKey(KeyOf(i))] = i;
    FDictValid = true;
}

template <class TObject>
int TDvMemIniFile::TDictionaryList<TObject>::Lookup(const std::wstring& Key) const {
    auto it = FItemsDict.find(PrepareKey(Key));
    return it == FItemsDict.end() ? -1 : it->second;
}

template class TDvMemIniFile::TDictionaryList<bool>;
template class TDvMemIniFile::TDictionaryList<std::unique_ptr<TDvMemIniFile::TDvSection>>;

// ---- TDvSection ----

int TDvMemIniFile::TDvSection::Find(const std::wstring& Key) {
    if (!FDictValid) RebuildDict();
    return Lookup(Key);
}

void TDvMemIniFile::TDvSection::Add(const std::wstring& Key, const std::wstring& Value) {
    FItems.push_back({Key + L"=" + Value, false});
    if (FDictValid) FItemsDict[PrepareKey(Names(Count() - 1))] = Count() - 1;
}

void TDvMemIniFile::TDvSection::AddNoValue(const std::wstring& Key) {
    FItems.push_back({Key, true});
    if (FDictValid) FItemsDict[PrepareKey(Key)] = Count() - 1;
}

bool TDvMemIniFile::TDvSection::Remove(const std::wstring& Key) {
    const int i = Find(Key);
    if (i < 0) return false;
    FItems.erase(FItems.begin() + i);
    FDictValid = false;  // indexes after i moved; rebuilt on the next lookup
    FItemsDict.clear();
    return true;
}

std::wstring TDvMemIniFile::TDvSection::Names(int Index) const {
    const TItem& item = FItems[static_cast<size_t>(Index)];
    if (item.Object) return item.Text;
    return item.Text.substr(0, item.Text.find(L'='));
}

std::wstring TDvMemIniFile::TDvSection::Values(int Index) const {
    const TItem& item = FItems[static_cast<size_t>(Index)];
    const size_t eq = item.Text.find(L'=');
    if (item.Object || eq == std::wstring::npos) return {};
    return item.Text.substr(eq + 1);
}

void TDvMemIniFile::TDvSection::SetValues(int Index, const std::wstring& Value) {
    TItem& item = FItems[static_cast<size_t>(Index)];
    item.Text = Names(Index) + L"=" + Value;
    item.Object = false;
}

// ---- TDvSections ----

TDvMemIniFile::TDvSections::TDvSections(bool CaseSensitive, bool UseLocale)
    : TDictionaryList<std::unique_ptr<TDvSection>>(CaseSensitive, UseLocale) {
    FDictValid = true;
}

TDvMemIniFile::TDvSection* TDvMemIniFile::TDvSections::Find(const std::wstring& Section) const {
    const int i = Lookup(Section);
    return i < 0 ? nullptr : FItems[static_cast<size_t>(i)].Object.get();
}

TDvMemIniFile::TDvSection* TDvMemIniFile::TDvSections::Add(const std::wstring& Section) {
    FItems.push_back({Section, std::make_unique<TDvSection>(FCaseSensitive, FUseLocale)});
    FItemsDict[PrepareKey(Section)] = Count() - 1;
    return FItems.back().Object.get();
}

bool TDvMemIniFile::TDvSections::Remove(const std::wstring& Section) {
    const int i = Lookup(Section);
    if (i < 0) return false;
    FItems.erase(FItems.begin() + i);
    RebuildDict();
    return true;
}

void TDvMemIniFile::TDvSections::Clear() {
    FItems.clear();
    FItemsDict.clear();
}

void TDvMemIniFile::TDvSections::SettingsChanged() {
    for (auto& item : FItems) {
        item.Object->SetCaseSensitive(FCaseSensitive);
        item.Object->SetUseLocale(FUseLocale);
    }
    RebuildDict();
}

// ---- TDvMemIniFile ----

TDvMemIniFile::TDvMemIniFile(const std::wstring& FileName) : TDvMemIniFile(FileName, nullptr, false, true) {}

TDvMemIniFile::TDvMemIniFile(const std::wstring& FileName, const rtl::TEncoding* Encoding)
    : TDvMemIniFile(FileName, Encoding, false, true) {}

TDvMemIniFile::TDvMemIniFile(const std::wstring& FileName, const rtl::TEncoding* Encoding, bool CaseSensitive)
    : TDvMemIniFile(FileName, Encoding, CaseSensitive, true) {}

TDvMemIniFile::TDvMemIniFile(const std::wstring& FileName, const rtl::TEncoding* Encoding, bool CaseSensitive,
                             bool UseLocale)
    : TDvCustomIniFile(FileName), FSections(std::make_unique<TDvSections>(CaseSensitive, UseLocale)) {
    LoadValues(Encoding);
}

TDvMemIniFile::TDvMemIniFile(rtl::TStream* Stream, const rtl::TEncoding* Encoding, bool CaseSensitive,
                             bool UseLocale)
    : TDvCustomIniFile(L""), FStream(Stream), FSections(std::make_unique<TDvSections>(CaseSensitive, UseLocale)) {
    LoadValues(Encoding);
}

TDvMemIniFile::~TDvMemIniFile() {
    if (FAutoSave && FModified) {
        try {
            UpdateFile();
        } catch (const rtl::EFCreateError&) {
        }
    }
}

void TDvMemIniFile::LoadValues(const rtl::TEncoding* Encoding) {
    std::string bytes;
    if (FStream) {
        FStream->SetPosition(0);
        bytes.resize(static_cast<size_t>(FStream->Size()));
        bytes.resize(FStream->Read(bytes.data(), bytes.size()));
    } else if (!FFileName.empty()) {
        rtl::LoadBytesFromFile(FFileName, bytes);
    }
    size_t preamble = 0;
    const rtl::TEncoding* detected = rtl::TEncoding::Detect(bytes, preamble);
    if (Encoding && Encoding != detected) preamble = 0;  // the given encoding reads every byte
    FEncoding = Encoding ? Encoding : detected ? detected : &rtl::TEncoding::ANSI();
    FSections->Clear();
    Parse(FEncoding->GetString(std::string_view(bytes).substr(preamble)));
    FModified = false;
}

void TDvMemIniFile::Parse(const std::wstring& Text) {
    TDvSection* current = nullptr;
    for (const std::wstring& raw : rtl::SplitLines(Text)) {
        const std::wstring line = rtl::Trim(raw);
        if (line.empty() || line[0] == L';') continue;
        if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
            const std::wstring name = rtl::Trim(std::wstring_view(line).substr(1, line.size() - 2));
            current = FSections->Find(name);
            if (!current) current = FSections->Add(name);
            continue;
        }
        if (!current) continue;  // lines ahead of the first section
        const size_t eq = line.find(L'=');
        if (eq == std::wstring::npos)
            current->AddNoValue(line);
        else
            current->Add(rtl::TrimRight(std::wstring_view(line).substr(0, eq)),
                         rtl::TrimLeft(std::wstring_view(line).substr(eq + 1)));
    }
}

bool TDvMemIniFile::SectionExists(const std::wstring& Section) { return FSections->Find(Section) != nullptr; }

std::wstring TDvMemIniFile::ReadString(const std::wstring& Section, const std::wstring& Ident,
                                       const std::wstring& Default) {
    TDvSection* s = FSections->Find(Section);
    if (!s) return Default;
    const int i = s->Find(Ident);
    if (i < 0 || s->IsNulls(i)) return Default;
    return s->Values(i);
}

void TDvMemIniFile::WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) {
    TDvSection* s = FSections->Find(Section);
    if (!s) s = FSections->Add(Section);
    const int i = s->Find(Ident);
    if (i >= 0)
        s->SetValues(i, Value);
    else
        s->Add(Ident, Value);
    FModified = true;
}

void TDvMemIniFile::ReadSection(const std::wstring& Section, TStringList& Strings) {
    Strings.clear();
    if (TDvSection* s = FSections->Find(Section))
        for (int i = 0; i < s->Count(); ++i) Strings.push_back(s->Names(i));
}

void TDvMemIniFile::ReadSectionNames(const std::wstring& Section, TStringList& Strings) { ReadSection(Section, Strings); }

void TDvMemIniFile::ReadSectionValues(const std::wstring& Section, TStringList& Strings) {
    Strings.clear();
    if (TDvSection* s = FSections->Find(Section))
        for (int i = 0; i < s->Count(); ++i) Strings.push_back(s->Values(i));
}

void TDvMemIniFile::ReadSectionPairs(const std::wstring& Section, TStringList& Strings) {
    Strings.clear();
    if (TDvSection* s = FSections->Find(Section))
        for (int i = 0; i < s->Count(); ++i) Strings.push_back(s->Pairs(i));
}

void TDvMemIniFile::ReadSections(TStringList& Strings) {
    Strings.clear();
    for (int i = 0; i < FSections->Count(); ++i) Strings.push_back(FSections->Names(i));
}

void TDvMemIniFile::EraseSection(const std::wstring& Section) {
    if (FSections->Remove(Section)) FModified = true;
}

void TDvMemIniFile::DeleteKey(const std::wstring& Section, const std::wstring& Ident) {
    TDvSection* s = FSections->Find(Section);
    if (s && s->Remove(Ident)) FModified = true;
}

bool TDvMemIniFile::ValueExists(const std::wstring& Section, const std::wstring& Ident) {
    TDvSection* s = FSections->Find(Section);
    return s && s->Find(Ident) >= 0;
}

void TDvMemIniFile::Clear() {
    if (FSections->Count() > 0) FModified = true;
    FSections->Clear();
}

void TDvMemIniFile::Rename(const std::wstring& FileName, bool Reload) {
    if (FileName != FFileName) FModified = true;
    FFileName = FileName;
    if (Reload) LoadValues(nullptr);
}

void TDvMemIniFile::UpdateFile() {
    std::wstring text;
    for (int i = 0; i < FSections->Count(); ++i) {
        text += L"[" + FSections->Names(i) + L"]\r\n";
        const TDvSection* s = FSections->Objects(i);
        for (int k = 0; k < s->Count(); ++k) text += s->Pairs(k) + L"\r\n";
        text += L"\r\n";
    }
    const rtl::TEncoding& enc = FEncoding ? *FEncoding : rtl::TEncoding::ANSI();
    const std::string bytes = rtl::EncodeText(text, enc);
    if (FStream) {
        FStream->SetPosition(0);
        FStream->Write(bytes.data(), bytes.size());
        FStream->SetSize(static_cast<int64_t>(bytes.size()));
    } else {
        rtl::SaveBytesToFile(FFileName, bytes);
    }
    FModified = false;
}
