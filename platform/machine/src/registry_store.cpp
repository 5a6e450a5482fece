// The registry store on SQLite.
//
// Durability: the database runs in WAL mode with synchronous=NORMAL. A commit
// appends its frames to the WAL with write() before COMMIT returns, so once
// a call has returned success its change is in the host's page cache and
// survives a crash (or SIGKILL) of the writing process; the next opener
// recovers it from the WAL. Only a crash of the host itself could lose the
// last commits, which FULL would prevent at the price of one fsync per write
// (about a hundred times slower); flush() (ZwFlushKey, RegFlushKey) gives
// that guarantee on request by checkpointing, which syncs WAL and database.
//
// Concurrency: every change runs in its own BEGIN IMMEDIATE transaction, so
// writers of all processes are serialised by SQLite's write lock; a busy
// database is waited for (busy time-out, then retries) rather than failed.
// Readers never block in WAL mode.
//
// Cache: key rows, name lookups, sub-key lists and value lists are cached
// per connection. PRAGMA data_version changes when another connection
// committed; the cache is then dropped. A write of our own patches or drops
// only the entries it changed.
//
// Damage: only a missing file makes a new store (built under a temporary
// name and linked into place whole, so that no opener ever sees a file
// half made); an existing file that is empty, is no database or holds no
// registry is refused. Each value row carries a CRC-32 of its key, name,
// type and data (the SQL function value_sum), checked whenever the row is
// read: a damaged value reads as STATUS_REGISTRY_CORRUPT, never as data.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/clock.h"
#include "machine/registry.h"

namespace machine::registry {
namespace {

// 1: no value checksums; 2: vals.sum.
constexpr int kFormatVersion = 2;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBusyRetries = 12;  // one minute in all
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxValueData = 0x3FFFFFFF;

struct SqlFail {
    int rc;
    std::string text;
};

// Upcased UTF-16 in big-endian byte order: equal for names that differ only
// in case, and ordered like Windows orders sub-keys (by upcased code unit).
std::string fold(std::u16string_view s) {
    std::string out(s.size() * 2, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR c = base::upcase(s[i]);
        out[2 * i] = static_cast<char>(c >> 8);
        out[2 * i + 1] = static_cast<char>(c & 0xFF);
    }
    return out;
}

// UTF-16LE bytes of a name as stored.
std::string le_bytes(std::u16string_view s) {
    std::string out(s.size() * 2, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<char>(s[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
    return out;
}

std::u16string from_le(const void* p, int n) {
    auto b = static_cast<const uint8_t*>(p);
    std::u16string s(static_cast<size_t>(n) / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// CRC-32 (IEEE 802.3, reflected) over a value row's key, name, type and data.
uint32_t crc32(uint32_t crc, const void* data, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    auto p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int64_t value_sum(int64_t key, const void* name, size_t name_bytes, int64_t type, const void* data, size_t data_bytes) {
    uint8_t head[12];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(static_cast<uint64_t>(key) >> (8 * i));
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(type) >> (8 * i));
    uint32_t crc = crc32(0, head, sizeof head);
    const uint8_t len[4] = {static_cast<uint8_t>(name_bytes), static_cast<uint8_t>(name_bytes >> 8),
                            static_cast<uint8_t>(name_bytes >> 16), static_cast<uint8_t>(name_bytes >> 24)};
    crc = crc32(crc, len, sizeof len);
    crc = crc32(crc, name, name_bytes);
    return crc32(crc, data, data_bytes);
}

// value_sum(key, name, type, data) for SQL.
void sql_value_sum(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const void* name = sqlite3_value_blob(argv[1]);
    const size_t name_bytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
    const void* data = sqlite3_value_blob(argv[3]);
    const size_t data_bytes = static_cast<size_t>(sqlite3_value_bytes(argv[3]));
    sqlite3_result_int64(ctx, value_sum(sqlite3_value_int64(argv[0]), name ? name : "", name_bytes,
                                        sqlite3_value_int64(argv[2]), data ? data : "", data_bytes));
}

// A statement on the table t of the keys that match seed and all below them.
std::string subtree_sql(const char* seed, const char* action) {
    return std::string("WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE ") + seed +
           " UNION SELECT k.id FROM keys k JOIN t ON k.parent=t.id) " + action;
}

int64_t now_filetime() { return machine::clock().system_time(); }

NTSTATUS status_of(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
            return STATUS_REGISTRY_CORRUPT;
        case SQLITE_NOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        default:
            return STATUS_REGISTRY_IO_FAILED;
    }
}

// A prepared statement, reset after each use.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { finalize(); }
    void finalize() {
        if (s_) sqlite3_finalize(s_);
        s_ = nullptr;
    }
    void prepare(sqlite3* db, const char* sql) {
        db_ = db;
        if (int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr); rc != SQLITE_OK)
            throw SqlFail{rc, sqlite3_errmsg(db)};
    }
    sqlite3_stmt* get() const { return s_; }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* s_ = nullptr;
};

// One use of a statement: binds, steps, reads columns; resets at the end.
class Use {
public:
    explicit Use(Stmt& s) : s_(s.get()), db_(s.db()) {}
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use& bind(int i, int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Use& bind(int i, const std::string& blob) {
        check(sqlite3_bind_blob(s_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Use& bind_blob(int i, const void* p, size_t n) {
        check(sqlite3_bind_blob64(s_, i, n ? p : "", n, SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SqlFail{rc, sqlite3_errmsg(db_)};
    }
    void run() {
        while (step()) {
        }
    }
    int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    std::u16string text16(int c) const {
        const void* p = sqlite3_column_blob(s_, c);
        return p ? from_le(p, sqlite3_column_bytes(s_, c)) : std::u16string();
    }
    std::vector<uint8_t> bytes(int c) const {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
        int n = sqlite3_column_bytes(s_, c);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw SqlFail{rc, sqlite3_errmsg(db_)};
    }
    sqlite3_stmt* s_;
    sqlite3* db_;
};

struct KeyRow {
    KeyId parent = 0;
    std::u16string name;
    std::u16string class_name;
    bool is_volatile = false;
    int64_t last_write = 0;
};

struct ValueList {
    std::vector<Value> values;  // insertion order
    std::vector<bool> damaged;  // per value: its checksum did not match
    std::unordered_map<std::string, size_t> by_fold;
};

class SqliteStore final : public Store {
public:
    // existing: the file must already hold a registry (see above).
    SqliteStore(const std::string& where, bool in_memory, bool existing = false)
        : where_(where), private_(in_memory) {
        std::string context = in_memory ? "in-memory registry" : "registry database '" + where + "'";
        if (existing) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(where, ec);
            if (!ec && size == 0)
                throw RegistryError(STATUS_REGISTRY_CORRUPT,
                                    context + " is empty (0 bytes); remove it to start with a new registry");
        }
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (in_memory) flags |= SQLITE_OPEN_MEMORY;
        int rc = sqlite3_open_v2(in_memory ? ":memory:" : where.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw RegistryError(status_of(rc), context + " cannot be opened: " + msg);
        }
        try {
            sqlite3_extended_result_codes(db_, 1);
            sqlite3_busy_timeout(db_, kBusyTimeoutMs);
            if (int rc = sqlite3_create_function(db_, "value_sum", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                 sql_value_sum, nullptr, nullptr);
                rc != SQLITE_OK)
                throw SqlFail{rc, sqlite3_errmsg(db_)};
            if (!in_memory) {
                exec_retrying("PRAGMA journal_mode=WAL");
                exec("PRAGMA synchronous=NORMAL");
                check_integrity();
            }
            init_schema(existing);
            prepare_all();
            root_ = find_root();
        } catch (const SqlFail& f) {
            close();
            throw RegistryError(status_of(f.rc), context + " cannot be used: " + f.text);
        } catch (const RegistryError& e) {
            close();
            throw RegistryError(e.status(), context + ": " + e.what());
        }
    }

    ~SqliteStore() override { close(); }

    KeyId root() const override { return root_; }

    NTSTATUS open(KeyId base, std::u16string_view path, KeyId* out) override {
        return guarded([&] { return open_locked(base, path, out); });
    }

    NTSTATUS create(KeyId base, std::u16string_view path, const CreateOptions& o, KeyId* out,
                    bool* created) override {
        return guarded([&]() -> NTSTATUS {
            std::vector<std::u16string_view> parts;
            if (NTSTATUS s = parse(path, &parts); s != STATUS_SUCCESS) return s;
            if (o.class_name.size() > 0x7FFF) return STATUS_INVALID_PARAMETER;
            // Fast path: the whole key exists already (no write transaction).
            KeyId k = 0;
            if (NTSTATUS s = walk(base, parts, &k); s == STATUS_SUCCESS) {
                *out = k;
                if (created) *created = false;
                return STATUS_SUCCESS;
            } else if (s != STATUS_OBJECT_NAME_NOT_FOUND) {
                return s;
            }
            Txn t(*this);
            KeyId cur = base;
            const KeyRow* row = key_row(cur);
            if (!row) return STATUS_KEY_DELETED;
            bool parent_volatile = row->is_volatile;
            bool made = false;
            for (size_t i = 0; i < parts.size(); ++i) {
                bool last = i + 1 == parts.size();
                if (KeyId c = child(cur, parts[i])) {
                    cur = c;
                    parent_volatile = key_row(c)->is_volatile;
                    continue;
                }
                if (!last && !o.create_intermediate) return STATUS_OBJECT_NAME_NOT_FOUND;
                if (parent_volatile && !o.is_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
                cur = insert_key(cur, parts[i], last ? o.class_name : std::u16string_view(), o.is_volatile);
                parent_volatile = o.is_volatile;
                made = last;
            }
            t.commit();
            *out = cur;
            if (created) *created = made;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS query_key(KeyId key, KeyInfo* out) override {
        return guarded([&]() -> NTSTATUS {
            const KeyRow* row = key_row(key);
            if (!row) return STATUS_KEY_DELETED;
            KeyInfo info;
            info.name = row->name;
            info.class_name = row->class_name;
            info.last_write_time = row->last_write;
            info.is_volatile = row->is_volatile;
            {
                Use u(s_child_stats_);
                u.bind(1, key);
                if (u.step()) {
                    info.subkeys = static_cast<ULONG>(u.i64(0));
                    info.max_subkey_name_chars = static_cast<ULONG>(u.i64(1) / 2);
                    info.max_subkey_class_chars = static_cast<ULONG>(u.i64(2) / 2);
                }
            }
            const ValueList& vl = values(key);
            info.values = static_cast<ULONG>(vl.values.size());
            for (const Value& v : vl.values) {
                info.max_value_name_chars = std::max(info.max_value_name_chars, static_cast<ULONG>(v.name.size()));
                info.max_value_data_bytes = std::max(info.max_value_data_bytes, static_cast<ULONG>(v.data.size()));
            }
            *out = std::move(info);
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS key_path(KeyId key, std::u16string* out) override {
        return guarded([&]() -> NTSTATUS {
            std::vector<const std::u16string*> names;
            for (KeyId k = key; k != 0;) {
                const KeyRow* row = key_row(k);
                if (!row) return STATUS_KEY_DELETED;
                names.push_back(&row->name);
                k = row->parent;
            }
            std::u16string p;
            for (auto it = names.rbegin(); it != names.rend(); ++it) p += u'\\' + **it;
            *out = std::move(p);
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS enum_key(KeyId key, ULONG index, KeyId* child_out) override {
        return guarded([&]() -> NTSTATUS {
            if (!key_row(key)) return STATUS_KEY_DELETED;
            const std::vector<KeyId>& kids = children(key);
            if (index >= kids.size()) return STATUS_NO_MORE_ENTRIES;
            *child_out = kids[index];
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS query_value(KeyId key, std::u16string_view name, Value* out) override {
        return guarded([&]() -> NTSTATUS {
            if (!key_row(key)) return STATUS_KEY_DELETED;
            const ValueList& vl = values(key);
            auto it = vl.by_fold.find(fold(name));
            if (it == vl.by_fold.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
            return copy_value(key, vl, it->second, out);
        });
    }

    NTSTATUS enum_value(KeyId key, ULONG index, Value* out) override {
        return guarded([&]() -> NTSTATUS {
            if (!key_row(key)) return STATUS_KEY_DELETED;
            const ValueList& vl = values(key);
            if (index >= vl.values.size()) return STATUS_NO_MORE_ENTRIES;
            return copy_value(key, vl, index, out);
        });
    }

    NTSTATUS set_value(KeyId key, std::u16string_view name, ULONG type, const void* data, size_t size) override {
        if (name.size() > kMaxValueName) return STATUS_INVALID_PARAMETER;
        if (size > kMaxValueData) return STATUS_INSUFFICIENT_RESOURCES;
        if (size && !data) return STATUS_ACCESS_VIOLATION;
        return guarded([&]() -> NTSTATUS {
            Txn t(*this);
            if (!key_row(key)) return STATUS_KEY_DELETED;
            {
                Use u(s_set_value_);
                u.bind(1, key).bind(2, le_bytes(name)).bind(3, fold(name)).bind(4, int64_t{type});
                u.bind_blob(5, data, size).run();
            }
            touch(key);
            t.commit();
            // Our own change: patch the cached value list rather than drop it.
            if (auto it = values_.find(key); it != values_.end()) {
                ValueList& vl = it->second;
                std::string f = fold(name);
                auto at = vl.by_fold.find(f);
                if (at == vl.by_fold.end()) {
                    at = vl.by_fold.emplace(std::move(f), vl.values.size()).first;
                    vl.values.push_back(Value{std::u16string(name), type, {}});
                    vl.damaged.push_back(false);
                }
                vl.damaged[at->second] = false;
                Value& v = vl.values[at->second];
                v.type = type;
                auto p = static_cast<const uint8_t*>(data);
                v.data.assign(p, p + size);
            }
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS delete_value(KeyId key, std::u16string_view name) override {
        return guarded([&]() -> NTSTATUS {
            Txn t(*this);
            if (!key_row(key)) return STATUS_KEY_DELETED;
            {
                Use u(s_delete_value_);
                u.bind(1, key).bind(2, fold(name)).run();
            }
            if (sqlite3_changes(db_) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
            touch(key);
            t.commit();
            values_.erase(key);
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS delete_key(KeyId key) override {
        return guarded([&]() -> NTSTATUS {
            Txn t(*this);
            const KeyRow* row = key_row(key);
            if (!row) return STATUS_KEY_DELETED;
            if (is_protected(key, *row)) return STATUS_CANNOT_DELETE;
            {
                Use u(s_has_children_);
                u.bind(1, key);
                if (u.step()) return STATUS_CANNOT_DELETE;
            }
            const KeyId parent = row->parent;
            std::string lookup = lookup_key(parent, fold(row->name));
            Use(s_delete_values_of_).bind(1, key).run();
            Use(s_delete_key_).bind(1, key).run();
            touch(parent);
            t.commit();
            rows_.erase(key);
            values_.erase(key);
            children_.erase(parent);
            lookups_.insert_or_assign(std::move(lookup), KeyId{0});
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS delete_tree(KeyId key, bool include_self) override {
        return guarded([&]() -> NTSTATUS {
            Txn t(*this);
            const KeyRow* row = key_row(key);
            if (!row) return STATUS_KEY_DELETED;
            if (include_self && is_protected(key, *row)) return STATUS_CANNOT_DELETE;
            KeyId parent = row->parent;
            Use(s_tree_values_).bind(1, key).run();
            Use(s_tree_keys_).bind(1, key).run();
            if (include_self) {
                Use(s_delete_values_of_).bind(1, key).run();
                Use(s_delete_key_).bind(1, key).run();
                touch(parent);
            } else {
                Use(s_delete_values_of_).bind(1, key).run();
                touch(key);
            }
            t.commit();
            clear_cache();
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS flush() override {
        return guarded([&]() -> NTSTATUS {
            if (where_.empty()) return STATUS_SUCCESS;
            for (int i = 0;; ++i) {
                int log = 0, done = 0;
                int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, &log, &done);
                if (rc == SQLITE_OK) return STATUS_SUCCESS;
                if ((rc & 0xFF) != SQLITE_BUSY || i >= kBusyRetries) throw SqlFail{rc, sqlite3_errmsg(db_)};
            }
        });
    }

    NTSTATUS boot() override {
        return guarded([&]() -> NTSTATUS {
            Txn t(*this);
            exec(subtree_sql("volatile=1", "DELETE FROM vals WHERE key IN t").c_str());
            exec(subtree_sql("volatile=1", "DELETE FROM keys WHERE id IN t").c_str());
            t.commit();
            clear_cache();
            return STATUS_SUCCESS;
        });
    }

    std::string last_error() const override {
        std::lock_guard g(mu_);
        return last_error_;
    }

private:
    // A write transaction; rolls back unless committed.
    class Txn {
    public:
        explicit Txn(SqliteStore& s) : s_(s) {
            s_.run_retrying(s_.s_begin_);
            // The write lock is ours now: whatever others committed before is visible.
            s_.refresh();
        }
        ~Txn() {
            if (!done_) {
                sqlite3_step(s_.s_rollback_.get());
                sqlite3_reset(s_.s_rollback_.get());
                s_.clear_cache();
            }
        }
        // Keeps the cache: the caller drops or patches what it changed.
        void commit() {
            s_.run_retrying(s_.s_commit_);
            done_ = true;
        }

    private:
        SqliteStore& s_;
        bool done_ = false;
    };

    template <class F>
    NTSTATUS guarded(F&& f) {
        std::lock_guard g(mu_);
        if (!db_) return STATUS_REGISTRY_IO_FAILED;
        try {
            refresh();
            return f();
        } catch (const SqlFail& e) {
            clear_cache();
            last_error_ = "registry database '" + where_ + "': " + e.text;
            return status_of(e.rc);
        } catch (const std::bad_alloc&) {
            clear_cache();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    void close() {
        finalize_all();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    void exec(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string t = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw SqlFail{rc, t};
        }
    }

    void exec_retrying(const char* sql) {
        for (int i = 0;; ++i) {
            try {
                exec(sql);
                return;
            } catch (const SqlFail& f) {
                if ((f.rc & 0xFF) != SQLITE_BUSY || i >= kBusyRetries) throw;
            }
        }
    }

    // A prepared statement without parameters (BEGIN, COMMIT): run again
    // while the database stays busy, as exec_retrying does.
    void run_retrying(Stmt& st) {
        for (int i = 0;; ++i) {
            try {
                Use(st).run();
                return;
            } catch (const SqlFail& f) {
                if ((f.rc & 0xFF) != SQLITE_BUSY || i >= kBusyRetries) throw;
            }
        }
    }

    void check_integrity() {
        std::string result;
        char* err = nullptr;
        auto cb = [](void* p, int n, char** cols, char**) -> int {
            auto* r = static_cast<std::string*>(p);
            for (int i = 0; i < n; ++i) {
                if (!r->empty()) *r += "; ";
                *r += cols[i] ? cols[i] : "";
            }
            return 0;
        };
        int rc = sqlite3_exec(db_, "PRAGMA quick_check", cb, &result, &err);
        if (rc != SQLITE_OK) {
            std::string t = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw SqlFail{rc, t};
        }
        if (result != "ok") throw SqlFail{SQLITE_CORRUPT, "damaged: " + result};
    }

    void init_schema(bool existing) {
        exec_retrying("BEGIN IMMEDIATE");
        try {
            if (existing) {
                Stmt s;
                s.prepare(db_, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('meta','keys','vals')");
                Use u(s);
                if (!u.step() || u.i64(0) != 3) throw SqlFail{SQLITE_CORRUPT, "holds no registry"};
            }
            exec(
                "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                "CREATE TABLE IF NOT EXISTS keys("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " parent INTEGER NOT NULL,"
                " name BLOB NOT NULL,"
                " fold BLOB NOT NULL,"
                " class BLOB NOT NULL,"
                " volatile INTEGER NOT NULL,"
                " last_write INTEGER NOT NULL);"
                "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);"
                "CREATE INDEX IF NOT EXISTS keys_volatile ON keys(volatile) WHERE volatile=1;"
                "CREATE TABLE IF NOT EXISTS vals("
                " key INTEGER NOT NULL,"
                " fold BLOB NOT NULL,"
                " seq INTEGER NOT NULL,"
                " name BLOB NOT NULL,"
                " type INTEGER NOT NULL,"
                " data BLOB NOT NULL,"
                " sum INTEGER NOT NULL,"
                " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
                "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, seq);"
                "INSERT OR IGNORE INTO meta VALUES('format', 2);");
            int64_t format = 0;
            {
                Stmt s;
                s.prepare(db_, "SELECT v FROM meta WHERE k='format'");
                Use u(s);
                if (u.step()) format = u.i64(0);
            }
            if (format == 1) {
                // A store of the first format gets its values' checksums.
                exec("ALTER TABLE vals ADD COLUMN sum INTEGER NOT NULL DEFAULT 0;"
                     "UPDATE vals SET sum=value_sum(key,name,type,data);"
                     "UPDATE meta SET v=2 WHERE k='format';");
                format = 2;
            }
            if (format != kFormatVersion) throw SqlFail{SQLITE_FORMAT, "unknown database format"};
            // The fixed part of the tree.
            static const char16_t* const skeleton[] = {
                u"REGISTRY",
                u"REGISTRY\\MACHINE",
                u"REGISTRY\\MACHINE\\SOFTWARE",
                u"REGISTRY\\MACHINE\\SOFTWARE\\Classes",
                u"REGISTRY\\MACHINE\\SYSTEM",
                u"REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet",
                u"REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control",
                u"REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services",
                u"REGISTRY\\USER",
                u"REGISTRY\\USER\\.DEFAULT",
            };
            Stmt find, insert;
            find.prepare(db_, "SELECT id FROM keys WHERE parent=? AND fold=?");
            insert.prepare(db_,
                           "INSERT INTO keys(parent,name,fold,class,volatile,last_write) VALUES(?,?,?,x'',0,?)");
            auto ensure = [&](std::u16string_view path) {
                std::vector<std::u16string_view> parts;
                split_path(path, &parts);
                KeyId cur = 0;
                for (auto p : parts) {
                    Use f(find);
                    f.bind(1, cur).bind(2, fold(p));
                    if (f.step()) {
                        cur = f.i64(0);
                        continue;
                    }
                    Use(insert).bind(1, cur).bind(2, le_bytes(p)).bind(3, fold(p)).bind(4, now_filetime()).run();
                    cur = sqlite3_last_insert_rowid(db_);
                }
            };
            for (auto p : skeleton) ensure(p);
            ensure(u"REGISTRY\\USER\\" + std::u16string(kSimulatedUserSid));
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void prepare_all() {
        s_dv_.prepare(db_, "PRAGMA data_version");
        s_begin_.prepare(db_, "BEGIN IMMEDIATE");
        s_commit_.prepare(db_, "COMMIT");
        s_rollback_.prepare(db_, "ROLLBACK");
        s_key_.prepare(db_, "SELECT parent, name, class, volatile, last_write FROM keys WHERE id=?");
        s_child_.prepare(db_, "SELECT id FROM keys WHERE parent=? AND fold=?");
        s_children_.prepare(db_, "SELECT id FROM keys WHERE parent=? ORDER BY fold");
        s_child_stats_.prepare(db_,
                               "SELECT count(*), coalesce(max(length(name)),0), coalesce(max(length(class)),0) "
                               "FROM keys WHERE parent=?");
        s_values_.prepare(db_, "SELECT name, type, data, sum FROM vals WHERE key=? ORDER BY seq");
        s_insert_key_.prepare(db_,
                              "INSERT INTO keys(parent,name,fold,class,volatile,last_write) VALUES(?,?,?,?,?,?)");
        s_touch_.prepare(db_, "UPDATE keys SET last_write=? WHERE id=?");
        s_set_value_.prepare(db_,
                             "INSERT INTO vals(key,fold,seq,name,type,data,sum) VALUES(?1,?3,"
                             "(SELECT coalesce(max(seq),0)+1 FROM vals WHERE key=?1),?2,?4,?5,"
                             "value_sum(?1,?2,?4,?5)) "
                             "ON CONFLICT(key,fold) DO UPDATE SET type=excluded.type, data=excluded.data, "
                             "sum=value_sum(key,name,excluded.type,excluded.data)");
        s_delete_value_.prepare(db_, "DELETE FROM vals WHERE key=? AND fold=?");
        s_has_children_.prepare(db_, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
        s_delete_values_of_.prepare(db_, "DELETE FROM vals WHERE key=?");
        s_delete_key_.prepare(db_, "DELETE FROM keys WHERE id=?");
        s_tree_values_.prepare(db_, subtree_sql("parent=?1", "DELETE FROM vals WHERE key IN t").c_str());
        s_tree_keys_.prepare(db_, subtree_sql("parent=?1", "DELETE FROM keys WHERE id IN t").c_str());
    }

    void finalize_all() {
        for (Stmt* s : {&s_key_, &s_child_, &s_children_, &s_child_stats_, &s_values_, &s_insert_key_, &s_touch_,
                        &s_set_value_, &s_delete_value_, &s_has_children_, &s_delete_values_of_, &s_delete_key_,
                        &s_tree_values_, &s_tree_keys_, &s_dv_, &s_begin_, &s_commit_, &s_rollback_})
            s->finalize();
    }

    KeyId find_root() {
        Use u(s_child_);
        u.bind(1, int64_t{0}).bind(2, fold(u"REGISTRY"));
        if (!u.step()) throw SqlFail{SQLITE_CORRUPT, "the root key is missing"};
        KeyId r = u.i64(0);
        return r;
    }

    // Drops the cache when another connection committed since we last looked.
    void refresh() {
        if (private_) return;  // an in-memory store has no other connection
        Use u(s_dv_);
        if (!u.step()) return;
        int64_t dv = u.i64(0);
        if (dv != data_version_) {
            clear_cache();
            data_version_ = dv;
        }
    }

    void clear_cache() {
        rows_.clear();
        lookups_.clear();
        children_.clear();
        values_.clear();
    }

    const KeyRow* key_row(KeyId id) {
        if (auto it = rows_.find(id); it != rows_.end()) return &it->second;
        Use u(s_key_);
        u.bind(1, id);
        if (!u.step()) return nullptr;
        KeyRow r;
        r.parent = u.i64(0);
        r.name = u.text16(1);
        r.class_name = u.text16(2);
        r.is_volatile = u.i64(3) != 0;
        r.last_write = u.i64(4);
        return &rows_.emplace(id, std::move(r)).first->second;
    }

    // The key of lookups_ for the child of parent with this folded name:
    // the parent's id, then the folded name.
    static std::string lookup_key(KeyId parent, const std::string& folded) {
        std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
        key += folded;
        return key;
    }

    // The child of parent with this name, or 0.
    KeyId child(KeyId parent, std::u16string_view name) {
        std::string key = lookup_key(parent, fold(name));
        if (auto it = lookups_.find(key); it != lookups_.end()) return it->second;
        Use u(s_child_);
        u.bind(1, parent).bind_blob(2, key.data() + sizeof parent, key.size() - sizeof parent);
        KeyId id = u.step() ? u.i64(0) : 0;
        lookups_.emplace(std::move(key), id);
        return id;
    }

    const std::vector<KeyId>& children(KeyId key) {
        if (auto it = children_.find(key); it != children_.end()) return it->second;
        std::vector<KeyId> kids;
        Use u(s_children_);
        u.bind(1, key);
        while (u.step()) kids.push_back(u.i64(0));
        return children_.emplace(key, std::move(kids)).first->second;
    }

    const ValueList& values(KeyId key) {
        if (auto it = values_.find(key); it != values_.end()) return it->second;
        ValueList vl;
        Use u(s_values_);
        u.bind(1, key);
        while (u.step()) {
            Value v;
            const std::vector<uint8_t> name = u.bytes(0);
            v.name = from_le(name.data(), static_cast<int>(name.size()));
            v.type = static_cast<ULONG>(u.i64(1));
            v.data = u.bytes(2);
            const bool ok = u.i64(3) == value_sum(key, name.data(), name.size(), u.i64(1), v.data.data(), v.data.size());
            vl.by_fold.emplace(fold(v.name), vl.values.size());
            vl.values.push_back(std::move(v));
            vl.damaged.push_back(!ok);
        }
        return values_.emplace(key, std::move(vl)).first->second;
    }

    // A value as read, unless its checksum says it is damaged.
    NTSTATUS copy_value(KeyId key, const ValueList& vl, size_t index, Value* out) {
        if (vl.damaged[index]) {
            std::u16string path;
            for (KeyId k = key; k != 0;) {
                const KeyRow* row = key_row(k);
                if (!row) break;
                path = u"\\" + row->name + path;
                k = row->parent;
            }
            last_error_ = "registry database '" + where_ + "': value '" + base::to_utf8(vl.values[index].name) +
                          "' of " + base::to_utf8(path) + " is damaged";
            return STATUS_REGISTRY_CORRUPT;
        }
        *out = vl.values[index];
        return STATUS_SUCCESS;
    }

    NTSTATUS parse(std::u16string_view path, std::vector<std::u16string_view>* parts) {
        if (!split_path(path, parts)) return STATUS_OBJECT_NAME_INVALID;
        for (auto p : *parts)
            if (p.size() > kMaxKeyName) return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }

    NTSTATUS walk(KeyId base, const std::vector<std::u16string_view>& parts, KeyId* out) {
        if (!key_row(base)) return STATUS_KEY_DELETED;
        KeyId cur = base;
        for (auto p : parts) {
            cur = child(cur, p);
            if (!cur) return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *out = cur;
        return STATUS_SUCCESS;
    }

    NTSTATUS open_locked(KeyId base, std::u16string_view path, KeyId* out) {
        std::vector<std::u16string_view> parts;
        if (NTSTATUS s = parse(path, &parts); s != STATUS_SUCCESS) return s;
        return walk(base, parts, out);
    }

    // Inside a write transaction: the cache learns the new key at once; a
    // rollback drops the whole cache.
    KeyId insert_key(KeyId parent, std::u16string_view name, std::u16string_view cls, bool vol) {
        int64_t now = now_filetime();
        std::string f = fold(name);
        Use(s_insert_key_)
            .bind(1, parent)
            .bind(2, le_bytes(name))
            .bind(3, f)
            .bind(4, le_bytes(cls))
            .bind(5, int64_t{vol})
            .bind(6, now)
            .run();
        KeyId id = sqlite3_last_insert_rowid(db_);
        touch(parent);
        children_.erase(parent);
        lookups_.insert_or_assign(lookup_key(parent, f), id);
        return id;
    }

    void touch(KeyId key) {
        const int64_t now = now_filetime();
        Use(s_touch_).bind(1, now).bind(2, key).run();
        if (auto it = rows_.find(key); it != rows_.end()) it->second.last_write = now;
    }

    bool is_protected(KeyId key, const KeyRow& row) const {
        return key == root_ || row.parent == root_ || row.parent == 0;
    }

    mutable std::mutex mu_;
    std::string where_;
    sqlite3* db_ = nullptr;
    KeyId root_ = 0;
    int64_t data_version_ = -1;
    bool private_ = false;
    std::string last_error_;

    Stmt s_dv_, s_key_, s_child_, s_children_, s_child_stats_, s_values_, s_insert_key_, s_touch_, s_set_value_,
        s_delete_value_, s_has_children_, s_delete_values_of_, s_delete_key_, s_tree_values_, s_tree_keys_, s_begin_,
        s_commit_, s_rollback_;

    std::unordered_map<KeyId, KeyRow> rows_;
    std::unordered_map<std::string, KeyId> lookups_;
    std::unordered_map<KeyId, std::vector<KeyId>> children_;
    std::unordered_map<KeyId, ValueList> values_;
};

struct Current {
    std::mutex mu;
    std::shared_ptr<Store> store;
    std::string open_error;
};

Current& cur() {
    static Current* c = new Current;  // outlives static destructors
    return *c;
}

}  // namespace

bool split_path(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    parts->clear();
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t cut = path.find(u'\\', start);
        std::u16string_view p = path.substr(start, cut == std::u16string_view::npos ? cut : cut - start);
        if (p.empty()) return false;
        parts->push_back(p);
        if (cut == std::u16string_view::npos) return true;
        start = cut + 1;
    }
}

NTSTATUS strip_registry_root(std::u16string_view path, std::u16string_view* rest) {
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    path.remove_prefix(1);
    size_t cut = path.find(u'\\');
    if (!base::iequals(path.substr(0, cut), u"REGISTRY")) return STATUS_OBJECT_PATH_NOT_FOUND;
    *rest = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    return STATUS_SUCCESS;
}

std::u16string expand_environment(std::u16string_view text,
                                  const std::function<std::optional<std::u16string>(std::u16string_view)>& lookup) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        if (open == std::u16string_view::npos) break;
        size_t close = text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::u16string_view name = text.substr(open + 1, close - open - 1);
        std::optional<std::u16string> v = name.empty() ? std::nullopt : lookup(name);
        if (v) {
            out += *v;
            i = close + 1;
        } else {
            // Not a variable: keep the first '%' and look again from the second.
            out.append(text.substr(open, close - open));
            i = close;
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::filesystem::path Store::default_path() { return base::machine_root() / "registry.db"; }

std::shared_ptr<Store> Store::open_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (!std::filesystem::exists(path, ec)) {
        // Made whole under a name of its own, then linked into place; when
        // another opener was first, its store is the one.
        static std::atomic<unsigned> serial{0};
        const std::string temp =
            path.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        auto drop_temp = [&] {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((temp + suffix).c_str());
        };
        try {
            SqliteStore fresh(temp, false);
        } catch (...) {
            drop_temp();
            throw;
        }
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            const int err = errno;
            drop_temp();
            throw RegistryError(STATUS_REGISTRY_IO_FAILED,
                                "registry database '" + path.string() + "' cannot be made: " + std::strerror(err));
        }
        drop_temp();
    }
    return std::make_shared<SqliteStore>(path.string(), false, true);
}

std::shared_ptr<Store> Store::open_memory() { return std::make_shared<SqliteStore>(std::string(), true); }

std::shared_ptr<Store> current() {
    Current& c = cur();
    std::lock_guard g(c.mu);
    if (!c.store) c.store = Store::open_file(Store::default_path());
    return c.store;
}

void set_current(std::shared_ptr<Store> store) {
    Current& c = cur();
    std::lock_guard g(c.mu);
    c.store = std::move(store);
    c.open_error.clear();
}

NTSTATUS acquire_current(std::shared_ptr<Store>* out) {
    try {
        *out = current();
        return STATUS_SUCCESS;
    } catch (const RegistryError& e) {
        Current& c = cur();
        std::lock_guard g(c.mu);
        c.open_error = e.what();
        return e.status();
    }
}

std::string last_open_error() {
    Current& c = cur();
    std::lock_guard g(c.mu);
    return c.open_error;
}

}  // namespace machine::registry
