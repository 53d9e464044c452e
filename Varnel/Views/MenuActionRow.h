#pragma once

// One action of the tray window ("Settings", "Quit"): its symbol and title
// on a row that highlights under the pointer.
#include <functional>
#include <string>

#include "Varnel/Views/MenuRowButton.h"

namespace varnel {

class MenuActionRow final : public MenuRowButton {
  Q_OBJECT

 public:
  MenuActionRow(const std::string& title, const std::string& systemImage,
                std::function<void()> action, QWidget* parent = nullptr);
};

}  // namespace varnel
