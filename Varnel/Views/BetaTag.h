#pragma once

#include <QLabel>

namespace varnel {

// The "Beta" badge: small secondary text in a thin capsule outline.
class BetaTag final : public QLabel {
  Q_OBJECT

 public:
  explicit BetaTag(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace varnel
