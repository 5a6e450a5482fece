// The kernel-level test machine: its report catches what a test left, a
// store given to it outlives it, and the registry reads tell a missing
// key or value, a wrong type and a text's end apart.
#include <gtest/gtest.h>

#include "kernel/ex.h"
#include "kernel/pool_control.h"
#include "machine/registry.h"
#include "testmachine/kernel.h"

namespace {

namespace kreg = testmachine::kreg;

constexpr char16_t kKey[] = u"\\Registry\\Machine\\Software\\KernelFixtureTest";

void WriteValue(const char16_t* name, ULONG type, const void* data, ULONG size) {
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, name, type, const_cast<void*>(data), size),
              STATUS_SUCCESS);
}

TEST(TestMachineKernel, ShutdownReportsWhatWasLeftOnceAndForAll) {
    testmachine::Kernel k;
    EXPECT_TRUE(kernel::booted());
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kernel::pool_tag("LEAK"));
    ASSERT_NE(p, nullptr);
    const std::string report = k.shutdown_text();
    EXPECT_NE(report.find("LEAK"), std::string::npos) << report;
    EXPECT_FALSE(kernel::booted());
    EXPECT_TRUE(k.down());
    // A second call ends nothing again and reports the same.
    EXPECT_EQ(k.shutdown_text(), report);
    EXPECT_EQ(k.shutdown().leaked_allocations, 1u);
}

TEST(TestMachineKernel, AGivenStoreOutlivesTheMachine) {
    auto store = machine::registry::Store::open_memory();
    {
        testmachine::Kernel k(store);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_SUCCESS);
        const ULONG v = 7;
        WriteValue(u"Kept", REG_DWORD, &v, sizeof v);
        EXPECT_EQ(k.shutdown_text(), "");
    }
    testmachine::Kernel again(store);
    EXPECT_EQ(kreg::dword(kKey, u"Kept"), 7u);
    EXPECT_EQ(again.shutdown_text(), "");
    // A machine of its own starts empty.
    testmachine::Kernel fresh;
    EXPECT_FALSE(kreg::exists(kKey));
}

TEST(TestMachineKernel, RegistryReadsTellMissingWrongTypeAndTextEnd) {
    testmachine::Kernel k;
    EXPECT_FALSE(kreg::exists(kKey));
    EXPECT_EQ(kreg::open(kKey), nullptr);
    EXPECT_FALSE(kreg::value(kKey, u"None"));
    EXPECT_TRUE(kreg::value_names(kKey).empty());

    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_SUCCESS);
    const ULONG dw = 0x11223344;
    WriteValue(u"Zeta", REG_DWORD, &dw, sizeof dw);
    WriteValue(u"Bin4", REG_BINARY, &dw, sizeof dw);
    const char16_t text[] = u"ab\0cd";
    WriteValue(u"Alpha", REG_SZ, text, sizeof text);

    EXPECT_EQ(kreg::dword(kKey, u"Zeta"), 0x11223344u);
    EXPECT_FALSE(kreg::dword(kKey, u"Bin4"));   // four bytes, but not a DWORD
    EXPECT_FALSE(kreg::dword(kKey, u"Alpha"));
    EXPECT_FALSE(kreg::dword(kKey, u"None"));
    const auto bin = kreg::value(kKey, u"Bin4");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(bin->data, (std::vector<UCHAR>{0x44, 0x33, 0x22, 0x11}));

    HANDLE key = kreg::open(kKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(kreg::text(key, u"Alpha"), u"ab");
    EXPECT_EQ(kreg::text(key, u"None"), u"");
    ZwClose(key);
    // In the order first written, not sorted.
    EXPECT_EQ(kreg::value_names(kKey), (std::vector<std::u16string>{u"Zeta", u"Bin4", u"Alpha"}));
    EXPECT_EQ(k.shutdown_text(), "");
}

}  // namespace
