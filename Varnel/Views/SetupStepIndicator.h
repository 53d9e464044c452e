#pragma once

// The three dots under the setup view that mark the stage: the dot of the
// current stage is filled, the others are drawn in the separator colour.
// A screen reader reads it as one element, "Step <n> of 3".
#include <QWidget>

namespace varnel {

class SetupStepIndicator final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSteps = 3;

  // `position` counts from 1.
  explicit SetupStepIndicator(int position, QWidget* parent = nullptr);

  int position() const { return position_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int position_;
};

}  // namespace varnel
