// Window classes and procedures on one thread: creation and destruction in
// Windows' order, the default procedure, the text of a window and the
// search over the process's top-level windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/winerror.h"
#include "win32/message.h"
#include "win32/thread.h"
#include "win32/window_link.h"

namespace {

struct Seen {
    HWND hwnd;
    UINT message;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> seen;
LRESULT answer_create = 0;
BOOL answer_nccreate = TRUE;
LPVOID create_param = nullptr;
LRESULT answer_query = TRUE;
std::vector<WPARAM> ends;

LRESULT record_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    seen.push_back({h, m});
    if (m == WM_NCCREATE) {
        create_param = reinterpret_cast<const CREATESTRUCTW*>(l)->lpCreateParams;
        return answer_nccreate;
    }
    if (m == WM_CREATE) return answer_create;
    if (m == WM_QUERYENDSESSION) return answer_query;
    if (m == WM_ENDSESSION) ends.push_back(w);
    if (m == WM_USER) return static_cast<LRESULT>(w + static_cast<WPARAM>(l));
    return DefWindowProcW(h, m, w, l);
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        answer_create = 0;
        answer_nccreate = TRUE;
        answer_query = TRUE;
        ends.clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = record_proc;
        wc.lpszClassName = u"TRecorder";
        atom = RegisterClassExW(&wc);
        ASSERT_NE(atom, 0);
    }
    void TearDown() override {
        for (const auto& w : win32::top_level_windows()) DestroyWindow(w.hwnd);
        UnregisterClassW(u"TRecorder", nullptr);
    }
    static HWND make(LPCWSTR caption, HWND parent = nullptr, LPVOID param = nullptr) {
        return CreateWindowExW(0, u"TRecorder", caption, 0, 0, 0, 0, 0, parent, nullptr, nullptr, param);
    }
    ATOM atom = 0;
};

TEST_F(WindowTest, ClassRegistrationAndItsErrors) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"trecorder";  // names compare without case
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    struct Bad {
        UINT size;
        WNDPROC proc;
        LPCWSTR name;
    };
    for (const Bad& b : {Bad{sizeof wc - 1, DefWindowProcW, u"A"}, Bad{sizeof wc, nullptr, u"A"},
                         Bad{sizeof wc, DefWindowProcW, nullptr}, Bad{sizeof wc, DefWindowProcW, u""}}) {
        WNDCLASSEXW c{};
        c.cbSize = b.size;
        c.lpfnWndProc = b.proc;
        c.lpszClassName = b.name;
        EXPECT_EQ(RegisterClassExW(&c), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HWND w = make(u"a");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(UnregisterClassW(u"TRecorder", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClassW(MAKEINTATOM(atom), nullptr));
    EXPECT_FALSE(UnregisterClassW(u"TRecorder", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    // An atom names no class once its class went; a name nobody registered
    // makes a hidden window that the default procedure serves.
    EXPECT_EQ(CreateWindowExW(0, MAKEINTATOM(atom), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    HWND hidden = CreateWindowExW(0, u"Unregistered", u"h", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_EQ(SendMessageW(hidden, WM_QUERYENDSESSION, 0, 0), TRUE);
}

TEST_F(WindowTest, CreationRunsTheProcedureAndCanBeRefused) {
    int param = 0;
    HWND w = make(u"a", nullptr, &param);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(seen, (std::vector<Seen>{{w, WM_NCCREATE}, {w, WM_CREATE}}));
    EXPECT_EQ(create_param, &param);
    EXPECT_EQ(SendMessageW(w, WM_USER, 40, 2), 42);  // same thread: the procedure itself

    seen.clear();
    answer_create = -1;
    EXPECT_EQ(make(u"b"), nullptr);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].message, WM_DESTROY);
    EXPECT_EQ(seen[3].message, WM_NCDESTROY);
    EXPECT_FALSE(IsWindow(seen[0].hwnd));

    seen.clear();
    answer_create = 0;
    answer_nccreate = FALSE;
    EXPECT_EQ(make(u"c"), nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].message, WM_NCDESTROY);
    EXPECT_FALSE(IsWindow(seen[0].hwnd));
}

TEST_F(WindowTest, CloseDestroysParentThenChildrenAndNcDestroyGoesChildrenFirst) {
    HWND top = make(u"top");
    HWND child = make(u"child", top);
    HWND grandchild = make(u"grandchild", child);
    ASSERT_TRUE(top && child && grandchild);
    seen.clear();
    MSG m{top, WM_CLOSE, 0, 0, 0, {0, 0}};
    ASSERT_TRUE(PostMessageW(top, WM_CLOSE, 0, 0));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(DispatchMessageW(&m), 0);
    EXPECT_EQ(seen, (std::vector<Seen>{{top, WM_CLOSE},
                                       {top, WM_DESTROY},
                                       {child, WM_DESTROY},
                                       {grandchild, WM_DESTROY},
                                       {grandchild, WM_NCDESTROY},
                                       {child, WM_NCDESTROY},
                                       {top, WM_NCDESTROY}}));
    for (HWND h : {top, child, grandchild}) EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(SendMessageW(top, WM_USER, 1, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(CreateWindowExW(0, u"TRecorder", u"", 0, 0, 0, 0, 0, top, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, TextAndClassNameCopyCutToTheBuffer) {
    HWND w = make(u"Caption");
    char16_t buf[8];
    EXPECT_EQ(GetClassNameW(w, buf, 8), 7);
    EXPECT_EQ(std::u16string(buf), u"TRecord");  // cut to 7 and its terminator
    EXPECT_EQ(GetWindowTextW(w, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"Cap");
    EXPECT_EQ(GetWindowTextLengthW(w), 7);
    ASSERT_TRUE(SetWindowTextW(w, u"New"));
    EXPECT_EQ(seen.back().message, WM_SETTEXT);  // the procedure sees the change
    EXPECT_EQ(GetWindowTextW(w, buf, 8), 3);
    EXPECT_EQ(std::u16string(buf), u"New");
    EXPECT_EQ(GetClassNameW(reinterpret_cast<HWND>(0x4), buf, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, FindWindowSearchesTopLevelWindowsWithoutCase) {
    HWND older = make(u"Panel");
    HWND newer = make(u"Panel");
    HWND other = CreateWindowExW(0, u"THidden", u"Panel", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HWND child = make(u"Child", older);
    ASSERT_TRUE(older && newer && other && child);
    struct Case {
        LPCWSTR cls;
        LPCWSTR caption;
        HWND want;
    };
    for (const Case& c : {Case{u"trecorder", u"PANEL", newer}, Case{u"THIDDEN", nullptr, other},
                          Case{nullptr, u"panel", other}, Case{MAKEINTATOM(atom), nullptr, newer},
                          Case{u"TRecorder", u"Child", nullptr}, Case{u"TRecorder", u"Nothing", nullptr},
                          Case{u"TNone", nullptr, nullptr}}) {
        EXPECT_EQ(FindWindowW(c.cls, c.caption), c.want);
    }
    DestroyWindow(newer);
    EXPECT_EQ(FindWindowW(u"TRecorder", u"Panel"), older);
}

TEST_F(WindowTest, EndSessionQueriesEveryWindowThenEnds) {
    HWND a = make(u"a");
    HWND b = CreateWindowExW(0, u"THidden", u"b", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    seen.clear();
    EXPECT_TRUE(win32::deliver_end_session(ENDSESSION_LOGOFF, false));
    EXPECT_EQ(seen, (std::vector<Seen>{{a, WM_QUERYENDSESSION}, {a, WM_ENDSESSION}}));
    EXPECT_TRUE(IsWindow(b));
    // A refusal keeps the session unless it is forced; WM_ENDSESSION says which.
    answer_query = FALSE;
    EXPECT_FALSE(win32::deliver_end_session(ENDSESSION_LOGOFF, false));
    EXPECT_TRUE(win32::deliver_end_session(ENDSESSION_LOGOFF, true));
    EXPECT_EQ(ends, (std::vector<WPARAM>{TRUE, FALSE, TRUE}));
}

// What the host hands in for another process: run on the window's thread
// in order; a system message whose lParam would be a pointer is refused.
TEST_F(WindowTest, MessagesFromTheHostRunOnTheWindowsThreadAndPointerMessagesNever) {
    HWND a = make(u"before");
    seen.clear();
    std::vector<std::pair<bool, LRESULT>> answers;
    auto answer = [&](bool ran, LRESULT r) { answers.emplace_back(ran, r); };
    win32::deliver_posted(a, WM_USER + 1, 0, 0);
    win32::deliver_posted(a, WM_SETTEXT, 0, 0x1234);  // dropped: 0x1234 is no memory of ours
    win32::deliver_sent(a, WM_USER, 40, 2, answer);
    win32::deliver_sent(a, WM_GETTEXT, 64, 0x1234, answer);
    win32::deliver_sent(reinterpret_cast<HWND>(0x7FF0), WM_USER, 1, 1, answer);  // no such window
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    EXPECT_EQ(seen, (std::vector<Seen>{{a, WM_USER}, {a, WM_USER + 1}}));  // the sent one first, as on Windows
    EXPECT_EQ(answers, (std::vector<std::pair<bool, LRESULT>>{{false, 0}, {false, 0}, {true, 42}}));
    char16_t text[16] = {};
    GetWindowTextW(a, text, 16);
    EXPECT_EQ(std::u16string(text), u"before");
}

}  // namespace
