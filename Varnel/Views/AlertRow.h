#pragma once

#include <QWidget>

#include "Varnel/Model/StorageAlert.h"

class QPushButton;

namespace varnel {

class AlertTechnicalDetails;
class AppModel;

// An alert of the model at the top of a tab: the warning symbol, the title,
// the detail at its full height, the technical line collapsed, and the one
// button its action asks for ("Try Again", "Sign In…", "Check Again"),
// disabled while any operation runs.
class AlertRow final : public QWidget {
  Q_OBJECT

 public:
  AlertRow(AppModel& model, const StorageAlert& alert, QWidget* parent = nullptr);
  // Nothing when the alert has no action.
  QPushButton* actionButton() const { return button_; }
  // Nothing when the alert has no technical line.
  AlertTechnicalDetails* technicalDetails() const { return details_; }
  static QString actionTitle(StorageAlert::Action action);

 private:
  AppModel& model_;
  QPushButton* button_ = nullptr;
  AlertTechnicalDetails* details_ = nullptr;
};

}  // namespace varnel
