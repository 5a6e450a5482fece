#include "ui/dialogs.h"

#include <atomic>

#include "base/text.h"

namespace ui {
namespace {

std::atomic<DialogService*> g_service{nullptr};
std::mutex g_title_lock;
std::wstring g_title = L"TavrinZX8";

DialogButton button_of(TMsgDlgBtn b) {
    switch (b) {
        case mbYes: return {mrYes, "&Yes"};
        case mbNo: return {mrNo, "&No"};
        case mbOK: return {mrOk, "OK"};
        case mbCancel: return {mrCancel, "Cancel"};
        case mbAbort: return {mrAbort, "&Abort"};
        case mbRetry: return {mrRetry, "&Retry"};
        case mbIgnore: return {mrIgnore, "&Ignore"};
        case mbAll: return {mrAll, "&All"};
        case mbNoToAll: return {mrNoToAll, "N&o to All"};
        case mbYesToAll: return {mrYesToAll, "Yes to &All"};
        case mbHelp: return {mrHelp, "&Help"};
        case mbClose: return {mrClose, "&Close"};
    }
    return {mrNone, ""};
}

// The safest answer to a dialog nobody expected.
int safest(const DialogRequest& r) {
    if (r.kind != DialogKind::message) return IDCANCEL;
    for (int pref : {IDCANCEL, IDNO, IDABORT})
        for (const DialogButton& b : r.buttons)
            if (b.result == pref) return pref;
    return r.buttons.empty() ? IDCANCEL : r.buttons.back().result;
}

const char* kind_name(DialogKind k) {
    switch (k) {
        case DialogKind::message: return "message";
        case DialogKind::open_file: return "open file";
        case DialogKind::save_file: return "save file";
    }
    return "?";
}

}  // namespace

std::string DialogRequest::describe() const {
    std::string s = std::string(kind_name(kind)) + " dialog \"" + base::to_utf8(caption) + "\"";
    if (kind == DialogKind::message) s += ": \"" + base::to_utf8(text) + "\"";
    return s;
}

DialogService& dialogs() {
    static QtDialogs qt;
    DialogService* s = g_service.load(std::memory_order_acquire);
    return s ? *s : qt;
}

DialogService* set_dialog_service(DialogService* service) {
    return g_service.exchange(service, std::memory_order_acq_rel);
}

ScriptedDialogs::ScriptedDialogs(FailureHandler on_failure)
    : on_failure_(std::move(on_failure)), previous_(set_dialog_service(this)) {}

ScriptedDialogs::~ScriptedDialogs() { set_dialog_service(previous_); }

ScriptedDialogs& ScriptedDialogs::expect(Match match, DialogResult answer) {
    std::lock_guard g(lock_);
    queue_.push_back({std::move(match), std::move(answer)});
    return *this;
}

ScriptedDialogs& ScriptedDialogs::expect_message(std::wstring text_contains, int result) {
    Match m;
    m.text_contains = std::move(text_contains);
    return expect(std::move(m), DialogResult{result, {}});
}

ScriptedDialogs& ScriptedDialogs::expect_file(DialogKind kind, std::wstring file) {
    Match m;
    m.kind = kind;
    DialogResult r{file.empty() ? IDCANCEL : IDOK, std::move(file)};
    return expect(std::move(m), std::move(r));
}

bool ScriptedDialogs::matches(const Match& m, const DialogRequest& r, std::string& why) {
    if (m.kind != r.kind) {
        why = std::string("expected a ") + kind_name(m.kind) + " dialog";
        return false;
    }
    if (m.caption && *m.caption != r.caption) {
        why = "expected caption \"" + base::to_utf8(*m.caption) + "\"";
        return false;
    }
    if (m.text && *m.text != r.text) {
        why = "expected text \"" + base::to_utf8(*m.text) + "\"";
        return false;
    }
    if (m.text_contains && r.text.find(*m.text_contains) == std::wstring::npos) {
        why = "expected a text containing \"" + base::to_utf8(*m.text_contains) + "\"";
        return false;
    }
    if (m.icon && *m.icon != r.icon) {
        why = "expected another icon";
        return false;
    }
    if (m.buttons) {
        std::vector<int> got;
        for (const DialogButton& b : r.buttons) got.push_back(b.result);
        if (got != *m.buttons) {
            why = "expected other buttons";
            return false;
        }
    }
    return true;
}

DialogResult ScriptedDialogs::show(const DialogRequest& request) {
    std::string failure;
    DialogResult answer;
    {
        std::lock_guard g(lock_);
        shown_.push_back(request);
        std::string why;
        if (next_ >= queue_.size()) {
            failure = "unexpected " + request.describe();
        } else if (!matches(queue_[next_].match, request, why)) {
            failure = "unexpected " + request.describe() + " (" + why + ")";
            ++next_;  // the expectation it displaced counts as failed
        } else {
            answer = queue_[next_++].answer;
        }
        if (!failure.empty()) answer = DialogResult{safest(request), {}};
    }
    if (!failure.empty() && on_failure_) on_failure_(failure);
    return answer;
}

size_t ScriptedDialogs::pending() const {
    std::lock_guard g(lock_);
    return queue_.size() - next_;
}

std::vector<DialogRequest> ScriptedDialogs::shown() const {
    std::lock_guard g(lock_);
    return shown_;
}

std::vector<DialogButton> message_box_buttons(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        case MB_ABORTRETRYIGNORE: return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
        case MB_YESNOCANCEL: return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
        case MB_YESNO: return {{IDYES, "&Yes"}, {IDNO, "&No"}};
        case MB_RETRYCANCEL: return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
        case MB_CANCELTRYCONTINUE:
            return {{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"}};
        default: return {{IDOK, "OK"}};
    }
}

bool TFileDialog::Execute() {
    DialogRequest r;
    r.kind = kind_;
    r.caption = Title;
    r.filter = Filter;
    r.initial_dir = InitialDir;
    r.file_name = FileName;
    r.default_ext = DefaultExt;
    const DialogResult a = dialogs().show(r);
    if (a.result != IDOK || a.file_name.empty()) return false;
    FileName = a.file_name;
    return true;
}

void set_application_title(std::wstring title) {
    std::lock_guard g(g_title_lock);
    g_title = std::move(title);
}

std::wstring application_title() {
    std::lock_guard g(g_title_lock);
    return g_title;
}

}  // namespace ui

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    ui::DialogRequest r;
    r.caption = lpCaption ? base::to_wide(std::u16string_view(lpCaption)) : L"Error";
    r.text = lpText ? base::to_wide(std::u16string_view(lpText)) : L"";
    switch (uType & MB_ICONMASK) {
        case MB_ICONERROR: r.icon = ui::DialogIcon::error; break;
        case MB_ICONQUESTION: r.icon = ui::DialogIcon::question; break;
        case MB_ICONWARNING: r.icon = ui::DialogIcon::warning; break;
        case MB_ICONINFORMATION: r.icon = ui::DialogIcon::information; break;
        default: break;
    }
    r.buttons = ui::message_box_buttons(uType);
    const size_t def = (uType & MB_DEFMASK) >> 8;
    r.default_button = r.buttons[def < r.buttons.size() ? def : 0].result;
    return ui::dialogs().show(r).result;
}

int MessageDlg(const std::wstring& Msg, TMsgDlgType DlgType, std::initializer_list<TMsgDlgBtn> Buttons, int) {
    ui::DialogRequest r;
    r.text = Msg;
    switch (DlgType) {
        case mtWarning: r.caption = L"Warning", r.icon = ui::DialogIcon::warning; break;
        case mtError: r.caption = L"Error", r.icon = ui::DialogIcon::error; break;
        case mtInformation: r.caption = L"Information", r.icon = ui::DialogIcon::information; break;
        case mtConfirmation: r.caption = L"Confirm", r.icon = ui::DialogIcon::question; break;
        case mtCustom: r.caption = ui::application_title(); break;
    }
    // The set's order is the class library's button order.
    for (int b = mbYes; b <= mbClose; ++b)
        for (TMsgDlgBtn want : Buttons)
            if (want == b) {
                r.buttons.push_back(ui::button_of(want));
                break;
            }
    if (r.buttons.empty()) r.buttons.push_back(ui::button_of(mbOK));
    r.default_button = r.buttons.front().result;
    return ui::dialogs().show(r).result;
}

void ShowMessage(const std::wstring& Msg) {
    ui::DialogRequest r;
    r.caption = ui::application_title();
    r.text = Msg;
    r.buttons = {ui::button_of(mbOK)};
    r.default_button = mrOk;
    ui::dialogs().show(r);
}
