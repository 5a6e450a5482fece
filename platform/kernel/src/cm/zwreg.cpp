// Zw key and value calls on the machine registry store.
#include "kernel/zwreg.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/bugcheck.h"
#include "kernel/ob.h"
#include "machine/registry.h"
#include "cm/zwreg_internal.h"

namespace kernel::reg {

using machine::registry::KeyId;
using machine::registry::Store;

bool name_of(PCUNICODE_STRING s, std::u16string_view* out) {
    if (!s) return false;
    if (s->Length & 1 || (s->Length && !s->Buffer) || s->Length > s->MaximumLength) return false;
    *out = std::u16string_view(s->Buffer, s->Length / 2);
    return true;
}

NTSTATUS key_of(HANDLE handle, std::shared_ptr<KeyObject>* out) {
    std::shared_ptr<kernel::Object> obj = kernel::lookup_handle(handle);
    if (!obj) return STATUS_INVALID_HANDLE;
    auto key = std::dynamic_pointer_cast<KeyObject>(obj);
    if (!key) return STATUS_OBJECT_TYPE_MISMATCH;
    *out = std::move(key);
    return STATUS_SUCCESS;
}

NTSTATUS resolve_absolute(std::u16string_view path, std::shared_ptr<Store>* store, KeyId* base,
                          std::u16string_view* rest) {
    if (NTSTATUS s = machine::registry::strip_registry_root(path, rest); s != STATUS_SUCCESS) return s;
    if (NTSTATUS s = machine::registry::acquire_current(store); s != STATUS_SUCCESS) return s;
    *base = (*store)->root();
    return STATUS_SUCCESS;
}

HANDLE new_handle(std::shared_ptr<Store> store, KeyId id, ACCESS_MASK access) {
    return kernel::insert_handle(std::make_shared<KeyObject>(std::move(store), id),
                                 reg_map_generic_access(access));
}

namespace {

// Where an OBJECT_ATTRIBUTES points: a store, a key in it and a path below.
struct Target {
    std::shared_ptr<Store> store;
    KeyId base = 0;
    std::u16string_view path;
};

NTSTATUS resolve(POBJECT_ATTRIBUTES oa, Target* t) {
    if (!oa) return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    if (oa->ObjectName && !name_of(oa->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
    if (oa->RootDirectory) {
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        std::shared_ptr<KeyObject> root;
        if (NTSTATUS s = key_of(oa->RootDirectory, &root); s != STATUS_SUCCESS) return s;
        t->store = root->store;
        t->base = root->id;
        t->path = name;
        return STATUS_SUCCESS;
    }
    if (!oa->ObjectName) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return resolve_absolute(name, &t->store, &t->base, &t->path);
}

// Writes the record rec (its fixed part is `fixed` bytes) the way the query
// calls do: all of it, or the fixed part and what else fits with
// STATUS_BUFFER_OVERFLOW, or nothing with STATUS_BUFFER_TOO_SMALL.
NTSTATUS deliver(const std::vector<uint8_t>& rec, size_t fixed, PVOID out, ULONG length, PULONG result_length) {
    if (!result_length) return STATUS_INVALID_PARAMETER;
    *result_length = static_cast<ULONG>(rec.size());
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (!out) return STATUS_ACCESS_VIOLATION;
    std::memcpy(out, rec.data(), std::min<size_t>(length, rec.size()));
    return length < rec.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

void put32(std::vector<uint8_t>& r, size_t at, ULONG v) { std::memcpy(r.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& r, size_t at, int64_t v) { std::memcpy(r.data() + at, &v, 8); }
void put_text(std::vector<uint8_t>& r, size_t at, std::u16string_view s) {
    if (!s.empty()) std::memcpy(r.data() + at, s.data(), s.size() * 2);
}

NTSTATUS key_record(Store& store, KeyId id, KEY_INFORMATION_CLASS cls, PVOID out, ULONG length, PULONG result) {
    machine::registry::KeyInfo k;
    if (NTSTATUS s = store.query_key(id, &k); s != STATUS_SUCCESS) return s;
    ULONG nb = static_cast<ULONG>(k.name.size() * 2);
    ULONG cb = static_cast<ULONG>(k.class_name.size() * 2);
    std::vector<uint8_t> r;
    switch (cls) {
        case KeyBasicInformation: {
            constexpr size_t f = offsetof(KEY_BASIC_INFORMATION, Name);
            r.assign(f + nb, 0);
            put64(r, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), k.last_write_time);
            put32(r, offsetof(KEY_BASIC_INFORMATION, NameLength), nb);
            put_text(r, f, k.name);
            return deliver(r, f, out, length, result);
        }
        case KeyNodeInformation: {
            constexpr size_t f = offsetof(KEY_NODE_INFORMATION, Name);
            r.assign(f + nb + cb, 0);
            put64(r, offsetof(KEY_NODE_INFORMATION, LastWriteTime), k.last_write_time);
            put32(r, offsetof(KEY_NODE_INFORMATION, ClassOffset), cb ? static_cast<ULONG>(f + nb) : 0xFFFFFFFFu);
            put32(r, offsetof(KEY_NODE_INFORMATION, ClassLength), cb);
            put32(r, offsetof(KEY_NODE_INFORMATION, NameLength), nb);
            put_text(r, f, k.name);
            put_text(r, f + nb, k.class_name);
            return deliver(r, f, out, length, result);
        }
        case KeyFullInformation: {
            constexpr size_t f = offsetof(KEY_FULL_INFORMATION, Class);
            r.assign(f + cb, 0);
            put64(r, offsetof(KEY_FULL_INFORMATION, LastWriteTime), k.last_write_time);
            put32(r, offsetof(KEY_FULL_INFORMATION, ClassOffset), cb ? static_cast<ULONG>(f) : 0xFFFFFFFFu);
            put32(r, offsetof(KEY_FULL_INFORMATION, ClassLength), cb);
            put32(r, offsetof(KEY_FULL_INFORMATION, SubKeys), k.subkeys);
            put32(r, offsetof(KEY_FULL_INFORMATION, MaxNameLen), k.max_subkey_name_chars * 2);
            put32(r, offsetof(KEY_FULL_INFORMATION, MaxClassLen), k.max_subkey_class_chars * 2);
            put32(r, offsetof(KEY_FULL_INFORMATION, Values), k.values);
            put32(r, offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), k.max_value_name_chars * 2);
            put32(r, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), k.max_value_data_bytes);
            put_text(r, f, k.class_name);
            return deliver(r, f, out, length, result);
        }
        case KeyNameInformation: {
            std::u16string path;
            if (NTSTATUS s = store.key_path(id, &path); s != STATUS_SUCCESS) return s;
            constexpr size_t f = offsetof(KEY_NAME_INFORMATION, Name);
            r.assign(f + path.size() * 2, 0);
            put32(r, 0, static_cast<ULONG>(path.size() * 2));
            put_text(r, f, path);
            return deliver(r, f, out, length, result);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS value_record(const machine::registry::Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length,
                      PULONG result) {
    ULONG nb = static_cast<ULONG>(v.name.size() * 2);
    ULONG db = static_cast<ULONG>(v.data.size());
    std::vector<uint8_t> r;
    switch (cls) {
        case KeyValueBasicInformation: {
            constexpr size_t f = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            r.assign(f + nb, 0);
            put32(r, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
            put32(r, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nb);
            put_text(r, f, v.name);
            return deliver(r, f, out, length, result);
        }
        case KeyValueFullInformation: {
            constexpr size_t f = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            size_t data_at = (f + nb + 7) & ~size_t{7};
            r.assign(db ? data_at + db : f + nb, 0);
            put32(r, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
            put32(r, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), static_cast<ULONG>(data_at));
            put32(r, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), db);
            put32(r, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nb);
            put_text(r, f, v.name);
            if (db) std::memcpy(r.data() + data_at, v.data.data(), db);
            return deliver(r, f, out, length, result);
        }
        case KeyValuePartialInformation: {
            constexpr size_t f = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            r.assign(f + db, 0);
            put32(r, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
            put32(r, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), db);
            if (db) std::memcpy(r.data() + f, v.data.data(), db);
            return deliver(r, f, out, length, result);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

}  // namespace
}  // namespace kernel::reg

using namespace kernel::reg;

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG /*TitleIndex*/, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    kernel::require_passive("ZwCreateKey");
    if (!KeyHandle) return STATUS_ACCESS_VIOLATION;
    if (CreateOptions & ~REG_LEGAL_OPTION) return STATUS_INVALID_PARAMETER;
    if (CreateOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK)) return STATUS_NOT_SUPPORTED;
    std::u16string_view cls;
    if (Class && !name_of(Class, &cls)) return STATUS_INVALID_PARAMETER;
    Target t;
    if (NTSTATUS s = resolve(ObjectAttributes, &t); s != STATUS_SUCCESS) return s;
    machine::registry::CreateOptions o;
    o.is_volatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    o.class_name = cls;
    KeyId id = 0;
    bool created = false;
    if (NTSTATUS s = t.store->create(t.base, t.path, o, &id, &created); s != STATUS_SUCCESS) return s;
    *KeyHandle = new_handle(t.store, id, DesiredAccess);
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    kernel::require_passive("ZwOpenKey");
    if (!KeyHandle) return STATUS_ACCESS_VIOLATION;
    Target t;
    if (NTSTATUS s = resolve(ObjectAttributes, &t); s != STATUS_SUCCESS) return s;
    KeyId id = 0;
    if (NTSTATUS s = t.store->open(t.base, t.path, &id); s != STATUS_SUCCESS) return s;
    *KeyHandle = new_handle(t.store, id, DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    kernel::require_passive("ZwDeleteKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    return k->store->delete_key(k->id);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    kernel::require_passive("ZwFlushKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    machine::registry::KeyInfo info;
    if (NTSTATUS s = k->store->query_key(k->id, &info); s != STATUS_SUCCESS) return s;
    return k->store->flush();
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    kernel::require_passive("ZwQueryKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    return key_record(*k->store, k->id, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    kernel::require_passive("ZwEnumerateKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    if (KeyInformationClass == KeyNameInformation) return STATUS_INVALID_PARAMETER;
    KeyId child = 0;
    if (NTSTATUS s = k->store->enum_key(k->id, Index, &child); s != STATUS_SUCCESS) return s;
    return key_record(*k->store, child, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG /*TitleIndex*/, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    kernel::require_passive("ZwSetValueKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    std::u16string_view name;
    if (!name_of(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    return k->store->set_value(k->id, name, Type, Data, DataSize);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    kernel::require_passive("ZwQueryValueKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    std::u16string_view name;
    if (!name_of(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    if (KeyValueInformationClass > KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    machine::registry::Value v;
    if (NTSTATUS s = k->store->query_value(k->id, name, &v); s != STATUS_SUCCESS) return s;
    return value_record(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    kernel::require_passive("ZwEnumerateValueKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    if (KeyValueInformationClass > KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    machine::registry::Value v;
    if (NTSTATUS s = k->store->enum_value(k->id, Index, &v); s != STATUS_SUCCESS) return s;
    return value_record(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    kernel::require_passive("ZwDeleteValueKey");
    std::shared_ptr<KeyObject> k;
    if (NTSTATUS s = key_of(KeyHandle, &k); s != STATUS_SUCCESS) return s;
    std::u16string_view name;
    if (!name_of(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    return k->store->delete_value(k->id, name);
}
