#pragma once

// A model on its own folders, user defaults and a clock that moves only
// when told, for views drawn offscreen. The model talks to no service
// unless a test starts one; its state is set through its setters, as its
// own reads would set it. Clicks on the views are observed through the
// model: the event its action logs and the properties it changes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Varnel/Model/AppModel.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Views/ViewTestApp.h"

namespace varnel::view_test {

using testing_support::ManualClock;
using testing_support::TempDir;

class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    viewTestApp();
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(logMu_);
      logLines_.push_back(line);
    });
    defaults_ = std::make_shared<QSettings>(
        QString::fromStdString((dir_.path() / "defaults.ini").string()), QSettings::IniFormat);
    std::filesystem::create_directories(dir_.path() / "container");
  }
  void TearDown() override {
    model_.reset();
    Logger::setSinkForTesting(nullptr);
  }

  // A model's surroundings in the test's folder, on the test's clock.
  AppModel::Environment environment() {
    AppModel::Environment e;
    e.appGroupContainer = dir_.path() / "container";
    e.descriptorDirectory = dir_.path() / "drives";
    e.apiBaseURL = "https://127.0.0.1:9";
    e.http = std::make_shared<HttpSession>(SessionConfiguration{});
    e.defaults = defaults_;
    e.clock = clock_;
    e.legacyKeychain = false;
    e.homeDirectory = dir_.path() / "home";
    e.bundlePath = testing_support::installedProgram(e.homeDirectory);
    e.startPolling = false;
    e.showInFileManager = [shown = shownInFileManager_](const std::filesystem::path& path, bool) {
      shown->push_back(path);
    };
    // A save dialog the user always cancels; what it proposed is kept.
    e.chooseSaveLocation = [asked = savePrompts_](const std::string& proposed) {
      asked->push_back(proposed);
      return std::optional<std::filesystem::path>();
    };
    // The readiness check is counted, not run against this machine.
    e.checkExtension = [checks = extensionChecks_] {
      *checks += 1;
      return ExtensionRegistration{};
    };
    return e;
  }

  int extensionChecks() const { return extensionChecks_->load(); }
  // The names the save dialog proposed (GUI thread only).
  const std::vector<std::string>& savePrompts() const { return *savePrompts_; }
  // What the model asked the file manager to show (GUI thread only).
  const std::vector<std::filesystem::path>& shownInFileManager() const {
    return *shownInFileManager_;
  }

  // A model past the first-run setup, so the windows show their tabs.
  static void finishSetup(AppModel& m) {
    m.setLaunchChecked(true);
    m.setHasCredentials(true);
    m.setHasConnectedDrive(true);
  }

  AppModel& model() {
    if (!model_) model_ = std::make_unique<AppModel>(environment());
    return *model_;
  }

  // Lets queued redraws and deletions run.
  static void settle() {
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  // Processes events until `done` holds; false after a minute.
  template <typename Predicate>
  static bool pump(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  std::size_t logged(const std::string& text) {
    MutexLock lock(logMu_);
    std::size_t n = 0;
    for (const std::string& line : logLines_) n += line.find(text) != std::string::npos;
    return n;
  }

  // The visible widget of that object name and type; fails the test when
  // there is none.
  template <typename W = QWidget>
  static W* find(QWidget& root, const std::string& name) {
    for (W* each : root.findChildren<W*>(QString::fromStdString(name))) {
      if (each->isVisibleTo(&root)) return each;
    }
    ADD_FAILURE() << "no visible " << name;
    return nullptr;
  }
  template <typename W = QWidget>
  static bool has(QWidget& root, const std::string& name) {
    for (W* each : root.findChildren<W*>(QString::fromStdString(name))) {
      if (each->isVisibleTo(&root)) return true;
    }
    return false;
  }
  // Every visible label's text, in creation order.
  static std::vector<std::string> texts(QWidget& root) {
    std::vector<std::string> all;
    for (QLabel* label : root.findChildren<QLabel*>()) {
      if (label->isVisibleTo(&root)) all.push_back(label->text().toStdString());
    }
    return all;
  }
  static bool showsText(QWidget& root, const std::string& text) {
    for (const std::string& each : texts(root)) {
      if (each == text) return true;
    }
    return false;
  }
  static QAbstractButton* button(QWidget& root, const std::string& title) {
    for (QAbstractButton* each : root.findChildren<QAbstractButton*>()) {
      if (each->isVisibleTo(&root) && each->text().toStdString() == title) return each;
    }
    return nullptr;
  }

  // Shows `view` at the window's size, as the main window would.
  static void present(QWidget& view, int width = 620, int height = 520) {
    view.resize(width, height);
    view.show();
    settle();
  }

  TempDir dir_;
  std::shared_ptr<QSettings> defaults_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<std::vector<std::filesystem::path>> shownInFileManager_ =
      std::make_shared<std::vector<std::filesystem::path>>();
  std::shared_ptr<std::vector<std::string>> savePrompts_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<int>> extensionChecks_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<AppModel> model_;

 private:
  Mutex logMu_;
  std::vector<std::string> logLines_;
};

inline Drive sampleDrive(const std::string& id, const std::string& name,
                         DrivePermission permission = DrivePermission::edit) {
  Drive drive;
  drive.id = id;
  drive.organizationId = "org_sample";
  drive.name = name;
  drive.mountName = name;
  drive.permission = permission;
  return drive;
}

}  // namespace varnel::view_test
