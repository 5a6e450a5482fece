/*
 * Saves the state of a form and its components in the current user's registry and puts it back
 * later. A walk over the object tree gives each component a section name, a filter on object name
 * and Tag bits decides which ones take part, and KindOf picks the one property that is kept. The
 * form's own position, size and hint setting go through a table that loading, storing, resetting
 * and default storing share, so these agree on names and value types. Tag and hint settings live
 * in dynamic Qt properties. Two further helpers switch whole control trees on or off and keep a
 * form on top.
 */
#include "shared/Formutil.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSlider>
#include <QTabWidget>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <vector>

#include "ConfigBackend.h"

namespace {

// The registry view of one application: "software\dravik\" + name.
TRegistryConfig AppKey(const std::wstring& AppName) {
    return TRegistryConfig(HKEY_CURRENT_USER, L"software\\dravik\\" + AppName);
}

std::wstring NameOf(const QObject* o) { return o->objectName().toStdWString(); }

// An empty section falls back to the form's object name: a form named "Main" without a section
// keeps its values under "Main".
std::wstring SectionOf(const QWidget* Form, const std::wstring& Section) {
    return Section.empty() ? NameOf(Form) : Section;
}

// What a component stores.
enum class TKind { None, Action, Frame, CheckBox, Panel, Edit, Pages, Slider, Combo, Pressed };

// The first match wins, so the order matters. A TFormStateControl is settled by HasPressedState
// alone, whatever Qt class it also derives from; one without a pressed state stores nothing.
TKind KindOf(QObject* o) {
    if (auto* s = dynamic_cast<TFormStateControl*>(o)) return s->HasPressedState() ? TKind::Pressed : TKind::None;
    if (qobject_cast<QAction*>(o)) return TKind::Action;
    if (dynamic_cast<TFrame*>(o)) return TKind::Frame;
    if (qobject_cast<QCheckBox*>(o)) return TKind::CheckBox;
    if (dynamic_cast<TPanel*>(o)) return TKind::Panel;
    if (qobject_cast<QLineEdit*>(o)) return TKind::Edit;
    if (qobject_cast<QTabWidget*>(o)) return TKind::Pages;
    if (qobject_cast<QSlider*>(o)) return TKind::Slider;
    if (qobject_cast<QComboBox*>(o)) return TKind::Combo;
    return TKind::None;
}

// Frames and child windows (other than popup menus) have components of
// their own.
bool HasOwnComponents(QObject* o) {
    // This test comes first so that a skinned control is treated as a single component even when
    // it is a window or a frame.
    if (dynamic_cast<TFormStateControl*>(o)) return false;
    if (dynamic_cast<TFrame*>(o)) return true;
    auto* w = qobject_cast<QWidget*>(o);
    return w && w->isWindow() && !qobject_cast<QMenu*>(w);
}

// Every bit of Mask must be set in the tag: with Mask 3, a tag of 1 is refused and a tag of 7
// admitted. A mask of 0 admits nothing, and an unnamed object has no value name to be stored
// under.
bool Admitted(QObject* o, int64_t Mask) { return Mask != 0 && !o->objectName().isEmpty() && (Tag(o) & Mask) == Mask; }

using TVisit = std::function<void(QObject* Component, const std::wstring& Section)>;

// Every component of Owner, in child order: a component with components of
// its own is descended into (its own section) before it is visited.
void ForEachComponent(QObject* Owner, const std::wstring& Section, const TVisit& Visit) {
    // The child list is copied because a visit can run signal handlers that add or delete
    // children, which would invalidate iteration over the live list. QPointer turns null when its
    // object is deleted, hence the tests before use.
    std::vector<QPointer<QObject>> children(Owner->children().begin(), Owner->children().end());
    for (const QPointer<QObject>& c : children) {
        if (!c) continue;
        if (HasOwnComponents(c)) {
            if (c->objectName().isEmpty()) continue;  // no section to keep it in
            // With Section "Main" and a frame "Strip", the frame's children go to section
            // "Main.Strip" while the frame's own value stays in "Main" under the name "Strip".
            ForEachComponent(c, Section + L"." + NameOf(c), Visit);
            // Tested again because visiting the children may have destroyed their container.
            if (c) Visit(c, Section);
            continue;
        }
        Visit(c, Section);
        // Skinned controls are never looked into; other containers hold
        // components of the same owner.
        if (c && !dynamic_cast<TFormStateControl*>(c.data())) ForEachComponent(c, Section, Visit);
    }
}

// Each read passes the component's current state as the default. The value names and types must
// match those in StoreComponent, so a new kind needs a case in both.
void LoadComponent(TRegistryConfig& R, QObject* c, const std::wstring& s) {
    const std::wstring n = NameOf(c);
    switch (KindOf(c)) {
        case TKind::Action: {
            auto* a = qobject_cast<QAction*>(c);
            // setChecked emits toggled but not triggered, so handlers connected to triggered run
            // only through the explicit emit that follows. It comes second so that they see the
            // restored state.
            a->setChecked(R.ReadBool(s, n, a->isChecked()));
            if (a->isEnabled()) emit a->triggered(a->isChecked());  // a disabled item's click does nothing
            break;
        }
        case TKind::Frame: {
            auto* w = qobject_cast<QWidget*>(c);
            w->setEnabled(R.ReadBool(s, n, w->isEnabled()));
            break;
        }
        case TKind::CheckBox: {
            auto* b = qobject_cast<QCheckBox*>(c);
            b->setChecked(R.ReadBool(s, n, b->isChecked()));
            break;
        }
        case TKind::Panel: {
            auto* w = qobject_cast<QWidget*>(c);
            // isHidden reports the panel's own setting. isVisible would also be false while the
            // form itself is not shown, which is usual when a form is restored before its first
            // display.
            w->setVisible(R.ReadBool(s, n, !w->isHidden()));
            break;
        }
        case TKind::Edit: {
            auto* e = qobject_cast<QLineEdit*>(c);
            e->setText(QString::fromStdWString(R.ReadString(s, n, e->text().toStdWString())));
            break;
        }
        case TKind::Pages: {
            auto* p = qobject_cast<QTabWidget*>(c);
            const int i = R.ReadInteger(s, n, p->currentIndex());
            if (i >= 0 && i < p->count()) p->setCurrentIndex(i);  // else the page stays
            break;
        }
        case TKind::Slider: {
            auto* sl = qobject_cast<QSlider*>(c);
            // QSlider limits the value to its own range, so an out-of-range number ends at the
            // nearest bound.
            sl->setValue(R.ReadInteger(s, n, sl->value()));
            break;
        }
        case TKind::Combo: {
            auto* cb = qobject_cast<QComboBox*>(c);
            // An index of -1, which a combo box without a selection stores, clears the selection
            // again.
            cb->setCurrentIndex(R.ReadInteger(s, n, cb->currentIndex()));
            break;
        }
        case TKind::Pressed: {
            auto* b = dynamic_cast<TFormStateControl*>(c);
            // The pressed state is applied before any Click, so whatever the click starts runs
            // after the restore of this control.
            b->SetPressed(R.ReadBool(s, n, b->Pressed()));
            if (b->ClickAfterRestore()) b->Click();
            break;
        }
        case TKind::None: break;
    }
}

// The counterpart of LoadComponent: same section, same name and same value type for each kind,
// reading the property that the load sets.
void StoreComponent(TRegistryConfig& R, QObject* c, const std::wstring& s) {
    const std::wstring n = NameOf(c);
    switch (KindOf(c)) {
        case TKind::Action: R.WriteBool(s, n, qobject_cast<QAction*>(c)->isChecked()); break;
        case TKind::Frame: R.WriteBool(s, n, qobject_cast<QWidget*>(c)->isEnabled()); break;
        case TKind::CheckBox: R.WriteBool(s, n, qobject_cast<QCheckBox*>(c)->isChecked()); break;
        case TKind::Panel: R.WriteBool(s, n, !qobject_cast<QWidget*>(c)->isHidden()); break;
        case TKind::Edit: R.WriteString(s, n, qobject_cast<QLineEdit*>(c)->text().toStdWString()); break;
        case TKind::Pages: R.WriteInteger(s, n, qobject_cast<QTabWidget*>(c)->currentIndex()); break;
        case TKind::Slider: R.WriteInteger(s, n, qobject_cast<QSlider*>(c)->value()); break;
        case TKind::Combo: R.WriteInteger(s, n, qobject_cast<QComboBox*>(c)->currentIndex()); break;
        case TKind::Pressed: R.WriteBool(s, n, dynamic_cast<TFormStateControl*>(c)->Pressed()); break;
        case TKind::None: break;
    }
}

// The form's own values, in the order they are read and written.
struct TFormValue {
    // The bit in the caller's Flags that selects this value; entries whose bit is clear are
    // neither read nor written.
    int Flag;
    const wchar_t* Name;
    // Chooses the Boolean or the integer registry calls. Get and Set pass an int in both cases,
    // with 0 and 1 standing for a Boolean.
    bool IsBool;
    int (*Get)(QWidget*);
    void (*Set)(QWidget*, int);
};

// A window's frame is known only once the window system has placed it, so
// a form restored before it is first shown could not take its frame off a
// stored frame size. Width and Height therefore measure the client area,
// when stored and when restored alike; Left and Top are the frame's
// position, which move() sets before and after the frame is known.
const TFormValue kFormValues[] = {
    {sfTop, L"Top", false, [](QWidget* f) { return f->y(); }, [](QWidget* f, int v) { f->move(f->x(), v); }},
    {sfLeft, L"Left", false, [](QWidget* f) { return f->x(); }, [](QWidget* f, int v) { f->move(v, f->y()); }},
    {sfWidth, L"Width", false, [](QWidget* f) { return f->width(); }, [](QWidget* f, int v) { f->resize(v, f->height()); }},
    {sfHeight, L"Height", false, [](QWidget* f) { return f->height(); },
     [](QWidget* f, int v) { f->resize(f->width(), v); }},
    {sfClientWidth, L"ClientWidth", false, [](QWidget* f) { return f->width(); },
     [](QWidget* f, int v) { f->resize(v, f->height()); }},
    {sfClientHeight, L"ClientHeight", false, [](QWidget* f) { return f->height(); },
     [](QWidget* f, int v) { f->resize(f->width(), v); }},
    {sfHints, L"Hints", true, [](QWidget* f) { return ShowHint(f) ? 1 : 0; },
     [](QWidget* f, int v) { SetShowHint(f, v != 0); }},
};

// The form's present value serves as the default, so the result can be handed to Set without first
// asking whether an entry exists.
int ReadFormValue(TRegistryConfig& R, const std::wstring& s, const std::wstring& name, const TFormValue& v,
                  QWidget* f) {
    return v.IsBool ? (R.ReadBool(s, name, v.Get(f) != 0) ? 1 : 0) : R.ReadInteger(s, name, v.Get(f));
}

// Must branch on IsBool just as ReadFormValue does, or a value would be written in one type and
// read in another.
void WriteFormValue(TRegistryConfig& R, const std::wstring& s, const std::wstring& name, const TFormValue& v,
                    QWidget* f) {
    if (v.IsBool)
        R.WriteBool(s, name, v.Get(f) != 0);
    else
        R.WriteInteger(s, name, v.Get(f));
}

// Swallows tool tips of the windows that show no hints.
class THintFilter : public QObject {
public:
    using QObject::QObject;
    // Installed on the application object, so it sees the events of all its widgets. Returning
    // true stops the event, and the setting is looked up on the widget's top-level window, not on
    // the widget itself.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::ToolTip)
            if (auto* w = qobject_cast<QWidget*>(o); w && !ShowHint(w->window())) return true;
        return false;
    }
};

}  // namespace

// A component without the property reads as 0, which Admitted refuses for any mask.
int64_t Tag(const QObject* Component) {
    const QVariant v = Component->property("Tag");
    return v.isValid() ? v.toLongLong() : 0;
}

// Stored as qlonglong so that all 64 bits survive; the tag is a bit set, and Mask is 64 bits wide
// too.
void SetTag(QObject* Component, int64_t Tag) { Component->setProperty("Tag", QVariant::fromValue<qlonglong>(Tag)); }

// Hints are on until SetShowHint says otherwise: a form without the property counts as showing
// them.
bool ShowHint(const QWidget* Form) {
    const QVariant v = Form->property("ShowHint");
    return !v.isValid() || v.toBool();
}

void SetShowHint(QWidget* Form, bool Show) {
    static THintFilter* filter = nullptr;
    // The filter is created the first time some form turns its hints off, and one filter serves
    // all forms from then on. It stays installed when hints are turned on again, since it checks
    // the property at each event. Without an application object only the property is set.
    if (!Show && !filter && qApp) {
        filter = new THintFilter(qApp);
        qApp->installEventFilter(filter);
    }
    Form->setProperty("ShowHint", Show);
}

void LoadFormState(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, int Flags,
                   int64_t Mask) {
    TRegistryConfig R = AppKey(AppName);
    const std::wstring s = SectionOf(Form, Section);
    // Components come before the form's own values, and the form is shown last, so it appears with
    // its contents, size and position already restored.
    ForEachComponent(Form, s, [&](QObject* c, const std::wstring& sec) {
        if (Admitted(c, Mask)) LoadComponent(R, c, sec);
        // Runs after every component, admitted or not. Handlers started here may delete objects
        // that the walk has yet to reach, which the QPointer copies in ForEachComponent allow for.
        QCoreApplication::processEvents();
    });
    // Applied in table order: with both sfWidth and sfClientWidth set, the client width comes
    // later and is the one that stays.
    for (const TFormValue& v : kFormValues)
        if (Flags & v.Flag) v.Set(Form, ReadFormValue(R, s, v.Name, v, Form));
    // This only ever shows a form. A stored false, or the default false, does not hide one that is
    // already visible.
    if ((Flags & sfVisible) && R.ReadBool(s, L"Visible", false) && Form->isHidden()) Form->show();
}

// Visible comes from the caller instead of being read from the form, so a form that is just
// closing can still be recorded as open.
void StoreFormState(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, bool Visible,
                    int Flags, int64_t Mask) {
    TRegistryConfig R = AppKey(AppName);
    const std::wstring s = SectionOf(Form, Section);
    ForEachComponent(Form, s, [&](QObject* c, const std::wstring& sec) {
        if (Admitted(c, Mask)) StoreComponent(R, c, sec);
    });
    for (const TFormValue& v : kFormValues)
        if (Flags & v.Flag) WriteFormValue(R, s, v.Name, v, Form);
    if (Flags & sfVisible) R.WriteBool(s, L"Visible", Visible);
}

void LoadFormStateStd(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, bool UseFlags,
                      int64_t Mask) {
    // Without UseFlags the flags are 0, so only the components are handled and the form's
    // position, size and visibility are left alone.
    LoadFormState(Form, AppName, Section, UseFlags ? sfStd : 0, Mask);
}

void StoreFormStateStd(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, bool UseFlags,
                       int64_t Mask) {
    StoreFormState(Form, AppName, Section, Form->isVisible(), UseFlags ? sfStd : 0, Mask);
}

// Forgets the stored values and applies the defaults written by StoreDefaultFormPosition. For
// sfLeft, "Left" is deleted from Section and "DefLeft" is read from DefSection; the form's current
// value is the default for that read. An empty section name, either one, means the form's object
// name.
void ResetFormPosition(QWidget* Form, const std::wstring& AppName, const std::wstring& DefSection, int Flags,
                       const std::wstring& Section) {
    TRegistryConfig R = AppKey(AppName);
    const std::wstring s = SectionOf(Form, Section);
    const std::wstring d = SectionOf(Form, DefSection);
    for (const TFormValue& v : kFormValues) {
        if (!(Flags & v.Flag)) continue;
        R.DeleteKey(s, v.Name);
        v.Set(Form, ReadFormValue(R, d, std::wstring(L"Def") + v.Name, v, Form));
    }
}

// Writes the current values under the same names with "Def" in front, beside the ordinary ones, so
// StoreFormState does not overwrite them.
void StoreDefaultFormPosition(QWidget* Form, const std::wstring& AppName, const std::wstring& Section, int Flags) {
    TRegistryConfig R = AppKey(AppName);
    const std::wstring s = SectionOf(Form, Section);
    for (const TFormValue& v : kFormValues)
        if (Flags & v.Flag) WriteFormValue(R, s, std::wstring(L"Def") + v.Name, v, Form);
}

void EnableControls(QWidget* Control, bool Enabled) {
    Control->setEnabled(Enabled);
    // findChildren is recursive, and each descendant gets its own setting. Enabling therefore also
    // turns on controls that had been disabled one by one, which enabling the parent alone would
    // not do.
    for (QWidget* w : Control->findChildren<QWidget*>()) w->setEnabled(Enabled);
}

void SetTopMost(QWidget* Form, bool On) {
    if (Form->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != On) {
        // Changing the flag re-creates the native window: keep its place and
        // show it again without activating it.
        const QRect g = Form->geometry();
        // Read before setWindowFlag, which hides the window; afterwards this would be false and
        // the form would not be shown again.
        const bool visible = Form->isVisible();
        // The form's own setting is remembered, because the attribute is forced on only for the
        // show below and then put back.
        const bool noActivate = Form->testAttribute(Qt::WA_ShowWithoutActivating);
        Form->setAttribute(Qt::WA_ShowWithoutActivating, true);
        Form->setWindowFlag(Qt::WindowStaysOnTopHint, On);
        Form->setGeometry(g);
        if (visible) Form->show();
        Form->setAttribute(Qt::WA_ShowWithoutActivating, noActivate);
    }
    if (On && Form->isVisible() && QApplication::activeWindow() == Form) Form->setFocus();
}
