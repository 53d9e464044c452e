/*
 * Tests the application shell and its single-instance support. Each app test builds a
 * TarnWorksStorageApp from Options whose factories supply the AppModel, and sometimes the
 * AppUpdater. The test then changes the model's state directly or triggers a menu action, and uses
 * pump to wait until the asynchronous result shows in the actions, the window or the log. The
 * SingleInstance tests cover three things: handing a message from a later start to a listening
 * first one, the rules that pick or refuse a socket folder, and the exclusive running lock.
 */
#include "Varnel/App/TarnWorksStorageApp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "Shared/Base/Error.h"
#include "Varnel/App/SingleInstance.h"
#include "Varnel/App/TrayIconImage.h"
#include "Varnel/Model/AppUpdater.h"
#include "Varnel/Views/ActivityTab.h"
#include "tests/Varnel/Model/ClosedBrowserSession.h"
#include "tests/Varnel/Model/UpdateTestDoubles.h"
#include "tests/Varnel/Views/ViewFixture.h"
#include "tests/service/LocalService.h"

namespace varnel::view_test {
namespace {

namespace fs = std::filesystem;

class TarnWorksStorageAppTest : public ViewFixture {
 protected:
  // Builds an app whose model uses the fixture's environment unchanged; tests that need another
  // web session or an updater fill in Options themselves.
  std::unique_ptr<TarnWorksStorageApp> makeApp() {
    TarnWorksStorageApp::Options options;
    options.makeModel = [this] { return std::make_unique<AppModel>(environment()); };
    return std::make_unique<TarnWorksStorageApp>(std::move(options));
  }
};

TEST_F(TarnWorksStorageAppTest, MenuCommandsFollowTheModel) {
  auto app = makeApp();
  AppModel& model = app->model();
  // Signed out.
  EXPECT_EQ(app->signInAction()->text().toStdString(), "Sign In…");
  EXPECT_TRUE(app->signInAction()->isEnabled());
  EXPECT_FALSE(app->signOutAction()->isEnabled());
  EXPECT_TRUE(app->refreshAction()->isEnabled());
  EXPECT_FALSE(app->checkForUpdatesAction()->isVisible());  // no update feed
  // Signed in.
  model.setHasCredentials(true);
  EXPECT_EQ(app->signInAction()->text().toStdString(), "Sign In Again…");
  EXPECT_TRUE(app->signOutAction()->isEnabled());
  // While an operation runs, all three wait.
  model.setActiveOperations(1);
  EXPECT_FALSE(app->signInAction()->isEnabled());
  EXPECT_FALSE(app->signOutAction()->isEnabled());
  EXPECT_FALSE(app->refreshAction()->isEnabled());
  // Operations are set back to zero so that Sign Out is enabled again before it is triggered
  // below.
  model.setActiveOperations(0);

  // Sign Out signs out at once, without asking.
  app->signOutAction()->trigger();
  // Sign-out finishes asynchronously, so the test waits for its log entry before it checks the
  // credentials flag.
  EXPECT_TRUE(pump([&] { return logged("oauth_sign_out_") > 0; })) << "Sign Out did not sign out";
  EXPECT_FALSE(model.hasCredentials());
}

TEST_F(TarnWorksStorageAppTest, TheMenuCancelsASignInThatWaitsForTheBrowser) {
  TarnWorksStorageApp::Options options;
  options.makeModel = [this] {
    AppModel::Environment e = environment();
    // Every web session is a ClosedBrowserSession, so the sign-in started below stays waiting on
    // the browser and Cancel Sign In has something to cancel.
    e.webSessions = [] { return std::make_unique<testing_support::ClosedBrowserSession>(); };
    return std::make_unique<AppModel>(std::move(e));
  };
  auto app = std::make_unique<TarnWorksStorageApp>(std::move(options));
  AppModel& model = app->model();
  EXPECT_FALSE(app->cancelSignInAction()->isVisible());
  app->signInAction()->trigger();
  // The cancel item is checked only once the OAuth session exists, because that is what makes the
  // sign-in one that waits.
  ASSERT_TRUE(pump([&] { return model.oauth()->hasSession(); }));
  EXPECT_TRUE(app->cancelSignInAction()->isVisible());
  EXPECT_TRUE(app->cancelSignInAction()->isEnabled());
  EXPECT_EQ(app->cancelSignInAction()->text().toStdString(), "Cancel Sign In");
  EXPECT_FALSE(app->signInAction()->isEnabled());
  EXPECT_FALSE(app->refreshAction()->isEnabled());

  app->cancelSignInAction()->trigger();
  // Both conditions must hold: the operation count back at zero and signingIn cleared. Either one
  // alone could still leave the menu disabled.
  ASSERT_TRUE(pump([&] { return model.activeOperations() == 0 && !model.signingIn(); }));
  // Asked for: no failure, nothing to show.
  EXPECT_EQ(logged("oauth_sign_in_cancelled"), 1u);
  EXPECT_EQ(logged("oauth_sign_in_failed"), 0u);
  EXPECT_FALSE(model.actionAlert());
  EXPECT_FALSE(app->cancelSignInAction()->isVisible());
  EXPECT_TRUE(app->signInAction()->isEnabled());
  EXPECT_TRUE(app->refreshAction()->isEnabled());
}

// One check at a time: the menu's item waits while one runs, as the
// Settings tab's button does.
TEST_F(TarnWorksStorageAppTest, CheckForUpdatesWaitsWhileACheckRuns) {
  // The local service supplies the feed URL and the CA file for the updater; it stays up until the
  // app's scope below has ended.
  service::LocalService service;
  service.start();
  // Queues each job on qApp's event loop, so updater callbacks run on the main thread while pump
  // spins it. The updater and the ScriptedModel share it.
  auto post = [](std::function<void()> job) {
    QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection);
  };
  TarnWorksStorageApp::Options options;
  options.makeModel = [this] { return std::make_unique<AppModel>(environment()); };
  options.makeUpdater = [&](AppModel&) {
    AppUpdaterEnvironment updates;
    // A build with a feed; the stand-in serves no release, so a check ends
    // with nothing found.
    updates.info =
        BundleInfo(Json{{"CFBundleShortVersionString", "1.3.0"},
                        {"CFBundleVersion", "130"},
                        {"TWUpdateFeedURL", service.baseURL() + "/updates/feed.json"},
                        {"TWUpdatePublicEDKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}});
    updates.defaults = defaults_.get();
    // Any busy alert is answered at once, so no dialog blocks the test.
    updates.presentAlert = [](const UpdateBusyAlert&) { return std::size_t{1}; };
    // The callback passed to sleep is dropped and never runs, so no delayed retry can start during
    // the test.
    updates.sleep = [](std::chrono::milliseconds, std::function<void()>) {};
    updates.updater.extraCAFile = service.caFile().string();
    // The first scheduled check is an hour away, so the only check in this test is the one the
    // menu item starts.
    updates.updater.firstScheduledCheck = std::chrono::hours(1);
    updates.updater.postToMain = post;
    return std::make_unique<AppUpdater>(std::make_unique<update_test::ScriptedModel>(post),
                                        std::move(updates));
  };
  {
    // The app lives in this inner scope so that it, and its updater, are destroyed before
    // service.stop().
    auto app = std::make_unique<TarnWorksStorageApp>(std::move(options));
    QAction* check = app->checkForUpdatesAction();
    EXPECT_TRUE(check->isVisible());
    // The item may start out disabled, so the test waits for it to become enabled before
    // triggering it.
    ASSERT_TRUE(pump([&] { return check->isEnabled(); }));
    check->trigger();
    // Both transitions must be seen: disabled while the check runs, then enabled again once it
    // ends.
    EXPECT_TRUE(pump([&] { return !check->isEnabled(); })) << "stayed enabled during the check";
    EXPECT_TRUE(pump([&] { return check->isEnabled(); })) << "never enabled again";
  }
  service.stop();
}

TEST_F(TarnWorksStorageAppTest, ControlRRefreshesTheDrives) {
  auto app = makeApp();
  QMainWindow* window = app->openMainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->activateWindow();
  // The window must be exposed and active for the Ctrl+R key event to reach its shortcut.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(window->objectName().toStdString(), "storage-window");
  EXPECT_EQ(window->windowTitle().toStdString(), "Varnel");
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
  // The spy is attached only after operations have settled at zero, so it counts only the changes
  // Ctrl+R causes.
  QSignalSpy operations(&app->model(), &AppModel::activeOperationsChanged);
  QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
  // Checked straight after keyClick, so the refresh must change the operation count while the key
  // event is handled.
  EXPECT_GT(operations.count(), 0);
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
}

TEST_F(TarnWorksStorageAppTest, TheWindowIsMadeAnewAndKeepsTheTab) {
  auto app = makeApp();
  finishSetup(app->model());
  QMainWindow* first = app->openMainWindow();
  // A second open returns the same window rather than making another.
  EXPECT_EQ(app->openMainWindow(), first);  // one window at most
  // The tab is set on the app, not on the window, so it must survive the window being closed.
  app->tab().setTab(MainWindowTab::activity);
  first->close();
  // Closing lets the window go; settle lets that take effect before mainWindow() is expected to be
  // null.
  settle();
  EXPECT_FALSE(app->mainWindow());
  QMainWindow* second = app->openMainWindow();
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
  finishSetup(app->model());
  settle();
  // The new window's central widget must be a ContentView showing the Activity tab chosen before
  // the close.
  auto* content = qobject_cast<ContentView*>(second->centralWidget());
  ASSERT_TRUE(content);
  EXPECT_TRUE(qobject_cast<ActivityTab*>(content->currentView()));
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
}

TEST(TrayIcon, EachStatusHasItsImage) {
  using K = AppModel::StatusKind;
  // Signed out, offline and no drives map to the outline image. Approval, failed refresh, stale
  // and attention map to the attention image. Checking and uploading map to the syncing image.
  // Only healthy maps to the plain one.
  const std::vector<std::pair<K, std::string>> cases = {
      {K::signedOut, "MenuBarReelOutline"},         {K::offline, "MenuBarReelOutline"},
      {K::noDrivesConnected, "MenuBarReelOutline"}, {K::needsApproval, "MenuBarReelAttention"},
      {K::refreshFailed, "MenuBarReelAttention"},   {K::stale, "MenuBarReelAttention"},
      {K::needsAttention, "MenuBarReelAttention"},  {K::checking, "MenuBarReelSyncing"},
      {K::uploading, "MenuBarReelSyncing"},         {K::healthy, "MenuBarReel"},
  };
  viewTestApp();
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(trayIconName(kind), name);
    // Each name must resolve to an image that renders a non-null 22×22 pixmap.
    EXPECT_FALSE(trayIconImage(name).pixmap(22, 22).isNull()) << name;
  }
}

using SingleInstanceTest = ViewFixture;

TEST_F(SingleInstanceTest, ALaterStartHandsItsMessageToTheFirst) {
  testing_support::TempDir dir;
  const QString path = QString::fromStdString((dir.path() / "varnel.socket").string());
  SingleInstance first(path);
  // Before listen nothing accepts the connection, so handOver reports failure instead of
  // succeeding silently.
  EXPECT_FALSE(first.handOver("nobody listens"));
  QString received;
  first.listen([&](const QString& message) { received = message; });
  // Only this user may connect.
  struct stat info {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  // The 0077 mask covers every group and other permission bit: a socket with mode 0600 passes, one
  // with 0660 fails.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  SingleInstance second(path);
  EXPECT_TRUE(second.handOver("tarn-works://oauth/callback?state=s"));
  // Delivery runs through the event loop, so the test waits for the callback before comparing the
  // message.
  ASSERT_TRUE(pump([&] { return !received.isEmpty(); }));
  EXPECT_EQ(received.toStdString(), "tarn-works://oauth/callback?state=s");
}

// The socket carries sign-in codes: it goes only into a folder no other
// user can hold. The session's runtime folder when there is one, else a
// folder of the user's own in their home, made (with its parents) when
// missing; a folder with another owner, access for others, or that is not a
// real folder is refused.
TEST(SingleInstanceSocket, LivesOnlyInAFolderOfTheUsersOwn) {
  testing_support::TempDir dir;
  const fs::path fallback = dir.path() / "state" / "works.tarn.varnel" / "run";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* runtime;             // "" when the session has none
    std::optional<fs::path> socket;  // nothing: refused
  };
  const fs::path run = dir.path() / "run";
  // Creates the folder with its parents, then replaces its mode with exactly `mode`.
  auto folder = [](const fs::path& path, fs::perms mode) {
    fs::create_directories(path);
    fs::permissions(path, mode);
  };
  // Removes both the runtime and the fallback trees, so no case sees folders made by an earlier
  // one.
  auto clean = [&] {
    fs::remove_all(run);
    fs::remove_all(dir.path() / "state");
  };
  const Case cases[] = {
      {"runtime folder", [&] { folder(run, fs::perms::owner_all); }, "run",
       run / "works.tarn.varnel.socket"},
      {"runtime folder open to others",
       [&] { folder(run, fs::perms::owner_all | fs::perms::others_exec); }, "run", std::nullopt},
      {"runtime folder of another user",
       [&] {
         folder(run, fs::perms::owner_all);
         // The folder is given to another owner; chown needs privileges, and the assert fails the
         // case without them.
         ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
       },
       "run", std::nullopt},
      {"runtime folder missing", [] {}, "run", std::nullopt},
      {"fallback made when missing", [] {}, "", fallback / "works.tarn.varnel.socket"},
      {"fallback already ours", [&] { folder(fallback, fs::perms::owner_all); }, "",
       fallback / "works.tarn.varnel.socket"},
      {"fallback taken by another user",
       [&] {
         folder(fallback, fs::perms::owner_all);
         ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
       },
       "", std::nullopt},
      {"fallback open to others", [&] { folder(fallback, fs::perms::all); }, "", std::nullopt},
      {"fallback a link to a folder of ours",
       [&] {
         folder(run, fs::perms::owner_all);
         fs::create_directories(fallback.parent_path());
         // The fallback is a link to a folder the user owns with mode 0700, yet it must still be
         // refused, so the check must not follow the link.
         fs::create_directory_symlink(run, fallback);
       },
       "", std::nullopt},
      {"fallback a file",
       [&] {
         fs::create_directories(fallback.parent_path());
         // The fallback path exists, but as a regular file rather than a folder.
         std::ofstream(fallback) << "x";
       },
       "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clean();
    c.prepare();
    const QString runtime =
        *c.runtime ? QString::fromStdString((dir.path() / c.runtime).string()) : QString();
    const QString home = QString::fromStdString(fallback.string());
    if (c.socket) {
      EXPECT_EQ(SingleInstance::socketPath(runtime, home).toStdString(), c.socket->string());
      struct stat info {};
      // lstat inspects the folder itself and not a link target; the 07777 mask also takes in the
      // setuid, setgid and sticky bits, so the mode must be exactly 0700.
      ASSERT_EQ(::lstat(c.socket->parent_path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(info.st_uid, ::geteuid());
    } else {
      // Every refused case must throw PosixError rather than return some other path.
      EXPECT_THROW(SingleInstance::socketPath(runtime, home), PosixError);
    }
  }
  // The last case's folders, including ones given to another owner, are removed before the TempDir
  // goes away.
  clean();
}

// Sets an environment variable, or removes it for nullptr, for one scope.
class ScopedEnvironment {
 public:
  // The old value is copied into a string before setenv or unsetenv runs, because the pointer
  // getenv returned may not survive those calls.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or removes the variable if it was unset before.
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that the restore in the destructor happens exactly once.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Only the pointer is kept, so the name's storage must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

// Without a runtime folder, the folder under /tmp any user could take
// first is never used: one another user made there changes nothing.
TEST(SingleInstanceSocket, WithoutARuntimeFolderLivesInTheUsersStateHome) {
  testing_support::TempDir dir;
  const fs::path taken = dir.path() / "tmp" / ("works.tarn.varnel-" + std::to_string(::geteuid()));
  fs::create_directories(taken);
  fs::permissions(taken, fs::perms::owner_all);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  // With the runtime folder unset, the fallback is chosen. TMPDIR points at the folder another
  // owner holds, and XDG_STATE_HOME decides the path that is expected.
  const ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  const ScopedEnvironment temporary("TMPDIR", (dir.path() / "tmp").c_str());
  const ScopedEnvironment state("XDG_STATE_HOME", (dir.path() / "state").c_str());
  EXPECT_EQ(SingleInstance::defaultSocketPath().toStdString(),
            (dir.path() / "state/works.tarn.varnel/run/works.tarn.varnel.socket").string());
}

// The lock that tells a later start an instance runs, wherever its socket
// is: one holder at a time, free again once the holder is gone, and only in
// a folder of the user's own that no one else may change (others may enter
// it: the lock tells nothing private).
TEST_F(SingleInstanceTest, OneInstanceAtATimeHoldsTheRunningLock) {
  testing_support::TempDir dir;
  const QString folder = QString::fromStdString((dir.path() / "state" / "run").string());
  // An empty socket path is passed because this test uses only the lock.
  auto first = std::make_unique<SingleInstance>(QString());
  EXPECT_TRUE(first->takeRunningLock(folder));
  SingleInstance second{QString()};
  EXPECT_FALSE(second.takeRunningLock(folder));
  // Destroying the holder frees the lock, so the second instance can now take it.
  first.reset();
  EXPECT_TRUE(second.takeRunningLock(folder));

  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  // perms::all gives mode 0777, letting others change the folder, so taking the lock must throw.
  fs::permissions(open, fs::perms::all);
  SingleInstance third{QString()};
  EXPECT_THROW(third.takeRunningLock(QString::fromStdString(open.string())), PosixError);

  const fs::path readable = dir.path() / "readable";
  fs::create_directories(readable);
  // This folder has mode 0755: others may read and enter it but not write to it, which the lock
  // allows.
  fs::permissions(readable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  SingleInstance fourth{QString()};
  EXPECT_TRUE(fourth.takeRunningLock(QString::fromStdString(readable.string())));
}

// A socket that cannot be made is told, not ignored.
TEST_F(SingleInstanceTest, AFailedListenIsReported) {
  testing_support::TempDir dir;
  // The socket's parent folder does not exist, so making the socket must fail in listen.
  SingleInstance instance(QString::fromStdString((dir.path() / "missing" / "s.socket").string()));
  EXPECT_THROW(instance.listen([](const QString&) {}), PosixError);
}

}  // namespace
}  // namespace varnel::view_test
