// The control panel's picture-based audio controls, as Qt widgets.
//
// Controls are created the way a form reads them: construct, set the
// properties, then call Loaded(). Loaded() packs the state pictures of
// buttons and meters beside the visible area of one bitmap, widens a
// knob's face for its clean copy, and takes the first in-sight state.
//
// Bounds are set through SetBounds (or any Qt geometry call followed by a
// move or resize event); a TEcoImage parks its picture in a memory stream
// while it is out of sight and restores it when it comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include "controlpanel/Classes.h"
#include "controlpanel/Graphics.h"
#include "shared/Formutil.h"

class TKnob;
class TSlider;
class TNumericLabel;
class TKnobEdit;

using TNotifyEvent = std::function<void(QObject* Sender)>;
using TValueToPos = std::function<int(QObject* Sender, double Value)>;
using TPosToValue = std::function<double(QObject* Sender, int Pos)>;
using TValueToString = std::function<std::wstring(double V)>;
using TStringToValue = std::function<double(const std::wstring& S)>;
using TValueChanging = std::function<void(double& NewValue)>;
using TDouble2Int = std::function<int(double Value)>;
// Sender, shift state (Qt keyboard modifiers), wheel delta, position, handled.
using TMouseWheelEvent = std::function<void(QObject* Sender, int Shift, int WheelDelta, QPoint MousePos, bool& Handled)>;
using TMouseWheelUpDownEvent = std::function<void(QObject* Sender, int Shift, QPoint MousePos, bool& Handled)>;

// Colours of the class library.
inline const QColor clRed{255, 0, 0};
inline const QColor clLime{0, 255, 0};
inline const QColor clGray{128, 128, 128};
inline const QColor clBlack{0, 0, 0};

// ---- TImage: a control that shows its picture at its top left ----
class TImage : public QWidget {
public:
    explicit TImage(QWidget* parent = nullptr);
    TPicture& Picture() { return picture_; }
    const TPicture& Picture() const { return picture_; }
    void SetBounds(int left, int top, int width, int height);
    // The form streaming is done: take the loaded state.
    virtual void Loaded() { loaded_ = true; }
    bool IsLoaded() const { return loaded_; }

protected:
    void paintEvent(QPaintEvent*) override;
    // Called after every change of the control's bounds.
    virtual void BoundsChanged() {}
    void moveEvent(QMoveEvent*) override { BoundsChanged(); }
    void resizeEvent(QResizeEvent*) override { BoundsChanged(); }

    TPicture picture_;
    bool loaded_ = false;
};

// ---- TEcoImage: parks its picture while out of sight ----
class TEcoImage : public TImage, public TFormStateControl {
public:
    explicit TEcoImage(QWidget* parent = nullptr);
    void Loaded() override;
    bool InSight() const { return fInSight; }
    // Whether the control's bounds, carried up through its parents, overlap
    // every container's client area up to the window.
    bool ComputeInSight() const;
    // Recomputes the state; a change calls InSightStateChanged.
    void CheckInSight();
    // Whether the picture is parked (for tests: the graphic is then gone).
    bool Parked() const { return parkedClass_ != nullptr; }

protected:
    virtual void InSightStateChanged(bool ChgTo);
    void BoundsChanged() override;

    bool fInSight = true;
    bool bLoaded = false;

private:
    std::vector<uint8_t> parked_;
    TGraphicClass parkedClass_ = nullptr;
};

// ---- TImageExt: a TEcoImage with the mouse-wheel events ----
class TImageExt : public TEcoImage {
public:
    using TEcoImage::TEcoImage;
    TMouseWheelEvent OnMouseWheel;
    TMouseWheelUpDownEvent OnMouseWheelDown;
    TMouseWheelUpDownEvent OnMouseWheelUp;

protected:
    void wheelEvent(QWheelEvent* e) override;
};

// ---- TPicButton ----
enum class TPicButtonStyle { pbsTaster, pbsRaster, pbsRadio };

class TPicButton : public TEcoImage {
public:
    enum State { stUp, stDown, stOver, stDisabled, stCount };

    explicit TPicButton(QWidget* parent = nullptr);

    bool Down() const { return fDown; }
    void SetDown(bool value);
    TPicButtonStyle Style() const { return fStyle; }
    void SetStyle(TPicButtonStyle value);
    int GroupIndex() const { return fGroupIndex; }
    void SetGroupIndex(int value);
    bool DisplayOnly = false;
    bool AllowAllUp = false;
    // Park the picture while out of sight.
    bool EcoGdi = true;
    // Cleared when the other control goes.
    QPointer<TPicButton> Partner;
    QPointer<TPicButton> LinkButton;
    TNotifyEvent OnClick;
    TNotifyEvent OnMouseMoveEnd;

    // The state pictures; setting one checks its class and repacks.
    TPicture& PicUp() { return pics_[stUp]; }
    TPicture& PicDown() { return pics_[stDown]; }
    TPicture& PicOver() { return pics_[stOver]; }
    TPicture& PicDisabled() { return pics_[stDisabled]; }
    // The source rectangle of a state inside the packed bitmap (empty when
    // the state has no picture).
    QRect StateImg(State s) const { return StateImgs[s]; }
    // The state shown now.
    State ShownState() const { return shown_; }
    bool Hovered() const { return MouseOverMe; }

    void Loaded() override;
    void UpdateStateImages();
    // End of hover: fires OnMouseMoveEnd and shows the current state.
    virtual void MouseMoveEnd();

    // Form state: the pressed state.
    bool HasPressedState() const override { return true; }
    bool Pressed() const override { return Down(); }
    void SetPressed(bool p) override { SetDown(p); }

protected:
    void InSightStateChanged(bool ChgTo) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    // Fires OnClick from a change of Down only.
    void Click() override;

private:
    void checkGraphicClassAllowed(const TGraphic* incoming, const TPicture& target);
    void showState();
    State currentState() const;
    void releaseOthersInGroup();
    void hoverStart();

    TPicture pics_[stCount];
    QRect StateImgs[stCount];
    bool fDown = false;
    TPicButtonStyle fStyle = TPicButtonStyle::pbsTaster;
    int fGroupIndex = 0;
    bool MouseOverMe = false;
    bool ChangeFromSetDown = false;
    bool inSetDown_ = false;
    bool packing_ = false;
    State shown_ = stUp;
};

// ---- TKnob ----
class TKnob : public TEcoImage {
public:
    explicit TKnob(QWidget* parent = nullptr);

    QColor Color{Qt::black};
    int Min() const { return fMin; }
    void SetMin(int v);
    int Max() const { return fMax; }
    void SetMax(int v);
    int Position() const { return fPosition; }
    void SetPosition(int v);
    double Value() const { return fValue; }
    void SetValue(double v);
    double DefaultValue = 0;
    int Limit() const { return fLimit; }
    // Clamped to 0..49 so that the angle range stays positive.
    void SetLimit(int v);
    QColor MrkColor() const { return fMrkColor; }
    void SetMrkColor(QColor c);
    int MrkWidth() const { return fMrkWidth; }
    void SetMrkWidth(int w);
    int MrkCenterOffs() const { return fMrkCenterOffs; }
    void SetMrkCenterOffs(int v);
    int MrkFrameDistance() const { return fMrkFrameDistance; }
    void SetMrkFrameDistance(int v);
    bool MrkShowInDesigner = false;
    bool ShowOff = true;
    QPointer<TKnob> Partner;
    QPointer<TPicButton> LinkButton;
    TNumericLabel* Display() const { return fDisplay; }
    void SetDisplay(TNumericLabel* label);
    TNotifyEvent OnChange;
    TNotifyEvent OnPaint;
    TPosToValue OnRequirePosToValue;
    TValueToPos OnRequireValueToPos;

    void Loaded() override;
    // The marker's angle (radians, clockwise from the bottom) and its line.
    double Angle() const { return fInternalValue; }
    QLine MarkerLine() const { return QLine(mrkFrom_, mrkTo_); }
    double PiMin() const { return piMin_; }
    double PiMax() const { return piMax_; }

protected:
    void InSightStateChanged(bool ChgTo) override;
    void BoundsChanged() override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    friend class TNumericLabel;
    void calcLimits();
    void calcValueRange();
    void takeAngle(QPoint p);
    double posToValue(int pos);
    void drawMarker(bool force);
    void updateDisplay();
    void applyValue(double v, bool fromPartner);
    QPoint markerPoint(double r) const;

    int fMin = 0, fMax = std::numeric_limits<int>::max(), fPosition = 0, fLimit = 15;
    QColor fMrkColor = clRed;
    int fMrkWidth = 1, fMrkCenterOffs = 2, fMrkFrameDistance = 4;
    QPointer<TNumericLabel> fDisplay;
    double fValue = 0, fValueEx = 0, ValueMin = 0, ValueMax = 0;
    int xHalbe = 0, yHalbe = 0;
    double rMin = 2, rMax = 0;
    double piMin_ = 0, piMax_ = 0, piRange_ = 0;
    double fInternalValue = 0, lInternalValue = 0;
    bool InternalValueCalced = false, StatMouseDown = false;
    uint32_t DblClickTime = 0;
    bool hasDblClicked_ = false;
    QRect ReloadBitmapRect;
    bool ChangeFromSetValue = false, ChangeFromSetPos = false, ChangeFromSetValueEx = false;
    QPoint mrkFrom_, mrkTo_;
    bool mrkDrawn_ = false;
};

// ---- TKnobEdit: the number editor laid over a TNumericLabel ----
class TKnobEdit : public QLineEdit {
public:
    explicit TKnobEdit(QWidget* parent = nullptr);
    QPointer<TKnob> Knob;
    // Enter, Escape and leaving the edit, as the label handles them.
    std::function<void()> OnEnter, OnEscape, OnExit, OnOtherKey;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
};

// ---- TNumericLabel ----
class TNumericLabel : public QLabel {
public:
    explicit TNumericLabel(QWidget* parent = nullptr);
    ~TNumericLabel() override;

    double Number() const { return fNumber; }
    void SetNumber(double v);
    std::wstring NumFmt = L"%f";
    QWidget* Control() const { return fControl; }
    // A TKnob or a TSlider; anything else raises EInvalidOperation
    // "Control for NumericLabel must be TKnob or TSlider". Links both ways.
    void SetControl(QWidget* control);
    TValueToString OnValueToString;
    TStringToValue OnStringToValue;
    TNotifyEvent OnValueChanged;
    TValueChanging OnValueChanging;

    // The open editor, or null.
    TKnobEdit* Editor() const { return edit_; }
    bool EditorVisible() const;
    std::wstring Text() const;

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void commit();
    void linkControl(QWidget* control);

    double fNumber = 0;
    QPointer<QWidget> fControl;
    TKnobEdit* edit_ = nullptr;
    bool CancelEdit = false;
    QPalette editPalette_;
};

// Delphi's Format for one floating-point argument ("%f" has 2 decimals, as
// have "%n" and "%m"; "%e" and "%g" take 15 significant digits).
// Raises EConvertError "Format '<fmt>' invalid or incompatible with argument".
std::wstring FormatFloat1(const std::wstring& fmt, double v);

// ---- TImgLevelMeter ----
class TImgLevelMeter : public TEcoImage {
public:
    explicit TImgLevelMeter(QWidget* parent = nullptr);

    int PeakWidth() const { return fPeakWidth; }
    void SetPeakWidth(int v);
    double PeakHoldSec() const { return fPeakHoldSec; }
    void SetPeakHoldSec(double v);
    bool Plus20dB = false;
    double DropdBperSec() const { return fDropdBperSec; }
    void SetDropdBperSec(double v);
    bool LevelNA = false;
    int TickUnitMs() const { return fTickUnitMs; }
    void SetTickUnitMs(int v);
    int Damper = 3;
    int Granularity() const { return fGranularity; }
    void SetGranularity(int v);
    TPicture& PicOff() { return picOff_; }
    TPicture& PicOn() { return picOn_; }
    double SampleValue0dB = 0x8000;
    int VirtualRange() const { return fVirtualRange; }
    void SetVirtualRange(int v);
    int dBRange = 90;
    TDouble2Int ConvertdB2RangeON;

    // Written by the owner.
    void SetSampleValue(double v);
    double dBValue() const { return fdBValue; }
    void SetdBValue(double x);
    // Called by the owner every TickUnitMs.
    void OnTick();
    void ResetPeakHold() { PeakHoldTime = 1; }
    double SampleValue2dB(double v) const;

    void Loaded() override;
    // Top row of the lit bar (the height when dark) and of the peak marker.
    int LvY() const { return lvY_; }
    int LvYMax() const { return lvYMax_; }

protected:
    void InSightStateChanged(bool ChgTo) override;
    void BoundsChanged() override;

private:
    void checkBitmap(TPicture& p, const char* where);
    void recalc();
    void drawRange(int R);
    void copyRows(int from, int to, bool on);

    TPicture picOff_, picOn_;
    QRect StateImgs[2];  // off, on
    int fPeakWidth = 2, fTickUnitMs = 0, fGranularity = 1, fVirtualRange = 1320;
    double fPeakHoldSec = 0, fDropdBperSec = 0;
    int lvY_ = 0, lvYMax_ = 0, LvDecAfterInc = 0;
    int PeakHoldTime = -1, PeakHoldTicks = 0, PeakHeight = 2;
    double yRel = 0, fdBValue = -91, DropdBperTick = 0;
    bool OnTickCall = false;
    int fRangeOn = std::numeric_limits<int>::min();
    int lastHeight_ = -1;
};

// ---- TSlider: a vertical fader with a button panel in its parent ----
class TSlider : public QFrame {
public:
    explicit TSlider(QWidget* parent = nullptr);
    ~TSlider() override;

    int Min() const { return fMin; }
    void SetMin(int v);
    int Max() const { return fMax; }
    void SetMax(int v);
    int Position() const { return fPosition; }
    void SetPosition(int v);
    double Value() const { return fValue; }
    void SetValue(double v);
    // The value shown (Value, or +infinity at Min with ShowOff).
    double Number() const;
    double DefaultValue = 0;
    int BtnHeight() const { return fBtnHeight; }
    void SetBtnHeight(int v);
    int BtnWidth() const { return fBtnWidth; }
    void SetBtnWidth(int v);
    TPicture& BtnPicture() { return btnPicture_; }
    int MoveRestriction() const { return fMoveRestriction; }
    void SetMoveRestriction(int v);
    bool ShowOff = true;
    QPointer<TSlider> Partner;
    QPointer<TPicButton> LinkButton;
    TNumericLabel* Display() const { return fDisplay; }
    void SetDisplay(TNumericLabel* label);
    TNotifyEvent OnChange;
    TPosToValue OnRequirePosToValue;
    TValueToPos OnRequireValueToPos;

    void SetBounds(int left, int top, int width, int height);
    void Loaded();
    // The button panel (placed in the slider's parent).
    QWidget* Button() const { return btn_; }

protected:
    void moveEvent(QMoveEvent*) override { placeButton(); }
    void resizeEvent(QResizeEvent*) override { placeButton(); }
    bool event(QEvent* e) override;

private:
    friend class TNumericLabel;
    friend class TSliderButton;
    void placeButton();
    void calcValueRange();
    double posToValue(int pos);
    void applyValue(double v, bool fromPartner);
    void updateDisplay();
    void buttonPress(QMouseEvent* e);
    void buttonMove(QMouseEvent* e);
    void buttonRelease(QMouseEvent* e);
    void buttonDoubleClick();

    int fMin = 0, fMax = 100, fPosition = 0;
    int fBtnHeight = 14, fBtnWidth = 24, fMoveRestriction = 4;
    TPicture btnPicture_;
    QPointer<TNumericLabel> fDisplay;
    double fValue = 0, fValueEx = 0, ValueMin = 0, ValueMax = 100;
    bool ChangeFromSetPos = false, ChangeFromSetValueEx = false;
    QWidget* btn_ = nullptr;
    bool dragging_ = false;
    int dragStartY_ = 0, dragStartOffset_ = 0;
    uint32_t DblClickTime = 0;
    bool hasDblClicked_ = false;
};

// ---- TVeyl: one LED ----
class TVeyl : public QWidget {
public:
    explicit TVeyl(QWidget* parent = nullptr);
    QColor ColorOn = clLime;
    QColor ColorOff = clGray;
    QColor ColorFrame = clBlack;
    bool Frame = true;
    bool On() const { return fOn; }
    void SetOn(bool on);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool fOn = false;
};

// ---- TBarGraph: a column of LEDs ----
class TBarGraph : public TPanel {
public:
    explicit TBarGraph(QWidget* parent = nullptr);
    int Level() const { return fLevel; }
    virtual void SetLevel(int v);
    int LevelMax() const { return fLevelMax; }
    void SetLevelMax(int v);
    int VeylHeight() const { return fVeylHeight; }
    void SetVeylHeight(int v);
    QColor VeylColor() const { return fVeylColor; }
    void SetVeylColor(QColor c);
    bool On() const { return fOn; }
    void SetOn(bool on);
    // LED i counts from the bottom.
    int VeylCount() const { return static_cast<int>(veyls_.size()); }
    TVeyl* Veyl(int i) const { return veyls_[static_cast<size_t>(i)]; }

protected:
    void resizeEvent(QResizeEvent*) override { rebuild(false); }
    virtual void ColorVeyls();
    void lightUpTo(int index);
    void rebuild(bool force);

    std::vector<TVeyl*> veyls_;
    int fLevel = 0, fLevelMax = 65535, fVeylHeight = 6;
    QColor fVeylColor = clLime;
    bool fOn = false;
};

// ---- TLevelMeter: a TBarGraph on a logarithmic 0..511 scale ----
class TLevelMeter : public TBarGraph {
public:
    static constexpr int kTimerMessage = 0x0400 + 1;  // WM_USER + 1

    explicit TLevelMeter(QWidget* parent = nullptr);
    ~TLevelMeter() override;
    int NumVeylaRed() const { return fNumRed; }
    void SetNumVeylaRed(int v);
    int NumVeylaOrange() const { return fNumOrange; }
    void SetNumVeylaOrange(int v);
    bool TimerEnable() const { return fTimerEnable; }
    void SetTimerEnable(bool on);
    int TimerInterval() const { return fTimerInterval; }
    void SetTimerInterval(int ms);
    // The raw level of full scale (the bar graph below runs on 0..511).
    int LevelMax() const { return fMeterLevelMax; }
    void SetLevelMax(int v) { fMeterLevelMax = v > 0 ? v : 1; }
    // The raw level last written.
    int Level() const { return rawLevel_; }
    int LevelMaxHold = 2000;
    void SetLevel(int v) override;
    // The held peak LED (-1 for none) and the ticks it is still held.
    int PeakVeyl() const { return peak_; }
    bool TimerRunning() const { return timerId_ != 0; }

protected:
    bool event(QEvent* e) override;
    void ColorVeyls() override;

private:
    static void timerProc(unsigned id, unsigned msg, uintptr_t user, uintptr_t, uintptr_t);
    void updateTimer();
    void timerTick();

    int fNumRed = 2, fNumOrange = 10;
    bool fTimerEnable = false;
    int fTimerInterval = 50;
    int fMeterLevelMax = 32767;
    int peak_ = -1, peakHold_ = 0, rawLevel_ = 0;
    unsigned timerId_ = 0;
};
