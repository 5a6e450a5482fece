/*
 * Tests the registry store through its public calls, first on a database in memory, then on files,
 * some of them damaged on purpose. StoreTest gives each test a fresh memory store and helpers that
 * create keys, write values and list names. FileStoreTest gives each test a directory of its own,
 * where it can open one file through several connections or reopen it. DamagedValueTest fills such
 * a file with data that can be computed again from key and value numbers, then changes bytes in
 * copies and compares what is read back. Within a test the order of steps matters, since ids,
 * cached values and time stamps carry over from one step to the next.
 */
#include "machine/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include <functional>
#include <random>

#include "base/text.h"
#include "machine/clock.h"

namespace machine::registry {
namespace {

// A bare braced list cannot be an argument of the assertion macros, because its commas would split
// it. Wrapped in this call it can be compared directly with a value's data.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = Store::open_memory(); }

    // Makes the missing keys along the path too, and returns the existing id when the key is
    // already there. A failure is recorded but does not stop the test, which then goes on with an
    // id of no use.
    KeyId make(std::u16string_view path, bool vol = false) {
        CreateOptions o;
        o.is_volatile = vol;
        o.create_intermediate = true;
        KeyId id = 0;
        EXPECT_EQ(store_->create(store_->root(), path, o, &id, nullptr), STATUS_SUCCESS) << base::to_utf8(path);
        return id;
    }
    void set(KeyId k, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
        // The assertion leaves only this helper, not the test that called it; the test is marked
        // as failed and runs on.
        ASSERT_EQ(store_->set_value(k, name, type, data.data(), data.size()), STATUS_SUCCESS);
    }
    std::vector<std::u16string> value_names(KeyId k) {
        std::vector<std::u16string> names;
        Value v;
        // Any status other than success ends the list, so an error in the middle shows up as
        // missing names in the caller's comparison.
        for (ULONG i = 0; store_->enum_value(k, i, &v) == STATUS_SUCCESS; ++i) names.push_back(v.name);
        return names;
    }
    // Enumeration yields ids, not names, so each sub-key needs a query of its own to learn its
    // name.
    std::vector<std::u16string> key_names(KeyId k) {
        std::vector<std::u16string> names;
        KeyId c;
        for (ULONG i = 0; store_->enum_key(k, i, &c) == STATUS_SUCCESS; ++i) {
            KeyInfo info;
            EXPECT_EQ(store_->query_key(c, &info), STATUS_SUCCESS);
            names.push_back(info.name);
        }
        return names;
    }

    std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, FixedTreeExists) {
    // The second path is spelled in another case on purpose: lookup must find the fixed keys
    // whatever the case.
    for (std::u16string_view p : {u"MACHINE\\SOFTWARE\\Classes", u"Machine\\System\\CurrentControlSet\\Services",
                                  u"USER\\.DEFAULT"}) {
        KeyId id;
        EXPECT_EQ(store_->open(store_->root(), p, &id), STATUS_SUCCESS) << base::to_utf8(p);
    }
    KeyId user;
    ASSERT_EQ(store_->open(store_->root(), std::u16string(u"USER\\") + kSimulatedUserSid, &user), STATUS_SUCCESS);
    std::u16string path;
    ASSERT_EQ(store_->key_path(user, &path), STATUS_SUCCESS);
    // Paths given to open are relative to the root and leave out \REGISTRY, while key_path returns
    // the full path with it.
    EXPECT_EQ(path, std::u16string(u"\\REGISTRY\\USER\\") + kSimulatedUserSid);
}

TEST_F(StoreTest, VolatileKeysVanishAtBootAndRefuseNonVolatileChildren) {
    KeyId stay = make(u"MACHINE\\SOFTWARE\\Stay");
    KeyId vol = make(u"MACHINE\\SOFTWARE\\Stay\\Devices", true);
    KeyId vol_child = make(u"MACHINE\\SOFTWARE\\Stay\\Devices\\Sub", true);
    set(stay, u"kept", REG_DWORD, bytes({1, 0, 0, 0}));
    set(vol, u"gone", REG_DWORD, bytes({2, 0, 0, 0}));

    CreateOptions nonvol;
    KeyId id;
    // The parent would vanish at boot and leave a lasting child without a place, so the store
    // refuses the combination.
    EXPECT_EQ(store_->create(vol, u"Persistent", nonvol, &id, nullptr), STATUS_CHILD_MUST_BE_VOLATILE);
    nonvol.create_intermediate = true;
    // Asking for intermediate keys does not get round the rule: the walk from Stay meets the
    // volatile Devices, and New below it would be lasting.
    EXPECT_EQ(store_->create(stay, u"Devices\\New\\Deeper", nonvol, &id, nullptr), STATUS_CHILD_MUST_BE_VOLATILE);
    KeyInfo info;
    ASSERT_EQ(store_->query_key(vol_child, &info), STATUS_SUCCESS);
    EXPECT_TRUE(info.is_volatile);

    // After the boot an id from before it answers that the key was deleted, while a lookup by path
    // finds no such name. Callers that hold ids can thus tell the two cases apart.
    ASSERT_EQ(store_->boot(), STATUS_SUCCESS);
    EXPECT_EQ(store_->query_key(vol, &info), STATUS_KEY_DELETED);
    EXPECT_EQ(store_->query_key(vol_child, &info), STATUS_KEY_DELETED);
    EXPECT_EQ(store_->open(store_->root(), u"MACHINE\\SOFTWARE\\Stay\\Devices", &id), STATUS_OBJECT_NAME_NOT_FOUND);
    Value v;
    ASSERT_EQ(store_->query_value(stay, u"kept", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.data, bytes({1, 0, 0, 0}));
    // Devices was the only sub-key of Stay, so an empty list also shows that the refused creates
    // left nothing behind.
    EXPECT_TRUE(key_names(stay).empty());
}

TEST_F(StoreTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    KeyId k = make(u"MACHINE\\SOFTWARE\\MixedCase");
    KeyId again;
    // Starts as true so that the check below proves that create really cleared it for an existing
    // key.
    bool created = true;
    ASSERT_EQ(store_->create(store_->root(), u"machine\\software\\MIXEDCASE", {}, &again, &created), STATUS_SUCCESS);
    EXPECT_EQ(again, k);
    EXPECT_FALSE(created);

    set(k, u"ValueOne", REG_DWORD, bytes({1, 0, 0, 0}));
    set(k, u"VALUEONE", REG_BINARY, bytes({9}));  // replaces, keeps the first spelling
    Value v;
    ASSERT_EQ(store_->query_value(k, u"valueone", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.name, u"ValueOne");
    EXPECT_EQ(v.type, REG_BINARY);
    EXPECT_EQ(v.data, bytes({9}));
    // Windows upcasing beyond ASCII.
    set(k, u"\u00e4rger", REG_NONE, {});
    // U+00E4 and U+00C4 are the small and capital form of one letter. Folding only A to Z would
    // miss the match.
    ASSERT_EQ(store_->query_value(k, u"\u00c4RGER", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.name, u"\u00e4rger");
    KeyInfo info;
    ASSERT_EQ(store_->query_key(k, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.name, u"MixedCase");
}

TEST_F(StoreTest, ValuesEnumerateInInsertionOrderKeysInUpcasedOrder) {
    KeyId k = make(u"MACHINE\\SOFTWARE\\Order");
    // The empty name is a value like the others here and takes its place in the order.
    for (auto n : {u"zeta", u"Alpha", u"mid", u""}) set(k, n, REG_SZ, bytes({0, 0}));
    set(k, u"ALPHA", REG_DWORD, bytes({1, 0, 0, 0}));  // a later set keeps the place
    ASSERT_EQ(store_->delete_value(k, u"mid"), STATUS_SUCCESS);
    set(k, u"mid", REG_SZ, bytes({0, 0}));  // deleted and written again: at the end
    // The first writes give zeta, Alpha, mid and the empty name. Writing ALPHA changes neither
    // place nor spelling, and mid moves from third to last because it was deleted in between.
    EXPECT_EQ(value_names(k), (std::vector<std::u16string>{u"zeta", u"Alpha", u"", u"mid"}));
    EXPECT_EQ(store_->delete_value(k, u"absent"), STATUS_OBJECT_NAME_NOT_FOUND);

    // Upcased, the names sort as A (0x41), B (0x42), C (0x43) and '_' (0x5F). Comparing in lower
    // case would put '_' before 'a' (0x61), and comparing the raw characters would put C first.
    for (auto n : {u"b", u"C", u"a", u"_x"}) make(u"MACHINE\\SOFTWARE\\Order\\" + std::u16string(n));
    // '_' (0x5F) sorts after the upcased letters.
    EXPECT_EQ(key_names(k), (std::vector<std::u16string>{u"a", u"b", u"C", u"_x"}));
}

TEST_F(StoreTest, StoresExactBytesOfAnyTypeAndSize) {
    KeyId k = make(u"MACHINE\\SOFTWARE\\Bytes");
    // The type is only a label to the store: data that does not fit it must come back byte for
    // byte, neither completed, cut nor refused.
    struct Case {
        ULONG type;
        std::vector<uint8_t> data;
    } cases[] = {
        {REG_SZ, bytes({'a', 0, 'b', 0})},        // no terminator
        {REG_SZ, bytes({'a', 0, 'b'})},           // odd size
        {REG_DWORD, bytes({1, 2})},               // short DWORD
        {REG_QWORD, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})},
        {REG_MULTI_SZ, bytes({'x', 0, 0, 0, 0, 0})},
        {REG_BINARY, {}},
        {0x12345678, bytes({7})},                  // unknown type
    };
    // All cases write the same value name, so each one also checks that the type and size of the
    // case before are fully replaced.
    for (const Case& c : cases) {
        set(k, u"v", c.type, c.data);
        Value v;
        ASSERT_EQ(store_->query_value(k, u"v", &v), STATUS_SUCCESS);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.data, c.data);
    }
    // Tests both sides of the limit on value names: 16384 characters are refused, and with one
    // taken off, 16383 are accepted.
    std::u16string long_name(16384, u'n');
    EXPECT_EQ(store_->set_value(k, long_name, REG_NONE, nullptr, 0), STATUS_INVALID_PARAMETER);
    long_name.pop_back();
    EXPECT_EQ(store_->set_value(k, long_name, REG_NONE, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(StoreTest, PathAndNameErrors) {
    KeyId k;
    // An empty component, in the middle or at the end, makes the name invalid; a component of 256
    // characters is a bad parameter. The third path is well formed, but create fails on it too,
    // because intermediate keys were not asked for.
    struct Case {
        std::u16string path;
        NTSTATUS status;
    } cases[] = {
        {u"MACHINE\\\\SOFTWARE", STATUS_OBJECT_NAME_INVALID},
        {u"MACHINE\\SOFTWARE\\", STATUS_OBJECT_NAME_INVALID},
        {u"MACHINE\\NoSuch\\Deeper", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"MACHINE\\" + std::u16string(256, u'k'), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store_->open(store_->root(), c.path, &k), c.status) << base::to_utf8(c.path);
        EXPECT_EQ(store_->create(store_->root(), c.path, {}, &k, nullptr), c.status) << base::to_utf8(c.path);
    }
    CreateOptions o;
    o.create_intermediate = true;
    // One character fewer than the refused case above, so the longest key name is 255 characters.
    EXPECT_EQ(store_->create(store_->root(), u"MACHINE\\" + std::u16string(255, u'k'), o, &k, nullptr),
              STATUS_SUCCESS);
}

TEST_F(StoreTest, DeletingKeysAndStaleIds) {
    KeyId parent = make(u"MACHINE\\SOFTWARE\\Tree");
    KeyId child = make(u"MACHINE\\SOFTWARE\\Tree\\Child");
    KeyId grandchild = make(u"MACHINE\\SOFTWARE\\Tree\\Child\\Grand");
    set(grandchild, u"x", REG_DWORD, bytes({1, 0, 0, 0}));
    // A key that still has sub-keys cannot be deleted by itself; delete_tree is the call for that.
    EXPECT_EQ(store_->delete_key(parent), STATUS_CANNOT_DELETE);

    KeyId machine;
    ASSERT_EQ(store_->open(store_->root(), u"MACHINE", &machine), STATUS_SUCCESS);
    EXPECT_EQ(store_->delete_key(machine), STATUS_CANNOT_DELETE);
    EXPECT_EQ(store_->delete_tree(store_->root(), true), STATUS_CANNOT_DELETE);

    // With false the key itself stays and only what lies below it goes, which the query of parent
    // then confirms.
    ASSERT_EQ(store_->delete_tree(parent, false), STATUS_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(store_->query_key(parent, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subkeys, 0u);
    Value v;
    // Query, read, write and create through an id of a deleted key all give the same status, for
    // the grandchild as well as for the direct child.
    for (KeyId gone : {child, grandchild}) {
        EXPECT_EQ(store_->query_key(gone, &info), STATUS_KEY_DELETED);
        EXPECT_EQ(store_->query_value(gone, u"x", &v), STATUS_KEY_DELETED);
        EXPECT_EQ(store_->set_value(gone, u"x", REG_NONE, nullptr, 0), STATUS_KEY_DELETED);
        KeyId again;
        EXPECT_EQ(store_->create(gone, u"again", {}, &again, nullptr), STATUS_KEY_DELETED);
    }
    // A new key of the same name gets a new id: the old id stays deleted.
    KeyId reborn = make(u"MACHINE\\SOFTWARE\\Tree\\Child");
    EXPECT_NE(reborn, child);
    EXPECT_EQ(store_->query_key(child, &info), STATUS_KEY_DELETED);
    ASSERT_EQ(store_->delete_key(reborn), STATUS_SUCCESS);
    // Deleting twice is reported, not silently accepted.
    EXPECT_EQ(store_->delete_key(reborn), STATUS_KEY_DELETED);
}

TEST_F(StoreTest, QueryKeyCountsAndMaxima) {
    // The maxima are taken separately, not from one entry: the longest value name is "longer" with
    // 6 characters, while the most data, 100 bytes, belongs to "n". For the sub-keys, "abcdefg"
    // gives 7 and its class "klass" gives 5.
    KeyId k = make(u"MACHINE\\SOFTWARE\\Info");
    make(u"MACHINE\\SOFTWARE\\Info\\abc");
    CreateOptions o;
    o.class_name = u"klass";
    KeyId sub;
    ASSERT_EQ(store_->create(k, u"abcdefg", o, &sub, nullptr), STATUS_SUCCESS);
    set(k, u"n", REG_BINARY, std::vector<uint8_t>(100));
    set(k, u"longer", REG_BINARY, bytes({1}));
    KeyInfo info;
    ASSERT_EQ(store_->query_key(k, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subkeys, 2u);
    EXPECT_EQ(info.max_subkey_name_chars, 7u);
    EXPECT_EQ(info.max_subkey_class_chars, 5u);
    EXPECT_EQ(info.values, 2u);
    EXPECT_EQ(info.max_value_name_chars, 6u);
    EXPECT_EQ(info.max_value_data_bytes, 100u);
    ASSERT_EQ(store_->query_key(sub, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.class_name, u"klass");
    EXPECT_GT(info.last_write_time, 0);
}

// Each change stamps its key with the machine's time, and a read after it
// (cached or not) shows that stamp: a value set or deleted, a sub-key made.
TEST_F(StoreTest, EveryChangeMovesItsKeysLastWriteTime) {
    machine::ClockConfig c;
    // Virtual time lets the test move the clock itself, so it can demand an exact stamp rather
    // than just a later one.
    c.mode = machine::ClockMode::virtual_time;
    machine::clock().reset(c);
    const KeyId k = make(u"MACHINE\\SOFTWARE\\Stamped");
    const auto stamp = [&] {
        KeyInfo info;
        EXPECT_EQ(store_->query_key(k, &info), STATUS_SUCCESS);
        return info.last_write_time;
    };
    // The second entry writes to a value that already exists, so replacing data must move the
    // stamp as much as adding a value does. The last one changes only the list of sub-keys.
    const std::function<void()> changes[] = {
        [&] { set(k, u"v", REG_DWORD, bytes({1, 0, 0, 0})); },
        [&] { set(k, u"v", REG_DWORD, bytes({2, 0, 0, 0})); },
        [&] { EXPECT_EQ(store_->delete_value(k, u"v"), STATUS_SUCCESS); },
        [&] { make(u"MACHINE\\SOFTWARE\\Stamped\\sub"); },
    };
    int64_t last = stamp();
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        // The clock has to move before the change; otherwise the new stamp would equal the old one
        // and prove nothing.
        machine::clock().advance(std::chrono::seconds(1));
        changes[i]();
        const int64_t now = stamp();
        // Stamps count units of 100 nanoseconds, so one second is 10,000,000 of them. The equality
        // also shows that a change stamps the key once, with the current time.
        EXPECT_EQ(now, last + 10'000'000);
        EXPECT_EQ(now, machine::clock().system_time());
        last = now;
    }
    // The clock is shared by the whole process, so it goes back to its default settings for the
    // tests that follow.
    machine::clock().reset(machine::ClockConfig{});
}

TEST(ExpandEnvironment, ReplacesKnownReferencesOnly) {
    // Knows the single name "root", in any case. An empty result means unknown, and the reference
    // must then stay in the text as written.
    auto lookup = [](std::u16string_view n) -> std::optional<std::u16string> {
        if (base::iequals(n, u"root")) return std::u16string(u"C:\\Windows");
        return std::nullopt;
    };
    // In "100% %root%" the first two percent signs enclose just a space, which is no known name.
    // The first sign is kept as text and the second must remain free to open %root%. In the same
    // way "%%root%" keeps one sign and expands the rest.
    struct Case {
        std::u16string_view in, out;
    } cases[] = {
        {u"%SystemRoot%", u"%SystemRoot%"},
        {u"%ROOT%\\x", u"C:\\Windows\\x"},
        {u"a%root%b%Root%", u"aC:\\WindowsbC:\\Windows"},
        {u"100% %root%", u"100% C:\\Windows"},
        {u"%%root%", u"%C:\\Windows"},
        {u"50%", u"50%"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand_environment(c.in, lookup), c.out) << base::to_utf8(c.in);
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zxreg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the path is set here; each test decides how the file comes into being.
        path_ = dir_ / "registry.db";
    }
    void TearDown() override {
        // The current store belongs to the process, not to the fixture, so it is cleared before
        // its directory goes and before the next test starts.
        set_current(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, path_;
};

TEST_F(FileStoreTest, TwoConnectionsSeeEachOthersChanges) {
    auto a = Store::open_file(path_);
    auto b = Store::open_file(path_);
    KeyId ka, kb;
    CreateOptions o;
    ASSERT_EQ(a->create(a->root(), u"MACHINE\\SOFTWARE\\Shared", o, &ka, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(b->open(b->root(), u"MACHINE\\SOFTWARE\\Shared", &kb), STATUS_SUCCESS);
    Value v;
    EXPECT_EQ(b->query_value(kb, u"x", &v), STATUS_OBJECT_NAME_NOT_FOUND);  // b caches the key's values now
    // Each round changes the value through one connection and reads it through the other, so an
    // answer from a stale cache would show the previous number.
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(a->set_value(ka, u"x", REG_BINARY, &i, 1), STATUS_SUCCESS);
        ASSERT_EQ(b->query_value(kb, u"x", &v), STATUS_SUCCESS);
        EXPECT_EQ(v.data, bytes({i}));
    }
    ASSERT_EQ(a->delete_key(ka), STATUS_SUCCESS);
    // The deletion must reach the other connection as well, even though it holds the id and has
    // cached values for it.
    EXPECT_EQ(b->query_value(kb, u"x", &v), STATUS_KEY_DELETED);
}

TEST_F(FileStoreTest, ChangesSurviveReopeningAndVolatileOnesABoot) {
    {
        // The inner block closes this connection, so the checks after it read what the file holds
        // and not what this object remembers.
        auto s = Store::open_file(path_);
        KeyId k, vk;
        CreateOptions o;
        ASSERT_EQ(s->create(s->root(), u"MACHINE\\SOFTWARE\\Kept", o, &k, nullptr), STATUS_SUCCESS);
        o.is_volatile = true;
        ASSERT_EQ(s->create(k, u"Volatile", o, &vk, nullptr), STATUS_SUCCESS);
        // Stored as its four bytes in memory, lowest first, which is why the check at the end
        // expects 7, 0, 0, 0.
        ULONG d = 7;
        ASSERT_EQ(s->set_value(k, u"d", REG_DWORD, &d, 4), STATUS_SUCCESS);
    }
    auto s = Store::open_file(path_);
    KeyId k;
    // Closing and reopening is not a boot: the volatile key is still there and goes only with the
    // call to boot.
    ASSERT_EQ(s->open(s->root(), u"MACHINE\\SOFTWARE\\Kept\\Volatile", &k), STATUS_SUCCESS);
    ASSERT_EQ(s->boot(), STATUS_SUCCESS);
    EXPECT_EQ(s->open(s->root(), u"MACHINE\\SOFTWARE\\Kept\\Volatile", &k), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(s->open(s->root(), u"MACHINE\\SOFTWARE\\Kept", &k), STATUS_SUCCESS);
    Value v;
    ASSERT_EQ(s->query_value(k, u"d", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.data, bytes({7, 0, 0, 0}));
    EXPECT_EQ(s->flush(), STATUS_SUCCESS);
}

TEST_F(FileStoreTest, DamagedDatabaseGivesAClearError) {
    // Each damage function starts with no file at the path, since the loop removes it first, and
    // has to leave one there for the store to refuse.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
    } cases[] = {
        {"empty", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary); }},
        {"a database that holds no registry",
         [](const std::filesystem::path& p) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
             sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"not a database",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << std::string(8192, 'x'); }},
        {"truncated",
         [](const std::filesystem::path& p) {
             {
                 auto s = Store::open_file(p);
                 KeyId k;
                 CreateOptions o;
                 o.create_intermediate = true;
                 // Two hundred keys make the database grow well beyond its first pages, so cutting
                 // it in half takes away pages that are in use.
                 for (int i = 0; i < 200; ++i)
                     s->create(s->root(), u"MACHINE\\SOFTWARE\\K" + base::to_u16(std::to_string(i)), o, &k, nullptr);
                 s->flush();
             }
             // SQLite could restore pages from a log left beside the database. With the side files
             // gone, only the damaged main file counts.
             std::filesystem::remove(p.string() + "-wal");
             std::filesystem::remove(p.string() + "-shm");
             std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
         }},
        {"scribbled pages",
         [](const std::filesystem::path& p) {
             {
                 auto s = Store::open_file(p);
                 KeyId k;
                 CreateOptions o;
                 for (int i = 0; i < 200; ++i)
                     s->create(s->root(), u"MACHINE\\SOFTWARE\\K" + base::to_u16(std::to_string(i)), o, &k, nullptr);
                 s->flush();
             }
             std::filesystem::remove(p.string() + "-wal");
             std::filesystem::remove(p.string() + "-shm");
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096);  // every page after the header page
             // The filler has exactly the length of the rest of the file, so its size and first
             // page stay right and only the contents of the later pages are wrong.
             f << std::string(std::filesystem::file_size(p) - 4096, '\x7f');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        c.damage(path_);
        try {
            // Opening must throw. The error has to carry the corruption status for programs and
            // the path of the file for the person who reads the message.
            Store::open_file(path_);
            ADD_FAILURE() << "opened a damaged database";
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.status(), STATUS_REGISTRY_CORRUPT);
            EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos) << e.what();
        }
        // The last condition limits this check to the empty file. That file may stay empty or be
        // gone, but must not have been filled with a new registry, which would hide the loss of
        // the old one.
        EXPECT_FALSE(std::filesystem::exists(path_) && std::filesystem::file_size(path_) > 0 &&
                     std::string(c.what) == "empty")
            << "the empty file was made a new store";
    }
    // Through the current store: a status, and the reason for it.
    setenv("ZX8_MACHINE", dir_.c_str(), 1);
    // Without a current store, acquire_current has to open the one in the directory just named.
    // That file still holds the damage of the last case.
    set_current(nullptr);
    std::shared_ptr<Store> s;
    EXPECT_EQ(acquire_current(&s), STATUS_REGISTRY_CORRUPT);
    EXPECT_NE(last_open_error().find("registry.db"), std::string::npos);
    unsetenv("ZX8_MACHINE");
}

// A file store with values of known data, closed so that every page is in
// the file: the damage tests scribble on copies of it.
class DamagedValueTest : public FileStoreTest {
protected:
    // Together 8 * 24 = 192 values, the total against which the tests below compare their counts.
    static constexpr int kKeys = 8, kValuesPerKey = 24;

    static std::u16string key_path(int k) { return u"MACHINE\\SOFTWARE\\Damage\\K" + base::to_u16(std::to_string(k)); }
    static std::u16string value_name(int v) { return u"Value" + base::to_u16(std::to_string(v)); }
    // Data follows from the two numbers alone, so a reader can check any value without a stored
    // copy. For key 3 and value 5 the size is 20 + (21 + 65) % 90 = 106 bytes, and the first byte
    // is 93 + 85 + 0 + 1 = 179. Sizes run from 20 to 109.
    static std::vector<uint8_t> data_of(int k, int v) {
        std::vector<uint8_t> d(static_cast<size_t>(20 + (k * 7 + v * 13) % 90));
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(k * 31 + v * 17 + i * 5 + 1);
        return d;
    }

    void SetUp() override {
        FileStoreTest::SetUp();
        auto s = Store::open_file(path_);
        CreateOptions o;
        o.create_intermediate = true;
        for (int k = 0; k < kKeys; ++k) {
            KeyId key;
            ASSERT_EQ(s->create(s->root(), key_path(k), o, &key, nullptr), STATUS_SUCCESS);
            for (int v = 0; v < kValuesPerKey; ++v) {
                const auto d = data_of(k, v);
                ASSERT_EQ(s->set_value(key, value_name(v), REG_BINARY, d.data(), d.size()), STATUS_SUCCESS);
            }
        }
        // file() reads only the main database file, so the changes must be moved there before a
        // test takes its bytes.
        ASSERT_EQ(s->flush(), STATUS_SUCCESS);
    }

    std::string file() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Damage goes into a separate file in the test's directory, so the original stays whole and
    // can be copied again.
    std::filesystem::path copy_with(const std::string& bytes, const char* name) const {
        const auto p = dir_ / name;
        std::filesystem::remove(p);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The query pass adds one to exactly one of the counters for each value. The enumeration pass
    // adds only to wrong, so without wrong data the other three sum to 192.
    struct Outcome {
        int exact = 0, damaged = 0, missing = 0, wrong = 0;
    };
    // Every value through query and enumeration: its data, a damage report,
    // or gone; never other data with success.
    static Outcome read_all(Store& s) {
        Outcome o;
        for (int k = 0; k < kKeys; ++k) {
            KeyId key;
            if (s.open(s.root(), key_path(k), &key) != STATUS_SUCCESS) {
                // A key that cannot be opened takes its 24 values with it, which keeps the sum
                // complete.
                o.missing += kValuesPerKey;
                continue;
            }
            for (int v = 0; v < kValuesPerKey; ++v) {
                Value got;
                const NTSTATUS st = s.query_value(key, value_name(v), &got);
                if (st == STATUS_SUCCESS)
                    (got.type == REG_BINARY && got.data == data_of(k, v) ? o.exact : o.wrong)++;
                else if (st == STATUS_REGISTRY_CORRUPT)
                    o.damaged++;
                else
                    o.missing++;
            }
            Value got;
            // The fixed bound ends the loop even if a damaged store never reports the end of its
            // entries; an intact key has only 24.
            for (ULONG i = 0; i < 1000; ++i) {
                const NTSTATUS st = s.enum_value(key, i, &got);
                // A damaged entry is skipped and the next index tried, so one bad value does not
                // hide those after it. Any other failure ends the enumeration of this key.
                if (st == STATUS_NO_MORE_ENTRIES || (st != STATUS_SUCCESS && st != STATUS_REGISTRY_CORRUPT)) break;
                if (st != STATUS_SUCCESS) continue;
                // Damage can shift or drop entries, so the index does not say which value this
                // should be. It is compared with all 24 of the key, by name, type and data
                // together.
                bool known = false;
                for (int v = 0; v < kValuesPerKey && !known; ++v)
                    known = got.name == value_name(v) && got.type == REG_BINARY && got.data == data_of(k, v);
                if (!known) o.wrong++;
            }
        }
        return o;
    }
};

TEST_F(DamagedValueTest, AChangedByteInAValuesDataReadsAsDamagedNotAsData) {
    std::string bytes = file();
    const auto d = data_of(3, 5);
    // The value's bytes lie in the file unchanged and in one piece, so a plain search finds where
    // to do the damage.
    const size_t at = bytes.find(std::string(d.begin(), d.end()));
    ASSERT_NE(at, std::string::npos);
    // Flips one bit in the middle, at offset 53 of 106. The length and the page layout stay valid,
    // so only a check of the value's own data can notice.
    bytes[at + d.size() / 2] ^= 0x10;
    auto s = Store::open_file(copy_with(bytes, "one.db"));  // the pages themselves are sound
    KeyId key;
    ASSERT_EQ(s->open(s->root(), key_path(3), &key), STATUS_SUCCESS);
    Value got;
    EXPECT_EQ(s->query_value(key, value_name(5), &got), STATUS_REGISTRY_CORRUPT);
    EXPECT_NE(s->last_error().find("value 'Value5' of \\REGISTRY\\MACHINE\\SOFTWARE\\Damage\\K3 is damaged"),
              std::string::npos)
        << s->last_error();
    // The values were written in the order of their numbers, so index 5 is Value5. Enumeration
    // must report the damage just as the query does.
    EXPECT_EQ(s->enum_value(key, 5, &got), STATUS_REGISTRY_CORRUPT);
    // The others read as written, and a new write heals the value.
    const Outcome o = read_all(*s);
    // Of 192 values 191 must be exact: damage to one value must not spread to its neighbours.
    EXPECT_EQ(o.exact, kKeys * kValuesPerKey - 1);
    EXPECT_EQ(o.damaged, 1);
    EXPECT_EQ(o.wrong, 0);
    ASSERT_EQ(s->set_value(key, value_name(5), REG_BINARY, d.data(), d.size()), STATUS_SUCCESS);
    // A second connection reads the healed value, which shows that the write reached the file and
    // not only the first connection's cache.
    auto again = Store::open_file(dir_ / "one.db");
    ASSERT_EQ(again->open(again->root(), key_path(3), &key), STATUS_SUCCESS);
    ASSERT_EQ(again->query_value(key, u"VALUE5", &got), STATUS_SUCCESS);
    EXPECT_EQ(got.data, d);
}

TEST_F(DamagedValueTest, RandomBytesInTheStoresPagesNeverReadBackAsOtherData) {
    const std::string clean = file();
    // The bursts need room behind the header page of 4096 bytes, and the position computed below
    // needs more than 4096 + 16 bytes to have a valid range.
    ASSERT_GT(clean.size(), 3 * 4096u);
    Outcome total;
    int refused = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        // The generator's sequence is fixed by the C++ standard and used without a distribution,
        // so the seed printed on failure brings back the same damage anywhere.
        std::mt19937 rng(seed);
        std::string bytes = clean;
        // A few bursts of random bytes, anywhere after the header page.
        for (int burst = 0; burst < 3; ++burst) {
            // The start is at most size - 17 and a burst has at most 8 bytes, so the last byte
            // written is at size - 10 or before.
            const size_t at = 4096 + rng() % (bytes.size() - 4096 - 16);
            const size_t n = 1 + rng() % 8;
            for (size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(rng());
        }
        const auto p = copy_with(bytes, "random.db");
        std::shared_ptr<Store> s;
        try {
            s = Store::open_file(p);
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.status(), STATUS_REGISTRY_CORRUPT) << e.what();
            // Refusing to open is a correct answer to damage, as long as the status says corrupt.
            // Such a seed adds nothing to the totals.
            ++refused;
            continue;
        }
        const Outcome o = read_all(*s);
        // The one result that is never allowed, whatever was hit; damaged and missing values are
        // both acceptable.
        EXPECT_EQ(o.wrong, 0) << "seed " << seed;
        total.exact += o.exact;
        total.damaged += o.damaged;
        total.missing += o.missing;
    }
    // The checksums, not only SQLite's own checks, found damage.
    EXPECT_GT(total.damaged, 0);
    // Guards against a run in which every store is refused or unreadable, where the check for
    // wrong data would pass without having compared anything.
    EXPECT_GT(total.exact, 0);
    RecordProperty("refused", refused);
}

TEST_F(DamagedValueTest, AStoreOfTheFirstFormatGetsChecksums) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // Turns the fixture's store into one of format 1 by dropping the checksum column and
        // setting the format number back. The values themselves stay as they were.
        ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE vals DROP COLUMN sum; UPDATE meta SET v=1 WHERE k='format';", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    {
        auto s = Store::open_file(path_);
        // Opening the old format must not lose or alter data, so all 192 values have to be exact
        // before any damage is done.
        const Outcome o = read_all(*s);
        EXPECT_EQ(o.exact, kKeys * kValuesPerKey);
        // The flush and the end of the block put the converted pages into the main file, from
        // which the next step takes its bytes.
        s->flush();
    }
    std::string bytes = file();
    const auto d = data_of(0, 0);
    const size_t at = bytes.find(std::string(d.begin(), d.end()));
    ASSERT_NE(at, std::string::npos);
    // The first byte of this value is 0 * 31 + 0 * 17 + 0 * 5 + 1 = 1, and the flip makes it 0.
    // Without a checksum added on opening, it would read back as good data.
    bytes[at] ^= 1;
    auto s = Store::open_file(copy_with(bytes, "old.db"));
    // Exactly one damaged value shows that the old store got its checksums and that those of the
    // untouched values match.
    EXPECT_EQ(read_all(*s).damaged, 1);
}

}  // namespace
}  // namespace machine::registry
