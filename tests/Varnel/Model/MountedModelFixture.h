#pragma once

// A model whose home, app-group container and descriptor folder are those
// of a MountedStandIn, so its operations mount the stand-in's Drives for
// real with the mount helper, and whose view of the mount table is cut
// down to that home. The stand-in's watchdog cuts a hung mount loose; the
// fixture's pump fails a test whose operation does not end.
#include <gtest/gtest.h>

#include <optional>

#include "Shared/Base/FileUtil.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/MountNames.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Model/MountedStandIn.h"

namespace varnel::mount_test {

class MountedModelFixture : public testing_support::AppModelFixture {
 public:
  // `e` with the service, home, app-group container, descriptor folder and
  // tools of `standIn`, and the mount table cut down to its home: for
  // fixtures of another base (the views') that mount too.
  static AppModel::Environment mountEnvironment(AppModel::Environment e, MountedStandIn& standIn) {
    SessionConfiguration configuration;
    configuration.extraCAFile = standIn.service().caFile();
    e.apiBaseURL = standIn.service().baseURL();
    e.http = std::make_shared<HttpSession>(configuration);
    e.webSessions = [http = e.http] { return std::make_unique<HeadlessWebSession>(http); };
    e.appGroupContainer = fs::path(standIn.home()) / "data" / appGroupIdentifier();
    e.homeDirectory = standIn.home();
    e.descriptorDirectory = standIn.places().descriptorDirectory();
    e.mountTools = standIn.mounter().tools();
    e.mountTable = ownMountTable(standIn.home());
    return e;
  }

 protected:
  void SetUp() override {
    AppModelFixture::SetUp();
    standIn_.emplace();
  }
  void TearDown() override {
    model_.reset();
    standIn_.reset();
    AppModelFixture::TearDown();
  }

  MountedStandIn& standIn() { return *standIn_; }
  fs::path home() const { return standIn_->home(); }
  fs::path container() const { return home() / "data" / appGroupIdentifier(); }
  fs::path mountPoint(const std::string& folderName) const {
    return home() / "Varnel" / folderName;
  }
  fs::path descriptorFile(const std::string& fileName) const {
    return standIn_->places().descriptorDirectory() / fileName;
  }
  // Mounted, ours, from the descriptor of that Drive's volume of `kind`.
  bool mounted(const std::string& folderName, const std::string& driveId,
               MountDescriptor::Kind kind = MountDescriptor::Kind::drive) const {
    return standIn_->mounter().isVolumeMounted(folderName, descriptorFileName(driveId, kind));
  }
  Drive archiveDrive() {
    return *standIn_->service().model().driveTree().drive(standIn_->sample().readOnlyDriveId);
  }

  AppModel::Environment mountEnvironment() { return mountEnvironment(environment(), *standIn_); }
  AppModel& makeMountedModel() { return makeModel(mountEnvironment()); }

  // Runs refresh passes until `done` holds; false after the watchdog.
  template <typename Predicate>
  bool refreshUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run(model().refresh());
      QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
    return true;
  }

 private:
  std::optional<MountedStandIn> standIn_;
};

}  // namespace varnel::mount_test
