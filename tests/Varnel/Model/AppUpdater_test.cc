/*
 * Tests AppUpdater, which decides whether this build is offered updates, says why not, reports
 * failed updates, logs on the next launch whether an update took, and waits for Drives to be
 * turned off before an install. The fixture builds each updater from test doubles: a manual main
 * thread, a manual clock that supplies the sleeper, a scripted model for the volumes, a captured
 * log and an INI QSettings file in a folder of the test's own. The tests call the framework's
 * delegate callbacks (didAbort, didExtractUpdate, willInstallUpdate) directly. Retries only
 * advance when the clock is advanced, so timing is checked exactly.
 */
#include "Varnel/Model/AppUpdater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSettings>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "Shared/Base/Error.h"
#include "UpdateTestDoubles.h"
#include "platform/updates/UpdateError.h"
#include "platform/updates/UpdateFailureNote.h"
#include "tests/platform/updates/UserHome.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::CapturedLog;
using update_test::ManualClock;
using update_test::ManualMainThread;
using update_test::ScriptedModel;

// An error of a domain other than the framework's.
class OtherError : public Error {
 public:
  OtherError(std::string domain, std::int64_t code) : domain_(std::move(domain)), code_(code) {}
  std::string errorDomain() const override { return domain_; }
  std::int64_t errorCode() const override { return code_; }
  // Every OtherError has the same text, so the abort test can check that this text never reaches
  // the log and only its hash does.
  std::string description() const override { return "secret reason"; }

 private:
  std::string domain_;
  std::int64_t code_;
};

// A public value as the log writes it.
std::string shown(const std::string& value) { return LogField::pub("k", value).rendered(); }

// Each test gets a fresh fixture, so the folder, settings, doubles and counters are never shared
// between tests.
class AppUpdaterTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test's name, so concurrent runs and different
  // tests never share settings or note files.
  AppUpdaterTest()
      : folder_(fs::temp_directory_path() /
                ("varnel-appupdater-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        defaults_(QString::fromStdString((folder_ / "defaults.conf").string()),
                  QSettings::IniFormat) {
    // Clears any keys in a settings file left at this path by an earlier run, so that no stored
    // update version leaks into the test.
    defaults_.clear();
  }
  ~AppUpdaterTest() override {
    // Uses the error_code overload so a failed removal is ignored instead of throwing from the
    // destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // An updater for a build without a feed: the callbacks are driven by the
  // test, as the framework would drive them.
  std::unique_ptr<AppUpdater> makeUpdater(Json info = {{"CFBundleShortVersionString", "1.3.0"},
                                                       {"CFBundleVersion", "130"}}) {
    // Only the fields set here differ from a default environment. The feed key is absent from the
    // default info, so every such updater counts as a development build.
    AppUpdaterEnvironment environment;
    environment.info = BundleInfo(std::move(info));
    environment.defaults = &defaults_;
    // Records every alert shown and answers with answer_, the index of the button chosen. Index 0
    // is "Install When Free" and 1 is "Install Later", in the order busyAlert lists them.
    environment.presentAlert = [this](const UpdateBusyAlert& alert) {
      alerts_.push_back(alert);
      return answer_;
    };
    // The sleeper comes from the manual clock, so a retry wait ends only when the test advances
    // clock_.
    environment.sleep = clock_.sleeper();
    // Points the installer's failure note at a path inside the test folder, which the note tests
    // write and then check is removed.
    environment.updater.failureNote = note_;
    return std::make_unique<AppUpdater>(model_, std::move(environment));
  }

  // Asks for the relaunch to wait and lets the first turn-off answer.
  void postpone(AppUpdater& updater) {
    // The lambda stands in for the install; installs_ counts how often the updater went ahead.
    EXPECT_TRUE(updater.postponeRelaunch([this] { installs_ += 1; }));
    // Runs what postponeRelaunch posted to the main thread, including the first attempt to turn
    // volumes off and any alert it raises.
    main_.runUntilIdle();
  }

  // Declared first, so it is built before note_ and defaults_, both of which are built from it.
  fs::path folder_;
  fs::path note_ = folder_ / "state" / "update-failure";
  QSettings defaults_;
  ManualMainThread main_;
  // The clock and the model post to main_, so they are declared after it and are built once it
  // exists.
  ManualClock clock_{main_};
  ScriptedModel model_{main_.poster()};
  CapturedLog log_;
  std::vector<UpdateBusyAlert> alerts_;
  std::size_t answer_ = 0;
  int installs_ = 0;
};

TEST_F(AppUpdaterTest, ABuildWithoutAUsableFeedOffersNoUpdatesAndNamesItsVersion) {
  struct Case {
    const char* what;
    Json info;
    std::string version;
  };
  // The version reads "short (build)", with "?" for a missing part. In the "feed not text" case
  // the build is a number, not text, so both parts read "?".
  const std::vector<Case> cases = {
      {"no keys", Json::object(), "? (?)"},
      {"empty feed",
       {{"TWUpdateFeedURL", ""},
        {"CFBundleShortVersionString", "1.3.0"},
        {"CFBundleVersion", "130"}},
       "1.3.0 (130)"},
      {"feed not text", {{"TWUpdateFeedURL", 5}, {"CFBundleVersion", 130}}, "? (?)"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh updater from the same settings, so one case cannot hold state for the
    // next.
    std::unique_ptr<AppUpdater> updater = makeUpdater(c.info);
    EXPECT_FALSE(updater->isAvailable()) << c.what;
    EXPECT_EQ(updater->controller(), nullptr) << c.what;
    EXPECT_EQ(updater->installedVersion(), c.version) << c.what;
    EXPECT_FALSE(updater->canCheckForUpdates()) << c.what;
    EXPECT_FALSE(updater->automaticallyChecksForUpdates()) << c.what;
  }
}

// Updates replace the application folder whole, so they are offered only for
// one, and the Settings tab says why not otherwise.
TEST_F(AppUpdaterTest, UpdatesAreOfferedOnlyForAnApplicationFolderThisUserMayReplace) {
  using Replaceable = ApplicationFolder::Replaceable;
  // A user's home with Varnel 1.3.0 installed in its application folder and its bin folder.
  const updates_test::UserHome home(folder_ / "home");
  home.installVarnel("1.3.0");
  // Varnel as a loose program among others, as an older install left it.
  const fs::path loose = folder_ / "other/.local/bin/varnel";
  fs::create_directories(loose.parent_path());
  // A copy of the real program outside any application folder, so only the folder's layout, not
  // the file, decides the result.
  fs::copy_file(home.appFolder() / "varnel", loose);
  struct Case {
    fs::path program;
    Replaceable expected;
  };
  // The program in the bin folder and any file inside the application folder both count as that
  // folder; other paths, including one that does not exist, do not.
  const std::vector<Case> cases = {
      {home.binFolder() / "varnel", Replaceable::yes},
      {home.appFolder() / "varnel", Replaceable::yes},
      {home.appFolder() / "Info.json", Replaceable::yes},
      {loose, Replaceable::notApplicationFolder},
      {home.binFolder() / "other-tool", Replaceable::notApplicationFolder},
      {home.path() / "Downloads/report.pdf", Replaceable::notApplicationFolder},
      {folder_ / "missing/varnel", Replaceable::notApplicationFolder},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplicationFolder::replaceable(c.program), c.expected) << c.program;
  }
  // Installed for everyone: another user sees the folder as not theirs to
  // change. (Root may write anywhere, so the check runs as "nobody" then.)
  if (::getuid() == 0) {
    // Dropping privileges with setuid cannot be undone, so it happens in a forked child that
    // reports through its exit status.
    const pid_t child = ::fork();
    if (child == 0) {
      // 65534 is the "nobody" user and group named above; the ids are set only if both calls
      // succeed, otherwise the child fails.
      const bool seen =
          ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
          ApplicationFolder::replaceable(home.binFolder() / "varnel") == Replaceable::notWritable;
      ::_exit(seen ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not seen as not writable";
  } else {
    // Without write permission on the application folder, the folder counts as not writable by
    // this user.
    fs::permissions(home.appFolder(), fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(ApplicationFolder::replaceable(home.binFolder() / "varnel"),
              Replaceable::notWritable);
    // Restores write permission so the fixture's destructor can delete the folder's contents.
    fs::permissions(home.appFolder(), fs::perms::owner_write, fs::perm_options::add);
  }

  const Json withFeed = {{"TWUpdateFeedURL", "https://updates.example/feed.json"},
                         {"CFBundleShortVersionString", "1.3.0"},
                         {"CFBundleVersion", "130"}};
  const std::vector<std::pair<Replaceable, std::string>> refused = {
      {Replaceable::notApplicationFolder,
       "This copy doesn't update itself because it doesn't run from a folder of its own. "
       "Install it again to get updates."},
      {Replaceable::notWritable,
       "This copy was installed for everyone on this computer, so it doesn't update itself. "
       "Update it the way it was installed, such as with your package manager."},
  };
  // Even with a usable feed, a folder that cannot be replaced leaves no controller and gives its
  // own text.
  for (const auto& [install, text] : refused) {
    AppUpdaterEnvironment environment;
    environment.info = BundleInfo(withFeed);
    environment.defaults = &defaults_;
    environment.install = install;
    AppUpdater updater(model_, std::move(environment));
    EXPECT_FALSE(updater.isAvailable()) << text;
    EXPECT_EQ(updater.controller(), nullptr) << text;
    EXPECT_EQ(updater.unavailableText(), text);
  }
  // makeUpdater's info has no feed key, so it gets the development-build text.
  EXPECT_EQ(makeUpdater()->unavailableText(), "Development builds don't update themselves.");
  // A first argument of true together with a replaceable folder leaves nothing to explain.
  EXPECT_EQ(AppUpdater::unavailableTextFor(true, Replaceable::yes), "");

  // The running program's own wiring: this test runs from a build folder
  // that holds no manifest, so it is not offered updates.
  const AppUpdaterEnvironment running = AppUpdaterEnvironment::forApplication(defaults_);
  EXPECT_EQ(running.install, Replaceable::notApplicationFolder);
  // The install folder is the folder that holds the running executable, read through
  // /proc/self/exe.
  EXPECT_EQ(running.updater.installFolder, fs::read_symlink("/proc/self/exe").parent_path());
}

// The installer deletes the folder it replaces: a folder that holds
// anything but Varnel's files is never offered an update, so the application
// never quits for one the installer would refuse.
TEST_F(AppUpdaterTest, AFolderHoldingAnythingButVarnelsFilesIsNeverOfferedAnUpdate) {
  using Replaceable = ApplicationFolder::Replaceable;
  const updates_test::UserHome home(folder_ / "home");
  // Writes Varnel 1.3.0's listed files into the folder and returns the program inside it.
  const auto unpack = [](const fs::path& folder) {
    updates_test::writeApplicationFolder(folder, updates_test::UserHome::varnelFiles("1.3.0"));
    return folder / "varnel";
  };
  struct Case {
    const char* what;
    std::function<fs::path()> arrange;  // the program that runs
    Replaceable expected;
  };
  const std::vector<Case> cases = {
      {"a release unpacked into Downloads beside the user's files",
       [&] { return unpack(home.path() / "Downloads"); }, Replaceable::holdsOtherFiles},
      {"a folder of its own whose listed Info.json is the user's folder",
       [&] {
         // Replaces the listed Info.json file with a folder of the user's: a name on the list is
         // not enough, its content must be Varnel's.
         const fs::path program = unpack(folder_ / "own");
         fs::remove(folder_ / "own/Info.json");
         fs::create_directories(folder_ / "own/Info.json");
         std::ofstream(folder_ / "own/Info.json/mydoc.txt") << "mine";
         return program;
       },
       Replaceable::holdsOtherFiles},
      {"a folder of its own that lost a listed file",
       [&] {
         // A listed file that is missing does not stop the update, because nothing of the user's
         // would be deleted.
         const fs::path program = unpack(folder_ / "own");
         fs::remove(folder_ / "own/mount.twstorage");
         return program;
       },
       Replaceable::yes},
      {"a folder of its own", [&] { return unpack(folder_ / "own"); }, Replaceable::yes},
  };
  for (const Case& c : cases) {
    // Empties "own" before each case, so each arrangement starts from nothing. The Downloads case
    // writes elsewhere and stays on disk for the updater below.
    fs::remove_all(folder_ / "own");
    EXPECT_EQ(ApplicationFolder::replaceable(c.arrange()), c.expected) << c.what;
  }

  AppUpdaterEnvironment environment;
  environment.info = BundleInfo(Json{{"TWUpdateFeedURL", "https://updates.example/feed.json"}});
  environment.defaults = &defaults_;
  // Uses the first case's unpacked Downloads folder, which still holds the user's other files.
  environment.install = ApplicationFolder::replaceable(home.path() / "Downloads/varnel");
  AppUpdater updater(model_, std::move(environment));
  EXPECT_FALSE(updater.isAvailable());
  EXPECT_EQ(updater.controller(), nullptr);
  EXPECT_EQ(updater.unavailableText(),
            "This copy doesn't update itself because its folder also holds files that aren't "
            "Varnel's, and an update replaces the whole folder. Unpack Varnel into a folder of "
            "its own to get updates.");
}

// Failures are shown where the user looks for updates, never in a dialog:
// the reason in words, and whether a check the user asked for failed or an
// automatic update did.
TEST_F(AppUpdaterTest, AFailedUpdateSaysSoForTheSettingsUntilTheNextCheck) {
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  int changes = 0;
  // Counts every change of the failure text, so the test can check how often it was announced.
  QObject::connect(updater.get(), &AppUpdater::failureTextChanged, [&] { changes += 1; });
  EXPECT_EQ(updater->failureText(), "");
  const std::string signature = "The update was refused: its SHA-256 differs from the feed's.";
  struct Case {
    const char* what;
    UpdateError error;
    bool userInitiated;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a bad signature, asked for", UpdateError(UpdateError::validationFailed, signature), true,
       "Checking for updates failed. " + signature},
      {"a truncated download, automatic",
       UpdateError(UpdateError::downloadFailed,
                   "The update cannot be downloaded: the server sent 10 of 20 bytes."),
       false,
       "An automatic update failed. The update cannot be downloaded: the server sent 10 of 20 "
       "bytes."},
      {"a refused archive, automatic",
       UpdateError(UpdateError::extractionFailed,
                   "The update cannot be unpacked: \"/etc/x\" is not a relative path."),
       false,
       "An automatic update failed. The update cannot be unpacked: \"/etc/x\" is not a "
       "relative path."},
      {"nothing new", UpdateError(UpdateError::noUpdate, "You're up to date."), true, ""},
      {"cancelled", UpdateError(UpdateError::installationCanceled, "no"), true, ""},
  };
  for (const Case& c : cases) {
    // A new check clears the text left by the previous failure before the next abort sets it.
    EXPECT_TRUE(updater->willCheckForUpdates());
    EXPECT_EQ(updater->failureText(), "") << c.what << ": a new check starts afresh";
    // Calls the two-argument didAbort through the UpdaterDelegate interface; the abort-logging
    // test below calls the one-argument form on AppUpdater.
    static_cast<UpdaterDelegate&>(*updater).didAbort(c.error, c.userInitiated);
    EXPECT_EQ(updater->failureText(), c.text) << c.what;
  }
  // Three failures set the text and the three checks that follow clear it, giving 6. The noUpdate
  // and cancel cases leave it empty, so they add nothing, as the text does not change.
  EXPECT_EQ(changes, 6);

  // The installer refused after the application quit for it; the launch it
  // relaunched says the update did not take.
  defaults_.setValue(AppUpdater::kUpdatingFromVersionKey, QString("1.3.0 (130)"));
  EXPECT_EQ(makeUpdater()->failureText(),
            "The last update couldn't be installed, so this is still version 1.3.0 (130).");
  // The first updater removed the stored key, so a second launch shows nothing.
  EXPECT_EQ(makeUpdater()->failureText(), "");
}

// The installer's reason for a refusal reaches the Settings tab of the
// Varnel it starts again, once; a reason left over from an update that did
// take is dropped unseen.
TEST_F(AppUpdaterTest, TheInstallersReasonIsShownOnceAfterTheUpdateDidNotTake) {
  const std::string reason =
      "The update cannot be installed: /home/u/Varnel holds files that are not Varnel's "
      "(\"report.pdf\"), so it is left as it is.";
  struct Case {
    const char* what;
    QString updatingFrom;
    bool noted;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused, with the installer's note", "1.3.0 (130)", true,
       "The last update couldn't be installed, so this is still version 1.3.0 (130). " + reason},
      {"refused, without a note", "1.3.0 (130)", false,
       "The last update couldn't be installed, so this is still version 1.3.0 (130)."},
      {"installed", "1.2.0 (120)", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    defaults_.setValue(AppUpdater::kUpdatingFromVersionKey, c.updatingFrom);
    if (c.noted) {
      // The installer's note is written only in the noted cases, before the updater is built.
      ASSERT_TRUE(UpdateFailureNote::write(note_, reason));
    }
    EXPECT_EQ(makeUpdater()->failureText(), c.text);
    // Each case, including "installed", removes the note, so a reason left over from an update
    // that took is never shown later.
    EXPECT_FALSE(fs::exists(note_)) << "read once";
    // The key is gone after the first updater too, so the next launch says nothing.
    EXPECT_EQ(makeUpdater()->failureText(), "");
  }
}

TEST_F(AppUpdaterTest, TheNextLaunchLogsWhetherTheUpdateTookAndForgetsTheVersion) {
  struct Case {
    const char* what;
    std::optional<QString> stored;
    std::string event;  // empty: nothing logged
    std::string field;
  };
  const std::vector<Case> cases = {
      {"a new version", QString("1.2.0 (120)"), "update_completed",
       "from=" + shown("1.2.0 (120)") + " to=" + shown("1.3.0 (130)")},
      {"the same version", QString("1.3.0 (130)"), "update_not_installed",
       "version=" + shown("1.3.0 (130)")},
      {"no update", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    // With nullopt nothing is stored; the key from earlier cases is already gone, as checked
    // below.
    if (c.stored) defaults_.setValue(AppUpdater::kUpdatingFromVersionKey, *c.stored);
    // Only log lines written while this updater is built are counted.
    const std::size_t before = log_.lines().size();
    makeUpdater();
    const auto lines = log_.lines();
    std::vector<std::string> update;
    for (std::size_t i = before; i < lines.size(); ++i) update.push_back(lines[i].second);
    if (c.event.empty()) {
      EXPECT_TRUE(update.empty()) << c.what;
    } else {
      ASSERT_EQ(update.size(), 1u) << c.what;
      EXPECT_NE(update[0].find(c.event + " " + c.field), std::string::npos) << update[0];
      // A completed update is logged at info, one that did not take at notice.
      EXPECT_EQ(lines.back().first,
                c.event == "update_completed" ? LogLevel::info : LogLevel::notice);
    }
    // Every case leaves the key removed, whether or not anything was logged.
    EXPECT_FALSE(defaults_.contains(AppUpdater::kUpdatingFromVersionKey)) << c.what;
    // A second launch has nothing left to say.
    const std::size_t again = log_.lines().size();
    makeUpdater();
    EXPECT_EQ(log_.lines().size(), again) << c.what;
  }
}

TEST_F(AppUpdaterTest, AbortsAreSilentOnlyForNoUpdateAndUserCancelOfTheFramework) {
  struct Case {
    const char* what;
    std::shared_ptr<Error> error;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"no update", std::make_shared<UpdateError>(UpdateError::noUpdate, "up to date"), false},
      {"cancelled", std::make_shared<UpdateError>(UpdateError::installationCanceled, "no"), false},
      {"bad signature",
       std::make_shared<UpdateError>(UpdateError::validationFailed, "secret reason"), true},
      {"1001 elsewhere", std::make_shared<OtherError>("NSURLErrorDomain", 1001), true},
  };
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  for (const Case& c : cases) {
    const std::size_t before = log_.withEvent("update_failed").size();
    // The one-argument didAbort, with no flag for whether the user asked for the check.
    updater->didAbort(*c.error);
    const auto failed = log_.withEvent("update_failed");
    ASSERT_EQ(failed.size(), before + (c.logged ? 1 : 0)) << c.what;
    if (!c.logged) continue;
    const std::string& line = failed.back().second;
    EXPECT_EQ(failed.back().first, LogLevel::error);
    EXPECT_NE(line.find("code=" + std::to_string(c.error->errorCode())), std::string::npos) << line;
    EXPECT_NE(line.find("domain=" + c.error->errorDomain()), std::string::npos) << line;
    // The text may hold names and paths: only its hash is written.
    EXPECT_EQ(line.find("secret reason"), std::string::npos) << line;
    // The line holds the masked hash of the description in place of the text itself.
    EXPECT_NE(line.find(Logger::maskHash("secret reason")), std::string::npos) << line;
  }
}

TEST_F(AppUpdaterTest, TheAlertNamesWhatIsInUseAndTheChangesWaiting) {
  const std::string first =
      "Varnel turns Drives off to update. Close anything reading from that folder.";
  const std::string last = "Install Later installs the update when you quit Varnel.";
  struct Case {
    std::vector<std::string> names;
    std::int64_t pending;
    std::string message;
    std::string informative;
  };
  // With no pending changes there is no paragraph about uploads; 1 takes "change is", 2 takes
  // "changes are". The names are joined by ", " and always followed by "is".
  const std::vector<Case> cases = {
      {{"Team"}, 0, "Team is still in use", first + "\n\n" + last},
      {{"Team", "Photos"},
       1,
       "Team, Photos is still in use",
       first + "\n\n1 change is waiting to upload and will still upload after the update.\n\n" +
           last},
      {{"Team"},
       2,
       "Team is still in use",
       first + "\n\n2 changes are waiting to upload and will still upload after the update.\n\n" +
           last},
  };
  for (const Case& c : cases) {
    // The buttons stay fixed, so a presentAlert answer of 0 or 1 always means the same choice.
    EXPECT_EQ(AppUpdater::busyAlert(c.names, c.pending),
              (UpdateBusyAlert{c.message, c.informative, {"Install When Free", "Install Later"}}));
  }
}

TEST_F(AppUpdaterTest, AllVolumesOffAtOnceInstallsWithoutAlertOrRetry) {
  // With the model's defaults, the first turn-off succeeds: the install runs at once, with no
  // alert and no sleep.
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  postpone(*updater);
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(alerts_.empty());
  EXPECT_EQ(clock_.pendingSleeps(), 0u);
  EXPECT_FALSE(log_.has("update_install_resumed"));
  EXPECT_FALSE(log_.has("update_install_postponed"));
}

TEST_F(AppUpdaterTest, InstallWhenFreeRetriesEveryTenSecondsUntilTheDriveIsFree) {
  // Busy at once and at the first two retries; free 25 s in, so the third
  // retry (at 30 s) succeeds.
  model_.freeFromAttempt = 4;
  model_.pending = 1;
  model_.mounted = {"Team", "Photos"};
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  postpone(*updater);
  ASSERT_EQ(alerts_.size(), 1u);
  // The alert is built from the model's mounted names and its pending count.
  EXPECT_EQ(alerts_[0], AppUpdater::busyAlert({"Team", "Photos"}, 1));
  ASSERT_TRUE(log_.has("update_install_postponed reason=drive_busy"));
  EXPECT_EQ(log_.withEvent("update_install_postponed")[0].first, LogLevel::notice);
  for (int retry = 1; retry <= 3; ++retry) {
    EXPECT_EQ(installs_, 0) << retry;
    // At 9999 ms the wait has not ended, so the attempt count still equals the retry number; the
    // extra 1 ms ends it. Attempts 1 to 4 fall at 0, 10, 20 and 30 s.
    clock_.advance(9999ms);
    EXPECT_EQ(model_.attempts, retry) << "nothing before the ten seconds are up";
    clock_.advance(1ms);
    EXPECT_EQ(model_.attempts, retry + 1);
  }
  EXPECT_EQ(installs_, 1);
  ASSERT_EQ(log_.withEvent("update_install_resumed").size(), 1u);
  EXPECT_EQ(log_.withEvent("update_install_resumed")[0].first, LogLevel::info);
  EXPECT_EQ(alerts_.size(), 1u) << "the user is asked once";
  EXPECT_EQ(clock_.pendingSleeps(), 0u);
  // The three retries asked for three sleeps of 10 s each.
  EXPECT_EQ(clock_.requested(), std::vector<std::chrono::milliseconds>(3, 10s));
}

TEST_F(AppUpdaterTest, SixtyBusyRetriesLeaveTheUpdateForQuit) {
  // With 0 in this script, no attempt finds the drive free, as the 61 attempts without an install
  // show.
  model_.freeFromAttempt = 0;
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  postpone(*updater);
  // Advances until no sleep is pending; the limit of 70 ends the loop even if the updater kept
  // retrying.
  for (int i = 0; i < 70 && clock_.pendingSleeps() > 0; ++i) clock_.advance(10s);
  // One attempt at once and then 60 retries: after the sixtieth retry the updater stops and leaves
  // the install for quit.
  EXPECT_EQ(model_.attempts, 61) << "once at once, then 60 retries";
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(clock_.pendingSleeps(), 0u);
  EXPECT_TRUE(log_.has("update_install_deferred_to_quit reason=drive_busy_timeout"));
  EXPECT_FALSE(log_.has("update_install_resumed"));
}

TEST_F(AppUpdaterTest, InstallLaterLeavesTheUpdateForQuitWithoutRetrying) {
  model_.freeFromAttempt = 2;
  // Chooses "Install Later". The model would be free from the second attempt, but with no retry
  // there never is one.
  answer_ = 1;
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  postpone(*updater);
  clock_.advance(60s);
  EXPECT_EQ(model_.attempts, 1);
  EXPECT_EQ(installs_, 0);
  const auto deferred = log_.withEvent("update_install_deferred_to_quit");
  ASSERT_EQ(deferred.size(), 1u);
  // A user's choice to defer is logged without a reason field, unlike the timeout, which logs one.
  EXPECT_EQ(deferred[0].second.find("reason="), std::string::npos) << deferred[0].second;
}

TEST_F(AppUpdaterTest, QuittingTurnsVolumesOffOnlyWithAnExtractedUpdate) {
  std::unique_ptr<AppUpdater> updater = makeUpdater();
  // With no extracted update, quitting neither turns volumes off nor logs an install.
  updater->applicationWillTerminate();
  EXPECT_EQ(model_.unmountNowCalls, 0);
  EXPECT_FALSE(log_.has("update_install_on_quit"));

  // An update item for version 1.4.0, build 140.
  const UpdateItem item{"1.4.0", "140", "", 1, "", ""};
  // Extracting an update records the running version, so the next launch can tell whether the
  // update took.
  updater->didExtractUpdate(item);
  EXPECT_TRUE(updater->updateReady());
  EXPECT_EQ(defaults_.value(AppUpdater::kUpdatingFromVersionKey).toString(), "1.3.0 (130)");

  // The model is scripted so that turning volumes off fails at quit, leaving a volume still
  // mounted.
  model_.unmountNowSucceeds = false;
  updater->applicationWillTerminate();
  EXPECT_EQ(model_.unmountNowCalls, 1);
  EXPECT_TRUE(log_.has("update_install_on_quit"));
  // A failed turn-off keeps the update ready for the next quit and is logged at error.
  ASSERT_TRUE(log_.has("update_install_kept_for_next_quit reason=drive_mounted"));
  EXPECT_EQ(log_.withEvent("update_install_kept_for_next_quit")[0].first, LogLevel::error);

  // Once the install starts nothing is ready any more, so a later quit does not turn volumes off
  // again.
  updater->willInstallUpdate(item);
  EXPECT_FALSE(updater->updateReady());
  EXPECT_TRUE(log_.has("update_install_started version=1.4.0"));
  updater->applicationWillTerminate();
  EXPECT_EQ(model_.unmountNowCalls, 1) << "nothing waits any more";
}

}  // namespace
}  // namespace varnel
