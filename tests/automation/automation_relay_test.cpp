// A small Qt program of the test's own, run as a child process of a
// machine that this process serves, driven only through simhost's
// automation relay (and once through simctl): its tree read, a button
// clicked, text typed, a menu item picked, a slider dragged, a spin box
// wheeled, a picture grabbed and compared with the program's own grab.
// A program killed, or stuck, while a request to it is in flight ends that
// request with an error, and the relay serves on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "program_run.h"
#include "simhost/host.h"
#include "test_child.h"
#include "ui/application.h"
#include "ui/automation_remote.h"
#include "win32/device_transport.h"
#include "base/build_paths.h"

namespace {

using namespace ui::automation;

constexpr int kTimeoutMs = 3000;  // the machine's time for a program's answer
constexpr unsigned long kHangMs = 6000;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The program: every reaction shows in its status label.
class RelayPanel : public QMainWindow {
public:
    RelayPanel() {
        setWindowTitle("Relay Panel");
        auto* body = new QWidget;
        auto* layout = new QVBoxLayout(body);
        auto* status = new QLabel("idle");
        status->setObjectName("status");
        auto* ok = new QPushButton("OK");
        ok->setObjectName("okButton");
        connect(ok, &QPushButton::clicked, this, [status, this] { status->setText(QString("clicked %1").arg(++clicks_)); });
        auto* hang = new QPushButton("Hang");
        hang->setObjectName("hangButton");
        connect(hang, &QPushButton::clicked, this, [status] {
            say("hanging");
            QThread::msleep(kHangMs);  // the GUI thread answers nothing meanwhile
            status->setText("woke");
            say("woke");
        });
        auto* name = new QLineEdit;
        name->setObjectName("nameEdit");
        auto* other = new QLineEdit;
        other->setObjectName("otherEdit");
        auto* volume = new QSlider(Qt::Horizontal);
        volume->setObjectName("volume");
        volume->setRange(0, 100);
        volume->setFixedWidth(200);
        auto* steps = new QSpinBox;
        steps->setObjectName("steps");
        steps->setRange(0, 50);
        steps->setValue(10);
        for (QWidget* w : std::initializer_list<QWidget*>{status, ok, hang, name, other, volume, steps})
            layout->addWidget(w);
        setCentralWidget(body);
        menuBar()->addMenu("&File")->addAction("&Reset", this, [status] { status->setText("reset"); });
        resize(280, 320);
    }

private:
    int clicks_ = 0;
};

// The child's side: the panel shown, then commands on standard input:
// "grab FILE WIDGET" writes the widget's own picture.
TEST(AutomationProgram, DISABLED_Panel) {
    QApplication& app = ui::application();
    RelayPanel panel;
    panel.show();
    std::thread input([&panel, &app] {
        std::string cmd, file, widget;
        while (std::cin >> cmd && cmd == "grab" && std::cin >> file >> widget) {
            QMetaObject::invokeMethod(&panel, [&panel, file, widget] {
                panel.findChild<QWidget*>(QString::fromStdString(widget))->grab().save(QString::fromStdString(file), "PNG");
                say("grabbed");
            });
        }
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); });
    });
    input.detach();
    say("ready");
    app.exec();
}

// A program of the machine without a GUI: it serves no automation.
TEST(AutomationProgram, DISABLED_NoGui) {
    ASSERT_EQ(win32::device_transport()->connect(), STATUS_SUCCESS);
    say("ready");
    std::string line;
    std::getline(std::cin, line);
}

class AutomationRelay : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        std::ofstream(root_ / "machine.ini") << "[host]\ncallback_timeout_ms = " << kTimeoutMs << "\n";
        sim::HostOptions o;
        o.root = root_;
        o.load_services = false;
        host_ = std::make_unique<sim::Host>(std::move(o));
        std::string error;
        ASSERT_TRUE(host_->serve(&error)) << error;
        start_program();
    }
    void TearDown() override {
        program_.reset();
        host_.reset();
        std::filesystem::remove_all(root_);
    }
    void start_program() {
        program_ = std::make_unique<testchild::Child>("AutomationProgram.DISABLED_Panel", root_);
        ASSERT_TRUE(program_->wait_line("ready"));
        window_ = driver_.window(u"Relay Panel");
        ASSERT_NE(window_, 0u);
    }
    std::u16string status() const { return driver_.node(window_, u"status").text; }
    QImage decoded(const std::vector<uint8_t>& png) const {
        QImage image;
        image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
        return image.convertToFormat(QImage::Format_ARGB32);
    }

    const std::filesystem::path root_ =
        std::filesystem::temp_directory_path() / ("automation_relay_" + std::to_string(::getpid()));
    std::unique_ptr<sim::Host> host_;
    std::unique_ptr<testchild::Child> program_;
    RemoteDriver driver_{root_};
    uint64_t window_ = 0;
};

TEST_F(AutomationRelay, DrivesAnotherProgramsWidgets) {
    // Listed once: by the program, and not again from the machine's table.
    const auto windows = driver_.windows();
    int listed = 0;
    for (const auto& w : windows)
        if (w.caption == u"Relay Panel") {
            ++listed;
            EXPECT_EQ(w.handle, window_);
            EXPECT_TRUE(w.flags & window_visible);
            EXPECT_TRUE(w.flags & window_widget);
        }
    EXPECT_EQ(listed, 1);

    const Node ok = driver_.node(window_, u"okButton");
    EXPECT_EQ(ok.class_name, u"QPushButton");
    EXPECT_EQ(ok.text, u"OK");
    EXPECT_TRUE(ok.flags & node_enabled);
    EXPECT_GT(ok.width, 0);

    EXPECT_EQ(driver_.click(window_, u"okButton").status, Status::ok);
    EXPECT_EQ(status(), u"clicked 1");
    EXPECT_EQ(driver_.type(window_, u"nameEdit", u"Studio B").status, Status::ok);
    EXPECT_EQ(driver_.node(window_, u"nameEdit").text, u"Studio B");
    EXPECT_EQ(driver_.menu(window_, {u"File", u"Reset"}).status, Status::ok);
    EXPECT_EQ(status(), u"reset");

    const Node v = driver_.node(window_, u"volume");
    EXPECT_EQ(driver_.drag(window_, u"volume", 3, v.height / 2, v.width - 1, v.height / 2).status, Status::ok);
    EXPECT_EQ(driver_.node(window_, u"volume").value, 100);
    EXPECT_EQ(driver_.wheel(window_, u"steps", 120).status, Status::ok);
    EXPECT_EQ(driver_.node(window_, u"steps").value, 11);

    // What fails in the program comes back as it failed there.
    EXPECT_EQ(driver_.click(window_, u"noSuchWidget").status, Status::no_widget);
    EXPECT_EQ(driver_.menu(window_, {u"File", u"Quit"}).status, Status::no_menu_item);
    EXPECT_EQ(driver_.click(window_ + 0x10000, u"okButton").status, Status::no_window);
}

TEST_F(AutomationRelay, GrabIsTheProgramsOwnPicture) {
    const std::vector<uint8_t> png = driver_.grab(window_, u"okButton");
    const auto own = root_ / "own.png";
    ASSERT_TRUE(program_->send_line("grab " + own.string() + " okButton"));
    ASSERT_TRUE(program_->wait_line("grabbed"));
    QImage mine;
    ASSERT_TRUE(mine.load(QString::fromStdString(own.string()), "PNG"));
    const QImage got = decoded(png);
    ASSERT_FALSE(got.isNull());
    EXPECT_EQ(got, mine.convertToFormat(QImage::Format_ARGB32));
}

TEST_F(AutomationRelay, ClientsRequestsAreServedOnceEachInTheirOrder) {
    auto typist = [this](const std::u16string& edit, char16_t first) {
        RemoteDriver own(root_);
        for (int i = 0; i < 8; ++i) own.type(window_, edit, std::u16string(1, char16_t(first + i)));
    };
    std::thread a(typist, u"nameEdit", u'a');
    std::thread b(typist, u"otherEdit", u'0');
    a.join();
    b.join();
    EXPECT_EQ(driver_.node(window_, u"nameEdit").text, u"abcdefgh");
    EXPECT_EQ(driver_.node(window_, u"otherEdit").text, u"01234567");
}

TEST_F(AutomationRelay, AProgramKilledMidRequestEndsItAndTheHostServesOn) {
    auto click = std::async(std::launch::async, [this] { return driver_.click(window_, u"hangButton"); });
    ASSERT_TRUE(program_->wait_line("hanging"));
    program_->kill_now();
    const Reply r = click.get();
    EXPECT_EQ(r.status, Status::not_served);
    EXPECT_NE(r.message.find(u"ended"), std::u16string::npos);

    // Another client, and the next program, are served.
    RemoteDriver next(root_);
    Request q;
    q.op = Op::windows;
    const Reply list = next.call(q);
    EXPECT_EQ(list.status, Status::ok);
    for (const auto& w : list.windows) EXPECT_NE(w.caption, u"Relay Panel");
    start_program();
    EXPECT_EQ(next.click(window_, u"okButton").status, Status::ok);
    EXPECT_EQ(status(), u"clicked 1");
}

TEST_F(AutomationRelay, AProgramThatDoesNotAnswerInTimeEndsTheRequest) {
    const Reply r = driver_.click(window_, u"hangButton");
    EXPECT_EQ(r.status, Status::not_served);
    EXPECT_NE(r.message.find(u"in time"), std::u16string::npos);
    // Its late answer goes nowhere; the next request gets its own.
    ASSERT_TRUE(program_->wait_line("woke"));
    EXPECT_EQ(status(), u"woke");
    EXPECT_EQ(driver_.click(window_, u"okButton").status, Status::ok);
    EXPECT_EQ(status(), u"clicked 1");
}

TEST_F(AutomationRelay, AProgramWithoutAGuiSaysSoAtOnce) {
    testchild::Child plain("AutomationProgram.DISABLED_NoGui", root_);
    ASSERT_TRUE(plain.wait_line("ready"));
    // Both programs are asked; the one without a GUI answers that it
    // serves none instead of leaving the list to wait for its time-out.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(driver_.window(u"Relay Panel"), window_);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kTimeoutMs));
}

TEST_F(AutomationRelay, SimctlsWindowCommands) {
    ::setenv("ZX8_MACHINE", root_.c_str(), 1);
    std::string out;
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "windows"}, &out), 0) << out;
    EXPECT_NE(out.find("\"Relay Panel\""), std::string::npos) << out;
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "tree", "Relay Panel"}, &out), 0) << out;
    EXPECT_NE(out.find("QPushButton okButton \"OK\""), std::string::npos) << out;
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "click", "Relay Panel", "okButton"}, &out), 0) << out;
    EXPECT_EQ(status(), u"clicked 1");
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%llx", static_cast<unsigned long long>(window_));
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "type", handle, "nameEdit", "typed"}, &out), 0) << out;
    EXPECT_EQ(driver_.node(window_, u"nameEdit").text, u"typed");
    const auto file = root_ / "grab.png";
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "grab", "Relay Panel", "okButton", file.string()}, &out),
              0)
        << out;
    QImage written;
    EXPECT_TRUE(written.load(QString::fromStdString(file.string()), "PNG"));
    EXPECT_EQ(written.convertToFormat(QImage::Format_ARGB32), decoded(driver_.grab(window_, u"okButton")));

    // Errors: a name that names no window, a widget the window lacks, a
    // command without its window.
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "tree", "No Such Window"}, &out), 1);
    EXPECT_NE(out.find("no window"), std::string::npos) << out;
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "click", "Relay Panel", "noSuchWidget"}, &out), 1);
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "click"}, &out), 2);
    EXPECT_NE(out.find("usage:"), std::string::npos);
    ::unsetenv("ZX8_MACHINE");
}

}  // namespace
