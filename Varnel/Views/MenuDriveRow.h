#pragma once

// One Drive in the tray window: its name, where it is mounted (or "Click
// to connect"), and a health dot while it is mounted.
#include <QColor>
#include <functional>
#include <optional>
#include <string>

#include "Shared/Records/Drive.h"
#include "Varnel/Views/MenuRowButton.h"

class QLabel;

namespace varnel {

class MenuDriveRow final : public MenuRowButton {
  Q_OBJECT

 public:
  MenuDriveRow(const Drive& drive, std::optional<std::string> mountName,
               const std::string& mountRootDisplayPath, std::optional<QColor> health,
               std::function<void()> action, QWidget* parent = nullptr);

  // The line under the name; the dot's colour, when there is a dot.
  QString locationText() const;
  std::optional<QColor> health() const { return health_; }

 private:
  QLabel* location_ = nullptr;
  std::optional<QColor> health_;
};

}  // namespace varnel
