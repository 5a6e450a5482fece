#include "setup/DataTreeView.h"

#include <QTreeWidget>
#include <QVBoxLayout>
#include <cassert>

namespace {

QTreeWidgetItem* ParentOf(QTreeWidgetItem* Item) {
    return Item->parent() ? Item->parent() : Item->treeWidget()->invisibleRootItem();
}

QString Q(const std::wstring& S) { return QString::fromStdWString(S); }

void AppendText(const QTreeWidgetItem* Item, int Level, std::wstring& Out) {
    Out += std::wstring(static_cast<size_t>(Level), L'\t') + Item->text(0).toStdWString() + L"\r\n";
    for (int i = 0; i < Item->childCount(); ++i) AppendText(Item->child(i), Level + 1, Out);
}

}  // namespace

TfrDataTreeView::TfrDataTreeView(QWidget* Parent) : QFrame(Parent), Tree(new QTreeWidget(this)) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(Tree);
    Tree->setHeaderHidden(true);
    Tree->setIndentation(19);
    Tree->setFrameShape(QFrame::NoFrame);
}

void TfrDataTreeView::Init(const std::vector<dvrtti::TObject*>& Objs, const std::vector<std::wstring>& GroupBy) {
    assert(!GroupBy.empty() && "a tree needs at least one group level");
    Tree->clear();
    Depth = GroupBy.size();
    Keys = GroupBy;
    Nodes.assign(Depth, nullptr);
    for (dvrtti::TObject* o : Objs) {
        AddObject(o);
        Merge();
    }
    Tree->expandAll();
}

void TfrDataTreeView::AddObject(dvrtti::TObject* Obj) {
    const dvrtti::TDvRtti Rti(Obj);
    Nodes[0] = new QTreeWidgetItem(Tree, QStringList(QString()));
    for (size_t i = 1; i < Depth; ++i) Nodes[i] = new QTreeWidgetItem(Nodes[i - 1], QStringList(QString()));
    Rti.ForEachStorePropertyDo([&](const dvrtti::TRttiMember& M) {
        const auto* p = dynamic_cast<const dvrtti::TRttiProperty*>(&M);
        if (!p || !p->IsReadable()) return;
        const std::wstring text = Rti.GetValue(*p).ToString();
        for (size_t i = 0; i < Depth; ++i)
            if (M.Name == Keys[i]) {
                Nodes[i]->setText(0, Q(text));
                return;
            }
        new QTreeWidgetItem(Nodes[Depth - 1], QStringList(Q(M.Name + L" = " + text)));
    });
}

void TfrDataTreeView::Merge() {
    for (size_t j = 0; j < Depth; ++j) {
        QTreeWidgetItem* node = Nodes[j];
        QTreeWidgetItem* parent = ParentOf(node);
        for (int k = parent->indexOfChild(node) - 1; k >= 0; --k) {
            QTreeWidgetItem* sibling = parent->child(k);
            if (sibling->text(0) != node->text(0)) continue;
            sibling->addChildren(node->takeChildren());
            delete parent->takeChild(parent->indexOfChild(node));
            Nodes[j] = sibling;
            break;
        }
    }
}

std::wstring TfrDataTreeView::TreeText() const {
    std::wstring out;
    for (int i = 0; i < Tree->topLevelItemCount(); ++i) AppendText(Tree->topLevelItem(i), 0, out);
    return out;
}
