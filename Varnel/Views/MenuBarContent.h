#pragma once

// The window that drops down from the tray icon, 320 px wide: while setup
// is unfinished a spinner or the shortcut of the current step; afterwards
// a status header when something needs the user, the Drives with a health
// dot each, the uploads under way, the storage used, a row that leads to
// the problems, and the actions "Settings" and "Quit". A footer with the
// application's name and the beta badge closes it.
//
// Everything shown is read from the model and drawn again when what it
// reads changes; every click goes to the model or to the hooks below.
#include <QColor>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/Model/AppModel.h"

class QLabel;
class QModelIndex;
class QProgressBar;
class QVBoxLayout;

namespace varnel {

class MenuBarContent final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 320;

  // The main window's tabs the window leads to.
  enum class Tab { drives, activity, settings };

  struct Hooks {
    // Selects the tab, shows the main window and brings the application
    // to the front.
    std::function<void(Tab)> openMainWindow;
    // Nothing: the application quits.
    std::function<void()> quit;
    // Nothing: the desktop's default handler.
    std::function<void(const QUrl&)> openURL;
  };

  MenuBarContent(AppModel& model, Hooks hooks, QWidget* parent = nullptr);

  // The colour of a Drive's health dot; nothing for a Drive not mounted.
  std::optional<QColor> health(const Drive& drive) const;
  void openMainWindow(Tab tab);

  // The pieces for one state, also drawn on their own by the tests: the
  // header of a status kind and the shortcut of a setup step.
  static bool showsStatusHeader(AppModel::StatusKind kind);
  QWidget* makeStatusHeader(AppModel::StatusKind kind, const std::string& title,
                            const std::string& detail, QWidget* parent);
  QWidget* makeSetupShortcut(AppModel::SetupStep step, QWidget* parent);

 signals:
  // After a click that leaves the window (a tab, a folder, a link, quit):
  // the tray hides the popup.
  void dismissRequested();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRebuild();
  void rebuild();
  void addLoading(QVBoxLayout& layout);
  void addQuitRow(QVBoxLayout& layout);
  void addMainContent(QVBoxLayout& layout);
  void addDrives(QVBoxLayout& layout, bool afterHeader);
  // `uploads`: the transfers of the Drives that are on, never empty.
  void addUploads(QVBoxLayout& layout, const std::vector<ActiveTransfer>& uploads);
  void updateUploads(const QModelIndex& first, const QModelIndex& last);
  void addUsage(QVBoxLayout& layout);
  void addProblems(QVBoxLayout& layout);
  void openURL(const QUrl& url);
  void quit();
  void checkExtensionAgain();

  AppModel& model_;
  Hooks hooks_;
  QVBoxLayout* bodyLayout_ = nullptr;
  QWidget* body_ = nullptr;
  bool rebuildPending_ = false;
  // The uploads as the body shows them, and the widgets of the first few;
  // a change of progress alone updates these in place.
  struct ShownUpload {
    QProgressBar* bar = nullptr;
    QLabel* size = nullptr;
  };
  std::map<std::string, ActiveTransfer> drawnUploads_;
  std::map<std::string, ShownUpload> shownUploads_;
};

}  // namespace varnel
