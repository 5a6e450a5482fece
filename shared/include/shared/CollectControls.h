// CollectControls of the unit Tools: the part that works on widgets, apart
// so that the programs without windows include no Qt.
#pragma once

#include <vector>

#include <QWidget>

// Adds every widget of class T below Parent (in child order), searching
// inside the widgets that are not of the class.
template <class T>
void CollectControls(const QWidget* Parent, std::vector<T*>& List) {
    for (QObject* o : Parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) continue;
        if (T* t = dynamic_cast<T*>(w))
            List.push_back(t);
        else
            CollectControls<T>(w, List);
    }
}
