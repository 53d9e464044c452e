/*
 * Builds a row with a red drive tile, the mount's name, a dimmed note and a Turn Off button that
 * asks the model to disconnect that mount; the button is enabled only while the model reports no
 * active operations.
 */
#include "Varnel/Views/UnauthorizedMountRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/DriveIconTile.h"
#include "Varnel/Views/StoragePresentation.h"

namespace varnel {

UnauthorizedMountRow::UnauthorizedMountRow(AppModel& model, std::string mountName, QWidget* parent)
    : QWidget(parent), model_(model), mountName_(std::move(mountName)) {
  auto* row = new QHBoxLayout(this);
  row->setSpacing(11);
  row->addWidget(new DriveIconTile("externaldrive.badge.xmark", redColor(), this));

  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  auto* name = new QLabel(qtText(mountName_), this);
  // Plain text, so a name holding markup characters shows exactly as typed.
  name->setTextFormat(Qt::PlainText);
  lines->addWidget(name);
  lines->addWidget(
      captionLabel(QStringLiteral("No longer authorized · still mounted"), true, this, false));
  row->addLayout(lines);
  row->addSpacing(8);
  row->addStretch(1);

  turnOff_ = new QPushButton(QStringLiteral("Turn Off"), this);
  turnOff_->setAccessibleName(QStringLiteral("Turn Off"));
  row->addWidget(turnOff_);
  // The row may be gone before the operation ends; the task needs only the
  // model and its own copy of the name.
  connect(turnOff_, &QPushButton::clicked, this,
          [this] { model_.start(model_.disconnectMount(mountName_)); });
  // With the row as context, the connection ends when the row is destroyed, and the call just
  // after sets the button's first state.
  connect(&model_, &AppModel::activeOperationsChanged, this, &UnauthorizedMountRow::update);
  update();
}

// Any count above zero, whether from this row or from elsewhere, disables the button.
void UnauthorizedMountRow::update() { turnOff_->setEnabled(model_.activeOperations() <= 0); }

}  // namespace varnel
