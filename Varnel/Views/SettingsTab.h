#pragma once

// The Settings tab of the main window: the signed-in account with sign-out,
// the installed version and the update controls, the crash-report switch
// and the experimental proxy-folders switch. It keeps no settings of its
// own: every control shows a property of the model or the updater and calls
// one of their operations.
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedLayout;

namespace varnel {

class AppModel;
class AppUpdater;

// The avatar's letters: the upper-cased first characters of the first two
// space-separated words of the name; nothing for no name or only spaces.
std::optional<std::string> accountInitials(const std::optional<std::string>& name);

class SettingsTab final : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    // Nothing: a build without updates (as a build without a feed).
    AppUpdater* updater = nullptr;
    // The build has a crash-reporting destination.
    bool crashReportingAvailable = false;
    // Nothing: the desktop's default handler.
    std::function<void(const QUrl&)> openURL;
  };

  SettingsTab(AppModel& model, Options options, QWidget* parent = nullptr);

  // The sign-out question while it is shown.
  QMessageBox* signOutConfirmation() const { return confirmation_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makeAccountSection();
  QWidget* makeUpdatesSection();
  QWidget* makeCrashSection();
  QWidget* makeExperimentalSection();
  void updateAccount();
  void updateUpdates();
  void updateSwitches();
  void confirmSignOut();

  AppModel& model_;
  Options options_;
  QLabel* avatar_ = nullptr;
  QLabel* accountName_ = nullptr;
  QLabel* accountEmail_ = nullptr;
  QPushButton* signOut_ = nullptr;
  QLabel* version_ = nullptr;
  QCheckBox* automaticChecks_ = nullptr;
  QPushButton* checkForUpdates_ = nullptr;
  QLabel* updateFailure_ = nullptr;
  QCheckBox* crashReports_ = nullptr;
  QCheckBox* proxyFolders_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace varnel
