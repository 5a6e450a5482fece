// The product's driver package on a running machine with two cards: added
// and installed with pnputil through the setup's pnputil layer, then
// removed again as the setup removes it, next to a foreign audio device
// that must stay as it is.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/simhost_process.h"
#include "base/machine_root.h"
#include "base/text.h"
#include "machine/registry.h"
#include "setup/DrvInfo.h"
#include "setup/PnpUtilIfc.h"
#include "simhost/loader.h"
#include "store/driver_store.h"
#include "win32/device.h"
#include "win32/handle.h"
#include "base/build_paths.h"

namespace {

namespace fs = std::filesystem;
namespace reg = machine::registry;

const std::wstring kPackage = base::to_wide(std::string(base::build_path("PACKAGE_DIR")));
constexpr char16_t kComponentId[] = u"SWC\\VEN_1591&GUID_{F54E9431-5371-4679-B641-549827230AB3}";
const std::u16string kForeign = u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256\\4&1a2b3c4d&0&0001";


bool KeyExists(reg::Store& s, std::u16string_view path) {
    reg::KeyId k;
    return NT_SUCCESS(s.open(s.root(), path, &k));
}

std::u16string Text(reg::Store& s, std::u16string_view path, std::u16string_view name) {
    reg::KeyId k;
    reg::Value v;
    if (!NT_SUCCESS(s.open(s.root(), path, &k)) || !NT_SUCCESS(s.query_value(k, name, &v))) return u"<none>";
    std::u16string t(v.data.size() / 2, u'\0');
    std::memcpy(t.data(), v.data.data(), t.size() * 2);
    while (!t.empty() && t.back() == u'\0') t.pop_back();
    return t;
}

// The cards whose start-up outcome the card driver recorded this boot.
std::set<std::u16string> DriverRecordedCards(reg::Store& s) {
    const std::u16string classes =
        u"Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\{77b07877-b274-4eb8-a50a-c65b89898459}";
    std::set<std::u16string> out;
    reg::KeyId base, child;
    if (!NT_SUCCESS(s.open(s.root(), classes, &base))) return out;
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(base, i, &child)); ++i) {
        reg::KeyInfo info;
        if (!NT_SUCCESS(s.query_key(child, &info))) continue;
        const std::u16string name =
            Text(s, classes + u"\\" + info.name + u"\\#{8AABA140-29B9-407a-B57B-E27237A831E4}\\Device Parameters\\State", u"DisplayName");
        if (name != u"<none>") out.insert(name);
    }
    return out;
}

bool Ours(const std::u16string& id) { return base::upcase(id).find(u"VEN_1591") != std::u16string::npos; }

TEST(PackageInstall, InstallsOnBothCardsAndIsRemovedLeavingAForeignDeviceAlone) {
    const fs::path root = base::machine_root();
    {
        Simhost first({"--print-state"});  // the first boot: the machine with its two cards
        ASSERT_EQ(first.wait(), 0) << first.output();
    }
    auto registry = reg::Store::open_file(root / "registry.db");
    reg::set_current(registry);
    auto& s = *registry;
    store::DriverStore ds(registry, root);
    // A machine without the product: the first boot's card driver goes.
    sim::DriverLoader(registry, root).uninstall(u"tavrinzx8");
    store::Package inbox;
    inbox.original = u"kestrel.inf";
    inbox.provider = u"Kestrel";
    inbox.class_name = u"MEDIA";
    inbox.class_guid = store::kMediaClass;
    inbox.version = u"06/21/2006 10.0.19041.1";
    inbox.hardware_ids = {u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256"};
    ASSERT_TRUE(NT_SUCCESS(ds.add_inbox(inbox)));
    store::Instance foreign;
    foreign.id = kForeign;
    foreign.hardware_ids = inbox.hardware_ids;
    foreign.class_guid = store::kMediaClass;
    ASSERT_TRUE(NT_SUCCESS(ds.put_instance(foreign)));
    ASSERT_TRUE(NT_SUCCESS(ds.set_driver(foreign, ds.matching(foreign).at(0), nullptr)));

    Simhost host({});
    ASSERT_TRUE(host.wait_for("simhost: serving")) << host.output();
    std::vector<store::Instance> cards;
    for (const auto& i : ds.instances())
        if (Ours(i.id)) cards.push_back(i);
    ASSERT_EQ(cards.size(), 2u);
    for (const auto& c : cards) {
        EXPECT_TRUE(c.present);
        EXPECT_EQ(c.driver, u"");
    }

    TStringListLog log;
    {
        TPnpUtil pnp(&log);
        for (const wchar_t* inf : {L"/tavrinzx8.inf", L"/tavrinzx8_ext.inf", L"/tavrinzx8_comp.inf"})
            ASSERT_EQ(pnp.Exec(L"/add-driver " + QuoteArg(kPackage + inf) + L" /install"), 0) << base::to_utf8(inf);
    }
    // Both cards were started by the card driver, bound now: the start-up
    // outcome it records in each card's volatile interface "State" key.
    EXPECT_EQ(DriverRecordedCards(s), (std::set<std::u16string>{u"Tavrin ZX8", u"Tavrin 8 DIDI"}));
    for (const auto& c : cards) {
        const auto now = ds.instance(c.id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->driver, u"oem0.inf");
        EXPECT_EQ(now->manufacturer, u"Dravik");
    }
    // The ASIO library and the service, as the extension registers them.
    EXPECT_EQ(Text(s, u"Machine\\Software\\ASIO\\Tavrin ZX8", u"CLSID"), u"{F54E9431-5371-4679-B641-549827230AB3}");
    EXPECT_EQ(Text(s, u"Machine\\Software\\Classes\\CLSID\\{F54E9431-5371-4679-B641-549827230AB3}\\InprocServer32", u""),
              u"C:\\Windows\\System32\\DVASIO11-64.dll");
    EXPECT_EQ(Text(s, u"Machine\\System\\CurrentControlSet\\Services\\tavrinzx8svc", u"ImagePath"),
              u"C:\\Windows\\System32\\tavrinzx8s.exe");
    // One software component per card, with the component package's values.
    size_t components = 0;
    for (const auto& i : ds.instances()) {
        if (i.class_guid != store::kSoftwareComponentClass) continue;
        ++components;
        EXPECT_EQ(i.driver, u"oem2.inf");
        const std::u16string key = store::DriverStore::driver_key_path(i);
        EXPECT_EQ(Text(s, key, u"MatchingDeviceId"), kComponentId);
        EXPECT_EQ(Text(s, key, u"ManagerApp"), u"C:\\Program Files\\Dravik\\TavrinZX8m.exe");
        EXPECT_EQ(Text(s, key, u"FW_4780"), u"C:\\Program Files\\Dravik\\Firmware\\tavrinzx8.dfw");
    }
    EXPECT_EQ(components, 2u);

    // What the setup removes: the product's devices with their children and
    // the published packages of them and of the software components.
    auto base = LoadInf(kPackage + L"/tavrinzx8.inf");
    ASSERT_TRUE(base);
    TInstanceList devices = EnumDevices(kMediaClassGuid, &log);
    rtl::TStringList ids = base->ProductIds();
    FilterByIds(devices, ids);
    ASSERT_EQ(devices.size(), 2u);
    const TDriverList drivers = CollectDrivers(devices);
    TInstanceList comps = EnumDevices(kSoftwareComponentClassGuid, &log);
    FilterById(comps, base->ID());
    ASSERT_EQ(comps.size(), 2u);
    const TDriverList compDrivers = CollectDrivers(comps);
    {
        TPnpUtil pnp(&log);
        for (const auto& d : devices) EXPECT_EQ(pnp.Exec(L"/remove-device " + QuoteArg(d->InstanceID()) + L" /subtree"), 0);
        for (const TDriverList* list : {&drivers, &compDrivers})
            for (const auto& d : *list) {
                if (d->OemInf().starts_with(L"oem")) {
                    EXPECT_EQ(pnp.Exec(L"/delete-driver " + d->OemInf() + L" /uninstall"), 0);
                }
            }
    }
    for (const auto& i : ds.instances()) EXPECT_FALSE(Ours(i.id) || i.class_guid == store::kSoftwareComponentClass) << base::to_utf8(i.id);
    EXPECT_EQ(ds.packages().size(), 1u);  // the foreign inbox package
    EXPECT_FALSE(KeyExists(s, u"Machine\\System\\CurrentControlSet\\Services\\tavrinzx8"));
    EXPECT_FALSE(KeyExists(s, u"Machine\\System\\CurrentControlSet\\Services\\tavrinzx8svc"));
    EXPECT_FALSE(KeyExists(s, u"Machine\\Software\\ASIO\\Tavrin ZX8"));
    EXPECT_FALSE(KeyExists(s, u"Machine\\Software\\Classes\\CLSID\\{F54E9431-5371-4679-B641-549827230AB3}"));
    EXPECT_FALSE(KeyExists(s, u"Machine\\System\\DriverDatabase\\DeviceIds\\PCI\\VEN_1591&DEV_4780"));
    const auto left = ds.instance(kForeign);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->driver, u"kestrel.inf");
    EXPECT_TRUE(ds.package(u"kestrel.inf"));
    EXPECT_FALSE(fs::exists(ds.inf_folder() / "oem0.inf"));
    EXPECT_EQ(host.stop(), 0) << host.output();
    reg::set_current(nullptr);
}

// A card whose device a program holds open cannot go now: pnputil answers
// 3010 and the setup's layer returns it with its two log lines.
TEST(PackageInstall, ACardInUseIsRemovedAtTheNextRestart) {
    {
        Simhost first({"--print-state"});
        ASSERT_EQ(first.wait(), 0) << first.output();
    }
    Simhost host({});
    ASSERT_TRUE(host.wait_for("simhost: serving")) << host.output();
    const std::u16string didi = u"PCI\\VEN_1591&DEV_4982&SUBSYS_00001591&REV_02\\3&2411e6fe&0&08";
    HANDLE h = CreateFileW(u"\\\\?\\PCI#VEN_1591&DEV_4982&SUBSYS_00001591&REV_02#3&2411e6fe&0&08#"
                           u"{77b07877-b274-4eb8-a50a-c65b89898459}\\{8AABA140-29B9-407a-B57B-E27237A831E4}",
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    TStringListLog log;
    {
        TPnpUtil pnp(&log);
        const std::wstring line = L"pnputil /remove-device " + QuoteArg(base::to_wide(didi));
        EXPECT_EQ(pnp.Exec(L"/remove-device " + QuoteArg(base::to_wide(didi))), 3010);
        const auto& lines = log.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2].substr(22), line + L" WARNING: REBOOT required. ");
        EXPECT_EQ(lines.back().substr(22), std::wstring(34, L'-'));
    }
    CloseHandle(h);
    EXPECT_EQ(host.stop(), 0) << host.output();
}

// /add-driver on a file that is not there, on one that is no INF file and on
// an ".inf" that holds no INF: each says which, and the store stays empty.
TEST(PackageInstall, AddDriverSaysWhatIsWrongWithTheFile) {
    {
        Simhost first({"--print-state"});
        ASSERT_EQ(first.wait(), 0) << first.output();
    }
    const fs::path root = base::machine_root();
    struct Case {
        const char* file;
        const char* content;  // nullptr: no such file
        const wchar_t* says;
    };
    const Case cases[] = {
        {"missing.inf", nullptr, L"cannot find the file"},
        {"readme.txt", "[Version]\nSignature = \"$WINDOWS NT$\"\n", L"Invalid INF passed as parameter."},
        {"notes.inf", "just some notes\n", L"not an INF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = root / c.file;
        if (c.content) std::ofstream(path) << c.content;
        TStringListLog log;
        TPnpUtil pnp(&log);
        EXPECT_THROW(pnp.Exec(L"/add-driver " + QuoteArg(path.wstring()) + L" /install"), Exception);
        std::wstring out;
        for (const auto& l : pnp.StdOut()) out += l + L"\n";
        EXPECT_NE(out.find(c.says), std::wstring::npos) << base::to_utf8(out);
    }
    auto registry = reg::Store::open_file(root / "registry.db");
    EXPECT_TRUE(store::DriverStore(registry, root).packages().empty());
}

}  // namespace
