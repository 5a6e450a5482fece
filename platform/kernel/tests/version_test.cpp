/*
 * Checks the kernel's version queries on a machine with default settings and on one whose
 * description sets Windows 6.1 build 7601. Each half builds its ScopedMachine before it asks,
 * since the answers must be that machine's own.
 */
#include "kernel/version.h"
#include "kernel_fixture.h"

namespace {

TEST(Version, DefaultsAndDescription) {
    {
        // The inner block ends this machine's lifetime before the second one is built.
        kernel::ScopedMachine m;
        RTL_OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
        ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)), STATUS_SUCCESS);
        EXPECT_EQ(v.dwMajorVersion, 10u);
        EXPECT_EQ(v.dwMinorVersion, 0u);
        EXPECT_EQ(v.dwBuildNumber, 19045u);
        EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
        EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
        EXPECT_EQ(v.wSuiteMask, VER_SUITE_SINGLEUSERTS);
        EXPECT_EQ(v.szCSDVersion[0], 0);
        RTL_OSVERSIONINFOW bad{};
        // 100 is the size of neither version structure, so the call must refuse it.
        bad.dwOSVersionInfoSize = 100;
        EXPECT_EQ(RtlGetVersion(&bad), STATUS_INVALID_PARAMETER);
        ULONG major = 0, minor = 9, build = 0;
        EXPECT_FALSE(PsGetVersion(&major, &minor, &build, nullptr));
        // 10 * 100000 + 0 * 1000 + 19045 = 1019045; minor starts at 9, so leaving it unwritten
        // would give 1028045.
        EXPECT_EQ(major * 100000 + minor * 1000 + build, 1019045u);
        struct Ddi {
            ULONG version;
            bool available;
        };
        // VB and VB + 1 pin the edge: the running version counts as available, the next value does
        // not.
        for (const Ddi& c : {Ddi{NTDDI_WIN7, true}, Ddi{NTDDI_WIN10_RS5, true}, Ddi{NTDDI_WIN10_VB, true},
                             Ddi{NTDDI_WIN10_VB + 1, false}, Ddi{NTDDI_WIN10_CO, false}})
            EXPECT_EQ(RtlIsNtDdiVersionAvailable(c.version) != 0, c.available) << std::hex << c.version;
    }
    kernel::BootOptions o;
    o.description = machine::Description::parse(
        "[windows]\nmajor = 6\nminor = 1\nbuild = 7601\nservice_pack_major = 1\ncsd_version = \"Service Pack 1\"\n");
    kernel::ScopedMachine m(o);
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(RtlGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.dwBuildNumber, 7601u);
    EXPECT_EQ(std::u16string(v.szCSDVersion), u"Service Pack 1");
    WCHAR buf[32];
    // Lengths are bytes: 14 characters come back as Length 28, hence the halving below.
    UNICODE_STRING csd{0, sizeof buf, buf};
    PsGetVersion(nullptr, nullptr, nullptr, &csd);
    EXPECT_EQ(std::u16string(csd.Buffer, csd.Length / 2), u"Service Pack 1");
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(0x06010100));   // Windows 7 SP1
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
}

}  // namespace
