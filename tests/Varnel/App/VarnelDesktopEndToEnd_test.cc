// The shipped `varnel` under Xvfb reaching the desktop: each control that
// shows files is clicked and its effect checked outside the application.
// The desktop is a session bus of the test's own with a stand-in file
// manager on it (org.freedesktop.FileManager1) and a stand-in `xdg-open`
// (the default handler QDesktopServices runs); the save dialog is the real
// one, filled in and confirmed through the automation protocol.
//
// A returning user opens the mount root, turns the sample Drive on (its
// folder opens), opens it again from its row in the tray popup, shows a
// change kept in Unsent Changes from the Activity tab (the file manager
// shows it selected) and exports the diagnostics where the dialog says.
//
// A first run on a computer whose mount helper is missing while another
// copy lies on the PATH shows that copy from the setup's "Show in Folder":
// selected by the file manager, or, with no file manager on the bus, by
// opening the folder that holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <algorithm>
#include <functional>

#include "Shared/Replica/ReplicaStore.h"
#include "tests/Varnel/App/EndToEndFixture.h"

namespace varnel::view_test {
namespace {

class VarnelDesktopEndToEnd : public EndToEndFixture {
 protected:
  void SetUp() override {
    EndToEndFixture::SetUp();
    if (IsSkipped()) return;
    if (!onPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (Debian dbus-daemon)";
    // A session bus of this test's own: the application and the stand-in
    // file manager meet on it and nowhere else.
    bus_.start("dbus-daemon",
               {"--session", "--nofork", "--print-address=1",
                QString::fromStdString("--address=unix:path=" + (dir_.path() / "bus").string())});
    ASSERT_TRUE(readyLine(bus_, "unix:")) << bus_.readAllStandardError().toStdString();
    sessionBus_ = busLine_;
  }

  void TearDown() override {
    EndToEndFixture::TearDown();
    for (QProcess* process : {&fileManager_, &bus_}) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
      }
    }
  }

  // Waits for the first line of `process`'s output and checks its start.
  bool readyLine(QProcess& process, const std::string& start) {
    if (!process.waitForStarted(kCommandTimeoutMs)) return false;
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine()) {
      if (timer.elapsed() > kCommandTimeoutMs || process.state() == QProcess::NotRunning) {
        return false;
      }
      process.waitForReadyRead(200);
    }
    busLine_ = QString::fromUtf8(process.readLine()).trimmed().toStdString();
    return busLine_.rfind(start, 0) == 0;
  }

  void startFileManager() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(sessionBus_));
    fileManager_.setProcessEnvironment(env);
    fileManager_.start(VARNEL_FILE_MANAGER_STANDIN,
                       {QString::fromStdString(fileManagerLog().string())});
    ASSERT_TRUE(readyLine(fileManager_, "ready"))
        << fileManager_.readAllStandardError().toStdString();
  }

  void stopFileManager() {
    fileManager_.terminate();
    ASSERT_TRUE(fileManager_.waitForFinished(kCommandTimeoutMs));
  }

  fs::path fileManagerLog() const { return dir_.path() / "file-manager.log"; }

  // The file manager's calls, each as its method and the local files named.
  std::vector<std::pair<std::string, std::vector<fs::path>>> fileManagerCalls() const {
    std::vector<std::pair<std::string, std::vector<fs::path>>> calls;
    std::istringstream lines(readText(fileManagerLog()));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string method, uri;
      words >> method;
      std::vector<fs::path> files;
      while (words >> uri) {
        files.emplace_back(QUrl(QString::fromStdString(uri)).toLocalFile().toStdString());
      }
      calls.emplace_back(method, files);
    }
    return calls;
  }

  // Polls `done` until it holds; false after the limit.
  static bool eventually(const std::function<bool()>& done, int limitMs = kCommandTimeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > limitMs) return false;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
  }

  std::size_t timesOpened(const fs::path& folder) const {
    const std::vector<fs::path> opened = openedFiles();
    return static_cast<std::size_t>(std::count(opened.begin(), opened.end(), folder));
  }

  std::string opened() const { return readText(openedLog()); }

  QProcess bus_;
  QProcess fileManager_;
  std::string busLine_;
};

TEST_F(VarnelDesktopEndToEnd, ReturningUserOpensFoldersShowsAKeptChangeAndExportsDiagnostics) {
  // A change the extension kept in Unsent Changes, with its activity row,
  // under a name that needs escaping in a URI.
  const fs::path unsent = container() / "Unsent Changes";
  fs::create_directories(unsent);
  fs::permissions(container(), fs::perms::owner_all);
  const fs::path kept = unsent / "Budget (kept) 1.txt";
  std::ofstream(kept) << "kept";
  {
    ReplicaStore replica(container() / "replica.sqlite");
    replica.connection().writeActivity(ActivityKind::unsent, sample_.driveId, std::nullopt,
                                       kept.filename().string(), "Budget.txt", 4, std::nullopt);
    replica.connection().recordDiagnostic("upload",
                                          "Kept a change that cannot be sent in Unsent Changes");
  }
  startFileManager();
  launch();
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "registered=1", kCommandTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");

  // "Open Folder" opens the mount root.
  const fs::path root = home_ / "Varnel";
  ASSERT_EQ(send("click open-mount-root"), "ok");
  EXPECT_TRUE(eventually([&] { return timesOpened(root) == 1; })) << opened();

  // Turning the Drive on opens its folder.
  const fs::path folder = root / "Studio";
  ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  EXPECT_TRUE(eventually([&] { return timesOpened(folder) == 1; })) << opened();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");

  // So does its row in the tray popup, which then closes.
  ASSERT_EQ(send("tray"), "ok");
  ASSERT_TRUE(waitFor("labels popup", "Varnel/Studio", kCommandTimeoutMs)) << send("labels popup");
  screenshot("e2e-desktop-tray", "popup");
  ASSERT_EQ(send("click Studio"), "ok");
  EXPECT_TRUE(eventually([&] { return timesOpened(folder) == 2; })) << opened();
  EXPECT_TRUE(waitFor("labels popup", "error no window", kCommandTimeoutMs));
  EXPECT_EQ(openedFiles().size(), 3u) << opened();

  // The kept change, shown selected by the file manager.
  ASSERT_EQ(send("tab Activity"), "ok");
  ASSERT_TRUE(waitFor("labels", "Could not send changes to Budget.txt", kCommandTimeoutMs))
      << send("labels");
  screenshot("e2e-desktop-activity");
  ASSERT_EQ(send("click show-in-folder"), "ok");
  ASSERT_TRUE(eventually([&] { return !fileManagerCalls().empty(); })) << log();
  const auto calls = fileManagerCalls();
  ASSERT_EQ(calls.size(), 1u) << readText(fileManagerLog());
  EXPECT_EQ(calls[0].first, "ShowItems");
  EXPECT_EQ(calls[0].second, std::vector<fs::path>{kept});
  EXPECT_EQ(openedFiles().size(), 3u) << "the file manager answered: nothing else opens\n"
                                      << opened();

  // "Export diagnostics…": the save dialog, given a file in a folder of
  // the test's own, and the file written there for the user alone.
  const fs::path exported = dir_.path() / "Exported" / "varnel diagnostics.txt";
  fs::create_directories(exported.parent_path());
  ASSERT_EQ(send("click export-diagnostics"), "ok");
  ASSERT_TRUE(waitFor("labels dialog", "Save]", kCommandTimeoutMs)) << send("labels dialog");
  screenshot("e2e-desktop-save-dialog", "dialog");
  ASSERT_EQ(send("type fileNameEdit " + exported.string()), "ok");
  ASSERT_EQ(send("click Save"), "ok");
  ASSERT_TRUE(eventually([&] { return fs::exists(exported); })) << log();
  EXPECT_EQ(send("labels dialog"), "error no window");
  ASSERT_TRUE(eventually([&] { return !readText(exported).empty(); })) << log();
  EXPECT_NE(readText(exported).find("Kept a change"), std::string::npos) << readText(exported);
  struct stat info {};
  ASSERT_EQ(::stat(exported.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  EXPECT_EQ(app_.exitCode(), 0) << log();
}

TEST_F(VarnelDesktopEndToEnd, SetupShowsAnotherInstalledHelperThroughTheFileManagerOrItsFolder) {
  // This installation's helper is missing; another copy lies on the PATH.
  info_["TWMountHelperPath"] = (dir_.path() / "missing" / "mount.twstorage").string();
  const fs::path elsewhere = dir_.path() / "other copy";
  fs::create_directories(elsewhere);
  const fs::path copy = elsewhere / "mount.twstorage";
  std::ofstream(copy) << "#!/bin/sh\nexit 1\n";
  fs::permissions(copy, fs::perms::owner_all);
  extraPath_ = elsewhere.string() + ":";
  startFileManager();
  launch(Start::firstRun);
  ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kCommandTimeoutMs)) << send("state");
  ASSERT_EQ(send("click Sign In"), "ok");
  ASSERT_TRUE(waitFor("state", "setup=approveExtension", kMountTimeoutMs))
      << send("state") << log();
  ASSERT_TRUE(waitFor("labels", "[Show in Folder]", kCommandTimeoutMs)) << send("labels");
  screenshot("e2e-desktop-setup-other-copy");

  // The file manager shows the copy selected.
  ASSERT_EQ(send("click Show in Folder"), "ok");
  ASSERT_TRUE(eventually([&] { return !fileManagerCalls().empty(); })) << log();
  auto calls = fileManagerCalls();
  ASSERT_EQ(calls.size(), 1u) << readText(fileManagerLog());
  EXPECT_EQ(calls[0].first, "ShowItems");
  EXPECT_EQ(calls[0].second, std::vector<fs::path>{copy});
  EXPECT_TRUE(openedFiles().empty()) << opened();

  // With no file manager on the bus, the folder holding it opens.
  stopFileManager();
  ASSERT_EQ(send("click Show in Folder"), "ok");
  EXPECT_TRUE(eventually([&] { return timesOpened(elsewhere) == 1; })) << opened() << log();
  EXPECT_EQ(fileManagerCalls().size(), 1u);

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  EXPECT_EQ(app_.exitCode(), 0) << log();
}

}  // namespace
}  // namespace varnel::view_test
