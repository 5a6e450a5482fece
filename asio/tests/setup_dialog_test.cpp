#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>

#include "AsioIF.h"
#include "base/text.h"
#include "records.h"
#include "setup_dialog.h"
#include "setup_view.h"
#include "ui/application.h"
#include "ui/dialog_script.h"
#include "win32/message.h"
#include "win32/registry.h"
#include "base/build_paths.h"

namespace dvasio {
namespace {

// Two cards: two input and two output pairs on the first, one of each on
// the second, all in the driver's one card order.
const TDeviceTable kTable{
    {{0x47800000, "ZX8 In 1/2"}, {0x47800001, "ZX8 In 3/4"}, {0x47800008, "ZX8 #2 In 1/2"}},
    {{0x47800004, "ZX8 Out 1/2"}, {0x47800005, "ZX8 Out 3/4"}, {0x4780000C, "ZX8 #2 Out 1/2"}},
};
const std::vector<TCardOrder> kOrders{
    {"Tavrin ZX8", {0x47800000, 0x47800001, 0x47800004, 0x47800005, 0x47800008, 0x4780000C}}};

// The driver's size list, and what the dialog asked it for.
class SizeList : public TBufferSizeSource {
public:
    std::optional<TBufferSizeList> Query(const std::vector<uint32_t>& ids) override {
        asked.push_back(ids);
        return reply;
    }
    std::optional<TBufferSizeList> reply = TBufferSizeList{{1, 16, 32, 48, 64, 128, 256, 512}, 16, 8192};
    std::vector<std::vector<uint32_t>> asked;
};

uint32_t read_dword(const std::string& key, const char16_t* name) {
    DWORD v = 0xDEAD, size = 4;
    std::u16string path = u"Software\\dravik\\ASIO\\" + base::from_codepage(key, 1252);
    RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &size);
    return v;
}

class SetupDialog : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(win32::registry::open_key_count(), 0u) << "every registry key closed"; }
    const std::string key = SettingsKeyName("Tavrin ZX8");
    SizeList sizes;
};

TEST_F(SetupDialog, FixedDevicesChosenAndStoredReachTheNextInitRequest) {
    ui::DialogScript no_boxes;
    TAsioSetupModel m(kOrders, kTable, std::nullopt, key, sizes);
    EXPECT_EQ(m.Mode(), 0u);
    EXPECT_FALSE(m.ListsEnabled());
    EXPECT_EQ(m.Priority(), 31u) << "no settings";
    ASSERT_TRUE(m.DropDownVisible());
    EXPECT_FALSE(m.EditVisible());
    EXPECT_EQ(m.Sizes()[static_cast<size_t>(m.SizeIndex())].Text, "Auto") << "buffer size 1 without settings";

    m.SelectMode(1);
    ASSERT_EQ(m.Items(IDC_LIST_RECORD).size(), 3u);
    ASSERT_EQ(m.Items(IDC_LIST_PLAYBACK).size(), 3u);
    // Keep the first card's second input and the second card's input, and
    // both outputs of the first card.
    m.SetChecked(IDC_LIST_RECORD, 0, true);
    m.SetChecked(IDC_LIST_RECORD, 1, true);
    m.SetChecked(IDC_LIST_RECORD, 2, true);
    m.SetChecked(IDC_LIST_RECORD, 0, false);
    m.SetChecked(IDC_LIST_PLAYBACK, 1, true);
    m.SetChecked(IDC_LIST_PLAYBACK, 0, true);
    EXPECT_EQ(sizes.asked.back(), (std::vector<uint32_t>{0x47800001, 0x47800008, 0x47800004, 0x47800005}))
        << "the size list is asked for the checked devices, record list first";
    m.SelectSize(6);  // 256
    m.SetPriority(20);
    m.SetEmulate(true);
    ASSERT_EQ(m.Ok(), TAsioSetupModel::Outcome::Done);
    ASSERT_TRUE(m.Result());
    const TAsioSettings& s = *m.Result();
    EXPECT_EQ(s.DeviceIds, (std::vector<uint32_t>{0x47800001, 0x47800008, 0x47800004, 0x47800005}))
        << "checked ids of the record list, then of the playback list, in list order";
    EXPECT_EQ(s.BufferSize, 256u);
    EXPECT_EQ(s.Priority, 20u);
    EXPECT_EQ(s.EmuAsioFormat18, 1u) << "the record carries the emulation flag";
    EXPECT_EQ(read_dword(key, u"DevSelMode"), 1u);
    EXPECT_EQ(read_dword(key, u"EmuAsioFormat18"), 1u);

    // What controlPanel does with the result, then a fresh object of the
    // same host.
    ASSERT_TRUE(WriteSettings(key, s));
    TProductRecord product{};
    std::strcpy(product.DisplayName, "Tavrin ZX8");
    auto* object = new AsioIF(nullptr, product);
    object->NonDelegatingAddRef();
    std::vector<uint8_t> request = object->BuildInitRequest();
    ASSERT_EQ(request.size(), 52u + 3 * 4);
    ASIO_INIT_REQUEST head{};
    std::memcpy(&head, request.data(), sizeof head);
    EXPECT_EQ(head.Priority, 20u);
    EXPECT_EQ(head.BufferSize, 256u);
    EXPECT_EQ(head.EmulateInt32, 1u);
    EXPECT_EQ(head.SampleRate, 44100u);
    EXPECT_EQ(head.ClockSource, 0xFFFFFFFFu);
    EXPECT_NE(head.Callback, 0u);
    EXPECT_EQ(head.Cookie, reinterpret_cast<uintptr_t>(object));
    ASSERT_EQ(head.NumDevices, 4u);
    std::vector<uint32_t> sent(4);
    std::memcpy(sent.data(), request.data() + 48, 16);
    EXPECT_EQ(sent, s.DeviceIds);
    object->NonDelegatingRelease();
}

// A new application, and one whose stored values are out of range: the
// request carries the defaults and is never shorter than 52 bytes.
TEST_F(SetupDialog, InitRequestOfANewApplicationAndOfBadValues) {
    TProductRecord product{};
    std::strcpy(product.DisplayName, "Tavrin ZX8");
    struct Case {
        const char* what;
        std::optional<TAsioSettings> stored;
        uint32_t priority, buffer_size;
    } cases[] = {
        {"no settings", std::nullopt, 31, 1},
        {"out of range", TAsioSettings{0, 99, 0, {}}, 31, 1},
        {"in range", TAsioSettings{512, 3, 0, {}}, 3, 512},
    };
    for (const Case& c : cases) {
        RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\dravik");
        if (c.stored) {
            ASSERT_TRUE(WriteSettings(key, *c.stored));
        }
        auto* object = new AsioIF(nullptr, product);
        object->NonDelegatingAddRef();
        std::vector<uint8_t> request = object->BuildInitRequest();
        object->NonDelegatingRelease();
        ASSERT_EQ(request.size(), 52u) << c.what;
        ASIO_INIT_REQUEST head{};
        std::memcpy(&head, request.data(), sizeof head);
        EXPECT_EQ(head.Priority, c.priority) << c.what;
        EXPECT_EQ(head.BufferSize, c.buffer_size) << c.what;
        EXPECT_EQ(head.SampleRate, 44100u) << c.what;
        EXPECT_EQ(head.NumDevices, 0u) << c.what;
        EXPECT_EQ(head.DeviceIds[0], 0u) << c.what;
    }
}

TEST_F(SetupDialog, DynamicModeStoresAnEmptyList) {
    TAsioSettings current;
    current.DeviceIds = {0x47800000, 0x47800004};
    current.Priority = 10;
    current.BufferSize = 64;
    WriteDevSelMode(key, 1);
    TAsioSetupModel m(kOrders, kTable, current, key, sizes);
    EXPECT_EQ(m.Mode(), 1u);
    EXPECT_TRUE(m.Items(IDC_LIST_RECORD)[0].Checked);
    EXPECT_FALSE(m.Items(IDC_LIST_RECORD)[1].Checked) << "checked only when in the present selection";
    EXPECT_TRUE(m.Items(IDC_LIST_PLAYBACK)[0].Checked);
    EXPECT_EQ(m.Priority(), 10u);
    EXPECT_EQ(m.Sizes()[static_cast<size_t>(m.SizeIndex())].Value, 64u) << "the settings' size is selected";

    m.SelectMode(0);
    for (int list : {IDC_LIST_RECORD, IDC_LIST_PLAYBACK})
        for (const auto& item : m.Items(list)) EXPECT_FALSE(item.Checked);
    m.SetChecked(IDC_LIST_RECORD, 0, true);
    EXPECT_FALSE(m.Items(IDC_LIST_RECORD)[0].Checked) << "a disabled list takes no checks";
    ASSERT_EQ(m.Ok(), TAsioSetupModel::Outcome::Done);
    EXPECT_EQ(m.Result()->Count(), 0u);
    EXPECT_EQ(m.Result()->BufferSize, 64u);
    ASSERT_TRUE(WriteSettings(key, *m.Result()));
    auto back = ReadSettings(key);
    ASSERT_TRUE(back) << "an empty DevList is a record: dynamic allocation";
    EXPECT_EQ(back->Count(), 0u);
    EXPECT_EQ(read_dword(key, u"DevSelMode"), 0u);
    EXPECT_EQ(read_dword(key, u"EmuAsioFormat18"), 0u);
}

TEST_F(SetupDialog, BufferSizeControlsFollowTheDriversAnswer) {
    struct Case {
        const char* what;
        std::optional<TBufferSizeList> reply;
        uint32_t requested;
        bool dropdown, edit;
        std::string shown;  // the selected entry or the edit text
    } cases[] = {
        {"size in the list", TBufferSizeList{{1, 16, 32}, 16, 32}, 32, true, false, "32"},
        {"size not in the list", TBufferSizeList{{1, 16, 32}, 16, 32}, 100, true, false, "Auto"},
        {"range only", TBufferSizeList{{}, 32, 2048}, 100, false, true, "100"},
        {"range capped", TBufferSizeList{{}, 32, 70000}, 1, false, true, "1"},
        {"no answer", std::nullopt, 64, false, false, ""},
        {"no range", TBufferSizeList{{}, 0, 2048}, 64, false, false, ""},
    };
    for (const Case& c : cases) {
        sizes.reply = c.reply;
        TAsioSettings current;
        current.BufferSize = c.requested;
        TAsioSetupModel m(kOrders, kTable, current, key, sizes);
        EXPECT_EQ(m.DropDownVisible(), c.dropdown) << c.what;
        EXPECT_EQ(m.EditVisible(), c.edit) << c.what;
        if (c.dropdown) {
            EXPECT_EQ(m.Sizes()[static_cast<size_t>(m.SizeIndex())].Text, c.shown) << c.what;
        }
        if (c.edit) {
            EXPECT_EQ(m.BufferSizeText(), c.shown) << c.what;
            EXPECT_LE(m.UpDownMax(), 32767u) << c.what;
        }
    }
    EXPECT_EQ(sizes.asked.front(), std::vector<uint32_t>{}) << "dynamic mode: nothing checked";
}

TEST_F(SetupDialog, AnOutOfRangeSizeKeepsTheDialogOpen) {
    sizes.reply = TBufferSizeList{{}, 32, 2048};
    TAsioSetupModel m(kOrders, kTable, std::nullopt, key, sizes);
    ASSERT_TRUE(m.EditVisible());
    EXPECT_EQ(m.BufferSizeText(), "1") << "the requested automatic size, outside the range";
    {
        ui::DialogScript script;
        ui::ScriptedDialogs::Match box;
        box.caption = L"Asio Setup";
        box.text = L"The buffersize is out of range!";
        box.icon = ui::DialogIcon::error;
        script.expect(box, {IDOK, {}});
        EXPECT_EQ(m.Ok(), TAsioSetupModel::Outcome::Stay);
        EXPECT_EQ(m.Focus(), IDC_BUFSIZE_EDIT);
        EXPECT_FALSE(m.Result());
    }
    {
        ui::DialogScript script;
        ui::ScriptedDialogs::Match box;
        box.caption = L"Asio Setup";
        script.expect(box, {IDOK, {}});
        m.SetBufferSizeText("64x");
        EXPECT_EQ(m.Ok(), TAsioSetupModel::Outcome::Stay);
    }
    ui::DialogScript none;
    m.SetBufferSizeText("2048");
    ASSERT_EQ(m.Ok(), TAsioSetupModel::Outcome::Done);
    EXPECT_EQ(m.Result()->BufferSize, 2048u);
    EXPECT_EQ(m.Cancel(), TAsioSetupModel::Outcome::Cancelled);
    EXPECT_FALSE(m.Result()) << "Cancel drops the record";
}

TEST_F(SetupDialog, AliasesAreEditedButNeverStored) {
    TAsioSetupModel m(kOrders, kTable, std::nullopt, key, sizes);
    m.EditAlias(IDC_LIST_RECORD, 0, "Vocals");
    EXPECT_EQ(m.Items(IDC_LIST_RECORD)[0].Alias, "Vocals");
    EXPECT_EQ(m.Items(IDC_LIST_RECORD)[0].DeviceName, "ZX8 In 1/2");
    m.EditAlias(IDC_LIST_RECORD, 0, std::string(40, 'x'));
    EXPECT_EQ(m.Items(IDC_LIST_RECORD)[0].Alias, std::string(31, 'x'));
    m.EditAlias(IDC_LIST_RECORD, 0, "");
    EXPECT_EQ(m.Items(IDC_LIST_RECORD)[0].Alias, "ZX8 In 1/2") << "an empty name puts the device name back";
}

// The Qt view: driving its controls changes the model, and a screenshot of
// it is kept beside the build.
TEST_F(SetupDialog, QtViewShowsTheModelAndTakesAScreenshot) {
    ui::application();
    TAsioSettings current;
    current.DeviceIds = {0x47800000, 0x47800004};
    current.BufferSize = 256;
    current.Priority = 24;
    WriteDevSelMode(key, 1);
    TAsioSetupModel m(kOrders, kTable, current, key, sizes);
    TAsioSetupView view(m);
    view.show();
    QApplication::processEvents();

    EXPECT_EQ(view.windowTitle(), QStringLiteral("ASIO device setup"));
    auto* record = view.findChild<QTreeWidget*>(QStringLiteral("1000"));
    auto* playback = view.findChild<QTreeWidget*>(QStringLiteral("1001"));
    auto* list = view.findChild<QComboBox*>(QStringLiteral("1008"));
    auto* edit = view.findChild<QLineEdit*>(QStringLiteral("1003"));
    auto* dynamic = view.findChild<QRadioButton*>(QStringLiteral("1009"));
    auto* emulate = view.findChild<QCheckBox*>(QStringLiteral("1011"));
    ASSERT_TRUE(record && playback && list && edit && dynamic && emulate);
    ASSERT_EQ(record->topLevelItemCount(), 3);
    EXPECT_EQ(record->headerItem()->text(0), QStringLiteral("Name (Alias)"));
    EXPECT_EQ(record->topLevelItem(0)->text(1), QStringLiteral("ZX8 In 1/2"));
    EXPECT_EQ(record->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(record->topLevelItem(1)->checkState(0), Qt::Unchecked);
    EXPECT_TRUE(record->isEnabled());
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(edit->isVisible());
    EXPECT_EQ(list->currentText(), QStringLiteral("256"));

    std::filesystem::create_directories(base::build_path("ZX_SCREENSHOT_DIR"));
    QImage shot = view.grab().toImage();
    EXPECT_EQ(shot.size(), view.size());
    ASSERT_TRUE(
        shot.save(QString::fromStdString(base::build_file("ZX_SCREENSHOT_DIR", "asio_device_setup.png").string())));
    EXPECT_TRUE(QImage(QString::fromStdString(base::build_file("ZX_SCREENSHOT_DIR", "asio_device_setup.png").string()))
                    .size() == view.size());

    // A check in the view reaches the model; the dynamic radio unchecks
    // and disables both lists.
    playback->topLevelItem(2)->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(m.Items(IDC_LIST_PLAYBACK)[2].Checked);
    dynamic->click();
    EXPECT_EQ(m.Mode(), 0u);
    EXPECT_FALSE(record->isEnabled());
    EXPECT_EQ(playback->topLevelItem(2)->checkState(0), Qt::Unchecked);
    emulate->click();
    EXPECT_TRUE(m.Emulate());
    view.accept();
    ASSERT_TRUE(m.Result()) << "OK in the view is the model's OK";
    EXPECT_EQ(m.Result()->Count(), 0u);
    EXPECT_EQ(m.Result()->EmuAsioFormat18, 1u);
}

// The dialog runs modeless over the host's window, which takes no input
// while it shows and is as it was after; a window already disabled stays so.
TEST_F(SetupDialog, RunsModelessOverTheHostsWindowWhichItDisablesMeanwhile) {
    ui::application();
    HWND parent = CreateWindowExW(0, u"host", u"host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    for (bool was_enabled : {true, false}) {
        SCOPED_TRACE(was_enabled ? "enabled host window" : "disabled host window");
        EnableWindow(parent, was_enabled);
        bool shown = false, modal = true;
        BOOL enabled_meanwhile = TRUE;
        QTimer::singleShot(50, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* view = dynamic_cast<TAsioSetupView*>(w); view && view->isVisible()) {
                    shown = true;
                    modal = view->isModal() || QApplication::activeModalWidget() == view;
                    enabled_meanwhile = IsWindowEnabled(parent);
                    view->reject();
                }
        });
        const auto result = RunSetupDialog(parent, kOrders, kTable, std::nullopt, key, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(shown);
        EXPECT_FALSE(modal);
        EXPECT_FALSE(enabled_meanwhile);
        EXPECT_FALSE(result) << "cancelled";
        EXPECT_EQ(IsWindowEnabled(parent) != FALSE, was_enabled);
    }
    EXPECT_TRUE(DestroyWindow(parent));
}

}  // namespace
}  // namespace dvasio
