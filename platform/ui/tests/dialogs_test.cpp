// The dialog service: the entry points build the requests a person would
// see, scripts answer them, and a surprise dialog is reported with its text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include "ui/application.h"
#include "ui/dialog_script.h"

namespace {

using ui::DialogIcon;
using ui::DialogKind;
using ui::ScriptedDialogs;

std::vector<int> results(const ui::DialogRequest& r) {
    std::vector<int> v;
    for (const auto& b : r.buttons) v.push_back(b.result);
    return v;
}

TEST(Dialogs, EntryPointsDescribeTheirDialogs) {
    struct Case {
        std::function<int()> call;
        const wchar_t* caption;
        DialogIcon icon;
        std::vector<int> buttons;
        int default_button;
        int answer;
    };
    ui::set_application_title(L"TavrinZX8m");
    const Case cases[] = {
        {[] { return MessageBoxW(nullptr, u"Neu starten?", u"Information", MB_YESNO | MB_ICONINFORMATION); },
         L"Information", DialogIcon::information, {IDYES, IDNO}, IDYES, IDNO},
        {[] { return MessageBoxW(nullptr, u"x", u"Fehler", MB_ABORTRETRYIGNORE | MB_ICONERROR | MB_DEFBUTTON3); },
         L"Fehler", DialogIcon::error, {IDABORT, IDRETRY, IDIGNORE}, IDIGNORE, IDRETRY},
        // The set's order does not matter: the buttons come in the class library's order.
        {[] { return MessageDlg(L"x", mtError, {mbIgnore, mbAbort}); }, L"Error", DialogIcon::error,
         {mrAbort, mrIgnore}, mrAbort, mrIgnore},
        {[] { return MessageDlg(L"x", mtCustom, {mbNo, mbYes}); }, L"TavrinZX8m", DialogIcon::none,
         {mrYes, mrNo}, mrYes, mrYes},
        {[] {
             ShowMessage(L"x");
             return mrOk;
         },
         L"TavrinZX8m", DialogIcon::none, {mrOk}, mrOk, mrOk},
    };
    for (const Case& c : cases) {
        ui::DialogScript script;
        script.expect_message(L"", c.answer);
        EXPECT_EQ(c.call(), c.answer) << c.caption;
        const std::vector<ui::DialogRequest> shown = script.shown();
        ASSERT_EQ(shown.size(), 1u);
        const ui::DialogRequest& r = shown[0];
        EXPECT_EQ(r.caption, c.caption);
        EXPECT_EQ(r.icon, c.icon) << c.caption;
        EXPECT_EQ(results(r), c.buttons) << c.caption;
        EXPECT_EQ(r.default_button, c.default_button) << c.caption;
    }
}

TEST(Dialogs, ScriptAnswersInOrderAndReportsSurprises) {
    std::vector<std::string> failures;
    {
        ScriptedDialogs script([&](const std::string& m) { failures.push_back(m); });
        ScriptedDialogs::Match exact;
        exact.caption = L"Warnung";
        exact.icon = DialogIcon::warning;
        exact.buttons = std::vector<int>{IDYES, IDNO};
        script.expect(exact, {IDYES, {}});
        script.expect_file(DialogKind::open_file, L"C:\\fw\\card.dfw");
        script.expect_file(DialogKind::save_file, L"");

        EXPECT_EQ(MessageBoxW(nullptr, u"Firmware?", u"Warnung", MB_YESNO | MB_ICONWARNING), IDYES);
        ui::TOpenDialog open;
        open.Title = L"Firmware Datei Auswählen";
        ASSERT_TRUE(open.Execute());
        EXPECT_EQ(open.FileName, L"C:\\fw\\card.dfw");
        ui::TSaveDialog save;
        save.FileName = L"keep.log";
        EXPECT_FALSE(save.Execute());
        EXPECT_EQ(save.FileName, L"keep.log");
        EXPECT_TRUE(failures.empty());

        // Nothing left to expect: the surprise gets the safest answer.
        EXPECT_EQ(MessageBoxW(nullptr, u"Datei löschen?", u"Frage", MB_YESNOCANCEL), IDCANCEL);
        EXPECT_EQ(MessageDlg(L"Weiter?", mtConfirmation, {mbYes, mbNo}), mrNo);
        ASSERT_EQ(failures.size(), 2u);
        EXPECT_EQ(failures[0], "unexpected message dialog \"Frage\": \"Datei löschen?\"");

        // A dialog that does not match the next expectation fails too.
        script.expect_message(L"Karte", IDOK);
        EXPECT_EQ(MessageBoxW(nullptr, u"Etwas anderes", u"Info", MB_OK), IDOK);
        ASSERT_EQ(failures.size(), 3u);
        EXPECT_NE(failures[2].find("expected a text containing \"Karte\""), std::string::npos) << failures[2];
        EXPECT_EQ(script.pending(), 0u);
    }
    // The script uninstalled itself: the Qt service is back.
    EXPECT_EQ(dynamic_cast<ui::QtDialogs*>(&ui::dialogs()) != nullptr, true);
}

TEST(Dialogs, QtServiceShowsARealBoxOffscreen) {
    QApplication& app = ui::application();
    // Press "No" as soon as the box is up.
    QTimer::singleShot(0, &app, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w))
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == QStringLiteral("&No")) b->click();
    });
    ui::QtDialogs qt;
    ui::DialogRequest r;
    r.caption = L"Frage";
    r.text = L"Wirklich?";
    r.buttons = ui::message_box_buttons(MB_YESNO);
    r.default_button = IDYES;
    EXPECT_EQ(qt.show(r).result, IDNO);
}

}  // namespace
