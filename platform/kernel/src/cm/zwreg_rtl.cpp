// Rtl registry helpers on the Zw layer's store access.
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "kernel/bugcheck.h"
#include "kernel/ex.h"
#include "kernel/zwreg.h"
#include "machine/registry.h"
#include "cm/zwreg_internal.h"

namespace kernel::reg {
namespace {

using machine::registry::KeyId;
using machine::registry::Store;
using machine::registry::Value;

// Tag of the string buffers the direct query allocates: RtlFreeUnicodeString's.
constexpr ULONG kStringTag = kernel::pool_tag("Strg");

struct Key {
    std::shared_ptr<Store> store;
    KeyId id = 0;
};

NTSTATUS base_path(ULONG relative_to, std::u16string* out) {
    switch (relative_to) {
        case RTL_REGISTRY_ABSOLUTE: out->clear(); return STATUS_SUCCESS;
        case RTL_REGISTRY_SERVICES: *out = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"; break;
        case RTL_REGISTRY_CONTROL: *out = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control"; break;
        case RTL_REGISTRY_WINDOWS_NT: *out = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"; break;
        case RTL_REGISTRY_DEVICEMAP: *out = u"\\Registry\\Machine\\Hardware\\DeviceMap"; break;
        case RTL_REGISTRY_USER: *out = std::u16string(u"\\Registry\\User\\") + machine::registry::kSimulatedUserSid; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Opens (or with create, creates every missing component of) RelativeTo/Path.
NTSTATUS open_rtl(ULONG relative_to, PCWSTR path, bool create, Key* out) {
    relative_to &= ~RTL_REGISTRY_OPTIONAL;
    if (relative_to & RTL_REGISTRY_HANDLE) {
        std::shared_ptr<KeyObject> k;
        if (NTSTATUS s = key_of(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), &k); s != STATUS_SUCCESS) return s;
        out->store = k->store;
        out->id = k->id;
        return STATUS_SUCCESS;
    }
    std::u16string full;
    if (NTSTATUS s = base_path(relative_to, &full); s != STATUS_SUCCESS) return s;
    std::u16string_view p = path ? std::u16string_view(path) : std::u16string_view();
    if (relative_to != RTL_REGISTRY_ABSOLUTE) {
        if (!p.empty() && p[0] == u'\\') p.remove_prefix(1);
        if (!p.empty()) full += u'\\';
    }
    full += p;
    std::u16string_view rest;
    KeyId base = 0;
    if (NTSTATUS s = resolve_absolute(full, &out->store, &base, &rest); s != STATUS_SUCCESS) return s;
    if (!create) return out->store->open(base, rest, &out->id);
    machine::registry::CreateOptions o;
    o.create_intermediate = true;
    return out->store->create(base, rest, o, &out->id, nullptr);
}

bool is_string(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Bytes of a default's data: DefaultLength, or for strings given with 0 the
// string with its terminator (two for REG_MULTI_SZ).
size_t default_length(ULONG type, const void* data, ULONG length) {
    if (length || !data || !is_string(type)) return length;
    auto s = static_cast<const WCHAR*>(data);
    size_t n = 0;
    if (type == REG_MULTI_SZ) {
        while (s[n] || s[n + 1]) ++n;
        return (n + 2) * sizeof(WCHAR);
    }
    return (base::wcslen16(s) + 1) * sizeof(WCHAR);
}

std::u16string expand(std::u16string_view text, PVOID environment) {
    auto lookup = [environment](std::u16string_view name) -> std::optional<std::u16string> {
        // An environment block: "NAME=value\0...\0\0".
        for (auto e = static_cast<const WCHAR*>(environment); e && *e; e += base::wcslen16(e) + 1) {
            std::u16string_view entry(e);
            size_t eq = entry.find(u'=', 1);
            if (eq != std::u16string_view::npos && base::iequals(entry.substr(0, eq), name))
                return std::u16string(entry.substr(eq + 1));
        }
        return std::nullopt;
    };
    return machine::registry::expand_environment(text, lookup);
}

std::u16string as_text(const std::vector<uint8_t>& data) {
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

std::vector<uint8_t> as_bytes(std::u16string_view s) {
    std::vector<uint8_t> b(s.size() * 2);
    if (!b.empty()) std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// One value (stored or a default) for one table entry.
class Query {
public:
    Query(PRTL_QUERY_REGISTRY_TABLE e, PVOID context, PVOID environment)
        : e_(e), context_(context), environment_(environment) {}

    NTSTATUS deliver(std::u16string_view name, ULONG type, std::vector<uint8_t> data, bool stored) {
        ULONG flags = e_->Flags;
        if ((flags & RTL_QUERY_REGISTRY_DIRECT) && (flags & RTL_QUERY_REGISTRY_TYPECHECK) && stored &&
            type != (e_->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT))
            return STATUS_OBJECT_TYPE_MISMATCH;
        bool strings = !(flags & RTL_QUERY_REGISTRY_NOSTRING);
        if (!(flags & RTL_QUERY_REGISTRY_NOEXPAND) && strings) {
            if (type == REG_EXPAND_SZ) {
                std::u16string text = as_text(data);
                while (!text.empty() && text.back() == 0) text.pop_back();
                data = as_bytes(expand(text, environment_));
                data.push_back(0);
                data.push_back(0);
                type = REG_SZ;
            } else if (type == REG_MULTI_SZ) {
                if (flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
                // One call per string, each as REG_SZ with its terminator.
                std::u16string all = as_text(data);
                for (size_t at = 0; at < all.size() && all[at];) {
                    size_t end = all.find(u'\0', at);
                    if (end == std::u16string::npos) end = all.size();
                    std::u16string one = all.substr(at, end - at);
                    one.push_back(0);
                    if (NTSTATUS s = call(name, REG_SZ, as_bytes(one)); !NT_SUCCESS(s)) return s;
                    at = end + 1;
                }
                return STATUS_SUCCESS;
            }
        }
        if (flags & RTL_QUERY_REGISTRY_DIRECT) return direct(type, data, strings);
        return call(name, type, std::move(data));
    }

private:
    NTSTATUS call(std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
        std::u16string n(name);
        return e_->QueryRoutine(n.data(), type, data.empty() ? nullptr : data.data(),
                                static_cast<ULONG>(data.size()), context_, e_->EntryContext);
    }

    NTSTATUS direct(ULONG type, const std::vector<uint8_t>& data, bool strings) {
        if (!e_->EntryContext) return STATUS_INVALID_PARAMETER;
        if (strings && is_string(type)) {
            auto* us = static_cast<UNICODE_STRING*>(e_->EntryContext);
            size_t chars = data.size() / 2;
            auto text = reinterpret_cast<const WCHAR*>(data.data());
            if (chars && text[chars - 1] == 0) --chars;
            size_t need = (chars + 1) * sizeof(WCHAR);
            if (need > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
            if (!us->Buffer) {
                us->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, need, kStringTag));
                if (!us->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
                us->MaximumLength = static_cast<USHORT>(need);
            } else if (us->MaximumLength < need) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            if (chars) std::memcpy(us->Buffer, data.data(), chars * 2);
            us->Buffer[chars] = 0;
            us->Length = static_cast<USHORT>(chars * 2);
            return STATUS_SUCCESS;
        }
        auto* dest = static_cast<uint8_t*>(e_->EntryContext);
        if (data.size() <= sizeof(ULONG)) {
            if (!data.empty()) std::memcpy(dest, data.data(), data.size());
            return STATUS_SUCCESS;
        }
        LONG size;
        std::memcpy(&size, dest, sizeof size);
        if (size < 0) {
            if (data.size() > static_cast<size_t>(-static_cast<int64_t>(size))) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(dest, data.data(), data.size());
            return STATUS_SUCCESS;
        }
        if (data.size() + 2 * sizeof(ULONG) > static_cast<size_t>(size)) return STATUS_BUFFER_TOO_SMALL;
        ULONG head[2] = {static_cast<ULONG>(data.size()), type};
        std::memcpy(dest, head, sizeof head);
        std::memcpy(dest + sizeof head, data.data(), data.size());
        return STATUS_SUCCESS;
    }

    PRTL_QUERY_REGISTRY_TABLE e_;
    PVOID context_;
    PVOID environment_;
};

NTSTATUS run_entry(Store& store, KeyId key, PRTL_QUERY_REGISTRY_TABLE e, PVOID context, PVOID environment) {
    ULONG flags = e->Flags;
    Query q(e, context, environment);
    if (!e->Name || (flags & RTL_QUERY_REGISTRY_SUBKEY)) {
        if (!e->QueryRoutine) return STATUS_INVALID_PARAMETER;
        if (flags & RTL_QUERY_REGISTRY_NOVALUE) return e->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, e->EntryContext);
        // Every value of the key.
        for (ULONG i = 0;; ++i) {
            Value v;
            NTSTATUS s = store.enum_value(key, i, &v);
            if (s == STATUS_NO_MORE_ENTRIES) break;
            if (!NT_SUCCESS(s)) return s;
            if (s = q.deliver(v.name, v.type, std::move(v.data), true); !NT_SUCCESS(s)) return s;
        }
        return STATUS_SUCCESS;
    }
    if (!(flags & RTL_QUERY_REGISTRY_DIRECT) && !e->QueryRoutine) return STATUS_INVALID_PARAMETER;
    std::u16string_view name(e->Name);
    Value v;
    NTSTATUS s = store.query_value(key, name, &v);
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (flags & RTL_QUERY_REGISTRY_REQUIRED) return s;
        ULONG type = e->DefaultType;
        if (flags & RTL_QUERY_REGISTRY_TYPECHECK) type &= ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
        if (type == REG_NONE) return STATUS_SUCCESS;
        auto p = static_cast<const uint8_t*>(e->DefaultData);
        size_t n = default_length(type, p, e->DefaultLength);
        return q.deliver(name, type, std::vector<uint8_t>(p, p + (p ? n : 0)), false);
    }
    if (!NT_SUCCESS(s)) return s;
    if (s = q.deliver(name, v.type, std::move(v.data), true); !NT_SUCCESS(s)) return s;
    if (flags & RTL_QUERY_REGISTRY_DELETE) return store.delete_value(key, name);
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace kernel::reg

using namespace kernel::reg;

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
    kernel::require_passive("RtlQueryRegistryValues");
    if (!QueryTable) return STATUS_INVALID_PARAMETER;
    Key top;
    if (NTSTATUS s = open_rtl(RelativeTo, Path, false, &top); s != STATUS_SUCCESS) return s;
    // The key the entries work on: the top key, or the last SUBKEY's
    // (0 when that sub-key is missing: its entries are skipped).
    KeyId cur = top.id;
    for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; ++e) {
        ULONG flags = e->Flags;
        if (flags & RTL_QUERY_REGISTRY_TOPKEY) cur = top.id;
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (!e->Name) return STATUS_INVALID_PARAMETER;
            KeyId sub = 0;
            NTSTATUS s = top.store->open(top.id, e->Name, &sub);
            if (s == STATUS_OBJECT_NAME_NOT_FOUND && !(flags & RTL_QUERY_REGISTRY_REQUIRED)) {
                cur = 0;
                continue;
            }
            if (!NT_SUCCESS(s)) return s;
            cur = sub;
            if (!e->QueryRoutine) continue;
        } else if (flags & RTL_QUERY_REGISTRY_TOPKEY) {
            if (!e->QueryRoutine) continue;
        }
        if (!cur) continue;
        if (NTSTATUS s = run_entry(*top.store, cur, e, Context, Environment); !NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    kernel::require_passive("RtlWriteRegistryValue");
    Key k;
    if (NTSTATUS s = open_rtl(RelativeTo, Path, false, &k); s != STATUS_SUCCESS) return s;
    return k.store->set_value(k.id, ValueName ? std::u16string_view(ValueName) : std::u16string_view(), ValueType,
                              ValueData, ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    kernel::require_passive("RtlDeleteRegistryValue");
    Key k;
    if (NTSTATUS s = open_rtl(RelativeTo, Path, false, &k); s != STATUS_SUCCESS) return s;
    return k.store->delete_value(k.id, ValueName ? std::u16string_view(ValueName) : std::u16string_view());
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    kernel::require_passive("RtlCheckRegistryKey");
    Key k;
    return open_rtl(RelativeTo, Path, false, &k);
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    kernel::require_passive("RtlCreateRegistryKey");
    if (RelativeTo & RTL_REGISTRY_HANDLE) return STATUS_INVALID_PARAMETER;
    Key k;
    return open_rtl(RelativeTo, Path, true, &k);
}
