/*
 * Checks how described types behave at run time: walking indexed properties, finding types by
 * name, reading and writing properties by name, and turning values into text and back. The small
 * types declared here supply index parameters that cannot be walked and types that refer to
 * themselves. The other value tests work on a stored test object that they fill first and reach
 * through a TDvRtti made on it. Descriptors are compared by address, because a type has one
 * descriptor. Errors of the walk and the lookups are compared by their full text, so a changed
 * wording fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/DvRtti.h"
#include "support/StoredTest.h"
#include "support/TestEnv.h"

using namespace dvrtti;

namespace {

// Index parameters the layer cannot walk.
class TBadIndexes : public TObject {
    DVRTTI_CLASS(TBadIndexes)
    int GetNoRange(int i) const { return i; }
    // A double is not an ordinal type, so the walk refuses this index although a range is declared
    // for it.
    int GetByFloat(double d) const { return static_cast<int>(d); }
    // Packs both indexes into one number, so a result tells which pair was read: band 2 with ch 1
    // gives 21.
    int GetByBand(storetest::TBand b, int ch) const { return static_cast<int>(b) * 10 + ch; }
};

DVRTTI_DEFINE(TBadIndexes, TObject) {
    c.Store();
    // No Index call follows, so the parameter has neither name nor range; the error text then
    // calls it "Index1".
    c.Indexed(L"NoRange", &TBadIndexes::GetNoRange, nullptr);
    c.Indexed(L"ByFloat", &TBadIndexes::GetByFloat, nullptr).Index(L"d", 0, 1);
    // Both bounds are inclusive: 0 to 2 and 1 to 2 give six pairs.
    c.Indexed(L"ByBand", &TBadIndexes::GetByBand, nullptr).Index(L"b", 0, 2).Index(L"ch", 1, 2);
}

// A class that holds objects of its own class and a record that holds a
// vector of itself.
struct TTree {
    int Value = 0;
    // The element type is still incomplete here, which std::vector allows for a member as long as
    // the type is complete before the vector is used.
    std::vector<TTree> Children;
};
DVRTTI_RECORD(TTree, Value, Children)

class TNode : public TObject {
    DVRTTI_CLASS(TNode)
    TNode* Next = nullptr;
    TTree Tree;
};
DVRTTI_DEFINE(TNode, TObject) {
    c.Store();
    c.Prop(L"Next", &TNode::Next);
    c.Prop(L"Tree", &TNode::Tree);
}

TEST(DvRtti, IndexedPropertiesRunEveryIndexLastFastest) {
    const TRttiIndexedProperty* p = TBadIndexes::StaticType().GetIndexedProperty(L"ByBand");
    ASSERT_NE(p, nullptr);
    TBadIndexes obj;
    TDvRtti r(&obj);
    std::vector<int64_t> seen;
    // The walk hands over only the index values; reading the element is left to the callback.
    TDvRtti::ForEachPropertyElementDo(*p, [&](const std::vector<int64_t>& idx) {
        seen.push_back(r.GetValue(*p, idx).AsOrdinal());
    });
    // The last index changes fastest: band 0 gives 1 and 2, then band 1 gives 11 and 12, then band
    // 2 gives 21 and 22.
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 11, 12, 21, 22}));
}

TEST(DvRtti, IndexedPropertyErrorsNameThePropertyAndIndex) {
    const TRttiType& t = TBadIndexes::StaticType();
    // It has no indexes either, yet the expected text is the one about the operation, so that
    // check has to come before the one for missing indexes.
    TRttiIndexedProperty noOp;  // neither read nor write method
    noOp.Name = L"NoOp";
    TRttiIndexedProperty noIndexes;
    noIndexes.Name = L"NoIdx";
    // The getter lets this property pass the operation check, so the missing indexes are what gets
    // reported.
    noIndexes.Getter = [](TObject*, const std::vector<int64_t>&) { return TValue::From(1); };
    struct Case {
        const TRttiIndexedProperty* prop;
        std::wstring text;
    } cases[] = {
        {t.GetIndexedProperty(L"NoRange"),
         L"TDvRtti.ForEachPropertyElementDo: ERROR. No Type found for Property \"NoRange\", Index \"Index1\". Do not "
         L"use const or var for indexes."},
        {t.GetIndexedProperty(L"ByFloat"),
         L"TDvRtti.ForEachPropertyElementDo: ERROR. Non-Ordinal Types are not supported as index for Property "
         L"\"ByFloat\", Index \"d\""},
        {&noIndexes, L"TDvRtti.ForEachPropertyElementDo: ERROR. Property \"NoIdx\" has no indexes?"},
        {&noOp, L"TDvRtti.ForEachPropertyElementDo: ERROR. Invalid Operation on Property \"NoOp\""},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.prop, nullptr);
        // The callback does nothing, so the message can come only from the walk itself.
        EXPECT_EQ(testenv::MessageOf([&] { TDvRtti::ForEachPropertyElementDo(*c.prop, [](const std::vector<int64_t>&) {}); }),
                  c.text);
    }
}

TEST(DvRtti, TypeLookupsAndArrayElementCheck) {
    storetest::TStoredTest::StaticType();
    EXPECT_EQ(&TDvRtti::FindType(L"tstoredtest"), &storetest::TStoredTest::StaticType());
    EXPECT_EQ(&TDvRtti::FindType(L"TBand"), &TypeOf<storetest::TBand>());
    // A local struct with no DVRTTI_RECORD, so a vector of it has an element type that the layer
    // cannot describe.
    struct TOpaque {
        int x;
    };
    const std::pair<std::function<void()>, std::wstring> cases[] = {
        {[] { TDvRtti::FindType(L"TNoSuchType"); }, L"TDvRtti.FindType: ERROR. Unknown Type \"TNoSuchType\""},
        {[] { TDvRtti::GetType(nullptr); }, L"TDvRtti.GetType: ERROR. Typeinformation not found for \"nil\""},
        {[] { TDvRtti::AssertKnownArrElType(L"Blobs", &TypeOf<std::vector<TOpaque>>()); },
         L"TDvRtti.AssertknownArrElType: ERROR. Unknown Element Type of array \"Blobs\". To be safe, use named types "
         L"as array elements."},
    };
    for (const auto& [f, text] : cases) EXPECT_EQ(testenv::MessageOf(f), text);
    EXPECT_NO_THROW(TDvRtti::AssertKnownArrElType(L"Names", &TypeOf<std::vector<std::wstring>>()));
}

TEST(DvRtti, ValuesByPropertyNameWithRangeChecks) {
    storetest::TStoredTest obj;
    obj.Fill();
    TDvRtti r(&obj);
    EXPECT_EQ(r.GetValue(L"mode").ToString(), L"mdAuto");  // names are case-insensitive
    r.SetValue(L"Byte", TValue::From(255));                // an Integer into a Byte
    EXPECT_EQ(obj.Byte, 255);
    EXPECT_THROW(r.SetValue(L"Byte", TValue::From(256)), EDvRtti);
    // A refused write must leave the old value in place; 255 is the largest value a byte holds.
    EXPECT_EQ(obj.Byte, 255);
    r.SetValue(L"Title", TValue::From(std::wstring(L"New")));
    EXPECT_EQ(obj.GetTitle(), L"New");
    EXPECT_THROW(r.SetValue(L"Version", TValue::From(1)), EDvRtti);  // read-only
    EXPECT_THROW(r.GetValue(L"NoSuchProperty"), EDvRtti);
    EXPECT_EQ(r.GetValue(L"Knob").AsObject(), obj.Knob.get());
}

TEST(DvRtti, TextFormsOfValues) {
    storetest::TStoredTest obj;
    obj.Fill();
    TDvRtti r(&obj);
    const std::pair<const wchar_t*, std::wstring> cases[] = {
        {L"Int", L"-2147483648"}, {L"UBig", L"18446744073709551615"}, {L"Flag", L"True"},
        {L"Ch", L"\u00E4"},       {L"Single", L"0.1"},                {L"Dbl", L"0.30000000000000004"},
        {L"Ansi", L"Caf\u00E9"},  {L"Bands", L"[bdLow,bdHigh]"},      {L"Box", L"(record)"},
        {L"Names", L"(array)"},
    };
    for (const auto& [name, text] : cases) EXPECT_EQ(r.GetValue(name).ToString(), text) << name;
    // Only the beginning of the text is compared: rfind with position 0 can match nowhere else.
    EXPECT_EQ(r.GetValue(L"Knob").ToString().rfind(L"(TKnobState @ ", 0), 0u);
    EXPECT_EQ(TValue().ToString(), L"(empty)");
}

TEST(DvRtti, FloatTextIsShortestExactAndReadsCommas) {
    const std::pair<double, std::wstring> cases[] = {
        {0, L"0"},          {1.5, L"1.5"},         {-0.001, L"-0.001"},           {1e-5, L"0.00001"},
        {1.5e-6, L"1.5E-6"}, {1e14, L"100000000000000"}, {1e15, L"1E15"},           {1e20, L"1E20"},
        {0.1 + 0.2, L"0.30000000000000004"},       {-std::numeric_limits<double>::infinity(), L"-INF"},
    };
    // Each text must also read back to exactly the same double. Plain digits reach up to 1e14 and
    // down to 1e-5; 1e15 and 1.5e-6 already take an exponent.
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(FloatToStr(v), text);
        EXPECT_EQ(StrToFloat(text), v) << text;
    }
    // As a single, 0.1 is the shortest exact text; the same value treated as a double would need
    // 0.10000000149011612.
    EXPECT_EQ(FloatToStr(0.1f, ftSingle), L"0.1");
    EXPECT_EQ(StrToFloat(L" 1,5 "), 1.5);
    // NaN is unequal even to itself, so it cannot stand in the table above.
    EXPECT_TRUE(std::isnan(*StrToFloat(L"NAN")));
    for (const wchar_t* bad : {L"", L"1,5,5", L"x", L"1.5x", L"+", L"0x10"}) EXPECT_FALSE(StrToFloat(bad)) << bad;
}

TEST(DvRtti, SelfReferringTypesAreDescribed) {
    const TRttiType& node = TNode::StaticType();
    const TRttiProperty* next = node.GetProperty(L"Next");
    ASSERT_NE(next, nullptr);
    // The pointer property leads back to the very descriptor that owns it, so building TNode must
    // cope with meeting TNode again.
    EXPECT_EQ(next->PropertyType->ClassType, &node);
    const TRttiType& tree = TypeOf<TTree>();
    ASSERT_EQ(tree.Fields.size(), 2u);
    // Field 1 is Children, the second name given to DVRTTI_RECORD.
    EXPECT_EQ(tree.Fields[1].FieldType->ElType, &tree);
}

}  // namespace
