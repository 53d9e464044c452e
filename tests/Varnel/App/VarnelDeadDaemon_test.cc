// The shipped `varnel` under Xvfb, driven through its automation protocol:
// the daemon of a Drive it turned on is killed (kill -9), so the Drive's
// folder answers "Transport endpoint is not connected" while the mount
// table still lists it. At its next polling pass (every 2 s) the
// application unmounts it lazily and mounts the Drive again: the folder
// lists again, and the Drive's row and the Activity tab say what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/Varnel/App/EndToEndFixture.h"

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
  // The folder's answer to a stat: 0 or the errno.
  int folderAnswer() const {
    struct stat status {};
    return ::stat((folder() / "Projects").c_str(), &status) == 0 ? 0 : errno;
  }
};

TEST_F(VarnelDeadDaemon, AKilledDaemonsDriveListsAgainAtTheNextPass) {
  launch();
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "registered=1", kCommandTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  ASSERT_EQ(folderAnswer(), 0);

  // kill -9 of the daemon: the folder no longer answers, the table still
  // lists it.
  const std::vector<pid_t> daemons = processesNaming(dir_.path());
  ASSERT_FALSE(daemons.empty());
  for (pid_t pid : daemons) ::kill(pid, SIGKILL);
  ASSERT_TRUE(within(kCommandTimeoutMs, [&] { return folderAnswer() == ENOTCONN; }))
      << folderAnswer();
  ASSERT_EQ(mountsUnder(dir_.path()).size(), 1u);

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
  launch();
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "registered=1", kCommandTimeoutMs)) << send("state") << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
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
  const std::vector<std::string> command = user_->command(
      {"sh", "-c",
       "exec 2>>'" + failed.string() + "'; i=0; while [ ! -e '" + stop.string() +
           "' ]; do i=$((i+1)); if echo saved-$i > '" + folder().string() +
           "'/saved-$i.txt; then echo saved-$i >> '" + saved.string() + "'; fi; sleep 0.02; done"});
  QStringList arguments;
  for (std::size_t i = 1; i < command.size(); ++i) {
    arguments << QString::fromStdString(command[i]);
  }
  writer.start(QString::fromStdString(command.front()), arguments);
  ASSERT_TRUE(writer.waitForStarted(kCommandTimeoutMs));

  const auto savedNames = [&] {
    std::vector<std::string> names;
    std::istringstream lines(readText(saved));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  };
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
  const std::size_t savedBefore = savedNames().size();
  EXPECT_TRUE(within(kCommandTimeoutMs, [&] { return savedNames().size() >= savedBefore + 3; }));
  std::ofstream(stop).close();
  ASSERT_TRUE(writer.waitForFinished(kCommandTimeoutMs));

  // Every failure was a clear one: the dead mount's (a save in flight as the
  // daemon died meets the aborted connection), or the bare folder's refusal
  // while nothing was mounted.
  std::istringstream failures(readText(failed));
  std::size_t failedSaves = 0;
  for (std::string line; std::getline(failures, line); ++failedSaves) {
    EXPECT_TRUE(line.find("Transport endpoint is not connected") != std::string::npos ||
                line.find("Software caused connection abort") != std::string::npos ||
                line.find("Permission denied") != std::string::npos)
        << line;
  }
  // It saved while the Drive was down, not only before and after.
  EXPECT_GT(failedSaves, 0u);
  // Every save that succeeded is in the Drive.
  const std::vector<std::string> names = savedNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const auto content = user_->shell("cat '" + (folder() / (name + ".txt")).string() + "'");
    EXPECT_EQ(content.output, name + "\n") << name << " is not in the Drive";
  }
  // And on the service once uploaded, each under its own name at the
  // Drive's top level.
  const auto missingOnService = [&] {
    std::set<std::string> held;
    for (const StorageNode& node : service_.model().driveTree().nodes(sample_.driveId)) {
      if (node.deleted || node.parentId || !node.contentVersionId) continue;
      const std::optional<std::string> bytes =
          service_.model().contentVersion(*node.contentVersionId);
      if (bytes) held.insert(node.name + "=" + *bytes);
    }
    std::vector<std::string> missing;
    for (const std::string& name : names) {
      if (!held.contains(name + ".txt=" + name + "\n")) missing.push_back(name);
    }
    return missing;
  };
  EXPECT_TRUE(within(kMountTimeoutMs, [&] { return missingOnService().empty(); }))
      << missingOnService().size() << " of " << names.size()
      << " saves are not on the service, the first "
      << (missingOnService().empty() ? "" : missingOnService().front());

  // Nothing beneath the mount: with the Drive off, its bare folder is empty
  // and still refuses the user's saves.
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

}  // namespace
}  // namespace varnel::view_test
