// The observable key-value list of a card object: values of the control
// panel's own (not engine controls) that several frames show at once. A
// value is an object with a list of observers; setting it to a different
// value notifies every observer. Keys pack a kind and an index (MakeKey).
//
// Value objects are components: AOwner (a QObject) frees them with itself,
// unless they were freed before; a freed value object leaves its list.
//
//   auto* link = list.Add<TBoolValueObj>(MakeKey(kStereoLink, pair), &initial, owner);
//   link->RegisterCallback(frame);    // frame implements IValueObjectValueChanged
//   link->SetV(true);                 // frame->OnValueObjectChange(link)
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <QObject>

#include "shared/Exception.h"
#include "shared/MathX.h"

class TValueObject;
class TKeyValueList;

class IValueObjectValueChanged {
public:
    virtual void OnValueObjectChange(TValueObject* Sender) = 0;

protected:
    ~IValueObjectValueChanged() = default;
};

// The class library's list error (a duplicate key).
class EListError : public Exception {
public:
    using Exception::Exception;
};

class TValueObject : public QObject {
public:
    TValueObject(int32_t Key, TKeyValueList* ParentList, QObject* AOwner);
    // Leaves its parent list (when it is filed there under its key).
    ~TValueObject() override;

    // Takes the initial value from an untyped buffer.
    virtual void SetFromBuffer(const void* Buf) = 0;
    // Calls every observer, in registration order, with this object. An
    // observer unregistered during the round is not called after that.
    virtual void NotifyChanged();
    // Adds the observer unless it is already registered.
    virtual void RegisterCallback(IValueObjectValueChanged* OnValueObjectChange);
    // Removes its first occurrence.
    virtual void UnRegisterCallback(IValueObjectValueChanged* OnValueObjectChange);

    int32_t Key() const { return fKey; }
    TKeyValueList* ParentList() const { return fParentList; }

private:
    friend class TKeyValueList;
    const int32_t fKey;
    TKeyValueList* fParentList;
    std::vector<IValueObjectValueChanged*> CallbackList;
};

class TBoolValueObj : public TValueObject {
public:
    using TValueObject::TValueObject;
    bool V() const { return fValue != 0; }
    // Stores and notifies when Value differs from the stored one as a
    // Boolean (any non-zero is true).
    virtual void SetV(int32_t Value);
    // SetV with the 32-bit Boolean in Buf.
    void SetFromBuffer(const void* Buf) override;

private:
    int32_t fValue = 0;
};

class TKeyValueList {
public:
    explicit TKeyValueList(size_t Buckets = 256);
    // Clears every object's parent reference and frees it.
    ~TKeyValueList();
    TKeyValueList(const TKeyValueList&) = delete;
    TKeyValueList& operator=(const TKeyValueList&) = delete;

    TValueObject* GetV(int32_t Key) const;

    // Makes an object of class T with the key and this list as parent,
    // takes its initial value from InitValue (notifying nobody: it has no
    // observers yet), files it under the key and returns it; on any failure
    // (a duplicate key included) frees it and passes the exception on.
    template <class T>
    T* Add(int32_t Key, const void* InitValue, QObject* AOwner) {
        T* obj = new T(Key, this, AOwner);
        try {
            obj->SetFromBuffer(InitValue);
            Add(Key, obj);
        } catch (...) {
            delete obj;
            throw;
        }
        return obj;
    }
    // Files an existing object; EListError for a key already filed.
    void Add(int32_t Key, TValueObject* ValObj);
    // Unfiles the object under the key (without freeing it).
    void Remove(int32_t Key);

    size_t Count() const { return fItems.size(); }

private:
    std::unordered_map<int32_t, TValueObject*> fItems;
};
