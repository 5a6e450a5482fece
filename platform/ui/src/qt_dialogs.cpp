#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include "base/text.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "win32/folders.h"

namespace ui {
namespace {

QString qs(const std::wstring& s) { return QString::fromStdWString(s); }

// "Text|*.txt|All|*.*" -> "Text (*.txt);;All (*.*)".
QString qt_filter(const std::wstring& filter) {
    const QStringList parts = qs(filter).split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        out << parts[i].trimmed() + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
    return out.join(QStringLiteral(";;"));
}

QString host_dir(const std::wstring& windows_dir) {
    std::u16string dir = base::to_u16(windows_dir);
    // Without a folder the dialog opens in the user's documents: the
    // program's own folder may lie outside the machine's drives.
    if (dir.empty()) dir = win32::known_folder(CSIDL_PERSONAL);
    if (dir.empty()) return {};
    const std::filesystem::path p = win32::host_path(dir);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return QString::fromStdString(p.string());
}

// With the offscreen platform nobody can see a dialog: one still open after
// this long is closed (Cancel) and reported on stderr, so that a test that
// forgot to script it fails instead of hanging.
constexpr int kUnansweredMs = 10000;

void close_if_unanswered(QDialog& dlg, const DialogRequest& r) {
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) return;
    QTimer::singleShot(kUnansweredMs, &dlg, [&dlg, text = r.describe()] {
        std::fprintf(stderr, "unanswered %s: closed\n", text.c_str());
        dlg.reject();
    });
}

DialogResult show_on_gui_thread(const DialogRequest& r) {
    if (r.kind == DialogKind::message) {
        QMessageBox box;
        box.setWindowTitle(qs(r.caption));
        box.setText(qs(r.text));
        switch (r.icon) {
            case DialogIcon::error: box.setIcon(QMessageBox::Critical); break;
            case DialogIcon::warning: box.setIcon(QMessageBox::Warning); break;
            case DialogIcon::information: box.setIcon(QMessageBox::Information); break;
            case DialogIcon::question: box.setIcon(QMessageBox::Question); break;
            case DialogIcon::none: break;
        }
        std::vector<std::pair<QAbstractButton*, int>> buttons;
        for (const DialogButton& b : r.buttons) {
            QPushButton* pb = box.addButton(QString::fromUtf8(b.label), QMessageBox::ActionRole);
            if (b.result == r.default_button) box.setDefaultButton(pb);
            if (b.result == IDCANCEL) box.setEscapeButton(pb);
            buttons.emplace_back(pb, b.result);
        }
        close_if_unanswered(box, r);
        box.exec();
        for (const auto& [button, result] : buttons)
            if (box.clickedButton() == button) return DialogResult{result, {}};
        return DialogResult{IDCANCEL, {}};
    }
    QString dir = host_dir(r.initial_dir);
    if (!r.file_name.empty()) {
        const QString name = qs(r.file_name);
        dir = dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
    }
    QFileDialog dlg(nullptr, qs(r.caption), dir, qt_filter(r.filter));
    dlg.setAcceptMode(r.kind == DialogKind::save_file ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(r.kind == DialogKind::save_file ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!r.default_ext.empty()) dlg.setDefaultSuffix(qs(r.default_ext));
    for (;;) {
        close_if_unanswered(dlg, r);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return DialogResult{IDCANCEL, {}};
        const std::filesystem::path chosen(dlg.selectedFiles().front().toStdString());
        if (const auto w = win32::windows_path(chosen)) return DialogResult{IDOK, base::to_wide(*w)};
        // A file outside the simulated PC's drives is not a file of it: the
        // user is told so and chooses again.
        QMessageBox box(QMessageBox::Warning, qs(r.caption.empty() ? std::wstring(L"Save") : r.caption),
                        QStringLiteral("\"%1\" is not on the drives of the simulated PC. Choose a file below %2.")
                            .arg(QString::fromStdString(chosen.string()),
                                 QString::fromStdString(win32::host_path(u"C:\\").string())));
        close_if_unanswered(box, r);
        box.exec();
    }
}

}  // namespace

DialogResult QtDialogs::show(const DialogRequest& request) {
    QApplication& app = application();
    if (on_gui_thread()) return show_on_gui_thread(request);
    DialogResult result;
    QMetaObject::invokeMethod(
        &app, [&] { result = show_on_gui_thread(request); }, Qt::BlockingQueuedConnection);
    return result;
}

}  // namespace ui
