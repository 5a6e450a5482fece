// The driver loader: an install writes the service and its device ids, a
// device that was present without a driver gets it, the next boot binds
// from the registry alone; bad packages are refused with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/machine_root.h"
#include "kernel/io.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "simcard/card.h"
#include "simhost/host.h"
#include "simhost/loader.h"

namespace {

namespace reg = machine::registry;

// A function driver that attaches to its device and passes PnP requests down.
struct Toy {
    // Static, so it outlives each host: SetUp zeroes it, and the first test zeroes it again
    // between its two boots to tell a driver that is registered from one that is loaded.
    static inline int entries = 0;
    struct Ext {
        PDEVICE_OBJECT lower;
    };
    static NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
        auto* ext = static_cast<Ext*>(fdo->DeviceExtension);
        // The minor code is copied out first because the IRP may be completed, and its stack
        // location gone, by the time IoCallDriver returns.
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The lower driver reuses this stack location. No completion routine is set, so its status
        // can be returned as it comes.
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS st = IoCallDriver(ext->lower, irp);
        // Removal goes down the stack first, and only then is this device taken off it. The
        // extension lives inside fdo, so ext->lower must be read before IoDeleteDevice.
        if (minor == IRP_MN_REMOVE_DEVICE) {
            IoDetachDevice(ext->lower);
            IoDeleteDevice(fdo);
        }
        return st;
    }
    static NTSTATUS AddDevice(PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT fdo;
        NTSTATUS st = IoCreateDevice(d, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
        if (!NT_SUCCESS(st)) return st;
        static_cast<Ext*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        // A driver must clear this flag itself on devices it creates in AddDevice; while it is
        // set, the I/O manager lets nothing open or attach to the device.
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }
    static void Unload(PDRIVER_OBJECT) {}
    // Fills in the driver object and creates no device, so entries counts loads of the driver,
    // while AddDevice runs once for a device.
    static NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING) {
        ++entries;
        d->DriverExtension->AddDevice = AddDevice;
        d->MajorFunction[IRP_MJ_PNP] = Pnp;
        d->DriverUnload = Unload;
        return STATUS_SUCCESS;
    }
};

// The path ends in Toy.sys while SetUp registers the module as toy.sys, so these tests also need
// the module to be found without regard to case.
const sim::DriverPackage kToy{u"toy", u"\\SystemRoot\\System32\\drivers\\Toy.sys",
                              {u"PCI\\VEN_1591&DEV_4780", u"PCI\\VEN_1591&DEV_4980"}};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::register_builtin_module(u"toy.sys", Toy::Entry);
        // A root named after the test keeps one test's registry from reaching another; removing it
        // first clears what an aborted run left behind.
        root_ = base::machine_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root_);
        Toy::entries = 0;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Boots on the same root_ each time, so a second call in a test meets the registry the first
    // host left. The tests destroy the earlier host before they boot the next.
    std::unique_ptr<sim::Host> boot() {
        sim::HostOptions o;
        o.root = root_;
        o.clock = machine::ClockMode::virtual_time;
        o.bug_check = kernel::BugCheckMode::raise;
        return std::make_unique<sim::Host>(std::move(o));
    }
    static kernel::pnp::DeviceState slot_state(unsigned slot) {
        for (const auto& s : kernel::pci::slots())
            if (s.slot == slot) return kernel::pnp::device(s.pdo).state;
        // A slot that is not listed also reads as removed, so this result does not tell an empty
        // slot from a device that went away.
        return kernel::pnp::DeviceState::removed;
    }
    static void plug(unsigned slot, uint16_t device) {
        // A failed ASSERT in a helper leaves the helper alone; the calling test runs on and fails
        // again at its state check.
        ASSERT_EQ(kernel::pci::plug(slot, std::make_shared<simcard::Card>(simcard::CardConfig::for_model(device))),
                  STATUS_SUCCESS);
    }
    // Gives "?" for a missing key or value, which keeps it apart from a value that is present but
    // empty.
    static std::u16string text(reg::Store& s, std::u16string_view path, std::u16string_view name) {
        reg::KeyId key;
        reg::Value v;
        if (!NT_SUCCESS(s.open(s.root(), path, &key)) || !NT_SUCCESS(s.query_value(key, name, &v))) return u"?";
        // Registry strings are UTF-16 bytes that may carry a terminator: "toy" stored in 8 bytes
        // gives 4 units, and 3 once the trailing null is trimmed.
        std::u16string t(v.data.size() / 2, u'\0');
        std::memcpy(t.data(), v.data.data(), t.size() * 2);
        while (!t.empty() && t.back() == u'\0') t.pop_back();
        return t;
    }
    static bool exists(reg::Store& s, std::u16string_view path) {
        reg::KeyId key;
        return NT_SUCCESS(s.open(s.root(), path, &key));
    }

    std::filesystem::path root_;
};

TEST_F(LoaderTest, AnInstallBindsPresentDevicesAndTheNextBootBindsFromTheRegistry) {
    {
        auto host = boot();
        plug(0, 0x4780);
        plug(1, 0x8320);  // no package names it
        EXPECT_EQ(slot_state(0), kernel::pnp::DeviceState::no_driver);

        std::string error;
        ASSERT_EQ(host->loader().install(kToy, &error), STATUS_SUCCESS) << error;
        // One device binds: slot 0 carries an id of kToy, while slot 1 stays without a driver. The
        // install had to come first, since the binding looks for a package that names the device.
        EXPECT_EQ(host->loader().bind_present_devices(), 1u);
        EXPECT_EQ(slot_state(0), kernel::pnp::DeviceState::started);
        EXPECT_EQ(slot_state(1), kernel::pnp::DeviceState::no_driver);
        EXPECT_EQ(Toy::entries, 1);

        auto& s = *reg::current();
        const std::u16string service = u"Machine\\System\\CurrentControlSet\\Services\\toy";
        EXPECT_EQ(text(s, service, u"ImagePath"), kToy.image_path);
        EXPECT_EQ(text(s, u"Machine\\System\\DriverDatabase\\DeviceIds\\PCI\\VEN_1591&DEV_4980", u"Service"), u"toy");
        // The service was installed as "toy" and is asked for as "TOY": service names compare
        // without case, and the ids come back in the package's order and spelling.
        EXPECT_EQ(host->loader().hardware_ids(u"TOY"), kToy.hardware_ids);
    }
    {
        // A demand-start driver: registered at boot, loaded when its device arrives.
        Toy::entries = 0;
        auto host = boot();
        ASSERT_EQ(host->loads().size(), 1u);
        EXPECT_EQ(host->loads()[0].status, STATUS_SUCCESS);
        EXPECT_EQ(host->loads()[0].source, "built-in Toy.sys");
        const auto loaded = kernel::io::loaded_drivers();
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), u"toy"), 0);
        EXPECT_EQ(Toy::entries, 0);
        // Uses the package's second id, with no install or bind call in this boot, so the match
        // can come only from what the first boot wrote. The arrival itself loads the driver and
        // takes entries from 0 to 1.
        plug(3, 0x4980);
        EXPECT_EQ(slot_state(3), kernel::pnp::DeviceState::started);
        EXPECT_EQ(Toy::entries, 1);

        ASSERT_EQ(host->loader().uninstall(u"toy"), STATUS_SUCCESS);
        auto& s = *reg::current();
        EXPECT_FALSE(exists(s, u"Machine\\System\\CurrentControlSet\\Services\\toy"));
        EXPECT_FALSE(exists(s, u"Machine\\System\\DriverDatabase\\DeviceIds\\PCI"));  // pruned
        EXPECT_EQ(host->loader().uninstall(u"toy"), STATUS_OBJECT_NAME_NOT_FOUND);
        // A fresh slot, because slot 3 still holds its card. With the ids gone from the registry,
        // a model that bound before the uninstall now finds no driver.
        plug(4, 0x4780);
        EXPECT_EQ(slot_state(4), kernel::pnp::DeviceState::no_driver);
    }
}

TEST_F(LoaderTest, ALaterPackageTakesOverAnIdAndAnUninstallKeepsTheOthersIds) {
    auto host = boot();
    ASSERT_EQ(host->loader().install(kToy), STATUS_SUCCESS);
    // Names kToy's second id in lower case. The id moves to this package despite the spelling,
    // which leaves "toy" with DEV_4780 alone.
    sim::DriverPackage other{u"other", u"toy.sys", {u"pci\\ven_1591&dev_4980"}};
    ASSERT_EQ(host->loader().install(other), STATUS_SUCCESS);
    EXPECT_EQ(host->loader().hardware_ids(u"toy"), std::vector<std::u16string>{u"PCI\\VEN_1591&DEV_4780"});
    EXPECT_EQ(host->loader().hardware_ids(u"other").size(), 1u);
    ASSERT_EQ(host->loader().uninstall(u"toy"), STATUS_SUCCESS);
    EXPECT_EQ(host->loader().hardware_ids(u"other").size(), 1u);
    // DEV_4980 was in the package just uninstalled, but its entry belongs to "other" by now. If
    // the uninstall had erased ids by the package's original list, this card would stay without a
    // driver.
    plug(0, 0x4980);
    EXPECT_EQ(slot_state(0), kernel::pnp::DeviceState::started);
}

TEST_F(LoaderTest, BadPackagesAreRefusedWithNothingWritten) {
    struct Case {
        sim::DriverPackage package;
        NTSTATUS status;
        const char* error;  // the start of the message
    };
    // The hardware id cases cover an empty part between two backslashes and a leading backslash.
    // Start type 5 is one past the highest Windows defines, 4 (disabled). The last package is well
    // formed and fails only because its image is missing.
    const Case cases[] = {
        {{u"", u"toy.sys", {u"PCI\\VEN_1"}}, STATUS_INVALID_PARAMETER, "bad service name"},
        {{u"a\\b", u"toy.sys", {u"PCI\\VEN_1"}}, STATUS_INVALID_PARAMETER, "bad service name"},
        {{u"bad", u"toy.sys", {}}, STATUS_INVALID_PARAMETER, "no hardware ids"},
        {{u"bad", u"toy.sys", {u"PCI\\\\VEN_1"}}, STATUS_INVALID_PARAMETER, "bad hardware id 'PCI\\\\VEN_1'"},
        {{u"bad", u"toy.sys", {u"\\PCI"}}, STATUS_INVALID_PARAMETER, "bad hardware id"},
        {{u"bad", u"toy.sys", {u"PCI\\VEN_1"}, 5}, STATUS_INVALID_PARAMETER, "bad start type"},
        {{u"bad", u"drivers\\missing.so", {u"PCI\\VEN_1"}}, STATUS_OBJECT_NAME_NOT_FOUND, ""},
    };
    auto host = boot();
    auto& s = *reg::current();
    // One host serves all the cases, so a key that a refused package left behind would also show
    // up in the cases after it.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(host->loader().install(c.package, &error), c.status) << error;
        // rfind from position 0 tests for a prefix; the empty text of the last case accepts
        // whatever message comes.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(exists(s, u"Machine\\System\\CurrentControlSet\\Services\\bad"));
        EXPECT_FALSE(exists(s, u"Machine\\System\\DriverDatabase"));
    }
}

TEST_F(LoaderTest, ImagePathsAreReadAsWindowsReadsThemOnTheMachinesDrives) {
    struct Case {
        const char16_t* image;
        std::string host;  // below the root, or absolute
    };
    // In order: the NT name of the Windows directory, the same as a variable in lower case, a
    // drive given by its NT path, a path relative to the Windows directory, and an absolute host
    // path taken as it is.
    const Case cases[] = {
        {u"\\SystemRoot\\System32\\drivers\\a.so", "drive_c/Windows/System32/drivers/a.so"},
        {u"%systemroot%\\b.so", "drive_c/Windows/b.so"},
        {u"\\??\\D:\\Drivers\\c.so", "drive_d/Drivers/c.so"},
        {u"System32\\drivers\\d.so", "drive_c/Windows/System32/drivers/d.so"},
        {u"/nonexistent/e.so", "/nonexistent/e.so"},
    };
    auto host = boot();
    for (const Case& c : cases) {
        std::string error;
        // None of these files exist, so the install fails, and its message begins with the host
        // path it tried. That is how the test sees the translation.
        EXPECT_EQ(host->loader().install({u"img", c.image, {u"PCI\\VEN_1"}}, &error), STATUS_OBJECT_NAME_NOT_FOUND);
        const std::string expected = c.host[0] == '/' ? c.host : (root_ / c.host).string();
        EXPECT_EQ(error.rfind(expected + ": ", 0), 0u) << error;
    }
}

TEST_F(LoaderTest, AServiceWhoseImageIsMissingIsReportedAndTheOthersLoad) {
    {
        auto host = boot();
        ASSERT_EQ(host->loader().install(kToy), STATUS_SUCCESS);
        // A boot-start service whose module is not there.
        reg::KeyId key;
        bool created;
        reg::CreateOptions o;
        auto& s = *reg::current();
        // Written straight to the registry, because install refuses a package whose image is
        // missing.
        ASSERT_EQ(s.create(s.root(), u"Machine\\System\\CurrentControlSet\\Services\\gone", o, &key, &created),
                  STATUS_SUCCESS);
        const DWORD one = 1;
        // No ImagePath is set, so the loader has to fall back on the service's name: "gone"
        // becomes System32\drivers\gone.sys in the source checked below.
        s.set_value(key, u"Type", REG_DWORD, &one, 4);
        s.set_value(key, u"Start", REG_DWORD, &one, 4);
    }
    auto host = boot();
    ASSERT_EQ(host->loads().size(), 2u);
    EXPECT_EQ(host->loads()[0].service, u"gone");
    EXPECT_EQ(host->loads()[0].status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(host->loads()[0].source, (root_ / "drive_c/Windows/System32/drivers/gone.sys").string());
    // 0xc0000034 is STATUS_OBJECT_NAME_NOT_FOUND, the status checked above, as the report prints
    // it.
    EXPECT_NE(host->state_report().find("gone (" + host->loads()[0].source + "): failed 0xc0000034"), std::string::npos)
        << host->state_report();
    plug(0, 0x4780);
    EXPECT_EQ(slot_state(0), kernel::pnp::DeviceState::started);
}

}  // namespace
