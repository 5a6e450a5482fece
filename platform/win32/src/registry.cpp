// Win32 registry calls on the machine registry store.
#include "win32/registry.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "machine/registry.h"
#include "win32/rtlerror.h"

extern char** environ;

namespace win32::registry {
namespace {

using machine::registry::KeyId;
using machine::registry::Store;
using machine::registry::Value;

// An open key: the store it lives in, its id and the rights of the handle.
struct Key {
    std::shared_ptr<Store> store;
    KeyId id = 0;
    ACCESS_MASK access = 0;
};

class HandleTable {
public:
    HKEY insert(Key k) {
        std::lock_guard g(mu_);
        uintptr_t h = next_;
        next_ += 4;
        keys_.emplace(h, std::move(k));
        return reinterpret_cast<HKEY>(h);
    }
    bool find(HKEY h, Key* out) {
        std::lock_guard g(mu_);
        auto it = keys_.find(reinterpret_cast<uintptr_t>(h));
        if (it == keys_.end()) return false;
        *out = it->second;
        return true;
    }
    bool erase(HKEY h) {
        std::lock_guard g(mu_);
        return keys_.erase(reinterpret_cast<uintptr_t>(h)) != 0;
    }
    size_t size() {
        std::lock_guard g(mu_);
        return keys_.size();
    }

private:
    std::mutex mu_;
    std::unordered_map<uintptr_t, Key> keys_;
    uintptr_t next_ = 0x20000000;  // apart from other user-mode and kernel handles
};

HandleTable& handles() {
    static HandleTable* t = new HandleTable;  // outlives static destructors
    return *t;
}

// Win32 code of a store status.
LSTATUS win32_error(NTSTATUS s) { return static_cast<LSTATUS>(RtlNtStatusToDosError(s)); }

// The type and data of a value into a caller's buffers, with the size
// protocol of the query calls (the needed size and ERROR_MORE_DATA).
LSTATUS copy_value(const Value& v, LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(v.data.size());
    if (!lpData) return ERROR_SUCCESS;
    if (room < v.data.size()) return ERROR_MORE_DATA;
    if (!v.data.empty()) std::memcpy(lpData, v.data.data(), v.data.size());
    return ERROR_SUCCESS;
}

bool is_predefined(HKEY h) {
    return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// The key a handle names; predefined keys resolve in the current store.
LSTATUS key_of(HKEY h, Key* out) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (!is_predefined(h)) return handles().find(h, out) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    std::shared_ptr<Store> store;
    if (NTSTATUS s = machine::registry::acquire_current(&store); s != STATUS_SUCCESS) return win32_error(s);
    std::u16string path;
    if (h == HKEY_LOCAL_MACHINE) path = u"MACHINE";
    else if (h == HKEY_USERS) path = u"USER";
    else if (h == HKEY_CLASSES_ROOT) path = u"MACHINE\\SOFTWARE\\Classes";
    else path = std::u16string(u"USER\\") + machine::registry::kSimulatedUserSid;
    KeyId id = 0;
    if (NTSTATUS s = store->open(store->root(), path, &id); s != STATUS_SUCCESS) return win32_error(s);
    *out = Key{std::move(store), id, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
}

LSTATUS key_with(HKEY h, ACCESS_MASK needed, Key* out) {
    if (LSTATUS r = key_of(h, out); r != ERROR_SUCCESS) return r;
    return (out->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A sub-key path as Win32 takes it: no leading '\', trailing ones ignored.
LSTATUS sub_path(LPCWSTR sub, std::u16string_view* out) {
    std::u16string_view p = sub ? std::u16string_view(sub) : std::u16string_view();
    if (!p.empty() && p[0] == u'\\') return ERROR_BAD_PATHNAME;
    while (!p.empty() && p.back() == u'\\') p.remove_suffix(1);
    *out = p;
    return ERROR_SUCCESS;
}

std::u16string_view value_name(LPCWSTR name) { return name ? std::u16string_view(name) : std::u16string_view(); }

// Opens hKey\sub with the given rights (for calls that take a sub-key).
LSTATUS open_sub(HKEY h, LPCWSTR sub, ACCESS_MASK access, Key* out) {
    Key base;
    if (LSTATUS r = key_of(h, &base); r != ERROR_SUCCESS) return r;
    std::u16string_view p;
    if (LSTATUS r = sub_path(sub, &p); r != ERROR_SUCCESS) return r;
    if (p.empty()) {
        *out = base;
        return (base.access & access) == access ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    KeyId id = 0;
    if (NTSTATUS s = base.store->open(base.id, p, &id); s != STATUS_SUCCESS) return win32_error(s);
    *out = Key{base.store, id, access};
    return ERROR_SUCCESS;
}

// Copies name with its terminator into buf of *chars characters; on success
// *chars is the length without the terminator.
bool put_name(std::u16string_view name, LPWSTR buf, LPDWORD chars) {
    if (*chars < name.size() + 1) return false;
    if (!name.empty()) std::memcpy(buf, name.data(), name.size() * 2);
    buf[name.size()] = 0;
    *chars = static_cast<DWORD>(name.size());
    return true;
}

std::optional<std::u16string> process_variable(std::u16string_view name) {
    for (char** e = environ; e && *e; ++e) {
        std::u16string entry = base::to_u16(std::string_view(*e));
        size_t eq = entry.find(u'=');
        if (eq != std::u16string::npos && base::iequals(std::u16string_view(entry).substr(0, eq), name))
            return entry.substr(eq + 1);
    }
    return std::nullopt;
}

FILETIME filetime(int64_t t) {
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
}

bool is_string(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// RegGetValueW's restriction of type and size; ERROR_SUCCESS when allowed.
LSTATUS check_type(DWORD flags, ULONG type, size_t size) {
    DWORD mask = flags & RRF_RT_ANY;
    DWORD bit = 0;
    switch (type) {
        case REG_NONE: bit = RRF_RT_REG_NONE; break;
        case REG_SZ: bit = RRF_RT_REG_SZ; break;
        case REG_EXPAND_SZ: bit = RRF_RT_REG_EXPAND_SZ; break;
        case REG_BINARY: bit = RRF_RT_REG_BINARY; break;
        case REG_DWORD: bit = RRF_RT_REG_DWORD; break;
        case REG_MULTI_SZ: bit = RRF_RT_REG_MULTI_SZ; break;
        case REG_QWORD: bit = RRF_RT_REG_QWORD; break;
        default: break;
    }
    if (mask == RRF_RT_ANY) {
        if (type == REG_DWORD && size != 4) return ERROR_DATATYPE_MISMATCH;
        if (type == REG_QWORD && size != 8) return ERROR_DATATYPE_MISMATCH;
        return ERROR_SUCCESS;
    }
    if (!(mask & bit)) return ERROR_UNSUPPORTED_TYPE;
    if (type == REG_DWORD && size != 4) return ERROR_DATATYPE_MISMATCH;
    if (type == REG_QWORD && size != 8) return ERROR_DATATYPE_MISMATCH;
    if (type == REG_BINARY) {
        // REG_BINARY admitted through RRF_RT_DWORD / RRF_RT_QWORD must have that size.
        bool as_dword = (mask & RRF_RT_DWORD) == RRF_RT_DWORD;
        bool as_qword = (mask & RRF_RT_QWORD) == RRF_RT_QWORD;
        if ((as_dword || as_qword) && !(as_dword && size == 4) && !(as_qword && size == 8))
            return ERROR_DATATYPE_MISMATCH;
    }
    return ERROR_SUCCESS;
}

// Appends the missing terminator(s) of a string value (two for REG_MULTI_SZ).
void terminate(ULONG type, std::vector<uint8_t>& data) {
    if (data.size() & 1) data.push_back(0);
    auto ends_with_nulls = [&](size_t n) {
        if (data.size() < 2 * n) return false;
        for (size_t i = data.size() - 2 * n; i < data.size(); ++i)
            if (data[i]) return false;
        return true;
    };
    if (!ends_with_nulls(1)) data.insert(data.end(), {0, 0});
    if (type == REG_MULTI_SZ && !ends_with_nulls(2)) data.insert(data.end(), {0, 0});
}

}  // namespace

size_t open_key_count() { return handles().size(); }

}  // namespace win32::registry

using namespace win32::registry;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    Key base;
    if (LSTATUS r = key_of(hKey, &base); r != ERROR_SUCCESS) return r;
    std::u16string_view p;
    if (LSTATUS r = sub_path(lpSubKey, &p); r != ERROR_SUCCESS) return r;
    KeyId id = 0;
    if (NTSTATUS s = base.store->open(base.id, p, &id); s != STATUS_SUCCESS) return win32_error(s);
    *phkResult = handles().insert(Key{base.store, id, reg_map_generic_access(samDesired)});
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    if (dwOptions & ~REG_LEGAL_OPTION) return ERROR_INVALID_PARAMETER;
    if (dwOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK)) return ERROR_NOT_SUPPORTED;
    Key base;
    if (LSTATUS r = key_of(hKey, &base); r != ERROR_SUCCESS) return r;
    std::u16string_view p;
    if (LSTATUS r = sub_path(lpSubKey, &p); r != ERROR_SUCCESS) return r;
    machine::registry::CreateOptions o;
    o.is_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    o.class_name = lpClass ? std::u16string_view(lpClass) : std::u16string_view();
    o.create_intermediate = true;
    KeyId id = 0;
    bool created = false;
    if (NTSTATUS s = base.store->create(base.id, p, o, &id, &created); s != STATUS_SUCCESS) return win32_error(s);
    *phkResult = handles().insert(Key{base.store, id, reg_map_generic_access(samDesired)});
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (is_predefined(hKey)) return ERROR_SUCCESS;
    return handles().erase(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegFlushKey(HKEY hKey) {
    Key k;
    if (LSTATUS r = key_of(hKey, &k); r != ERROR_SUCCESS) return r;
    machine::registry::KeyInfo info;
    if (NTSTATUS s = k.store->query_key(k.id, &info); s != STATUS_SUCCESS) return win32_error(s);
    return win32_error(k.store->flush());
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, BYTE* lpData,
                         LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Key k;
    if (LSTATUS r = key_with(hKey, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return r;
    Value v;
    if (NTSTATUS s = k.store->query_value(k.id, value_name(lpValueName), &v); s != STATUS_SUCCESS)
        return win32_error(s);
    return copy_value(v, lpType, lpData, lpcbData);
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
    DWORD mask = dwFlags & RRF_RT_ANY;
    if (!mask) return ERROR_INVALID_PARAMETER;
    if ((mask & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND) && mask != RRF_RT_ANY)
        return ERROR_INVALID_PARAMETER;
    DWORD room = pcbData ? *pcbData : 0;
    auto fail = [&](LSTATUS r) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && room) std::memset(pvData, 0, room);
        return r;
    };
    Key k;
    if (LSTATUS r = open_sub(hkey, lpSubKey, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return fail(r);
    Value v;
    if (NTSTATUS s = k.store->query_value(k.id, value_name(lpValue), &v); s != STATUS_SUCCESS)
        return fail(win32_error(s));
    ULONG type = v.type;
    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
        std::u16string text(v.data.size() / 2, u'\0');
        if (!text.empty()) std::memcpy(text.data(), v.data.data(), text.size() * 2);
        while (!text.empty() && text.back() == 0) text.pop_back();
        std::u16string out = machine::registry::expand_environment(text, process_variable);
        v.data.assign(reinterpret_cast<const uint8_t*>(out.data()),
                      reinterpret_cast<const uint8_t*>(out.data()) + out.size() * 2);
        type = REG_SZ;
    }
    if (LSTATUS r = check_type(dwFlags, type, v.data.size()); r != ERROR_SUCCESS) return fail(r);
    if (is_string(type)) terminate(type, v.data);
    if (pdwType) *pdwType = type;
    if (pcbData) *pcbData = static_cast<DWORD>(v.data.size());
    if (!pvData) return ERROR_SUCCESS;
    if (room < v.data.size()) return fail(ERROR_MORE_DATA);
    if (!v.data.empty()) std::memcpy(pvData, v.data.data(), v.data.size());
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    Key k;
    if (LSTATUS r = key_with(hKey, KEY_SET_VALUE, &k); r != ERROR_SUCCESS) return r;
    if (cbData && !lpData) return ERROR_NOACCESS;
    return win32_error(k.store->set_value(k.id, value_name(lpValueName), dwType, lpData, cbData));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Key k;
    if (LSTATUS r = key_with(hKey, KEY_SET_VALUE, &k); r != ERROR_SUCCESS) return r;
    return win32_error(k.store->delete_value(k.id, value_name(lpValueName)));
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    Key k;
    if (LSTATUS r = key_with(hKey, KEY_ENUMERATE_SUB_KEYS, &k); r != ERROR_SUCCESS) return r;
    KeyId child = 0;
    if (NTSTATUS s = k.store->enum_key(k.id, dwIndex, &child); s != STATUS_SUCCESS) return win32_error(s);
    machine::registry::KeyInfo info;
    if (NTSTATUS s = k.store->query_key(child, &info); s != STATUS_SUCCESS) return win32_error(s);
    if (!put_name(info.name, lpName, lpcchName)) return ERROR_MORE_DATA;
    if (lpClass && !put_name(info.class_name, lpClass, lpcchClass)) return ERROR_MORE_DATA;
    if (lpftLastWriteTime) *lpftLastWriteTime = filetime(info.last_write_time);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Key k;
    if (LSTATUS r = key_with(hKey, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return r;
    Value v;
    if (NTSTATUS s = k.store->enum_value(k.id, dwIndex, &v); s != STATUS_SUCCESS) return win32_error(s);
    if (!put_name(v.name, lpValueName, lpcchValueName)) return ERROR_MORE_DATA;
    return copy_value(v, lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    Key k;
    if (LSTATUS r = key_with(hKey, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return r;
    machine::registry::KeyInfo info;
    if (NTSTATUS s = k.store->query_key(k.id, &info); s != STATUS_SUCCESS) return win32_error(s);
    LSTATUS result = ERROR_SUCCESS;
    if (lpClass) {
        if (!put_name(info.class_name, lpClass, lpcchClass)) {
            *lpcchClass = static_cast<DWORD>(info.class_name.size());
            result = ERROR_MORE_DATA;
        }
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(info.class_name.size());
    }
    if (lpcSubKeys) *lpcSubKeys = info.subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.max_subkey_name_chars;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = info.max_subkey_class_chars;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.max_value_name_chars;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.max_value_data_bytes;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;  // keys carry no security descriptors here
    if (lpftLastWriteTime) *lpftLastWriteTime = filetime(info.last_write_time);
    return result;
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM /*samDesired*/, DWORD /*Reserved*/) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::u16string_view p;
    if (LSTATUS r = sub_path(lpSubKey, &p); r != ERROR_SUCCESS) return r;
    if (p.empty() && is_predefined(hKey)) return ERROR_ACCESS_DENIED;
    Key k;
    if (LSTATUS r = open_sub(hKey, lpSubKey, 0, &k); r != ERROR_SUCCESS) return r;
    if (p.empty() && !(k.access & DELETE)) return ERROR_ACCESS_DENIED;
    return win32_error(k.store->delete_key(k.id));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    std::u16string_view p;
    if (LSTATUS r = sub_path(lpSubKey, &p); r != ERROR_SUCCESS) return r;
    Key k;
    if (p.empty()) {
        if (LSTATUS r = key_with(hKey, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS)
            return r;
        return win32_error(k.store->delete_tree(k.id, false));
    }
    if (LSTATUS r = open_sub(hKey, lpSubKey, 0, &k); r != ERROR_SUCCESS) return r;
    return win32_error(k.store->delete_tree(k.id, true));
}
