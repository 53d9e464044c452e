#pragma once

#include <QLabel>

namespace varnel {

// A one-line label that gives way before its neighbours by shortening its
// text in the middle ("~/Varnel/Des…ign · 2 problems"); text() keeps the
// whole text, and the tool tip shows it.
class ElidedLabel final : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace varnel
