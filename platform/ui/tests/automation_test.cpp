// A small program of the test's own driven only through the automation
// records, from another thread as a tool would: its tree read, a button
// clicked, text typed, menu items picked (from the menu bar and from a
// context menu), a slider dragged and wheeled, a picture grabbed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <functional>
#include <thread>

#include "ui/application.h"
#include "ui/automation.h"
#include "ui/automation_driver.h"
#include "ui/form_window.h"
#include "win32/message.h"

namespace {

using namespace ui::automation;

// A panel whose every reaction shows in its status label.
class TestPanel : public QMainWindow {
public:
    TestPanel() {
        setWindowTitle("Test Panel");
        auto* body = new QWidget;
        auto* layout = new QVBoxLayout(body);
        status = new QLabel("idle");
        status->setObjectName("status");
        auto* ok = new QPushButton("&OK");
        ok->setObjectName("okButton");
        connect(ok, &QPushButton::clicked, this, [this] { status->setText(QString("clicked %1").arg(++clicks)); });
        edit = new QLineEdit;
        edit->setObjectName("nameEdit");
        auto* mute = new QCheckBox("Mute");
        mute->setObjectName("mute");
        mute->setEnabled(false);
        slider = new QSlider(Qt::Horizontal);
        slider->setObjectName("volume");
        slider->setRange(0, 100);
        slider->setPageStep(10);
        slider->setSingleStep(1);
        slider->setFixedWidth(220);
        target = new QLabel("right-click me");
        target->setObjectName("target");
        target->setContextMenuPolicy(Qt::DefaultContextMenu);
        target->installEventFilter(this);
        for (QWidget* w : std::initializer_list<QWidget*>{status, ok, edit, mute, slider, target}) layout->addWidget(w);
        setCentralWidget(body);
        QMenu* file = menuBar()->addMenu("&File");
        file->addAction("&Open", this, [this] { status->setText("opened"); });
        QMenu* recent = file->addMenu("Recent");
        recent->addAction("first.mix", this, [this] { status->setText("recent first.mix"); });
        resize(300, 300);
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == target && e->type() == QEvent::ContextMenu) {
            // Modal, as context menus usually are: exec returns the pick.
            QMenu menu;
            QAction* copy = menu.addAction("Copy");
            menu.addAction("Paste");
            QAction* picked = menu.exec(static_cast<QContextMenuEvent*>(e)->globalPos());
            status->setText(picked == copy ? "copy" : picked ? "other" : "none");
            return true;
        }
        return QMainWindow::eventFilter(o, e);
    }
    QLabel* status;
    QLineEdit* edit;
    QSlider* slider;
    QLabel* target;
    int clicks = 0;
};

class Automation : public testing::Test {
protected:
    void SetUp() override {
        ui::application();
        panel = std::make_unique<TestPanel>();
        panel->show();
    }
    // Runs the steps on a thread of their own while the GUI thread runs its loop.
    void drive(const std::function<void(const Driver&)>& steps) {
        QEventLoop loop;
        std::thread t([&] {
            steps(driver);
            QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
        loop.exec();
        t.join();
    }
    std::u16string status(uint64_t w) const { return driver.node(w, u"status").text; }
    std::unique_ptr<TestPanel> panel;
    Driver driver{std::chrono::seconds(20)};
};

TEST_F(Automation, ListsWindowsAndReadsTheTree) {
    HWND hidden = CreateWindowExW(0, u"THiddenHelper", u"helper", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    drive([&](const Driver& d) {
        const auto windows = d.windows();
        const WindowEntry* form = nullptr;
        const WindowEntry* helper = nullptr;
        for (const auto& w : windows) {
            if (w.caption == u"Test Panel") form = &w;
            if (w.caption == u"helper") helper = &w;
        }
        ASSERT_NE(form, nullptr);
        ASSERT_NE(helper, nullptr);
        EXPECT_EQ(form->class_name, u"QMainWindow");  // the nearest class Qt knows by name
        EXPECT_EQ(form->flags, uint32_t{window_visible | window_enabled | window_widget});
        EXPECT_EQ(helper->class_name, u"THiddenHelper");
        EXPECT_EQ(helper->flags, uint32_t{window_enabled});
        EXPECT_EQ(helper->handle, reinterpret_cast<uint64_t>(hidden));

        const auto tree = d.tree(form->handle);
        ASSERT_FALSE(tree.empty());
        EXPECT_EQ(tree[0].depth, 0u);
        EXPECT_EQ(tree[0].text, u"Test Panel");
        const Node ok = d.node(form->handle, u"okButton");
        EXPECT_EQ(ok.class_name, u"QPushButton");
        EXPECT_EQ(ok.text, u"OK");
        EXPECT_GT(ok.depth, 0u);
        EXPECT_GT(ok.width, 0);
        EXPECT_EQ(ok.flags & (node_enabled | node_visible), uint32_t{node_enabled | node_visible});
        const Node mute = d.node(form->handle, u"mute");
        EXPECT_EQ(mute.flags & (node_enabled | node_checkable | node_checked), uint32_t{node_checkable});
        const Node volume = d.node(form->handle, u"volume");
        EXPECT_EQ(volume.flags & node_has_value, uint32_t{node_has_value});
        EXPECT_EQ(volume.value, 0);

        const auto helper_tree = d.tree(helper->handle);
        ASSERT_EQ(helper_tree.size(), 1u);
        EXPECT_EQ(helper_tree[0].class_name, u"THiddenHelper");
        EXPECT_EQ(d.click(helper->handle, u"").status, Status::no_widget);
        EXPECT_EQ(d.click(form->handle, u"noSuchWidget").status, Status::no_widget);
        EXPECT_EQ(d.click(0x4, u"okButton").status, Status::no_window);
    });
    // The geometry is the widget's place in the window.
    const QPoint at = panel->findChild<QWidget*>("okButton")->mapTo(panel.get(), QPoint(0, 0));
    drive([&](const Driver& d) {
        const Node ok = d.node(d.window(u"Test Panel"), u"okButton");
        EXPECT_EQ(QPoint(ok.x, ok.y), at);
    });
    DestroyWindow(hidden);
}

TEST_F(Automation, ClicksTypesAndPicksMenuItems) {
    drive([&](const Driver& d) {
        const uint64_t w = d.window(u"Test Panel");
        ASSERT_NE(w, 0u);
        EXPECT_EQ(d.click(w, u"okButton").status, Status::ok);
        EXPECT_EQ(status(w), u"clicked 1");
        // Found by its text; a double click clicks twice, as on Windows.
        EXPECT_EQ(d.double_click(w, u"OK").status, Status::ok);
        EXPECT_EQ(status(w), u"clicked 3");

        EXPECT_EQ(d.type(w, u"nameEdit", u"Studio A").status, Status::ok);
        EXPECT_EQ(d.node(w, u"nameEdit").text, u"Studio A");
        EXPECT_EQ(d.keys(w, u"nameEdit", u"Backspace, Ctrl+A, X").status, Status::ok);
        EXPECT_EQ(d.node(w, u"nameEdit").text, u"x");  // the key without Shift
        EXPECT_EQ(d.keys(w, u"nameEdit", u"").status, Status::bad_request);

        EXPECT_EQ(d.menu(w, {u"File", u"Open"}).status, Status::ok);
        EXPECT_EQ(status(w), u"opened");
        EXPECT_EQ(d.menu(w, {u"File", u"Recent", u"first.mix"}).status, Status::ok);
        EXPECT_EQ(status(w), u"recent first.mix");
        EXPECT_EQ(d.menu(w, {u"File", u"Close"}).status, Status::no_menu_item);
        EXPECT_EQ(d.menu(w, {u"Edit"}).status, Status::no_menu_item);

        // The context menu runs its own loop: the right-click answers while
        // it is open, and the pick ends it.
        const auto menus = [&d] {
            int n = 0;
            for (const auto& e : d.windows()) n += e.class_name == u"QMenu" ? 1 : 0;
            return n;
        };
        EXPECT_EQ(menus(), 0);  // the menu bar's menus are no windows while they are shut
        EXPECT_EQ(d.right_click(w, u"target").status, Status::ok);
        EXPECT_EQ(menus(), 1);
        EXPECT_EQ(d.menu(w, {u"Copy"}).status, Status::ok);
        EXPECT_EQ(status(w), u"copy");
        EXPECT_EQ(menus(), 0);
    });
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(Automation, DragsAndWheelsTheSlider) {
    drive([&](const Driver& d) {
        const uint64_t w = d.window(u"Test Panel");
        const Node s = d.node(w, u"volume");
        ASSERT_GT(s.width, 100);
        // From the handle at the left end to the far right: the top value.
        EXPECT_EQ(d.drag(w, u"volume", 3, s.height / 2, s.width - 1, s.height / 2).status, Status::ok);
        EXPECT_EQ(d.node(w, u"volume").value, 100);
        EXPECT_EQ(d.wheel(w, u"volume", -120).status, Status::ok);  // a notch towards the user
        const int after = d.node(w, u"volume").value;
        EXPECT_LT(after, 100);
        EXPECT_EQ(d.wheel(w, u"volume", 120).status, Status::ok);
        EXPECT_EQ(d.node(w, u"volume").value, 100);
    });
}

TEST_F(Automation, GrabMatchesTheWidgetsOwnPicture) {
    std::vector<uint8_t> png;
    std::vector<uint8_t> window_png;
    drive([&](const Driver& d) {
        const uint64_t w = d.window(u"Test Panel");
        png = d.grab(w, u"okButton");
        window_png = d.grab(w);
    });
    QImage got;
    ASSERT_TRUE(got.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
    const QImage own = panel->findChild<QWidget*>("okButton")->grab().toImage();
    EXPECT_EQ(got.convertToFormat(QImage::Format_ARGB32), own.convertToFormat(QImage::Format_ARGB32));
    QImage whole;
    ASSERT_TRUE(whole.loadFromData(window_png.data(), static_cast<int>(window_png.size()), "PNG"));
    EXPECT_EQ(whole.size(), panel->grab().toImage().size());
}

TEST_F(Automation, RecordsRoundTripAndDamageIsRefused) {
    Request q;
    q.op = Op::menu;
    q.window = 0x10010;
    q.widget = u"okButton";
    q.has_point = true;
    q.x = -3;
    q.y = 7;
    q.modifiers = shift | control;
    q.text = u"Ctrl+A";
    q.path = {u"File", u"Öffnen"};
    const auto bytes = encode(q);
    Request back;
    ASSERT_TRUE(decode(bytes, &back));
    EXPECT_EQ(back, q);
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode(std::span(bytes).first(cut), &back)) << cut;
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode(longer, &back));
    auto other_version = bytes;
    other_version[4] = 2;
    EXPECT_FALSE(decode(other_version, &back));

    Reply r;
    r.status = Status::no_widget;
    r.message = u"no widget x";
    r.windows = {{1, 2, 3, window_visible, u"C", u"T"}};
    r.nodes = {{1, node_enabled, 1, 2, 3, 4, 5, u"o", u"c", u"t"}};
    r.png = {0x89, 'P', 'N', 'G'};
    Reply rback;
    ASSERT_TRUE(decode(encode(r), &rback));
    EXPECT_EQ(rback, r);
    // A request is no reply.
    EXPECT_FALSE(decode(bytes, &rback));

    // Served, a damaged record answers as such.
    std::vector<uint8_t> answer;
    serve({1, 2, 3}, [&](std::vector<uint8_t> a) { answer = std::move(a); });
    QApplication::processEvents();
    ASSERT_TRUE(decode(answer, &rback));
    EXPECT_EQ(rback.status, Status::bad_request);
}

}  // namespace
