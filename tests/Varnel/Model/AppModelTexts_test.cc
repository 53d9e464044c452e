// The first-run step and the status line: each rule of both precedence
// tables as a case, the texts of every status, the stall's timing, and
// the texts moving on with the clock.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "Shared/Base/Concat.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/ExtensionApprovalHelp.h"
#include "Varnel/Model/MountTools.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel::app_model_texts_test {
namespace {

using testing_support::AppModelFixture;
using Step = AppModel::SetupStep;
using Kind = AppModel::StatusKind;

// The single Drive that every case builds on; problem() ties each problem to its id, and healthy()
// mounts it under the name "Media".
const Drive kDrive{"drv_1", "org_1", "Media", "Media", DrivePermission::edit};
// A refresh alert with a title and a detail and its two optional fields empty; the status texts
// test expects this title and detail back unchanged as the status title and detail.
const StorageAlert kRefreshAlert{"Could not load your Drives", "Try again later.", std::nullopt,
                                 std::nullopt};

// Builds a problem on kDrive with a fixed file name; only the id and the cause vary, so two
// problems in one list need different ids, such as "a" and "b".
StorageProblem problem(const std::string& id, StorageProblem::Cause cause) {
  StorageProblem p;
  p.id = id;
  p.driveId = kDrive.id;
  p.name = "a.txt";
  p.cause = cause;
  return p;
}

class AppModelTextsTest : public AppModelFixture {
 protected:
  // Signed in, one Drive mounted, nothing pending, never checked.
  static void healthy(AppModel& m) {
    // Resets every status input the tests touch, so a model can be reused from case to case
    // without one case leaking into the next; the Drive list, the launch check and the loaded flag
    // are left as they were.
    m.setHasCredentials(true);
    m.setExtensionRegistered(true);
    m.setRefreshAlert(std::nullopt);
    m.setIsOffline(false);
    m.setSyncStall(std::nullopt);
    m.setProblems({});
    m.setActiveUploadCount(0);
    m.setPendingOperationCount(0);
    m.setAwaitingPullAfterSignIn(false);
    m.setConnectedMounts({{kDrive.id, "Media"}});
    m.setLastPullAt(std::nullopt);
    m.setLastRefreshedAt(std::nullopt);
  }
  // A stall that began `age` seconds before the model's now.
  SyncPullStall stall(double age, std::string detail = "HTTP 502") {
    // Attempt 4 and the default detail "HTTP 502" are what the stall test expects back as "Attempt
    // 4: HTTP 502"; with no last success, the relative time in the texts counts from the start,
    // `age` seconds ago.
    return SyncPullStall{clock_->now().adding(-age), std::nullopt, 4,
                         SyncPullFailureReason::serverError, std::move(detail)};
  }
};

// Signed in with a Drive mounted and everything well: each case changes
// what it needs from there (or from nothing) and the first rule that
// applies wins.
TEST_F(AppModelTextsTest, SetupStepFollowsItsPrecedence) {
  // Each row names its rule, a change on top of the common baseline, and the expected step;
  // std::nullopt means no setup step is shown.
  const struct {
    const char* name;
    std::function<void(AppModel&)> arrange;
    std::optional<Step> step;
  } cases[] = {
      {"1 outside Applications wins over signed out and loading",
       [](AppModel& m) {
         // Launch unchecked and no credentials would give rules 2 and 3, yet the bundle path set
         // for case 1 in the loop makes the location rule win.
         m.setLaunchChecked(false);
         m.setHasCredentials(false);
       },
       Step::moveToApplications},
      {"2 launch not checked", [](AppModel& m) { m.setLaunchChecked(false); }, Step::loading},
      {"3 no credentials", [](AppModel& m) { m.setHasCredentials(false); }, Step::signIn},
      {"4 connected once: done even unapproved and unloaded",
       [](AppModel& m) {
         m.setHasConnectedDrive(true);
         m.setExtensionRegistered(false);
         m.setDrivesLoaded(false);
       },
       std::nullopt},
      {"5 extension not registered", [](AppModel& m) { m.setExtensionRegistered(false); },
       Step::approveExtension},
      {"6 loaded, no Drives", [](AppModel& m) { m.setDrives({}); }, Step::noDrives},
      {"7 loaded, none mounted", [](AppModel& m) { m.setConnectedMounts({}); }, Step::chooseDrive},
      {"8 loaded and mounted", [](AppModel&) {}, std::nullopt},
      {"9 not loaded, a refresh alert",
       [](AppModel& m) {
         m.setDrivesLoaded(false);
         m.setRefreshAlert(kRefreshAlert);
       },
       std::nullopt},
      {"10 not loaded", [](AppModel& m) { m.setDrivesLoaded(false); }, Step::loading},
  };
  // Each case gets a fresh model from makeModel, so nothing carries over between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppModel::Environment e = environment();
    // Every case is a non-development build; only case 1 also gets a bundle path under /tmp, which
    // is what gives it moveToApplications as its expected step.
    e.developmentBuild = false;
    // The space matters: "10 not loaded" starts with "10", not "1 ", so only the first row gets
    // the /tmp path.
    if (std::string(c.name).starts_with("1 ")) e.bundlePath = "/tmp/varnel";
    AppModel& m = makeModel(std::move(e));
    // Without a connection before, so rule 4 does not end every case.
    m.setHasConnectedDrive(false);
    m.setLaunchChecked(true);
    m.setHasCredentials(true);
    m.setExtensionRegistered(true);
    m.setDrives({kDrive});
    m.setDrivesLoaded(true);
    m.setConnectedMounts({{kDrive.id, "Media"}});
    // Cleared once more after the mounts are set, so case 4 stays the only row in which a past
    // connection counts.
    m.setHasConnectedDrive(false);
    // The row's change runs last, so it overrides the baseline above it.
    c.arrange(m);
    EXPECT_EQ(m.setupStep(), c.step);
  }
}

// Rows 1 to 5 are checked cumulatively on one model; the lower table then checks the rules below
// the stall one at a time from healthy().
TEST_F(AppModelTextsTest, StatusKindFollowsItsPrecedence) {
  const struct {
    const char* name;
    std::function<void(AppModel&)> arrange;
    Kind kind;
  } cases[] = {
      // Each row also sets everything of the rows below it.
      {"1 signed out", [](AppModel& m) { m.setHasCredentials(false); }, Kind::signedOut},
      {"2 not registered", [](AppModel& m) { m.setExtensionRegistered(false); },
       Kind::needsApproval},
      {"3 refresh alert wins over offline", [](AppModel& m) { m.setRefreshAlert(kRefreshAlert); },
       Kind::refreshFailed},
      {"4 offline wins over a stall and problems", [](AppModel& m) { m.setIsOffline(true); },
       Kind::offline},
      {"5 stall of 600 s", [](AppModel&) {}, Kind::stale},
  };
  AppModel& m = makeModel();
  // For row `upTo`, the arrange of that row and of every row below it runs. For upTo = 2, the
  // refresh alert, offline and row 5's no-op all apply, so refreshFailed must beat every lower
  // condition at once.
  for (std::size_t upTo = 0; upTo < std::size(cases); ++upTo) {
    SCOPED_TRACE(cases[upTo].name);
    // The baseline sets every lower condition in each round: a 600 s stall, a problem, an upload
    // and a pending sign-in check. Each row therefore competes with all of them.
    m.setHasCredentials(true);
    m.setExtensionRegistered(true);
    m.setRefreshAlert(std::nullopt);
    m.setIsOffline(false);
    m.setSyncStall(stall(600));
    m.setProblems({problem("op_1", StorageProblem::Cause::noWriteAccess)});
    m.setActiveUploadCount(1);
    m.setAwaitingPullAfterSignIn(true);
    // Row 5's arrange does nothing, so its stale result comes from the 600 s stall alone; together
    // with the 599 s row below, this pins the threshold between 599 and 600 seconds.
    for (std::size_t i = upTo; i < std::size(cases); ++i) cases[i].arrange(m);
    EXPECT_EQ(m.statusKind(), cases[upTo].kind);
  }

  // Below the stall, from a healthy start.
  const struct {
    const char* name;
    std::function<void(AppModel&)> arrange;
    Kind kind;
  } lower[] = {
      {"stall of 599 s is not shown", [&](AppModel& a) { a.setSyncStall(stall(599)); },
       Kind::healthy},
      {"6 problems win over uploads",
       [](AppModel& a) {
         a.setProblems({problem("op_1", StorageProblem::Cause::noWriteAccess)});
         a.setActiveUploadCount(2);
         // Removing the mounts as well makes needsAttention beat noDrivesConnected along with the
         // uploads.
         a.setConnectedMounts({});
       },
       Kind::needsAttention},
      {"7 uploads win over no Drives",
       [](AppModel& a) {
         a.setActiveUploadCount(1);
         a.setConnectedMounts({});
       },
       Kind::uploading},
      {"8 no Drives wins over checking",
       [](AppModel& a) {
         a.setConnectedMounts({});
         a.setAwaitingPullAfterSignIn(true);
       },
       Kind::noDrivesConnected},
      {"9 checking", [](AppModel& a) { a.setAwaitingPullAfterSignIn(true); }, Kind::checking},
      {"10 healthy", [](AppModel&) {}, Kind::healthy},
  };
  // Unlike the cumulative loop, each row here starts from healthy(), so only that row's own inputs
  // are present.
  for (const auto& c : lower) {
    SCOPED_TRACE(c.name);
    healthy(m);
    c.arrange(m);
    EXPECT_EQ(m.statusKind(), c.kind);
  }
}

TEST_F(AppModelTextsTest, TitlesAndDetailsOfEveryStatus) {
  AppModel& m = makeModel();

  // Read once; the clock does not move in this test, so every relative time below is measured from
  // this instant.
  const Date now = clock_->now();
  const struct {
    const char* name;
    std::function<void()> arrange;
    Kind kind;
    std::string title;
    std::string detail;
  } cases[] = {
      {"signed out", [&] { m.setHasCredentials(false); }, Kind::signedOut, "Not signed in",
       "Sign in to see your Drives."},
      {"refresh failed", [&] { m.setRefreshAlert(kRefreshAlert); }, Kind::refreshFailed,
       kRefreshAlert.title, kRefreshAlert.detail},
      {"offline, one change",
       [&] {
         m.setIsOffline(true);
         m.setPendingOperationCount(1);
       },
       Kind::offline, "Offline",
       "1 change waiting will be sent as soon as the connection returns."},
      {"offline, none pending: plural", [&] { m.setIsOffline(true); }, Kind::offline, "Offline",
       "0 changes waiting will be sent as soon as the connection returns."},
      {"stale, dated from the last success",
       [&] {
         // The stall began 900 s ago, but its last success was 3 hours ago; the detail dates from
         // the last success, giving "3 hours ago", and the authentication reason adds the sign-in
         // sentence.
         m.setSyncStall(SyncPullStall{now.adding(-900), now.adding(-3 * 3600), 7,
                                      SyncPullFailureReason::authentication, ""});
       },
       Kind::stale, "Your Drives may be out of date",
       "New changes from others have not arrived since 3 hours ago. Sign in again so Varnel can "
       "check for changes. Your edits still upload."},
      {"stale, dated from its start",
       [&] {
         // With no last success, the time counts from the stall's start: 700 s is 11.67 minutes,
         // shown as "11 minutes ago", so the minutes are rounded down.
         m.setSyncStall(SyncPullStall{now.adding(-700), std::nullopt, 2,
                                      SyncPullFailureReason::invalidResponse, "bad JSON"});
       },
       Kind::stale, "Your Drives may be out of date",
       "New changes from others have not arrived since 11 minutes ago. The server sent something "
       "this app could not read \u2014 check for an app update. Your edits still upload."},
      {"stale, other reason",
       [&] {
         // 600 s gives exactly "10 minutes ago"; the other reason gets the generic retry sentence.
         m.setSyncStall(
             SyncPullStall{now.adding(-600), std::nullopt, 2, SyncPullFailureReason::other, ""});
       },
       Kind::stale, "Your Drives may be out of date",
       "New changes from others have not arrived since 10 minutes ago. Checking keeps failing; "
       "Varnel keeps retrying. Your edits still upload."},
      {"checking", [&] { m.setAwaitingPullAfterSignIn(true); }, Kind::checking,
       "Checking for changes\u2026",
       "Signed in. Waiting for a successful sync to confirm your Drives are up to date."},
      {"one problem", [&] { m.setProblems({problem("a", StorageProblem::Cause::noWriteAccess)}); },
       Kind::needsAttention, "1 item need attention",
       "You can no longer edit a Drive. Ask its owner for access; Varnel keeps your changes."},
      {"two problems",
       [&] {
         // Adding a temporary problem changes the count in the title but not the detail, which
         // stays the no-write-access text.
         m.setProblems({problem("a", StorageProblem::Cause::noWriteAccess),
                        problem("b", StorageProblem::Cause::temporary)});
       },
       Kind::needsAttention, "2 items need attention",
       "You can no longer edit a Drive. Ask its owner for access; Varnel keeps your changes."},
      {"storage full among them",
       [&] {
         // A storageFull cause anywhere in the list replaces both the count title and the detail
         // with the storage-full texts.
         m.setProblems({problem("a", StorageProblem::Cause::noWriteAccess),
                        problem("b", StorageProblem::Cause::storageFull)});
       },
       Kind::needsAttention, "Storage full \u2014 upload paused",
       "Local changes are saved on this computer. Free up storage, then choose Try Again in "
       "Activity."},
      {"one upload, nothing pending",
       [&] {
         // One upload with nothing pending still names the waiting count in the plural ("0
         // changes"), and a pull 120 s ago reads "2 minutes ago".
         m.setActiveUploadCount(1);
         m.setLastPullAt(now.adding(-120));
       },
       Kind::uploading, "Uploading 1 file", "0 changes waiting \u00B7 checked 2 minutes ago"},
      {"two uploads, refreshed only",
       [&] {
         // With no pull time, the refresh time 5 s ago is used, giving "checked 5 seconds ago".
         m.setActiveUploadCount(2);
         m.setPendingOperationCount(1);
         m.setLastRefreshedAt(now.adding(-5));
       },
       Kind::uploading, "Uploading 2 files", "1 change waiting \u00B7 checked 5 seconds ago"},
      {"no Drives", [&] { m.setConnectedMounts({}); }, Kind::noDrivesConnected,
       "No Drives connected",
       concat("Turn on a Drive to mount it under ", m.mountRootDisplayPath(), ".")},
      {"healthy, never checked", [] {}, Kind::healthy, "1 Drive connected and healthy",
       "Online \u00B7 not checked yet"},
      {"healthy, pull wins over refresh",
       [&] {
         // Two mounts give the plural "2 Drives"; the pull two days ago is used even though the
         // refresh is newer.
         m.setConnectedMounts({{"drv_1", "A"}, {"drv_2", "B"}});
         m.setLastPullAt(now.adding(-2 * 86400));
         m.setLastRefreshedAt(now);
       },
       Kind::healthy, "2 Drives connected and healthy", "Online \u00B7 checked 2 days ago"},
  };
  // healthy() runs before each arrange, so every row is judged against a single change from the
  // healthy state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    healthy(m);
    c.arrange();
    EXPECT_EQ(m.statusKind(), c.kind);
    EXPECT_EQ(m.statusTitle(), c.title);
    EXPECT_EQ(m.statusDetail(), c.detail);
  }
}

// One signal for the status: each property it is computed from announces
// it once, anything else never; the properties read what the methods say.
TEST_F(AppModelTextsTest, EveryInputOfTheStatusAndNothingElseAnnouncesIt) {
  // One model serves every row; the resets below put it back to a known state before each change.
  AppModel& m = makeModel();
  const struct {
    const char* what;
    std::function<void(AppModel&)> change;
    int announced;
  } cases[] = {
      {"credentials", [](AppModel& a) { a.setHasCredentials(false); }, 1},
      {"extension", [](AppModel& a) { a.setExtensionRegistered(false); }, 1},
      {"refresh alert", [](AppModel& a) { a.setRefreshAlert(kRefreshAlert); }, 1},
      {"offline", [](AppModel& a) { a.setIsOffline(true); }, 1},
      {"stall", [this](AppModel& a) { a.setSyncStall(stall(900)); }, 1},
      {"problems",
       [](AppModel& a) { a.setProblems({problem("op_1", StorageProblem::Cause::temporary)}); }, 1},
      {"uploads", [](AppModel& a) { a.setActiveUploadCount(2); }, 1},
      {"pending", [](AppModel& a) { a.setPendingOperationCount(3); }, 1},
      {"mounts", [](AppModel& a) { a.setConnectedMounts({}); }, 1},
      {"awaiting a pull", [](AppModel& a) { a.setAwaitingPullAfterSignIn(true); }, 1},
      {"last pull", [this](AppModel& a) { a.setLastPullAt(clock_->now()); }, 1},
      {"last refresh", [this](AppModel& a) { a.setLastRefreshedAt(clock_->now()); }, 1},
      {"other copies",
       [](AppModel& a) { a.setOtherInstalledCopies({std::filesystem::path("/opt/Other")}); }, 1},
      {"an equal value", [](AppModel& a) { a.setIsOffline(false); }, 0},
      {"the cache size", [](AppModel& a) { a.setCacheBytes(5); }, 0},
      {"the Drive list", [](AppModel& a) { a.setDrives({kDrive}); }, 0},
      {"the busy Drives", [](AppModel& a) { a.setActiveOperations(1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    healthy(m);
    // The inputs outside the status are reset before the spy exists, so setting them in a row is a
    // real change that must still announce nothing.
    m.setOtherInstalledCopies({});
    m.setDrives({});
    m.setCacheBytes(0);
    m.setActiveOperations(0);
    // Created after the resets, the spy counts only what the row's change emits.
    QSignalSpy announced(&m, &AppModel::statusChanged);
    // Setting offline to false after healthy() already did so is no change and must emit nothing.
    // Other copies count as an input because they feed the approval help that becomes the detail
    // when approval is needed.
    c.change(m);
    EXPECT_EQ(announced.count(), c.announced);
    // The QObject properties must read the same values as the methods right after each change.
    EXPECT_EQ(m.property("statusKind").value<Kind>(), m.statusKind());
    EXPECT_EQ(m.property("statusTitle").value<std::string>(), m.statusTitle());
    EXPECT_EQ(m.property("statusDetail").value<std::string>(), m.statusDetail());
  }
}

TEST_F(AppModelTextsTest, ApprovalHelpNamesWhatIsMissingAndOtherCopies) {
  AppModel& m = makeModel();
  m.setHasCredentials(true);
  m.setExtensionRegistered(false);
  m.setOtherInstalledCopies({"/opt/other/mount.twstorage"});
  // ASSERT stops the test here, since the texts below only apply to the needsApproval status.
  ASSERT_EQ(m.statusKind(), Kind::needsApproval);
  EXPECT_EQ(m.statusTitle(), "File System Extension needs approval");
  EXPECT_EQ(m.statusDetail(), m.extensionApprovalHelp());
  // What this machine lacks, after the other copies, as the setup step says.
  ExtensionRegistration now = checkExtensionRegistration();
  // Uses the model's own copies, so that `help` describes the same copies as the model's text.
  now.otherInstalledCopies = m.otherInstalledCopies();
  const std::string help =
      extensionApprovalHelp(now, appDisplayName(), MountTools::forCurrentProcess().mountHelper);
  const std::string copies = otherCopiesMessage(appDisplayName(), m.otherInstalledCopies());
  // The copies message comes first and is followed by a space before the rest of the help.
  EXPECT_TRUE(m.extensionApprovalHelp().starts_with(copies + " ")) << m.extensionApprovalHelp();
  // If this machine reports the extension registered while the model says it is not, the help ends
  // with the Check Again sentence; otherwise it is exactly `help`.
  if (now.registered()) {
    EXPECT_EQ(m.extensionApprovalHelp(),
              help + " Choose Check Again to check this computer again.");
  } else {
    EXPECT_EQ(m.extensionApprovalHelp(), help);
  }
}

// The sign-in page's line: a change of a Drive that is off uploads only
// once the Drive is turned on again, which a sign-in alone does not do.
TEST_F(AppModelTextsTest, TheSignInLineSaysWhichChangesWaitForTheirDrive) {
  struct Case {
    const char* name;
    bool signedIn;
    bool loaded;
    std::map<std::string, std::string> mounted;
    std::map<std::string, std::int64_t> pendingByDrive;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing waiting", false, false, {}, {}, ""},
      {"one change of a mounted Drive",
       false,
       false,
       {{"drv_1", "Media"}},
       {{"drv_1", 1}},
       "1 change is waiting and will upload after you sign in."},
      {"changes of mounted Drives",
       false,
       false,
       {{"drv_1", "Media"}, {"drv_2", "Studio"}},
       {{"drv_1", 2}, {"drv_2", 1}},
       "3 changes are waiting and will upload after you sign in."},
      {"one change of a Drive that is off",
       false,
       false,
       {},
       {{"drv_1", 1}},
       "1 change is waiting and will upload once you sign in and turn its Drive on."},
      {"changes of one Drive that is off",
       false,
       false,
       {},
       {{"drv_1", 2}},
       "2 changes are waiting and will upload once you sign in and turn their Drive on."},
      {"changes of two Drives that are off",
       false,
       false,
       {},
       {{"drv_1", 2}, {"drv_2", 1}},
       "3 changes are waiting and will upload once you sign in and turn their Drives on."},
      {"some of a mounted Drive, one of a Drive that is off",
       false,
       false,
       {{"drv_1", "Media"}},
       {{"drv_1", 2}, {"drv_2", 1}},
       "3 changes are waiting: 2 will upload after you sign in, 1 once you also turn its Drive "
       "on."},
      {"signed in, Drive list loaded, the Drive off",
       true,
       true,
       {},
       {{"drv_1", 1}},
       "1 change is waiting and will upload once you sign in and turn its Drive on."},
      // Before a load the model does not know what an earlier run mounted.
      {"signed in, no Drive list yet",
       true,
       false,
       {},
       {{"drv_1", 1}},
       "1 change is waiting and will upload after you sign in."},
  };
  // One model is reused; each case sets all four inputs, so nothing from the previous case
  // remains.
  AppModel& m = makeModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.setHasCredentials(c.signedIn);
    m.setDrivesLoaded(c.loaded);
    m.setConnectedMounts(c.mounted);
    // The total is derived from the per-Drive counts so the two inputs agree; {drv_1: 2, drv_2: 1}
    // gives 3.
    std::int64_t all = 0;
    for (const auto& [driveId, count] : c.pendingByDrive) all += count;
    m.setPendingOperationCount(all);
    m.setPendingOperationCountByDrive(c.pendingByDrive);
    // The wording follows the counts: "its Drive" for a single change, "their Drive" for several
    // on one Drive, "their Drives" for several Drives, and a split sentence when mounted and
    // unmounted Drives both wait.
    EXPECT_EQ(m.pendingChangesSignInText(), c.line);
  }
}

TEST_F(AppModelTextsTest, StallIsShownFromSixHundredSecondsWithItsAttempt) {
  AppModel& m = makeModel();
  // At 599.5 s the stall is kept but not shown, and both texts derived from it stay empty.
  m.setSyncStall(stall(599.5));
  EXPECT_FALSE(m.visibleSyncStall());
  EXPECT_EQ(m.stallDetail(), "");
  EXPECT_FALSE(m.stallAttemptDetail());
  // Half a second brings the age to exactly 600 s; no setter is called, so visibility follows the
  // clock alone and includes 600 itself.
  clock_->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(m.visibleSyncStall());
  EXPECT_EQ(m.visibleSyncStall(), m.syncStall());
  // Built from the stall's attempt number 4 and its detail "HTTP 502".
  EXPECT_EQ(m.stallAttemptDetail(), std::optional<std::string>("Attempt 4: HTTP 502"));
  // The serverError reason picks the "keeps reporting a problem" sentence, and 600 s reads "10
  // minutes ago".
  EXPECT_EQ(m.stallDetail(),
            "New changes from others have not arrived since 10 minutes ago. The server keeps "
            "reporting a problem; Varnel keeps retrying. Your edits still upload.");
  // An empty detail gives no attempt line; the explanation stays.
  m.setSyncStall(stall(600, ""));
  EXPECT_FALSE(m.stallAttemptDetail());
  EXPECT_NE(m.stallDetail().find("keeps retrying"), std::string::npos);
}

// The status as a view holds it: read again at each statusChanged(), while
// the polling loop runs on the test's clock over the replica the
// extension's store writes, and nothing but the clock moves.
class AppModelStatusClockTest : public testing_support::AppModelWithExtensionFixture {
 protected:
  // `driveId` on.
  void startPolling(const std::string& driveId) {
    // Signed in as the file says, so no pass signs out or in.
    credentialFile().save(OAuthCredentials{"access", "refresh", Date::now().adding(3600)});
    // Stubs the extension check as registered, so the status cannot fall to needsApproval while
    // polling.
    AppModel::Environment e = environment();
    e.checkExtension = [] { return ExtensionRegistration{true, true, true, {}}; };
    AppModel& m = makeModel(std::move(e));
    m.setHasCredentials(true);
    m.setConnectedMounts({{driveId, "Media"}});
    // Records every announcement and the kind and detail read at that moment, which is what a view
    // bound to the signal would show.
    QObject::connect(&m, &AppModel::statusChanged, &m, [this, &m] {
      ++announced_;
      shown_ = {m.statusKind(), m.statusDetail()};
    });
    // Counts finished polling passes; passAfter() uses it to wait for exactly one more.
    passes_ = std::make_unique<QSignalSpy>(&m, &AppModel::pollingPassEnded);
    m.start(m.pollLoop());
    // An ASSERT inside a helper only leaves the helper, which is why the test checks
    // HasFatalFailure after calling it.
    ASSERT_TRUE(pump([&] { return passes_->count() == 1; })) << "the first pass did not end";
    run(m.refresh());
  }
  // The next pass, `after` from the last; how many times it announced the
  // status.
  int passAfter(ModelClock::Duration after) {
    // Expects exactly one pending wait, the poll loop's sleep, moves the clock by `after`, then
    // pumps until one more pass has ended; the difference in announcements is the result.
    const int before = announced_;
    const qsizetype passes = passes_->count();
    EXPECT_EQ(clock_->pendingWaits(), 1u) << "no pass is waiting";
    clock_->advance(after);
    EXPECT_TRUE(pump([&] { return passes_->count() == passes + 1; })) << "the pass did not end";
    return announced_ - before;
  }

  std::unique_ptr<QSignalSpy> passes_;
  int announced_ = 0;
  std::pair<Kind, std::string> shown_;
};

// Each case checks the status after the first pass, two minutes later, and one poll interval after
// that.
TEST_F(AppModelStatusClockTest, RelativeTimesAreAnnouncedAsTheClockMovesThemOn) {
  using std::chrono::minutes;
  const std::string stalled =
      " The server keeps reporting a problem; Varnel keeps retrying. Your edits still upload.";
  const struct {
    const char* name;
    // What the extension recorded of the Drive, `now` being the time the
    // case starts.
    std::function<void(ReplicaDriveHealth&, const std::string& driveId, Date now)> record;
    std::pair<Kind, std::string> first;
    std::pair<Kind, std::string> twoMinutesOn;
  } cases[] = {
      {"a stall shown for 13 minutes",
       [](ReplicaDriveHealth& h, const std::string& driveId, Date now) {
         h.recordPullFailure(driveId, now.adding(-13 * 60), SyncPullFailureReason::serverError,
                             "HTTP 502");
       },
       {Kind::stale, "New changes from others have not arrived since 13 minutes ago." + stalled},
       {Kind::stale, "New changes from others have not arrived since 15 minutes ago." + stalled}},
      {"a stall that comes to show at 10 minutes",
       [](ReplicaDriveHealth& h, const std::string& driveId, Date now) {
         h.recordPullFailure(driveId, now.adding(-9 * 60), SyncPullFailureReason::serverError,
                             "HTTP 502");
       },
       {Kind::healthy, "Online \u00B7 not checked yet"},
       {Kind::stale, "New changes from others have not arrived since 11 minutes ago." + stalled}},
      {"the last check",
       [](ReplicaDriveHealth& h, const std::string& driveId, Date now) {
         h.recordPullSuccess(driveId, now.adding(-180));
       },
       {Kind::healthy, "Online \u00B7 checked 3 minutes ago"},
       {Kind::healthy, "Online \u00B7 checked 5 minutes ago"}},
  };
  int drives = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Drive of its own on the one replica.
    const std::string driveId = "drv_" + std::to_string(++drives);
    // Recorded before polling starts, so the first pass already reads it.
    c.record(extension_->health(), driveId, clock_->now());
    startPolling(driveId);
    // Stops at once when startPolling failed to see its first pass end.
    if (HasFatalFailure()) return;
    EXPECT_EQ(shown_, c.first);
    EXPECT_EQ(passAfter(minutes(2)), 1) << "the pass did not announce the status";
    EXPECT_EQ(shown_, c.twoMinutesOn);
    // A further pass announces nothing and the words stay the same, so a pass alone, without
    // changed words, does not announce the status.
    EXPECT_EQ(passAfter(AppModel::kPollInterval), 0) << "the same words announced again";
    EXPECT_EQ(shown_, c.twoMinutesOn);
    // The next case's model waits alone on the clock.
    model_.reset();
    // Moves the clock on by one poll interval between cases, so each case's `now` is later than
    // the previous one's.
    clock_->advance(AppModel::kPollInterval);
  }
}

}  // namespace
}  // namespace varnel::app_model_texts_test
