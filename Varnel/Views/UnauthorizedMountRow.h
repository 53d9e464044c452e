#pragma once

#include <QWidget>
#include <string>

class QPushButton;

namespace varnel {

class AppModel;

// A folder still mounted for a Drive the account no longer has, with the
// "Turn Off" button that unmounts it. Disabled while any operation runs.
class UnauthorizedMountRow final : public QWidget {
  Q_OBJECT

 public:
  UnauthorizedMountRow(AppModel& model, const std::string& mountName, QWidget* parent = nullptr);
  QPushButton* turnOffButton() const { return button_; }

 private:
  void update();

  AppModel& model_;
  std::string mountName_;
  QPushButton* button_;
};

}  // namespace varnel
