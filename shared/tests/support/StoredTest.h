// A stored class with every value kind the store supports, for the golden
// ini file and registry dump.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "shared/DvRtti.h"

namespace storetest {

enum class TMode { mdOff, mdOn, mdAuto };
DVRTTI_ENUM(TMode, mdOff, mdOn, mdAuto)
enum class TBand { bdLow, bdMid, bdHigh };
DVRTTI_ENUM(TBand, bdLow, bdMid, bdHigh)

struct TPoint {
    int32_t X = 0;
    int32_t Y = 0;
    bool operator==(const TPoint&) const = default;
};
DVRTTI_RECORD(TPoint, X, Y)

struct TBox {
    std::wstring Caption;
    TPoint TopLeft;
    TPoint Size;
    TMode Mode = TMode::mdOff;
    std::array<double, 2> Gains{};
    bool operator==(const TBox&) const = default;
};
DVRTTI_RECORD(TBox, Caption, TopLeft, Size, Mode, Gains)

class TKnobState : public dvrtti::TObject {
    DVRTTI_CLASS(TKnobState)
    int32_t Position = 0;
    std::wstring Label;
    bool operator==(const TKnobState& o) const { return Position == o.Position && Label == o.Label; }
};

// Its one stored property is written; its base's is not (Base()).
class TStoredRoot : public dvrtti::TObject {
    DVRTTI_CLASS(TStoredRoot)
    int32_t RootStored = 0;
};

class TStoredBase : public TStoredRoot {
    DVRTTI_CLASS(TStoredBase)
    int32_t BaseStored = 0;   // Store() on the property
    int32_t BaseIgnored = 0;  // no attribute, class not Store()
};

class TStoredTest : public TStoredBase {
    DVRTTI_CLASS(TStoredTest)
    TStoredTest();

    int32_t Int = 0;
    uint32_t Card = 0;
    uint8_t Byte = 0;
    int16_t Small = 0;
    int64_t Big = 0;
    uint64_t UBig = 0;
    bool Flag = false;
    wchar_t Ch = L' ';
    char AnsiCh = ' ';
    float Single = 0;
    double Dbl = 0;
    std::wstring Text;
    std::string Ansi;
    TMode Mode = TMode::mdOff;
    dvrtti::TSet<TBand> Bands;
    TBox Box;
    std::array<int32_t, 3> Fixed{};
    TPoint Corners[2]{};
    std::vector<std::wstring> Names;
    std::vector<std::vector<int32_t>> Grid;
    std::vector<TPoint> Route;
    std::unique_ptr<TKnobState> Knob;
    TKnobState Trim;
    int32_t Skipped = 0;  // NoStore()

    int32_t GetLevel(int32_t i) const { return fLevels[static_cast<size_t>(i)]; }
    void SetLevel(int32_t i, int32_t v) { fLevels[static_cast<size_t>(i)] = v; }
    double GetEq(TBand b, int32_t ch) const { return fEq[static_cast<size_t>(b)][static_cast<size_t>(ch)]; }
    void SetEq(TBand b, int32_t ch, double v) { fEq[static_cast<size_t>(b)][static_cast<size_t>(ch)] = v; }
    TKnobState* GetSend(int32_t i) const { return fSends[static_cast<size_t>(i)].get(); }
    std::wstring GetTitle() const { return fTitle; }
    void SetTitle(const std::wstring& t) { fTitle = t; }
    int32_t GetVersion() const { return 7; }  // written, never read back

    void Fill();  // a value in every stored member
    // Every stored member equal; the members that are not stored at their
    // defaults.
    bool SameStored(const TStoredTest& o) const;
    bool UnstoredAtDefaults() const;

private:
    std::array<int32_t, 4> fLevels{};
    std::array<std::array<double, 2>, 3> fEq{};
    std::array<std::unique_ptr<TKnobState>, 2> fSends;
    std::wstring fTitle;
    int32_t fPrivate = 0;    // stored: private is in the class's visibilities
    int32_t fProtected = 0;  // protected is not
};

}  // namespace storetest
