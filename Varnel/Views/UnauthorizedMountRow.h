#pragma once

// The row of a folder still mounted under the mount root although the
// account no longer lists its Drive, with the button that turns it off.
#include <QWidget>
#include <string>

class QPushButton;

namespace varnel {

class AppModel;

class UnauthorizedMountRow final : public QWidget {
  Q_OBJECT

 public:
  UnauthorizedMountRow(AppModel& model, std::string mountName, QWidget* parent = nullptr);

  const std::string& mountName() const { return mountName_; }
  QPushButton& turnOffButton() const { return *turnOff_; }

 private:
  void update();

  AppModel& model_;
  std::string mountName_;
  QPushButton* turnOff_ = nullptr;
};

}  // namespace varnel
