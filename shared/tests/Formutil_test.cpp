/*
 * Checks that a form's state survives being stored in the registry and loaded again: its
 * components, its position and size, its hints and its visibility. TForm builds a form with one or
 * more components of the kinds handled, and the tests set states, store them, change them and load
 * them back, looking at the widgets and at a text dump of the registry key. Each test that stores
 * something first creates a TMemoryRegistry and keeps it for its whole run. The flags choose which
 * values of the form itself take part, while the mask chooses components by their tags.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSlider>
#include <QTabWidget>
#include <QToolTip>

#include "shared/Formutil.h"
#include "support/TestEnv.h"
#include "ui/application.h"

namespace {

// Also the name of the registry key that Dump reads, so the two must be changed together.
const wchar_t* const kApp = L"Form Test";

// A skinned button: its pressed state is stored, its click handler runs
// after a restore, and nothing inside it is ever looked at.
class TSnapButton : public QWidget, public TFormStateControl {
public:
    explicit TSnapButton(QWidget* parent) : QWidget(parent) {
        auto* inside = new QCheckBox(this);
        inside->setObjectName("cbInside");
        // By its tag alone cbInside would be stored under the mask -1; its absence from the
        // expected dump shows that the inside of such a control is skipped.
        SetTag(inside, -1);
    }
    bool HasPressedState() const override { return true; }
    bool Pressed() const override { return pressed; }
    void SetPressed(bool p) override { pressed = p; }
    bool ClickAfterRestore() const override { return true; }
    // Keeps the state seen at the click, so a click that came before SetPressed would be recorded
    // as false.
    void Click() override { clicks.push_back(pressed); }
    bool pressed = false;
    std::vector<bool> clicks;  // the pressed state at each click
};

template <class T>
T* Add(QObject* parent, const char* name, int64_t tag) {
    // The parent owns the new widget and deletes it. A parent that is not a widget makes the cast
    // yield null, and the result would then have no owner.
    T* o = new T(qobject_cast<QWidget*>(parent));
    o->setObjectName(name);
    SetTag(o, tag);
    return o;
}

struct TForm {
    TForm() {
        // Qt needs its application object before the first widget is created.
        ui::application();
        form = std::make_unique<QWidget>();
        form->setObjectName("frmTest");
        cbA = Add<QCheckBox>(form.get(), "cbA", -1);
        edName = Add<QLineEdit>(form.get(), "edName", -1);
        pages = Add<QTabWidget>(form.get(), "pcPages", -1);
        for (const char* p : {"One", "Two", "Three"}) pages->addTab(new QWidget, p);
        slider = Add<QSlider>(form.get(), "slVol", -1);
        slider->setRange(0, 100);
        combo = Add<QComboBox>(form.get(), "cbxMode", -1);
        combo->addItems({"a", "b", "c"});
        panel = Add<TPanel>(form.get(), "pnlX", -1);
        auto* menu = new QMenu(form.get());  // a popup menu: its items belong to the form
        menu->setObjectName("pmTray");
        onTop = new QAction("Always on top", menu);
        onTop->setObjectName("mnOnTop");
        SetTag(onTop, -1);
        onTop->setCheckable(true);
        menu->addAction(onTop);
        // Qt emits triggered when an action is activated, not on setChecked, so the tests can set
        // the check mark without adding an entry to handled.
        QObject::connect(onTop, &QAction::triggered, [this](bool checked) {
            handled.push_back({checked, onTop->isEnabled()});
        });
        frame = Add<TFrame>(form.get(), "frStrip", -1);
        cbInner = Add<QCheckBox>(frame, "cbInner", -1);
        // Having no name, the box gets no section of its own: edDeep is stored in the section of
        // the frame, beside cbInner.
        auto* box = new QWidget(frame);  // an unnamed container inside the frame
        edDeep = Add<QLineEdit>(box, "edDeep", -1);
        snap = Add<TSnapButton>(form.get(), "pbSnap", -1);
        // Tag 5 does not match the mask -1, and the next check box has no name to be stored under,
        // so both must stay out of the registry.
        cbFive = Add<QCheckBox>(form.get(), "cbFive", 5);
        unnamed = Add<QCheckBox>(form.get(), "", -1);
    }

    std::unique_ptr<QWidget> form;
    // These raw pointers belong to the form and are valid only as long as it lives.
    QCheckBox *cbA, *cbInner, *cbFive, *unnamed;
    QLineEdit *edName, *edDeep;
    QTabWidget* pages;
    QSlider* slider;
    QComboBox* combo;
    TPanel* panel;
    QAction* onTop;
    TFrame* frame;
    TSnapButton* snap;
    std::vector<std::pair<bool, bool>> handled;  // (checked, enabled) per handler call
};

// The dump includes the subkeys, so comparing it as a whole also catches a value that should not
// have been stored.
std::string Dump() { return testenv::DumpKey(HKEY_CURRENT_USER, u"software\\dravik\\Form Test"); }

TEST(Formutil, StoreAndLoadEveryComponentKindAndTheFormValues) {
    testenv::TMemoryRegistry reg;
    TForm f;
    f.cbA->setChecked(true);
    f.edName->setText("Mixer 1");
    f.pages->setCurrentIndex(2);
    f.slider->setValue(70);
    f.combo->setCurrentIndex(1);
    f.panel->setVisible(false);
    f.onTop->setChecked(true);
    f.onTop->setEnabled(false);
    f.frame->setEnabled(false);
    f.cbInner->setChecked(true);
    f.edDeep->setText("deep");
    f.snap->pressed = true;
    f.cbFive->setChecked(true);
    f.unnamed->setChecked(true);
    f.form->move(100, 50);
    f.form->resize(300, 200);
    SetShowHint(f.form.get(), false);

    // Visible is taken from the argument true, not from the form, which has not been shown yet. In
    // the dump, numbers are hexadecimal: 70 is 46, 100 is 64 and 300 is 12c. For pnlX the stored
    // "0" is its visibility, for frStrip its enabled state.
    StoreFormState(f.form.get(), kApp, L"", true, sfPosSize | sfHints | sfVisible, -1);
    EXPECT_EQ(Dump(),
              "[software\\dravik\\Form Test]\n"
              "[software\\dravik\\Form Test\\frmTest]\n"
              "\"cbA\"=\"1\"\n\"edName\"=\"Mixer 1\"\n\"pcPages\"=dword:00000002\n\"slVol\"=dword:00000046\n"
              "\"cbxMode\"=dword:00000001\n\"pnlX\"=\"0\"\n\"mnOnTop\"=\"1\"\n\"frStrip\"=\"0\"\n\"pbSnap\"=\"1\"\n"
              "\"Top\"=dword:00000032\n\"Left\"=dword:00000064\n\"Width\"=dword:0000012c\n"
              "\"Height\"=dword:000000c8\n\"Hints\"=\"0\"\n\"Visible\"=\"1\"\n"
              "[software\\dravik\\Form Test\\frmTest.frStrip]\n"
              "\"cbInner\"=\"1\"\n\"edDeep\"=\"deep\"\n");

    // The states are changed, so the checks after the load can pass only if it really restored
    // them. The menu item stays disabled, which the empty handler list below depends on.
    f.cbA->setChecked(false);
    f.edName->clear();
    f.pages->setCurrentIndex(0);
    f.slider->setValue(0);
    f.combo->setCurrentIndex(0);
    f.panel->setVisible(true);
    f.onTop->setChecked(false);
    f.frame->setEnabled(true);
    f.cbInner->setChecked(false);
    f.edDeep->clear();
    f.snap->pressed = false;
    f.cbFive->setChecked(false);
    f.unnamed->setChecked(false);
    f.form->move(0, 0);
    f.form->resize(10, 10);
    SetShowHint(f.form.get(), true);

    LoadFormState(f.form.get(), kApp, L"", sfPosSize | sfHints | sfVisible, -1);
    EXPECT_TRUE(f.cbA->isChecked());
    EXPECT_EQ(f.edName->text(), "Mixer 1");
    EXPECT_EQ(f.pages->currentIndex(), 2);
    EXPECT_EQ(f.slider->value(), 70);
    EXPECT_EQ(f.combo->currentIndex(), 1);
    EXPECT_TRUE(f.panel->isHidden());
    EXPECT_TRUE(f.onTop->isChecked());
    EXPECT_TRUE(f.handled.empty());  // restored while disabled: its click does nothing
    EXPECT_FALSE(f.frame->isEnabled());
    EXPECT_TRUE(f.cbInner->isChecked());
    EXPECT_EQ(f.edDeep->text(), "deep");
    // Exactly one click, and it came after the pressed state had been restored.
    EXPECT_EQ(f.snap->clicks, std::vector<bool>{true});
    // Both boxes were checked when the form was stored and cleared afterwards, so staying clear
    // shows that they were not restored.
    EXPECT_FALSE(f.cbFive->isChecked());
    EXPECT_FALSE(f.unnamed->isChecked());
    EXPECT_EQ(f.form->pos(), QPoint(100, 50));
    EXPECT_EQ(f.form->size(), QSize(300, 200));
    EXPECT_FALSE(ShowHint(f.form.get()));
    EXPECT_TRUE(f.form->isVisible());  // a stored "Visible" shows the hidden form
}

TEST(Formutil, AMenuItemsHandlerRunsAfterItsRestoreOnlyWhileEnabled) {
    testenv::TMemoryRegistry reg;
    for (bool enabled : {true, false}) {
        TForm f;
        f.onTop->setChecked(true);
        StoreFormState(f.form.get(), kApp, L"", false, 0, -1);
        f.onTop->setChecked(false);
        // Set after the store, so what decides about the handler is whether the item is enabled at
        // the time of the load.
        f.onTop->setEnabled(enabled);
        LoadFormState(f.form.get(), kApp, L"", 0, -1);
        EXPECT_TRUE(f.onTop->isChecked()) << enabled;
        using Calls = std::vector<std::pair<bool, bool>>;
        // One call, in which the handler already sees the restored check mark.
        const Calls expected = enabled ? Calls{{true, true}} : Calls{};
        EXPECT_EQ(f.handled, expected) << enabled;
    }
}

TEST(Formutil, ADecoratedWindowKeepsItsSizeFromSessionToSession) {
    // Each session makes its window anew and restores it before it is
    // first shown, as a program's start does; the window has a frame.
    testenv::TMemoryRegistry reg;
    ui::application();
    const QSize size(300, 200);
    for (int session = 0; session < 3; ++session) {
        // A new window in each session; only the registry carries the size and position over.
        QWidget form;
        form.setObjectName("frmSized");
        if (session == 0) {
            form.move(100, 50);
            form.resize(size);
        } else {
            LoadFormState(&form, kApp, L"", sfPosSize | sfClientWidth | sfClientHeight, 0);
        }
        form.show();
        QApplication::processEvents();
        // Without a frame the outer and the inner size would be equal, and the checks below could
        // not tell which of them was stored.
        ASSERT_NE(form.frameGeometry().size(), form.size()) << "the window has a frame";
        EXPECT_EQ(form.size(), size) << session;
        EXPECT_EQ(form.pos(), QPoint(100, 50)) << session;
        StoreFormState(&form, kApp, L"", true, sfPosSize | sfClientWidth | sfClientHeight, 0);
        // 12c and c8 are 300 and 200, the size without the frame. If the frame were counted in,
        // the window would grow from session to session.
        EXPECT_NE(Dump().find("\"Width\"=dword:0000012c\n\"Height\"=dword:000000c8\n"), std::string::npos)
            << session << "\n" << Dump();
    }
}

TEST(Formutil, TheMaskSelectsComponentsByTag) {
    struct Case {
        int64_t tag, mask;
        // The cases fit one rule: the mask is not 0 and the tag has all of its bits. 5 contains 4
        // but not 2, and lacks many bits of -1.
        bool stored;
    } cases[] = {{-1, -1, true}, {5, -1, false}, {5, 4, true}, {5, 2, false}, {-1, 0, false}};
    for (const Case& c : cases) {
        // A new registry for each case, so a value stored by the case before cannot be found in
        // this one.
        testenv::TMemoryRegistry reg;
        ui::application();
        QWidget form;
        form.setObjectName("frm");
        Add<QCheckBox>(&form, "cb", c.tag);
        StoreFormState(&form, kApp, L"Sec", false, sfLeft | sfTop, c.mask);
        const std::string d = Dump();
        EXPECT_EQ(d.find("\"cb\"") != std::string::npos, c.stored) << c.tag << " " << c.mask;
        EXPECT_NE(d.find("\"Left\""), std::string::npos) << "the form's values are stored whatever the mask";
    }
}

TEST(Formutil, ResetFormPositionTakesTheDefaultsOrKeepsThePosition) {
    testenv::TMemoryRegistry reg;
    TForm f;
    f.form->move(100, 50);
    StoreFormState(f.form.get(), kApp, L"", false, sfLeft | sfTop, 0);
    f.form->move(10, 20);
    // The reset does not load the stored 100, 50; it removes those values and leaves the keys, as
    // the dump below shows.
    ResetFormPosition(f.form.get(), kApp, L"", sfLeft | sfTop, L"");
    EXPECT_EQ(f.form->pos(), QPoint(10, 20));  // no defaults: unchanged
    EXPECT_EQ(Dump(), "[software\\dravik\\Form Test]\n[software\\dravik\\Form Test\\frmTest]\n");

    f.form->move(30, 40);
    StoreDefaultFormPosition(f.form.get(), kApp, L"Defaults", sfLeft | sfTop);
    f.form->move(5, 5);
    // Stores 5, 5 as the current state, so that the reset has values to remove and a position to
    // replace with the default 30, 40.
    StoreFormState(f.form.get(), kApp, L"", false, sfLeft | sfTop, 0);
    ResetFormPosition(f.form.get(), kApp, L"Defaults", sfLeft | sfTop, L"");
    EXPECT_EQ(f.form->pos(), QPoint(30, 40));
    EXPECT_EQ(Dump().find("\"Left\""), std::string::npos);
}

TEST(Formutil, AStoredPageOutOfRangeLeavesThePageAndVisibilityNeedsItsFlag) {
    testenv::TMemoryRegistry reg;
    TForm f;
    f.pages->setCurrentIndex(1);
    // The control has pages 0 to 2, so these values lie beyond either end.
    for (int stored : {7, -1}) {
        f.pages->setCurrentIndex(2);
        // Creates the key and a valid pcPages, which the lines below then overwrite directly, as
        // the control itself could not supply such a page.
        StoreFormState(f.form.get(), kApp, L"", false, 0, -1);
        HKEY k;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Form Test\\frmTest", 0, KEY_ALL_ACCESS, &k), 0);
        // -1 becomes FFFFFFFF here and has to be recognised as out of range when it is read back.
        const DWORD v = static_cast<DWORD>(stored);
        RegSetValueExW(k, u"pcPages", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        RegCloseKey(k);
        // Differs from the page 2 stored first, so staying on 1 shows that the load did not touch
        // the page.
        f.pages->setCurrentIndex(1);
        LoadFormState(f.form.get(), kApp, L"", 0, -1);
        EXPECT_EQ(f.pages->currentIndex(), 1) << stored;
    }
    StoreFormState(f.form.get(), kApp, L"", true, sfVisible, 0);
    // Visible is stored as true, but without sfVisible the load must leave the form hidden.
    LoadFormState(f.form.get(), kApp, L"", 0, 0);
    EXPECT_TRUE(f.form->isHidden());
    LoadFormState(f.form.get(), kApp, L"", sfVisible, 0);
    EXPECT_TRUE(f.form->isVisible());
    StoreFormState(f.form.get(), kApp, L"", false, sfVisible, 0);
    // Hidden by hand before the load, so the check shows that a stored false does not bring the
    // form up, not that it hides a visible one.
    f.form->hide();
    LoadFormState(f.form.get(), kApp, L"", sfVisible, 0);
    EXPECT_TRUE(f.form->isHidden());
}

TEST(Formutil, WindowHelpers) {
    testenv::TMemoryRegistry reg;
    TForm f;
    // Disabled on its own account, so enabling only the frame would leave it disabled in Qt;
    // EnableControls has to reach the children themselves, including edDeep inside the unnamed
    // box.
    f.cbInner->setEnabled(false);
    EnableControls(f.frame, false);
    for (QWidget* w : {static_cast<QWidget*>(f.frame), static_cast<QWidget*>(f.cbInner), static_cast<QWidget*>(f.edDeep)})
        EXPECT_FALSE(w->isEnabled());
    EnableControls(f.frame, true);
    for (QWidget* w : {static_cast<QWidget*>(f.frame), static_cast<QWidget*>(f.cbInner), static_cast<QWidget*>(f.edDeep)})
        EXPECT_TRUE(w->isEnabled());

    f.form->setGeometry(40, 30, 200, 100);
    f.form->show();
    SetTopMost(f.form.get(), true);
    EXPECT_TRUE(f.form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Changing the window flags makes Qt hide the window and may move it, so position, size and
    // visibility are checked after the switch.
    EXPECT_EQ(f.form->geometry(), QRect(40, 30, 200, 100));
    EXPECT_TRUE(f.form->isVisible());
    SetTopMost(f.form.get(), false);
    EXPECT_FALSE(f.form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(f.form->geometry(), QRect(40, 30, 200, 100));

    // A form without hints shows no tool tips.
    f.cbA->setToolTip("tip");
    // Off comes first: a tip already on the screen from the other case could still count as
    // visible.
    for (bool hints : {false, true}) {
        SetShowHint(f.form.get(), hints);
        QHelpEvent e(QEvent::ToolTip, QPoint(1, 1), f.cbA->mapToGlobal(QPoint(1, 1)));
        // sendEvent delivers at once, so the result can be checked without running the event loop.
        QApplication::sendEvent(f.cbA, &e);
        EXPECT_EQ(QToolTip::isVisible(), hints);
    }
    QToolTip::hideText();
}

}  // namespace
