#include "Varnel/Views/UnauthorizedMountRow.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/DriveIconTile.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {

UnauthorizedMountRow::UnauthorizedMountRow(AppModel& model, const std::string& mountName,
                                           QWidget* parent)
    : QWidget(parent), model_(model), mountName_(mountName), button_(new QPushButton(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(11);
  row->addWidget(new DriveIconTile("externaldrive.badge.xmark", ViewStyle::red(), this));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  auto* name = new QLabel(QString::fromStdString(mountName), this);
  name->setTextFormat(Qt::PlainText);
  texts->addWidget(name);
  auto* note = new QLabel(tr("No longer authorized · still mounted"), this);
  note->setFont(ViewStyle::caption());
  ViewStyle::makeSecondary(note);
  texts->addWidget(note);
  row->addLayout(texts);
  row->addSpacing(8);
  row->addStretch(1);
  button_->setText(tr("Turn Off"));
  row->addWidget(button_);

  connect(button_, &QPushButton::clicked, this,
          [this] { model_.start(model_.disconnectMount(mountName_)); });
  connect(&model_, &AppModel::activeOperationsChanged, this, &UnauthorizedMountRow::update);
  update();
}

void UnauthorizedMountRow::update() { button_->setEnabled(model_.activeOperations() <= 0); }

}  // namespace varnel
