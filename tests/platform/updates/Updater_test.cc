/*
 * Drives the whole Updater against a LocalService that serves a signed feed and a release archive.
 * A child process acts as the running application, and RecordingDelegate notes each callback as
 * text. Calls meant for the main thread go through MainQueue::run, and the updater posts its own
 * work back through main_.poster(). A good cycle notes check, found and extracted, then either
 * postponed, when the delegate keeps the install action for later, or install. After install come
 * the quitApplication callback and the installer tool, which swaps the release in once the child
 * quits. A failed cycle must report its UpdateError code through didAbort and leave the install
 * folder and staging area as they were.
 */
#include "platform/updates/Updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ReleaseFixtures.h"
#include "platform/updates/UpdateError.h"
#include "tests/service/LocalService.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using updates_test::MainQueue;
using updates_test::makeTarGz;
using updates_test::readFile;
using updates_test::ReleaseKey;
using updates_test::sha256Hex;
using updates_test::TarEntry;

// Records what the updater tells the application, and answers as a test
// decides.
class RecordingDelegate : public UpdaterDelegate {
 public:
  // These are the answers to mayPerformUpdateCheck and shouldPostponeRelaunch; tests set them
  // before starting the updater.
  bool allowChecks = true;
  bool postpone = true;

  bool mayPerformUpdateCheck() override {
    note("check");
    return allowChecks;
  }
  void didFindValidUpdate(const UpdateItem& item) override {
    note("found " + item.displayVersionString + " " + item.versionString);
  }
  // Only the latest pair is kept and nothing is noted, so event lists do not depend on how many
  // chunks arrive.
  void downloadProgress(std::uint64_t received, std::uint64_t expected) override {
    std::lock_guard<std::mutex> lock(mu_);
    lastProgress_ = {received, expected};
  }
  void didExtractUpdate(const UpdateItem&) override { note("extracted"); }
  // The offered install callback is kept so a test can call it later, as a user choosing to
  // install would.
  bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> install) override {
    note(postpone ? "postponed" : "not postponed");
    std::lock_guard<std::mutex> lock(mu_);
    install_ = std::move(install);
    return postpone;
  }
  void willInstallUpdate(const UpdateItem&) override { note("install"); }
  // The event is "abort" plus the numeric code, with " automatic" added when the check was not
  // started by the user.
  void didAbort(const UpdateError& error, bool userInitiated) override {
    note("abort " + std::to_string(error.errorCode()) + (userInitiated ? "" : " automatic"));
  }

  // Waits until `event` was noted; true when it was.
  bool waitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait lasts up to 60 seconds and re-checks on each note. An event noted before the call
    // also counts, because the whole list is searched.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::pair<std::uint64_t, std::uint64_t> lastProgress() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastProgress_;
  }
  std::function<void()> installAction() {
    std::lock_guard<std::mutex> lock(mu_);
    return install_;
  }

 private:
  // notify_all is called while the lock is held and wakes every waiting waitFor, so each re-checks
  // for its own event.
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }

  // mu_ guards every field below, since callbacks can arrive on a thread other than the test's.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::pair<std::uint64_t, std::uint64_t> lastProgress_;
  std::function<void()> install_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = updates_test::freshTestFolder("varnel-updater-");
    updates_test::writeApplicationFolder(root_ / "Varnel",
                                         {{TarEntry::file, "varnel", "old", 0755}});
    service_.start();

    // releaseEntries adds what a complete release needs, such as its manifest, around these files.
    // The varnel script leaves a mark whenever it is run after installation.
    release_ = makeTarGz(updates_test::releaseEntries({
        {TarEntry::file, "varnel",
         "#!/bin/sh\necho relaunched > '" + (root_ / "relaunched").string() + "'\n", 0755},
        {TarEntry::file, "Info.json", "{}", 0644},
    }));
    service_.updates().publishFile("Varnel-1.4.0.tar.gz", release_);
    // The feed offers build 140, which is newer than the 130 that startUpdater reports by default.
    publishFeed("140");

    app_ = std::make_unique<updates_test::RunningApplication>();
  }

  void TearDown() override {
    // The updater goes first, then the child process, then the files.
    updater_.reset();
    quitApplication();
    fs::remove_all(root_);
  }

  // A correctly signed release of other entries, in place of the real one.
  void publishRelease(const std::vector<TarEntry>& entries) {
    const std::string archive = makeTarGz(entries);
    service_.updates().publishFile("Varnel-1.4.0.tar.gz", archive);
    // The feed is published again so its length, hash and signature match the replacement archive.
    service_.updates().publishFeed(
        updates_test::releaseFeed(service_.baseURL(), key_, archive, "140"));
  }

  void publishFeed(const std::string& build) {
    service_.updates().publishFeed(
        updates_test::releaseFeed(service_.baseURL(), key_, release_, build));
  }

  // The updater of a running build 130 whose application is the child
  // process `app_`.
  void startUpdater(std::optional<bool> storedAutomaticChecks = false,
                    const std::string& currentBuild = "130") {
    UpdaterConfiguration configuration;
    configuration.feedURL = service_.baseURL() + "/updates/feed.json";
    configuration.publicEDKey = key_.publicKeyBase64();
    configuration.currentBuild = currentBuild;
    configuration.installFolder = root_ / "Varnel";
    configuration.relaunchProgram = "varnel";
    configuration.installerTool = VARNEL_UPDATE_INSTALLER;
    configuration.applicationPid = app_->pid();
    // The local service's certificate is added here, since the feed must use https.
    configuration.extraCAFile = service_.caFile().string();
    // A zero first delay makes the scheduled check run at once whenever automatic checks are on.
    configuration.firstScheduledCheck = std::chrono::milliseconds(0);
    configuration.postToMain = main_.poster();
    // This returns the stored choice; nullopt means no choice was ever stored.
    configuration.loadAutomaticChecks = [storedAutomaticChecks] { return storedAutomaticChecks; };
    configuration.storeAutomaticChecks = [this](bool on) { stored_.push_back(on); };
    // The callback only counts calls. The fixture's own quitApplication() ends the child, so each
    // test decides when the installer sees the quit.
    configuration.quitApplication = [this] { quitCalls_ += 1; };
    updater_ = std::make_unique<Updater>(configuration, &delegate_);
    updater_->start();
  }

  bool canCheck() {
    bool value = false;
    // Read through main_.run, like the other calls meant for the main thread.
    main_.run([&] { value = updater_->canCheckForUpdates(); });
    return value;
  }

  void quitApplication() { app_->quit(); }
  bool waitFor(const std::function<bool()>& condition) {
    return updates_test::waitUntil(condition);
  }

  fs::path root_;
  service::LocalService service_;
  ReleaseKey key_;
  std::string release_;
  std::unique_ptr<updates_test::RunningApplication> app_;
  MainQueue main_;
  RecordingDelegate delegate_;
  std::vector<bool> stored_;
  // Atomic because the quit callback may run on a thread other than the one reading the count.
  std::atomic<int> quitCalls_{0};
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, ANewerReleaseIsVerifiedUnpackedAndSwappedInOnceTheApplicationQuits) {
  startUpdater();
  main_.run([&] { updater_->checkForUpdates(); });
  ASSERT_TRUE(delegate_.waitFor("postponed"));
  EXPECT_EQ(delegate_.events(),
            (std::vector<std::string>{"check", "found 1.4.0 140", "extracted", "postponed"}));
  // The last progress report must cover the whole archive: received and expected both equal its
  // size.
  const std::pair<std::uint64_t, std::uint64_t> whole{release_.size(), release_.size()};
  EXPECT_EQ(delegate_.lastProgress(), whole);
  EXPECT_FALSE(canCheck()) << "a release waits for installation";
  EXPECT_EQ(readFile(root_ / "Varnel/varnel"), "old");

  // The kept install action is called as a user would call it. The updater then hands over to the
  // installer and asks the application to quit, once.
  main_.run([&] { delegate_.installAction()(); });
  EXPECT_EQ(delegate_.events().back(), "install");
  EXPECT_EQ(quitCalls_.load(), 1);
  // Ending the child is what the installer tool waits for before it swaps.
  quitApplication();
  EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));
  EXPECT_NE(readFile(root_ / "Varnel/varnel").find("relaunched"), std::string::npos);
}

TEST_F(UpdaterTest, AReleaseLeftWaitingIsInstalledAtQuitWithoutARelaunch) {
  startUpdater();
  main_.run([&] { updater_->checkForUpdates(); });
  ASSERT_TRUE(delegate_.waitFor("postponed"));
  // At termination the waiting release is installed without calling quitApplication and without a
  // relaunch program.
  main_.run([&] { updater_->applicationWillTerminate(); });
  EXPECT_EQ(delegate_.events().back(), "install");
  EXPECT_EQ(quitCalls_.load(), 0) << "the application is quitting anyway";
  quitApplication();
  EXPECT_TRUE(waitFor([&] { return readFile(root_ / "Varnel/varnel") != "old"; }));
  EXPECT_FALSE(fs::exists(root_ / "relaunched"));
}

TEST_F(UpdaterTest, AnUnpackedReleaseWaitsAcrossLaunchesUntilInstalledOrOutdated) {
  startUpdater();
  main_.run([&] { updater_->checkForUpdates(); });
  ASSERT_TRUE(delegate_.waitFor("postponed"));
  // Destroying the updater leaves the unpacked release waiting in the staging folder.
  updater_.reset();  // quit without installing it

  // The next launch of the same build takes it up without downloading again,
  // and it installs at quit.
  const std::size_t before = delegate_.events().size();
  startUpdater();
  // Only one new event, extracted, may arrive; there is no check or found, since the waiting
  // release is reused.
  ASSERT_TRUE(waitFor([&] {
    auto events = delegate_.events();
    return events.size() == before + 1 && events.back() == "extracted";
  }));
  EXPECT_FALSE(canCheck());
  // Only the first launch's request has been made; the archive was not fetched again.
  EXPECT_EQ(service_.requestCount("/updates/files/Varnel-1.4.0.tar.gz"), 1u);
  main_.run([&] { updater_->applicationWillTerminate(); });
  EXPECT_EQ(delegate_.events().back(), "install");
  quitApplication();
  EXPECT_TRUE(waitFor([&] { return readFile(root_ / "Varnel/varnel") != "old"; }));
  updater_.reset();

  // The release's own build, once it runs, drops what is left of it.
  startUpdater(false, "140");
  EXPECT_FALSE(fs::exists(root_ / ".Varnel-update"));
  EXPECT_TRUE(canCheck());
  // Build 140 notes no new events, so the last one is still the earlier install.
  EXPECT_EQ(delegate_.events().back(), "install");
}

TEST_F(UpdaterTest, NotPostponedInstallsAtOnce) {
  // shouldPostponeRelaunch now returns false, so the updater installs straight after extracting.
  delegate_.postpone = false;
  startUpdater();
  main_.run([&] { updater_->checkForUpdates(); });
  ASSERT_TRUE(delegate_.waitFor("install"));
  // The quit follows the hand-over to the installer.
  EXPECT_TRUE(waitFor([&] { return quitCalls_.load() == 1; }));
  quitApplication();
  EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));
}

TEST_F(UpdaterTest, FailedCyclesAreReportedWithTheirCodesAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"the same build", [&] { publishFeed("130"); }, UpdateError::noUpdate},
      {"an older build", [&] { publishFeed("129"); }, UpdateError::noUpdate},
      {"a tampered download",
       [&] {
         std::string tampered = release_;
         tampered[tampered.size() / 2] ^= 1;
         service_.updates().replaceNextDownload("Varnel-1.4.0.tar.gz", tampered);
       },
       UpdateError::validationFailed},
      {"a truncated download",
       [&] {
         // Half the archive must be reported as downloadFailed, not validationFailed.
         service_.updates().replaceNextDownload("Varnel-1.4.0.tar.gz",
                                                release_.substr(0, release_.size() / 2));
       },
       UpdateError::downloadFailed},
      {"no feed", [&] { service_.updates().publishFeed("not json"); }, UpdateError::feedFailed},
      {"a signature by another key",
       [&] {
         service_.updates().publishFeed(
             updates_test::releaseFeed(service_.baseURL(), ReleaseKey(), release_, "140"));
       },
       UpdateError::validationFailed},
      {"a hash of other bytes",
       [&] {
         std::string feed = updates_test::releaseFeed(service_.baseURL(), key_, release_, "140");
         const std::string hash = sha256Hex(release_);
         // Only the hash is changed; the signature still matches the real bytes.
         feed.replace(feed.find(hash), hash.size(), sha256Hex("other bytes"));
         service_.updates().publishFeed(feed);
       },
       UpdateError::validationFailed},
      {"a signed archive that climbs out",
       [&] {
         // From the release subfolder, ../../ would reach root_ itself.
         publishRelease({{TarEntry::file, "../../escaped", "#!/bin/sh\n", 0755}});
       },
       UpdateError::extractionFailed},
      {"a signed archive with an absolute path",
       [&] {
         publishRelease({{TarEntry::file, (root_ / "escaped").string(), "#!/bin/sh\n", 0755}});
       },
       UpdateError::extractionFailed},
      {"a signed release without its manifest",
       [&] {
         publishRelease({{TarEntry::file, "varnel", "#!/bin/sh\n", 0755}});
       },
       UpdateError::extractionFailed},
      {"a signed release with a file its manifest does not name",
       [&] {
         std::vector<TarEntry> entries =
             updates_test::releaseEntries({{TarEntry::file, "varnel", "#!/bin/sh\n", 0755}});
         entries.push_back({TarEntry::file, "stowaway", "x", 0644});
         publishRelease(entries);
       },
       UpdateError::extractionFailed},
  };
  // One updater serves every case. Each case first restores the real release and feed, then spoils
  // one thing, so no spoiling carries into the next case.
  startUpdater();
  for (const Case& c : cases) {
    service_.updates().publishFile("Varnel-1.4.0.tar.gz", release_);
    publishFeed("140");
    c.arrange();
    const std::string expected = "abort " + std::to_string(c.code);
    const std::size_t before = delegate_.events().size();
    main_.run([&] { updater_->checkForUpdates(); });
    // At least two new events must end in an abort, so an abort left over from the previous case
    // cannot match.
    ASSERT_TRUE(waitFor([&] {
      auto events = delegate_.events();
      return events.size() > before + 1 && events.back().rfind("abort", 0) == 0;
    })) << c.what;
    EXPECT_EQ(delegate_.events().back(), expected) << c.what;
    // After each failure the updater must become ready for another check.
    EXPECT_TRUE(waitFor([&] { return canCheck(); })) << c.what;
    EXPECT_FALSE(fs::exists(root_ / ".Varnel-update/release")) << c.what;
    EXPECT_EQ(readFile(root_ / "Varnel/varnel"), "old") << c.what;
    EXPECT_FALSE(fs::exists(root_ / "escaped")) << c.what;
    // Climbing or absolute entries would land in root_ or its parent.
    EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped")) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "relaunched")) << c.what;
  }
  service_.updates().publishFile("Varnel-1.4.0.tar.gz", release_);
  // After all that, the real release still goes through.
  publishFeed("140");
  main_.run([&] { updater_->checkForUpdates(); });
  EXPECT_TRUE(delegate_.waitFor("postponed"));
}

// The installer refuses a folder that took files other than Varnel's, once
// the application has quit; the updater looks first, before it downloads
// and again before the application quits, and then neither downloads nor
// quits, and keeps no release. A refusal at the last look is told as part of
// the check that found the release: the user's own, or an automatic one.
TEST_F(UpdaterTest, AFolderThatTookOtherFilesIsNeitherDownloadedForNorQuitFor) {
  std::ofstream(root_ / "Varnel/report.pdf") << "mine";
  startUpdater(true);  // the scheduled check runs at once
  ASSERT_TRUE(delegate_.waitFor("abort 4005 automatic"));
  // The count covers every path under /updates/files/, so no archive was fetched at all.
  EXPECT_EQ(service_.requestCount("/updates/files/"), 0u) << "nothing was downloaded";
  EXPECT_TRUE(waitFor([&] { return canCheck(); }));
  fs::remove(root_ / "Varnel/report.pdf");

  // A release found and unpacked; the folder changes before the relaunch.
  main_.run([&] { updater_->checkForUpdates(); });
  ASSERT_TRUE(delegate_.waitFor("postponed"));
  // After unpacking, the listed varnel becomes a folder holding a user's file; the look just
  // before quitting must catch this.
  fs::remove(root_ / "Varnel/varnel");
  fs::create_directories(root_ / "Varnel/varnel");
  std::ofstream(root_ / "Varnel/varnel/mydoc.txt") << "mine";
  main_.run([&] { delegate_.installAction()(); });
  EXPECT_EQ(delegate_.events().back(), "abort 4005") << "the user's own check";
  EXPECT_EQ(quitCalls_.load(), 0) << "the application keeps running";
  // The refused release is dropped together with the whole staging folder.
  EXPECT_FALSE(fs::exists(root_ / ".Varnel-update")) << "no copy of the release is left";
  EXPECT_TRUE(waitFor([&] { return canCheck(); }));
  EXPECT_EQ(readFile(root_ / "Varnel/varnel/mydoc.txt"), "mine");

  // The same after an automatic check found the release.
  updater_.reset();
  // varnel is a plain file again, so only report.pdf, added after the release is found, makes the
  // last look refuse.
  fs::remove_all(root_ / "Varnel/varnel");
  std::ofstream(root_ / "Varnel/varnel") << "old";
  const std::size_t before = delegate_.events().size();
  startUpdater(true);  // the scheduled check runs at once
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> events = delegate_.events();
    return events.size() > before && events.back() == "postponed";
  })) << delegate_.events().back();
  std::ofstream(root_ / "Varnel/report.pdf") << "mine";
  main_.run([&] { delegate_.installAction()(); });
  EXPECT_EQ(delegate_.events().back(), "abort 4005 automatic");
  EXPECT_EQ(quitCalls_.load(), 0);
}

TEST_F(UpdaterTest, AutomaticChecksFollowTheStoredChoiceAndTheDelegateCanRefuse) {
  delegate_.allowChecks = false;
  startUpdater(std::nullopt);  // never chosen: on
  ASSERT_TRUE(delegate_.waitFor("check")) << "the scheduled check ran by itself";
  EXPECT_TRUE(waitFor([&] { return canCheck(); }));
  // A check refused by mayPerformUpdateCheck makes no request for the feed.
  EXPECT_EQ(service_.requestCount("/updates/feed.json"), 0u) << "a refused check asks nothing";
  bool automatic = false;
  main_.run([&] {
    automatic = updater_->automaticallyChecksForUpdates();
    updater_->setAutomaticallyChecksForUpdates(false);
  });
  EXPECT_TRUE(automatic);
  // The new choice reaches storeAutomaticChecks exactly once.
  EXPECT_EQ(stored_, std::vector<bool>{false});
}

}  // namespace
}  // namespace varnel
