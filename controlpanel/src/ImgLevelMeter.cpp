#include <cmath>

#include <QPainter>

#include "controlpanel/actrlmix_tavrin.h"
#include "shared/GlobDefs.h"

namespace {

constexpr int kHoldForever = std::numeric_limits<int>::max();

}  // namespace

TImgLevelMeter::TImgLevelMeter(QWidget* parent) : TEcoImage(parent) {
    picOff_.OnValidate = [](const TGraphic* g) {
        if (g && g->ClassType() != &TBitmap::Class)
            throw Exception(L"TImgLevelMeter.CheckGraphicClassAllowed: " + g->ClassName() + L". Only Bitmaps allowed.");
    };
    picOn_.OnValidate = picOff_.OnValidate;
    recalc();
}

void TImgLevelMeter::checkBitmap(TPicture& p, const char*) {
    if (!p.Empty() && p.GraphicClass() != &TBitmap::Class)
        throw Exception(L"TImgLevelMeter.UpdateStateImages: " + objectName().toStdWString() + L". Only Bitmaps allowed.");
}

void TImgLevelMeter::recalc() {
    if (fGranularity <= 0) fGranularity = 1;
    yRel = fVirtualRange > 0 ? static_cast<double>(height()) / fVirtualRange : 0;
    DropdBperTick = fDropdBperSec / 1000 * fTickUnitMs;
    if (fPeakHoldSec < 0) PeakHoldTicks = kHoldForever;
    else if (fTickUnitMs > 0) PeakHoldTicks = static_cast<int>(std::min<int64_t>(Round(fPeakHoldSec * 1000 / fTickUnitMs), kHoldForever - 1));
    else PeakHoldTicks = 0;
    PeakHeight = fGranularity * fPeakWidth;
}

void TImgLevelMeter::SetPeakWidth(int v) { fPeakWidth = v; recalc(); }
void TImgLevelMeter::SetPeakHoldSec(double v) { fPeakHoldSec = v; recalc(); }
void TImgLevelMeter::SetDropdBperSec(double v) { fDropdBperSec = v; recalc(); }
void TImgLevelMeter::SetTickUnitMs(int v) { fTickUnitMs = v; recalc(); }
void TImgLevelMeter::SetGranularity(int v) { fGranularity = v; recalc(); }
void TImgLevelMeter::SetVirtualRange(int v) { fVirtualRange = v; recalc(); }

void TImgLevelMeter::Loaded() {
    checkBitmap(picOff_, "UpdateStateImages");
    checkBitmap(picOn_, "UpdateStateImages");
    const int w = width(), h = height();
    const int offW = picOff_.Width(), onW = picOn_.Width();
    auto packed = std::make_unique<TBitmap>(w + offW + onW, std::max({h, picOff_.Height(), picOn_.Height()}), Qt::black);
    QPainter p(&packed->Canvas());
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (!picOff_.Empty()) {
        p.drawImage(0, 0, picOff_.Graphic()->Image());  // the resting picture
        p.drawImage(w, 0, picOff_.Graphic()->Image());
    }
    if (!picOn_.Empty()) p.drawImage(w + offW, 0, picOn_.Graphic()->Image());
    p.end();
    StateImgs[0] = QRect(w, 0, offW, picOff_.Height());
    StateImgs[1] = QRect(w + offW, 0, onW, picOn_.Height());
    picture_.SetGraphic(std::move(packed));
    picOff_.Clear();
    picOn_.Clear();
    recalc();
    lvY_ = lvYMax_ = h;
    lastHeight_ = h;
    TEcoImage::Loaded();
}

void TImgLevelMeter::BoundsChanged() {
    if (height() != lastHeight_) {
        lastHeight_ = height();
        recalc();
        lvY_ = lvYMax_ = height();
    }
    TEcoImage::BoundsChanged();
}

void TImgLevelMeter::copyRows(int from, int to, bool on) {
    from = std::max(from, 0);
    to = std::min(to, height());
    const QRect& src = StateImgs[on ? 1 : 0];
    if (from >= to || src.isEmpty() || picture_.GraphicClass() != &TBitmap::Class) return;
    QImage& canvas = static_cast<TBitmap*>(picture_.Graphic())->Canvas();
    const int w = std::min(width(), src.width());
    for (int y = from; y < to && y < src.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
        std::memcpy(line, line + src.x(), static_cast<size_t>(w) * sizeof(QRgb));
    }
    update(0, from, width(), to - from);
}

void TImgLevelMeter::InSightStateChanged(bool ChgTo) {
    TEcoImage::InSightStateChanged(ChgTo);
    if (!ChgTo) return;
    copyRows(0, height(), false);
    lvY_ = height();
    // The restored picture shows no marker, and the next value is drawn.
    lvYMax_ = height();
    PeakHoldTime = -1;
    fRangeOn = std::numeric_limits<int>::min();
}

double TImgLevelMeter::SampleValue2dB(double v) const {
    if (v <= 0) return -std::numeric_limits<double>::infinity();
    return 6 * std::log2(v / SampleValue0dB);
}

void TImgLevelMeter::SetSampleValue(double v) {
    if (!fInSight || v <= 0) return;
    SetdBValue(SampleValue2dB(v));
}

void TImgLevelMeter::SetdBValue(double x) {
    if (!fInSight || !bLoaded) return;
    if (!OnTickCall && Plus20dB) x = std::min(x + 20, 0.0);
    // Outside a tick the level only rises.
    if (!OnTickCall && !(x > fdBValue)) return;
    fdBValue = x;
    const int R = ConvertdB2RangeON ? ConvertdB2RangeON(x) : 0;
    if (R == fRangeOn) return;
    fRangeOn = R;
    drawRange(R);
}

void TImgLevelMeter::drawRange(int R) {
    const int h = height();
    const int g = fGranularity;
    const double steps = yRel > 0 ? R * yRel / g : 0;
    const int64_t rows = std::isfinite(steps) ? g * Round(std::clamp(steps, -1e9, 1e9)) : 0;
    const int y = static_cast<int>(std::clamp<int64_t>(h - rows, 0, h));
    const int top = lvY_;
    if (y <= top && !OnTickCall) LvDecAfterInc = Damper;
    if (y < top) {
        copyRows(y, top + PeakHeight, true);
        if (y <= lvYMax_) {
            lvYMax_ = y;
            PeakHoldTime = PeakHoldTicks;
        }
        lvY_ = y;
    } else if (y > top) {
        --LvDecAfterInc;
        const bool stay = LvDecAfterInc > 0 || (PeakHoldTime >= 0 && y <= lvYMax_ + PeakHeight);
        if (stay) return;
        int from = top;
        if (PeakHoldTime >= 0) from = std::max(from, lvYMax_ + PeakHeight);
        if (y > from) copyRows(from, y, false);
        lvY_ = y;
    }
}

void TImgLevelMeter::OnTick() {
    if (!fInSight || !bLoaded) return;
    if (PeakHoldTime != kHoldForever && PeakHoldTime >= 0) {
        --PeakHoldTime;
        if (PeakHoldTime == 0) {
            if (LvDecAfterInc > 0) {
                PeakHoldTime = 1;
            } else {
                copyRows(lvYMax_, lvYMax_ + PeakHeight, false);
                lvYMax_ = height();
            }
        }
    }
    if (dBRange + fdBValue >= -1) {
        OnTickCall = true;
        SetdBValue(fdBValue - DropdBperTick);
        OnTickCall = false;
    }
}
