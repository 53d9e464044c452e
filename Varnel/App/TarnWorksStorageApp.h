#pragma once

// The host application: one model, one tab selection and one updater for
// the life of the process; the main window
// "storage-window", made when it is asked for and made anew after it was
// closed; the tray icon with its status image, its popup and its menu; and
// the menu commands (Check for Updates…, Sign In…, Cancel Sign In while a
// sign-in waits for the browser, Sign Out, Refresh with Ctrl+R).
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/AppUpdater.h"
#include "Varnel/Views/ContentView.h"
#include "Varnel/Views/TabSelection.h"

namespace varnel {

class TarnWorksStorageApp final : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Tests give a model of their own making; standardEnvironment()
    // otherwise.
    std::function<std::unique_ptr<AppModel>()> makeModel;
    ContentView::Factories views;
    // The tray popup; the menu-bar window when unset.
    std::function<QWidget*(AppModel&, TabSelection&, std::function<void()> openWindow)> trayPopup;
    // Tests give an updater with a feed of their own; the one Info.json
    // describes otherwise.
    std::function<std::unique_ptr<AppUpdater>(AppModel&)> makeUpdater;
  };

  static constexpr char kWindowIdentifier[] = "storage-window";

  explicit TarnWorksStorageApp(Options options = {}, QObject* parent = nullptr);

  // The model's standard environment with the desktop's file manager
  // (DesktopFileManager) and save dialog (SaveLocationDialog) as its hooks.
  static AppModel::Environment standardEnvironment();
  ~TarnWorksStorageApp() override;

  AppModel& model() { return *model_; }
  // Nothing when this build offers no updates (no feed in Info.json).
  AppUpdater* updater() const {
    return updater_ && updater_->isAvailable() ? updater_.get() : nullptr;
  }
  TabSelection& tab() { return tab_; }

  // Brings up the main window, making it when there is none.
  QMainWindow* openMainWindow();
  // The main window while it exists.
  QMainWindow* mainWindow() const { return window_; }
  QSystemTrayIcon& trayIcon() { return tray_; }
  // The tray popup while it exists (made at the first click on the icon).
  QWidget* trayPopup() const { return popup_; }
  const std::string& trayIconName() const { return trayIconName_; }

  QAction* checkForUpdatesAction() const { return checkForUpdates_; }
  QAction* signInAction() const { return signIn_; }
  // Shown only while a sign-in waits for the browser.
  QAction* cancelSignInAction() const { return cancelSignIn_; }
  QAction* signOutAction() const { return signOut_; }
  QAction* refreshAction() const { return refresh_; }
  QAction* quitAction() const { return quit_; }

 private:
  void makeActions();
  void updateActions();
  void updateTrayIcon();
  void showTrayPopup();

  Options options_;
  TabSelection tab_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<AppUpdater> updater_;
  QPointer<QMainWindow> window_;
  QSystemTrayIcon tray_;
  QMenu trayMenu_;
  QPointer<QWidget> popup_;
  std::string trayIconName_;
  QAction* checkForUpdates_ = nullptr;
  QAction* signIn_ = nullptr;
  QAction* cancelSignIn_ = nullptr;
  QAction* signOut_ = nullptr;
  QAction* refresh_ = nullptr;
  QAction* quit_ = nullptr;
};

}  // namespace varnel
