// A machine whose registry.db took damage: a value whose bytes changed on
// disk reads as a damaged database through the Win32 calls (ERROR_BADDB) and
// the kernel's (STATUS_REGISTRY_CORRUPT), never as success; an empty store
// is refused by the host, naming the file, and left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/machine_root.h"
#include "kernel/ob.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "simhost/host.h"
#include "win32/registry.h"

namespace {

constexpr char16_t kKey[] = u"SOFTWARE\\Tavrin\\Damage";
// Long and distinctive, so that a search of the raw database file finds this value's data. Its 33
// bytes fit every buffer used below, which rules out a "buffer too small" result in place of the
// damage.
const std::string kProbe = "probe-bytes-0123456789-abcdefghij";

class RegistryDamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base::machine_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::unique_ptr<sim::Host> boot() {
        sim::HostOptions o;
        o.root = root_;
        o.clock = machine::ClockMode::virtual_time;
        o.bug_check = kernel::BugCheckMode::raise;
        return std::make_unique<sim::Host>(std::move(o));
    }
    std::filesystem::path root_;
};

TEST_F(RegistryDamageTest, ADamagedValueReadsAsABadDatabaseThroughWin32AndTheKernel) {
    {
        // The inner scope ends this host before the file is read and rewritten, so the edit does
        // not race with an open store.
        auto host = boot();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Probe", 0, REG_BINARY, reinterpret_cast<const BYTE*>(kProbe.data()),
                                 static_cast<DWORD>(kProbe.size())),
                  ERROR_SUCCESS);
        const DWORD one = 1;
        // An undamaged neighbour in the same key, read back later to show that the damage stays
        // with the one value.
        ASSERT_EQ(RegSetValueExW(key, u"Sound", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // One byte of the probe's data changes on disk.
    const auto db = root_ / "registry.db";
    std::string bytes;
    {
        std::ifstream in(db, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = bytes.find(kProbe);
    ASSERT_NE(at, std::string::npos);
    // Offset 3 is the "b" of "probe", so the data becomes "proXe-bytes-..." at the same length and
    // nothing after it in the file moves.
    bytes[at + 3] = 'X';
    // The temporary stream closes at the end of the statement, which puts the bytes in the file
    // before the next boot opens it.
    std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;

    // The damaged database still boots and its key still opens; the error appears when the value
    // is read.
    auto host = boot();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE data[64];
    DWORD type = 0, size = sizeof data;
    EXPECT_EQ(RegQueryValueExW(key, u"Probe", nullptr, &type, data, &size), ERROR_BADDB);
    // The call takes the buffer's size in and writes a size back through the same variable, so it
    // is set anew before every query.
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExW(key, u"Probe", nullptr, &type, nullptr, &size), ERROR_BADDB);  // size only
    WCHAR name[32];
    DWORD chars = 32;
    size = sizeof data;
    // Expects Probe at index 0; were Sound listed first, this would succeed and the check would
    // fail. The kernel enumeration below relies on the same order.
    EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, &type, data, &size), ERROR_BADDB);
    DWORD sound = 0;
    size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"Sound", nullptr, &type, reinterpret_cast<BYTE*>(&sound), &size), ERROR_SUCCESS);
    EXPECT_EQ(sound, 1u);
    RegCloseKey(key);

    // The kernel's face.
    UNICODE_STRING path;
    // The same key as kKey under its native name: HKEY_LOCAL_MACHINE is \Registry\Machine to the
    // kernel.
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SOFTWARE\\Tavrin\\Damage");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE k = nullptr;
    ASSERT_EQ(ZwOpenKey(&k, KEY_READ, &oa), STATUS_SUCCESS);
    UNICODE_STRING probe;
    RtlInitUnicodeString(&probe, u"Probe");
    // Room for the fixed header, the name and the 33 data bytes in both information classes,
    // aligned for the structures written into it.
    alignas(8) UCHAR info[128];
    ULONG length = 0;
    EXPECT_EQ(ZwQueryValueKey(k, &probe, KeyValuePartialInformation, info, sizeof info, &length),
              STATUS_REGISTRY_CORRUPT);
    EXPECT_EQ(ZwEnumerateValueKey(k, 0, KeyValueFullInformation, info, sizeof info, &length),
              STATUS_REGISTRY_CORRUPT);
    ZwClose(k);
}

TEST_F(RegistryDamageTest, AnEmptyStoreIsRefusedNamingTheFileAndKeptAsItWas) {
    std::filesystem::create_directories(root_);
    // Opening the stream for output and dropping it at once creates the file with no bytes in it.
    std::ofstream(root_ / "registry.db", std::ios::binary);
    try {
        // The Host constructor is expected to throw, so the next line is reached only when the
        // empty store was accepted. An exception of another type passes this handler and fails the
        // test.
        boot();
        ADD_FAILURE() << "the machine booted on an empty registry";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "registry database '" + (root_ / "registry.db").string() +
                                             "' is empty (0 bytes); remove it to start with a new registry");
    }
    EXPECT_EQ(std::filesystem::file_size(root_ / "registry.db"), 0u);
    // The refusal has to come before the host writes its settings file, so a refused boot leaves
    // no half-made machine behind.
    EXPECT_FALSE(std::filesystem::exists(root_ / "machine.ini"));
}

}  // namespace
