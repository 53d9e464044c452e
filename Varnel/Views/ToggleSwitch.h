#pragma once

#include <QAbstractButton>

namespace varnel {

// An on/off switch that shows what it is told, never the user's gesture: a
// click emits `clicked()` and leaves the position alone until the owner
// calls setChecked() from the model's state.
class ToggleSwitch final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}
};

}  // namespace varnel
