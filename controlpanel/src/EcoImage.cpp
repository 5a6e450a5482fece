#include <QMoveEvent>
#include <QEvent>
#include <QPainter>
#include <QWheelEvent>

#include "controlpanel/actrlmix_tavrin.h"

TImage::TImage(QWidget* parent) : QWidget(parent) {
    picture_.OnChange = [this] { update(); };
}

void TImage::SetBounds(int left, int top, int width, int height) {
    const QRect old = geometry();
    setGeometry(left, top, width, height);
    // Qt defers the events of a hidden widget until it is shown; the bounds
    // are the control's own, so react now.
    if (!isVisible() && old != geometry()) BoundsChanged();
}

void TImage::paintEvent(QPaintEvent*) {
    if (picture_.Empty()) return;
    QPainter p(this);
    p.drawImage(0, 0, picture_.Graphic()->Image());
}

TEcoImage::TEcoImage(QWidget* parent) : TImage(parent) {}

bool TEcoImage::ComputeInSight() const {
    const QWidget* w = this;
    QRect r = geometry();
    if (isWindow()) return false;
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (r.right() + 1 <= 0 || r.bottom() + 1 <= 0 || r.left() >= p->width() || r.top() >= p->height()) return false;
        if (p->isWindow()) return true;
        r.translate(p->pos());
    }
    return false;  // no parent form
}

void TEcoImage::Loaded() {
    TImage::Loaded();
    bLoaded = true;
    CheckInSight();
}

void TEcoImage::CheckInSight() {
    const bool now = ComputeInSight();
    if (now == fInSight) return;
    fInSight = now;
    InSightStateChanged(now);
}

void TEcoImage::BoundsChanged() {
    if (bLoaded) CheckInSight();
}

void TEcoImage::InSightStateChanged(bool ChgTo) {
    if (!ChgTo) {
        if (picture_.Empty() || parkedClass_) return;
        parked_ = picture_.Graphic()->SaveToStream();
        parkedClass_ = picture_.GraphicClass();
        picture_.Clear();
    } else if (parkedClass_) {
        auto g = parkedClass_->Create();
        g->LoadFromStream(parked_.data(), parked_.size());
        parked_.clear();
        parked_.shrink_to_fit();
        parkedClass_ = nullptr;
        picture_.SetGraphic(std::move(g));
    }
}

void TImageExt::wheelEvent(QWheelEvent* e) {
    bool handled = false;
    const int shift = static_cast<int>(e->modifiers());
    const QPoint pos = e->position().toPoint();
    const int delta = e->angleDelta().y();
    if (OnMouseWheel) OnMouseWheel(this, shift, delta, pos, handled);
    if (!handled) {
        if (delta < 0 && OnMouseWheelDown) OnMouseWheelDown(this, shift, pos, handled);
        if (delta > 0 && OnMouseWheelUp) OnMouseWheelUp(this, shift, pos, handled);
    }
    if (handled) e->accept();
    else TEcoImage::wheelEvent(e);
}
