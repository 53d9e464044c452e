// The updater over the real model: the update unmount, the alert's facts and
// the unmount at quit come from AppModel, the framework's callbacks and the
// clock from the test.
#include "Varnel/Model/AppModelUpdateAccess.h"

#include <gtest/gtest.h>

#include "AppModelFixture.h"
#include "Shared/Support/BundleInfo.h"
#include "UpdateTestDoubles.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class AppModelUpdateAccessTest : public testing_support::AppModelFixture {
 protected:
  // An updater without a feed over the model: the test calls the callbacks
  // the framework would call.
  std::unique_ptr<AppUpdater> makeUpdater() {
    AppUpdaterEnvironment environment;
    environment.info =
        BundleInfo(Json{{"CFBundleShortVersionString", "1.3.0"}, {"CFBundleVersion", "130"}});
    environment.defaults = defaults_.get();
    environment.presentAlert = [this](const UpdateBusyAlert& alert) {
      alerts_.push_back(alert);
      return answer_;
    };
    environment.sleep = updateClock_.sleeper();
    return std::make_unique<AppUpdater>(std::make_unique<AppModelUpdateAccess>(model()),
                                        std::move(environment));
  }

  // Lets the model's operations run until `condition` holds.
  bool settle(const std::function<bool()>& condition) { return pump(condition); }

  update_test::ManualMainThread mainThread_;
  update_test::ManualClock updateClock_{mainThread_};
  std::vector<UpdateBusyAlert> alerts_;
  std::size_t answer_ = 0;
  int installs_ = 0;
};

TEST_F(AppModelUpdateAccessTest, NothingMountedInstallsAtOnceButNeverInsideTheCall) {
  makeModel();
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  EXPECT_TRUE(updater->postponeRelaunch([this] { installs_ += 1; }));
  EXPECT_EQ(installs_, 0) << "the framework hears the answer before anything installs";
  ASSERT_TRUE(settle([&] { return installs_ == 1; }));
  EXPECT_TRUE(alerts_.empty());
  EXPECT_EQ(updateClock_.pendingSleeps(), 0u);
  EXPECT_EQ(logged("update_install_postponed"), 0u);
}

TEST_F(AppModelUpdateAccessTest, ABusyDriveAsksOnceAndInstallWhenFreeResumesOnceItIsOff) {
  AppModel& m = makeModel();
  m.setConnectedMounts({{"drv_1", "Team"}});
  m.setPendingOperationCount(2);
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  EXPECT_TRUE(updater->postponeRelaunch([this] { installs_ += 1; }));
  ASSERT_TRUE(settle([&] { return !alerts_.empty(); }));
  EXPECT_EQ(alerts_[0].informativeText, AppUpdater::busyAlert({}, 2).informativeText);
  EXPECT_NE(alerts_[0].messageText.find("is still in use"), std::string::npos);
  EXPECT_EQ(logged("update_install_postponed reason=drive_busy"), 1u);

  // Still mounted at the first retry.
  updateClock_.advance(10s);
  ASSERT_TRUE(settle([&] { return updateClock_.pendingSleeps() == 1; }));
  EXPECT_EQ(installs_, 0);
  // The Drive goes off; the next retry finds everything off.
  m.setConnectedMounts({});
  updateClock_.advance(10s);
  ASSERT_TRUE(settle([&] { return installs_ == 1; }));
  EXPECT_EQ(logged("update_install_resumed"), 1u);
  EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(AppModelUpdateAccessTest, QuittingWithAMountedDriveKeepsTheUpdate) {
  AppModel& m = makeModel();
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  updater->didExtractUpdate(UpdateItem{"1.4.0", "140", "", 1, "", ""});
  m.setConnectedProxyMounts({{"drv_1", "Team (Proxies)"}});
  updater->applicationWillTerminate();
  EXPECT_EQ(logged("update_install_kept_for_next_quit reason=drive_mounted"), 1u);
  m.setConnectedProxyMounts({});
  updater->applicationWillTerminate();
  EXPECT_EQ(logged("update_install_kept_for_next_quit"), 1u);
  EXPECT_EQ(logged("update_install_on_quit"), 2u);
}

TEST_F(AppModelUpdateAccessTest, AModelThatGoesFirstNeverAnswers) {
  makeModel();
  bool answered = false;
  AppModelUpdateAccess access(model());
  access.disconnectAllForUpdate([&](bool) { answered = true; });
  model_.reset();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

TEST_F(AppModelUpdateAccessTest, TheRunningApplicationsUpdaterReadsInfoJsonBesideIt) {
  // The build tree's Info.json, beside this test: no feed, a development
  // build.
  EXPECT_EQ(BundleInfo::main().flag("TWDevelopmentBuild"), std::optional<bool>(true));
  makeModel();
  std::unique_ptr<AppUpdater> updater = makeAppUpdater(model(), *defaults_, nullptr);
  EXPECT_FALSE(updater->isAvailable());
  EXPECT_EQ(updater->controller(), nullptr);
  EXPECT_EQ(updater->installedVersion(), AppUpdater::installedVersionOf(BundleInfo::main()));
  EXPECT_NE(updater->installedVersion().find("("), std::string::npos);
}

}  // namespace
}  // namespace varnel
