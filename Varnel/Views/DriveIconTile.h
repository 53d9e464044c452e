#pragma once

#include <QColor>
#include <QWidget>
#include <string>

namespace varnel {

// The small coloured tile with a white symbol that leads a Drive row:
// 24 × 24, rounded, filled with a gradient of the colour. Decoration only:
// hidden from accessibility.
class DriveIconTile final : public QWidget {
  Q_OBJECT

 public:
  DriveIconTile(const std::string& systemName, QColor color, QWidget* parent = nullptr);
  const std::string& systemName() const { return systemName_; }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string systemName_;
  QColor color_;
};

}  // namespace varnel
