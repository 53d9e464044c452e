#pragma once

#include <QFrame>
#include <functional>

namespace varnel {

class AppModel;
class TabSelection;

// Stands where the tray popup goes until that view is part of the
// application: the status headline and a way into the main window.
class MenuBarContentPlaceholder final : public QFrame {
  Q_OBJECT

 public:
  MenuBarContentPlaceholder(AppModel& model, TabSelection& tab, std::function<void()> openWindow,
                            QWidget* parent = nullptr);
};

}  // namespace varnel
