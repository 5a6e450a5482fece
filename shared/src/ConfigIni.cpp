/*
 * Keeps an ini text in memory as an ordered list of sections and lines, answers reads and edits
 * from that list, and touches the disk again only in UpdateFile. The constructor reads the bytes
 * and Load sorts the decoded lines into sections. Lookups go through Find, which maps an
 * upper-cased section name to its position in Sections, so code that moves sections must rebuild
 * that map. Reads pass the section through Sound, which throws when it is damaged; writes and
 * deletions do not. The typed reads of the base class rest on ReadRaw alone, so they work for
 * either back end.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ConfigBackend.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace cfgpath {

// Copies the runs between backslashes and joins them with single ones: "\A\\B\" gives "A\B", and a
// path of backslashes alone gives an empty string.
std::wstring Normalize(const std::wstring& path) {
    std::wstring out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(L'\\', i);
        if (j == std::wstring::npos) j = path.size();
        if (j > i) {
            if (!out.empty()) out += L'\\';
            out.append(path, i, j - i);
        }
        // After the last component this steps past size(), which ends the loop: for "A", i goes
        // from 0 to 2.
        i = j + 1;
    }
    return out;
}

}  // namespace cfgpath

std::optional<int32_t> StrToInt32(const std::wstring& s) {
    std::optional<int64_t> v = dvrtti::StrToInt64(s);
    if (!v) return std::nullopt;
    const std::wstring t = rtl::Trim(s);
    const bool hex = t.find_first_of(L"$xX") != std::wstring::npos;
    // Hexadecimal is taken as a bit pattern, so "$FFFFFFFF" gives -1, while decimal "4294967295"
    // fails the range test below.
    if (hex && *v >= 0 && *v <= 0xFFFFFFFFll) return static_cast<int32_t>(static_cast<uint32_t>(*v));
    if (*v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*v);
}

std::wstring TCustomIniConfig::ReadString(const std::wstring& Section, const std::wstring& Ident,
                                          const std::wstring& Default) {
    std::optional<TRawValue> v = ReadRaw(Section, Ident);
    if (!v) return Default;
    // A DWORD is printed as signed, in line with ReadInteger: 0xFFFFFFFF reads as "-1".
    return v->IsDword ? std::to_wstring(static_cast<int32_t>(v->Dword)) : v->Text;
}

int32_t TCustomIniConfig::ReadInteger(const std::wstring& Section, const std::wstring& Ident, int32_t Default) {
    std::optional<TRawValue> v = ReadRaw(Section, Ident);
    if (!v) return Default;
    if (v->IsDword) return static_cast<int32_t>(v->Dword);
    return StrToInt32(v->Text).value_or(Default);
}

bool TCustomIniConfig::ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default) {
    // A number other than 0 counts as true. Default travels through as 1 or 0, so text that is no
    // number gives it back unchanged.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TCustomIniConfig::WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value) {
    // Stored as text in both back ends; in the registry this replaces a DWORD of the same name
    // with a string.
    WriteString(Section, Ident, Value ? L"1" : L"0");
}

namespace {

std::wstring Up(const std::wstring& s) { return rtl::AnsiUpperCase(s); }

// The path itself or a path below it (both upper-cased).
bool AtOrBelow(const std::wstring& key, const std::wstring& path) {
    // The empty path stands above all sections, so EraseSection with an empty name removes every
    // one.
    if (path.empty()) return true;
    if (key.size() < path.size() || key.compare(0, path.size(), path) != 0) return false;
    // The character after the prefix must be a backslash, or erasing "A" would take "AB" with it.
    return key.size() == path.size() || key[path.size()] == L'\\';
}


// What makes a line damaged when it is read: control characters other than
// TAB, and what a decoder makes of bytes it cannot read.
bool IsDamagedChar(wchar_t c) { return (c < 0x20 && c != L'\t') || c == 0x7F || c == 0xFFFD; }

// Text that would not read back as written: a damaged character, or a lone
// surrogate (which only UTF-16 keeps).
bool Unstorable(const std::wstring& s, bool utf16) {
    // Line breaks are caught here too, as characters below 0x20; stored, they would split the
    // entry into two lines on the next load.
    for (wchar_t c : s)
        if (IsDamagedChar(c) || (!utf16 && c >= 0xD800 && c < 0xE000)) return true;
    return false;
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

TIniFileConfig::TLine TIniFileConfig::Line(std::wstring name, std::wstring value, bool hasValue) {
    // Taken before name is moved from. A line without a value gets an empty key, so lookups must
    // test HasValue as well as Key.
    std::wstring key = hasValue ? Up(name) : L"";
    return {std::move(name), std::move(value), hasValue, std::move(key)};
}

TIniFileConfig::TIniFileConfig(const std::wstring& FileName_, bool ReadOnly_)
    : FileName(FileName_), ReadOnly(ReadOnly_) {
    const fs::path p = rtl::HostPath(FileName);
    std::error_code ec;
    if (!fs::exists(p, ec)) return;  // a new file
    // Tested before opening, since on some platforms a folder opens as a stream and only reading
    // it fails.
    if (fs::is_directory(p, ec))
        throw EConfigRead(L"TConfig: ERROR. Could not read \"" + FileName + L"\": it is a folder.");
    // Binary, so that the decoder gets the bytes unchanged; newline translation would upset UTF-16
    // text.
    std::ifstream f(p, std::ios::binary);
    if (!f) throw EConfigRead(L"TConfig: ERROR. Could not read \"" + FileName + L"\": " + base::to_wide(ErrnoText()));
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) throw EConfigRead(L"TConfig: ERROR. Could not read \"" + FileName + L"\".");
    Load(ss.str());
}

void TIniFileConfig::Load(const std::string& bytes) {
    const rtl::TStringList lines = rtl::SplitLines(rtl::DecodeText(bytes, Encoding));
    // Points into Sections, whose elements may move when Add appends. It is therefore set anew at
    // each section line, and no older pointer is used after that.
    TSection* cur = nullptr;
    int lineNo = 0;
    for (const std::wstring& line : lines) {
        ++lineNo;

        // Judged on the untrimmed line, so that a control character at either end counts whatever
        // Trim removes.
        bool damaged = false;
        for (wchar_t c : line) damaged = damaged || IsDamagedChar(c);
        const std::wstring s = rtl::Trim(line);
        if (!cur) {
            // Only an undamaged line starting with "[" ends the preamble. Everything before it
            // except empty lines is kept word for word, so a comment at the top survives rewriting
            // while one inside a section does not.
            if (!s.empty() && s.front() == L'[' && !damaged) {
                // fall through to the section test below
            } else {
                if (!line.empty()) Preamble.push_back(line);
                continue;
            }
        }
        if (damaged) {
            // Kept as it is, and the section can no longer be read.
            if (cur->DamagedLine == 0) cur->DamagedLine = lineNo;
            // Stored without a value even if it contains "=", so no lookup finds it and Text()
            // writes the whole line back.
            cur->Lines.push_back(Line(line, L"", false));
            continue;
        }
        if (s.empty() || s.front() == L';') continue;
        if (s.front() == L'[') {
            // Text after the bracket also makes the line unterminated: "[A] x" is not closed and
            // gets the name "A] x". "[]" is closed and names a section with an empty name.
            const bool closed = s.size() >= 2 && s.back() == L']';
            std::wstring name = rtl::Trim(closed ? s.substr(1, s.size() - 2) : s.substr(1));
            // A repeated section name, in whatever case, continues the first one; both are written
            // back as one section under the first spelling.
            cur = Find(name);
            if (!cur) cur = &Add(name);
            if (!closed) {
                // An unterminated section line (a cut file): its own section,
                // written back as it stands.
                if (cur->Lines.empty() && cur->DamagedLine == 0) cur->Headless = true;
                if (cur->DamagedLine == 0) cur->DamagedLine = lineNo;
                cur->Lines.push_back(Line(line, L"", false));
            }
            continue;
        }
        // The first "=" splits the line, so "a=b=c" has the name "a" and the value "b=c".
        size_t eq = s.find(L'=');
        if (eq == std::wstring::npos)
            cur->Lines.push_back(Line(s, L"", false));
        else
            cur->Lines.push_back(Line(rtl::Trim(s.substr(0, eq)), rtl::Trim(s.substr(eq + 1)), true));
    }
}

// The pointer holds only until the next Add or EraseSection.
TIniFileConfig::TSection* TIniFileConfig::Find(const std::wstring& Section) {
    auto it = Index.find(Up(Section));
    return it == Index.end() ? nullptr : &Sections[it->second];
}

TIniFileConfig::TSection& TIniFileConfig::Add(const std::wstring& Section) {
    Sections.push_back(TSection{Section, Up(Section), {}, 0, false});
    // emplace leaves an existing key alone, so callers must have had nullptr from Find for this
    // name first.
    Index.emplace(Sections.back().Key, Sections.size() - 1);
    return Sections.back();
}

TIniFileConfig::TSection& TIniFileConfig::Sound(TSection& s) {
    if (s.DamagedLine)
        throw ECfg_Read_Damaged(L"TConfig: ERROR. Section \"" + s.Name + L"\" of \"" + FileName +
                                L"\" is damaged (line " + std::to_wstring(s.DamagedLine) + L").");
    return s;
}

bool TIniFileConfig::SectionExists(const std::wstring& Section) {
    const std::wstring key = Up(Section);
    if (Index.count(key)) return true;
    // No section of that exact name, but "[A\B]" alone is enough for "A" to exist.
    for (const auto& s : Sections)
        if (AtOrBelow(s.Key, key)) return true;
    return false;
}

bool TIniFileConfig::ValueExists(const std::wstring& Section, const std::wstring& Ident) {
    // Goes through ReadRaw, so a damaged section throws here instead of giving false.
    return ReadRaw(Section, Ident).has_value();
}

std::optional<TRawValue> TIniFileConfig::ReadRaw(const std::wstring& Section, const std::wstring& Ident) {
    TSection* s = Find(Section);
    if (!s) return std::nullopt;
    const std::wstring key = Up(Ident);
    for (const TLine& l : Sound(*s).Lines)
        if (l.HasValue && l.Key == key) return TRawValue{false, 0, l.Value};
    return std::nullopt;
}

void TIniFileConfig::WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) {
    // The names and the value are checked before anything changes, so a refused write leaves the
    // sections as they were.
    const bool utf16 = Encoding->kind() == rtl::TEncoding::Kind::Unicode ||
                       Encoding->kind() == rtl::TEncoding::Kind::BigEndianUnicode;
    // On loading, a name holding "=" would be cut there, and one starting with "[" or ";" would be
    // taken for a section line or a comment.
    if (Unstorable(Section, utf16) || Unstorable(Ident, utf16) || Ident.find(L'=') != std::wstring::npos ||
        (!Ident.empty() && (Ident.front() == L'[' || Ident.front() == L';')))
        throw EConfigWrite(L"TConfig: ERROR. The name \"" + Section + L"\\" + Ident +
                           L"\" cannot be stored in an ini file (a line break, a control character, \"=\", or \"[\" "
                           L"or \";\" first).");
    if (Unstorable(Value, utf16))
        throw EConfigWrite(L"TConfig: ERROR. The value of \"" + Section + L"\\" + Ident +
                           L"\" cannot be stored in an ini file (a line break, a control character, or a character the "
                           L"file cannot keep).");
    TSection* s = Find(Section);
    if (!s) s = &Add(Section);
    const std::wstring key = Up(Ident);
    for (TLine& l : s->Lines)
        if (l.HasValue && l.Key == key) {
            // Changes the line that ReadRaw finds and keeps the spelling of its name. With "a=1"
            // and "A=2", writing 3 gives "a=3" and leaves "A=2".
            l.Value = Value;
            return;
        }
    s->Lines.push_back(Line(Ident, Value, true));
}

void TIniFileConfig::WriteInteger(const std::wstring& Section, const std::wstring& Ident, int64_t Value) {
    WriteString(Section, Ident, std::to_wstring(Value));
}

void TIniFileConfig::DeleteKey(const std::wstring& Section, const std::wstring& Ident) {
    TSection* s = Find(Section);
    if (!s) return;
    const std::wstring key = Up(Ident);
    // Removes all duplicates; otherwise a later one would show up as the value on the next read.
    // The section stays, even when empty.
    std::erase_if(s->Lines, [&](const TLine& l) { return l.HasValue && l.Key == key; });
}

void TIniFileConfig::EraseSection(const std::wstring& Section) {
    const std::wstring key = Up(Section);
    std::erase_if(Sections, [&](const TSection& s) { return AtOrBelow(s.Key, key); });
    // Removing sections shifts the later ones down, so each stored position is computed again.
    Index.clear();
    for (size_t i = 0; i < Sections.size(); ++i) Index.emplace(Sections[i].Key, i);
}

std::vector<TCustomIniConfig::TEntry> TIniFileConfig::ReadSectionValues(const std::wstring& Section) {
    std::vector<TEntry> out;
    TSection* s = Find(Section);
    if (!s) return out;
    for (const TLine& l : Sound(*s).Lines) out.push_back(TEntry{l.Name, l.Value, l.HasValue});
    return out;
}

std::vector<std::wstring> TIniFileConfig::ReadSections() const {
    std::vector<std::wstring> names;
    for (const auto& s : Sections) names.push_back(s.Name);
    return names;
}

std::wstring TIniFileConfig::Text() const {
    std::wstring t;
    for (const auto& l : Preamble) t += l + L"\r\n";
    for (const auto& s : Sections) {
        if (!s.Headless) t += L"[" + s.Name + L"]\r\n";
        for (const auto& l : s.Lines) t += (l.HasValue ? l.Name + L"=" + l.Value : l.Name) + L"\r\n";
        // Load drops blank lines inside sections, so these separators do not pile up over repeated
        // saves.
        t += L"\r\n";
    }
    return t;
}

void TIniFileConfig::UpdateFile() {
    // Returns without an error; edits stay in memory only.
    if (ReadOnly) return;
    const std::wstring text = Text();
    if (!Encoding->CanEncode(text)) Encoding = &rtl::TEncoding::UTF8();  // would lose characters
    std::string bytes = rtl::EncodeText(text, *Encoding);
    size_t mark = 0;
    // For example, Windows-1252 text starting with "ÿþ" encodes to FF FE, the mark of UTF-16.
    if (Encoding->GetPreamble().empty() && rtl::TEncoding::Detect(bytes, mark)) {
        // Text beginning like a byte-order mark would read back in another
        // encoding: written with a mark of its own instead.
        Encoding = &rtl::TEncoding::UTF8();
        bytes = rtl::EncodeText(text, *Encoding);
    }
    // Written beside the file and renamed over it, so that a failed write
    // leaves the old file whole.
    const fs::path p = rtl::HostPath(FileName);
    fs::path tmp = p;
    tmp += ".tmp";
    // Always throws. made tells whether the temporary file exists and has to be removed first.
    auto fail = [&](const std::string& why, bool made) {
        std::error_code ec;
        if (made) fs::remove(tmp, ec);
        throw EConfigWrite(L"TConfig: ERROR. Could not write \"" + FileName + L"\": " + base::to_wide(why));
    };
    {
        // The inner block closes the stream before the rename, which Windows can refuse for an
        // open file.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) fail(ErrnoText(), false);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Brings write errors out while they can still be tested; the destructor would swallow
        // them.
        f.flush();
        if (!f) fail(ErrnoText(), true);
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) fail(ec.message(), true);
}
