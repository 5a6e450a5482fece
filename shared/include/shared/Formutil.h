// Formutil: a form's position and size and the state of chosen components,
// remembered per form under HKEY_CURRENT_USER "software\dravik\" + the
// application name (one sub-key per section), and the form's default
// position.
//
//   StoreFormState(form, L"Dravik Vantor I", L"", form->isVisible(), sfPosSize | sfVisible, -1);
//   LoadFormState(form, L"Dravik Vantor I", L"", sfPosSize, -1);
//
// Components are the form's descendants (QObjects: widgets and actions) in
// child order, looked for through plain containers and popup menus. A TFrame
// or a child window has components of its own, stored in the section
// "<section>.<name>" (recursively); the skinned controls and meter frames
// (TFormStateControl) are never looked into. A component takes part when it
// has a name and its Tag holds every bit of the mask (mask 0: none).
//
// Stored per kind (entry = the component's name): QAction check mark (its
// triggered handler runs after a restore while it is enabled; a disabled
// item's click does nothing),
// TFrame enabled, QCheckBox check mark, TPanel visible (Booleans, "1"/"0");
// QLineEdit text; QTabWidget current page, QSlider value, QComboBox current
// index (DWORDs); TFormStateControl pressed state (Boolean).
#pragma once

#include <cstdint>
#include <string>

#include <QFrame>

class QObject;
class QWidget;

// Flags of the form's own values, and their entry names. "Width" and
// "Height" measure the client area as "ClientWidth" and "ClientHeight" do:
// a window's frame is not known before the window is first shown, and a
// size stored as the frame but restored as the client area would grow by
// the frame from session to session.
constexpr int sfLeft = 0x01;          // "Left"
constexpr int sfTop = 0x02;           // "Top"
constexpr int sfWidth = 0x04;         // "Width"
constexpr int sfHeight = 0x08;        // "Height"
constexpr int sfClientWidth = 0x10;   // "ClientWidth"
constexpr int sfClientHeight = 0x20;  // "ClientHeight"
constexpr int sfHints = 0x40;         // "Hints": whether hints are shown
constexpr int sfVisible = 0x80;       // "Visible"
constexpr int sfPosSize = sfLeft | sfTop | sfWidth | sfHeight;  // 15
constexpr int sfStd = sfPosSize | sfHints;                     // 79

// The class library's frame: a widget with components of its own.
class TFrame : public QFrame {
public:
    using QFrame::QFrame;
};

// The class library's panel: its visibility is stored.
class TPanel : public QFrame {
public:
    using QFrame::QFrame;
};

// Skinned controls and meter frames derive from this as well as from their
// widget class: Formutil does not look inside them, and stores the pressed
// state of those that have one.
class TFormStateControl {
public:
    virtual ~TFormStateControl() = default;
    virtual bool HasPressedState() const { return false; }
    virtual bool Pressed() const { return false; }
    virtual void SetPressed(bool) {}
    // The button kinds whose click handler runs after the pressed state was
    // restored.
    virtual bool ClickAfterRestore() const { return false; }
    virtual void Click() {}
};

// The component's Tag (a dynamic property "Tag"; 0 when unset).
int64_t Tag(const QObject* Component);
void SetTag(QObject* Component, int64_t Tag);

// Whether the form shows hints (tool tips) for its controls (default true).
bool ShowHint(const QWidget* Form);
void SetShowHint(QWidget* Form, bool Show);

// Restores the component states, then the form's values by Flags, each read
// with its current value as the default, in the order Top, Left, Width,
// Height, ClientWidth, ClientHeight, Hints; with sfVisible a stored
// "Visible" other than 0 shows a hidden form. Section "" is the form's name.
void LoadFormState(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, int Flags,
                   int64_t Mask);
// Stores the component states, then the form's values by Flags ("Visible" =
// Visible).
void StoreFormState(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, bool Visible,
                    int Flags, int64_t Mask);
// The same with the flags sfStd when UseFlags is set, else 0 (the form's
// visibility for "Visible").
void LoadFormStateStd(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, bool UseFlags,
                      int64_t Mask);
void StoreFormStateStd(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, bool UseFlags,
                       int64_t Mask);
// Deletes the values named by Flags from Section, then sets them from the
// "Def" values of DefSection ("DefLeft", ...; the form's current values
// when there are none).
void ResetFormPosition(QWidget* Form, const std::wstring& AppName, const std::wstring& DefSection, int Flags,
                       const std::wstring& Section);
// Writes the form's current values by Flags as the "Def" values of Section.
void StoreDefaultFormPosition(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, int Flags);

// Sets the enabled state of the control and of every control inside it.
void EnableControls(QWidget* Control, bool Enabled);
// Makes the window topmost or not, without moving, sizing or activating it;
// when On and it is the active visible window, it gets the focus.
void SetTopMost(QWidget* Form, bool On);
