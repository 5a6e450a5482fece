// TConfig: the settings store of the user-mode programs. One object reads and
// writes values by path in an ini file (setup files) or a registry branch
// (settings under the current user's key), with a stack of owned relative
// paths so that nested objects each work below their own path:
//
//   TConfig cfg(HKEY_CURRENT_USER, L"software\\dravik\\Dravik Vantor I", L"", this);
//   cfg.ChangePath(L"General", this);           // relative to the level below the top
//   bool diag = cfg.ReadBool(L"bDiag", false);
//   cfg.PushPath(frame);                        // a frame works below "General"
//   cfg.ChangePath(L"Strip 1", frame);
//   cfg.WriteProperties(*frame);                // its stored properties (DvRtti.h)
//   cfg.PopPath(frame);
//
// Sections are the current path without its final backslash; sub-paths are
// sections ("A\B") of the ini file and sub-keys of the registry branch. A
// damaged ini section (a cut section line, control characters) or registry
// value (wrong type or size) raises ECfg_Read_Damaged when it is read; the
// rest reads normally, and writing the file back keeps the damaged lines.
// Registry values: Booleans as the text "1"/"0", integers as DWORD (as text
// when the value already exists as text), everything else as text. Colours
// are "$" and 6 hexadecimal digits, character codes "#" and the decimal code,
// floating-point numbers the shortest text that reads back exactly (a comma
// is read as the decimal point too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/DvRtti.h"
#include "shared/Exception.h"
#include "win32/registry.h"

class EConfig : public Exception {
public:
    using Exception::Exception;
};
class EConfigRead : public EConfig {
public:
    using EConfig::EConfig;
};
class EConfigWrite : public EConfig {
public:
    using EConfig::EConfig;
};

class ECfg_DeletePath_Privilege : public EConfig {
public:
    ECfg_DeletePath_Privilege();
};
class ECfg_ChangePath_StackErr : public EConfig {
public:
    explicit ECfg_ChangePath_StackErr(int iStack);
};
class ECfg_ChangePath_Privilege : public EConfig {
public:
    ECfg_ChangePath_Privilege();
};
class ECfg_PopPath_Privilege : public EConfig {
public:
    ECfg_PopPath_Privilege();
};
class ECfg_PopPath_StackUnderrun : public EConfig {
public:
    ECfg_PopPath_StackUnderrun();
};
class ECfg_ReadEnum_OutOfRange : public EConfigRead {
public:
    explicit ECfg_ReadEnum_OutOfRange(const std::wstring& Name);
};
class ECfg_WriteEnum_OutOfRange : public EConfigWrite {
public:
    explicit ECfg_WriteEnum_OutOfRange(const std::wstring& Name);
};
class ECfg_Read_UnsupportedType : public EConfigRead {
public:
    explicit ECfg_Read_UnsupportedType(dvrtti::TTypeKind Typ);
};
class ECfg_Write_UnsupportedType : public EConfigWrite {
public:
    explicit ECfg_Write_UnsupportedType(dvrtti::TTypeKind Typ);
};
class ECfg_WriteProp_ArrNotRect : public EConfigWrite {
public:
    explicit ECfg_WriteProp_ArrNotRect(const std::wstring& Name);
};
// A value or section that cannot be read as stored: a damaged ini section,
// a registry value of the wrong type, text that is no number.
class ECfg_Read_Damaged : public EConfigRead {
public:
    using EConfigRead::EConfigRead;
};

using TColor = int32_t;

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
DVRTTI_ENUM(TFontStyle, fsBold, fsItalic, fsUnderline, fsStrikeOut)
using TFontStyles = dvrtti::TSet<TFontStyle>;

constexpr uint8_t DEFAULT_CHARSET = 1;

// The stored parts of a font.
struct TFont {
    std::wstring Name = L"Tahoma";
    int32_t Height = -11;  // negative: character height in pixels
    TColor Color = 0;
    TFontStyles Style;
    uint8_t Charset = DEFAULT_CHARSET;
};

class TCustomIniConfig;  // the back end (ini file or registry branch)

class TConfig {
public:
    using TOwner = const void*;
    // Called with an exception raised while one property is stored or
    // restored; returning goes on with the next property. Without it the
    // error is shown with the buttons Abort (stop silently) and Ignore.
    using TConfigExceptionEvent = std::function<void(TConfig& Sender, const std::exception& E)>;

    // An ini file, read whole now and written back by the destructor.
    TConfig(const std::wstring& IniFln, const std::wstring& Path, TOwner Owner);
    // An ini file that is never written back.
    static std::unique_ptr<TConfig> CreateRO(const std::wstring& IniFln, const std::wstring& Path, TOwner Owner);
    // The branch below a registry root key.
    TConfig(HKEY Key, const std::wstring& Branch, const std::wstring& Path, TOwner Owner);
    // Writes the ini file back unless read-only; an error then goes to
    // OnException, else to the error box. Call UpdateFile() first to get it
    // as an exception.
    ~TConfig();
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;

    // Writes the ini file now (nothing for the registry or read-only).
    void UpdateFile();

    bool bReadOnly() const { return bReadOnly_; }
    int iPathStack() const { return static_cast<int>(PathStack.size()) - 1; }
    // The current path without its final backslash: the section of every
    // value access.
    std::wstring CurrentPath() const;

    // Path relative to the current path; empty: the current path. In the
    // ini file a path exists when a section is that path or lies below it.
    bool PathExists(const std::wstring& Path = L"");
    bool EntryExists(const std::wstring& Path, const std::wstring& Entry);
    bool EntryExists(const std::wstring& Entry);

    void PushPath(TOwner Owner);
    void PopPath(TOwner Owner);
    // Replaces the top path (which must belong to Owner) by the path below it
    // plus Path; answers whether that path exists.
    bool ChangePath(const std::wstring& Path, TOwner Owner);
    // Erases current path + Path with everything below it; empty Path: nothing.
    void DeletePath(const std::wstring& Path, TOwner Owner);
    void DeleteEntry(const std::wstring& Path, const std::wstring& Entry);
    void DeleteEntry(const std::wstring& Entry);

    std::wstring ReadString(const std::wstring& Entry, const std::wstring& Default);
    int32_t ReadInteger(const std::wstring& Entry, int32_t Default);
    int64_t ReadInt64(const std::wstring& Entry, int64_t Default);
    double ReadFloat(const std::wstring& Entry, double Default);
    bool ReadBool(const std::wstring& Entry, bool Default);
    wchar_t ReadCharCode(const std::wstring& Entry, wchar_t Default);
    TColor ReadColor(const std::wstring& Entry, TColor Default);
    // By name; an empty text or an unknown name gives 0, which must lie in
    // the type's range (ECfg_ReadEnum_OutOfRange).
    void ReadEnum(const std::wstring& Name, dvrtti::PTypeInfo pTI, int64_t& V);
    template <class E>
    void ReadEnum(const std::wstring& Name, E& V) {
        int64_t o = 0;
        ReadEnum(Name, &dvrtti::TypeOf<E>(), o);
        V = static_cast<E>(o);
    }
    void ReadFont(const std::wstring& Path, TFont& Font);
    static void SetFontStyle(TFont& Font, TFontStyle fs, bool Active);
    // Every entry of the current path as a "name=value" line.
    void ReadEntries(std::vector<std::wstring>& Strings);
    void ReadProperties(dvrtti::TObject& Obj);
    void ReadProperties(const std::wstring& Section, dvrtti::TObject& Obj);
    // False, leaving V alone, when the entry (or the sub-path of a record,
    // array or object) does not exist.
    bool ReadValue(const std::wstring& Name, dvrtti::PTypeInfo pTI, dvrtti::TValue& V);

    void WriteString(const std::wstring& Entry, const std::wstring& Value);
    void WriteInteger(const std::wstring& Entry, int32_t Value);
    void WriteInt64(const std::wstring& Entry, int64_t Value);
    void WriteFloat(const std::wstring& Entry, double Value);
    void WriteBool(const std::wstring& Entry, bool Value);
    void WriteCharCode(const std::wstring& Entry, wchar_t Cc);
    void WriteColor(const std::wstring& Entry, TColor Value);
    void WriteEnum(const std::wstring& Name, dvrtti::PTypeInfo pTI, int64_t V);
    template <class E>
    void WriteEnum(const std::wstring& Name, E V) {
        WriteEnum(Name, &dvrtti::TypeOf<E>(), static_cast<int64_t>(V));
    }
    void WriteFont(const std::wstring& Path, const TFont& Font);
    void WriteProperties(dvrtti::TObject& Obj);
    void WriteProperties(const std::wstring& Section, dvrtti::TObject& Obj);
    // ParentTypeKind: tkClass for a property's value; objects met inside
    // other values are refused.
    void WriteValue(const std::wstring& Name, dvrtti::TTypeKind ParentTypeKind, const dvrtti::TValue& V);

    const TConfigExceptionEvent& OnException() const { return fOnException; }
    void SetOnException(TConfigExceptionEvent e) { fOnException = std::move(e); }

private:
    struct TPathEntry {
        std::wstring Path;  // ends in a backslash (empty at the root)
        TOwner Owner;
    };
    class TSubPath;
    struct TAbortStore {};

    TConfig(const std::wstring& IniFln, const std::wstring& Path, TOwner Owner, bool ReadOnly);
    void InitPath(const std::wstring& Path, TOwner Owner);
    std::wstring Section(const std::wstring& rel) const;
    std::wstring Section() const { return CurrentPath(); }
    std::wstring Where(const std::wstring& entry) const;

    void WriteData(const std::wstring& name, const dvrtti::TRttiType& t, const void* addr, dvrtti::TTypeKind parent);
    bool ReadData(const std::wstring& name, const dvrtti::TRttiType& t, void* addr, dvrtti::TTypeKind parent);
    void WriteDynArray(const std::wstring& name, const dvrtti::TRttiType& t, const void* addr);
    bool ReadDynArray(const std::wstring& name, const dvrtti::TRttiType& t, void* addr);
    // Runs Work on every stored property of Obj, each failure to
    // OnException or the error box.
    void ForEachMember(dvrtti::TObject& Obj, void (TConfig::*Work)(const dvrtti::TDvRtti&, const dvrtti::TRttiMember&));
    void WriteObject(dvrtti::TObject& Obj);
    void ReadObject(dvrtti::TObject& Obj);
    void WriteMember(const dvrtti::TDvRtti& R, const dvrtti::TRttiMember& M);
    void ReadMember(const dvrtti::TDvRtti& R, const dvrtti::TRttiMember& M);
    void PropertyFailed(const std::exception& e);

    std::unique_ptr<TCustomIniConfig> IniF;
    std::vector<TPathEntry> PathStack;
    bool bReadOnly_ = false;
    std::vector<const dvrtti::TDvRtti*> lstRTI;
    TConfigExceptionEvent fOnException;
};
