/*
 * Registers the properties of a small class hierarchy with the run-time type information and
 * supplies the data to test storing them. The definitions mark what is to be stored, by class, by
 * property and by visibility. Fill gives an object demanding values, SameStored compares two
 * objects over the stored part, and UnstoredAtDefaults checks that the rest of an object is still
 * zero. The three must agree with the definitions: a new stored property also needs a value in
 * Fill and a term in SameStored.
 */
#include "support/StoredTest.h"

#include <limits>

using namespace dvrtti;

namespace storetest {

// Store on the class covers both properties, so neither needs its own mark.
DVRTTI_DEFINE(TKnobState, TObject) {
    c.Store();
    c.Prop(L"Position", &TKnobState::Position);
    c.Prop(L"Label", &TKnobState::Label);
}

// RootStored is marked like BaseStored below, but this class makes no Base call. The checks treat
// it as not stored: SameStored leaves it out and UnstoredAtDefaults expects 0.
DVRTTI_DEFINE(TStoredRoot, TObject) { c.Prop(L"RootStored", &TStoredRoot::RootStored).Store(); }

// The class itself is not marked, so storing is decided per property: BaseStored is kept and
// BaseIgnored is not.
DVRTTI_DEFINE(TStoredBase, TStoredRoot) {
    c.Base();
    c.Prop(L"BaseStored", &TStoredBase::BaseStored).Store();
    c.Prop(L"BaseIgnored", &TStoredBase::BaseIgnored);
}

DVRTTI_DEFINE(TStoredTest, TStoredBase) {
    // Storing is on for the whole class but limited to public and private members, so fPrivate is
    // compared later while fProtected must stay at 0.
    c.Store().Visibility({mvPublic, mvPrivate});
    c.Prop(L"Int", &TStoredTest::Int);
    c.Prop(L"Card", &TStoredTest::Card);
    c.Prop(L"Byte", &TStoredTest::Byte);
    c.Prop(L"Small", &TStoredTest::Small);
    c.Prop(L"Big", &TStoredTest::Big);
    c.Prop(L"UBig", &TStoredTest::UBig);
    c.Prop(L"Flag", &TStoredTest::Flag);
    c.Prop(L"Ch", &TStoredTest::Ch);
    c.Prop(L"AnsiCh", &TStoredTest::AnsiCh);
    c.Prop(L"Single", &TStoredTest::Single);
    c.Prop(L"Dbl", &TStoredTest::Dbl);
    c.Prop(L"Text", &TStoredTest::Text);
    c.Prop(L"Ansi", &TStoredTest::Ansi);
    c.Prop(L"Mode", &TStoredTest::Mode);
    c.Prop(L"Bands", &TStoredTest::Bands);
    c.Prop(L"Box", &TStoredTest::Box);
    c.Prop(L"Fixed", &TStoredTest::Fixed);
    c.Prop(L"Corners", &TStoredTest::Corners);
    c.Prop(L"Names", &TStoredTest::Names);
    c.Prop(L"Grid", &TStoredTest::Grid);
    c.Prop(L"Route", &TStoredTest::Route);
    c.Prop(L"Knob", &TStoredTest::Knob);
    c.Prop(L"Trim", &TStoredTest::Trim);
    // Exempts a single property from the class-wide Store.
    c.Prop(L"Skipped", &TStoredTest::Skipped).NoStore();
    c.Prop(L"Title", &TStoredTest::GetTitle, &TStoredTest::SetTitle);
    // Has only a getter, so there is nothing to load it into, and SameStored does not compare it.
    c.Prop(L"Version", &TStoredTest::GetVersion);
    c.Prop(L"Private", &TStoredTest::fPrivate).Vis(mvPrivate);
    c.Prop(L"Protected", &TStoredTest::fProtected).Vis(mvProtected);
    // Index bounds are inclusive: 0 to 3 matches the four levels in Fill, and Eq has three bands
    // of two channels.
    c.Indexed(L"Level", &TStoredTest::GetLevel, &TStoredTest::SetLevel).Index(L"i", 0, 3);
    c.Indexed(L"Eq", &TStoredTest::GetEq, &TStoredTest::SetEq).Index(L"b", 0, 2).Index(L"ch", 0, 1);
    // There is no setter, so the objects behind Send can only be changed in place, never replaced.
    c.Indexed(L"Send", &TStoredTest::GetSend, nullptr).Index(L"i", 0, 1);
}

// The knob and the sends exist from the start because Fill and SameStored dereference them without
// a null check.
TStoredTest::TStoredTest() : Knob(std::make_unique<TKnobState>()) {
    for (auto& s : fSends) s = std::make_unique<TKnobState>();
}

// Picks values that a careless conversion would damage: integer limits, 4000000000, which does not
// fit a signed 32-bit integer, 0.1 + 0.2, which needs 17 digits to come back exactly, and text
// with quotes, a comma and an equals sign. The members that are not stored get nonzero values too,
// so storing them by mistake would show.
void TStoredTest::Fill() {
    RootStored = 11;
    BaseStored = 12;
    BaseIgnored = 13;
    Int = std::numeric_limits<int32_t>::min();
    Card = 4000000000u;
    Byte = 200;
    Small = -300;
    Big = std::numeric_limits<int64_t>::min();
    UBig = std::numeric_limits<uint64_t>::max();
    Flag = true;
    Ch = L'\u00E4';
    AnsiCh = '\xE9';
    Single = 0.1f;
    Dbl = 0.1 + 0.2;
    Text = L"Gr\u00FC\u00DFe, \"quoted\" = text";
    Ansi = "Caf\xE9";
    Mode = TMode::mdAuto;
    Bands = {TBand::bdLow, TBand::bdHigh};
    Box = TBox{L"Main", {1, 2}, {640, 480}, TMode::mdOn, {-3.5, 1e20}};
    Fixed = {5, -6, 7};
    Corners[0] = {10, 20};
    Corners[1] = {-30, 40};
    Names = {L"Mixer", L"Routing"};
    Grid = {{1, 2, 3}, {4, 5, 6}};
    Route = {{1, 1}, {2, 4}, {3, 9}};
    Knob->Position = 42;
    Knob->Label = L"Gain";
    Trim.Position = -1;
    Trim.Label = L"Trim";
    Skipped = 99;
    fLevels = {0, 1000, -1000, 7};
    fEq = {{{1.5, -1.5}, {0.25, 1e-7}, {12, -12}}};
    fSends[0]->Position = 3;
    fSends[0]->Label = L"Aux 1";
    fSends[1]->Position = 4;
    fSends[1]->Label = L"Aux 2";
    fTitle = L"Stored Test";
    fPrivate = 5;
    fProtected = 6;
}

// Floating-point members are compared exactly, so a value that lost digits counts as different.
// Knob and the sends are compared by content, since two objects never share these pointers.
bool TStoredTest::SameStored(const TStoredTest& o) const {
    return BaseStored == o.BaseStored && Int == o.Int && Card == o.Card && Byte == o.Byte && Small == o.Small &&
           Big == o.Big && UBig == o.UBig && Flag == o.Flag && Ch == o.Ch && AnsiCh == o.AnsiCh &&
           Single == o.Single && Dbl == o.Dbl && Text == o.Text && Ansi == o.Ansi && Mode == o.Mode &&
           Bands == o.Bands && Box == o.Box && Fixed == o.Fixed && Corners[0] == o.Corners[0] &&
           Corners[1] == o.Corners[1] && Names == o.Names && Grid == o.Grid && Route == o.Route && *Knob == *o.Knob &&
           Trim == o.Trim && fLevels == o.fLevels && fEq == o.fEq && *fSends[0] == *o.fSends[0] &&
           *fSends[1] == *o.fSends[1] && fTitle == o.fTitle && fPrivate == o.fPrivate;
}

// Meant for an object that was loaded and not filled; after Fill it returns false, because all
// four members are then nonzero.
bool TStoredTest::UnstoredAtDefaults() const {
    return RootStored == 0 && BaseIgnored == 0 && Skipped == 0 && fProtected == 0;
}

}  // namespace storetest
