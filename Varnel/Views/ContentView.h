#pragma once

// The main window's content: the first-run setup while the model has a
// setup step, else the selected tab under a bar with the tab segments and
// the button that opens the mount root. Showing it loads the Drive list.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/TabSelection.h"

class QButtonGroup;
class QStackedLayout;
class QToolButton;

namespace varnel {

class ContentView final : public QWidget {
  Q_OBJECT

 public:
  using Tab = MainWindowTab;
  // Builds the Settings tab and the setup view, so the application can hand
  // in the real ones; placeholders when unset.
  struct Factories {
    std::function<QWidget*(AppModel&, QWidget* parent)> settingsTab;
    std::function<QWidget*(AppModel&, AppModel::SetupStep, QWidget* parent)> setupView;
  };

  static constexpr int kMinimumWidth = 620;
  static constexpr int kMinimumHeight = 520;

  ContentView(AppModel& model, TabSelection& tab, Factories factories = {},
              QWidget* parent = nullptr);

  // What is shown now: the setup view or the selected tab's view.
  QWidget* currentView() const { return current_; }
  QWidget* topBar() const { return topBar_; }
  QToolButton* openFolderButton() const { return openFolder_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void setupStepMayHaveChanged();
  void showCurrent();

  AppModel& model_;
  TabSelection& tab_;
  Factories factories_;
  QWidget* topBar_;
  QButtonGroup* segments_;
  QToolButton* openFolder_;
  QWidget* body_;
  QPointer<QWidget> current_;
  std::optional<AppModel::SetupStep> step_;
  std::optional<Tab> shownTab_;
  bool shownSetup_ = false;
  bool scheduled_ = false;
};

}  // namespace varnel
