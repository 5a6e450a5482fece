// The editor of one hotkey binding: its descriptor, and the combination,
// which a click turns into a recording box. While recording, a key counts
// when it comes with a modifier (digits, letters, numeric pad and function
// keys, punctuation) or is a browser, volume, media or launch key; Enter
// alone ends with what was recorded (nothing clears the binding), Escape
// alone or leaving the box cancels. A new combination is tested first: one
// that cannot be registered keeps the box open and the binding unchanged.
#pragma once

#include <functional>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>

#include "controlpanel/HotKey.h"

class TfrHotKey : public QFrame {
public:
    using TNotifyEvent = std::function<void(QObject* Sender)>;

    explicit TfrHotKey(QWidget* parent = nullptr);

    void Init(THotKey* HK);

    const TNotifyEvent& OnChange() const { return fOnChange; }
    void SetOnChange(TNotifyEvent e) { fOnChange = std::move(e); }
    const TNotifyEvent& OnStartEdit() const { return fOnStartEdit; }
    void SetOnStartEdit(TNotifyEvent e) { fOnStartEdit = std::move(e); }
    const TNotifyEvent& OnEndEdit() const { return fOnEndEdit; }
    void SetOnEndEdit(TNotifyEvent e) { fOnEndEdit = std::move(e); }

    THotKey* MyHk = nullptr;
    uint16_t vKey = 0;
    TShiftState vShift;

    QLabel* txInfo;
    QLabel* txHk;
    QLineEdit* edHk;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    class TCombinationLabel;
    class TRecordEdit;
    void StartRecording();
    void KeyDown(uint32_t Key, TShiftState Held);
    void KeyUp(TShiftState Held);
    // False when the new combination failed its test: the box stays open.
    bool EndRecording(bool Cancelled);
    void ShowCombination();

    TNotifyEvent fOnChange, fOnStartEdit, fOnEndEdit;
    bool bRecording = false;
};
