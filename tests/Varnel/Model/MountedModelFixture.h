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

  AppModel::Environment mountEnvironment() {
    AppModel::Environment e = environment();
    SessionConfiguration configuration;
    configuration.extraCAFile = standIn_->service().caFile();
    e.apiBaseURL = standIn_->service().baseURL();
    e.http = std::make_shared<HttpSession>(configuration);
    e.webSessions = [http = e.http] { return std::make_unique<HeadlessWebSession>(http); };
    e.appGroupContainer = container();
    e.homeDirectory = home();
    e.descriptorDirectory = standIn_->places().descriptorDirectory();
    e.mountTools = standIn_->mounter().tools();
    e.mountTable = ownMountTable(home());
    return e;
  }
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
