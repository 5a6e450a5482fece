/*
 * Maps each section to a sub-key of one branch and each call directly to the registry API, with
 * nothing cached, so a write takes effect at once. Paths come from KeyPath, and Open or Create
 * puts the handle into a TKey, which closes it at the end of the scope. A missing key or value
 * counts as absent, while other failures of opening, reading or writing data throw EConfigRead or
 * EConfigWrite. Decode turns the raw bytes into text or a number, both for single reads and for
 * listing a section.
 */
#include <cstring>

#include "ConfigBackend.h"
#include "base/text.h"

// Owns one key handle. Copying is disabled because two owners would close the same handle twice.
class TRegistryConfig::TKey {
public:
    TKey() = default;
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    ~TKey() {
        if (h) RegCloseKey(h);
    }
    HKEY h = nullptr;
};

namespace {

std::wstring Code(LSTATUS r) { return L" (error " + std::to_wstring(r) + L")."; }

// The result is a temporary that lasts to the end of the full expression: long enough for c_str()
// inside one call, but a name needed in several calls has to be kept in a variable.
base::WideString U16(const std::wstring& s) { return base::to_u16(s); }

}  // namespace

TRegistryConfig::TRegistryConfig(HKEY Root_, const std::wstring& Branch_)
    : Root(Root_), Branch(cfgpath::Normalize(Branch_)) {}

base::WideString TRegistryConfig::KeyPath(const std::wstring& Section) const {
    // Normalizing the joined path removes the backslash left by an empty Section: branch "X" with
    // "" gives "X", and with "\A\\B" gives "X\A\B".
    return U16(cfgpath::Normalize(Branch + L"\\" + Section));
}

// False means only that the key does not exist; other failures, such as denied access, throw, so
// they are not mistaken for a missing section.
bool TRegistryConfig::Open(const std::wstring& Section, REGSAM Access, TKey& Key) {
    const base::WideString path = KeyPath(Section);
    LSTATUS r = RegOpenKeyExW(Root, path.c_str(), 0, Access, &Key.h);
    if (r == ERROR_SUCCESS) return true;
    // Keeps the destructor of TKey from closing a handle that was never opened.
    Key.h = nullptr;
    if (r == ERROR_FILE_NOT_FOUND) return false;
    throw EConfigRead(L"TConfig: ERROR. Registry key \"" + base::to_wide(path) + L"\" could not be opened" + Code(r));
}

void TRegistryConfig::Create(const std::wstring& Section, TKey& Key) {
    const base::WideString path = KeyPath(Section);
    // Opens the key if it exists, otherwise creates it along with missing parents. Query access is
    // needed besides set access because WriteInteger looks at the present type first.
    LSTATUS r = RegCreateKeyExW(Root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &Key.h, nullptr);
    if (r != ERROR_SUCCESS) {
        Key.h = nullptr;
        throw EConfigWrite(L"TConfig: ERROR. Registry key \"" + base::to_wide(path) + L"\" could not be created" +
                           Code(r));
    }
}

bool TRegistryConfig::SectionExists(const std::wstring& Section) {
    TKey k;
    // A key that has only sub-keys exists itself, so no search below it is needed.
    return Open(Section, KEY_QUERY_VALUE, k);
}

bool TRegistryConfig::ValueExists(const std::wstring& Section, const std::wstring& Ident) {
    TKey k;
    if (!Open(Section, KEY_QUERY_VALUE, k)) return false;
    // Asks for neither type nor data, so a value that Decode would reject still exists here, while
    // ReadRaw throws for it.
    return RegQueryValueExW(k.h, U16(Ident).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

TRawValue TRegistryConfig::Decode(const std::wstring& Section, const std::wstring& Ident, DWORD Type,
                                  const std::vector<uint8_t>& Data) {
    // Only builds the exception; the callers throw it. The key path is thus put together only on
    // failure.
    auto damaged = [&](const std::wstring& why) {
        return ECfg_Read_Damaged(L"TConfig: ERROR. Value \"" + Ident + L"\" of \"" +
                                 base::to_wide(KeyPath(Section)) + L"\" " + why + L".");
    };
    if (Type == REG_SZ || Type == REG_EXPAND_SZ) {
        // Strings are UTF-16 with two bytes a unit, so an odd size such as 7 cannot be whole.
        if (Data.size() % 2) throw damaged(L"is damaged (a string of " + std::to_wstring(Data.size()) + L" bytes)");
        base::WideString u(Data.size() / 2, u'\0');
        std::memcpy(u.data(), Data.data(), Data.size());
        // Registry strings may be stored without a terminator; c_str() supplies one after the last
        // unit, so the count stops there at the latest. The 6 bytes of "AB" with its terminator
        // make 3 units, cut to 2.
        u.resize(base::wcslen16(u.c_str()));  // up to the terminator
        return TRawValue{false, 0, base::to_wide(u)};
    }
    if (Type == REG_DWORD) {
        if (Data.size() != 4) throw damaged(L"is damaged (a DWORD of " + std::to_wstring(Data.size()) + L" bytes)");
        uint32_t v;
        std::memcpy(&v, Data.data(), 4);
        return TRawValue{true, v, L""};
    }
    throw damaged(L"has the registry type " + std::to_wstring(Type) + L", which is not read here");
}

std::optional<TRawValue> TRegistryConfig::ReadRaw(const std::wstring& Section, const std::wstring& Ident) {
    TKey k;
    if (!Open(Section, KEY_QUERY_VALUE, k)) return std::nullopt;
    const base::WideString name = U16(Ident);
    // Values of up to 64 bytes need a single query; longer ones take another round.
    std::vector<uint8_t> data(64);
    for (;;) {
        // The call overwrites size, so it is set again from the buffer each round.
        DWORD type = 0, size = static_cast<DWORD>(data.size());
        LSTATUS r = RegQueryValueExW(k.h, name.c_str(), nullptr, &type, data.data(), &size);
        if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (r == ERROR_MORE_DATA) {
            // size now holds the bytes needed: a value of 200 bytes fails once, then fits. It is a
            // loop because the value may grow between the two queries.
            data.resize(size);
            continue;
        }
        if (r != ERROR_SUCCESS)
            throw EConfigRead(L"TConfig: ERROR. Value \"" + Ident + L"\" of \"" + base::to_wide(KeyPath(Section)) +
                              L"\" could not be read" + Code(r));
        // Decode judges by the size, so the unused rest must go: a DWORD leaves 4 of the 64 bytes.
        data.resize(size);
        return Decode(Section, Ident, type, data);
    }
}

void TRegistryConfig::WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) {
    TKey k;
    Create(Section, k);
    const base::WideString v = U16(Value);
    // Sets the type to REG_SZ whatever the value had before. The size is in bytes and includes the
    // terminator, so "AB" is written as 6.
    LSTATUS r = RegSetValueExW(k.h, U16(Ident).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               static_cast<DWORD>((v.size() + 1) * sizeof(char16_t)));
    if (r != ERROR_SUCCESS)
        throw EConfigWrite(L"TConfig: ERROR. Value \"" + Ident + L"\" of \"" + base::to_wide(KeyPath(Section)) +
                           L"\" could not be written" + Code(r));
}

void TRegistryConfig::WriteInteger(const std::wstring& Section, const std::wstring& Ident, int64_t Value) {
    TKey k;
    Create(Section, k);
    const base::WideString name = U16(Ident);
    DWORD type = REG_NONE;
    // A value already held as a string stays text and gets the decimal digits; a new value or one
    // of another type becomes a DWORD.
    if (RegQueryValueExW(k.h, name.c_str(), nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        WriteString(Section, Ident, std::to_wstring(Value));
        return;
    }
    // Keeps the low 32 bits: -1 is stored as 0xFFFFFFFF and reads back as -1, while 4000000000
    // reads back through ReadInteger as -294967296.
    const DWORD v = static_cast<DWORD>(Value);
    LSTATUS r = RegSetValueExW(k.h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (r != ERROR_SUCCESS)
        throw EConfigWrite(L"TConfig: ERROR. Value \"" + Ident + L"\" of \"" + base::to_wide(KeyPath(Section)) +
                           L"\" could not be written" + Code(r));
}

void TRegistryConfig::DeleteKey(const std::wstring& Section, const std::wstring& Ident) {
    TKey k;
    // Opens instead of creating, so deleting from a missing section does not bring it into being.
    if (!Open(Section, KEY_SET_VALUE, k)) return;
    LSTATUS r = RegDeleteValueW(k.h, U16(Ident).c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
        throw EConfigWrite(L"TConfig: ERROR. Value \"" + Ident + L"\" of \"" + base::to_wide(KeyPath(Section)) +
                           L"\" could not be deleted" + Code(r));
}

void TRegistryConfig::EraseSection(const std::wstring& Section) {
    const base::WideString path = KeyPath(Section);
    // Removes the key with its values and everything below it. An empty Section gives the path of
    // the branch itself, so the whole branch goes.
    LSTATUS r = RegDeleteTreeW(Root, path.c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
        throw EConfigWrite(L"TConfig: ERROR. Registry key \"" + base::to_wide(path) + L"\" could not be deleted" +
                           Code(r));
}

std::vector<TCustomIniConfig::TEntry> TRegistryConfig::ReadSectionValues(const std::wstring& Section) {
    std::vector<TEntry> out;
    TKey k;
    if (!Open(Section, KEY_QUERY_VALUE, k)) return out;
    DWORD maxName = 0, maxData = 0;
    LSTATUS r = RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                                 &maxData, nullptr, nullptr);
    if (r != ERROR_SUCCESS)
        throw EConfigRead(L"TConfig: ERROR. Registry key \"" + base::to_wide(KeyPath(Section)) +
                          L"\" could not be read" + Code(r));
    // The reported maximum leaves out the terminator, hence one more.
    std::vector<char16_t> name(maxName + 1);
    std::vector<uint8_t> data(maxData);
    for (DWORD i = 0;; ++i) {
        // Name length and data size are both overwritten by the call and must start from the full
        // buffer sizes for each entry.
        DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
        r = RegEnumValueW(k.h, i, name.data(), &nameLen, nullptr, &type, data.data(), &size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r == ERROR_MORE_DATA) {  // changed meanwhile: grow and retry this index
            name.resize(name.size() * 2 + 256);
            // Doubling alone would leave an empty buffer empty; the size the call reports covers
            // that case.
            data.resize(std::max<size_t>(data.size() * 2, size));
            // Cancels the ++i of the loop. At index 0 the unsigned counter wraps round and comes
            // back to 0.
            --i;
            continue;
        }
        if (r != ERROR_SUCCESS)
            throw EConfigRead(L"TConfig: ERROR. Registry key \"" + base::to_wide(KeyPath(Section)) +
                              L"\" could not be read" + Code(r));
        const std::wstring ident = base::to_wide(base::WideString(name.data(), nameLen));
        // One value that Decode rejects makes the whole listing throw; no partial list is
        // returned.
        TRawValue v = Decode(Section, ident, type, std::vector<uint8_t>(data.begin(), data.begin() + size));
        out.push_back(TEntry{ident, v.IsDword ? std::to_wstring(static_cast<int32_t>(v.Dword)) : v.Text, true});
    }
    return out;
}
