// A Drive whose daemon died: the mount table still lists the volume, but
// its folder answers "Transport endpoint is not connected". The next
// polling pass (or Drive-list load) shows the Drive as not serving,
// unmounts it lazily and mounts the Drive again, and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>

#include "Shared/Support/SyncPoint.h"
#include "Varnel/Model/MountLiveness.h"
#include "tests/Varnel/Model/GatedMountTools.h"
#include "tests/Varnel/Model/MountedModelFixture.h"

namespace varnel::mount_test {
namespace {

using Map = AppModel::MountMap;

class AppModelDeadDaemonTest : public MountedModelFixture {
 protected:
  // The folder's answer to a stat: 0 or the errno.
  int folderAnswer(const std::string& folderName) {
    struct stat status {};
    return ::stat(mountPoint(folderName).c_str(), &status) == 0 ? 0 : errno;
  }
  bool lists(const std::string& folderName, const std::string& entry) {
    std::error_code error;
    return fs::exists(mountPoint(folderName) / entry, error) && !error;
  }
  // Every process serving the test's home ends at once, as after kill -9.
  void killDaemons() {
    const std::vector<pid_t> daemons = processesUnder(home().string());
    ASSERT_FALSE(daemons.empty());
    for (pid_t pid : daemons) ::kill(pid, SIGKILL);
    ASSERT_TRUE(pump([&] { return folderAnswer("Studio") == ENOTCONN; }))
        << "the folder still answers: " << folderAnswer("Studio");
    ASSERT_TRUE(mounted("Studio", standIn().sample().driveId)) << "the table still lists it";
  }
  // A model that lists the sample Drive and has turned it on.
  AppModel& modelWithStudioMounted() {
    AppModel& m = makeMountedModel();
    const Drive studio = standIn().sampleDrive();
    m.setDrives({studio});
    m.setDrivesLoaded(true);
    run(m.connect(studio));
    return m;
  }
  // One polling pass, one that does not also reconcile: `passes` counts
  // the passes that ended.
  void onePass(const QSignalSpy& passes) {
    ASSERT_NE(passes.count() % AppModel::kExtensionCheckEvery, 0);
    const qsizetype before = passes.count();
    ASSERT_TRUE(pump([&] { return clock_->pendingWaits() == 1u; }));
    clock_->advance(AppModel::kPollInterval);
    ASSERT_TRUE(pump([&] { return passes.count() == before + 1; })) << "pass did not end";
  }
  // The next pass, whichever it is, `after` from the last, and the remount
  // it started.
  void passAndRemount(const QSignalSpy& passes,
                      ModelClock::Duration after = AppModel::kPollInterval) {
    const qsizetype before = passes.count();
    ASSERT_TRUE(pump([&] { return clock_->pendingWaits() == 1u; }));
    clock_->advance(after);
    ASSERT_TRUE(pump([&] {
      return passes.count() == before + 1 && model().busyDriveIds().empty();
    })) << "pass or remount did not end";
  }
  // A model whose tools are `gated`, with the sample Drive listed and on,
  // its proxies volume too when `proxies`, and its polling loop started.
  AppModel& pollingModelWithStudioOn(GatedMountTools& gated, bool proxies,
                                     std::unique_ptr<QSignalSpy>& passes) {
    AppModel::Environment e = mountEnvironment();
    e.mountTools = gated.tools();
    AppModel& m = makeModel(std::move(e));
    const Drive studio = standIn().sampleDrive();
    m.setProxyFoldersEnabled(proxies);
    m.setDrives({studio});
    m.setDrivesLoaded(true);
    run(m.connect(studio));
    if (proxies) run(m.connectProxies(studio));
    passes = std::make_unique<QSignalSpy>(&m, &AppModel::pollingPassEnded);
    m.start(m.pollLoop());
    EXPECT_TRUE(pump([&] { return passes->count() == 1; }));
    return m;
  }
};

TEST(MountLiveness, OnlyAFolderThatAnswersNotConnectedIsDead) {
  testing_support::TempDir dir;
  const std::vector<std::string> points = {dir.path().string(), (dir.path() / "missing").string()};
  EXPECT_TRUE(disconnectedMountPoints(points, std::chrono::seconds(10)).empty());
  EXPECT_TRUE(disconnectedMountPoints({}, std::chrono::seconds(10)).empty());
}

TEST_F(AppModelDeadDaemonTest, AKilledDaemonsDriveIsMountedAgainAtTheNextPass) {
  AppModel& m = modelWithStudioMounted();
  const Drive studio = standIn().sampleDrive();
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  ASSERT_TRUE(lists("Studio", "Projects"));
  const std::size_t shownBefore = shownInFileManager_.size();

  QSignalSpy passes(&m, &AppModel::pollingPassEnded);
  // What the Drive's row shows as each pass ends.
  std::vector<bool> servingAtPassEnd;
  QObject::connect(&m, &AppModel::pollingPassEnded, &m,
                   [&] { servingAtPassEnd.push_back(m.connectedMounts().contains(studio.id)); });
  m.start(m.pollLoop());
  ASSERT_TRUE(pump([&] { return passes.count() == 1; }));
  // One pass, the first after the kill (not one that also reconciles), and
  // no other until the Drive lists again.
  const auto nextPass = [&] {
    onePass(passes);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(servingAtPassEnd.back()) << "the dead Drive still shows as serving";
  };
  const struct {
    const char* what;
    std::function<void()> reconcile;
  } cases[] = {
      {"the next polling pass", nextPass},
      {"a Drive-list load", [&] { run(m.refreshDrives()); }},
  };
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    killDaemons();
    if (HasFatalFailure()) return;
    c.reconcile();
    EXPECT_TRUE(pump([&] { return lists("Studio", "Projects") && m.busyDriveIds().empty(); }))
        << "the Drive's folder never listed again: " << folderAnswer("Studio");
    EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
    EXPECT_EQ(logged("dead_mount_unmounted"), round);
    EXPECT_EQ(logged("dead_mount_remounted"), round);
    // The Drive's row and the activity feed say what happened.
    ASSERT_TRUE(m.driveAlerts().contains(studio.id));
    EXPECT_EQ(m.driveAlerts().at(studio.id).title, "Studio was mounted again");
    EXPECT_TRUE(pump([&] {
      return std::count_if(m.activity().begin(), m.activity().end(), [&](const ActivityEvent& e) {
               return e.kind == ActivityKind::driveRestarted && e.driveId == studio.id;
             }) == static_cast<std::ptrdiff_t>(round);
    }));
    EXPECT_EQ(shownInFileManager_.size(), shownBefore) << "no window opens for it";
  }

  // A live Drive is left alone.
  run(m.refreshDrives());
  EXPECT_EQ(logged("dead_mount_unmounted"), round);
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

// The Drive's notice that it was mounted again stands for a while, then
// goes by itself; the Activity entry that records the restart stays. A
// failed remount's alert is no notice: it stays, and the user cannot close
// it.
TEST_F(AppModelDeadDaemonTest, TheMountedAgainNoticeGoesByItselfAfterAWhile) {
  GatedMountTools gated(home() / "tools", standIn().mounter().tools());
  std::unique_ptr<QSignalSpy> passes;
  AppModel& m = pollingModelWithStudioOn(gated, false, passes);
  const Drive studio = standIn().sampleDrive();
  const auto alertTitle = [&]() -> std::string {
    const auto shown = m.driveAlerts().find(studio.id);
    return shown == m.driveAlerts().end() ? "(none)" : shown->second.title;
  };
  gated.failMounts();
  killDaemons();
  if (HasFatalFailure()) return;
  passAndRemount(*passes);
  if (HasFatalFailure()) return;
  ASSERT_EQ(alertTitle(), "Studio could not be mounted again");
  EXPECT_FALSE(m.driveAlertDismissible(studio.id));
  m.dismissDriveAlert(studio.id);
  EXPECT_EQ(alertTitle(), "Studio could not be mounted again");

  gated.passAll();
  passAndRemount(*passes);
  if (HasFatalFailure()) return;
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_EQ(alertTitle(), "Studio was mounted again");
  EXPECT_TRUE(m.driveAlertDismissible(studio.id));
  passAndRemount(*passes, AppModel::kDriveNoticeLifetime - AppModel::kPollInterval);
  if (HasFatalFailure()) return;
  EXPECT_EQ(alertTitle(), "Studio was mounted again") << "gone before its time";
  QSignalSpy alerts(&m, &AppModel::driveAlertsChanged);
  passAndRemount(*passes);
  if (HasFatalFailure()) return;
  EXPECT_EQ(alertTitle(), "(none)") << "still shown after its time";
  EXPECT_EQ(alerts.count(), 1);
  EXPECT_EQ(std::count_if(m.activity().begin(), m.activity().end(),
                          [&](const ActivityEvent& e) {
                            return e.kind == ActivityKind::driveRestarted && e.driveId == studio.id;
                          }),
            1);
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

// A remount that fails (here: a named pipe was put into the bare folder
// before it, which a Drive can never take in) is tried again later. Until
// one succeeds nothing serves the Drive: it counts as off, so the upload
// waiting in its replica is not under way, and it waits to be mounted
// again, not turned on. Its alert says the host's own remount failed and
// what to do about the pipe, and its technical line is one line with the
// error's own code.
TEST_F(AppModelDeadDaemonTest, ARemountThatFailedIsOffUntilTriedAgainAtTheNextPass) {
  AppModel& m = modelWithStudioMounted();
  const Drive studio = standIn().sampleDrive();
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  // An upload that waits: the service refuses every upload.
  standIn().service().faults().failNext(
      100000, 503, "{}",
      "/api/organizations/" + standIn().sample().organizationId + "/storage/uploads");
  std::ofstream(mountPoint("Studio") / "wait.bin") << std::string(70'000, 'w');
  ASSERT_TRUE(refreshUntil([&] { return m.activeUploadCount() == 1; }));

  QSignalSpy passes(&m, &AppModel::pollingPassEnded);
  m.start(m.pollLoop());
  ASSERT_TRUE(pump([&] { return passes.count() == 1; }));
  const fs::path left = mountPoint("Studio") / "left.pipe";
  struct ClearHook {
    ~ClearHook() { SyncPoint::instance().clearCallback("AppModel::remountDeadVolumes"); }
  } clearHook;
  // Whether the Drive counted as off as each remount began.
  std::vector<bool> offAtRemount;
  SyncPoint::instance().setCallback("AppModel::remountDeadVolumes", [&] {
    offAtRemount.push_back(m.driveKnownOff(studio.id));
    if (offAtRemount.size() == 1) {
      ASSERT_EQ(::mkfifo(left.c_str(), 0600), 0) << std::strerror(errno);
    }
  });
  killDaemons();
  if (HasFatalFailure()) return;
  onePass(passes);
  ASSERT_TRUE(pump([&] { return logged("dead_mount_remount_failed") == 1u; }));
  ASSERT_TRUE(pump([&] { return m.busyDriveIds().empty(); }));
  EXPECT_TRUE(m.connectedMounts().empty());
  EXPECT_TRUE(m.driveKnownOff(studio.id));
  EXPECT_TRUE(m.driveAwaitsRemount(studio.id));
  EXPECT_TRUE(pump([&] { return m.activeUploadCount() == 0; }))
      << m.activeUploadCount() << " uploads under way";
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  const StorageAlert alert = m.driveAlerts().at(studio.id);
  EXPECT_EQ(alert.title, "Studio could not be mounted again");
  EXPECT_EQ(alert.detail, "Its folder holds " + left.string() +
                              ", which can't be brought in. Move it out of the folder (it is "
                              "read-only while nothing is mounted on it: make it writable "
                              "first); Varnel keeps trying to mount Studio again.");
  ASSERT_TRUE(alert.technical);
  EXPECT_EQ(alert.technical->find('\n'), std::string::npos) << *alert.technical;
  // It names what keeps the Drive off.
  EXPECT_NE(alert.technical->find("left.pipe"), std::string::npos) << *alert.technical;
  EXPECT_TRUE(alert.technical->ends_with(" \u00b7 code 95")) << *alert.technical;

  // Moved out: the next pass mounts it, and its upload is under way again.
  fs::remove(left);
  onePass(passes);
  EXPECT_TRUE(pump([&] { return lists("Studio", "Projects") && m.busyDriveIds().empty(); }))
      << "the Drive's folder never listed again: " << folderAnswer("Studio");
  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_EQ(logged("dead_mount_remounted"), 1u);
  EXPECT_FALSE(m.driveKnownOff(studio.id));
  EXPECT_EQ(m.activeUploadCount(), 1);
  // On while the first try ran, off while the one after a failure did.
  EXPECT_EQ(offAtRemount, (std::vector<bool>{false, true}));
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  EXPECT_EQ(m.driveAlerts().at(studio.id).title, "Studio was mounted again");
  standIn().service().faults().reset();
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

// A remount that keeps failing is tried again 2 s later, then twice as
// long each time up to 30 s, until the helper mounts it again. The Drive
// counts as on while the first try runs, and as off from its failure on,
// waiting to be mounted again (the user never turned it off). Its alert,
// in the words of the host's own remount, is one steady alert while the
// same failure repeats: no retry takes it down, so it never blinks and its
// opened Details stay open; another failure replaces it.
TEST_F(AppModelDeadDaemonTest, FailedRemountsBackOffUnderOneSteadyAlert) {
  GatedMountTools gated(home() / "tools", standIn().mounter().tools());
  std::unique_ptr<QSignalSpy> passes;
  AppModel& m = pollingModelWithStudioOn(gated, false, passes);
  const Drive studio = standIn().sampleDrive();
  ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  // The Drive's alert at each of its changes, and whether the Drive counted
  // as off as each remount began.
  std::vector<std::string> alerts;
  QObject::connect(&m, &AppModel::driveAlertsChanged, &m, [&] {
    const auto shown = m.driveAlerts().find(studio.id);
    alerts.push_back(shown == m.driveAlerts().end()
                         ? "(none)"
                         : shown->second.title + " / " + shown->second.technical.value_or(""));
  });
  std::vector<bool> offAtRemount;
  struct ClearHook {
    ~ClearHook() { SyncPoint::instance().clearCallback("AppModel::remountDeadVolumes"); }
  } clearHook;
  SyncPoint::instance().setCallback("AppModel::remountDeadVolumes",
                                    [&] { offAtRemount.push_back(m.driveKnownOff(studio.id)); });

  gated.failMounts();
  const std::size_t runsBefore = gated.mountRuns().size();
  killDaemons();
  if (HasFatalFailure()) return;
  // The passes, 2 s apart, at which the helper ran, counted from the one
  // that found the Drive dead.
  std::vector<int> triedAt;
  for (int pass = 0; pass <= 45; ++pass) {
    passAndRemount(*passes);
    if (HasFatalFailure()) return;
    const std::size_t runs = gated.mountRuns().size() - runsBefore;
    ASSERT_LE(runs, triedAt.size() + 1) << "two tries in one pass";
    if (runs > triedAt.size()) triedAt.push_back(pass);
    // Another failure from the try at pass 30 on.
    if (pass == 20) gated.failMounts("", 6);
    EXPECT_TRUE(m.remountingDriveIds().contains(studio.id)) << "pass " << pass;
    EXPECT_TRUE(m.driveKnownOff(studio.id)) << "pass " << pass;
    EXPECT_TRUE(m.driveAwaitsRemount(studio.id)) << "pass " << pass;
  }
  EXPECT_EQ(triedAt, (std::vector<int>{0, 1, 3, 7, 15, 30, 45}));
  std::vector<bool> offAtTries(triedAt.size(), true);
  offAtTries.front() = false;
  EXPECT_EQ(offAtRemount, offAtTries);
  EXPECT_EQ(alerts, (std::vector<std::string>{
                        "Studio could not be mounted again / mount refused for the test "
                        "\u00b7 code 5",
                        "Studio could not be mounted again / mount refused for the test "
                        "\u00b7 code 6"}));
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  EXPECT_EQ(m.driveAlerts().at(studio.id).detail,
            "The program serving its folder had stopped. Varnel keeps trying to mount it again.");
  EXPECT_EQ(logged("dead_mount_remount_failed"), triedAt.size());

  // The helper mounts again: the next try, 30 s after the last, brings the
  // Drive back and says so.
  gated.passAll();
  for (int pass = 46; pass < 60; ++pass) {
    passAndRemount(*passes);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m.connectedMounts().empty()) << "tried early, at pass " << pass;
  }
  passAndRemount(*passes);
  if (HasFatalFailure()) return;
  EXPECT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
  EXPECT_TRUE(lists("Studio", "Projects"));
  EXPECT_TRUE(m.remountingDriveIds().empty());
  EXPECT_FALSE(m.driveKnownOff(studio.id));
  ASSERT_TRUE(m.driveAlerts().contains(studio.id));
  EXPECT_EQ(m.driveAlerts().at(studio.id).title, "Studio was mounted again");
  run(m.disconnect(studio.id));
  EXPECT_TRUE(mountsUnder(home().string()).empty());
}

// A proxies volume whose remount failed is tried again only while it is
// wanted: once proxy folders are turned off, or its Drive is, it is let go
// instead of failing at every pass for ever.
TEST_F(AppModelDeadDaemonTest, AProxiesRemountIsLetGoOnceProxiesOrItsDriveAreOff) {
  GatedMountTools gated(home() / "tools", standIn().mounter().tools());
  const Drive studio = standIn().sampleDrive();
  const struct {
    const char* what;
    std::function<void(AppModel&)> turnOff;
  } cases[] = {
      {"proxy folders turned off", [](AppModel& m) { m.setProxyFoldersEnabled(false); }},
      {"its Drive turned off", [&](AppModel& m) { run(m.disconnect(studio.id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gated.passAll();
    std::unique_ptr<QSignalSpy> passes;
    AppModel& m = pollingModelWithStudioOn(gated, true, passes);
    ASSERT_TRUE(m.connectedProxyMounts().contains(studio.id));
    gated.failMounts(descriptorFileName(studio.id, MountDescriptor::Kind::proxies));
    killDaemons();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump([&] { return folderAnswer("Studio (Proxies)") == ENOTCONN; }));
    // The Drive comes back, its proxies do not; two passes on they are
    // tried again.
    const std::size_t failedBefore = logged("dead_mount_remount_failed");
    passAndRemount(*passes);
    passAndRemount(*passes);
    if (HasFatalFailure()) return;
    ASSERT_EQ(m.connectedMounts(), (Map{{studio.id, "Studio"}}));
    ASSERT_FALSE(m.connectedProxyMounts().contains(studio.id));
    ASSERT_EQ(logged("dead_mount_remount_failed"), failedBefore + 2);

    c.turnOff(m);
    const std::size_t failed = logged("dead_mount_remount_failed");
    const std::size_t runs = gated.mountRuns().size();
    for (int pass = 0; pass < 20; ++pass) {
      passAndRemount(*passes);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(logged("dead_mount_remount_failed"), failed);
    EXPECT_EQ(gated.mountRuns().size(), runs);
    if (m.connectedMounts().contains(studio.id)) run(m.disconnect(studio.id));
    EXPECT_TRUE(mountsUnder(home().string()).empty());
    // The next case's model waits alone on the clock.
    model_.reset();
    clock_->advance(AppModel::kPollInterval);
  }
}

}  // namespace
}  // namespace varnel::mount_test
