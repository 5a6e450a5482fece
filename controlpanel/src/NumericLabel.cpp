#include <cmath>
#include <cstdio>

#include <QKeyEvent>
#include <QMouseEvent>

#include "controlpanel/actrlmix_tavrin.h"
#include "shared/Tools.h"

namespace {

[[noreturn]] void badFormat(const std::wstring& fmt) {
    throw EConvertError(L"Format '" + fmt + L"' invalid or incompatible with argument");
}

std::string groupThousands(const std::string& fixed) {
    // "-1234567.50" -> "-1,234,567.50"
    size_t start = (fixed[0] == '-') ? 1 : 0;
    size_t dot = fixed.find('.');
    if (dot == std::string::npos) dot = fixed.size();
    std::string out = fixed.substr(0, start);
    const std::string digits = fixed.substr(start, dot - start);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out + fixed.substr(dot);
}

}  // namespace

std::wstring FormatFloat1(const std::wstring& fmt, double v) {
    std::wstring out;
    bool used = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != L'%') {
            out += fmt[i];
            continue;
        }
        if (++i >= fmt.size()) badFormat(fmt);
        if (fmt[i] == L'%') {
            out += L'%';
            continue;
        }
        if (used) badFormat(fmt);
        bool left = false;
        if (fmt[i] == L'-') left = true, ++i;
        int width = 0, prec = -1;
        while (i < fmt.size() && std::iswdigit(fmt[i])) width = width * 10 + (fmt[i++] - L'0');
        if (i < fmt.size() && fmt[i] == L'.') {
            prec = 0;
            ++i;
            while (i < fmt.size() && std::iswdigit(fmt[i])) prec = prec * 10 + (fmt[i++] - L'0');
        }
        if (i >= fmt.size() || width > 1024 || prec > 1024) badFormat(fmt);
        char buf[2200];
        std::string s;
        switch (std::towlower(fmt[i])) {
            case L'f':
                std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : prec, v);
                s = buf;
                break;
            case L'n':
                std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : prec, v);
                s = std::isfinite(v) ? groupThousands(buf) : std::string(buf);
                break;
            case L'e': {
                // d.ddd...E+ddd with prec significant digits (15 by default).
                const int p = prec < 1 ? 15 : std::min(prec, 18);
                std::snprintf(buf, sizeof buf, "%.*E", p - 1, v);
                s = buf;
                const size_t e = s.find('E');
                if (e != std::string::npos && e + 2 < s.size()) {
                    std::string exp = s.substr(e + 2);
                    while (exp.size() < 3) exp = "0" + exp;
                    s = s.substr(0, e + 2) + exp;
                }
                break;
            }
            case L'g': {
                const int p = prec < 1 ? 15 : std::min(prec, 18);
                std::snprintf(buf, sizeof buf, "%.*G", p, v);
                s = buf;
                break;
            }
            default: badFormat(fmt);
        }
        std::wstring ws(s.begin(), s.end());
        if (static_cast<int>(ws.size()) < width)
            ws = left ? ws + std::wstring(width - ws.size(), L' ') : std::wstring(width - ws.size(), L' ') + ws;
        out += ws;
        used = true;
    }
    return out;
}

// ---- TKnobEdit ----

TKnobEdit::TKnobEdit(QWidget* parent) : QLineEdit(parent) { setFrame(false); }

void TKnobEdit::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (OnEnter) OnEnter();
            return;
        case Qt::Key_Escape:
            if (OnEscape) OnEscape();
            return;
        default: break;
    }
    if (OnOtherKey) OnOtherKey();
    const QString t = e->text();
    if (!t.isEmpty() && t[0].isPrint()) {
        static const QString allowed = QStringLiteral(",-.0123456789Kk");
        if (t.size() != 1 || !allowed.contains(t[0])) return;
    }
    QLineEdit::keyPressEvent(e);
}

void TKnobEdit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    if (isVisible() && OnExit) OnExit();
}

// ---- TNumericLabel ----

TNumericLabel::TNumericLabel(QWidget* parent) : QLabel(parent) { SetNumber(0); }

TNumericLabel::~TNumericLabel() = default;

std::wstring TNumericLabel::Text() const { return text().toStdWString(); }

void TNumericLabel::SetNumber(double v) {
    fNumber = v;
    std::wstring s;
    if (std::isinf(v)) s = L"off";
    else s = OnValueToString ? OnValueToString(v) : FormatFloat1(NumFmt, v);
    for (auto& c : s)
        if (c == L',') c = L'.';
    setText(QString::fromStdWString(s));
    if (OnValueChanged) OnValueChanged(this);
}

void TNumericLabel::SetControl(QWidget* control) {
    if (control && !dynamic_cast<TKnob*>(control) && !dynamic_cast<TSlider*>(control))
        throw EInvalidOperation(L"Control for NumericLabel must be TKnob or TSlider");
    if (control == fControl) return;
    fControl = control;
    if (auto* k = dynamic_cast<TKnob*>(control)) k->SetDisplay(this);
    if (auto* s = dynamic_cast<TSlider*>(control)) s->SetDisplay(this);
}

bool TNumericLabel::EditorVisible() const { return edit_ && edit_->isVisible(); }

void TNumericLabel::mouseDoubleClickEvent(QMouseEvent* e) {
    QLabel::mouseDoubleClickEvent(e);
    if (!edit_) {
        edit_ = new TKnobEdit(parentWidget() ? parentWidget() : this);
        edit_->Knob = dynamic_cast<TKnob*>(fControl.data());
        edit_->OnEnter = [this] { commit(); };
        edit_->OnEscape = [this] {
            CancelEdit = true;
            edit_->hide();
        };
        edit_->OnExit = [this] {
            if (!CancelEdit) commit();
            else edit_->hide();
        };
        edit_->OnOtherKey = [this] { edit_->setPalette(editPalette_); };
    }
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::Base, palette().color(backgroundRole()));
    pal.setColor(QPalette::Text, palette().color(foregroundRole()));
    editPalette_ = pal;
    edit_->setPalette(pal);
    edit_->setFont(font());
    edit_->setGeometry(parentWidget() ? geometry() : rect());
    edit_->setText(text());
    edit_->show();
    edit_->raise();
    edit_->setFocus();
}

void TNumericLabel::commit() {
    if (!edit_) return;
    const std::wstring text = edit_->text().trimmed().toStdWString();
    double v;
    try {
        v = OnStringToValue ? OnStringToValue(text) : StringToValue(text);
    } catch (const EConvertError&) {
        QPalette bad = edit_->palette();
        bad.setColor(QPalette::Base, clRed);
        bad.setColor(QPalette::Text, clBlack);
        edit_->setPalette(bad);
        edit_->setFocus();
        return;
    }
    if (OnValueChanging) OnValueChanging(v);
    SetNumber(v);
    if (auto* k = dynamic_cast<TKnob*>(fControl.data())) k->SetValue(v);
    if (auto* s = dynamic_cast<TSlider*>(fControl.data())) s->SetValue(v);
    if (OnValueChanged) OnValueChanged(this);
    edit_->hide();
}
