#pragma once

#include <QWidget>

#include "Varnel/Model/AppModel.h"

namespace varnel {

// Stands where the first-run setup view goes until that view is part of
// the application: names the step the model is at.
class SetupViewPlaceholder final : public QWidget {
  Q_OBJECT

 public:
  SetupViewPlaceholder(AppModel& model, AppModel::SetupStep step, QWidget* parent = nullptr);
  static const char* stepName(AppModel::SetupStep step);
};

}  // namespace varnel
