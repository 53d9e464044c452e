#pragma once

#include <QWidget>

namespace varnel {

class AppModel;

// Stands where the Settings tab goes until that view is part of the
// application: says so, and keeps the window's layout.
class SettingsTabPlaceholder final : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsTabPlaceholder(AppModel& model, QWidget* parent = nullptr);
};

}  // namespace varnel
