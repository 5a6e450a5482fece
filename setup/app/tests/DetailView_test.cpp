// The detail view: trees built from the pnputil layer's stored properties
// of devices listed by the real pnputil, and its options and Refresh as the
// main window receives them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>

#include "setup/DetailView.h"
#include "support/SetupMachine.h"
#include "ui/dialog_script.h"
#include "base/build_paths.h"

namespace {

using namespace setuptest;

// The part after the second backslash tells apart instances of one model, so these ids stand for
// further cards of models already on the machine.
const std::u16string kZx8b = u"PCI\\VEN_1591&DEV_4780&SUBSYS_00001591&REV_02\\3&2411e6fe&0&10";
const std::u16string kDidi2 = u"PCI\\VEN_1591&DEV_4982&SUBSYS_00001591&REV_02\\3&2411e6fe&0&18";

// Fixture for the view's tests. Its cards are bound to oem0.inf by name, so SetUp has to stage the
// package before it adds them.
class DetailView : public SetupMachine {
protected:
    // A stopped machine: the product's base package staged by pnputil, two
    // ZX8 cards and a DIDI on it.
    void SetUp() override {
        SetupMachine::SetUp();
        Machine({});
        OpenStore();
        TPnpUtil pnp(nullptr);
        // This is the store's first added package, so it is published as oem0.inf, the name Card()
        // uses. A failure here ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(pnp.Exec(L"/add-driver " + QuoteArg(kPackage + L"tavrinzx8.inf")), 0);
        Card(kZx8, u"Tavrin ZX8");
        Card(kZx8b, u"Tavrin ZX8");
        Card(kDidi, u"Tavrin 8 DIDI");
    }
    // Adds a media device already bound to oem0.inf, with hardware ids derived from its instance
    // id.
    void Card(const std::u16string& Id, const std::u16string& Description) {
        Device(Id, store::kMediaClass, store::pci_hardware_ids(Id), u"oem0.inf", Description);
    }
};

// Returns the stored text to compare with. With ZX_UPDATE_GOLDEN set to 1 it first overwrites the
// file with Text, so the comparison in that run passes by construction. Binary mode keeps the \r\n
// line ends as they are.
std::wstring Golden(const char* Name, const std::wstring& Text) {
    const fs::path golden = fs::path(base::build_path("SETUP_TEST_DATA")) / Name;
    if (const char* u = std::getenv("ZX_UPDATE_GOLDEN"); u && std::string(u) == "1")
        std::ofstream(golden, std::ios::binary) << base::to_utf8(Text);
    return base::to_wide(ReadFile(golden));
}

TEST_F(DetailView, InstancesWithOneDescriptionShareTheirNode) {
    const TInstanceList list = EnumDevices(kMediaClassGuid, nullptr);
    ASSERT_EQ(list.size(), 3u);
    TfrDataTreeView view;
    // The property names set the tree's levels from the top down: devices are grouped by
    // description, then by instance id.
    view.Init(DataObjects(list), {L"Description", L"InstanceID"});
    const std::wstring text = view.TreeText();
    EXPECT_EQ(text, Golden("detail_devices.txt", text));
    // Two description nodes; the shared one holds both instance ids.
    ASSERT_EQ(view.Tree->topLevelItemCount(), 2);
    EXPECT_EQ(view.Tree->topLevelItem(0)->text(0), QStringLiteral("Dravik Tavrin ZX8"));
    EXPECT_EQ(view.Tree->topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(view.Tree->topLevelItem(1)->childCount(), 1);
    EXPECT_TRUE(view.Tree->topLevelItem(0)->child(1)->isExpanded());

    // The drivers by class and name: one package, every leaf below it.
    const TDriverList drivers = CollectDrivers(list);
    // All three cards use oem0.inf, so their drivers collapse into one entry. Init on a filled
    // view replaces the earlier tree.
    view.Init(DataObjects(drivers), {L"SetupClassName", L"DriverName"});
    EXPECT_EQ(view.TreeText(), std::wstring(L"Media\r\n\tDravik Tavrin PCIe Audio, Version: 06/21/2024 4.5.4.0\r\n"
                               L"\t\tDeviceId = PCI\\VEN_1591&DEV_4780\r\n"
                               L"\t\tSetupClassID = {4d36e96c-e325-11ce-bfc1-08002be10318}\r\n"
                               L"\t\tManufacturer = Dravik\r\n\t\tOemInf = oem0.inf\r\n") +
                                   L"\t\tProducts = " + LoadInf(kPackage + L"tavrinzx8.inf")->ProductNamesAsString() +
                                   L"\r\n\t\tVersion = 06/21/2024 4.5.4.0\r\n");

    view.Init({}, {L"Description"});
    EXPECT_EQ(view.Tree->topLevelItemCount(), 0);
}

TEST_F(DetailView, PagesFillFromTheirListsAndSaveInPageOrder) {
    const TInstanceList devices = EnumDevices(kMediaClassGuid, nullptr);
    const TDriverList drivers = CollectDrivers(devices);
    const TInstanceList none;
    const TDriverList noDrivers;
    TfrmDetailView view;
    // A pointer to an empty list empties its page, whereas a null pointer leaves the page
    // untouched. The calls below rely on that difference.
    view.Init(&devices, &drivers, &none, &noDrivers, nullptr);
    const std::wstring devicesText = view.frDevices->TreeText();
    const std::wstring driversText = view.frDeviceDrivers->TreeText();
    EXPECT_FALSE(devicesText.empty());
    EXPECT_FALSE(driversText.empty());
    EXPECT_TRUE(view.frSwComponents->TreeText().empty());
    // A list not given leaves its page as it was.
    view.Init(nullptr, &noDrivers, nullptr, nullptr, nullptr);
    EXPECT_EQ(view.frDevices->TreeText(), devicesText);
    EXPECT_TRUE(view.frDeviceDrivers->TreeText().empty());
    // The same drivers go to two pages. The component drivers page groups them by manufacturer, so
    // its text differs from the device drivers page and the saved order can be checked.
    view.Init(nullptr, &drivers, nullptr, &drivers, nullptr);

    const fs::path saved = root / "details.log";
    ui::DialogScript script;
    ui::ScriptedDialogs::Match save;
    save.kind = ui::DialogKind::save_file;
    save.caption = L"Save Details";
    // The answer must be scripted before the click, because the save dialog opens inside it.
    script.expect(save, {IDOK, saved.wstring()});
    view.btnSaveDetails->click();
    const std::string bytes = ReadFile(saved);
    ASSERT_GT(bytes.size(), 3u);
    const std::wstring byMaker = view.frSwCompDrivers->TreeText();
    EXPECT_TRUE(byMaker.starts_with(L"Dravik\r\n\tDravik Tavrin PCIe Audio")) << base::to_utf8(byMaker);
    // The first three bytes are the UTF-8 byte-order mark. The empty components page adds nothing
    // between the two driver pages.
    EXPECT_EQ(base::to_wide(bytes.substr(3)), devicesText + driversText + byMaker);
    ASSERT_EQ(script.shown().size(), 1u);
    EXPECT_EQ(script.shown()[0].default_ext, L"log");
}

TEST_F(DetailView, OptionsAndRefreshReachTheMainWindow) {
    TestForm form(kPackage);
    StartUp(form);
    ASSERT_EQ(form.fState, TSetupMainF::stEnumerated) << base::to_utf8(form.sErr);
    const std::wstring intro = form.lbIntro->text().toStdWString();
    // Both start values are the opposite of what the first view should report, so a step that
    // never ran fails the checks.
    int page = -1;
    bool checked = true;
    // ShowDetails blocks in a modal loop, so the step is queued first and runs inside that loop.
    // Closing the view at the end lets ShowDetails return, which keeps the captured locals alive
    // for the step.
    auto act = [&](const std::function<void(TfrmDetailView&)>& Step) {
        QTimer::singleShot(0, &form, [&, Step] {
            auto* view = dynamic_cast<TfrmDetailView*>(QApplication::activeModalWidget());
            ASSERT_TRUE(view);
            Step(*view);
            view->btnClose->click();
        });
        form.ShowDetails();
    };
    act([&](TfrmDetailView& v) {
        page = v.pgDetails->currentIndex();
        checked = v.chkRemoveOnly->isChecked() || v.chkBaseDrvOnly->isChecked();
        EXPECT_NE(v.frDevices->TreeText().find(L"Tavrin 8 DIDI"), std::wstring::npos);
        v.chkRemoveOnly->click();
        EXPECT_TRUE(form.bRemoveOnly);
        EXPECT_TRUE(form.lbOutro->isHidden());
        EXPECT_EQ(form.lbIntro->text().toStdWString(),
                  L"This Setup Application removes the driver software for Dravik PCIe Audiointerfaces:");
        v.chkBaseDrvOnly->click();
        EXPECT_TRUE(form.bBaseDrvOnly);

        // Refresh examines again and refills the pages through the event.
        Card(kDidi2, u"Tavrin 8 DIDI");
        // The new card is in the store, but the page still shows the list from the last
        // examination.
        EXPECT_EQ(v.frDevices->TreeText().find(base::to_wide(kDidi2)), std::wstring::npos);
        v.btnRefresh->click();
        EXPECT_EQ(form.DevicesInstalled->size(), 4u);
        EXPECT_NE(v.frDevices->TreeText().find(base::to_wide(kDidi2)), std::wstring::npos);

        // An empty handler keeps the one the main window gave.
        v.Init(nullptr, nullptr, nullptr, nullptr, nullptr);
        // The second click turns the option off again: bRemoveOnly goes from true to false and the
        // intro returns to its first text, while the base driver option stays on.
        v.chkRemoveOnly->click();
        EXPECT_FALSE(form.bRemoveOnly);
        EXPECT_FALSE(form.lbOutro->isHidden());
        EXPECT_EQ(form.lbIntro->text().toStdWString(), intro);
        Screenshot(v, "detail_view");
        // Leaves the view on page 4, which the next view is expected to open on.
        v.pgDetails->setCurrentIndex(4);
        Screenshot(v, "detail_view_options");
    });
    EXPECT_EQ(page, 0);
    EXPECT_FALSE(checked);
    // The next view opens on the page shown last, with the options as set.
    act([&](TfrmDetailView& v) {
        page = v.pgDetails->currentIndex();
        checked = v.chkBaseDrvOnly->isChecked() && !v.chkRemoveOnly->isChecked();
    });
    EXPECT_EQ(page, 4);
    EXPECT_TRUE(checked);
    EXPECT_EQ(form.fState, TSetupMainF::stEnumerated);
}

}  // namespace
