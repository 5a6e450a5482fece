// The one dialog service: every message box, question and file dialog of
// the programs goes through ui::dialogs(), so that tests script the answers
// and nothing ever waits on a person.
//
//   ui::QtDialogs        shows real Qt dialogs (on the GUI thread; a call
//                        from another thread blocks until the GUI thread
//                        has answered). The default service. Under the
//                        offscreen platform a dialog nobody answers within
//                        10 s is cancelled and reported on stderr.
//   ui::ScriptedDialogs  answers from a queue of expected dialogs; a dialog
//                        that does not match the next expectation (or comes
//                        when none is left) is reported to its failure
//                        handler with its caption and text and answered
//                        with the safest button (Cancel, else No, else the
//                        last one). In GoogleTest use ui::DialogScript
//                        (ui/dialog_script.h), which fails the test.
//
// Entry points: MessageBoxW (Win32), MessageDlg and ShowMessage (the class
// library's), TOpenDialog / TSaveDialog (file dialogs). File names are paths
// of the simulated PC ("C:\..."); the Qt service maps them to host paths
// (win32/folders.h).
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

// MessageBoxW types and results.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONHAND = MB_ICONERROR;
constexpr UINT MB_ICONSTOP = MB_ICONERROR;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONEXCLAMATION = MB_ICONWARNING;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_ICONASTERISK = MB_ICONINFORMATION;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// The class library's dialog types, buttons and modal results (the modal
// results have the values of the ID codes).
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp, mbClose };
constexpr int mrNone = 0;
constexpr int mrOk = IDOK;
constexpr int mrCancel = IDCANCEL;
constexpr int mrAbort = IDABORT;
constexpr int mrRetry = IDRETRY;
constexpr int mrIgnore = IDIGNORE;
constexpr int mrYes = IDYES;
constexpr int mrNo = IDNO;
constexpr int mrClose = 8;
constexpr int mrHelp = 9;
constexpr int mrAll = 12;
constexpr int mrNoToAll = 13;
constexpr int mrYesToAll = 14;

namespace ui {

enum class DialogKind { message, open_file, save_file };
enum class DialogIcon { none, error, warning, information, question };

// One button of a message dialog: its result and label.
struct DialogButton {
    int result;
    const char* label;
};

struct DialogRequest {
    DialogKind kind = DialogKind::message;
    std::wstring caption;  // title of the box or the file dialog
    std::wstring text;     // message dialogs
    DialogIcon icon = DialogIcon::none;
    std::vector<DialogButton> buttons;  // message dialogs, in display order
    int default_button = 0;             // its result
    // File dialogs.
    std::wstring filter;  // "Text|*.txt|All|*.*"
    std::wstring initial_dir;
    std::wstring file_name;
    std::wstring default_ext;  // without the dot

    // "caption: text" (for failure reports).
    std::string describe() const;
};

struct DialogResult {
    int result = IDCANCEL;   // a button's result; IDOK / IDCANCEL for file dialogs
    std::wstring file_name;  // the chosen file (file dialogs)
};

class DialogService {
public:
    virtual ~DialogService() = default;
    virtual DialogResult show(const DialogRequest& request) = 0;
};

// The service in use (the Qt one unless a test installed another).
DialogService& dialogs();
// Installs a service (nullptr: back to the Qt one); returns the previous.
DialogService* set_dialog_service(DialogService* service);

class QtDialogs : public DialogService {
public:
    DialogResult show(const DialogRequest& request) override;
};

class ScriptedDialogs : public DialogService {
public:
    // What an expected dialog must show; unset parts match anything.
    struct Match {
        DialogKind kind = DialogKind::message;
        std::optional<std::wstring> caption;        // exact
        std::optional<std::wstring> text;           // exact
        std::optional<std::wstring> text_contains;  // substring
        std::optional<DialogIcon> icon;
        std::optional<std::vector<int>> buttons;    // results in display order
    };
    using FailureHandler = std::function<void(const std::string& message)>;

    // Installs itself as the service until destroyed.
    explicit ScriptedDialogs(FailureHandler on_failure);
    ~ScriptedDialogs() override;
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    ScriptedDialogs& expect(Match match, DialogResult answer);
    // A message dialog whose text contains the words, answered with result.
    ScriptedDialogs& expect_message(std::wstring text_contains, int result);
    // A file dialog of the kind, answered with OK and the file, or cancelled
    // when file is empty.
    ScriptedDialogs& expect_file(DialogKind kind, std::wstring file);

    DialogResult show(const DialogRequest& request) override;

    // Expectations not yet met.
    size_t pending() const;
    // Every dialog shown, in order.
    std::vector<DialogRequest> shown() const;

private:
    struct Expectation {
        Match match;
        DialogResult answer;
    };
    static bool matches(const Match& m, const DialogRequest& r, std::string& why);
    mutable std::mutex lock_;
    FailureHandler on_failure_;
    std::vector<Expectation> queue_;
    size_t next_ = 0;
    std::vector<DialogRequest> shown_;
    DialogService* previous_;
};

// The buttons of a MessageBoxW type (MB_OK ... MB_CANCELTRYCONTINUE).
std::vector<DialogButton> message_box_buttons(UINT type);

// A file dialog of the class library: set the fields, Execute, read FileName.
class TFileDialog {
public:
    std::wstring Title;
    std::wstring Filter;
    std::wstring InitialDir;
    std::wstring FileName;
    std::wstring DefaultExt;
    // true when the user chose a file (FileName holds it).
    bool Execute();

protected:
    explicit TFileDialog(DialogKind kind) : kind_(kind) {}

private:
    DialogKind kind_;
};

class TOpenDialog : public TFileDialog {
public:
    TOpenDialog() : TFileDialog(DialogKind::open_file) {}
};

class TSaveDialog : public TFileDialog {
public:
    TSaveDialog() : TFileDialog(DialogKind::save_file) {}
};

}  // namespace ui

// hWnd is ignored (every box is modal to the application). Returns the
// button's ID.
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// The class library's message dialog: caption by type ("Warning", "Error",
// "Information", "Confirm"; the application title for mtCustom), buttons in
// the set's order, the first of them the default. Returns the modal result.
int MessageDlg(const std::wstring& Msg, TMsgDlgType DlgType, std::initializer_list<TMsgDlgBtn> Buttons,
               int HelpCtx = 0);
// An information box with OK, captioned with the application title.
void ShowMessage(const std::wstring& Msg);

namespace ui {
// The application title used by MessageDlg(mtCustom) and ShowMessage.
void set_application_title(std::wstring title);
std::wstring application_title();
}  // namespace ui
