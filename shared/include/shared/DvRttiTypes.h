// Type descriptors and values of the reflection layer (see DvRtti.h for how
// a class declares itself). A TRttiType describes one C++ storage type: its
// kind, its name and the operations that read and write a value of it through
// an untyped address, so that the configuration store and the tree views work
// on any declared type without code of their own per type.
#pragma once

#include <array>
#include <atomic>
#include <limits>
#include <typeinfo>
#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/Exception.h"

namespace dvrtti {

enum TTypeKind : uint8_t {
    tkUnknown, tkInteger, tkChar, tkEnumeration, tkFloat, tkString, tkSet, tkClass, tkMethod,
    tkWChar, tkLString, tkWString, tkVariant, tkArray, tkRecord, tkInterface, tkInt64, tkDynArray,
    tkUString, tkClassRef, tkPointer, tkProcedure, tkMRecord
};
// "tkInteger", "tkRecord", ...
std::wstring TypeKindName(TTypeKind k);

enum TOrdType : uint8_t { otSByte, otUByte, otSWord, otUWord, otSLong, otULong, otSInt64, otUInt64 };
enum TFloatType : uint8_t { ftSingle, ftDouble, ftExtended };
enum TMemberVisibility : uint8_t { mvPrivate, mvProtected, mvPublic, mvPublished };

// A set over an enumeration (ordinals 0..255), stored as a bit set.
template <class E>
class TSet {
public:
    TSet() = default;
    TSet(std::initializer_list<E> items) {
        for (E e : items) Include(e);
    }
    bool Contains(E e) const { return bits_.test(Ord(e)); }
    TSet& Include(E e) {
        bits_.set(Ord(e));
        return *this;
    }
    TSet& Exclude(E e) {
        bits_.reset(Ord(e));
        return *this;
    }
    bool Empty() const { return bits_.none(); }
    bool HasOrd(int ord) const { return ord >= 0 && ord < 256 && bits_.test(static_cast<size_t>(ord)); }
    void SetOrd(int ord, bool on) {
        if (ord >= 0 && ord < 256) bits_.set(static_cast<size_t>(ord), on);
    }
    friend bool operator==(const TSet& a, const TSet& b) { return a.bits_ == b.bits_; }

private:
    static size_t Ord(E e) { return static_cast<size_t>(static_cast<int>(e)) & 0xFF; }
    std::bitset<256> bits_;
};

using TMemberVisibilities = TSet<TMemberVisibility>;

// Base of the reflection layer's exceptions.
class EDvRtti : public Exception {
public:
    using Exception::Exception;
};

class EDvRtti_IdxProp_NoIndexType : public EDvRtti {
public:
    EDvRtti_IdxProp_NoIndexType(const std::wstring& PropName, const std::wstring& ParName);
};
class EDvRtti_IdxProp_InvalidIndexType : public EDvRtti {
public:
    EDvRtti_IdxProp_InvalidIndexType(const std::wstring& PropName, const std::wstring& ParName);
};
class EDvRtti_IdxProp_NoIndexes : public EDvRtti {
public:
    explicit EDvRtti_IdxProp_NoIndexes(const std::wstring& Name);
};
class EDvRtti_IdxProp_InvalidOp : public EDvRtti {
public:
    explicit EDvRtti_IdxProp_InvalidOp(const std::wstring& Name);
};
class EDvRtti_Array_UnknownElType : public EDvRtti {
public:
    explicit EDvRtti_Array_UnknownElType(const std::wstring& Name);
};
class EDvRtti_TypeNotFound : public EDvRtti {
public:
    explicit EDvRtti_TypeNotFound(const std::wstring& TypeName);
};
class EDvRtti_NoTypeInfo : public EDvRtti {
public:
    explicit EDvRtti_NoTypeInfo(const std::wstring& TypeName);
};

// Attributes: a type or a property carries a list of them; custom ones derive
// from TCustomAttribute and are found by their class.
class TCustomAttribute {
public:
    virtual ~TCustomAttribute() = default;
};
// On a type: all its properties are stored; on a property: this one is.
class StoreAttribute : public TCustomAttribute {};
// Excludes a property of a type marked StoreAttribute.
class NoStoreAttribute : public TCustomAttribute {};
// Do not go on into the base type.
class BaseAttribute : public TCustomAttribute {};
// Which member visibilities count (default: public only).
class VisibilityAttribute : public TCustomAttribute {
public:
    explicit VisibilityAttribute(TMemberVisibilities vis) : Vis(vis) {}
    TMemberVisibilities Vis;
};

class TRttiObject {
public:
    virtual ~TRttiObject() = default;
    std::vector<std::shared_ptr<const TCustomAttribute>> Attributes;
};

class TObject;
class TRttiType;
class TRttiProperty;
class TRttiIndexedProperty;
using PTypeInfo = const TRttiType*;

struct TRttiField {
    std::wstring Name;
    const TRttiType* FieldType = nullptr;
    void* (*Addr)(void* record) = nullptr;
};

// One storage type. Only the members of its kind are set.
class TRttiType : public TRttiObject {
public:
    TRttiType();
    ~TRttiType() override;
    TRttiType(const TRttiType&) = delete;
    TRttiType& operator=(const TRttiType&) = delete;

    TTypeKind Kind = tkUnknown;
    std::wstring Name;

    // Storage of a value (every kind but class descriptors of classes that
    // cannot be created or copied).
    void* (*Create)() = nullptr;
    void (*Destroy)(void*) = nullptr;
    void (*Assign)(void* dst, const void* src) = nullptr;

    // Ordinals: tkInteger, tkChar, tkWChar, tkEnumeration, tkInt64.
    TOrdType OrdType = otSLong;
    int64_t MinValue = 0;
    int64_t MaxValue = 0;
    int64_t (*GetOrd)(const void*) = nullptr;  // otUInt64: the bits
    void (*SetOrd)(void*, int64_t) = nullptr;
    std::vector<std::wstring> EnumNames;  // tkEnumeration: MinValue.. in order

    // tkFloat.
    TFloatType FloatType = ftDouble;
    double (*GetFloat)(const void*) = nullptr;
    void (*SetFloat)(void*, double) = nullptr;

    // tkUString, tkLString (Windows-1252).
    std::wstring (*GetStr)(const void*) = nullptr;
    void (*SetStr)(void*, const std::wstring&) = nullptr;

    // tkSet: CompType is the element enumeration.
    const TRttiType* CompType = nullptr;
    bool (*InSet)(const void*, int ord) = nullptr;
    void (*SetInSet)(void*, int ord, bool on) = nullptr;

    // tkRecord.
    std::vector<TRttiField> Fields;

    // tkArray (ElCount elements) and tkDynArray (Length/SetLength).
    const TRttiType* ElType = nullptr;
    size_t ElCount = 0;
    void* (*Element)(void* array, size_t i) = nullptr;
    size_t (*Length)(const void* array) = nullptr;
    void (*SetLength)(void* array, size_t n) = nullptr;

    // tkClass. A class descriptor has ClassType == this, its storage is a
    // TObject*; the storage types of object properties (T*, unique_ptr<T>,
    // T itself) have ClassType = the descriptor and their own GetObject.
    const TRttiType* ClassType = nullptr;
    TObject* (*GetObject)(const void* storage) = nullptr;
    bool (*SetObject)(void* storage, TObject* obj) = nullptr;  // raw pointers only
    const TRttiType* Parent = nullptr;                          // base class
    std::vector<std::unique_ptr<TRttiProperty>> Properties;
    std::vector<std::unique_ptr<TRttiIndexedProperty>> IndexedProperties;

    bool IsOrdinal() const;
    bool IsClass() const { return Kind == tkClass; }
    // Enumeration names; an ordinal without a name gives "".
    std::wstring GetEnumName(int64_t ord) const;
    // Case-insensitive; nullopt for an unknown name.
    std::optional<int64_t> GetEnumValue(const std::wstring& name) const;
    // Properties of this class and its bases, found case-insensitively.
    const TRttiProperty* GetProperty(const std::wstring& name) const;
    const TRttiIndexedProperty* GetIndexedProperty(const std::wstring& name) const;
    // True for this class or one of its bases.
    bool InheritsFrom(const TRttiType& cls) const;
};

// A value of any declared type, owned (class kinds: the object pointer).
class TValue {
public:
    TValue() = default;
    // Copies the value stored at src (of type t); for class kinds takes the
    // object the storage refers to.
    TValue(const TRttiType* t, const void* src);
    TValue(const TValue& o);
    TValue(TValue&& o) noexcept;
    TValue& operator=(const TValue& o);
    TValue& operator=(TValue&& o) noexcept;
    ~TValue();

    // A default-constructed value of the type.
    static TValue Default(const TRttiType* t);
    static TValue FromObject(TObject* obj);
    template <class T>
    static TValue From(const T& v);
    template <class T>
    T AsType() const;

    bool IsEmpty() const;  // no type, a nil object or an empty dynamic array
    const TRttiType* TypeInfo() const { return type_; }
    TTypeKind Kind() const { return type_ ? type_->Kind : tkUnknown; }
    // The storage (class kinds: a TObject*).
    void* GetReferenceToRawData() { return data_; }
    const void* GetReferenceToRawData() const { return data_; }

    TObject* AsObject() const;
    int64_t AsOrdinal() const;
    double AsExtended() const;
    std::wstring AsString() const;
    // The text form: numbers, names of enumerations, "[a,b]" for sets,
    // "(record)", "(array)", "(TName @ 0x...)" for objects, "(empty)".
    std::wstring ToString() const;
    // Converts to another type of a compatible kind (ordinal to ordinal in
    // range, float, strings, objects of a derived class); raises EDvRtti.
    TValue Cast(const TRttiType* to) const;

private:
    const TRttiType* type_ = nullptr;
    void* data_ = nullptr;  // owned storage; for class kinds points at obj_
    TObject* obj_ = nullptr;
};

// Root of every class that declares itself (DVRTTI_CLASS in DvRtti.h).
class TObject {
public:
    virtual ~TObject() = default;
    static const TRttiType& StaticType();
    virtual const TRttiType& DvRttiType() const { return StaticType(); }
    std::wstring ClassName() const { return DvRttiType().Name; }
};

// Text forms shared by the layer and the configuration store.
std::wstring FloatToStr(double v, TFloatType ft = ftDouble);
std::optional<double> StrToFloat(const std::wstring& s);
std::optional<int64_t> StrToInt64(const std::wstring& s);  // decimal, "$" or "0x" hex (a bit pattern)
std::optional<uint64_t> StrToUInt64(const std::wstring& s);
std::wstring SetToString(const TRttiType& setType, const void* set);
void StringToSet(const TRttiType& setType, const std::wstring& text, void* set);

void RegisterType(const TRttiType& t);
void RegisterLazyType(const wchar_t* name, const TRttiType& (*get)());
const TRttiType* LookupType(const std::wstring& name);

// ---------------------------------------------------------------------------
// TypeOf<T>(): the descriptor of a C++ storage type. Unsupported types give
// a descriptor of kind tkUnknown (or tkPointer), so that the store reports
// them at run time with its own errors.

template <class T>
const TRttiType& TypeOf();

namespace detail {

std::wstring AnsiToWide(const std::string& s);
std::string WideToAnsi(const std::wstring& s);
std::wstring DemangledName(const char* mangled);
// A new descriptor, kept for the life of the process.
TRttiType& NewType(TTypeKind k, std::wstring name);
// Builds a class or record descriptor once, in two phases, so that a type
// that refers to itself (a property of its own class, a vector of itself)
// sees its descriptor while it is being filled.
// All descriptors are built under one (recursive) lock.
const TRttiType& MakeOnce(std::atomic<const TRttiType*>& made, const TRttiType& (*make)());
const TRttiType& TwoPhase(std::atomic<const TRttiType*>& done, TRttiType*& building, TTypeKind kind,
                          const wchar_t* name, const TRttiType& (*parent)(), void (*fill)(TRttiType&));

template <class T>
concept DeclaredByAdl = requires(const T* p) {
    { DvRttiTypeOf(p) } -> std::same_as<const TRttiType&>;
};
template <class T>
concept DvClass = std::is_base_of_v<TObject, T>;

template <class T>
void SetStorageOps(TRttiType& t) {
    if constexpr (std::is_default_constructible_v<T>) t.Create = []() -> void* { return new T(); };
    t.Destroy = [](void* p) { delete static_cast<T*>(p); };
    if constexpr (std::is_copy_assignable_v<T>)
        t.Assign = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
}

template <class T>
constexpr TOrdType OrdTypeOf() {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? otSByte : otUByte;
    else if constexpr (sizeof(T) == 2) return s ? otSWord : otUWord;
    else if constexpr (sizeof(T) == 4) return s ? otSLong : otULong;
    else return s ? otSInt64 : otUInt64;
}
const wchar_t* IntegerTypeName(TOrdType ot);

template <class T>
void SetOrdinalOps(TRttiType& t, int64_t lo, int64_t hi) {
    SetStorageOps<T>(t);
    t.MinValue = lo;
    t.MaxValue = hi;
    t.GetOrd = [](const void* p) -> int64_t {
        if constexpr (std::is_enum_v<T>) return static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(*static_cast<const T*>(p)));
        else if constexpr (std::is_same_v<T, char>) return static_cast<unsigned char>(*static_cast<const char*>(p));
        else return static_cast<int64_t>(*static_cast<const T*>(p));
    };
    t.SetOrd = [](void* p, int64_t v) {
        if constexpr (std::is_same_v<T, bool>) *static_cast<bool*>(p) = v != 0;
        else *static_cast<T*>(p) = static_cast<T>(v);
    };
}

template <class T>
const TRttiType& MakeScalar() {
    if constexpr (std::is_same_v<T, bool>) {
        TRttiType& t = NewType(tkEnumeration, L"Boolean");
        SetOrdinalOps<bool>(t, 0, 1);
        t.OrdType = otUByte;
        t.EnumNames = {L"False", L"True"};
        return t;
    } else if constexpr (std::is_same_v<T, char>) {
        TRttiType& t = NewType(tkChar, L"AnsiChar");
        SetOrdinalOps<char>(t, 0, 255);
        t.OrdType = otUByte;
        return t;
    } else if constexpr (std::is_same_v<T, wchar_t> || std::is_same_v<T, char16_t>) {
        constexpr bool w = std::is_same_v<T, wchar_t>;
        TRttiType& t = NewType(tkWChar, w ? L"Char" : L"WideChar");
        SetOrdinalOps<T>(t, 0, w ? 0x10FFFF : 0xFFFF);
        t.OrdType = w ? otULong : otUWord;
        return t;
    } else if constexpr (std::is_integral_v<T>) {
        TRttiType& t = NewType(sizeof(T) == 8 ? tkInt64 : tkInteger, IntegerTypeName(OrdTypeOf<T>()));
        SetOrdinalOps<T>(t, static_cast<int64_t>(std::numeric_limits<T>::min()),
                         std::is_same_v<T, uint64_t> ? -1 : static_cast<int64_t>(std::numeric_limits<T>::max()));
        t.OrdType = OrdTypeOf<T>();
        return t;
    } else if constexpr (std::is_floating_point_v<T>) {
        constexpr TFloatType ft = std::is_same_v<T, float> ? ftSingle : std::is_same_v<T, double> ? ftDouble : ftExtended;
        TRttiType& t = NewType(tkFloat, ft == ftSingle ? L"Single" : ft == ftDouble ? L"Double" : L"Extended");
        SetStorageOps<T>(t);
        t.FloatType = ft;
        t.GetFloat = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
        t.SetFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
        return t;
    } else if constexpr (std::is_same_v<T, std::wstring>) {
        TRttiType& t = NewType(tkUString, L"string");
        SetStorageOps<T>(t);
        t.GetStr = [](const void* p) { return *static_cast<const std::wstring*>(p); };
        t.SetStr = [](void* p, const std::wstring& s) { *static_cast<std::wstring*>(p) = s; };
        return t;
    } else if constexpr (std::is_same_v<T, std::string>) {
        TRttiType& t = NewType(tkLString, L"AnsiString");
        SetStorageOps<T>(t);
        t.GetStr = [](const void* p) { return AnsiToWide(*static_cast<const std::string*>(p)); };
        t.SetStr = [](void* p, const std::wstring& s) { *static_cast<std::string*>(p) = WideToAnsi(s); };
        return t;
    } else if constexpr (std::is_pointer_v<T>) {
        TRttiType& t = NewType(tkPointer, DemangledName(typeid(T).name()));
        SetStorageOps<T>(t);
        return t;
    } else {
        TRttiType& t = NewType(tkUnknown, DemangledName(typeid(T).name()));
        SetStorageOps<T>(t);
        return t;
    }
}

// The storage types of object properties: C*, unique_ptr<C> and C itself.
template <class S, class C>
const TRttiType& MakeObjectStorage() {
    const TRttiType& cls = C::StaticType();
    TRttiType& t = NewType(tkClass, cls.Name);
    t.ClassType = &cls;
    if constexpr (std::is_pointer_v<S>) {
        SetStorageOps<S>(t);
        t.GetObject = [](const void* p) -> TObject* { return *static_cast<C* const*>(p); };
        t.SetObject = [](void* p, TObject* o) {
            C* c = o ? dynamic_cast<C*>(o) : nullptr;
            if (o && !c) return false;
            *static_cast<C**>(p) = c;
            return true;
        };
    } else if constexpr (!std::is_same_v<S, C>) {
        t.GetObject = [](const void* p) -> TObject* { return static_cast<const S*>(p)->get(); };
    } else {
        t.GetObject = [](const void* p) -> TObject* { return const_cast<C*>(static_cast<const C*>(p)); };
    }
    return t;
}

template <class T>
struct TypeMaker {
    static const TRttiType& Make() {
        if constexpr (DvClass<T>) return MakeObjectStorage<T, T>();
        else if constexpr (std::is_pointer_v<T> && DvClass<std::remove_cv_t<std::remove_pointer_t<T>>>)
            return MakeObjectStorage<T, std::remove_cv_t<std::remove_pointer_t<T>>>();
        else return MakeScalar<T>();
    }
};

template <class C>
struct TypeMaker<std::unique_ptr<C>> {
    static const TRttiType& Make() {
        if constexpr (DvClass<C>) return MakeObjectStorage<std::unique_ptr<C>, C>();
        else return MakeScalar<std::unique_ptr<C>>();
    }
};

template <class E>
struct TypeMaker<TSet<E>> {
    static const TRttiType& Make() {
        const TRttiType& comp = TypeOf<E>();
        TRttiType& t = NewType(tkSet, L"set of " + comp.Name);
        SetStorageOps<TSet<E>>(t);
        t.CompType = &comp;
        t.InSet = [](const void* p, int o) { return static_cast<const TSet<E>*>(p)->HasOrd(o); };
        t.SetInSet = [](void* p, int o, bool on) { static_cast<TSet<E>*>(p)->SetOrd(o, on); };
        return t;
    }
};

std::wstring StaticArrayName(size_t n, const TRttiType& el);

template <class A, class T, size_t N>
const TRttiType& MakeStaticArray() {
    const TRttiType& el = TypeOf<T>();
    TRttiType& t = NewType(tkArray, StaticArrayName(N, el));
    t.Create = []() -> void* { return new A(); };
    t.Destroy = [](void* p) { delete static_cast<A*>(p); };
    if constexpr (std::is_copy_assignable_v<T>)
        t.Assign = [](void* d, const void* s) {
            for (size_t i = 0; i < N; ++i) (*static_cast<A*>(d))[i] = (*static_cast<const A*>(s))[i];
        };
    t.ElType = &el;
    t.ElCount = N;
    t.Element = [](void* p, size_t i) -> void* { return &(*static_cast<A*>(p))[i]; };
    return t;
}

template <class T, size_t N>
struct TypeMaker<std::array<T, N>> {
    static const TRttiType& Make() { return MakeStaticArray<std::array<T, N>, T, N>(); }
};
template <class T, size_t N>
struct TypeMaker<T[N]> {
    struct Box {
        T v[N];
        T& operator[](size_t i) { return v[i]; }
        const T& operator[](size_t i) const { return v[i]; }
    };
    static_assert(sizeof(Box) == sizeof(T[N]));
    static const TRttiType& Make() { return MakeStaticArray<Box, T, N>(); }
};

template <class T>
struct TypeMaker<std::vector<T>> {
    static const TRttiType& Make() {
        if constexpr (std::is_same_v<T, bool>) {
            return MakeScalar<std::vector<bool>>();
        } else {
            using V = std::vector<T>;
            const TRttiType& el = TypeOf<T>();
            TRttiType& t = NewType(tkDynArray, L"TArray<" + el.Name + L">");
            SetStorageOps<V>(t);
            t.ElType = &el;
            t.Element = [](void* p, size_t i) -> void* { return &(*static_cast<V*>(p))[i]; };
            t.Length = [](const void* p) { return static_cast<const V*>(p)->size(); };
            t.SetLength = [](void* p, size_t n) {
                if constexpr (std::is_default_constructible_v<T>) static_cast<V*>(p)->resize(n);
            };
            return t;
        }
    }
};

// Enumerations declared with DVRTTI_ENUM.
template <class E>
constexpr bool Consecutive(std::initializer_list<E> values) {
    auto first = static_cast<long long>(*values.begin());
    long long i = 0;
    for (E e : values)
        if (static_cast<long long>(e) != first + i++) return false;
    return true;
}

template <class E>
const TRttiType& MakeEnum(const wchar_t* name, std::initializer_list<E> values,
                          std::initializer_list<const wchar_t*> names) {
    TRttiType& t = NewType(tkEnumeration, name);
    const int64_t first = static_cast<int64_t>(static_cast<std::underlying_type_t<E>>(*values.begin()));
    SetOrdinalOps<E>(t, first, first + static_cast<int64_t>(values.size()) - 1);
    t.OrdType = OrdTypeOf<std::underlying_type_t<E>>();
    for (const wchar_t* n : names) t.EnumNames.emplace_back(n);
    RegisterType(t);
    return t;
}

// Record fields declared with DVRTTI_RECORD.
template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
    using Field = F;
};

template <class R, auto M>
TRttiField MakeField(const wchar_t* name) {
    using F = typename MemberOf<decltype(M)>::Field;
    return TRttiField{name, &TypeOf<F>(), [](void* r) -> void* { return &(static_cast<R*>(r)->*M); }};
}

}  // namespace detail

template <class T>
const TRttiType& TypeOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (detail::DeclaredByAdl<U>) {
        return DvRttiTypeOf(static_cast<const U*>(nullptr));
    } else {
        static std::atomic<const TRttiType*> made{nullptr};
        if (const TRttiType* t = made.load(std::memory_order_acquire)) return *t;
        return detail::MakeOnce(made, &detail::TypeMaker<U>::Make);
    }
}

template <class T>
TValue TValue::From(const T& v) {
    return TValue(&TypeOf<T>(), &v);
}

template <class T>
T TValue::AsType() const {
    const TRttiType& t = TypeOf<T>();
    if constexpr (detail::DvClass<std::remove_pointer_t<T>> && std::is_pointer_v<T>) {
        TObject* o = AsObject();
        auto* c = o ? dynamic_cast<T>(o) : nullptr;
        if (o && !c) throw EDvRtti(L"Invalid class typecast");
        return c;
    } else {
        TValue v = type_ == &t ? *this : Cast(&t);
        return *static_cast<const T*>(v.data_);
    }
}

}  // namespace dvrtti
