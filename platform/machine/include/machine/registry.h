// The machine registry: one store per simulated PC, shared by the kernel
// stand-in and every user-mode process of the machine.
//
// The store is an SQLite database in WAL mode ("registry.db" in the machine
// root); tests may use an in-memory store. The Windows-facing calls are
// kernel/zwreg.h (ZwCreateKey, RtlQueryRegistryValues, ...) and
// win32/registry.h (RegOpenKeyExW, ...); both work on the current store:
//
//   machine::registry::set_current(machine::registry::Store::open_memory());
//   machine::registry::current()->boot();   // a simulated boot
//
// Without set_current() the first call opens Store::default_path().
//
// Keys form a tree below "\Registry" ("\Registry\Machine" is
// HKEY_LOCAL_MACHINE, "\Registry\User" HKEY_USERS, and
// "\Registry\User\<kSimulatedUserSid>" the simulated user's key). Names are
// compared case-insensitively (base::upcase) and keep the case they were
// created with; paths split on '\'. Sub-keys enumerate in upcased-name
// order, values in insertion order (a later set keeps a value's place).
// Volatile keys vanish at boot(); a non-volatile key cannot be created below
// a volatile one. Values hold the exact bytes written, of any type and size
// (the calls that check types do so when reading).
//
// Every call returns an NTSTATUS; the Win32 face maps it. A key that was
// deleted (by anyone, in any process) gives STATUS_KEY_DELETED to every
// holder of its id. A damaged database gives STATUS_REGISTRY_CORRUPT (and
// last_error() says what went wrong); opening one throws RegistryError.
// Each value's data is stored with a checksum checked on every read: a
// value whose stored bytes changed reads as STATUS_REGISTRY_CORRUPT (the
// Win32 face's ERROR_BADDB), never as data.
//
// Thread-safe: one connection per Store, guarded by a mutex. Reads are
// served from a cache that is dropped whenever any connection committed a
// change (SQLite's data_version) or this one wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"

namespace machine::registry {

// The simulated user's SID (the name of its key below "\Registry\User").
inline constexpr char16_t kSimulatedUserSid[] = u"S-1-5-21-3623811015-3361044348-30300820-1001";
inline constexpr char kSimulatedUserSidUtf8[] = "S-1-5-21-3623811015-3361044348-30300820-1001";

// Key ids are never reused, so a stale id reliably reads as deleted.
using KeyId = int64_t;

struct KeyInfo {
    std::u16string name;        // last path component, as created
    std::u16string class_name;  // empty when none
    int64_t last_write_time = 0;  // FILETIME (100 ns since 1601 UTC)
    bool is_volatile = false;
    ULONG subkeys = 0;
    ULONG max_subkey_name_chars = 0;
    ULONG max_subkey_class_chars = 0;
    ULONG values = 0;
    ULONG max_value_name_chars = 0;
    ULONG max_value_data_bytes = 0;
};

struct Value {
    std::u16string name;  // as first written; empty for the default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct CreateOptions {
    bool is_volatile = false;
    std::u16string_view class_name;
    // Create missing intermediate keys (with the same volatility) instead
    // of failing with STATUS_OBJECT_NAME_NOT_FOUND.
    bool create_intermediate = false;
};

class RegistryError : public std::runtime_error {
public:
    RegistryError(NTSTATUS status, const std::string& what) : std::runtime_error(what), status_(status) {}
    NTSTATUS status() const { return status_; }

private:
    NTSTATUS status_;
};

class Store {
public:
    virtual ~Store() = default;

    // The database file of the machine: machine_root()/registry.db.
    static std::filesystem::path default_path();
    // Opens a database file; only a missing file is made a new store. Throws
    // RegistryError, naming the file, when it cannot be opened or is
    // damaged (an existing empty file, one that is no database or holds no
    // registry).
    static std::shared_ptr<Store> open_file(const std::filesystem::path& path);
    // A private store in memory (unit tests).
    static std::shared_ptr<Store> open_memory();

    // "\Registry".
    virtual KeyId root() const = 0;

    // path is relative to base: components separated by single '\', no
    // leading or trailing '\'; empty opens base itself.
    virtual NTSTATUS open(KeyId base, std::u16string_view path, KeyId* out) = 0;
    // Opens the key, creating the last component (and with
    // create_intermediate the missing ones before it). *created tells
    // whether the last component was new. An existing key keeps its
    // volatility and class.
    virtual NTSTATUS create(KeyId base, std::u16string_view path, const CreateOptions& options, KeyId* out,
                            bool* created) = 0;

    virtual NTSTATUS query_key(KeyId key, KeyInfo* out) = 0;
    // Full object name ("\REGISTRY\MACHINE\SOFTWARE" in stored case).
    virtual NTSTATUS key_path(KeyId key, std::u16string* out) = 0;
    // The index-th sub-key (upcased-name order); STATUS_NO_MORE_ENTRIES past the end.
    virtual NTSTATUS enum_key(KeyId key, ULONG index, KeyId* child) = 0;

    virtual NTSTATUS query_value(KeyId key, std::u16string_view name, Value* out) = 0;
    // The index-th value (insertion order); STATUS_NO_MORE_ENTRIES past the end.
    virtual NTSTATUS enum_value(KeyId key, ULONG index, Value* out) = 0;
    virtual NTSTATUS set_value(KeyId key, std::u16string_view name, ULONG type, const void* data, size_t size) = 0;
    // STATUS_OBJECT_NAME_NOT_FOUND when there is no such value.
    virtual NTSTATUS delete_value(KeyId key, std::u16string_view name) = 0;

    // Deletes a key without sub-keys (STATUS_CANNOT_DELETE otherwise, and
    // for the roots "\Registry", "\Registry\Machine", "\Registry\User").
    virtual NTSTATUS delete_key(KeyId key) = 0;
    // Deletes every sub-key (with its sub-tree) and every value of key, and
    // with include_self the key too.
    virtual NTSTATUS delete_tree(KeyId key, bool include_self) = 0;

    // Makes everything committed so far durable against a host crash
    // (fsync); commits already survive a crash of the writing process.
    virtual NTSTATUS flush() = 0;

    // A simulated boot: deletes every volatile key.
    virtual NTSTATUS boot() = 0;

    // Text of the last failure of this store ("" when none).
    virtual std::string last_error() const = 0;
};

// The process-wide current store: the one set, else default_path() opened
// on first use (throws RegistryError when damaged).
std::shared_ptr<Store> current();
// Replaces the current store (nullptr: back to default_path() on next use).
void set_current(std::shared_ptr<Store> store);
// current() without the throw: STATUS_REGISTRY_CORRUPT or
// STATUS_REGISTRY_IO_FAILED when it cannot be opened (the reason is in
// last_open_error()).
NTSTATUS acquire_current(std::shared_ptr<Store>* out);
std::string last_open_error();

// "\Registry" or "\Registry\rest" (any case) -> rest, the path below root().
// STATUS_OBJECT_PATH_SYNTAX_BAD without the leading '\', and
// STATUS_OBJECT_PATH_NOT_FOUND for another object directory.
NTSTATUS strip_registry_root(std::u16string_view path, std::u16string_view* rest);

// Expands %NAME% references; lookup gives a variable's value (names are
// case-insensitive to it) or nothing, and an unknown reference stays as
// written, as does a lone '%'.
std::u16string expand_environment(std::u16string_view text,
                                  const std::function<std::optional<std::u16string>(std::u16string_view)>& lookup);

// Splits a relative path on '\' into its components; false for an empty
// component. Leading/trailing separators are the caller's business.
bool split_path(std::u16string_view path, std::vector<std::u16string_view>* parts);

}  // namespace machine::registry
