// The shipped `varnel` under Xvfb, driven through its automation protocol:
// the daemon of a Drive it turned on is killed (kill -9), so the Drive's
// folder answers "Transport endpoint is not connected" while the mount
// table still lists it. Within one reconciliation (every fifteenth polling
// pass, about 30 s) the application unmounts it lazily and mounts the
// Drive again: the folder lists again, and the Drive's row and the
// Activity tab say what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <cerrno>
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

TEST_F(VarnelDeadDaemon, AKilledDaemonsDriveListsAgainWithinOneReconciliation) {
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

  // Within one reconciliation: the folder lists again, served by a new
  // daemon, and the window says so.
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

}  // namespace
}  // namespace varnel::view_test
