// The shipped `varnel` under Xvfb, driven through its automation protocol:
// the daemon of a Drive it turned on is killed (kill -9), so the Drive's
// folder answers "Transport endpoint is not connected" while the mount
// table still lists it. At its next polling pass (every 2 s) the
// application unmounts it lazily and mounts the Drive again: the folder
// lists again, and the Drive's row and the Activity tab say what happened.
// And the opposite: a daemon whose Drive was turned off must not live on
// for a copy of its mount in another mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/Varnel/App/BareFolderWatch.h"
#include "tests/Varnel/App/EndToEndFixture.h"
#include "tests/platform/fskit/MountNamespaceCopy.h"

namespace varnel::view_test {
namespace {

class VarnelDeadDaemon : public EndToEndFixture {
 protected:
  // Until `done` holds, asking nothing of the application; false after
  // the limit.
  template <typename Predicate>
  bool within(int limitMs, Predicate done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > limitMs || HasFailure()) return false;
      std::this_thread::sleep_for(milliseconds(250));
    }
    return true;
  }

  fs::path folder() const { return home_ / "Varnel" / "Studio"; }

  // The daemons serving the Drive: the helper's processes that hold the
  // FUSE device (a helper process still bringing a file in holds none).
  std::vector<pid_t> daemons() const {
    std::vector<pid_t> found;
    for (pid_t pid : processesNaming(dir_.path())) {
      std::error_code error;
      const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
      for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError) == "/dev/fuse") {
          found.push_back(pid);
          break;
        }
      }
    }
    return found;
  }

  // Starts a program of the user's; its standard error to `errors`.
  void startAsUser(QProcess& process, const std::string& script, const fs::path& errors) {
    const std::vector<std::string> command = user_->command({"sh", "-c", script});
    QStringList arguments;
    for (std::size_t i = 1; i < command.size(); ++i) {
      arguments << QString::fromStdString(command[i]);
    }
    process.setStandardErrorFile(QString::fromStdString(errors.string()));
    process.start(QString::fromStdString(command.front()), arguments);
    ASSERT_TRUE(process.waitForStarted(kCommandTimeoutMs));
  }

  // The names a program of the user's saved into the Drive's folder
  // (started by startSaver), one per line of `saved`.
  std::vector<std::string> savedNames(const fs::path& saved) const {
    std::vector<std::string> names;
    std::istringstream lines(readText(saved));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }

  // A program of the user's that saves a new file into the Drive's folder
  // every 20 ms until `stop` exists, noting each save that succeeded in
  // `saved` and each failure's message in `failed`.
  void startSaver(QProcess& saver, const fs::path& saved, const fs::path& failed,
                  const fs::path& stop) {
    startAsUser(saver,
                "i=0; while [ ! -e '" + stop.string() + "' ]; do i=$((i+1)); if echo saved-$i > '" +
                    folder().string() + "'/saved-$i.txt; then echo saved-$i >> '" + saved.string() +
                    "'; fi; sleep 0.02; done",
                failed);
  }

  // The files at the Drive's top level on the service, as "<name>=<bytes>".
  std::set<std::string> heldOnService() {
    std::set<std::string> held;
    for (const StorageNode& node : service_.model().driveTree().nodes(sample_.driveId)) {
      if (node.deleted || node.parentId || !node.contentVersionId) continue;
      const std::optional<std::string> bytes =
          service_.model().contentVersion(*node.contentVersionId);
      if (bytes) held.insert(node.name + "=" + *bytes);
    }
    return held;
  }
  // Launches the application and turns the sample Drive on with its switch.
  void launchAndSwitchOn() {
    launch();
    ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs)) << log();
    ASSERT_TRUE(waitFor("state", "registered=1", kCommandTimeoutMs)) << send("state") << log();
    ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
    ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
  }

  // Every failure the saver met was a clear one: the dead mount's (a save in
  // flight as the daemon died meets the aborted connection, or an I/O error
  // when the daemon died while the kernel handed it the write), or the bare
  // folder's refusal while nothing was mounted; every save that succeeded
  // is in the Drive and, once uploaded, on the service under its own name
  // at the Drive's top level, as is each of `alsoOnService`
  // ("<name>=<bytes>"). Returns how many saves failed.
  std::size_t expectEverySaveKept(const fs::path& saved, const fs::path& failed,
                                  const std::vector<std::string>& alsoOnService = {}) {
    std::istringstream failures(readText(failed));
    std::size_t failedSaves = 0;
    bool deadMountSeen = false;
    for (std::string line; std::getline(failures, line); ++failedSaves) {
      const bool deadMount =
          line.find("Transport endpoint is not connected") != std::string::npos ||
          line.find("Software caused connection abort") != std::string::npos;
      // Only a save in flight at the kill, before the dead mount answered.
      const bool diedInFlight = !deadMountSeen && line.find("I/O error") != std::string::npos;
      deadMountSeen = deadMountSeen || deadMount;
      EXPECT_TRUE(deadMount || diedInFlight || line.find("Permission denied") != std::string::npos)
          << line;
    }
    const std::vector<std::string> names = savedNames(saved);
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
      const auto content = user_->shell("cat '" + (folder() / (name + ".txt")).string() + "'");
      EXPECT_EQ(content.output, name + "\n") << name << " is not in the Drive";
    }
    const auto missingOnService = [&] {
      const std::set<std::string> held = heldOnService();
      std::vector<std::string> missing;
      for (const std::string& file : alsoOnService) {
        if (!held.contains(file)) missing.push_back(file);
      }
      for (const std::string& name : names) {
        if (!held.contains(name + ".txt=" + name + "\n")) missing.push_back(name);
      }
      return missing;
    };
    EXPECT_TRUE(within(kMountTimeoutMs, [&] { return missingOnService().empty(); }))
        << missingOnService().size() << " of " << names.size()
        << " saves are not on the service, the first "
        << (missingOnService().empty() ? "" : missingOnService().front());
    return failedSaves;
  }

  // With the Drive off, its bare folder is empty (nothing was left beneath
  // the mount) and still refuses the user's saves; then the application
  // quits.
  void expectNothingBeneathOnceOff() {
    ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
    EXPECT_TRUE(within(kMountTimeoutMs, [&] { return mountsUnder(dir_.path()).empty(); }));
    std::vector<std::string> beneath;
    for (const auto& entry : fs::directory_iterator(folder())) {
      beneath.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(beneath.empty()) << beneath.size() << " entries beneath the mount, the first "
                                 << (beneath.empty() ? "" : beneath.front());
    EXPECT_FALSE(user_->shell("echo lost > '" + (folder() / "after.txt").string() + "'").succeeded);
    EXPECT_EQ(send("quit"), "ok");
    EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  }
  // The folder's answer to a stat: 0 or the errno.
  int folderAnswer() const {
    struct stat status {};
    return ::stat((folder() / "Projects").c_str(), &status) == 0 ? 0 : errno;
  }
};

TEST_F(VarnelDeadDaemon, AKilledDaemonsDriveListsAgainAtTheNextPass) {
  ASSERT_NO_FATAL_FAILURE(launchAndSwitchOn());
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  ASSERT_EQ(folderAnswer(), 0);

  // kill -9 of the daemon: the folder no longer answers, though the table
  // still lists it. The app's pass may notice first: a stat here can be
  // answered from the kernel's cache for up to a second after the kill, in
  // which the pass may have detached the dead mount already.
  const std::vector<pid_t> daemons = processesNaming(dir_.path());
  ASSERT_FALSE(daemons.empty());
  for (pid_t pid : daemons) ::kill(pid, SIGKILL);
  const auto noticed = [&] { return log().find("dead_mount_unmounted") != std::string::npos; };
  ASSERT_TRUE(within(kCommandTimeoutMs, [&] { return folderAnswer() == ENOTCONN || noticed(); }))
      << "the folder answers " << folderAnswer() << "; log:\n"
      << log();

  // At the next pass: the folder lists again, served by a new daemon, and
  // the window says so.
  EXPECT_TRUE(within(kMountTimeoutMs, [&] { return folderAnswer() == 0; }))
      << "the folder answers " << folderAnswer() << "; log:\n"
      << log();
  EXPECT_TRUE(fs::is_directory(folder() / "Notes"));
  EXPECT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kCommandTimeoutMs));
  EXPECT_TRUE(waitFor("labels", "Studio was mounted again", kCommandTimeoutMs)) << send("labels");
  ASSERT_EQ(send("tab Activity"), "ok");
  EXPECT_TRUE(waitFor("labels", "Mounted Studio again", kCommandTimeoutMs)) << send("labels");
  EXPECT_EQ(log().find("dead_mount_unmount_failed"), std::string::npos);
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

// The same for a user who is not root, the one for whom a mount point's
// mode matters (root writes into any folder, and fusermount3 checks only a
// user's access). From the kill until the Drive lists again, a program of
// the user saves a new file into the Drive's folder every 20 ms. Each save
// either fails with a clear error or is in the Drive afterwards; none is
// left beneath the mount, where the mount would hide it, and each that
// succeeded reaches the service.
TEST_F(VarnelDeadDaemon, AUsersFileSavedMeanwhileIsInTheDriveOrRefusedNeverBeneath) {
  std::string why;
  user_ = testing_support::unprivilegedUser(why);
  if (!user_) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(launchAndSwitchOn());
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  const auto lists = [&] { return user_->shell("stat " + (folder() / "Projects").string()); };
  ASSERT_TRUE(lists().succeeded) << lists().output;

  const std::vector<pid_t> daemons = processesNaming(dir_.path());
  ASSERT_FALSE(daemons.empty());
  for (pid_t pid : daemons) ::kill(pid, SIGKILL);
  // Gone, or a zombie that nobody reaped yet: either way it serves nothing.
  const auto serving = [](pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
           stat[end + 2] != 'X';
  };
  ASSERT_TRUE(within(kCommandTimeoutMs,
                     [&] { return std::none_of(daemons.begin(), daemons.end(), serving); }));

  // The user's program: notes the name of each file it saved, and each
  // failure's message.
  const fs::path saved = dir_.path() / "saved.log";
  const fs::path failed = dir_.path() / "failed.log";
  const fs::path stop = dir_.path() / "stop";
  QProcess writer;
  startSaver(writer, saved, failed, stop);
  // Mounted again: the application says so and the folder lists. A save
  // that landed beneath the mount point in the instant of the mount is no
  // reason to stay off: it is brought into the Drive, and a Drive that
  // could not be mounted is tried again at the next pass, so it is back
  // within two passes.
  ASSERT_TRUE(within(
      kMountTimeoutMs,
      [&] { return log().find("dead_mount_remounted") != std::string::npos && lists().succeeded; }))
      << lists().output << "; log:\n"
      << log();
  const std::string remountLog = log().substr(0, log().find("dead_mount_remounted"));
  std::size_t failedRemounts = 0;
  for (std::size_t at = 0;
       (at = remountLog.find("dead_mount_remount_failed", at)) != std::string::npos; ++at) {
    ++failedRemounts;
  }
  EXPECT_LE(failedRemounts, 1u) << log();
  // Whether a save landed beneath the mount point this time (the daemon's
  // log says so): the run's property "broughtIn".
  std::size_t broughtIn = 0;
  std::error_code noState;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "state", noState)) {
    if (entry.path().filename() != "extension.log") continue;
    const std::string text = readText(entry.path());
    for (std::size_t at = 0; (at = text.find("mount_helper_brought_in", at)) != std::string::npos;
         ++at) {
      ++broughtIn;
    }
  }
  RecordProperty("broughtIn", static_cast<int>(broughtIn));
  std::printf("saves brought into the Drive at a remount: %zu\n", broughtIn);
  EXPECT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kCommandTimeoutMs));
  // A few saves into the new mount too.
  const std::size_t savedBefore = savedNames(saved).size();
  EXPECT_TRUE(
      within(kCommandTimeoutMs, [&] { return savedNames(saved).size() >= savedBefore + 3; }));
  std::ofstream(stop).close();
  ASSERT_TRUE(writer.waitForFinished(kCommandTimeoutMs));

  // It saved while the Drive was down, not only before and after.
  EXPECT_GT(expectEverySaveKept(saved, failed), 0u);
  expectNothingBeneathOnceOff();
}

// A file a program of the user's keeps open beneath the Drive's folder for
// 15 s (saved there while nothing was mounted, say) is no reason to keep
// the Drive off: it is mounted at once, and again at once after its daemon
// is killed, while a program saves into it every 20 ms; the file comes in
// once the program closed it, with all it wrote. The folder, watched every
// 2 ms, is never writable with nothing mounted on it, but in the instant
// fusermount3 mounts it (each such sighting is followed by the mount); every
// acknowledged save is in the Drive and on the service, none beneath.
TEST_F(VarnelDeadDaemon, AFileHeldOpenBeneathComesInOnceClosedAndTheFolderIsNeverLeftWritable) {
  std::string why;
  user_ = testing_support::unprivilegedUser(why);
  if (!user_) GTEST_SKIP() << why;
  fs::create_directories(folder());
  std::ofstream(folder() / "held.txt") << "start\n";
  user_->own(dir_.path());
  const fs::path opened = dir_.path() / "opened";
  const fs::path release = dir_.path() / "release";
  QProcess holder;
  startAsUser(holder,
              "exec 3>>'" + (folder() / "held.txt").string() + "'; touch '" + opened.string() +
                  "'; while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; echo end >&3",
              dir_.path() / "holder.log");
  ASSERT_TRUE(within(kCommandTimeoutMs, [&] { return fs::exists(opened); }));
  // As the host keeps it while nothing is mounted on it.
  ASSERT_EQ(::chmod(folder().c_str(), 0500), 0);
  QElapsedTimer held;
  held.start();
  BareFolderWatch watch(folder());
  ASSERT_TRUE(watch.watching());

  ASSERT_NO_FATAL_FAILURE(launchAndSwitchOn());
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  const auto lists = [&] { return user_->shell("stat " + (folder() / "Projects").string()); };
  ASSERT_TRUE(lists().succeeded) << lists().output;
  const auto heldInDrive = [&] {
    return user_->shell("cat '" + (folder() / "held.txt").string() + "'").output;
  };
  EXPECT_NE(heldInDrive().find("No such file"), std::string::npos) << heldInDrive();

  const fs::path saved = dir_.path() / "saved.log";
  const fs::path failed = dir_.path() / "failed.log";
  const fs::path stop = dir_.path() / "stop";
  QProcess saver;
  startSaver(saver, saved, failed, stop);
  const std::vector<pid_t> killed = daemons();
  ASSERT_EQ(killed.size(), 1u);
  ASSERT_EQ(::kill(killed.front(), SIGKILL), 0);
  ASSERT_TRUE(within(
      kMountTimeoutMs,
      [&] { return log().find("dead_mount_remounted") != std::string::npos && lists().succeeded; }))
      << lists().output << "; log:\n"
      << log();
  // Back while the file is still held: the holder lets go only once told.
  EXPECT_EQ(holder.state(), QProcess::Running)
      << "the Drive came back only after the file was closed";
  EXPECT_NE(heldInDrive().find("No such file"), std::string::npos) << heldInDrive();

  // Held for 15 s at least, well past the 10 s after which a mount was once
  // undone: the Drive is still mounted and the file still waits; once
  // closed it comes in, with what was written last.
  std::this_thread::sleep_for(milliseconds(std::max<qint64>(0, 15'000 - held.elapsed())));
  EXPECT_TRUE(lists().succeeded) << lists().output;
  EXPECT_NE(heldInDrive().find("No such file"), std::string::npos) << heldInDrive();
  std::ofstream(release).close();
  ASSERT_TRUE(holder.waitForFinished(kCommandTimeoutMs));
  EXPECT_TRUE(within(kCommandTimeoutMs, [&] { return heldInDrive() == "start\nend\n"; }))
      << heldInDrive();
  const std::size_t savedBefore = savedNames(saved).size();
  EXPECT_TRUE(
      within(kCommandTimeoutMs, [&] { return savedNames(saved).size() >= savedBefore + 3; }));
  std::ofstream(stop).close();
  ASSERT_TRUE(saver.waitForFinished(kCommandTimeoutMs));

  expectEverySaveKept(saved, failed, {"held.txt=start\nend\n"});
  expectNothingBeneathOnceOff();
  const BareFolderWatch::Findings seen = watch.findings();
  std::printf(
      "folder sightings: %zu, writable with nothing mounted: %zu in %zu runs, the longest "
      "%lld ms\n",
      seen.samples, seen.writableUnmounted, seen.streaks,
      static_cast<long long>(seen.longestStreak.count()));
  RecordProperty("writableUnmountedRuns", static_cast<int>(seen.streaks));
  EXPECT_GT(seen.samples, 1000u);
  EXPECT_EQ(seen.streaksWithoutMount, 0u) << "the folder was writable with nothing mounted";
  EXPECT_LT(seen.longestStreak, std::chrono::milliseconds(3000));
}

// A copy of the Drive's mount in another mount namespace (a container or a
// sandbox started while Studio was on) does not keep its daemon once the
// Drives tab's switch turns Studio off: the daemon ends, and the switch
// turns Studio on again at once, its folder listing.
TEST_F(VarnelDeadDaemon, ACopyInAnotherNamespaceKeepsNoDaemonOfADriveTurnedOff) {
  std::string why;
  user_ = testing_support::unprivilegedUser(why);
  if (!user_) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(launchAndSwitchOn());
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  ASSERT_EQ(daemons().size(), 1u);
  const varnel::testing::MountNamespaceCopy copy;
  ASSERT_TRUE(copy.ready()) << "no namespace could be made";

  ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
  EXPECT_TRUE(within(kMountTimeoutMs, [&] { return daemons().empty(); }))
      << "the daemon serves the copy on; log:\n"
      << log();
  ASSERT_TRUE(within(kMountTimeoutMs, [&] {
    return send("state").find("mounted=" + sample_.driveId) == std::string::npos;
  })) << send("state");

  ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
  EXPECT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs))
      << send("labels") << "; log:\n"
      << log();
  const auto lists = user_->shell("stat " + (folder() / "Projects").string());
  EXPECT_TRUE(lists.succeeded) << lists.output;
  EXPECT_EQ(send("labels").find("already mounted"), std::string::npos) << send("labels");
  expectNothingBeneathOnceOff();
}

// A named pipe beneath the Drive's folder can never be brought in: the
// Drive stays off (the helper refuses before it mounts anything), the
// folder stays read-only throughout, and the user's saves into it fail
// instead of landing in a plain local folder.
TEST_F(VarnelDeadDaemon, ANamedPipeBeneathKeepsTheDriveOffAndTheFolderReadOnly) {
  std::string why;
  user_ = testing_support::unprivilegedUser(why);
  if (!user_) GTEST_SKIP() << why;
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
  user_->own(dir_.path());
  // As the host keeps it while nothing is mounted on it.
  ASSERT_EQ(::chmod(folder().c_str(), 0500), 0);
  BareFolderWatch watch(folder());
  ASSERT_TRUE(watch.watching());

  ASSERT_NO_FATAL_FAILURE(launchAndSwitchOn());
  ASSERT_TRUE(within(kMountTimeoutMs, [&] {
    return log().find("drive_connect_failed") != std::string::npos;
  })) << log();
  for (int i = 0; i < 20; ++i) {
    const auto save = user_->shell("echo lost > '" + (folder() / "lost.txt").string() + "'");
    EXPECT_FALSE(save.succeeded);
    EXPECT_NE(save.output.find("Permission denied"), std::string::npos) << save.output;
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_TRUE(mountsUnder(dir_.path()).empty());
  EXPECT_EQ(send("state").find("mounted=" + sample_.driveId), std::string::npos);
  struct stat status {};
  EXPECT_EQ(::lstat((folder() / "pipe").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_FALSE(fs::exists(folder() / "lost.txt"));
  const BareFolderWatch::Findings seen = watch.findings();
  EXPECT_GT(seen.samples, 1000u);
  EXPECT_EQ(seen.writableUnmounted, 0u) << "the folder was writable with nothing mounted";
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

// The same pipe, left beneath the Drive's folder while it was mounted (by
// a program holding a descriptor of the folder from before the mount),
// while a file just saved into the Drive waits to upload: once the daemon
// is killed, every try to mount the Drive again is refused. For as long as
// that lasts nothing serves the Drive, so nothing says its upload is under
// way: the popup shows no "Uploading", the tray icon has no syncing badge,
// the Drive's row and Activity say the upload waits until the Drive is
// mounted again, and its alert says what to move out of the folder. Once
// the pipe is gone the host's next try mounts it, and the upload is under
// way again.
TEST_F(VarnelDeadDaemon, WhileARemountIsRefusedTheDrivesUploadWaitsAndNothingSaysUploading) {
  fs::create_directories(folder());
  const int beneath = ::open(folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(beneath, 0) << std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{beneath};
  ASSERT_NO_FATAL_FAILURE(launchAndSwitchOn());
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");

  // The service refuses every upload, so the saved file waits in the
  // replica; meanwhile it is under way.
  service_.faults().failNext(100000, 503, "{}",
                             "/api/organizations/" + sample_.organizationId + "/storage/uploads");
  std::ofstream(folder() / "wait-TF1.bin") << std::string(3'100'000, 'w');
  ASSERT_TRUE(waitFor("state", "trayIcon=MenuBarReelSyncing", kMountTimeoutMs))
      << send("state") << "; log:\n"
      << log();
  ASSERT_TRUE(waitFor("labels", "1 upload in flight", kCommandTimeoutMs)) << send("labels");
  ASSERT_EQ(::mkfifoat(beneath, "pipe", 0600), 0) << std::strerror(errno);

  const std::vector<pid_t> daemons = processesNaming(dir_.path());
  ASSERT_FALSE(daemons.empty());
  for (pid_t pid : daemons) ::kill(pid, SIGKILL);
  ASSERT_TRUE(within(kMountTimeoutMs, [&] {
    return log().find("dead_mount_remount_failed") != std::string::npos;
  })) << log();

  // Once the application has taken the failure in, and for as long as the
  // tries fail, however many passes and tries that takes.
  ASSERT_TRUE(waitFor("state", "trayIcon=MenuBarReelOutline", kCommandTimeoutMs)) << send("state");
  const std::string pipe = (folder() / "pipe").string();
  ASSERT_EQ(send("tray"), "ok");
  ASSERT_TRUE(waitFor("labels popup", "Studio", kCommandTimeoutMs)) << send("labels popup");
  screenshot("dead-daemon-remount-refused-tray", "popup");
  QElapsedTimer watched;
  watched.start();
  while (watched.elapsed() < 10'000 && !HasFailure()) {
    const std::string state = send("state");
    EXPECT_EQ(state.find("mounted=" + sample_.driveId), std::string::npos) << state;
    EXPECT_NE(state.find("trayIcon=MenuBarReelOutline"), std::string::npos) << state;
    const std::string popup = send("labels popup");
    EXPECT_NE(popup.find("Studio"), std::string::npos) << popup;
    EXPECT_EQ(popup.find("Uploading"), std::string::npos) << popup;
    EXPECT_EQ(popup.find("wait-TF1.bin"), std::string::npos) << popup;
    const std::string window = send("labels");
    EXPECT_NE(window.find("1 upload waiting until the Drive is mounted again"), std::string::npos)
        << window;
    EXPECT_NE(window.find("Studio could not be mounted again"), std::string::npos) << window;
    EXPECT_NE(window.find("Its folder holds " + pipe +
                          ", which can't be brought in. Move it out of the folder (it is "
                          "read-only while nothing is mounted on it: make it writable first); "
                          "Varnel keeps trying to mount Studio again."),
              std::string::npos)
        << window;
    std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_EQ(log().find("dead_mount_remounted"), std::string::npos) << log();
  screenshot("dead-daemon-remount-refused");
  ASSERT_EQ(send("tab Activity"), "ok");
  EXPECT_TRUE(waitFor("labels", "Waiting for Studio to be mounted again", kCommandTimeoutMs))
      << send("labels");
  ASSERT_EQ(send("tab Drives"), "ok");

  // Moved out: a later try mounts the Drive, and its upload is under way.
  ASSERT_EQ(::unlinkat(beneath, "pipe", 0), 0) << std::strerror(errno);
  EXPECT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  EXPECT_TRUE(waitFor("state", "trayIcon=MenuBarReelSyncing", kCommandTimeoutMs)) << send("state");
  EXPECT_TRUE(waitFor("labels", "1 upload in flight", kCommandTimeoutMs)) << send("labels");
  EXPECT_TRUE(waitFor("labels", "Studio was mounted again", kCommandTimeoutMs)) << send("labels");
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

}  // namespace
}  // namespace varnel::view_test
