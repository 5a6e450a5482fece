// The pnputil layer through the real command interpreter and the real
// pnputil, on a driver store prepared in the test's machine root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/registry.h"
#include "setup/DrvInfo.h"
#include "setup/PnpUtilIfc.h"
#include "shared/Tools.h"
#include "store/driver_store.h"
#include "base/build_paths.h"

namespace {

namespace fs = std::filesystem;
namespace reg = machine::registry;

// Directories fixed at build time, held as wide text because the INF paths made from them go into
// pnputil command lines.
const std::wstring kPackage = base::to_wide(std::string(base::build_path("SETUP_PACKAGE_DIR")));
const std::wstring kData = base::to_wide(std::string(base::build_path("SETUP_TEST_DATA")));

// Cards and devices of the prepared machine.
const std::u16string kZx8 = u"PCI\\VEN_1591&DEV_4780&SUBSYS_00001591&REV_02\\3&2411e6fe&0&00";
// Matches no prepared driver: Expected() gives it an empty INF name, an empty version and no
// driver list, so the parser has to cope with such a block between two full ones.
const std::u16string kBare = u"PCI\\VEN_1591&DEV_4781&SUBSYS_00001591&REV_01\\3&2411e6fe&0&18";
const std::u16string kDidi = u"PCI\\VEN_1591&DEV_4982&SUBSYS_00001591&REV_02\\3&2411e6fe&0&08";
// Put into the store with present = false, yet it keeps its driver.
const std::u16string kGone = u"PCI\\VEN_1591&DEV_4980&SUBSYS_00001591&REV_04\\3&2411e6fe&0&10";
const std::u16string kForeign = u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256\\4&1a2b3c4d&0&0001";

// A driver entry reduced to plain strings; the defaulted comparison lets whole lists be compared
// in one expectation.
struct Drv {
    std::wstring oem, device_id;
    bool operator==(const Drv&) const = default;
};
// A device with its drivers, copied out of the parsed objects so that a table can be written down
// as literals and compared by value.
struct Row {
    std::wstring id;
    bool connected;
    std::wstring oem, version;
    std::vector<Drv> drivers;
    bool operator==(const Row&) const = default;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Row. A
// failed comparison then shows readable rows instead of raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << base::to_utf8(r.id) << (r.connected ? " connected " : " disconnected ") << base::to_utf8(r.oem) << " '"
        << base::to_utf8(r.version) << "'";
    for (const auto& d : r.drivers) *os << " [" << base::to_utf8(d.oem) << " " << base::to_utf8(d.device_id) << "]";
}

// Flattens the parsed list in its own order. Order is therefore part of every comparison with
// Expected().
std::vector<Row> Table(const TInstanceList& list) {
    std::vector<Row> out;
    for (const auto& i : list) {
        Row r{i->InstanceID(), i->Connected(), i->OemInf(), i->Version(), {}};
        for (const auto& d : i->Drivers()) {
            // Each driver must point back to the very instance that lists it, which the copied
            // strings alone would not show.
            EXPECT_EQ(d->Instance(), i.get());
            r.drivers.push_back({d->OemInf(), d->DeviceId()});
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::wstring W(const std::u16string& s) { return base::to_wide(s); }

class PnpStore : public ::testing::Test {
protected:
    // The folder has to exist before the registry file is opened in it, and the driver store is
    // built on that same registry and root. The fixture starts as build 19045; a test may switch
    // later.
    void SetUp() override {
        root = base::machine_root();
        fs::create_directories(root);
        registry = reg::Store::open_file(root / "registry.db");
        reg::set_current(registry);
        ds = std::make_unique<store::DriverStore>(registry, root);
        Windows(19045);
    }
    void TearDown() override {
        // PnpWinVersion is global, so the value set by Windows() must not stay behind for the
        // tests that follow.
        PnpWinVersion = -1;
        reg::set_current(nullptr);
    }

    // The machine's Windows build, for pnputil and for the parser.
    void Windows(unsigned build) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a later pnputil run. The build and the parser's version change together: 19045
        // gives 16, 22631 gives 17, and the limit is 22000.
        std::ofstream(root / "machine.ini") << "[windows]\nbuild = " << build << "\n";
        PnpWinVersion = build >= 22000 ? 17 : 16;
    }

    // Stages an INF through pnputil; its published name.
    std::u16string Add(const std::wstring& inf) {
        TPnpUtil pnp(nullptr);
        EXPECT_EQ(pnp.Exec(L"/add-driver " + QuoteArg(inf)), 0);
        // The name is what follows the last blank: "Published Name:     oem3.inf" gives
        // "oem3.inf".
        for (const auto& l : pnp.StdOut())
            if (l.starts_with(L"Published Name:")) return base::to_u16(l.substr(l.rfind(L' ') + 1));
        ADD_FAILURE() << "no published name";
        return {};
    }

    // Stores the device, then binds the named package by looking it up among those that match the
    // device's ids. The package must therefore be in the store already. An empty driver name
    // leaves the device without one.
    void Device(const std::u16string& id, std::vector<std::u16string> ids, bool present, const std::u16string& driver,
                const std::u16string& cls = store::kMediaClass) {
        store::Instance i;
        i.id = id;
        i.hardware_ids = std::move(ids);
        i.present = present;
        i.class_guid = cls;
        i.description = u"Device";
        ASSERT_TRUE(NT_SUCCESS(ds->put_instance(i)));
        if (driver.empty()) return;
        for (const auto& m : ds->matching(i)) {
            if (m.package.published == driver) {
                ASSERT_TRUE(NT_SUCCESS(ds->set_driver(i, m, nullptr)));
            }
        }
        // The loop passes silently when no matching package has the wanted name; this check turns
        // that into a failure.
        ASSERT_EQ(ds->instance(id)->driver, driver);
    }

    // Two cards on the shared base package with the extension, one that left
    // the bus, one without a driver between them, and a foreign device on a
    // driver that comes with Windows.
    void PrepareMachine() {
        // The published names are kept as pnputil gives them, and Expected() builds its rows from
        // them, so no test depends on particular oem numbers.
        base = Add(kPackage + L"/tavrinzx8.inf");
        old = Add(kData + L"/store/tavrinzx8_old.inf");
        ext = Add(kPackage + L"/tavrinzx8_ext.inf");
        store::Package inbox;
        inbox.original = u"kestrel.inf";
        inbox.provider = u"Kestrel";
        inbox.class_name = u"MEDIA";
        inbox.class_guid = store::kMediaClass;
        inbox.version = u"06/21/2006 10.0.19041.1";
        inbox.hardware_ids = {u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256"};
        // Has to come before Device(kForeign, ...), which finds its driver only among packages
        // already stored. This one goes by its original file name, without an oem name.
        ASSERT_TRUE(NT_SUCCESS(ds->add_inbox(inbox)));
        Device(kZx8, store::pci_hardware_ids(kZx8), true, base);
        Device(kBare, store::pci_hardware_ids(kBare), true, u"");
        Device(kDidi, store::pci_hardware_ids(kDidi), true, base);
        Device(kGone, store::pci_hardware_ids(kGone), false, base);
        Device(kForeign, {u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256"}, true, u"kestrel.inf");
    }

    // The present devices come first in ascending id, the absent one last, although DEV_4980 sorts
    // before DEV_4982. In each driver list the installed package stands first. The old package
    // appears only for DEV_4780, so that card has three entries and the other two have two.
    std::vector<Row> Expected() const {
        const std::wstring b = W(base), o = W(old), e = W(ext), v = L"06/21/2024 4.5.4.0";
        return {
            {W(kForeign), true, L"kestrel.inf", L"06/21/2006 10.0.19041.1",
             {{L"kestrel.inf", L"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256"}}},
            {W(kZx8), true, b, v,
             {{b, L"PCI\\VEN_1591&DEV_4780"}, {o, L"PCI\\VEN_1591&DEV_4780"}, {e, L"PCI\\VEN_1591&DEV_4780"}}},
            {W(kBare), true, L"", L"", {}},
            {W(kDidi), true, b, v, {{b, L"PCI\\VEN_1591&DEV_4982"}, {e, L"PCI\\VEN_1591&DEV_4982"}}},
            {W(kGone), false, b, v, {{b, L"PCI\\VEN_1591&DEV_4980"}, {e, L"PCI\\VEN_1591&DEV_4980"}}},
        };
    }

    fs::path root;
    std::shared_ptr<reg::Store> registry;
    std::unique_ptr<store::DriverStore> ds;
    std::u16string base, old, ext;
};

TEST_F(PnpStore, DeviceListsOfWindows10And11ParseToTheSameTable) {
    PrepareMachine();
    // One build from each side of the 22000 limit. Only machine.ini and PnpWinVersion change
    // between the rounds; the devices stay, so both must give the same table.
    for (unsigned build : {19045u, 22631u}) {
        SCOPED_TRACE(build);
        Windows(build);
        TStringListLog log;
        const TInstanceList list = EnumDevices(kMediaClassGuid, &log);
        EXPECT_EQ(Table(list), Expected());
        // The published base package is named from its INF, the inbox one by its file.
        EXPECT_EQ(list[1]->DriverName(), L"Dravik Tavrin PCIe Audio, Version: 06/21/2024 4.5.4.0");
        // Index 0 is the foreign device and index 1 the ZX8 card, as in Expected().
        EXPECT_EQ(list[0]->DriverName(), L"kestrel.inf");
        EXPECT_EQ(list[1]->SetupClassName(), L"Media");
        // Entry 2 is the extension package: its class differs from that of the device it serves.
        EXPECT_EQ(list[1]->Drivers()[2]->SetupClassName(), L"Extension");
        EXPECT_EQ(list[1]->Drivers()[0]->Manufacturer(), L"Dravik");
        EXPECT_NE(list[1]->Products().find(L"Tavrin ZX8"), std::wstring::npos);
    }
}

TEST_F(PnpStore, AClassWithoutDevicesIsAnEmptyList) {
    PrepareMachine();
    // PrepareMachine() leaves every device in the default media class, so nothing is found here.
    // The call also runs without a log.
    EXPECT_TRUE(EnumDevices(kSoftwareComponentClassGuid, nullptr).empty());
}

TEST_F(PnpStore, FilteringAndCollectingTheProductsPackages) {
    PrepareMachine();
    TInstanceList list = EnumDevices(kMediaClassGuid, nullptr);
    // A lower-case id, an empty one and an upper-case one; DEV_4982 is left out, so kDidi must go
    // although it shares the base package.
    rtl::TStringList ids{L"pci\\ven_1591&dev_4780", L"", L"PCI\\VEN_1591&DEV_4980"};
    FilterByIds(list, ids);
    EXPECT_EQ(ids[0], L"PCI\\VEN_1591&DEV_4780");  // upper-cased in place
    std::vector<std::wstring> kept;
    for (const auto& i : list) kept.push_back(i->InstanceID());
    EXPECT_EQ(kept, (std::vector<std::wstring>{W(kZx8), W(kGone)}));  // the empty id matched nothing

    const TDriverList drivers = CollectDrivers(list);
    std::vector<std::wstring> oems;
    for (const auto& d : drivers) oems.push_back(d->OemInf());
    // The kept devices list base, old, ext and base, ext: five entries become three, each package
    // once, in the order first met.
    EXPECT_EQ(oems, (std::vector<std::wstring>{W(base), W(old), W(ext)}));
    EXPECT_EQ(drivers[0]->Instance()->InstanceID(), W(kZx8));  // the first device that has it
    EXPECT_EQ(drivers[0]->DeviceId(), L"PCI\\VEN_1591&DEV_4780");

    TInstanceList none = EnumDevices(kMediaClassGuid, nullptr);
    // An empty id must not count as a prefix of everything; it removes all devices.
    FilterById(none, L"");
    EXPECT_TRUE(none.empty());
}

// Exit codes of the real pnputil, each with its result or exception and log.
TEST_F(PnpStore, ExitCodesBecomeResultsOrExceptions) {
    PrepareMachine();
    struct Case {
        std::wstring params;
        int code;  // expected result; > 0 and != 3010: the exception's code
    } cases[] = {
        {L"/enum-drivers", 0},
        {L"/add-driver " + QuoteArg(kData + L"/store/missing.inf"), 2},
        {L"/delete-driver " + W(base), 170},  // in use without /uninstall
        {L"/delete-driver oem77.inf", 2},
        {L"/delete-driver ..\\\\x.inf", 87},
        {L"/remove-device " + QuoteArg(L"PCI\\VEN_1591&DEV_4780\\nothing"), 1168},
        {L"/remove-device " + QuoteArg(L"PCI\\\" /subtree \"x\\y"), 87},
        {L"/no-such-switch", 87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        TStringListLog log;
        TPnpUtil pnp(&log);
        // Creating the object may already have logged lines, so this marks where those of Exec
        // begin.
        const int before = log.Count();
        if (c.code == 0) {
            EXPECT_EQ(pnp.Exec(c.params), 0);
        } else {
            try {
                pnp.Exec(c.params);
                // Reached only when Exec returns although an error code was expected.
                ADD_FAILURE() << "no exception";
            } catch (const ESystem& e) {
                EXPECT_EQ(e.Error, static_cast<DWORD>(c.code));
                EXPECT_EQ(e.Message(), rtl::Format(L"ERROR %d from PnpUtil. ", c.code) + SysErrorText(c.code));
            }
        }
        ASSERT_GT(log.Count(), before);
        // The time stamp with its blank takes 22 characters, as in "20240621.09:59:58:250 ". The
        // command line must follow at once, without indentation, and be the first thing Exec logs.
        EXPECT_EQ(log.Lines()[static_cast<size_t>(before)].substr(22), L"pnputil " + c.params);
    }
    // Nothing was changed by the failures.
    EXPECT_TRUE(ds->package(base));
    EXPECT_TRUE(ds->instance(kZx8));
}

TEST(PnpUtil, AnInterpreterThatDoesNotStartIsAnError) {
    const wchar_t* name = L"ComSpec";
    const std::u16string n = base::to_u16(std::wstring(name));
    // With no buffer the call returns the size including the final null, or 0 when the variable is
    // not set.
    DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    std::u16string old(size, u'\0');
    GetEnvironmentVariableW(n.c_str(), old.data(), size);
    SetEnvironmentVariableW(n.c_str(), u"/nonexistent/cmd");
    TStringListLog log;
    try {
        TPnpUtil pnp(&log);
        ADD_FAILURE() << "created";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), L"Create Command Interface FAILED.");
    }
    // A size of 0 means there was no variable before; passing null removes it again instead of
    // leaving an empty one.
    SetEnvironmentVariableW(n.c_str(), size ? old.c_str() : nullptr);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_TRUE(log.Lines().back().ends_with(L"Create Command Interface ... FAILED.")) << base::to_utf8(log.Lines().back());
    // The step opened in the log must be closed even though the constructor ends with an
    // exception; otherwise later lines would stay indented.
    EXPECT_EQ(log.Depth(), 0);
}

TEST(PnpUtil, ArgumentsAreQuotedSoThatTheyStayOneArgument) {
    EXPECT_EQ(QuoteArg(L"PCI\\VEN_1&DEV_2\\3&4"), L"\"PCI\\VEN_1&DEV_2\\3&4\"");
    // A quote inside the argument is doubled, so it does not end the quoted part.
    EXPECT_EQ(QuoteArg(L"a\"b"), L"\"a\"\"b\"");
    // A final backslash is doubled, because a single one before the closing quote would be read as
    // escaping it.
    EXPECT_EQ(QuoteArg(L"C:\\dir\\"), L"\"C:\\dir\\\\\"");
    // These are refused, not quoted: the interpreter expands %NAME% even between quotes, and a
    // line break would end the command.
    for (const std::wstring& bad : {std::wstring(L""), std::wstring(L"%PATH%"), std::wstring(L"a\r\nb")})
        EXPECT_THROW(QuoteArg(bad), Exception);
}

}  // namespace
