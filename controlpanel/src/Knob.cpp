#include <cmath>
#include <numbers>

#include <QMouseEvent>
#include <QPainter>

#include "controlpanel/actrlmix_tavrin.h"
#include "shared/GlobDefs.h"
#include <windows.h>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr uint32_t kPressLockMs = 500;

int clampInt(int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<int64_t>(v, lo, hi)); }

}  // namespace

TKnob::TKnob(QWidget* parent) : TEcoImage(parent) {
    lInternalValue = kPi;
    calcLimits();
    fInternalValue = piMin_;
    BoundsChanged();
}

void TKnob::calcLimits() {
    piMin_ = fLimit * kPi / 100;
    piMax_ = 2 * kPi - piMin_;
    piRange_ = piMax_ - piMin_;
}

void TKnob::SetLimit(int v) {
    fLimit = std::clamp(v, 0, 49);
    calcLimits();
    const double span = static_cast<double>(int64_t{fMax} - fMin);
    fInternalValue = piMin_ + static_cast<double>(int64_t{fPosition} - fMin) / span * piRange_;
    drawMarker(false);
}

double TKnob::posToValue(int pos) { return OnRequirePosToValue ? OnRequirePosToValue(this, pos) : pos; }

void TKnob::calcValueRange() {
    ValueMin = posToValue(fMin);
    ValueMax = posToValue(fMax);
    if (ValueMin > ValueMax) std::swap(ValueMin, ValueMax);
}

void TKnob::SetMin(int v) {
    fMin = v < fMax ? v : fMax - 1;
    calcValueRange();
    if (fPosition < fMin) SetPosition(fMin);
    else SetLimit(fLimit);
}

void TKnob::SetMax(int v) {
    fMax = v > fMin ? v : fMin + 1;
    calcValueRange();
    if (fPosition > fMax) SetPosition(fMax);
    else SetLimit(fLimit);
}

void TKnob::SetPosition(int v) {
    v = std::clamp(v, fMin, fMax);
    if (v == fPosition) return;
    fPosition = v;
    if (!InternalValueCalced) {
        const double span = static_cast<double>(int64_t{fMax} - fMin);
        fInternalValue = piMin_ + static_cast<double>(int64_t{v} - fMin) / span * piRange_;
    }
    if (bLoaded && !ChangeFromSetValue) {
        ChangeFromSetPos = true;
        applyValue(posToValue(v), ChangeFromSetValueEx);
        ChangeFromSetPos = false;
    }
    drawMarker(false);
    updateDisplay();
    if (OnChange) OnChange(this);
}

void TKnob::SetValue(double v) {
    if (!bLoaded) return;
    applyValue(v, false);
}

void TKnob::applyValue(double v, bool fromPartner) {
    const double old = fValue;
    v = std::clamp(v, ValueMin, ValueMax);
    fValue = v;
    if (!fromPartner) fValueEx = v;
    if (!ChangeFromSetPos) {
        const int64_t pos = OnRequireValueToPos ? OnRequireValueToPos(this, v) : Round(v);
        ChangeFromSetValue = true;
        SetPosition(clampInt(pos, fMin, fMax));
        ChangeFromSetValue = false;
    }
    // A change that came from the partner is not passed back to it.
    const double diff = fValue - old;
    if (!fromPartner && diff != 0 && Partner && Partner != this && LinkButton && LinkButton->Down()) {
        Partner->fValueEx += diff;
        Partner->ChangeFromSetValueEx = true;
        Partner->applyValue(Partner->fValueEx, true);
        Partner->ChangeFromSetValueEx = false;
    }
}

void TKnob::SetDisplay(TNumericLabel* label) {
    if (fDisplay == label) return;
    fDisplay = label;
    if (label && label->Control() != this) label->SetControl(this);
    updateDisplay();
}

void TKnob::updateDisplay() {
    if (!fDisplay || !bLoaded) return;
    fDisplay->SetNumber(ShowOff && fPosition <= fMin ? std::numeric_limits<double>::infinity() : fValue);
}

void TKnob::SetMrkColor(QColor c) {
    fMrkColor = c;
    drawMarker(true);
}
void TKnob::SetMrkWidth(int w) {
    fMrkWidth = w;
    drawMarker(true);
}
void TKnob::SetMrkCenterOffs(int v) {
    fMrkCenterOffs = v;
    rMin = v;
    drawMarker(false);
}
void TKnob::SetMrkFrameDistance(int v) {
    fMrkFrameDistance = v;
    BoundsChanged();
}

void TKnob::Loaded() {
    calcValueRange();
    fValue = posToValue(fPosition);
    fValueEx = fValue;
    if (!picture_.Empty()) {
        // The face twice: the visible half and a clean copy to the right.
        const int w = width(), h = height();
        const QImage face = picture_.Graphic()->Image();
        auto wide = std::make_unique<TBitmap>(2 * w, std::max(h, face.height()), Color);
        QPainter p(&wide->Canvas());
        p.drawImage(0, 0, face);
        p.drawImage(w, 0, face);
        p.end();
        ReloadBitmapRect = QRect(w, 0, w, h);
        picture_.SetGraphic(std::move(wide));
    }
    TEcoImage::Loaded();
    mrkDrawn_ = false;
    drawMarker(true);
    updateDisplay();
}

void TKnob::BoundsChanged() {
    xHalbe = width() / 2;
    yHalbe = height() / 2;
    rMin = fMrkCenterOffs;
    rMax = width() / 2.0 - fMrkFrameDistance;
    TEcoImage::BoundsChanged();
    drawMarker(false);
}

void TKnob::InSightStateChanged(bool ChgTo) {
    TEcoImage::InSightStateChanged(ChgTo);
    if (ChgTo) drawMarker(true);
}

QPoint TKnob::markerPoint(double r) const {
    const double c = std::cos(fInternalValue - kPi);
    const double s = std::sqrt(std::max(0.0, r * r - (r * c) * (r * c)));
    const double x = fInternalValue < kPi ? xHalbe - s : xHalbe + s;
    const double y = yHalbe - r * c;
    return QPoint(static_cast<int>(Round(x)), static_cast<int>(Round(y)));
}

void TKnob::drawMarker(bool force) {
    if (!bLoaded || picture_.Empty() || picture_.GraphicClass() != &TBitmap::Class || ReloadBitmapRect.isEmpty()) return;
    const QPoint from = markerPoint(rMin), to = markerPoint(rMax);
    if (!force && mrkDrawn_ && from == mrkFrom_ && to == mrkTo_) return;
    QImage& canvas = static_cast<TBitmap*>(picture_.Graphic())->Canvas();
    QPainter p(&canvas);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(0, 0), canvas.copy(ReloadBitmapRect));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setClipRect(0, 0, ReloadBitmapRect.width(), ReloadBitmapRect.height());
    p.setPen(QPen(fMrkColor, fMrkWidth, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(from, to);
    p.end();
    mrkFrom_ = from;
    mrkTo_ = to;
    mrkDrawn_ = true;
    update();
}

void TKnob::takeAngle(QPoint pt) {
    double a = std::atan2(pt.x() - xHalbe, yHalbe - pt.y()) + kPi;
    a = std::clamp(a, piMin_, piMax_);
    // No jump across the dead zone at the bottom while dragging.
    if (lInternalValue < kPi / 2 && a > kPi) a = piMin_;
    else if (lInternalValue > 3 * kPi / 2 && a < kPi) a = piMax_;
    lInternalValue = a;
    if (a == fInternalValue) return;
    fInternalValue = a;
    const double span = static_cast<double>(int64_t{fMax} - fMin);
    InternalValueCalced = true;
    SetPosition(clampInt(Round((a - piMin_) / piRange_ * span + fMin), fMin, fMax));
    InternalValueCalced = false;
    fInternalValue = a;
    drawMarker(false);
}

void TKnob::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    if (hasDblClicked_ && timeGetTime() - DblClickTime < kPressLockMs) return;
    StatMouseDown = true;
    takeAngle(e->position().toPoint());
}

void TKnob::mouseMoveEvent(QMouseEvent* e) {
    if (StatMouseDown) takeAngle(e->position().toPoint());
}

void TKnob::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    StatMouseDown = false;
    lInternalValue = kPi;
}

void TKnob::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    SetValue(DefaultValue);
    DblClickTime = timeGetTime();
    hasDblClicked_ = true;
}

void TKnob::paintEvent(QPaintEvent* e) {
    TEcoImage::paintEvent(e);
    if (!picture_.Empty() && OnPaint) OnPaint(this);
}
