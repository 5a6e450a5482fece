#include "controlpanel/FrHotKey.h"

#include <windows.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>

#include "ui/virtual_key.h"

namespace {

bool TakenWithModifier(uint32_t k) {
    return (k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z') || (k >= 0x60 && k <= 0x87) || (k >= 0xBA && k <= 0xDF);
}
bool TakenAlone(uint32_t k) { return k >= 0xA6 && k <= 0xB7; }

TShiftState ShiftOf(Qt::KeyboardModifiers m) {
    TShiftState s;
    if (m & Qt::ShiftModifier) s.Include(ssShift);
    if (m & Qt::ControlModifier) s.Include(ssCtrl);
    if (m & Qt::AltModifier) s.Include(ssAlt);
    return s;
}

// The modifiers held after the event: a modifier key's own release no
// longer holds it.
TShiftState HeldAfter(const QKeyEvent* e) {
    TShiftState s = ShiftOf(e->modifiers());
    if (e->type() == QEvent::KeyRelease) {
        if (e->key() == Qt::Key_Shift) s.Exclude(ssShift);
        if (e->key() == Qt::Key_Control) s.Exclude(ssCtrl);
        if (e->key() == Qt::Key_Alt) s.Exclude(ssAlt);
    }
    return s;
}

}  // namespace

class TfrHotKey::TCombinationLabel : public QLabel {
public:
    TCombinationLabel(TfrHotKey* owner) : QLabel(owner), owner_(owner) {}

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) owner_->StartRecording();
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) owner_->StartRecording();
    }

private:
    TfrHotKey* owner_;
};

class TfrHotKey::TRecordEdit : public QLineEdit {
public:
    TRecordEdit(TfrHotKey* owner) : QLineEdit(owner), owner_(owner) {}

protected:
    // Nothing typed reaches the text: the box shows the combination only.
    void keyPressEvent(QKeyEvent* e) override {
        owner_->KeyDown(ui::virtual_key_of(*e).vk, HeldAfter(e));
        e->accept();
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        if (!e->isAutoRepeat()) owner_->KeyUp(HeldAfter(e));
        e->accept();
    }
    void focusOutEvent(QFocusEvent* e) override {
        QLineEdit::focusOutEvent(e);
        if (owner_->bRecording) owner_->EndRecording(true);
    }

private:
    TfrHotKey* owner_;
};

TfrHotKey::TfrHotKey(QWidget* parent) : QFrame(parent) {
    setObjectName("frHotKey");
    txInfo = new QLabel(this);
    txInfo->setObjectName("txInfo");
    txHk = new TCombinationLabel(this);
    txHk->setObjectName("txHk");
    txHk->setFrameShape(QFrame::StyledPanel);
    txHk->setFrameShadow(QFrame::Sunken);
    txHk->setAutoFillBackground(true);
    txHk->setBackgroundRole(QPalette::Base);
    txHk->setCursor(Qt::PointingHandCursor);
    edHk = new TRecordEdit(this);
    edHk->setObjectName("edHk");
    edHk->setContextMenuPolicy(Qt::NoContextMenu);
    edHk->hide();
    resize(320, 21);
}

void TfrHotKey::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    const int infoW = width() / 2;
    txInfo->setGeometry(0, 0, infoW, height());
    txHk->setGeometry(infoW + 4, 0, width() - infoW - 4, txInfo->height());
    edHk->setGeometry(txHk->geometry());
}

void TfrHotKey::Init(THotKey* HK) {
    MyHk = HK;
    txHk->resize(txHk->width(), txInfo->height());
    edHk->setGeometry(txHk->geometry());
    txInfo->setText(QString::fromStdWString(HK->Descriptor));
    vKey = static_cast<uint16_t>(HK->vKey());
    vShift = HotKeyModToShiftState(HK->vMod());
    txHk->setText(QString::fromStdWString(HK->Name()));
    txInfo->setEnabled(true);
    txHk->setEnabled(true);
    edHk->setEnabled(true);
}

void TfrHotKey::ShowCombination() { edHk->setText(QString::fromStdWString(ShortCutName(ShortCutOf(vKey, vShift)))); }

void TfrHotKey::StartRecording() {
    if (!MyHk || bRecording) return;
    vKey = 0;
    vShift = TShiftState();
    txHk->hide();
    edHk->clear();
    edHk->setGeometry(txHk->geometry());
    edHk->show();
    bRecording = true;
    edHk->setFocus(Qt::MouseFocusReason);
    if (fOnStartEdit) fOnStartEdit(this);
}

void TfrHotKey::KeyDown(uint32_t Key, TShiftState Held) {
    if (!bRecording) return;
    const bool modifier = !Held.Empty();
    const bool taken = (TakenWithModifier(Key) && modifier) || TakenAlone(Key);
    if (taken) vKey = static_cast<uint16_t>(Key);
    vShift = Held;
    ShowCombination();
    if (taken || (Key == VK_RETURN && !modifier))
        EndRecording(false);
    else if (Key == VK_ESCAPE && !modifier)
        EndRecording(true);
}

void TfrHotKey::KeyUp(TShiftState Held) {
    if (!bRecording) return;
    vKey = 0;
    vShift = Held;
    ShowCombination();
}

bool TfrHotKey::EndRecording(bool Cancelled) {
    const uint32_t flags = ShiftStateToHotKeyMod(vShift);
    if (!Cancelled && (vKey != MyHk->vKey() || flags != MyHk->vMod())) {
        if (fOnEndEdit) fOnEndEdit(this);
        if (vKey != 0) {
            try {
                MyHk->TestIt(vKey, flags);
            } catch (const EAbort&) {
                return false;
            }
        }
        txHk->setText(edHk->text());
        MyHk->SetvKey(vKey);
        MyHk->SetvMod(flags);
        if (fOnChange) fOnChange(this);
    } else {
        vKey = static_cast<uint16_t>(MyHk->vKey());
        vShift = HotKeyModToShiftState(MyHk->vMod());
        if (fOnEndEdit) fOnEndEdit(this);
    }
    bRecording = false;
    txHk->show();
    edHk->hide();
    return true;
}
