// The setup program's flow on prepared machines: start-up, Proceed, the
// restart questions, failures and the saved log, with the real command
// interpreter, pnputil and (where cards must be on the bus) simhost.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "setup/SetupMain.h"
#include "shared/Tools.h"
#include "support/SetupMachine.h"
#include "ui/dialog_script.h"
#include "win32/device.h"
#include "win32/handle.h"
#include "win32/shutdown.h"
#include "base/build_paths.h"

namespace {

using namespace setuptest;
using S = TSetupMainF;

const wchar_t* const kGeneralQuestion = L"Dravik recommends this reboot. Do you want to reboot your machine now?";
const wchar_t* const kRemovalQuestion = L"Windows signals a required reboot to complete driver removal.";

// A text value of the machine's registry.
std::u16string Text(const std::u16string& Path, std::u16string_view Name) {
    auto& s = *reg::current();
    reg::KeyId k;
    reg::Value v;
    if (!NT_SUCCESS(s.open(s.root(), Path, &k)) || !NT_SUCCESS(s.query_value(k, Name, &v))) return u"<none>";
    std::u16string t(v.data.size() / 2, u'\0');
    std::memcpy(t.data(), v.data.data(), t.size() * 2);
    while (!t.empty() && t.back() == u'\0') t.pop_back();
    return t;
}

std::wstring OneLineText(std::wstring S) {
    Replace(S, L"\r\n", L" ");
    return S;
}

std::wstring StatusText(const TSetupMainF& F) { return F.lbState->text().toStdWString(); }

std::wstring LogText(const TStringListLog& Log) {
    std::wstring text;
    for (const auto& l : Log.Lines()) text += l + L"\r\n";
    return text;
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Part) {
    for (const auto& l : Lines)
        if (l.find(Part) != std::string::npos) return true;
    return false;
}

int RebootRequests() {
    int n = 0;
    for (const auto& r : win32::shutdown_requests())
        if (r.kind == win32::ShutdownRequest::Kind::exit_windows && r.flags == (EWX_FORCE | EWX_REBOOT)) ++n;
    return n;
}

// A folder holding the named copies of INF files.
std::wstring InfFolder(const std::vector<std::pair<std::wstring, std::wstring>>& Files) {
    const fs::path dir = base::machine_root() / "setupdir";
    fs::create_directories(dir);
    for (const auto& [from, to] : Files) fs::copy_file(fs::path(from), dir / to, fs::copy_options::overwrite_existing);
    return (dir / "").wstring();
}

TEST_F(SetupMachine, ProceedReplacesTheOldPackageAndLeavesForeignOnesAlone) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_TRUE(ds->instance(kDidi)->present);
    ASSERT_FALSE(ds->instance(kZx8)->present);
    win32::clear_shutdown_requests();
    const size_t mark = JournalMark();
    const fs::path saved = root / "setup.log";
    ui::DialogScript script;
    script.expect_message(kGeneralQuestion, IDYES);
    script.expect_file(ui::DialogKind::save_file, saved.wstring());

    TestForm form(kPackage);
    StartUp(form);
    ASSERT_EQ(form.fState, S::stEnumerated) << base::to_utf8(form.sErr);
    EXPECT_EQ(StatusText(form), L"Ready. Click \"Proceed\" to start.");
    EXPECT_TRUE(form.btnOk->isEnabled());
    EXPECT_NE(form.lbProducts->text().toStdWString().find(L"Tavrin ZX8"), std::wstring::npos);
    EXPECT_EQ(form.lbOutro->text().toStdWString(),
              L"to driver version " + form.BaseInf->Version() + L". All other related drivers will be removed.");
    // The connected card first; the foreign devices are filtered out.
    ASSERT_EQ(form.DevicesInstalled->size(), 2u);
    EXPECT_EQ((*form.DevicesInstalled)[0]->InstanceID(), base::to_wide(kDidi));
    std::vector<std::wstring> oems;
    for (const auto& d : *form.DeviceDriversInstalled) oems.push_back(d->OemInf());
    EXPECT_EQ(oems, (std::vector<std::wstring>{L"oem5.inf", L"OEM7.INF"}));
    EXPECT_TRUE(form.ComponentsInstalled->empty());
    Screenshot(form, "main_enumerated");

    form.btnOk->click();
    EXPECT_EQ(form.fState, S::stInstalled) << base::to_utf8(form.sErr);
    EXPECT_FALSE(form.bProcessing);
    EXPECT_EQ(StatusText(form), L"New driver software successfully installed. Reboot recommended. ");
    EXPECT_EQ(form.ProgressBar->value(), 100);
    EXPECT_EQ(form.btnOk->text(), QStringLiteral("&Close"));
    EXPECT_FALSE(form.btnCancel->isEnabled());
    EXPECT_EQ(RebootRequests(), 1);
    Screenshot(form, "main_installed");

    const std::string pkg = std::string(base::build_path("SETUP_PACKAGE_DIR"));
    const std::string media = " /class {4d36e96c-e325-11ce-bfc1-08002be10318} ";
    const std::string swc = " /class {5c4c3332-344d-483c-8739-259e934c9cc8} ";
    const std::vector<std::string> expected = {
        "pnputil /enum-devices" + media + "/connected /drivers -> 0",
        "pnputil /enum-devices" + media + "/disconnected /drivers -> 0",
        "pnputil /enum-devices" + swc + "/connected /drivers -> 0",
        "pnputil /enum-devices" + swc + "/disconnected /drivers -> 0",
        "pnputil /remove-device " + base::to_utf8(kDidi) + " /subtree -> 0",
        "pnputil /remove-device " + base::to_utf8(kZx8) + " /subtree -> 0",
        "pnputil /delete-driver oem5.inf /uninstall -> 0",
        "pnputil /add-driver " + pkg + "/tavrinzx8.inf /install -> 0",
        "pnputil /add-driver " + pkg + "/tavrinzx8_ext.inf /install -> 0",
        "pnputil /scan-devices -> 0",
    };
    EXPECT_EQ(Journal(mark), expected);

    // Foreign devices and the upper-case package stay; the card runs on the new package.
    EXPECT_EQ(ds->instance(kForeign)->driver, u"kestrel.inf");
    EXPECT_EQ(ds->instance(kForeignComp)->driver, u"kestrelcomp.inf");
    EXPECT_TRUE(ds->package(u"OEM7.INF"));
    EXPECT_FALSE(ds->package(u"oem5.inf"));
    std::u16string fresh;
    for (const auto& p : ds->packages())
        if (p.original == u"tavrinzx8.inf") fresh = p.published;
    ASSERT_FALSE(fresh.empty());
    EXPECT_FALSE(ds->instance(kZx8));  // it left the bus and was removed
    // The restart the user agreed to: the card comes up on the new package.
    EXPECT_EQ(host->stop(), 0) << host->output();
    ASSERT_NO_FATAL_FAILURE(Boot());
    const auto card = ds->instance(kDidi);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->present);
    EXPECT_EQ(card->driver, fresh);
    EXPECT_EQ(Text(store::DriverStore::driver_key_path(*card), u"InfPath"), fresh);

    form.btnSaveLog->click();
    std::wstring text = base::to_wide(ReadFile(saved).substr(3));  // after the byte-order mark
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, LogText(*form.Log));
    Replace(text, base::to_wide(pkg), L"<package>");
    Replace(text, base::to_wide(std::string(base::build_path("SETUP_TEST_CMD"))), L"<cmd>");
    const fs::path golden = fs::path(base::build_path("SETUP_TEST_DATA")) / "setup_happy.log";
    if (const char* u = std::getenv("ZX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(golden, std::ios::binary) << base::to_utf8(text);
        GTEST_SKIP() << "golden log written";
    }
    EXPECT_EQ(base::to_utf8(text), ReadFile(golden));
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.Log);
}

// Restarts and failures: each case ends in its state with its status, its
// questions and a log that closes the failed step with the message.
struct FlowCase {
    const char* name;
    std::function<void(SetupMachine&)> prepare;  // the machine (and anything in the way)
    std::function<std::wstring()> folder;        // the setup's folder
    bool proceed;                                // click Proceed after the start-up
    std::vector<const wchar_t*> questions;       // answered No
    S::TState state;
    std::wstring status;  // the status line at the end, or the error message for stError
    bool installs;        // the journal holds "/add-driver"
    std::function<void()> before_proceed = [] {};
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class SetupCases : public SetupMachine, public ::testing::WithParamInterface<FlowCase> {
public:
    using SetupMachine::Boot;
    using SetupMachine::Machine;
    using SetupMachine::Prepare;
    using SetupMachine::Inbox;
    using SetupMachine::Device;
    using SetupMachine::ds;
    HANDLE held = INVALID_HANDLE_VALUE;
};

std::wstring Package() { return kPackage; }

const FlowCase kCases[] = {
    {"RemovalNeedsARestart",
     [](SetupMachine& m) {
         auto& c = static_cast<SetupCases&>(m);
         c.Prepare();
         c.Boot();
         // The DIDI is held open: its removal waits for the restart.
         c.held = CreateFileW(u"\\\\?\\PCI#VEN_1591&DEV_4982&SUBSYS_00001591&REV_02#3&2411e6fe&0&08#"
                              u"{77b07877-b274-4eb8-a50a-c65b89898459}\\{8AABA140-29B9-407a-B57B-E27237A831E4}",
                              GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         ASSERT_NE(c.held, INVALID_HANDLE_VALUE) << GetLastError();
     },
     Package, true, {kRemovalQuestion}, S::stRemoved, L"All associated drivers removed successfully. ", false},
    {"RemoveOnlyAsksTheGeneralQuestion", [](SetupMachine& m) { static_cast<SetupCases&>(m).Prepare(); }, Package,
     true, {kGeneralQuestion}, S::stRemoved,
     L"All associated drivers removed successfully. Reboot recommended. ", false},
    {"Exit5OfTheBaseInstall",
     [](SetupMachine& m) {
         auto& c = static_cast<SetupCases&>(m);
         c.Prepare();
         // The published copy's place is taken: staging the new package fails.
         fs::create_directories(c.ds->inf_folder() / "oem0.inf");
     },
     Package, true, {}, S::stError, L"ERROR 5 from PnpUtil. " + SysErrorText(5), true},
    {"GarbledDriverBlock",
     [](SetupMachine& m) {
         auto& c = static_cast<SetupCases&>(m);
         c.Prepare();
         // A device matched by a package record without a class GUID: its
         // driver block does not have the structure of one.
         c.Inbox(u"broken.inf", u"", u"Kestrel", {u"USB\\VID_AAAA&PID_0001"});
         c.Device(u"USB\\VID_AAAA&PID_0001\\5&1f2e3d4c&0&1", store::kMediaClass, {u"USB\\VID_AAAA&PID_0001"}, u"");
     },
     Package, false, {}, S::stError, L"ERROR: Output of \"pnputil.exe\" is not interpretable.", false},
    // A failure before the pass opens its first step still reaches the log.
    {"InterpreterGoneBeforeTheRemoval", [](SetupMachine& m) { static_cast<SetupCases&>(m).Prepare(); }, Package, true,
     {}, S::stError, L"Create Command Interface FAILED.", false,
     [] { SetEnvironmentVariableW(u"ComSpec", u"/nonexistent/cmd"); }},
    {"TwoInfFiles", [](SetupMachine&) {},
     [] { return InfFolder({{kPackage + L"tavrinzx8.inf", L"tvn.inf"}, {kPackage + L"tavrinzx8_ext.inf", L"tvn_ext.inf"}}); },
     false, {}, S::stError, L"Missing/invalid INF Files. Setup folder may be incorrect.", false},
    {"FourInfFiles", [](SetupMachine&) {},
     [] {
         return InfFolder({{kPackage + L"tavrinzx8.inf", L"tvn.inf"},
                           {kPackage + L"tavrinzx8_ext.inf", L"tvn_ext.inf"},
                           {kPackage + L"tavrinzx8_comp.inf", L"tvn_comp.inf"},
                           {kPackage + L"tavrinzx8.inf", L"other.inf"}});
     },
     false, {}, S::stError, L"Missing/invalid INF Files. Setup folder may be incorrect.", false},
};

class SetupFlow : public SetupCases {};

TEST_P(SetupFlow, EndsInItsStateWithItsQuestionsAndLog) {
    const FlowCase& c = GetParam();
    c.prepare(*this);
    if (HasFatalFailure()) return;
    const size_t mark = JournalMark();
    win32::clear_shutdown_requests();
    ui::DialogScript script;
    for (const wchar_t* q : c.questions) script.expect_message(q, IDNO);
    const fs::path saved = root / "case.log";
    const bool remove_only = std::string(c.name) == "RemoveOnlyAsksTheGeneralQuestion";
    // A removal waiting for its restart leaves every button disabled.
    const bool can_save = c.state != S::stRemoved || remove_only;
    if (can_save) script.expect_file(ui::DialogKind::save_file, saved.wstring());

    TestForm form(c.folder());
    form.bRemoveOnly = remove_only;
    StartUp(form);
    if (c.proceed) {
        ASSERT_EQ(form.fState, S::stEnumerated) << base::to_utf8(form.sErr);
        c.before_proceed();
        form.btnOk->click();
    }
    EXPECT_EQ(form.fState, c.state) << base::to_utf8(form.sErr);
    EXPECT_FALSE(form.bProcessing);
    EXPECT_EQ(Contains(Journal(mark), "/add-driver"), c.installs);
    EXPECT_EQ(RebootRequests(), 0);  // every question was answered No
    EXPECT_EQ(form.Log->Depth(), 0);  // every step is closed
    const auto& lines = form.Log->Lines();
    if (c.state == S::stError) {
        EXPECT_EQ(form.sErr, c.status);
        EXPECT_EQ(form.ProgressState(), S::pbsError);
        EXPECT_EQ(form.btnDetails->isEnabled(), c.proceed);  // not after a failed start-up
        EXPECT_TRUE(form.btnOk->isEnabled());
        EXPECT_TRUE(StatusText(form).ends_with(OneLineText(c.status))) << base::to_utf8(StatusText(form));
        // The failed step's line ends with the message, then one empty line.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back().substr(22), L"");
        std::wstring msg = c.status;
        Replace(msg, L"\r\n", L" ");
        EXPECT_TRUE(lines[lines.size() - 2].ends_with(msg)) << base::to_utf8(lines[lines.size() - 2]);
        Screenshot(form, std::string("main_error_") + c.name);
    } else {
        EXPECT_EQ(StatusText(form), c.status);
        EXPECT_EQ(form.ProgressState(), S::pbsNormal);
        EXPECT_EQ(form.btnOk->isEnabled(), form.bRemoveOnly);
        EXPECT_EQ(form.bRebootReq, !form.bRemoveOnly);
        Screenshot(form, std::string("main_removed_") + c.name);
    }
    // The log can be saved in every end state that enables it.
    ASSERT_EQ(form.btnSaveLog->isEnabled(), can_save);
    if (can_save) {
        form.btnSaveLog->click();
        EXPECT_EQ(base::to_wide(ReadFile(saved).substr(3)), LogText(*form.Log));
    }
    if (c.state == S::stRemoved && form.bRebootReq) {
        EXPECT_NE(LogText(*form.Log).find(L"WARNING: REBOOT required. "), std::wstring::npos);
    }
    EXPECT_TRUE(form.close());  // also a removal waiting for its restart
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupFlow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FlowCase>& i) { return std::string(i.param.name); });

// Closing while the start-up runs its nested message loop waits for it.
TEST_F(SetupMachine, CloseDuringTheStartUpWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    TestForm form(kPackage);
    form.PauseLength = 30;
    bool accepted = true;
    size_t during = 0;
    form.show();
    // Served inside the start-up's first status: the log has its first line.
    QTimer::singleShot(0, &form, [&] {
        during = form.Log ? form.Log->Lines().size() : 0;
        accepted = form.close();
    });
    ASSERT_TRUE(Until([&] { return !form.isVisible(); }));
    EXPECT_GT(during, 0u);  // the close came while the start-up ran
    EXPECT_FALSE(accepted);
    EXPECT_EQ(form.fState, S::stEnumerated);
    EXPECT_FALSE(form.Log);
    EXPECT_FALSE(form.DevicesInstalled);
    EXPECT_FALSE(form.BaseInf);

    // A close before the start-up has begun waits for it too.
    TestForm early(kPackage);
    bool earlyAccepted = true;
    QTimer::singleShot(0, &early, [&] { earlyAccepted = early.close(); });
    early.show();
    ASSERT_TRUE(Until([&] { return !early.isVisible(); }));
    EXPECT_FALSE(earlyAccepted);
    EXPECT_EQ(early.fState, S::stEnumerated);
    EXPECT_FALSE(early.Log);
}

// Below Windows 10 build 19041 only the box; from 19041 the window.
TEST(SetupMain, RunsFromBuild19041) {
    ui::application();
    const fs::path root = base::machine_root();
    fs::create_directories(root);
    for (unsigned build : {19040u, 19041u}) {
        SCOPED_TRACE(build);
        std::ofstream(root / "machine.ini") << "[windows]\nbuild = " << build << "\n";
        ui::DialogScript script;
        if (build < 19041) {
            ui::ScriptedDialogs::Match box;
            box.caption = L"Error";
            box.icon = ui::DialogIcon::error;
            box.text = L"Unable to execute Setup Application. Minimum Windows Version for this Application is "
                       L"Windows 10 Build 19041 (2004 / 20H1) from May/2020.";
            script.expect(box, {IDOK, {}});
        }
        TSetupMainF::TState seen = S::stNA;
        bool window = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* f = dynamic_cast<TSetupMainF*>(w); f && f->isVisible() && f->fState != S::stNA) {
                    window = true;
                    seen = f->fState;
                    f->close();
                }
        });
        poll.start(10);
        char arg0[] = "setup";
        char* argv[] = {arg0, nullptr};
        const int rc = SetupMain(1, argv);
        poll.stop();
        EXPECT_EQ(window, build >= 19041);
        EXPECT_EQ(rc, build >= 19041 ? 0 : 1);
        // The test program's folder holds no INF files.
        if (window) {
            EXPECT_EQ(seen, S::stError);
        }
    }
}

}  // namespace
