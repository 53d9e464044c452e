#pragma once

// A model on the home of a MountedStandIn: its container, descriptor folder
// and mount root are the ones the test's own mounts use, its service the
// stand-in, its time a manual clock.
#include <QCoreApplication>
#include <chrono>
#include <memory>

#include "Shared/Support/Configuration.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Model/MountedStandIn.h"

namespace varnel::mount_test {

inline AppModel::Environment modelEnvironment(MountedStandIn& standIn) {
  testing_support::qtApplication();
  AppModel::Environment e;
  e.appGroupContainer = fs::path(standIn.home()) / "data" / appGroupIdentifier();
  e.descriptorDirectory = standIn.places().descriptorDirectory();
  e.apiBaseURL = standIn.service().baseURL();
  SessionConfiguration configuration;
  configuration.extraCAFile = standIn.service().caFile();
  e.http = std::make_shared<HttpSession>(configuration);
  e.defaults = std::make_shared<QSettings>(QString::fromStdString(standIn.home() + "/defaults.ini"),
                                           QSettings::IniFormat);
  e.clock = std::make_shared<testing_support::ManualClock>();
  e.legacyKeychain = false;
  e.homeDirectory = standIn.home();
  e.bundlePath = testing_support::installedProgram(e.homeDirectory);
  e.startPolling = false;
  return e;
}

// Whether the model can mount in this build: its mount root answers
// ENOTSUP until the mounting code is in.
inline bool modelCanMount(AppModel& model) {
  try {
    model.mountRoot();
    return true;
  } catch (const PosixError& error) {
    if (error.posixCode() == ENOTSUP) return false;
    throw;
  }
}

// Runs one operation of the model to its end; false after the watchdog.
inline bool runToEnd(AppModel& model, ModelTask<> task,
                     std::chrono::seconds watchdog = std::chrono::seconds(60)) {
  auto done = std::make_shared<bool>(false);
  auto flagged = [](ModelTask<> inner, std::shared_ptr<bool> flag) -> ModelTask<> {
    co_await inner;
    *flag = true;
  };
  model.start(flagged(std::move(task), done));
  const auto deadline = std::chrono::steady_clock::now() + watchdog;
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return *done;
}

}  // namespace varnel::mount_test
