// Signing in with the headless web session against the stand-in, and
// signing out: the credential file and its marker, the cache folder, the
// model's fields, and the alerts when something stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSignalSpy>
#include <fstream>

#include "Shared/Base/Error.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel/Model/MountNames.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Model/BusyMountPoint.h"
#include "tests/Varnel/Model/ClosedBrowserSession.h"
#include "tests/Varnel/Model/MountedModel.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;
using testing_support::BusyMountPoint;
using testing_support::ClosedBrowserSession;

const Drive kMedia{"drv_1", "org_a", "Media", "Media", DrivePermission::edit};
// Shared by the sign-out alerts for a volume that stayed mounted; when cached blocks also stay,
// more sentences are appended to this text.
const char kStayedDetail[] =
    "Something on this computer is still reading from it. Close that, then turn the Drive off.";

class AppModelSessionTest : public AppModelFixture {
 protected:
  void SetUp() override {
    AppModelFixture::SetUp();
    service::ServiceModel& s = service().model();
    s.accountDirectory().addOrganization("org_a", "Alpha");
    s.accountDirectory().setProfile({"Ann Example", "ann@example.com"});
    s.driveTree().addOrganization("org_a", {100, 1000});
    s.driveTree().addDrive(kMedia);
  }

  // Writes one small block under blocks/drv_1/ver_1, so the cache size is above zero and a
  // sign-out has something to remove or leave behind.
  void fillCache() {
    std::filesystem::create_directories(container_ / "blocks" / kMedia.id / "ver_1");
    std::ofstream(container_ / "blocks" / kMedia.id / "ver_1" / "0") << "block";
  }

  // Signed in as a sign-in leaves it, with Drives loaded.
  AppModel& signedInModel(AppModel::Environment e) {
    storeCredentials();
    AppModel& m = makeModel(std::move(e));
    run(m.refreshDrives());
    EXPECT_TRUE(m.hasCredentials());
    EXPECT_TRUE(m.drivesLoaded());
    return m;
  }
};

TEST_F(AppModelSessionTest, SignInThroughTheBrowserThenSignOut) {
  // A pull refused for authentication before: the sign-in clears it.
  {
    // The extension's store on the same replica file is closed when this block ends, before the
    // model opens that file.
    ReplicaStore extension(container_ / "replica.sqlite");
    extension.connection().setMetadataValue("pullFailureSince:" + kMedia.id, "1800000000");
    extension.connection().setMetadataValue("pullFailureReason:" + kMedia.id, "authentication");
  }
  AppModel& m = makeModel();
  ASSERT_FALSE(m.hasCredentials());
  QSignalSpy signingIn(&m, &AppModel::signingInChanged);
  // Seeded so that the check below shows the sign-in removes an earlier action's alert.
  m.setActionAlert(StorageAlert{"Earlier", "e", std::nullopt, std::nullopt});
  run(m.signIn());
  // signingIn is set true as the sign-in starts and false when it ends, which makes two emissions.
  EXPECT_EQ(signingIn.count(), 2) << "true during the sign-in, false after";
  EXPECT_FALSE(m.signingIn());
  EXPECT_FALSE(m.actionAlert());
  EXPECT_EQ(logged("oauth_sign_in_failed"), 0u);
  EXPECT_TRUE(credentialFile().load()) << "the browser's grant is in the shared file";
  EXPECT_FALSE(std::filesystem::exists(credentialFile().signOutMarkerPath()));
  EXPECT_TRUE(m.hasCredentials());
  EXPECT_TRUE(m.drivesLoaded());
  EXPECT_EQ(m.drives(), std::vector<Drive>{kMedia});
  EXPECT_EQ(m.account(), (AppModel::AccountProfile{"Ann Example", "ann@example.com"}));
  EXPECT_EQ(m.organizationIds(), std::vector<std::string>{"org_a"});
  EXPECT_EQ(m.storageUsedBytes(), 100);
  // The marker the sign-in leaves in the replica's metadata once it has stored the grant.
  EXPECT_EQ(m.store()->connection().metadataValue("awaitingPullAfterSignIn"), "1");
  EXPECT_EQ(m.activeOperations(), 0);

  fillCache();
  run(m.refreshCacheSize());
  ASSERT_GT(m.cacheBytes(), 0);
  // A Drive alert of the account being signed out; the sign-out must clear it along with the
  // storage figures.
  m.setDriveAlerts({{kMedia.id, StorageAlert{"Media failed", "d", std::nullopt, std::nullopt}}});
  QSignalSpy operations(&m, &AppModel::activeOperationsChanged);
  run(m.signOut());
  // Two changes to the count while the sign-out runs, ending back at 0.
  EXPECT_EQ(operations.count(), 2);
  EXPECT_EQ(m.activeOperations(), 0);
  EXPECT_FALSE(m.actionAlert());
  EXPECT_FALSE(std::filesystem::exists(container_ / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(credentialFile().signOutMarkerPath()));
  EXPECT_FALSE(credentialFile().load());
  EXPECT_FALSE(std::filesystem::exists(container_ / "blocks"));
  EXPECT_EQ(m.cacheBytes(), 0);
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_TRUE(m.drives().empty());
  EXPECT_FALSE(m.drivesLoaded());
  EXPECT_FALSE(m.account());
  EXPECT_TRUE(m.organizationIds().empty());
  EXPECT_TRUE(m.trashedNodes().empty());
  // As when another program signs out: the previous account's figures and
  // Drive alerts do not stay on screen.
  EXPECT_FALSE(m.storageUsedBytes());
  EXPECT_FALSE(m.storageLimitBytes());
  EXPECT_TRUE(m.driveAlerts().empty());
  EXPECT_EQ(m.statusKind(), AppModel::StatusKind::signedOut);
  EXPECT_EQ(logged("oauth_sign_out_succeeded"), 1u);
}

// Without an app group container there is nowhere to keep the credential file, so both sign-in and
// sign-out fail before doing any work.
TEST_F(AppModelSessionTest, WithoutAContainerBothFailAtOnce) {
  AppModel::Environment e = environment();
  e.appGroupContainer.reset();
  AppModel& m = makeModel(std::move(e));
  // A mount the model believes it has; after the failed sign-out it is still listed, and no
  // unmount was tried.
  m.setConnectedMounts({{kMedia.id, "Media"}});
  run(m.signIn());
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title, "Something went wrong signing in");
  EXPECT_NE(m.actionAlert()->technical.value_or("").find("13"), std::string::npos);
  EXPECT_EQ(logged("oauth_sign_in_failed code=NSPOSIXErrorDomain:13"), 1u);
  EXPECT_FALSE(m.signingIn());
  EXPECT_EQ(m.activeOperations(), 0);

  run(m.signOut());
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(m.actionAlert()->title, "Something went wrong signing out");
  EXPECT_EQ(logged("oauth_sign_out_failed"), 1u);
  EXPECT_EQ(logged("drive_disconnect_failed"), 0u) << "nothing is unmounted";
  EXPECT_EQ(m.connectedMounts().size(), 1u);
  EXPECT_EQ(m.activeOperations(), 0);
}

TEST_F(AppModelSessionTest, AFailedBrowserSignInStoresNothing) {
  // The stand-in refuses the code exchange.
  service().faults().failNext(1, 400, R"({"error":"invalid_grant"})", "/api/auth/oauth2/token");
  AppModel& m = makeModel();
  run(m.signIn());
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(logged("oauth_sign_in_failed"), 1u);
  EXPECT_FALSE(credentialFile().load());
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_FALSE(m.signingIn());
  EXPECT_EQ(m.activeOperations(), 0);
}

// Whether the person cancels it or its deadline passes, a sign-in left in
// the browser ends with nothing held any more, so every control the
// operation held is free again. Neither is a failure: no error is logged
// and the failure alert is not shown. A Cancel shows nothing; the deadline,
// which the person did not ask for, says why the sign-in ended.
TEST_F(AppModelSessionTest, ASignInLeftInTheBrowserEndsOnCancelOrAtItsDeadline) {
  // The default deadline; each case below overrides it.
  EXPECT_EQ(AppModel::Environment().signInDeadline, std::chrono::minutes(10));
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration deadline;
    bool cancel;
    std::optional<StorageAlert> alert;
  };
  // Cancel gets an hour so only the Cancel can end it; the deadline case gets 300 ms, which its
  // alert reports as 1 second, and offers a sign-in action.
  const Case cases[] = {
      {"Cancel", std::chrono::hours(1), true, std::nullopt},
      {"deadline", std::chrono::milliseconds(300), false,
       StorageAlert{"Sign-in stopped waiting for the browser",
                    "The browser did not come back within 1 second. Sign in again when you're "
                    "ready.",
                    std::nullopt, StorageAlert::Action::signIn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppModel::Environment e = environment();
    // Each sign-in gets a ClosedBrowserSession, so the case, not the browser, decides how the
    // sign-in ends.
    e.webSessions = [] { return std::make_unique<ClosedBrowserSession>(); };
    e.signInDeadline = c.deadline;
    AppModel& m = makeModel(std::move(e));
    // An alert of an earlier action goes when the sign-in starts.
    m.setActionAlert(StorageAlert{"Earlier", "e", std::nullopt, std::nullopt});
    // m.start runs the sign-in without waiting for it, unlike run; flagged sets done when it
    // finishes, and the test pumps until then.
    auto done = std::make_shared<bool>(false);
    m.start(flagged(m.signIn(), done));
    // Once the session exists the sign-in is under way, holding one operation and the signingIn
    // flag.
    ASSERT_TRUE(pump([&] { return m.oauth()->hasSession(); }));
    EXPECT_TRUE(m.signingIn());
    EXPECT_EQ(m.activeOperations(), 1);
    if (c.cancel) m.cancelSignIn();
    ASSERT_TRUE(pump([&] { return *done; })) << "the sign-in never ended";
    EXPECT_FALSE(m.signingIn());
    EXPECT_EQ(m.activeOperations(), 0);
    EXPECT_FALSE(m.oauth()->hasSession());
    EXPECT_EQ(m.actionAlert(), c.alert);
    // Neither ending writes an error line, and no credentials are stored.
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
    EXPECT_FALSE(credentialFile().load());
    // Cancelling with nothing waiting changes nothing.
    m.cancelSignIn();
    EXPECT_EQ(m.activeOperations(), 0);
    EXPECT_EQ(m.actionAlert(), c.alert);
  }
  // The log is shared across both cases: one cancellation and one time-out, and no failure.
  EXPECT_EQ(logged("oauth_sign_in_failed"), 0u);
  EXPECT_EQ(logged("oauth_sign_in_cancelled"), 1u);
  EXPECT_EQ(logged("oauth_sign_in_timed_out"), 1u);
}

// Volumes that cannot be turned off (nothing is mounted at their folders,
// so unmounting them fails) are named, proxies volumes first; the sign-out
// goes on.
TEST_F(AppModelSessionTest, VolumesThatStayMountedAreNamedProxiesFirst) {
  // Neither volume is really mounted, so both unmounts fail while the sign-out still clears the
  // credentials.
  AppModel& m = signedInModel(environment());
  m.setConnectedProxyMounts({{kMedia.id, "Media (Proxies)"}});
  m.setConnectedMounts({{kMedia.id, "Media"}});
  run(m.signOut());
  const std::vector<std::string> lines = logLines();
  // The index of the first log line containing the event; a missing event yields lines.size(), so
  // it sorts last. With the proxies failure at index 3 and the drive failure at 5, the check
  // passes.
  const auto at = [&](const char* event) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(event) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("proxies_disconnect_failed"), at("drive_disconnect_failed"));
  ASSERT_TRUE(m.actionAlert());
  // The title names the proxies volume before the Drive's volume, in the order they were tried.
  EXPECT_EQ(*m.actionAlert(), (StorageAlert{"Signed out, but Media (Proxies), Media stayed mounted",
                                            kStayedDetail, std::nullopt, std::nullopt}));
  EXPECT_EQ(m.connectedMounts().size(), 1u);
  EXPECT_EQ(m.connectedProxyMounts().size(), 1u);
  EXPECT_FALSE(m.hasCredentials());
  EXPECT_FALSE(credentialFile().load());
  EXPECT_EQ(logged("oauth_sign_out_succeeded"), 1u);
}

// The cached blocks that cannot be removed are told, and with volumes that
// stayed mounted both are told in one alert.
TEST_F(AppModelSessionTest, BlocksLeftOnDiskAreToldBesideVolumesThatStayed) {
  // Both passes share one fixture, so the log counts grow: the second pass expects 2 of each
  // event. The model is reset at the end so the next pass makes a new one.
  for (bool volumeStays : {false, true}) {
    SCOPED_TRACE(volumeStays);
    fillCache();
    // A tmpfs mounted inside the blocks folder keeps it from being removed; the test is skipped
    // where that mount is not possible.
    BusyMountPoint busy(container_ / "blocks" / "drv_2");
    if (!busy.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << busy.why();
    AppModel& m = signedInModel(environment());
    if (volumeStays) m.setConnectedMounts({{kMedia.id, "Media"}});
    // A set figure; it is still 5 afterwards because the cache was not emptied.
    m.setCacheBytes(5);
    run(m.signOut());
    ASSERT_TRUE(m.actionAlert());
    const StorageAlert& alert = *m.actionAlert();
    if (volumeStays) {
      EXPECT_EQ(alert.title, "Signed out, but Media stayed mounted");
      EXPECT_EQ(alert.detail, std::string(kStayedDetail) +
                                  " The cached blocks are still on disk too. They hold no account "
                                  "data on their own. Emptying the cache removes them.");
    } else {
      EXPECT_EQ(alert.title, "Signed out, but the cached blocks are still on disk");
      EXPECT_EQ(alert.detail,
                "They hold no account data on their own. Emptying the cache removes them.");
    }
    // The technical text carries the error code of the failed removal.
    EXPECT_NE(alert.technical.value_or("").find("16"), std::string::npos)
        << alert.technical.value_or("");
    EXPECT_FALSE(alert.action);
    EXPECT_EQ(m.cacheBytes(), 5);
    EXPECT_FALSE(m.hasCredentials());
    EXPECT_EQ(logged("oauth_sign_out_cache_cleanup_failed"), volumeStays ? 2u : 1u);
    EXPECT_EQ(logged("oauth_sign_out_succeeded"), volumeStays ? 2u : 1u);
    model_.reset();
  }
}

// With a 300 ms lock time-out, a held lock makes the sign-out fail quickly.
TEST_F(AppModelSessionTest, ALockedCredentialFileKeepsTheAccount) {
  AppModel::Environment e = environment();
  e.credentialFileOptions.lockTimeout = std::chrono::milliseconds(300);
  AppModel& m = signedInModel(std::move(e));
  fillCache();
  // Another process holds the file's lock past the time-out.
  std::filesystem::create_directory(credentialFile().lockPath());
  run(m.signOut());
  // The lock is given back before the checks that read the credential file.
  std::filesystem::remove(credentialFile().lockPath());
  ASSERT_TRUE(m.actionAlert());
  EXPECT_EQ(logged("oauth_sign_out_failed"), 1u);
  EXPECT_EQ(logged("oauth_sign_out_succeeded"), 0u);
  EXPECT_TRUE(m.hasCredentials());
  EXPECT_EQ(m.drives(), std::vector<Drive>{kMedia});
  // The sign-out stops at the credential file, so its later steps, the cache cleanup among them,
  // never run.
  EXPECT_TRUE(std::filesystem::exists(container_ / "blocks")) << "nothing after the failure runs";
  EXPECT_TRUE(credentialFile().load());
  EXPECT_EQ(m.activeOperations(), 0);
}

// With real mounts: the Drive that can go is unmounted before the
// credentials are cleared; one that is kept open stays and is named. Needs
// the model's unmount, which the mounting code provides.
namespace fs = std::filesystem;

TEST(AppModelSessionMounted, SignOutUnmountsFirstAndNamesADriveKeptOpen) {
  mount_test::MountedStandIn standIn;
  AppModel model(mount_test::modelEnvironment(standIn));
  if (!mount_test::modelCanMount(model)) {
    GTEST_SKIP() << "the model cannot unmount in this build (mountRoot: ENOTSUP); this test runs "
                    "once the mounting code is in";
  }
  const VolumeMounter mounter = standIn.mounter();
  const Drive studio = standIn.sampleDrive();
  // The sample's read-only Drive, mounted beside Studio as a second volume.
  const Drive archive =
      *standIn.service().model().driveTree().drive(standIn.sample().readOnlyDriveId);
  ASSERT_EQ(mounter.mountDetached(studio, MountDescriptor::Kind::drive, {}).get(), "Studio");
  ASSERT_EQ(mounter.mountDetached(archive, MountDescriptor::Kind::drive, {}).get(), "Archive");
  model.setConnectedMounts({{studio.id, "Studio"}, {archive.id, "Archive"}});
  const std::string archivePoint = standIn.home() + "/Varnel/Archive";
  // An open directory handle on Archive's mount point keeps that volume busy, so its unmount
  // fails; it is closed once the sign-out has ended.
  const int held = ::open(archivePoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  // runToEnd returns false if the sign-out never finishes.
  ASSERT_TRUE(mount_test::runToEnd(model, model.signOut())) << "the sign-out did not end";
  ::close(held);
  // Volumes are checked by name and by their descriptor file, derived from the Drive's id and
  // kind.
  const std::string studioResource = descriptorFileName(studio.id, MountDescriptor::Kind::drive);
  const std::string archiveResource = descriptorFileName(archive.id, MountDescriptor::Kind::drive);
  EXPECT_FALSE(mounter.isVolumeMounted("Studio", studioResource));
  EXPECT_TRUE(mounter.isVolumeMounted("Archive", archiveResource));
  EXPECT_EQ(model.connectedMounts(), (AppModel::MountMap{{archive.id, "Archive"}}));
  ASSERT_TRUE(model.actionAlert());
  EXPECT_EQ(model.actionAlert()->title, "Signed out, but Archive stayed mounted");
  EXPECT_FALSE(model.hasCredentials());
  EXPECT_FALSE(std::filesystem::exists(fs::path(standIn.home()) / "data" / appGroupIdentifier() /
                                       "auth.json"));
  // Archive stays mounted after the test, so it is unmounted here.
  mounter.unmount("Archive");
}

}  // namespace
}  // namespace varnel
