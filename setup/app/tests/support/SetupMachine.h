// A machine for the setup program: the simulated PC's driver store with
// the product's old package installed through the real pnputil, beside
// foreign devices; simhost runs it when a test needs the cards on the bus.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/registry.h"
#include "setup/PnpUtilIfc.h"
#include "setup/SetupMainF.h"
#include "simhost/loader.h"
#include "simhost_process.h"
#include "store/driver_store.h"
#include "ui/application.h"
#include "base/build_paths.h"

namespace setuptest {

namespace fs = std::filesystem;
namespace reg = machine::registry;

inline const std::wstring kPackage = base::to_wide(std::string(base::build_path("SETUP_PACKAGE_DIR"))) + L"/";
inline const std::wstring kData = base::to_wide(std::string(base::build_path("SETUP_TEST_DATA")));

inline const std::u16string kZx8 = u"PCI\\VEN_1591&DEV_4780&SUBSYS_00001591&REV_02\\3&2411e6fe&0&00";
inline const std::u16string kDidi = u"PCI\\VEN_1591&DEV_4982&SUBSYS_00001591&REV_02\\3&2411e6fe&0&08";
inline const std::u16string kForeign = u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256\\4&1a2b3c4d&0&0001";
inline const std::u16string kForeignComp = u"SWD\\DRIVERENUM\\KestrelComp#VEN_10EC&DEV_0256&4&1a2b3c4d";

// A log whose clock stands still.
class FixedClockLog : public TStringListLog {
protected:
    std::wstring Timestamp() override { return L"20261216.05:00:00:000 "; }
};

// The main window with that log and short pauses.
class TestForm : public TSetupMainF {
public:
    explicit TestForm(std::wstring Folder) : TSetupMainF(std::move(Folder)) { PauseLength = 1; }

protected:
    std::unique_ptr<TStringListLog> CreateLog() override { return std::make_unique<FixedClockLog>(); }
};

// Serves events until Done holds (false after the time limit).
inline bool Until(const std::function<bool()>& Done, int LimitMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > LimitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Shows the window and waits for its start-up to end.
inline void StartUp(TSetupMainF& Form) {
    Form.show();
    ASSERT_TRUE(Until([&] { return Form.fState != TSetupMainF::stNA; }));
}

// The pnputil runs journalled since Mark lines, without their time stamps.
inline std::vector<std::string> Journal(size_t Mark = 0) {
    std::ifstream in(base::machine_root() / "logs" / "pnputil.log");
    std::vector<std::string> out;
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n)
        if (n >= Mark) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

inline void Replace(std::wstring& S, const std::wstring& From, const std::wstring& To) {
    for (size_t p = 0; (p = S.find(From, p)) != std::wstring::npos; p += To.size()) S.replace(p, From.size(), To);
}

inline std::string ReadFile(const fs::path& P) {
    std::ifstream in(P, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the picture of a window below the test's build folder.
inline void Screenshot(QWidget& W, const std::string& Name) {
    fs::create_directories(base::build_path("SETUP_SHOT_DIR"));
    const QImage shot = W.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromStdString(base::build_file("SETUP_SHOT_DIR", Name + ".png").string()))) << Name;
}

class SetupMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ui::application();
        root = base::machine_root();
        fs::create_directories(root);
        PnpWinVersion = -1;
    }
    void TearDown() override {
        host.reset();
        PnpWinVersion = -1;
        reg::set_current(nullptr);
    }

    // The machine.ini of the next boot: the cards (slot, model) and the build.
    void Machine(const std::vector<std::pair<int, const char*>>& Cards, unsigned Build = 19045) {
        std::ofstream ini(root / "machine.ini");
        ini << "[windows]\nbuild = " << Build << "\n";
        for (const auto& [slot, model] : Cards) ini << "\n[card]\nslot = " << slot << "\nmodel = " << model << "\nrevision = 0x02\n";
    }

    // The machine of the setup's tests, stopped: two cards seen by Plug and
    // Play on the old package oem5.inf, the DIDI also matched by the
    // inbox package OEM7.INF; a foreign audio device on its inbox driver
    // and a foreign software component. Only the DIDI is on the bus now
    // (both with BothPresent).
    void Prepare(bool BothPresent = false) {
        Machine({{0, "4780"}, {1, "4982"}});
        {
            Simhost first({"--print-state"});
            ASSERT_EQ(first.wait(), 0) << first.output();
        }
        if (BothPresent) Machine({{0, "4780"}, {1, "4982"}});
        else Machine({{1, "4982"}});
        OpenStore();
        // A machine without the product: the first boot's card driver goes.
        sim::DriverLoader(registry, root).uninstall(u"tavrinzx8");
        ASSERT_TRUE(ds->instance(kZx8) && ds->instance(kDidi));

        // Five packages came and went before: the old one is oem5.inf.
        for (int k = 0; k < 5; ++k) {
            store::Package p;
            p.original = u"filler.inf";
            p.provider = u"Filler";
            p.class_name = u"MEDIA";
            p.class_guid = store::kMediaClass;
            p.version = u"01/01/2020 1.0.0.0";
            p.hardware_ids = {u"ROOT\\FILLER" + base::to_u16(std::to_string(k))};
            ASSERT_TRUE(NT_SUCCESS(ds->stage(p, fs::path(kData) / "store" / "tavrinzx8_old.inf", {}, nullptr)));
        }
        {
            TPnpUtil pnp(nullptr);
            ASSERT_EQ(pnp.Exec(L"/add-driver " + QuoteArg(kData + L"/old/tavrinzx8.inf") + L" /install"), 0);
        }
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(NT_SUCCESS(ds->remove_package(u"oem" + base::to_u16(std::to_string(k)) + u".inf")));
        ASSERT_EQ(ds->instance(kZx8)->driver, u"oem5.inf");
        ASSERT_EQ(ds->instance(kDidi)->driver, u"oem5.inf");

        UpperCasePackage();
        Inbox(u"kestrel.inf", store::kMediaClass, u"Kestrel", {u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256"});
        Inbox(u"kestrelcomp.inf", store::kSoftwareComponentClass, u"Kestrel", {u"SWC\\VEN_10EC&DEV_0256"});
        Device(kForeign, store::kMediaClass, {u"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256"}, u"kestrel.inf");
        Device(kForeignComp, store::kSoftwareComponentClass, {u"SWC\\VEN_10EC&DEV_0256"}, u"kestrelcomp.inf");
    }

    // A package record named "OEM7.INF" that also serves the DIDI (the store
    // names its own packages in lower case; this one was written so).
    void UpperCasePackage() {
        auto& s = *registry;
        reg::CreateOptions o;
        o.create_intermediate = true;
        reg::KeyId key;
        bool created = false;
        ASSERT_TRUE(NT_SUCCESS(
            s.create(s.root(), u"Machine\\System\\DriverDatabase\\DriverPackages\\OEM7.INF", o, &key, &created)));
        auto text = [&](std::u16string_view name, std::u16string v) {
            ASSERT_TRUE(NT_SUCCESS(s.set_value(key, name, REG_SZ, v.c_str(), (v.size() + 1) * sizeof(char16_t))));
        };
        text(u"OriginalName", u"tavrinzx8.inf");
        text(u"Provider", u"Dravik");
        text(u"Class", u"MEDIA");
        text(u"ClassGuid", store::kMediaClass);
        text(u"DriverVer", u"05/02/2022 4.3.0.0");
        text(u"Service", u"");
        const std::u16string ids = std::u16string(u"PCI\\VEN_1591&DEV_4982") + u'\0' + u'\0';
        ASSERT_TRUE(NT_SUCCESS(s.set_value(key, u"HardwareIds", REG_MULTI_SZ, ids.data(), ids.size() * 2)));
        const std::u16string desc = std::u16string(u"Dravik Tavrin 8 DIDI") + u'\0' + u'\0';
        ASSERT_TRUE(NT_SUCCESS(s.set_value(key, u"Descriptions", REG_MULTI_SZ, desc.data(), desc.size() * 2)));
        s.flush();
        ASSERT_TRUE(ds->package(u"OEM7.INF"));
    }

    void OpenStore() {
        registry = reg::Store::open_file(root / "registry.db");
        reg::set_current(registry);
        ds = std::make_unique<store::DriverStore>(registry, root);
    }

    void Inbox(const std::u16string& Name, const char16_t* Class, const std::u16string& Provider,
               std::vector<std::u16string> Ids) {
        store::Package p;
        p.original = Name;
        p.provider = Provider;
        p.class_name = Class == std::u16string(store::kMediaClass) ? u"MEDIA" : u"SoftwareComponent";
        p.class_guid = Class;
        p.version = u"06/21/2006 10.0.19041.1";
        p.hardware_ids = std::move(Ids);
        ASSERT_TRUE(NT_SUCCESS(ds->add_inbox(p)));
    }

    void Device(const std::u16string& Id, const char16_t* Class, std::vector<std::u16string> Ids,
                const std::u16string& Driver, const std::u16string& Description = u"Kestrel Audio") {
        store::Instance i;
        i.id = Id;
        i.hardware_ids = std::move(Ids);
        i.class_guid = Class;
        i.description = Description;
        i.manufacturer = Description == u"Kestrel Audio" ? u"Kestrel" : u"Dravik";
        i.present = true;
        ASSERT_TRUE(NT_SUCCESS(ds->put_instance(i)));
        for (const auto& m : ds->matching(i))
            if (m.package.published == Driver) {
                ASSERT_TRUE(NT_SUCCESS(ds->set_driver(i, m, nullptr)));
            }
        ASSERT_EQ(ds->instance(Id)->driver, Driver);
    }

    void Boot() {
        host = std::make_unique<Simhost>(std::vector<std::string>{});
        ASSERT_TRUE(host->wait_for("simhost: serving")) << host->output();
    }

    size_t JournalMark() const { return Journal().size(); }

    fs::path root;
    std::shared_ptr<reg::Store> registry;
    std::unique_ptr<store::DriverStore> ds;
    std::unique_ptr<Simhost> host;
};

}  // namespace setuptest
