// TfrDataTreeView: a tree of objects built from their stored properties.
// The properties named in GroupBy become the group levels (in that order);
// every other stored property is a leaf "Name = value" below the deepest
// group node. Objects with the same group texts share their group nodes.
//
//   frDevices->Init(DataObjects(devices), {L"Description", L"InstanceID"});
//   frDevices->TreeText();   // one node a line, a tab per level
#pragma once

#include <QFrame>
#include <memory>
#include <string>
#include <vector>

#include "shared/DvRtti.h"

class QTreeWidget;
class QTreeWidgetItem;

class TfrDataTreeView : public QFrame {
public:
    explicit TfrDataTreeView(QWidget* Parent = nullptr);

    // Rebuilds the tree from Objs (not owned); GroupBy holds at least one name.
    void Init(const std::vector<dvrtti::TObject*>& Objs, const std::vector<std::wstring>& GroupBy);
    // The tree in its text form: one node a line (CR LF), preceded by one
    // tab for each level below the top.
    std::wstring TreeText() const;

    QTreeWidget* Tree;

private:
    void AddObject(dvrtti::TObject* Obj);
    void Merge();

    std::vector<QTreeWidgetItem*> Nodes;
    std::vector<std::wstring> Keys;
    size_t Depth = 0;
};

// The objects of an owning list, for Init.
template <class List>
std::vector<dvrtti::TObject*> DataObjects(const List& L) {
    std::vector<dvrtti::TObject*> out;
    for (const auto& o : L) out.push_back(o.get());
    return out;
}
