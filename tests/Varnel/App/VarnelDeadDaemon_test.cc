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
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/Varnel/Model/MountedStandIn.h"
#include "tests/Varnel/Views/ViewTestApp.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::view_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kAnswerMs = 20'000;
// A mount, or one reconciliation period and the mount it starts.
constexpr int kMountMs = 90'000;

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class VarnelDeadDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    viewTestApp();
    if (!onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    if (!onPath("fusermount3") || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "FUSE is not usable here";
    }
    root_ = fs::canonical(dir_.path());
    sample_ = service::seedSampleOrganization(service_.model());
    service_.start();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    std::ifstream base(fs::path(VARNEL_EXECUTABLE).parent_path() / "Info.json");
    nlohmann::json info = nlohmann::json::parse(base);
    info["TWServiceBaseURL"] = service_.baseURL();
    info["TWExtraCAFile"] = service_.caFile().string();
    info["TWMountHelperPath"] = VARNEL_MOUNT_HELPER;
    info["TWDevelopmentBuild"] = true;
    std::ofstream(root_ / "Info.json") << info.dump(2);
    // A returning user: the window opens on its tabs.
    fs::create_directories(root_ / "config" / "works.tarn.varnel");
    std::ofstream(root_ / "config" / "works.tarn.varnel" / "Varnel.conf")
        << "[General]\nhasConnectedDrive=true\n";
  }

  void TearDown() override {
    // Whatever happened: the application and its display go, then every
    // mount and daemon of the test's folder.
    if (app_.state() != QProcess::NotRunning) {
      ::kill(-static_cast<pid_t>(app_.processId()), SIGKILL);
      app_.waitForFinished(5000);
    }
    mount_test::cutLoose(root_.string());
    service_.stop();
  }

  void launch() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((root_ / "home").string()));
    const auto folder = [&](const char* name) {
      return QString::fromStdString((root_ / name).string());
    };
    env.insert("XDG_DATA_HOME", folder("data"));
    env.insert("XDG_CONFIG_HOME", folder("config"));
    env.insert("XDG_STATE_HOME", folder("state"));
    env.insert("XDG_RUNTIME_DIR", folder("run"));
    env.insert("VARNEL_BUNDLE_INFO", QString::fromStdString((root_ / "Info.json").string()));
    env.insert("VARNEL_HEADLESS_SIGN_IN", "1");
    env.insert("VARNEL_AUTOMATION", "1");
    env.insert("VARNEL_LOG", "debug");
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    app_.setProcessEnvironment(env);
    app_.setStandardErrorFile(QString::fromStdString((root_ / "varnel.log").string()));
    app_.setChildProcessModifier([] { ::setsid(); });
    app_.start("xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", VARNEL_EXECUTABLE});
    ASSERT_TRUE(app_.waitForStarted(kAnswerMs));
  }

  std::string send(const std::string& command) {
    app_.write((command + "\n").c_str());
    QElapsedTimer timer;
    timer.start();
    while (!app_.canReadLine()) {
      if (timer.elapsed() > kAnswerMs || app_.state() == QProcess::NotRunning) {
        ADD_FAILURE() << "no answer to " << command << "; log:\n" << log();
        return "";
      }
      app_.waitForReadyRead(200);
    }
    return QString::fromUtf8(app_.readLine()).trimmed().toStdString();
  }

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
  bool answers(const std::string& command, const std::string& wanted, int limitMs) {
    return within(limitMs, [&] { return send(command).find(wanted) != std::string::npos; });
  }

  std::string log() const {
    std::ifstream file(root_ / "varnel.log");
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }
  fs::path folder() const { return root_ / "home" / "Varnel" / "Studio"; }
  // The folder's answer to a stat: 0 or the errno.
  int folderAnswer() const {
    struct stat status {};
    return ::stat((folder() / "Projects").c_str(), &status) == 0 ? 0 : errno;
  }

  testing_support::TempDir dir_;
  fs::path root_;
  service::LocalService service_;
  service::SampleOrganization sample_;
  QProcess app_;
};

TEST_F(VarnelDeadDaemon, AKilledDaemonsDriveListsAgainWithinOneReconciliation) {
  launch();
  ASSERT_TRUE(answers("state", "credentials=1 loaded=1 drives=2", kMountMs)) << log();
  ASSERT_TRUE(answers("state", "registered=1", kAnswerMs)) << log();
  ASSERT_TRUE(answers("state", "busy=0 operations=0", kMountMs)) << send("state");
  ASSERT_EQ(send("click mount-switch:" + sample_.driveId), "ok");
  ASSERT_TRUE(answers("state", "mounted=" + sample_.driveId + "=Studio", kMountMs)) << log();
  ASSERT_EQ(folderAnswer(), 0);

  // kill -9 of the daemon: the folder no longer answers, the table still
  // lists it.
  const std::vector<pid_t> daemons = mount_test::processesUnder(root_.string());
  ASSERT_FALSE(daemons.empty());
  for (pid_t pid : daemons) ::kill(pid, SIGKILL);
  ASSERT_TRUE(within(kAnswerMs, [&] { return folderAnswer() == ENOTCONN; })) << folderAnswer();
  ASSERT_EQ(mount_test::mountsUnder(root_.string()).size(), 1u);

  // Within one reconciliation: the folder lists again, served by a new
  // daemon, and the window says so.
  EXPECT_TRUE(within(kMountMs, [&] { return folderAnswer() == 0; }))
      << "the folder answers " << folderAnswer() << "; log:\n"
      << log();
  EXPECT_TRUE(fs::is_directory(folder() / "Notes"));
  EXPECT_TRUE(answers("state", "mounted=" + sample_.driveId + "=Studio", kAnswerMs));
  EXPECT_TRUE(answers("labels", "Studio was mounted again", kAnswerMs)) << send("labels");
  ASSERT_EQ(send("tab Activity"), "ok");
  EXPECT_TRUE(answers("labels", "Mounted Studio again", kAnswerMs)) << send("labels");
  EXPECT_EQ(log().find("dead_mount_unmount_failed"), std::string::npos);
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kAnswerMs));
}

}  // namespace
}  // namespace varnel::view_test
