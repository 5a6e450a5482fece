// DvIniFiles: INI-structured text (the driver package's INF files) read into
// memory and answered by section and key.
//
//   TDvMemIniFile ini(L"C:\\drivers\\tvn.inf");          // loads at once
//   std::wstring v = ini.ReadString(L"Version", L"DriverVer", L"");
//   rtl::TStringList keys;
//   ini.ReadSectionNames(L"Dravik.NTamd64", keys);
//
// Lines without "=" are keys without a value: they are listed as keys, count
// for ValueExists, and ReadString gives the default for them. Only a ";" at
// the start of a line begins a comment. Section and key lookups ignore letter
// case unless CaseSensitive is set; each section indexes its keys on the
// first lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtl/Encoding.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

class TDvCustomIniFile {
public:
    explicit TDvCustomIniFile(const std::wstring& FileName) : FFileName(FileName) {}
    virtual ~TDvCustomIniFile() = default;
    TDvCustomIniFile(const TDvCustomIniFile&) = delete;
    TDvCustomIniFile& operator=(const TDvCustomIniFile&) = delete;

    const std::wstring& FileName() const { return FFileName; }

protected:
    // Section names below a prefix ("\" separates the levels): the full
    // names, or (SubSectionNamesOnly) what follows the prefix and its
    // separator, without deeper levels unless Recurse.
    virtual void InternalReadSections(const std::wstring& Section, rtl::TStringList& Strings,
                                      bool SubSectionNamesOnly, bool Recurse);

public:
    virtual bool SectionExists(const std::wstring& Section);
    virtual std::wstring ReadString(const std::wstring& Section, const std::wstring& Ident,
                                    const std::wstring& Default) = 0;
    virtual void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) = 0;
    // Decimal, or hexadecimal after "0x" (any case) when the text is longer
    // than 2 characters; anything else gives Default.
    virtual int32_t ReadInteger(const std::wstring& Section, const std::wstring& Ident, int32_t Default);
    virtual void WriteInteger(const std::wstring& Section, const std::wstring& Ident, int32_t Value);
    virtual int64_t ReadInt64(const std::wstring& Section, const std::wstring& Ident, int64_t Default);
    virtual void WriteInt64(const std::wstring& Section, const std::wstring& Ident, int64_t Value);
    virtual bool ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default);
    virtual void WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value);
    // Hexadecimal text (two characters a byte, up to the first that is not
    // one) into Value at its position; the number of bytes.
    virtual int ReadBinaryStream(const std::wstring& Section, const std::wstring& Name, rtl::TStream& Value);
    virtual rtl::TDateTime ReadDate(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Default);
    virtual rtl::TDateTime ReadDateTime(const std::wstring& Section, const std::wstring& Name,
                                          rtl::TDateTime Default);
    virtual double ReadFloat(const std::wstring& Section, const std::wstring& Name, double Default);
    virtual rtl::TDateTime ReadTime(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Default);
    // The stream's bytes from its position to its end, as hexadecimal text.
    virtual void WriteBinaryStream(const std::wstring& Section, const std::wstring& Name, rtl::TStream& Value);
    virtual void WriteDate(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Value);
    virtual void WriteDateTime(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Value);
    virtual void WriteFloat(const std::wstring& Section, const std::wstring& Name, double Value);
    virtual void WriteTime(const std::wstring& Section, const std::wstring& Name, rtl::TDateTime Value);
    virtual void ReadSection(const std::wstring& Section, rtl::TStringList& Strings) = 0;
    virtual void ReadSections(rtl::TStringList& Strings) = 0;
    // Every section whose name starts with Section (any case; "" takes all).
    virtual void ReadSections(const std::wstring& Section, rtl::TStringList& Strings);
    virtual void ReadSubSections(const std::wstring& Section, rtl::TStringList& Strings, bool Recurse = false);
    virtual void ReadSectionValues(const std::wstring& Section, rtl::TStringList& Strings) = 0;
    virtual void EraseSection(const std::wstring& Section) = 0;
    virtual void DeleteKey(const std::wstring& Section, const std::wstring& Ident) = 0;
    virtual void UpdateFile() = 0;
    virtual bool ValueExists(const std::wstring& Section, const std::wstring& Ident);

protected:
    std::wstring FFileName;
};

class TDvMemIniFile : public TDvCustomIniFile {
public:
    // A list of items with a hash map from the prepared key to the index.
    template <class TObject>
    class TDictionaryList {
    public:
        virtual ~TDictionaryList() = default;
        int Count() const { return static_cast<int>(FItems.size()); }
        bool CaseSensitive() const { return FCaseSensitive; }
        bool UseLocale() const { return FUseLocale; }
        void SetCaseSensitive(bool Value);
        void SetUseLocale(bool Value);

    protected:
        struct TItem {
            std::wstring Text;
            TObject Object;
        };
        TDictionaryList(bool CaseSensitive, bool UseLocale) : FCaseSensitive(CaseSensitive), FUseLocale(UseLocale) {}
        // The key as the map holds it: unchanged when case-sensitive, else
        // upper-cased (locale-aware with UseLocale).
        std::wstring PrepareKey(const std::wstring& Key) const;
        // The key of item Index.
        virtual std::wstring KeyOf(int Index) const = 0;
        // After a settings change: pass them on and rebuild.
        virtual void SettingsChanged() { RebuildDict(); }
        void RebuildDict();
        int Lookup(const std::wstring& Key) const;

        std::vector<TItem> FItems;
        std::unordered_map<std::wstring, int> FItemsDict;
        bool FDictValid = false;
        bool FCaseSensitive;
        bool FUseLocale;
    };

    // One section: "key=value" items, or the key alone marked as having no
    // value. Indexed on the first lookup (a repeated key maps to its last
    // occurrence).
    class TDvSection : public TDictionaryList<bool> {
    public:
        TDvSection(bool CaseSensitive, bool UseLocale) : TDictionaryList<bool>(CaseSensitive, UseLocale) {}
        int Find(const std::wstring& Key);
        void Add(const std::wstring& Key, const std::wstring& Value);
        void AddNoValue(const std::wstring& Key);
        // Removes the key's last occurrence; false when absent.
        bool Remove(const std::wstring& Key);
        std::wstring Names(int Index) const;
        std::wstring Values(int Index) const;
        void SetValues(int Index, const std::wstring& Value);
        const std::wstring& Pairs(int Index) const { return FItems[static_cast<size_t>(Index)].Text; }
        bool IsNulls(int Index) const { return FItems[static_cast<size_t>(Index)].Object; }

    protected:
        std::wstring KeyOf(int Index) const override { return Names(Index); }
    };

    // The sections in file order, each owning its TDvSection.
    class TDvSections : public TDictionaryList<std::unique_ptr<TDvSection>> {
    public:
        TDvSections(bool CaseSensitive, bool UseLocale);
        TDvSection* Find(const std::wstring& Section) const;
        TDvSection* Add(const std::wstring& Section);
        bool Remove(const std::wstring& Section);
        void Clear();
        const std::wstring& Names(int Index) const { return FItems[static_cast<size_t>(Index)].Text; }
        TDvSection* Objects(int Index) const { return FItems[static_cast<size_t>(Index)].Object.get(); }

    protected:
        std::wstring KeyOf(int Index) const override { return Names(Index); }
        void SettingsChanged() override;
    };

    // Encoding nullptr: the one the byte-order mark shows, else ANSI. A
    // missing file gives no sections; an unreadable one EFOpenError.
    explicit TDvMemIniFile(const std::wstring& FileName);
    TDvMemIniFile(const std::wstring& FileName, const rtl::TEncoding* Encoding);
    TDvMemIniFile(const std::wstring& FileName, const rtl::TEncoding* Encoding, bool CaseSensitive);
    TDvMemIniFile(const std::wstring& FileName, const rtl::TEncoding* Encoding, bool CaseSensitive, bool UseLocale);
    // Reads the stream from position 0; UpdateFile writes it back there.
    TDvMemIniFile(rtl::TStream* Stream, const rtl::TEncoding* Encoding, bool CaseSensitive, bool UseLocale);
    // Writes the file when AutoSave and Modified are both set; a failed
    // write is lost here (call UpdateFile to see it).
    ~TDvMemIniFile() override;

    using TDvCustomIniFile::ReadSections;
    bool SectionExists(const std::wstring& Section) override;
    std::wstring ReadString(const std::wstring& Section, const std::wstring& Ident,
                            const std::wstring& Default) override;
    void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) override;
    void ReadSection(const std::wstring& Section, rtl::TStringList& Strings) override;
    void ReadSections(rtl::TStringList& Strings) override;
    void ReadSectionValues(const std::wstring& Section, rtl::TStringList& Strings) override;
    void EraseSection(const std::wstring& Section) override;
    void DeleteKey(const std::wstring& Section, const std::wstring& Ident) override;
    // "[name]", the stored items and an empty line for each section, in
    // Encoding (with its byte-order mark); EFCreateError when the file
    // cannot be written.
    void UpdateFile() override;
    bool ValueExists(const std::wstring& Section, const std::wstring& Ident) override;

    virtual void ReadSectionNames(const std::wstring& Section, rtl::TStringList& Strings);
    virtual void ReadSectionPairs(const std::wstring& Section, rtl::TStringList& Strings);

    void Clear();
    void Rename(const std::wstring& FileName, bool Reload);

    bool CaseSensitive() const { return FSections->CaseSensitive(); }
    void SetCaseSensitive(bool Value) { FSections->SetCaseSensitive(Value); }
    bool UseLocale() const { return FSections->UseLocale(); }
    void SetUseLocale(bool Value) { FSections->SetUseLocale(Value); }
    const rtl::TEncoding* Encoding() const { return FEncoding; }
    void SetEncoding(const rtl::TEncoding* Value) { FEncoding = Value; }
    bool Modified() const { return FModified; }
    void SetModified(bool Value) { FModified = Value; }
    bool AutoSave() const { return FAutoSave; }
    void SetAutoSave(bool Value) { FAutoSave = Value; }
    rtl::TStream* Stream() const { return FStream; }

private:
    // Loads the stream or the file (a missing file gives no sections).
    void LoadValues(const rtl::TEncoding* Encoding);
    void Parse(const std::wstring& Text);

    rtl::TStream* FStream = nullptr;
    std::unique_ptr<TDvSections> FSections;
    const rtl::TEncoding* FEncoding = nullptr;
    bool FModified = false;
    bool FAutoSave = false;
};
