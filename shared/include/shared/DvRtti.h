// DvRtti: run-time type information for stored objects.
//
// A class declares its properties once; TConfig then writes and reads whole
// objects (WriteProperties / ReadProperties) and tree views list them, with
// no code per property.
//
//   enum class TMode { mdOff, mdOn, mdAuto };
//   DVRTTI_ENUM(TMode, mdOff, mdOn, mdAuto)          // name table
//
//   struct TRange { int Lo = 0; int Hi = 0; };
//   DVRTTI_RECORD(TRange, Lo, Hi)                     // fields by name
//
//   class TfrStrip : public QFrame, public dvrtti::TObject {
//       DVRTTI_CLASS(TfrStrip)                        // leaves access public
//       int Volume = 0;
//       TMode Mode = TMode::mdOff;
//       int GetGain(int Band) const;
//       void SetGain(int Band, int V);
//   private:
//       TRange fLimits;
//   };
//
//   // in the .cpp: base class, then the declaration block
//   DVRTTI_DEFINE(TfrStrip, dvrtti::TObject) {
//       c.Store().Visibility({dvrtti::mvPublic, dvrtti::mvPrivate});
//       c.Prop(L"Volume", &TfrStrip::Volume);
//       c.Prop(L"Mode", &TfrStrip::Mode).NoStore();
//       c.Prop(L"Limits", &TfrStrip::fLimits).Vis(dvrtti::mvPrivate);
//       c.Indexed(L"Gain", &TfrStrip::GetGain, &TfrStrip::SetGain).Index(L"Band", 0, 3);
//   }
//
// Properties are fields (readable and writable) or getter/setter member
// functions (either may be nullptr). Indexed properties take ordinal index
// parameters; enumeration and Boolean indexes run over their whole range,
// integer indexes over the range given by Index(). Class attributes: Store()
// (all properties are stored), Base() (stop before the base class),
// Visibility(set) (default: public only); property attributes: Store(),
// NoStore(), Vis(visibility); any TCustomAttribute via Attr().
// Object properties (C*, unique_ptr<C>, C by value, or a getter returning
// C*) hold objects of declared classes and are stored as sub-paths.
#pragma once

#include <atomic>
#include <cstddef>
#include <tuple>
#include <utility>

#include "shared/DvRttiTypes.h"

namespace dvrtti {

// Turns pointers to the members of a class into property objects that are read and written through
// a plain TObject pointer. DVRTTI_DEFINE registers a type's name and its StaticType function
// during static initialisation; StaticType builds the descriptor through TwoPhase, which runs the
// declaration block with a TClassBuilder. Prop and Indexed wrap the member pointers in lambdas,
// append the property to the type's lists and return a small builder for its attributes. TDvRtti
// later pairs an object with its type and passes TValues through those lambdas. StaticType hands
// the descriptor out as const, so all declaring belongs in the block.
class TRttiMember : public TRttiObject {
public:
    std::wstring Name;
    TMemberVisibility Visibility = mvPublic;
    const TRttiType* Parent = nullptr;  // the declaring class
    // Describes the storage, not the class: for a C* or unique_ptr<C> member this is a tkClass
    // descriptor of that pointer type, and its ClassType leads to the descriptor of C.
    const TRttiType* PropertyType = nullptr;
    // Tells the two subclasses apart, so that code given a TRttiMember, such as a TPropertyProc,
    // knows which one to cast to.
    virtual bool IsIndexed() const = 0;
    virtual bool IsReadable() const = 0;
    virtual bool IsWritable() const = 0;
};

class TRttiProperty : public TRttiMember {
public:
    bool IsIndexed() const override { return false; }
    bool IsReadable() const override { return static_cast<bool>(Getter); }
    // The setter is left empty for a const field, for a field holding its object by value or in a
    // unique_ptr, for a field type without copy assignment, and for a property declared without a
    // setter method.
    bool IsWritable() const override { return static_cast<bool>(Setter); }
    TValue GetValue(TObject* obj) const;
    void SetValue(TObject* obj, const TValue& v) const;

    // The lambdas stored here cast the object to the declaring class without a check, so the
    // object passed in must be of that class or derived from it.
    std::function<TValue(TObject*)> Getter;
    std::function<void(TObject*, const TValue&)> Setter;  // value already of PropertyType
};

// One index of an indexed property. Until a range is set, Low and High describe the empty range
// 0..-1 and HasRange is false; AddParam fills the range in for enumerations, while integer indexes
// wait for Index().
struct TIndexParam {
    std::wstring Name;
    const TRttiType* ParamType = nullptr;
    bool HasRange = false;
    int64_t Low = 0;
    int64_t High = -1;
};

class TRttiIndexedProperty : public TRttiMember {
public:
    bool IsIndexed() const override { return true; }
    bool IsReadable() const override { return static_cast<bool>(Getter); }
    bool IsWritable() const override { return static_cast<bool>(Setter); }
    // True for C*, unique_ptr<C> and C by value alike, since all three storage types have kind
    // tkClass. A property without a type counts as holding no objects.
    bool HoldsObjects() const { return PropertyType && PropertyType->Kind == tkClass; }
    TValue GetValue(TObject* obj, const std::vector<int64_t>& idx) const;
    void SetValue(TObject* obj, const std::vector<int64_t>& idx, const TValue& v) const;

    // The index parameters of the read method (or of the write method, less
    // the value).
    std::vector<TIndexParam> Params;
    // Needs one entry in the vector per element of Params, in the same order. A shorter vector
    // raises std::out_of_range in IndexArgs, and surplus entries are ignored.
    std::function<TValue(TObject*, const std::vector<int64_t>&)> Getter;
    std::function<void(TObject*, const std::vector<int64_t>&, const TValue&)> Setter;
};

namespace detail {

// Left undefined on purpose of matching: only the member function pointers covered by the
// specialisations below have traits, and anything else stops the compilation.
template <class F>
struct Fn;
// Writes one specialisation for a set of qualifiers. Args holds decayed types, so a parameter of
// type const std::wstring& becomes std::wstring and the tuple can own its values.
#define DVRTTI_FN_TRAITS(QUAL)                                  \
    template <class R, class K, class... A>                     \
    struct Fn<R (K::*)(A...) QUAL> {                            \
        using Ret = R;                                          \
        using Args = std::tuple<std::decay_t<A>...>;            \
        static constexpr size_t Arity = sizeof...(A);           \
    };
// const and noexcept are part of a member function's type, so each combination needs a
// specialisation of its own. The empty argument covers functions with neither.
DVRTTI_FN_TRAITS()
DVRTTI_FN_TRAITS(const)
DVRTTI_FN_TRAITS(noexcept)
DVRTTI_FN_TRAITS(const noexcept)
#undef DVRTTI_FN_TRAITS

template <class T>
constexpr bool IsNull = std::is_same_v<T, std::nullptr_t>;

// Works out the value and index types of a property from its methods. Value() and Indexes() are
// only named inside decltype and never run; type_identity carries the type out without an object
// being made. A setter void(int Band, int V) on its own gives V = int and Idx = std::tuple<int>.
// With nullptr for both methods there is nothing to deduce from, and the code does not compile.
template <class G, class S>
struct PropTypes {
    // Value type: the getter's result, else the setter's last parameter.
    static auto Value() {
        if constexpr (!IsNull<G>) {
            // Decay strips references and const, so a getter returning const std::wstring& gives a
            // property of type std::wstring.
            return std::type_identity<std::decay_t<typename Fn<G>::Ret>>{};
        } else {
            using A = typename Fn<S>::Args;
            return std::type_identity<std::tuple_element_t<std::tuple_size_v<A> - 1, A>>{};
        }
    }
    using V = typename decltype(Value())::type;
    // Index types: the getter's parameters, else the setter's less the last.
    static auto Indexes() {
        // With both methods present the getter alone decides. The setter is not compared with it
        // here; it only has to accept these index types and V in the call that Indexed() writes.
        if constexpr (!IsNull<G>) {
            return std::type_identity<typename Fn<G>::Args>{};
        } else {
            using A = typename Fn<S>::Args;
            return []<size_t... I>(std::index_sequence<I...>) {
                return std::type_identity<std::tuple<std::tuple_element_t<I, A>...>>{};
            }(std::make_index_sequence<std::tuple_size_v<A> - 1>{});
        }
    }
    using Idx = typename decltype(Indexes())::type;
};

// Converts one index to the parameter type with a plain static_cast, so keeping it within the
// range of D is up to the caller.
template <class D>
D IndexArg(int64_t v) {
    // Other index types still compile, so such a property can be declared; the exception comes
    // when it is read or written.
    if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) return static_cast<D>(v);
    else throw EDvRtti(L"TDvRtti: ERROR. Non-ordinal index.");
}

template <class Tuple>
Tuple IndexArgs(const std::vector<int64_t>& idx) {
    // Expands to one IndexArg per tuple element, so idx[0] becomes the first parameter. at() makes
    // a missing index an exception instead of a read past the end.
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return Tuple{IndexArg<std::tuple_element_t<I, Tuple>>(idx.at(I))...};
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Store() hands the raw data of the result straight to t->Assign, which reads it as a value of t,
// so the result must be of exactly that type.
TValue CastTo(const TValue& v, const TRttiType* t);

}  // namespace detail

// Fluent attributes of a declared property.
class TMemberBuilder {
public:
    explicit TMemberBuilder(TRttiMember& m) : m_(m) {}
    TMemberBuilder& Store();
    TMemberBuilder& NoStore();
    TMemberBuilder& Vis(TMemberVisibility v);
    TMemberBuilder& Attr(std::shared_ptr<const TCustomAttribute> a);

protected:
    // The member sits on the heap behind a unique_ptr in the type's list, so this reference stays
    // valid when later declarations make the list grow.
    TRttiMember& m_;
};

// Adds index ranges to the attribute calls. It hides Store, NoStore and Vis with versions
// returning its own type, so that Index() may follow them in a chain. Attr() is not hidden and
// returns TMemberBuilder&, so Index() has to come before it.
class TIndexedBuilder : public TMemberBuilder {
public:
    explicit TIndexedBuilder(TRttiIndexedProperty& p) : TMemberBuilder(p), p_(p) {}
    // The range of the next index parameter (in parameter order).
    TIndexedBuilder& Index(const wchar_t* name, int64_t low, int64_t high);
    TIndexedBuilder& Index(int64_t low, int64_t high);
    // The downcast holds because the base method is called on this very object, which is a
    // TIndexedBuilder.
    TIndexedBuilder& Store() { return static_cast<TIndexedBuilder&>(TMemberBuilder::Store()); }
    TIndexedBuilder& NoStore() { return static_cast<TIndexedBuilder&>(TMemberBuilder::NoStore()); }
    TIndexedBuilder& Vis(TMemberVisibility v) { return static_cast<TIndexedBuilder&>(TMemberBuilder::Vis(v)); }

private:
    TRttiIndexedProperty& p_;
    // Counted in the builder and not in the property, so the ranges of one property must be given
    // through the same builder; a fresh one starts again at the first parameter.
    size_t next_ = 0;
};

// The declaration block of DVRTTI_DEFINE receives one of these as `c`.
template <class C>
class TClassBuilder {
public:
    explicit TClassBuilder(TRttiType& t) : t_(t) {}

    TClassBuilder& Store() { return Attr(std::make_shared<StoreAttribute>()); }
    TClassBuilder& Base() { return Attr(std::make_shared<BaseAttribute>()); }
    TClassBuilder& Visibility(TMemberVisibilities v) { return Attr(std::make_shared<VisibilityAttribute>(v)); }
    TClassBuilder& Attr(std::shared_ptr<const TCustomAttribute> a) {
        // Attributes only accumulate. When two of the same class are added, GetAttribute finds the
        // first, while ForEachAttributeDo visits both.
        t_.Attributes.push_back(std::move(a));
        return *this;
    }

    // A field, or a getter alone.
    template <class M, class K>
    TMemberBuilder Prop(const wchar_t* name, M K::*member) {
        // A pointer to a member function also matches M K::*, with M a function type such as int()
        // const. It is passed on as a getter without a setter, which makes the property read-only.
        // K is deduced apart from C because a member inherited from a base class has a pointer
        // type naming that base.
        if constexpr (std::is_function_v<M>) {
            return Prop(name, member, nullptr);
        } else {
            auto p = NewProp(name, &TypeOf<std::remove_cv_t<M>>());
            // Hands TValue the address of the field itself. Ordinary values are copied from there;
            // for class kinds the TValue refers to the object that the field holds.
            p->Getter = [member](TObject* o) { return TValue(&TypeOf<std::remove_cv_t<M>>(), &(Self(o)->*member)); };
            // Must be decided at compile time: Store() would not compile for a const field, as its
            // address does not convert to void*.
            if constexpr (!std::is_const_v<M>) {
                const TRttiType* t = p->PropertyType;
                // Only raw object pointers have SetObject, and only copy-assignable types have
                // Assign. Without this test the setter would call a null function pointer; with it
                // the property simply reports that it is not writable.
                if (t->Kind == tkClass ? t->SetObject != nullptr : t->Assign != nullptr)
                    p->Setter = [member](TObject* o, const TValue& v) { Store(&(Self(o)->*member), v); };
            }
            return TMemberBuilder(*Add(std::move(p)));
        }
    }

    // A getter and a setter; either may be nullptr.
    template <class G, class S>
    TMemberBuilder Prop(const wchar_t* name, G getter, S setter) {
        using V = typename detail::PropTypes<G, S>::V;
        auto p = NewProp(name, &TypeOf<V>());
        if constexpr (!detail::IsNull<G>) {
            // Without this check a getter with parameters would fail further down, in the call
            // without arguments, with a far less helpful message.
            static_assert(detail::Fn<G>::Arity == 0, "use Indexed() for a getter with parameters");
            p->Getter = [getter](TObject* o) {
                // decltype(auto) keeps a returned reference as a reference and holds a returned
                // value in a local. Either way &r is the address of a V that lives until the
                // TValue has been made from it.
                decltype(auto) r = (Self(o)->*getter)();
                return TValue(&TypeOf<V>(), &r);
            };
        }
        if constexpr (!detail::IsNull<S>) {
            static_assert(detail::Fn<S>::Arity == 1, "use Indexed() for a setter with index parameters");
            // AsType converts a value of a compatible type first and raises EDvRtti if it cannot,
            // in which case the setter is not called. For an object property a null object arrives
            // as a null pointer.
            p->Setter = [setter](TObject* o, const TValue& v) { (Self(o)->*setter)(v.AsType<V>()); };
        }
        return TMemberBuilder(*Add(std::move(p)));
    }

    // An indexed property; either method may be nullptr.
    template <class G, class S>
    TIndexedBuilder Indexed(const wchar_t* name, G getter, S setter) {
        using PT = detail::PropTypes<G, S>;
        using V = typename PT::V;
        using Idx = typename PT::Idx;
        auto p = std::make_unique<TRttiIndexedProperty>();
        p->Name = name;
        p->Parent = &t_;
        p->PropertyType = &TypeOf<V>();
        // Creates the parameters before the builder is returned, so that the Index() calls
        // following in the chain have entries to set.
        AddParams<Idx>(*p, std::make_index_sequence<std::tuple_size_v<Idx>>{});
        if constexpr (!detail::IsNull<G>) {
            p->Getter = [getter](TObject* o, const std::vector<int64_t>& idx) {
                // Kept in a named local because the getter may return a reference to one of its
                // arguments; args outlives the use of r below.
                Idx args = detail::IndexArgs<Idx>(idx);
                // The explicit return type preserves a reference result. A lambda with plain auto
                // would return a copy instead.
                decltype(auto) r = std::apply([&](auto&... a) -> decltype(auto) { return (Self(o)->*getter)(a...); }, args);
                return TValue(&TypeOf<V>(), &r);
            };
        }
        if constexpr (!detail::IsNull<S>) {
            p->Setter = [setter](TObject* o, const std::vector<int64_t>& idx, const TValue& v) {
                Idx args = detail::IndexArgs<Idx>(idx);
                V value = v.AsType<V>();
                // The value follows the indexes, so for SetGain an index vector of {2} and a value
                // of 5 become SetGain(2, 5).
                std::apply([&](auto&... a) { (Self(o)->*setter)(a..., value); }, args);
            };
        }
        // Taken before the move empties p. The property itself does not change its address, so the
        // reference remains good for the builder.
        TRttiIndexedProperty& ref = *p;
        t_.IndexedProperties.push_back(std::move(p));
        return TIndexedBuilder(ref);
    }

private:
    // static_cast also adjusts the address when TObject is not the first base, as in a class
    // deriving from QFrame and then TObject; reinterpreting the pointer would land in the wrong
    // subobject.
    static C* Self(TObject* o) { return static_cast<C*>(o); }

    // Writes a field through its descriptor. The kind is tested at run time, so both branches
    // compile for every F, and the setter in Prop() is only created when the operation needed here
    // exists.
    template <class F>
    static void Store(F* field, const TValue& v) {
        const TRttiType& t = TypeOf<std::remove_cv_t<F>>();
        if (t.Kind == tkClass) {
            // SetObject returns false when the object is not of the pointer's class, and the field
            // then keeps its old value. A null object is accepted and clears the pointer.
            if (!t.SetObject(field, v.AsObject())) throw EDvRtti(L"Invalid class typecast");
        } else {
            // The converted copy stays in a local so that its storage is alive while Assign reads
            // from it. A failed conversion throws before the field is touched.
            TValue c = detail::CastTo(v, &t);
            t.Assign(field, c.GetReferenceToRawData());
        }
    }

    // Makes the property without listing it. The callers set the getter and setter first and then
    // call Add(), so a property enters the list complete.
    std::unique_ptr<TRttiProperty> NewProp(const wchar_t* name, const TRttiType* type) {
        auto p = std::make_unique<TRttiProperty>();
        p->Name = name;
        p->Parent = &t_;
        p->PropertyType = type;
        return p;
    }
    // Takes ownership and returns the stored property; the pointer remains valid as long as the
    // type keeps the entry.
    TRttiProperty* Add(std::unique_ptr<TRttiProperty> p) {
        t_.Properties.push_back(std::move(p));
        return t_.Properties.back().get();
    }

    // The comma fold runs from left to right, so Params ends up in the order of the method's
    // parameters, which the index vectors and the Index() calls rely on.
    template <class Idx, size_t... I>
    static void AddParams(TRttiIndexedProperty& p, std::index_sequence<I...>) {
        (AddParam<std::tuple_element_t<I, Idx>>(p, I), ...);
    }
    template <class D>
    static void AddParam(TRttiIndexedProperty& p, size_t i) {
        TIndexParam ip;
        // A placeholder name counted from one: the first parameter is Index1.
        ip.Name = L"Index" + std::to_wstring(i + 1);
        ip.ParamType = &TypeOf<D>();
        // Enumerations know their bounds, so they need no Index() call. Boolean is of this kind as
        // well and gets 0..1; an enumeration of three values starting at 0 gets 0..2.
        if (ip.ParamType->Kind == tkEnumeration) {
            ip.HasRange = true;
            ip.Low = ip.ParamType->MinValue;
            ip.High = ip.ParamType->MaxValue;
        }
        p.Params.push_back(std::move(ip));
    }

    TRttiType& t_;
};

// Run-time type information of one object.
class TDvRtti {
public:
    explicit TDvRtti(TObject* Obj);

    // A plain pointer that this class does not delete; the object has to outlive the TDvRtti.
    TObject* O;
    const TRttiType* OT;

    using TPropertyProc = std::function<void(const TRttiMember& Prop)>;
    using TElementProc = std::function<void(const std::vector<int64_t>& Indexes)>;

    // The stored properties: declared properties, then declared indexed
    // properties, of the type, then of its bases until a type carries
    // BaseAttribute.
    void ForEachStorePropertyDo(const TPropertyProc& P) const { ForEachStorePropertyDo(*OT, P); }
    // Needs only a type, so the stored properties can be listed without an object at hand.
    static void ForEachStorePropertyDo(const TRttiType& T, const TPropertyProc& P);
    // Every combination of index values, the last index fastest.
    static void ForEachPropertyElementDo(const TRttiIndexedProperty& Prop, const TElementProc& P);

    // Calls P in the order in which the attributes were added. dynamic_cast also matches classes
    // derived from AC, so a custom attribute derived from StoreAttribute counts as one.
    template <class AC>
    static void ForEachAttributeDo(const TRttiObject& RttiObj, const std::function<void(const AC&)>& P) {
        for (const auto& a : RttiObj.Attributes)
            if (auto* ac = dynamic_cast<const AC*>(a.get())) P(*ac);
    }
    // Gives the first match or nullptr. The attribute belongs to RttiObj, so callers must not
    // delete the result or keep it beyond the life of that list.
    template <class AC>
    static const AC* GetAttribute(const TRttiObject& RttiObj) {
        for (const auto& a : RttiObj.Attributes)
            if (auto* ac = dynamic_cast<const AC*>(a.get())) return ac;
        return nullptr;
    }
    template <class AC>
    static bool AttrExists(const TRttiObject& RttiObj) {
        return GetAttribute<AC>(RttiObj) != nullptr;
    }

    TValue GetValue(const TRttiProperty& Prop) const { return Prop.GetValue(O); }
    void SetValue(const TRttiProperty& Prop, const TValue& V) const { Prop.SetValue(O, V); }
    TValue GetValue(const TRttiIndexedProperty& Prop, const std::vector<int64_t>& Indexes) const {
        return Prop.GetValue(O, Indexes);
    }
    void SetValue(const TRttiIndexedProperty& Prop, const std::vector<int64_t>& Indexes, const TValue& V) const {
        Prop.SetValue(O, Indexes, V);
    }
    TValue GetValue(const std::wstring& PropName) const;
    void SetValue(const std::wstring& PropName, const TValue& V) const;

    // Raises EDvRtti_Array_UnknownElType when the array's element type is
    // not known.
    static void AssertKnownArrElType(const std::wstring& Name, PTypeInfo pTI);
    static const TRttiType& FindType(const std::wstring& TypeName);
    static const TRttiType& GetType(PTypeInfo pTypeInfo);
};

}  // namespace dvrtti

// Operands of ## are pasted as written, without macro expansion, which is why this step is not
// used directly.
#define DVRTTI_CAT_(a, b) a##b
#define DVRTTI_CAT(a, b) DVRTTI_CAT_(a, b)

// Inside a class derived (directly or not) from dvrtti::TObject.
#define DVRTTI_CLASS(C)                                                            \
public:                                                                            \
    static const ::dvrtti::TRttiType& StaticType();                                \
    const ::dvrtti::TRttiType& DvRttiType() const override { return StaticType(); } \
    static void DvRttiDeclare(::dvrtti::TClassBuilder<C>& c);                      \
                                                                                   \
public:

// At namespace scope of C, once; followed by the declaration block.
#define DVRTTI_DEFINE(C, BaseClass)                                                                    \
    const ::dvrtti::TRttiType& C::StaticType() {                                                       \
        static std::atomic<const ::dvrtti::TRttiType*> done{nullptr};                                 \
        static ::dvrtti::TRttiType* building = nullptr;                                                \
        return ::dvrtti::detail::TwoPhase(done, building, ::dvrtti::tkClass, L"" #C, &BaseClass::StaticType, \
                                          [](::dvrtti::TRttiType& t) {                                 \
                                              ::dvrtti::TClassBuilder<C> b(t);                         \
                                              C::DvRttiDeclare(b);                                     \
                                          });                                                          \
    }                                                                                                  \
    [[maybe_unused]] static const bool DVRTTI_CAT(dvrtti_registered_, __LINE__) =                      \
        (::dvrtti::RegisterLazyType(L"" #C, &C::StaticType), true);                                    \
    void C::DvRttiDeclare([[maybe_unused]] ::dvrtti::TClassBuilder<C>& c)

// Argument lists for the name tables.
#define DVRTTI_FE_1(m, T, x) m(T, x)
// Each step applies m to the first name and hands the rest to the macro one number lower, with T
// passed along unchanged. For mdOff, mdOn, mdAuto the chain is DVRTTI_FE_3, then _2, then _1,
// which keeps the order of the names.
#define DVRTTI_FE_2(m, T, x, ...) m(T, x) DVRTTI_FE_1(m, T, __VA_ARGS__)
#define DVRTTI_FE_3(m, T, x, ...) m(T, x) DVRTTI_FE_2(m, T, __VA_ARGS__)
#define DVRTTI_FE_4(m, T, x, ...) m(T, x) DVRTTI_FE_3(m, T, __VA_ARGS__)
#define DVRTTI_FE_5(m, T, x, ...) m(T, x) DVRTTI_FE_4(m, T, __VA_ARGS__)
#define DVRTTI_FE_6(m, T, x, ...) m(T, x) DVRTTI_FE_5(m, T, __VA_ARGS__)
#define DVRTTI_FE_7(m, T, x, ...) m(T, x) DVRTTI_FE_6(m, T, __VA_ARGS__)
#define DVRTTI_FE_8(m, T, x, ...) m(T, x) DVRTTI_FE_7(m, T, __VA_ARGS__)
#define DVRTTI_FE_9(m, T, x, ...) m(T, x) DVRTTI_FE_8(m, T, __VA_ARGS__)
#define DVRTTI_FE_10(m, T, x, ...) m(T, x) DVRTTI_FE_9(m, T, __VA_ARGS__)
#define DVRTTI_FE_11(m, T, x, ...) m(T, x) DVRTTI_FE_10(m, T, __VA_ARGS__)
#define DVRTTI_FE_12(m, T, x, ...) m(T, x) DVRTTI_FE_11(m, T, __VA_ARGS__)
#define DVRTTI_FE_13(m, T, x, ...) m(T, x) DVRTTI_FE_12(m, T, __VA_ARGS__)
#define DVRTTI_FE_14(m, T, x, ...) m(T, x) DVRTTI_FE_13(m, T, __VA_ARGS__)
#define DVRTTI_FE_15(m, T, x, ...) m(T, x) DVRTTI_FE_14(m, T, __VA_ARGS__)
#define DVRTTI_FE_16(m, T, x, ...) m(T, x) DVRTTI_FE_15(m, T, __VA_ARGS__)
#define DVRTTI_FE_17(m, T, x, ...) m(T, x) DVRTTI_FE_16(m, T, __VA_ARGS__)
#define DVRTTI_FE_18(m, T, x, ...) m(T, x) DVRTTI_FE_17(m, T, __VA_ARGS__)
#define DVRTTI_FE_19(m, T, x, ...) m(T, x) DVRTTI_FE_18(m, T, __VA_ARGS__)
#define DVRTTI_FE_20(m, T, x, ...) m(T, x) DVRTTI_FE_19(m, T, __VA_ARGS__)
#define DVRTTI_FE_21(m, T, x, ...) m(T, x) DVRTTI_FE_20(m, T, __VA_ARGS__)
#define DVRTTI_FE_22(m, T, x, ...) m(T, x) DVRTTI_FE_21(m, T, __VA_ARGS__)
#define DVRTTI_FE_23(m, T, x, ...) m(T, x) DVRTTI_FE_22(m, T, __VA_ARGS__)
#define DVRTTI_FE_24(m, T, x, ...) m(T, x) DVRTTI_FE_23(m, T, __VA_ARGS__)
#define DVRTTI_FE_25(m, T, x, ...) m(T, x) DVRTTI_FE_24(m, T, __VA_ARGS__)
#define DVRTTI_FE_26(m, T, x, ...) m(T, x) DVRTTI_FE_25(m, T, __VA_ARGS__)
#define DVRTTI_FE_27(m, T, x, ...) m(T, x) DVRTTI_FE_26(m, T, __VA_ARGS__)
#define DVRTTI_FE_28(m, T, x, ...) m(T, x) DVRTTI_FE_27(m, T, __VA_ARGS__)
#define DVRTTI_FE_29(m, T, x, ...) m(T, x) DVRTTI_FE_28(m, T, __VA_ARGS__)
#define DVRTTI_FE_30(m, T, x, ...) m(T, x) DVRTTI_FE_29(m, T, __VA_ARGS__)
#define DVRTTI_FE_31(m, T, x, ...) m(T, x) DVRTTI_FE_30(m, T, __VA_ARGS__)
// The longest list supported. To allow more names, add further steps here, parameters in
// DVRTTI_FE_PICK and entries at the head of the list in DVRTTI_FOR_EACH; the three must stay in
// step.
#define DVRTTI_FE_32(m, T, x, ...) m(T, x) DVRTTI_FE_31(m, T, __VA_ARGS__)
// Always yields its 33rd argument, whatever stands before it.
#define DVRTTI_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, \
                       _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, NAME, ...)           \
    NAME
// The caller's names push the descending list to the right, so that the 33rd argument is the macro
// for their number. Three names leave the 30th entry in that place, which is DVRTTI_FE_3. The
// order of the list is therefore essential, and with more than 32 names one of the names
// themselves would be picked.
#define DVRTTI_FOR_EACH(m, T, ...)                                                                          \
    DVRTTI_FE_PICK(__VA_ARGS__, DVRTTI_FE_32, DVRTTI_FE_31, DVRTTI_FE_30, DVRTTI_FE_29, DVRTTI_FE_28,       \
                   DVRTTI_FE_27, DVRTTI_FE_26, DVRTTI_FE_25, DVRTTI_FE_24, DVRTTI_FE_23, DVRTTI_FE_22,      \
                   DVRTTI_FE_21, DVRTTI_FE_20, DVRTTI_FE_19, DVRTTI_FE_18, DVRTTI_FE_17, DVRTTI_FE_16,      \
                   DVRTTI_FE_15, DVRTTI_FE_14, DVRTTI_FE_13, DVRTTI_FE_12, DVRTTI_FE_11, DVRTTI_FE_10,      \
                   DVRTTI_FE_9, DVRTTI_FE_8, DVRTTI_FE_7, DVRTTI_FE_6, DVRTTI_FE_5, DVRTTI_FE_4, DVRTTI_FE_3, \
                   DVRTTI_FE_2, DVRTTI_FE_1)(m, T, __VA_ARGS__)

// The trailing comma separates the elements; the one after the last is allowed in the braced lists
// where this is used. E::x works for scoped and unscoped enumerations alike.
#define DVRTTI_ENUM_VALUE(E, x) E::x,
// The empty wide literal turns the stringised name into a wide string by literal concatenation.
#define DVRTTI_ENUM_NAME(E, x) L"" #x,
// The member pointer is a template argument, not a function argument, so that the lambda in
// MakeField captures nothing and converts to the plain function pointer TRttiField::Addr. The
// field's own spelling becomes its Name, so renaming a field changes the name under which it is
// known.
#define DVRTTI_RECORD_FIELD(R, f) ::dvrtti::detail::MakeField<R, &R::f>(L"" #f),

// An enumeration's name table, at namespace scope of E; the values must be
// consecutive (they may start anywhere).
#define DVRTTI_ENUM(E, ...)                                                                       \
    static_assert(::dvrtti::detail::Consecutive<E>({DVRTTI_FOR_EACH(DVRTTI_ENUM_VALUE, E, __VA_ARGS__)}), \
                  #E ": enumeration values must be consecutive");                                 \
    inline const ::dvrtti::TRttiType& DvRttiTypeOf(const E*) {                                    \
        static const ::dvrtti::TRttiType& t = ::dvrtti::detail::MakeEnum<E>(                     \
            L"" #E, {DVRTTI_FOR_EACH(DVRTTI_ENUM_VALUE, E, __VA_ARGS__)},                         \
            {DVRTTI_FOR_EACH(DVRTTI_ENUM_NAME, E, __VA_ARGS__)});                                \
        return t;                                                                                 \
    }

// A record's stored fields, at namespace scope of R.
#define DVRTTI_RECORD(R, ...)                                                                      \
    inline const ::dvrtti::TRttiType& DvRttiTypeOf(const R*) {                                     \
        static std::atomic<const ::dvrtti::TRttiType*> done{nullptr};                             \
        static ::dvrtti::TRttiType* building = nullptr;                                            \
        return ::dvrtti::detail::TwoPhase(done, building, ::dvrtti::tkRecord, L"" #R, nullptr,     \
                                          [](::dvrtti::TRttiType& t) {                             \
                                              ::dvrtti::detail::SetStorageOps<R>(t);               \
                                              t.Fields = {DVRTTI_FOR_EACH(DVRTTI_RECORD_FIELD, R, __VA_ARGS__)}; \
                                          });                                                      \
    }
