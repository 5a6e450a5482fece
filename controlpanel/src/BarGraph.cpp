#include <cmath>

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>

#include "controlpanel/actrlmix_tavrin.h"
#include "shared/GlobDefs.h"
#include <windows.h>

// ---- TVeyl ----

TVeyl::TVeyl(QWidget* parent) : QWidget(parent) { resize(16, 6); }

void TVeyl::SetOn(bool on) {
    if (on == fOn) return;
    fOn = on;
    update();
}

void TVeyl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setBrush(fOn ? ColorOn : ColorOff);
    if (Frame) p.setPen(ColorFrame);
    else p.setPen(Qt::NoPen);
    p.drawRect(0, 0, width() - 1, height() - 1);
}

// ---- TBarGraph ----

TBarGraph::TBarGraph(QWidget* parent) : TPanel(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    resize(18, 164);
    rebuild(true);
}

void TBarGraph::rebuild(bool force) {
    const int step = std::max(fVeylHeight - 1, 1);
    const int count = std::max(height() / step, 0);
    if (force || count != VeylCount()) {
        for (TVeyl* v : veyls_) delete v;
        veyls_.clear();
        for (int i = 0; i < count; ++i) {
            auto* v = new TVeyl(this);
            v->ColorOn = fVeylColor;
            v->setVisible(true);
            veyls_.push_back(v);
        }
        ColorVeyls();
    }
    // Stacked from the bottom with one pixel of overlap.
    for (int i = 0; i < VeylCount(); ++i)
        veyls_[static_cast<size_t>(i)]->setGeometry(1, height() - 1 - fVeylHeight - i * step, std::max(width() - 3, 1), fVeylHeight);
}

void TBarGraph::ColorVeyls() {
    for (TVeyl* v : veyls_) v->ColorOn = fVeylColor;
}

void TBarGraph::lightUpTo(int index) {
    for (int i = 0; i <= index && i < VeylCount(); ++i) veyls_[static_cast<size_t>(i)]->SetOn(true);
}

void TBarGraph::SetLevel(int v) {
    if (v > fLevelMax || fLevelMax <= 0 || veyls_.empty()) return;
    fLevel = v;
    const int64_t index = Round(static_cast<double>(v) / fLevelMax * (VeylCount() - 1));
    lightUpTo(static_cast<int>(std::clamp<int64_t>(index, -1, VeylCount() - 1)));
}

void TBarGraph::SetLevelMax(int v) { fLevelMax = v; }

void TBarGraph::SetVeylHeight(int v) {
    fVeylHeight = std::max(v, 2);
    rebuild(true);
}

void TBarGraph::SetVeylColor(QColor c) {
    fVeylColor = c;
    ColorVeyls();
    for (TVeyl* v : veyls_) v->update();
}

void TBarGraph::SetOn(bool on) {
    fOn = on;
    for (TVeyl* v : veyls_) v->SetOn(on);
}

// ---- TLevelMeter ----

namespace {

class TimerMessage : public QEvent {
public:
    explicit TimerMessage(unsigned id) : QEvent(static_cast<QEvent::Type>(QEvent::User + TLevelMeter::kTimerMessage)), id(id) {}
    unsigned id;
};

}  // namespace

TLevelMeter::TLevelMeter(QWidget* parent) : TBarGraph(parent) {
    fLevelMax = 511;
    ColorVeyls();
}

TLevelMeter::~TLevelMeter() {
    if (timerId_) timeKillEvent(timerId_);
    timerId_ = 0;
}

void TLevelMeter::ColorVeyls() {
    const int n = VeylCount();
    for (int i = 0; i < n; ++i) {
        const int fromTop = n - 1 - i;
        QColor c = fVeylColor;
        if (fromTop < fNumRed) c = clRed;
        else if (fromTop < fNumRed + fNumOrange) c = QColor(255, 128, 0);
        veyls_[static_cast<size_t>(i)]->ColorOn = c;
        veyls_[static_cast<size_t>(i)]->update();
    }
}

void TLevelMeter::SetNumVeylaRed(int v) { fNumRed = std::max(v, 0); ColorVeyls(); }
void TLevelMeter::SetNumVeylaOrange(int v) { fNumOrange = std::max(v, 0); ColorVeyls(); }

void TLevelMeter::SetLevel(int v) {
    rawLevel_ = v;
    if (v <= 0) return;
    const double scaled = std::log10(v / (fMeterLevelMax / 25.0) + 1) * 511 / std::log10(26.0);
    const int level = static_cast<int>(Round(scaled));
    if (level > fLevelMax || veyls_.empty()) return;
    TBarGraph::SetLevel(level);
    const int index = static_cast<int>(Round(static_cast<double>(level) / fLevelMax * (VeylCount() - 1)));
    if (index >= peak_) {
        peak_ = index;
        peakHold_ = fTimerInterval > 0 ? LevelMaxHold / fTimerInterval : 0;
    }
}

void TLevelMeter::SetTimerEnable(bool on) {
    fTimerEnable = on;
    updateTimer();
}

void TLevelMeter::SetTimerInterval(int ms) {
    fTimerInterval = std::max(ms, 1);
    if (timerId_) {
        timeKillEvent(timerId_);
        timerId_ = 0;
    }
    updateTimer();
}

void TLevelMeter::updateTimer() {
    const bool want = fTimerEnable && parentWidget() != nullptr;
    if (want && !timerId_) {
        timerId_ = timeSetEvent(static_cast<UINT>(fTimerInterval), 0, &TLevelMeter::timerProc, reinterpret_cast<DWORD_PTR>(this),
                                TIME_PERIODIC);
    } else if (!want && timerId_) {
        timeKillEvent(timerId_);
        timerId_ = 0;
    }
}

void TLevelMeter::timerProc(unsigned id, unsigned, uintptr_t user, uintptr_t, uintptr_t) {
    // On the timer's thread: the message is handled on the GUI thread.
    QCoreApplication::postEvent(reinterpret_cast<TLevelMeter*>(user), new TimerMessage(id));
}

bool TLevelMeter::event(QEvent* e) {
    if (e->type() == QEvent::User + kTimerMessage) {
        if (static_cast<TimerMessage*>(e)->id == timerId_ && timerId_ != 0) timerTick();
        return true;
    }
    if (e->type() == QEvent::ParentChange) updateTimer();
    return TBarGraph::event(e);
}

void TLevelMeter::timerTick() {
    // Darken the topmost lit LED, passing over the held peak.
    const bool held = peak_ >= 0 && peakHold_ > 0;
    for (int i = VeylCount() - 1; i >= 0; --i) {
        TVeyl* v = veyls_[static_cast<size_t>(i)];
        if (!v->On() || (held && i == peak_)) continue;
        v->SetOn(false);
        if (i == peak_) peak_ = -1;
        break;
    }
    if (peakHold_ > 0) --peakHold_;
}
