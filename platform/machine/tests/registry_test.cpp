#include "machine/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace machine::registry {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = Store::open_memory(); }

    KeyId make(std::u16string_view path, bool vol = false) {
        CreateOptions o;
        o.is_volatile = vol;
        o.create_intermediate = true;
        KeyId id = 0;
        EXPECT_EQ(store_->create(store_->root(), path, o, &id, nullptr), STATUS_SUCCESS) << base::to_utf8(path);
        return id;
    }
    void set(KeyId k, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
        ASSERT_EQ(store_->set_value(k, name, type, data.data(), data.size()), STATUS_SUCCESS);
    }
    std::vector<std::u16string> value_names(KeyId k) {
        std::vector<std::u16string> names;
        Value v;
        for (ULONG i = 0; store_->enum_value(k, i, &v) == STATUS_SUCCESS; ++i) names.push_back(v.name);
        return names;
    }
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
    for (std::u16string_view p : {u"MACHINE\\SOFTWARE\\Classes", u"Machine\\System\\CurrentControlSet\\Services",
                                  u"USER\\.DEFAULT"}) {
        KeyId id;
        EXPECT_EQ(store_->open(store_->root(), p, &id), STATUS_SUCCESS) << base::to_utf8(p);
    }
    KeyId user;
    ASSERT_EQ(store_->open(store_->root(), std::u16string(u"USER\\") + kSimulatedUserSid, &user), STATUS_SUCCESS);
    std::u16string path;
    ASSERT_EQ(store_->key_path(user, &path), STATUS_SUCCESS);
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
    EXPECT_EQ(store_->create(vol, u"Persistent", nonvol, &id, nullptr), STATUS_CHILD_MUST_BE_VOLATILE);
    nonvol.create_intermediate = true;
    EXPECT_EQ(store_->create(stay, u"Devices\\New\\Deeper", nonvol, &id, nullptr), STATUS_CHILD_MUST_BE_VOLATILE);
    KeyInfo info;
    ASSERT_EQ(store_->query_key(vol_child, &info), STATUS_SUCCESS);
    EXPECT_TRUE(info.is_volatile);

    ASSERT_EQ(store_->boot(), STATUS_SUCCESS);
    EXPECT_EQ(store_->query_key(vol, &info), STATUS_KEY_DELETED);
    EXPECT_EQ(store_->query_key(vol_child, &info), STATUS_KEY_DELETED);
    EXPECT_EQ(store_->open(store_->root(), u"MACHINE\\SOFTWARE\\Stay\\Devices", &id), STATUS_OBJECT_NAME_NOT_FOUND);
    Value v;
    ASSERT_EQ(store_->query_value(stay, u"kept", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.data, bytes({1, 0, 0, 0}));
    EXPECT_TRUE(key_names(stay).empty());
}

TEST_F(StoreTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    KeyId k = make(u"MACHINE\\SOFTWARE\\MixedCase");
    KeyId again;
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
    ASSERT_EQ(store_->query_value(k, u"\u00c4RGER", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.name, u"\u00e4rger");
    KeyInfo info;
    ASSERT_EQ(store_->query_key(k, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.name, u"MixedCase");
}

TEST_F(StoreTest, ValuesEnumerateInInsertionOrderKeysInUpcasedOrder) {
    KeyId k = make(u"MACHINE\\SOFTWARE\\Order");
    for (auto n : {u"zeta", u"Alpha", u"mid", u""}) set(k, n, REG_SZ, bytes({0, 0}));
    set(k, u"ALPHA", REG_DWORD, bytes({1, 0, 0, 0}));  // a later set keeps the place
    ASSERT_EQ(store_->delete_value(k, u"mid"), STATUS_SUCCESS);
    set(k, u"mid", REG_SZ, bytes({0, 0}));  // deleted and written again: at the end
    EXPECT_EQ(value_names(k), (std::vector<std::u16string>{u"zeta", u"Alpha", u"", u"mid"}));
    EXPECT_EQ(store_->delete_value(k, u"absent"), STATUS_OBJECT_NAME_NOT_FOUND);

    for (auto n : {u"b", u"C", u"a", u"_x"}) make(u"MACHINE\\SOFTWARE\\Order\\" + std::u16string(n));
    // '_' (0x5F) sorts after the upcased letters.
    EXPECT_EQ(key_names(k), (std::vector<std::u16string>{u"a", u"b", u"C", u"_x"}));
}

TEST_F(StoreTest, StoresExactBytesOfAnyTypeAndSize) {
    KeyId k = make(u"MACHINE\\SOFTWARE\\Bytes");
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
    for (const Case& c : cases) {
        set(k, u"v", c.type, c.data);
        Value v;
        ASSERT_EQ(store_->query_value(k, u"v", &v), STATUS_SUCCESS);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.data, c.data);
    }
    std::u16string long_name(16384, u'n');
    EXPECT_EQ(store_->set_value(k, long_name, REG_NONE, nullptr, 0), STATUS_INVALID_PARAMETER);
    long_name.pop_back();
    EXPECT_EQ(store_->set_value(k, long_name, REG_NONE, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(StoreTest, PathAndNameErrors) {
    KeyId k;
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
    EXPECT_EQ(store_->create(store_->root(), u"MACHINE\\" + std::u16string(255, u'k'), o, &k, nullptr),
              STATUS_SUCCESS);
}

TEST_F(StoreTest, DeletingKeysAndStaleIds) {
    KeyId parent = make(u"MACHINE\\SOFTWARE\\Tree");
    KeyId child = make(u"MACHINE\\SOFTWARE\\Tree\\Child");
    KeyId grandchild = make(u"MACHINE\\SOFTWARE\\Tree\\Child\\Grand");
    set(grandchild, u"x", REG_DWORD, bytes({1, 0, 0, 0}));
    EXPECT_EQ(store_->delete_key(parent), STATUS_CANNOT_DELETE);

    KeyId machine;
    ASSERT_EQ(store_->open(store_->root(), u"MACHINE", &machine), STATUS_SUCCESS);
    EXPECT_EQ(store_->delete_key(machine), STATUS_CANNOT_DELETE);
    EXPECT_EQ(store_->delete_tree(store_->root(), true), STATUS_CANNOT_DELETE);

    ASSERT_EQ(store_->delete_tree(parent, false), STATUS_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(store_->query_key(parent, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subkeys, 0u);
    Value v;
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
    EXPECT_EQ(store_->delete_key(reborn), STATUS_KEY_DELETED);
}

TEST_F(StoreTest, QueryKeyCountsAndMaxima) {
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

TEST(ExpandEnvironment, ReplacesKnownReferencesOnly) {
    auto lookup = [](std::u16string_view n) -> std::optional<std::u16string> {
        if (base::iequals(n, u"root")) return std::u16string(u"C:\\Windows");
        return std::nullopt;
    };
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
        path_ = dir_ / "registry.db";
    }
    void TearDown() override {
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
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(a->set_value(ka, u"x", REG_BINARY, &i, 1), STATUS_SUCCESS);
        ASSERT_EQ(b->query_value(kb, u"x", &v), STATUS_SUCCESS);
        EXPECT_EQ(v.data, bytes({i}));
    }
    ASSERT_EQ(a->delete_key(ka), STATUS_SUCCESS);
    EXPECT_EQ(b->query_value(kb, u"x", &v), STATUS_KEY_DELETED);
}

TEST_F(FileStoreTest, ChangesSurviveReopeningAndVolatileOnesABoot) {
    {
        auto s = Store::open_file(path_);
        KeyId k, vk;
        CreateOptions o;
        ASSERT_EQ(s->create(s->root(), u"MACHINE\\SOFTWARE\\Kept", o, &k, nullptr), STATUS_SUCCESS);
        o.is_volatile = true;
        ASSERT_EQ(s->create(k, u"Volatile", o, &vk, nullptr), STATUS_SUCCESS);
        ULONG d = 7;
        ASSERT_EQ(s->set_value(k, u"d", REG_DWORD, &d, 4), STATUS_SUCCESS);
    }
    auto s = Store::open_file(path_);
    KeyId k;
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
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
    } cases[] = {
        {"not a database",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << std::string(8192, 'x'); }},
        {"truncated",
         [](const std::filesystem::path& p) {
             {
                 auto s = Store::open_file(p);
                 KeyId k;
                 CreateOptions o;
                 o.create_intermediate = true;
                 for (int i = 0; i < 200; ++i)
                     s->create(s->root(), u"MACHINE\\SOFTWARE\\K" + base::to_u16(std::to_string(i)), o, &k, nullptr);
                 s->flush();
             }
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
             f << std::string(std::filesystem::file_size(p) - 4096, '\x7f');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        c.damage(path_);
        try {
            Store::open_file(path_);
            ADD_FAILURE() << "opened a damaged database";
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.status(), STATUS_REGISTRY_CORRUPT);
            EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos) << e.what();
        }
    }
    // Through the current store: a status, and the reason for it.
    setenv("ZX8_MACHINE", dir_.c_str(), 1);
    set_current(nullptr);
    std::shared_ptr<Store> s;
    EXPECT_EQ(acquire_current(&s), STATUS_REGISTRY_CORRUPT);
    EXPECT_NE(last_open_error().find("registry.db"), std::string::npos);
    unsetenv("ZX8_MACHINE");
}

}  // namespace
}  // namespace machine::registry
