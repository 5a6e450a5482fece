// The two back ends of TConfig: an ini file held in memory and a registry
// branch, both seen as sections of "name=value" entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "rtl/Encoding.h"
#include "rtl/SysUtils.h"
#include "shared/Config.h"

struct TRawValue {
    bool IsDword = false;
    uint32_t Dword = 0;
    std::wstring Text;
};

class TCustomIniConfig {
public:
    virtual ~TCustomIniConfig() = default;
    // The section itself or a section below it ("A" for "A\B", not for "AB").
    virtual bool SectionExists(const std::wstring& Section) = 0;
    virtual bool ValueExists(const std::wstring& Section, const std::wstring& Ident) = 0;
    // nullopt when missing; ECfg_Read_Damaged when it cannot be read.
    virtual std::optional<TRawValue> ReadRaw(const std::wstring& Section, const std::wstring& Ident) = 0;
    virtual void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) = 0;
    // Value in the range of a 32-bit signed or unsigned integer.
    virtual void WriteInteger(const std::wstring& Section, const std::wstring& Ident, int64_t Value) = 0;
    virtual void DeleteKey(const std::wstring& Section, const std::wstring& Ident) = 0;
    // The section and every section below it.
    virtual void EraseSection(const std::wstring& Section) = 0;
    // Entries in stored order; an ini line without "=" has no value.
    struct TEntry {
        std::wstring Name;
        std::wstring Value;
        bool HasValue = true;
    };
    virtual std::vector<TEntry> ReadSectionValues(const std::wstring& Section) = 0;
    virtual void UpdateFile() = 0;

    // Typed reads: a missing value, or text that is no number, gives the
    // default; a DWORD reads as text in decimal.
    std::wstring ReadString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Default);
    int32_t ReadInteger(const std::wstring& Section, const std::wstring& Ident, int32_t Default);
    bool ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default);
    void WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value);
};

// StrToInt: decimal, or "$"/"0x" hexadecimal (a bit pattern of 32 bits).
std::optional<int32_t> StrToInt32(const std::wstring& s);

// An ini text file, read whole on creation. Lines: "[section]", "name=value"
// (both sides trimmed), lines without "=" (kept), comments (";", dropped).
// Encoding: by its byte-order mark (UTF-8, UTF-16), else Windows-1252;
// written back in the same encoding, or as UTF-8 with a mark when the text
// does not fit Windows-1252. A section that holds an unterminated section
// line or control characters is damaged: reading it raises
// ECfg_Read_Damaged, the other sections read normally, and writing back
// keeps its lines.
class TIniFileConfig : public TCustomIniConfig {
public:
    TIniFileConfig(const std::wstring& FileName, bool ReadOnly);

    bool SectionExists(const std::wstring& Section) override;
    bool ValueExists(const std::wstring& Section, const std::wstring& Ident) override;
    std::optional<TRawValue> ReadRaw(const std::wstring& Section, const std::wstring& Ident) override;
    void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) override;
    void WriteInteger(const std::wstring& Section, const std::wstring& Ident, int64_t Value) override;
    void DeleteKey(const std::wstring& Section, const std::wstring& Ident) override;
    void EraseSection(const std::wstring& Section) override;
    std::vector<TEntry> ReadSectionValues(const std::wstring& Section) override;
    void UpdateFile() override;

    // The file's text as it would be written.
    std::wstring Text() const;
    // The section names in file order.
    std::vector<std::wstring> ReadSections() const;

private:
    struct TLine {
        std::wstring Name;  // the whole line when it has no "="
        std::wstring Value;
        bool HasValue = true;
        std::wstring Key;  // Name upper-cased (lookups are case-insensitive)
    };
    struct TSection {
        std::wstring Name;
        std::wstring Key;
        std::vector<TLine> Lines;
        int DamagedLine = 0;  // first damaged line of the file (1-based), 0 when sound
        bool Headless = false;  // began with an unterminated section line, kept as its first line
    };

    static TLine Line(std::wstring name, std::wstring value, bool hasValue);
    void Load(const std::string& bytes);
    TSection* Find(const std::wstring& Section);
    TSection& Sound(TSection& s);
    TSection& Add(const std::wstring& Section);

    std::wstring FileName;
    bool ReadOnly;
    const rtl::TEncoding* Encoding = &rtl::TEncoding::ANSI();
    std::vector<std::wstring> Preamble;  // lines before the first section
    std::vector<TSection> Sections;
    std::unordered_map<std::wstring, size_t> Index;  // Key -> position in Sections
};

// A registry branch: sections are sub-keys, created on writing.
class TRegistryConfig : public TCustomIniConfig {
public:
    TRegistryConfig(HKEY Root, const std::wstring& Branch);

    bool SectionExists(const std::wstring& Section) override;
    bool ValueExists(const std::wstring& Section, const std::wstring& Ident) override;
    std::optional<TRawValue> ReadRaw(const std::wstring& Section, const std::wstring& Ident) override;
    void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) override;
    void WriteInteger(const std::wstring& Section, const std::wstring& Ident, int64_t Value) override;
    void DeleteKey(const std::wstring& Section, const std::wstring& Ident) override;
    void EraseSection(const std::wstring& Section) override;
    std::vector<TEntry> ReadSectionValues(const std::wstring& Section) override;
    void UpdateFile() override {}

private:
    class TKey;
    base::WideString KeyPath(const std::wstring& Section) const;
    bool Open(const std::wstring& Section, REGSAM Access, TKey& Key);
    void Create(const std::wstring& Section, TKey& Key);
    TRawValue Decode(const std::wstring& Section, const std::wstring& Ident, DWORD Type,
                     const std::vector<uint8_t>& Data);

    HKEY Root;
    std::wstring Branch;
};

// Path helpers shared by the store and its back ends.
namespace cfgpath {
// The components of a path, without empty ones ("A\\B\" -> "A\B").
std::wstring Normalize(const std::wstring& path);
}  // namespace cfgpath
