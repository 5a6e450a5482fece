#include "setup_view.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/application.h"
#include <windows.h>

namespace dvasio {
namespace {

// 262 x 318 dialog units of Tahoma 8 (a unit is a quarter of the average
// character width, 6 pixels, and an eighth of its height, 13 pixels).
constexpr int kWidth = 262 * 6 / 4;
constexpr int kHeight = 318 * 13 / 8;

QString qs(const std::string& ansi) { return QString::fromLatin1(ansi.data(), static_cast<qsizetype>(ansi.size())); }

template <typename W>
W* named(W* w, int id) {
    w->setObjectName(QString::number(id));
    return w;
}

QTreeWidget* make_list(int id) {
    auto* list = named(new QTreeWidget, id);
    list->setColumnCount(2);
    list->setHeaderLabels({QStringLiteral("Name (Alias)"), QStringLiteral("Device name")});
    list->setRootIsDecorated(false);
    list->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    return list;
}

}  // namespace

TAsioSetupView::TAsioSetupView(TAsioSetupModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("101"));
    setWindowTitle(QStringLiteral("ASIO device setup"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);
    setFixedSize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(7, 7, 7, 7);
    layout->setSpacing(4);

    auto* mode = new QGroupBox(QStringLiteral("Device Allocation Mode"));
    auto* mode_layout = new QVBoxLayout(mode);
    dynamic_ = named(new QRadioButton(QStringLiteral("Dynamically by Applications (first come, first serve)")),
                     IDC_MODE_DYNAMIC);
    fixed_ = named(new QRadioButton(QStringLiteral("Only the following devices are visible to this application")),
                   IDC_MODE_FIXED);
    mode_layout->addWidget(dynamic_);
    mode_layout->addWidget(fixed_);
    layout->addWidget(mode);

    auto* record = new QGroupBox(QStringLiteral("Record device selection"));
    record_ = make_list(IDC_LIST_RECORD);
    (new QVBoxLayout(record))->addWidget(record_);
    layout->addWidget(record, 1);
    auto* playback = new QGroupBox(QStringLiteral("Playback device selection"));
    playback_ = make_list(IDC_LIST_PLAYBACK);
    (new QVBoxLayout(playback))->addWidget(playback_);
    layout->addWidget(playback, 1);

    auto* row = new QHBoxLayout;
    auto* prio = new QGroupBox(QStringLiteral("Execution priority"));
    auto* prio_layout = new QVBoxLayout(prio);
    priority_ = named(new QSlider(Qt::Horizontal), IDC_PRIORITY);
    priority_->setRange(0, 31);
    prio_layout->addWidget(priority_);
    auto* labels = new QHBoxLayout;
    labels->addWidget(new QLabel(QStringLiteral("low")));
    labels->addStretch();
    labels->addWidget(new QLabel(QStringLiteral("high")));
    prio_layout->addLayout(labels);
    row->addWidget(prio, 1);

    auto* size = new QGroupBox(QStringLiteral("Buffersize in Samples"));
    auto* size_layout = new QHBoxLayout(size);
    size_edit_ = named(new QLineEdit, IDC_BUFSIZE_EDIT);
    size_updown_ = named(new QSpinBox, IDC_BUFSIZE_UPDOWN);
    size_updown_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    size_updown_->setFixedWidth(18);
    size_list_ = named(new QComboBox, IDC_BUFSIZE_LIST);
    size_layout->addWidget(size_edit_);
    size_layout->addWidget(size_updown_);
    size_layout->addWidget(size_list_);
    row->addWidget(size, 1);
    layout->addLayout(row);

    auto* format = new QGroupBox(QStringLiteral("Sample Format Handling"));
    emulate_ = named(new QCheckBox(QStringLiteral("Emulate 32-Bit Integer for incompatible ASIO applications")),
                     IDC_EMULATE);
    (new QVBoxLayout(format))->addWidget(emulate_);
    layout->addWidget(format);

    auto* buttons = new QDialogButtonBox;
    named(buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    named(buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    layout->addWidget(buttons);

    connect(dynamic_, &QRadioButton::clicked, this, [this] {
        model_.SelectMode(0);
        Refresh();
    });
    connect(fixed_, &QRadioButton::clicked, this, [this] {
        model_.SelectMode(1);
        Refresh();
    });
    connect(record_, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item, int column) { OnItemChanged(IDC_LIST_RECORD, item, column); });
    connect(playback_, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item, int column) { OnItemChanged(IDC_LIST_PLAYBACK, item, column); });
    connect(priority_, &QSlider::valueChanged, this, [this](int v) { model_.SetPriority(static_cast<uint32_t>(v)); });
    connect(emulate_, &QCheckBox::toggled, this, [this](bool on) { model_.SetEmulate(on); });
    connect(size_list_, &QComboBox::activated, this, [this](int index) { model_.SelectSize(index); });
    connect(size_edit_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.SetBufferSizeText(text.toStdString()); });
    connect(size_updown_, &QSpinBox::valueChanged, this, [this](int v) {
        if (filling_) return;
        model_.SetBufferSizeText(std::to_string(v));
        Refresh();
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    Refresh();
    for (QTreeWidget* list : {record_, playback_}) {
        list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        list->resizeColumnToContents(0);
        list->resizeColumnToContents(1);
    }
}

void TAsioSetupView::FillList(QTreeWidget* list, int id) {
    list->clear();
    for (const TAsioSetupModel::Item& i : model_.Items(id)) {
        auto* item = new QTreeWidgetItem(list, {qs(i.Alias), qs(i.DeviceName)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEditable);
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i.DeviceId));
        item->setCheckState(0, i.Checked ? Qt::Checked : Qt::Unchecked);
    }
    list->setEnabled(model_.ListsEnabled());
}

void TAsioSetupView::Refresh() {
    filling_ = true;
    dynamic_->setChecked(model_.Mode() == 0);
    fixed_->setChecked(model_.Mode() == 1);
    FillList(record_, IDC_LIST_RECORD);
    FillList(playback_, IDC_LIST_PLAYBACK);
    priority_->setValue(static_cast<int>(model_.Priority()));
    emulate_->setChecked(model_.Emulate());
    size_list_->setVisible(model_.DropDownVisible());
    size_edit_->setVisible(model_.EditVisible());
    size_updown_->setVisible(model_.EditVisible());
    size_list_->clear();
    for (const TAsioSetupModel::SizeEntry& e : model_.Sizes()) size_list_->addItem(qs(e.Text), e.Value);
    size_list_->setCurrentIndex(model_.SizeIndex());
    size_updown_->setRange(static_cast<int>(model_.UpDownMin()), static_cast<int>(model_.UpDownMax()));
    size_edit_->setText(qs(model_.BufferSizeText()));
    bool number = false;
    int typed = QString::fromStdString(model_.BufferSizeText()).toInt(&number);
    if (number) size_updown_->setValue(typed);
    filling_ = false;
}

void TAsioSetupView::OnItemChanged(int id, QTreeWidgetItem* item, int column) {
    if (filling_) return;
    QTreeWidget* list = id == IDC_LIST_RECORD ? record_ : playback_;
    size_t index = static_cast<size_t>(list->indexOfTopLevelItem(item));
    if (column == 0) {
        const auto& items = model_.Items(id);
        if (index < items.size() && (item->checkState(0) == Qt::Checked) != items[index].Checked)
            model_.SetChecked(id, index, item->checkState(0) == Qt::Checked);
        else
            model_.EditAlias(id, index, item->text(0).toLatin1().toStdString());
    }
    Refresh();
}

void TAsioSetupView::done(int result) {
    if (result == QDialog::Accepted) {
        if (model_.Ok() != TAsioSetupModel::Outcome::Done) {
            Refresh();
            if (QWidget* w = findChild<QWidget*>(QString::number(model_.Focus()))) w->setFocus();
            return;
        }
    } else {
        model_.Cancel();
    }
    QDialog::done(result);
}

std::optional<TAsioSettings> RunSetupDialog(HWND parent, const std::vector<TCardOrder>& orders,
                                            const TDeviceTable& table, const std::optional<TAsioSettings>& current,
                                            const std::string& key_name, HANDLE device) {
    std::optional<TAsioSettings> result;
    auto run = [&] {
        TDeviceBufferSizes sizes(device);
        TAsioSetupModel model(orders, table, current, key_name, sizes);
        TAsioSetupView view(model);
        // Modeless, with its own loop; the host's window takes no input
        // while it shows and gets it back after (unless it had none).
        const bool disable = parent && IsWindowEnabled(parent);
        if (disable) EnableWindow(parent, FALSE);
        view.setModal(false);
        QEventLoop loop;
        QObject::connect(&view, &QDialog::finished, &loop, &QEventLoop::quit);
        view.show();
        loop.exec();
        view.hide();
        if (disable) EnableWindow(parent, TRUE);
        result = model.Result();
    };
    QApplication& app = ui::application();
    // Widgets live on the GUI thread; a host thread waits for the dialog.
    if (ui::on_gui_thread())
        run();
    else
        QMetaObject::invokeMethod(&app, run, Qt::BlockingQueuedConnection);
    return result;
}

}  // namespace dvasio
