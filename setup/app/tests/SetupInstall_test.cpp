// The setup program on a machine installed as a user installs it: the
// product's package added with pnputil while the machine runs two cards.
// A setup folder whose path pnputil cannot be given refuses before it
// removes anything; from the package's own folder the setup leaves the
// machine as the first install left it. The log goes where the user saves
// it, or the user is told why not.
#include <algorithm>
#include <cstring>

#include <QLayout>
#include <QPushButton>

#include "setup/DetailView.h"
#include "support/SetupMachine.h"
#include "ui/dialog_script.h"
#include "win32/folders.h"

namespace {

using namespace setuptest;
using S = TSetupMainF;

std::string U8(std::u16string_view s) { return base::to_utf8(s); }

// The machine as one text: the packages, the devices with the package each
// runs on (by original name: a reinstall publishes under new numbers) and
// the values of every device's driver key but "InfPath" and "State".
std::string Listing(reg::Store& s, store::DriverStore& ds) {
    std::vector<std::string> lines;
    for (const auto& p : ds.packages())
        lines.push_back("package " + U8(p.original) + " " + U8(p.class_name) + " " + U8(p.version));
    for (const auto& i : ds.instances()) {
        const auto p = ds.package(i.driver);
        lines.push_back("device " + U8(i.id) + (i.present ? " present " : " absent ") + (p ? U8(p->original) : "-"));
        reg::KeyId k;
        if (i.driver_key.empty() || !NT_SUCCESS(s.open(s.root(), store::DriverStore::driver_key_path(i), &k))) continue;
        reg::Value v;
        for (ULONG n = 0; NT_SUCCESS(s.enum_value(k, n, &v)); ++n) {
            if (v.name == u"InfPath" || v.name == u"State") continue;
            std::u16string text(v.data.size() / 2, u'\0');
            std::memcpy(text.data(), v.data.data(), text.size() * 2);
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            lines.push_back("  " + U8(i.id) + " " + U8(v.name) + "=" + (v.type == REG_DWORD ? std::to_string(v.data[0]) : U8(text)));
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SetupInstall : public SetupMachine {};

TEST_F(SetupInstall, RefusesAFolderPnputilCannotTakeBeforeRemovingAndOtherwiseLeavesAFirstInstall) {
    Machine({{0, "4780"}, {1, "4982"}});
    {
        Simhost first({"--print-state"});
        ASSERT_EQ(first.wait(), 0) << first.output();
    }
    OpenStore();
    // A machine without the product: the first boot's card driver goes.
    sim::DriverLoader(registry, root).uninstall(u"tavrinzx8");
    ASSERT_NO_FATAL_FAILURE(Boot());
    {
        TPnpUtil pnp(nullptr);
        for (const wchar_t* inf : {L"tavrinzx8.inf", L"tavrinzx8_ext.inf"})
            ASSERT_EQ(pnp.Exec(L"/add-driver " + QuoteArg(kPackage + inf) + L" /install"), 0);
    }
    const std::string first = Listing(*registry, *ds);
    // Both cards with their software component, and its package came along.
    size_t components = 0;
    for (const auto& i : ds->instances()) components += i.class_guid == store::kSoftwareComponentClass && i.present;
    EXPECT_EQ(components, 2u) << first;
    EXPECT_NE(first.find("package tavrinzx8_comp.inf SoftwareComponent"), std::string::npos) << first;

    // A folder whose name holds "%": the package's files are all there.
    const fs::path odd = root / "Setup 100%";
    fs::create_directories(odd);
    for (const auto& e : fs::directory_iterator(fs::path(kPackage))) fs::copy_file(e.path(), odd / e.path().filename());
    ui::DialogScript script;
    {
        const size_t mark = JournalMark();
        TestForm form((odd / "").wstring());
        StartUp(form);
        ASSERT_EQ(form.fState, S::stEnumerated) << base::to_utf8(form.sErr);
        form.btnOk->click();
        EXPECT_EQ(form.fState, S::stError);
        EXPECT_NE(form.sErr.find(L"cannot be passed to pnputil"), std::wstring::npos) << base::to_utf8(form.sErr);
        for (const auto& line : Journal(mark)) {
            EXPECT_EQ(line.find("/remove-device"), std::string::npos) << line;
            EXPECT_EQ(line.find("/delete-driver"), std::string::npos) << line;
        }
        EXPECT_EQ(Listing(*registry, *ds), first);
        EXPECT_TRUE(form.close());
    }

    // From the package's folder: removed and installed again, the cards
    // rescanned, and the machine as the first install left it.
    script.expect_message(L"Do you want to reboot your machine now?", IDNO);
    const std::wstring chosen = L"C:\\Users\\Anna\\Documents\\Setup logs\\setup.log";
    fs::create_directories(win32::host_path(u"C:\\Users\\Anna\\Documents\\Setup logs"));
    script.expect_file(ui::DialogKind::save_file, chosen);
    // A folder where a file was asked for: saying why, nothing written.
    script.expect_file(ui::DialogKind::save_file, L"C:\\Users\\Anna\\Documents\\Setup logs");
    script.expect_message(L"Cannot create file", IDOK);
    TestForm form(kPackage);
    StartUp(form);
    ASSERT_EQ(form.fState, S::stEnumerated) << base::to_utf8(form.sErr);
    form.btnOk->click();
    ASSERT_EQ(form.fState, S::stInstalled) << base::to_utf8(form.sErr);
    EXPECT_EQ(Listing(*registry, *ds), first);

    form.btnSaveLog->click();
    const std::string saved = ReadFile(win32::host_path(base::to_u16(chosen)));
    ASSERT_GT(saved.size(), 3u);
    EXPECT_NE(saved.find("New driver software successfully installed."), std::string::npos);
    form.btnSaveLog->click();
    EXPECT_TRUE(fs::is_directory(win32::host_path(u"C:\\Users\\Anna\\Documents\\Setup logs")));
    EXPECT_EQ(script.pending(), 0u);
    EXPECT_TRUE(form.close());
    EXPECT_EQ(host->stop(), 0) << host->output();
}

// The forms keep their design sizes; the main form's limits are of its
// window, so its client's are smaller by the frame in both dimensions.
TEST(SetupForms, KeepTheirDesignSizes) {
    ui::application();
    TSetupMainF main(L"/nonexistent/");
    main.layout()->activate();
    EXPECT_EQ(main.windowTitle(), QStringLiteral("Setup"));
    EXPECT_EQ(main.size(), QSize(674, 151));
    EXPECT_EQ(main.minimumSize(), QSize(453 - 16, 190 - 39));
    EXPECT_EQ(main.maximumSize(), QSize(800 - 16, 360 - 39));
    TfrmDetailView view(nullptr);
    view.layout()->activate();
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Installed Audio Device Components"));
    EXPECT_EQ(view.size(), QSize(538, 474));
}

}  // namespace
