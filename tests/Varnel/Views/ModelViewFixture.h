#pragma once

// The model fixture of the model tests under the one QApplication of
// ViewTestApp.h, for the view tests: a real model on its own folders, user
// defaults and clock, with the stand-in service when a test wants one. The
// model's log is kept so a test sees which operation a click started, also
// the ones that are not built yet and only say so.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "ViewTestApp.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel::view_test {

class ModelViewFixture : public testing_support::AppModelFixture {
 protected:
  // Not the base's: it would make a second application object.
  void SetUp() override {
    viewTestApp();
    // The pointer stays off the windows, so no row is drawn hovered.
    QCursor::setPos(-1000, -1000);
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(viewLogMu_);
      viewLog_.push_back(line);
    });
    container_ = dir_.path() / "container";
    std::filesystem::create_directories(container_);
    defaults_ = std::make_shared<QSettings>(
        QString::fromStdString((dir_.path() / "defaults.ini").string()), QSettings::IniFormat);
  }
  void TearDown() override {
    if (::testing::Test::HasFailure()) {
      MutexLock lock(viewLogMu_);
      for (const std::string& line : viewLog_) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    // Widgets first: they hold the model.
    widgets_.clear();
    AppModelFixture::TearDown();
  }

  // Keeps a widget alive until the model goes.
  template <typename W>
  W& keep(std::unique_ptr<W> widget) {
    W& ref = *widget;
    widgets_.push_back(std::move(widget));
    return ref;
  }

  // Lets queued redraws and what clicks started run.
  void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }

  // Lines of the model's log that hold every one of the parts.
  std::size_t loggedWith(std::initializer_list<std::string> parts) {
    MutexLock lock(viewLogMu_);
    std::size_t n = 0;
    for (const std::string& line : viewLog_) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      n += all;
    }
    return n;
  }
  // A model whose surroundings record what a click reached: the readiness
  // check, the move to the install folder (a small bundle of the test's
  // own, never the real one) and the quit after it.
  using AppModelFixture::makeModel;
  AppModel& makeModel() {
    AppModel::Environment e = environment();
    const std::filesystem::path bundle = dir_.path() / "bundle";
    std::filesystem::create_directories(bundle);
    writeFileAtomically(bundle / "varnel", "#!/bin/sh\n", 0755);
    writeFileAtomically(bundle / "varnel-manifest.json",
                        R"({"application": "works.tarn.varnel", "files": ["varnel"]})", 0644);
    e.bundlePath = bundle / "varnel";
    e.developmentBuild = true;  // never asked to move unless a test says so
    e.checkExtension = [this] {
      ++extensionChecks_;
      return ExtensionRegistration{};
    };
    e.startMovedCopy = [this](const std::filesystem::path&, const std::filesystem::path&) {
      ++movesStarted_;
    };
    e.quitApplication = [this] { ++quits_; };
    return makeModel(std::move(e));
  }

  // How many times the operation a control names was started, seen by what
  // it does first: its log event or the surroundings it calls.
  std::size_t started(const std::string& op) {
    if (op == "signIn") return loggedWith({"oauth_sign_in"});
    if (op == "signOut") return loggedWith({"oauth_sign_out"});
    if (op == "fetchInstalledExtensions") return extensionChecks_.load();
    if (op == "moveToApplications") return quits_.load();
    if (op == "openDriveFolder") return shownInFileManager_.size();
    if (op == "disconnectMount") return loggedWith({"drive_disconnect"});
    if (op == "connect") return loggedWith({"drive_connect"});
    ADD_FAILURE() << "no observation for " << op;
    return 0;
  }

  std::vector<std::unique_ptr<QWidget>> widgets_;
  std::atomic<std::size_t> extensionChecks_{0};
  std::atomic<std::size_t> movesStarted_{0};
  std::atomic<std::size_t> quits_{0};

 private:
  Mutex viewLogMu_;
  std::vector<std::string> viewLog_;
};

inline Drive testDrive(const std::string& id, const std::string& name,
                       DrivePermission permission = DrivePermission::edit) {
  Drive d;
  d.id = id;
  d.organizationId = "org_1";
  d.name = name;
  d.mountName = name;
  d.permission = permission;
  return d;
}

// The first button shown in `root` whose accessible name is `name`.
inline QAbstractButton* buttonNamed(QWidget& root, const QString& name) {
  for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    if (button->accessibleName() == name && button->isVisibleTo(&root)) return button;
  }
  return nullptr;
}

// Every label's text shown in `root`.
inline std::vector<std::string> labelTexts(QWidget& root) {
  std::vector<std::string> texts;
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&root) && !label->text().isEmpty()) {
      texts.push_back(label->text().toStdString());
    }
  }
  return texts;
}

inline bool showsText(QWidget& root, const std::string& text) {
  for (const std::string& shown : labelTexts(root)) {
    if (shown == text) return true;
  }
  return false;
}

}  // namespace varnel::view_test
