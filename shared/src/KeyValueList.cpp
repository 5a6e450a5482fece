/*
 * Keeps value objects by integer key and tells registered listeners when a value changes. The list
 * deletes the objects it still holds, while an object deleted earlier takes itself out.
 */
#include "shared/KeyValueList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

TValueObject::TValueObject(int32_t Key, TKeyValueList* ParentList, QObject* AOwner)
    : QObject(AOwner), fKey(Key), fParentList(ParentList) {}

TValueObject::~TValueObject() {
    // The comparison protects another object that holds the same key, as when Add refused this one
    // as a duplicate.
    if (fParentList && fParentList->GetV(fKey) == this) fParentList->Remove(fKey);
}

void TValueObject::NotifyChanged() {
    // Iterates over a copy because a callback may register or unregister listeners; the search
    // skips those removed during the round.
    const std::vector<IValueObjectValueChanged*> round = CallbackList;
    for (IValueObjectValueChanged* cb : round)
        if (std::find(CallbackList.begin(), CallbackList.end(), cb) != CallbackList.end())
            cb->OnValueObjectChange(this);
}

void TValueObject::RegisterCallback(IValueObjectValueChanged* OnValueObjectChange) {
    if (std::find(CallbackList.begin(), CallbackList.end(), OnValueObjectChange) == CallbackList.end())
        CallbackList.push_back(OnValueObjectChange);
}

void TValueObject::UnRegisterCallback(IValueObjectValueChanged* OnValueObjectChange) {
    auto it = std::find(CallbackList.begin(), CallbackList.end(), OnValueObjectChange);
    if (it != CallbackList.end()) CallbackList.erase(it);
}

void TBoolValueObj::SetV(int32_t Value) {
    // Compares truth values, so going from 1 to 5 neither notifies nor stores the 5.
    if ((Value != 0) == (fValue != 0)) return;
    fValue = Value;
    NotifyChanged();
}

void TBoolValueObj::SetFromBuffer(const void* Buf) {
    int32_t v;
    std::memcpy(&v, Buf, sizeof v);
    SetV(v);
}

TKeyValueList::TKeyValueList(size_t Buckets) { fItems.reserve(Buckets); }

TKeyValueList::~TKeyValueList() {
    std::unordered_map<int32_t, TValueObject*> items;
    // Emptying the map first and clearing fParentList keeps the destructors from changing the
    // container being iterated.
    items.swap(fItems);
    for (auto& [key, obj] : items) {
        obj->fParentList = nullptr;
        delete obj;
    }
}

TValueObject* TKeyValueList::GetV(int32_t Key) const {
    auto it = fItems.find(Key);
    return it == fItems.end() ? nullptr : it->second;
}

void TKeyValueList::Add(int32_t Key, TValueObject* ValObj) {
    if (!fItems.emplace(Key, ValObj).second) {
        wchar_t msg[64];
        std::swprintf(msg, 64, L"List does not allow duplicates ($%08X)", static_cast<uint32_t>(Key));
        throw EListError(msg);
    }
}

void TKeyValueList::Remove(int32_t Key) { fItems.erase(Key); }
