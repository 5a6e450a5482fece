#include <QEnterEvent>
#include <QMouseEvent>
#include <QEvent>
#include <QPainter>

#include <windows.h>
#include "controlpanel/actrlmix_tavrin.h"

namespace {

std::wstring nameOf(const QObject* o) { return o->objectName().toStdWString(); }

// The buttons below a widget. The controls carry no meta-object of their
// own, so qobject_cast cannot tell them apart: dynamic_cast does.
std::vector<TPicButton*> buttonsBelow(QWidget* w, Qt::FindChildOptions how = Qt::FindChildrenRecursively) {
    std::vector<TPicButton*> found;
    for (QWidget* c : w->findChildren<QWidget*>(Qt::FindChildOption(how.toInt())))
        if (auto* b = dynamic_cast<TPicButton*>(c)) found.push_back(b);
    return found;
}

}  // namespace

TPicButton::TPicButton(QWidget* parent) : TEcoImage(parent) {
    resize(32, 32);
    setMouseTracking(true);
    for (auto& p : pics_) {
        p.OnValidate = [this, &p](const TGraphic* g) { checkGraphicClassAllowed(g, p); };
        p.OnChange = [this] {
            if (!packing_ && bLoaded) UpdateStateImages();
        };
    }
}

void TPicButton::checkGraphicClassAllowed(const TGraphic* incoming, const TPicture& target) {
    if (packing_ || !incoming || incoming->Empty()) return;
    const TGraphicClass c = incoming->ClassType();
    auto clash = [&](const TPicture& other) { return &other != &target && !other.Empty() && other.GraphicClass() != c; };
    bool bad = false;
    for (const auto& p : pics_) bad = bad || clash(p);
    // The packed bitmap stands for the state pictures already taken in.
    if (bLoaded) bad = bad || clash(picture_);
    if (bad)
        throw Exception(L"TPicButton.CheckGraphicClassAllowed: " + incoming->ClassName() +
                        L". Different Graphic Types not allowed.");
}

void TPicButton::Loaded() {
    TEcoImage::Loaded();
    UpdateStateImages();
}

void TPicButton::UpdateStateImages() {
    TGraphicClass cls = nullptr;
    const TPicture* all[] = {&picture_, &pics_[0], &pics_[1], &pics_[2], &pics_[3]};
    for (const TPicture* p : all) {
        if (p->Empty()) continue;
        if (cls && p->GraphicClass() != cls)
            throw Exception(L"TPicButton.UpdateStateImages: " + nameOf(this) + L". Different Graphic Types not allowed.");
        cls = p->GraphicClass();
    }
    if (cls == &TBitmap::Class) {
        // States already packed and not replaced keep their pixels.
        QImage old = picture_.Empty() ? QImage() : picture_.Graphic()->Image();
        QRect oldRects[stCount];
        for (int i = 0; i < stCount; ++i) oldRects[i] = StateImgs[i];
        int totalW = width(), maxH = height();
        for (int i = 0; i < stCount; ++i) {
            const int w = !pics_[i].Empty() ? pics_[i].Width() : oldRects[i].width();
            const int h = !pics_[i].Empty() ? pics_[i].Height() : oldRects[i].height();
            totalW += w;
            maxH = std::max(maxH, h);
        }
        auto packed = std::make_unique<TBitmap>(totalW, maxH, Qt::black);
        QPainter p(&packed->Canvas());
        p.setCompositionMode(QPainter::CompositionMode_Source);
        if (!old.isNull()) p.drawImage(QPoint(0, 0), old, QRect(0, 0, width(), height()));
        int x = width();
        for (int i = 0; i < stCount; ++i) {
            if (!pics_[i].Empty()) {
                p.drawImage(x, 0, pics_[i].Graphic()->Image());
                StateImgs[i] = QRect(x, 0, pics_[i].Width(), pics_[i].Height());
            } else if (!oldRects[i].isEmpty()) {
                p.drawImage(QPoint(x, 0), old, oldRects[i]);
                StateImgs[i] = QRect(x, 0, oldRects[i].width(), oldRects[i].height());
            } else {
                StateImgs[i] = QRect();
            }
            x += StateImgs[i].width();
        }
        p.end();
        packing_ = true;
        picture_.SetGraphic(std::move(packed));
        for (auto& pic : pics_) pic.Clear();  // the separate pictures are not kept
        packing_ = false;
    }
    showState();
}

TPicButton::State TPicButton::currentState() const {
    if (!isEnabled()) return stDisabled;
    if (fDown) return stDown;
    const bool hasOver = !pics_[stOver].Empty() || !StateImgs[stOver].isEmpty();
    if (MouseOverMe && hasOver) return stOver;
    return stUp;
}

void TPicButton::showState() {
    shown_ = currentState();
    if (picture_.Empty() && pics_[shown_].Empty()) return;
    if (picture_.GraphicClass() == &TBitmap::Class && !StateImgs[shown_].isEmpty()) {
        QImage& canvas = static_cast<TBitmap*>(picture_.Graphic())->Canvas();
        QPainter p(&canvas);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPoint(0, 0), canvas.copy(StateImgs[shown_]), QRect(0, 0, width(), height()));
        p.end();
        update();
    } else if (picture_.GraphicClass() != &TBitmap::Class && !pics_[shown_].Empty()) {
        packing_ = true;
        picture_.Assign(pics_[shown_]);
        packing_ = false;
    }
}

void TPicButton::InSightStateChanged(bool ChgTo) {
    // Without EcoGdi the picture stays while out of sight.
    if (EcoGdi) TEcoImage::InSightStateChanged(ChgTo);
    if (ChgTo) showState();
}

void TPicButton::releaseOthersInGroup() {
    if (fStyle != TPicButtonStyle::pbsRadio) return;
    std::vector<TPicButton*> candidates;
    if (fGroupIndex != 0) {
        // The owner's components: every button of the form.
        if (QWidget* form = window(); form && form != this)
            for (TPicButton* b : buttonsBelow(form)) if (b->fGroupIndex == fGroupIndex) candidates.push_back(b);
    } else if (QWidget* parent = parentWidget()) {
        candidates = buttonsBelow(parent, Qt::FindDirectChildrenOnly);
    }
    for (TPicButton* b : candidates) {
        if (b == this || b->fStyle != TPicButtonStyle::pbsRadio || !b->fDown) continue;
        // Released without its Click.
        b->fDown = false;
        b->showState();
        break;
    }
}

void TPicButton::SetDown(bool value) {
    if (inSetDown_ || value == fDown) return;
    inSetDown_ = true;
    struct Reset {
        bool& f;
        ~Reset() { f = false; }
    } reset{inSetDown_};
    fDown = value;
    showState();
    releaseOthersInGroup();
    if (fStyle != TPicButtonStyle::pbsTaster || !value) {
        ChangeFromSetDown = true;
        Click();
        ChangeFromSetDown = false;
    }
    if (Partner && LinkButton && LinkButton->Down()) Partner->SetDown(value);
}

void TPicButton::Click() {
    if (ChangeFromSetDown && OnClick) OnClick(this);
}

void TPicButton::SetStyle(TPicButtonStyle value) {
    if (value == fStyle) return;
    fStyle = value;
    if (fStyle == TPicButtonStyle::pbsRadio) releaseOthersInGroup();
}

void TPicButton::SetGroupIndex(int value) {
    if (value == fGroupIndex) return;
    fGroupIndex = value;
    if (fStyle == TPicButtonStyle::pbsRadio && value != 0) releaseOthersInGroup();
}

void TPicButton::mousePressEvent(QMouseEvent* e) {
    if (DisplayOnly || e->button() != Qt::LeftButton) return;
    switch (fStyle) {
        case TPicButtonStyle::pbsTaster: SetDown(true); break;
        case TPicButtonStyle::pbsRaster: SetDown(!fDown); break;
        case TPicButtonStyle::pbsRadio: SetDown(AllowAllUp ? !fDown : true); break;
    }
}

void TPicButton::mouseReleaseEvent(QMouseEvent* e) {
    if (DisplayOnly || e->button() != Qt::LeftButton) return;
    if (fStyle == TPicButtonStyle::pbsTaster) SetDown(false);
}

void TPicButton::hoverStart() {
    if (MouseOverMe) return;
    MouseOverMe = true;
    if (QWidget* form = window(); form && form != this)
        for (TPicButton* b : buttonsBelow(form)) if (b != this) b->MouseMoveEnd();
    if (isEnabled()) showState();
}

void TPicButton::mouseMoveEvent(QMouseEvent* e) {
    hoverStart();
    TEcoImage::mouseMoveEvent(e);
}

void TPicButton::enterEvent(QEnterEvent* e) {
    hoverStart();
    TEcoImage::enterEvent(e);
}

void TPicButton::leaveEvent(QEvent* e) {
    MouseMoveEnd();
    TEcoImage::leaveEvent(e);
}

void TPicButton::MouseMoveEnd() {
    if (OnMouseMoveEnd) OnMouseMoveEnd(this);
    if (MouseOverMe) {
        MouseOverMe = false;
        showState();
    }
}

void TPicButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) showState();
    TEcoImage::changeEvent(e);
}
