// The Qt view of the setup dialog: dialog resource 101, "ASIO device
// setup", 262 x 318 dialog units of Tahoma 8. Each control carries its
// resource id as its object name ("1000", "1009", ...).
#pragma once

#include <QDialog>

#include "setup_dialog.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace dvasio {

class TAsioSetupView : public QDialog {
public:
    TAsioSetupView(TAsioSetupModel& model, QWidget* parent = nullptr);

    // Shows the model's state in the controls.
    void Refresh();

protected:
    void done(int result) override;

private:
    void FillList(QTreeWidget* list, int id);
    void OnItemChanged(int id, QTreeWidgetItem* item, int column);

    TAsioSetupModel& model_;
    QRadioButton* dynamic_ = nullptr;
    QRadioButton* fixed_ = nullptr;
    QTreeWidget* record_ = nullptr;
    QTreeWidget* playback_ = nullptr;
    QSlider* priority_ = nullptr;
    QLineEdit* size_edit_ = nullptr;
    QSpinBox* size_updown_ = nullptr;
    QComboBox* size_list_ = nullptr;
    QCheckBox* emulate_ = nullptr;
    bool filling_ = false;
};

}  // namespace dvasio
