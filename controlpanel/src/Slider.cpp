#include <QMouseEvent>
#include <QEvent>
#include <QPainter>

#include "controlpanel/actrlmix_tavrin.h"
#include "shared/GlobDefs.h"
#include <windows.h>

// The slider's button: a small panel in the slider's parent that hands its
// mouse to the slider.
class TSliderButton : public QWidget {
public:
    TSliderButton(TSlider* slider, QWidget* parent) : QWidget(parent), slider_(slider) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (!slider_->btnPicture_.Empty()) {
            p.drawImage(0, 0, slider_->btnPicture_.Graphic()->Image());
            return;
        }
        const QRect r = rect();
        p.fillRect(r, QColor(192, 192, 192));
        p.setPen(QColor(255, 255, 255));
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(QColor(64, 64, 64));
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
        // The lowered line across the middle.
        const int mid = r.height() / 2;
        p.setPen(QColor(64, 64, 64));
        p.drawLine(2, mid - 1, r.width() - 3, mid - 1);
        p.setPen(QColor(255, 255, 255));
        p.drawLine(2, mid, r.width() - 3, mid);
    }
    void mousePressEvent(QMouseEvent* e) override { slider_->buttonPress(e); }
    void mouseMoveEvent(QMouseEvent* e) override { slider_->buttonMove(e); }
    void mouseReleaseEvent(QMouseEvent* e) override { slider_->buttonRelease(e); }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) slider_->buttonDoubleClick();
    }

private:
    TSlider* slider_;
};

namespace {

constexpr uint32_t kPressLockMs = 500;

}  // namespace

TSlider::TSlider(QWidget* parent) : QFrame(parent) {
    resize(4, 149);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, clBlack);
    setPalette(pal);
    btnPicture_.OnChange = [this] {
        if (btn_) btn_->update();
    };
    placeButton();
}

TSlider::~TSlider() { delete btn_; }

bool TSlider::event(QEvent* e) {
    if (e->type() == QEvent::ParentChange) {
        delete btn_;
        btn_ = nullptr;
        placeButton();
    }
    if (e->type() == QEvent::Show && btn_) btn_->show();
    if (e->type() == QEvent::Hide && btn_) btn_->hide();
    return QFrame::event(e);
}

void TSlider::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
    placeButton();
}

void TSlider::Loaded() {
    calcValueRange();
    fValue = posToValue(fPosition);
    fValueEx = fValue;
    placeButton();
    updateDisplay();
}

void TSlider::placeButton() {
    if (!parentWidget()) return;
    if (!btn_) {
        btn_ = new TSliderButton(this, parentWidget());
        if (isVisible()) btn_->show();
    }
    const int64_t span = int64_t{fMax} - fMin;
    const double ratio = span > 0 ? static_cast<double>(int64_t{fPosition} - fMin) / static_cast<double>(span) : 0;
    if (ratio < 0 || ratio > 1) throw ERangeError(L"Wert für Position liegt außerhalb von Min und Max");
    const int travel = height() - 2 * fMoveRestriction;
    const int offset = static_cast<int>(Round(ratio * travel));
    const int top = y() + height() - fBtnHeight / 2 - offset - fMoveRestriction;
    const int left = x() + (width() - fBtnWidth) / 2;
    btn_->setGeometry(left, top, fBtnWidth, fBtnHeight);
    btn_->raise();
}

void TSlider::SetBtnHeight(int v) { fBtnHeight = v; placeButton(); }
void TSlider::SetBtnWidth(int v) { fBtnWidth = v; placeButton(); }
void TSlider::SetMoveRestriction(int v) { fMoveRestriction = v; placeButton(); }

double TSlider::posToValue(int pos) { return OnRequirePosToValue ? OnRequirePosToValue(this, pos) : pos; }

void TSlider::calcValueRange() {
    ValueMin = posToValue(fMin);
    ValueMax = posToValue(fMax);
    if (ValueMin > ValueMax) std::swap(ValueMin, ValueMax);
}

void TSlider::SetMin(int v) {
    fMin = v < fMax ? v : fMax - 1;
    calcValueRange();
    if (fPosition < fMin) SetPosition(fMin);
    else placeButton();
}

void TSlider::SetMax(int v) {
    fMax = v > fMin ? v : fMin + 1;
    calcValueRange();
    if (fPosition > fMax) SetPosition(fMax);
    else placeButton();
}

double TSlider::Number() const {
    return ShowOff && fPosition <= fMin ? std::numeric_limits<double>::infinity() : fValue;
}

void TSlider::SetPosition(int v) {
    v = std::clamp(v, fMin, fMax);
    if (v == fPosition) return;
    fPosition = v;
    if (!ChangeFromSetPos) {
        ChangeFromSetPos = true;
        applyValue(posToValue(v), false);
        ChangeFromSetPos = false;
    }
    placeButton();
    updateDisplay();
    if (OnChange) OnChange(this);
}

void TSlider::SetValue(double v) { applyValue(v, false); }

void TSlider::applyValue(double v, bool fromPartner) {
    const double old = fValue;
    v = std::clamp(v, ValueMin, ValueMax);
    fValue = v;
    if (!fromPartner) fValueEx = v;
    if (!ChangeFromSetPos) {
        const int64_t pos = OnRequireValueToPos ? OnRequireValueToPos(this, v) : Round(v);
        ChangeFromSetPos = true;
        SetPosition(static_cast<int>(std::clamp<int64_t>(pos, fMin, fMax)));
        ChangeFromSetPos = false;
    }
    const double diff = fValue - old;
    if (!fromPartner && diff != 0 && Partner && Partner != this && LinkButton && LinkButton->Down()) {
        Partner->fValueEx += diff;
        Partner->applyValue(Partner->fValueEx, true);
    }
}

void TSlider::SetDisplay(TNumericLabel* label) {
    if (fDisplay == label) return;
    fDisplay = label;
    if (label && label->Control() != this) label->SetControl(this);
    updateDisplay();
}

void TSlider::updateDisplay() {
    if (fDisplay) fDisplay->SetNumber(Number());
}

void TSlider::buttonPress(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    if (hasDblClicked_ && timeGetTime() - DblClickTime < kPressLockMs) return;
    dragging_ = true;
    dragStartY_ = static_cast<int>(e->globalPosition().y());
    const int travel = height() - 2 * fMoveRestriction;
    const int64_t span = int64_t{fMax} - fMin;
    dragStartOffset_ = static_cast<int>(Round(static_cast<double>(int64_t{fPosition} - fMin) / static_cast<double>(span) * travel));
}

void TSlider::buttonMove(QMouseEvent* e) {
    if (!dragging_) return;
    const int travel = height() - 2 * fMoveRestriction;
    if (travel <= 0) return;
    const int offset = std::clamp(dragStartOffset_ - (static_cast<int>(e->globalPosition().y()) - dragStartY_), 0, travel);
    const double span = static_cast<double>(int64_t{fMax} - fMin);
    SetPosition(static_cast<int>(std::clamp<int64_t>(Round(offset * span / travel + fMin), fMin, fMax)));
}

void TSlider::buttonRelease(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) dragging_ = false;
}

void TSlider::buttonDoubleClick() {
    SetValue(DefaultValue);
    DblClickTime = timeGetTime();
    hasDblClicked_ = true;
}
