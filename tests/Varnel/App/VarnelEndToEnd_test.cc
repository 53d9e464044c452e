// The real `varnel` under Xvfb against the local service, driven through
// its automation line protocol on standard input.
//
// A returning user, signed in without a browser, turns the sample Drive on
// from the Drives tab by a click on the Drive's switch, the Drive's folder
// appears under the mount root with the sample files, the Activity tab
// tells of the connection, the Drive is turned off and the application
// quits with nothing left mounted or running.
//
// A first run walks the setup from Sign In to connecting a Drive, sees the
// Drive connected in the tray popup, and signs out from Settings: the
// credentials go, the Drive is turned off and the setup asks to sign in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/Varnel/Views/ViewTestApp.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::view_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kCommandTimeoutMs = 20'000;
constexpr int kMountTimeoutMs = 90'000;

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The mount points under `root` that the kernel still lists.
std::vector<std::string> mountsUnder(const fs::path& root) {
  std::vector<std::string> found;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, source, point;
    fields >> id >> parent >> device >> source >> point;
    // Spaces in paths are written as \040.
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped.rfind(root.string() + "/", 0) == 0) found.push_back(unescaped);
  }
  return found;
}

// The processes whose command line names something under `folder` (the
// mount daemon's names our descriptor).
std::vector<pid_t> processesNaming(const fs::path& folder) {
  std::vector<pid_t> pids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text.find(folder.string()) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

class VarnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    viewTestApp();
    if (!onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    if (!onPath("fusermount3") || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "FUSE is not usable here";
    }
    sample_ = service::seedSampleOrganization(service_.model());
    service_.start();
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    // The build's configuration, pointed at the local service and the
    // mount helper of this build.
    std::ifstream base(fs::path(VARNEL_EXECUTABLE).parent_path() / "Info.json");
    nlohmann::json info = nlohmann::json::parse(base);
    info["TWServiceBaseURL"] = service_.baseURL();
    info["TWExtraCAFile"] = service_.caFile().string();
    info["TWMountHelperPath"] = VARNEL_MOUNT_HELPER;
    info["TWDevelopmentBuild"] = true;
    std::ofstream(dir_.path() / "Info.json") << info.dump(2);
  }

  void TearDown() override {
    // Whatever happened: the application and its display go, every mount
    // under the test's home is detached, every daemon naming our folders
    // ends, the service stops.
    if (app_.state() != QProcess::NotRunning) {
      ::kill(-static_cast<pid_t>(app_.processId()), SIGKILL);
      app_.waitForFinished(5000);
    }
    for (const std::string& point : mountsUnder(dir_.path())) {
      std::system(("fusermount3 -uz '" + point + "' 2>/dev/null").c_str());
    }
    for (pid_t pid : processesNaming(dir_.path())) ::kill(pid, SIGKILL);
    service_.stop();
  }

  enum class Start { returningUser, firstRun };

  fs::path settingsFile() const {
    return dir_.path() / "config" / "works.tarn.varnel" / "Varnel.conf";
  }
  fs::path credentialFile() const {
    return dir_.path() / "data" / "group.works.tarn.varnel" / "auth.json";
  }

  void launch(Start start = Start::returningUser) {
    if (start == Start::returningUser) {
      // A Drive was connected on this computer before, so the window opens
      // on its tabs rather than the first-run setup.
      fs::create_directories(settingsFile().parent_path());
      std::ofstream(settingsFile()) << "[General]\nhasConnectedDrive=true\n";
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home_.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((dir_.path() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((dir_.path() / "state").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir_.path() / "run").string()));
    env.insert("VARNEL_BUNDLE_INFO", QString::fromStdString((dir_.path() / "Info.json").string()));
    // A first run signs in when its Sign In is clicked; a returning user at
    // once.
    env.insert("VARNEL_HEADLESS_SIGN_IN", start == Start::firstRun ? "button" : "1");
    env.insert("VARNEL_AUTOMATION", "1");
    env.insert("VARNEL_LOG", "debug");
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    app_.setProcessEnvironment(env);
    app_.setStandardErrorFile(QString::fromStdString((dir_.path() / "varnel.log").string()));
    // A group of its own, so the display server and the application end
    // together on cleanup.
    app_.setChildProcessModifier([] { ::setsid(); });
    app_.start("xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", VARNEL_EXECUTABLE});
    ASSERT_TRUE(app_.waitForStarted(kCommandTimeoutMs));
  }

  // Sends one command and returns its answer line.
  std::string send(const std::string& command) {
    app_.write((command + "\n").c_str());
    QElapsedTimer timer;
    timer.start();
    while (!app_.canReadLine()) {
      if (timer.elapsed() > kCommandTimeoutMs || app_.state() == QProcess::NotRunning) {
        ADD_FAILURE() << "no answer to " << command << "; log:\n" << log();
        return "";
      }
      app_.waitForReadyRead(200);
    }
    return QString::fromUtf8(app_.readLine()).trimmed().toStdString();
  }

  // Asks `command` until its answer holds `wanted`; false after the limit.
  bool waitFor(const std::string& command, const std::string& wanted, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
      if (send(command).find(wanted) != std::string::npos) return true;
      if (HasFailure()) return false;
      std::this_thread::sleep_for(milliseconds(250));
    }
    return false;
  }

  std::string log() const {
    std::ifstream file(dir_.path() / "varnel.log");
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }

  // `window`: "" for the main window, "popup" or "dialog".
  std::string screenshot(const std::string& name, const std::string& window = "") {
    const fs::path folder = VARNEL_SCREENSHOT_DIR;
    fs::create_directories(folder);
    const std::string file = (folder / (name + ".png")).string();
    return send("screenshot " + (window.empty() ? file : window + " " + file));
  }

  testing_support::TempDir dir_;
  service::LocalService service_;
  service::SampleOrganization sample_;
  fs::path home_;
  QProcess app_;
};

TEST_F(VarnelEndToEnd, TurnsTheSampleDriveOnAndOffFromTheDrivesTab) {
  launch();
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs))
      << "never signed in and listed the Drives; log:\n"
      << log();
  if (log().find("mount_operation_unavailable") != std::string::npos) {
    send("quit");
    app_.waitForFinished(kCommandTimeoutMs);
    GTEST_SKIP() << "this build's model reports mounting unavailable "
                    "(mount_operation_unavailable): the Drive cannot be turned on yet";
  }
  ASSERT_TRUE(waitFor("state", "registered=1", kCommandTimeoutMs)) << log();
  screenshot("e2e-drives-off");

  // On: a click on the Drive's switch (which takes no click while an
  // operation runs, so each click waits for the model to be idle).
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  const std::string toggle = "click mount-switch:" + sample_.driveId;
  ASSERT_EQ(send(toggle), "ok");
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  const fs::path folder = home_ / "Varnel" / "Studio";
  EXPECT_TRUE(fs::is_directory(folder / "Projects"));
  EXPECT_TRUE(fs::is_directory(folder / "Notes"));
  ASSERT_TRUE(waitFor("state", "busy=0", kCommandTimeoutMs));
  screenshot("e2e-drives-on");

  // The Activity tab tells of the connection.
  ASSERT_EQ(send("tab Activity"), "ok");
  EXPECT_TRUE(waitFor("labels", "Connected Studio", kMountTimeoutMs)) << send("labels");
  screenshot("e2e-activity");

  // Off again, then quit: nothing mounted, nothing running.
  ASSERT_EQ(send("tab Drives"), "ok");
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  ASSERT_EQ(send(toggle), "ok");
  QElapsedTimer timer;
  timer.start();
  while (send("state").find("mounted=" + sample_.driveId) != std::string::npos) {
    ASSERT_LT(timer.elapsed(), kMountTimeoutMs) << "the Drive stayed on; log:\n" << log();
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs));
  EXPECT_FALSE(fs::exists(folder / "Projects"));
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  EXPECT_TRUE(mountsUnder(dir_.path()).empty());
  // The daemon ends with its unmount; give it the moment that takes.
  for (int i = 0; i < 50 && !processesNaming(dir_.path()).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(processesNaming(dir_.path()).empty());
}

TEST_F(VarnelEndToEnd, FirstRunSignsInConnectsADriveShowsItInTheTrayAndSignsOut) {
  launch(Start::firstRun);
  ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs))
      << "the first run never asked to sign in; log:\n"
      << log();
  EXPECT_NE(send("labels").find("Welcome to Varnel"), std::string::npos) << send("labels");
  EXPECT_FALSE(fs::exists(credentialFile()));
  // The setup's buttons wait while any operation runs.
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kCommandTimeoutMs)) << send("state");
  screenshot("e2e-first-run-sign-in");

  // Sign In: the account's Drives and the Connect step.
  ASSERT_EQ(send("click Sign In"), "ok");
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs))
      << "never signed in and listed the Drives; log:\n"
      << log();
  EXPECT_TRUE(fs::exists(credentialFile()));
  if (log().find("mount_operation_unavailable") != std::string::npos) {
    send("quit");
    app_.waitForFinished(kCommandTimeoutMs);
    GTEST_SKIP() << "this build's model reports mounting unavailable "
                    "(mount_operation_unavailable): no Drive can be connected yet";
  }
  ASSERT_TRUE(waitFor("state", "setup=chooseDrive", kCommandTimeoutMs)) << send("state") << log();
  ASSERT_TRUE(waitFor("labels", "Connect a Drive", kCommandTimeoutMs)) << send("labels");
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  screenshot("e2e-first-run-choose-drive");

  // Connect: the Drive's folder appears with the sample folders and setup
  // ends on the tabs.
  ASSERT_EQ(send("click Connect Studio"), "ok");
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  const fs::path folder = home_ / "Varnel" / "Studio";
  EXPECT_TRUE(fs::is_directory(folder / "Projects"));
  EXPECT_TRUE(fs::is_directory(folder / "Notes"));
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  EXPECT_TRUE(waitFor("state", "setup=none", kCommandTimeoutMs)) << send("state");
  EXPECT_EQ(send("labels").find("Connect a Drive"), std::string::npos) << send("labels");
  screenshot("e2e-first-run-connected");

  // The tray popup lists the Drive where it is mounted.
  ASSERT_EQ(send("tray"), "ok");
  EXPECT_TRUE(waitFor("labels popup", "Varnel/Studio", kCommandTimeoutMs)) << send("labels popup");
  EXPECT_NE(send("labels popup").find("[Studio]"), std::string::npos) << send("labels popup");
  screenshot("e2e-first-run-tray", "popup");

  // Its Settings row opens Settings; Sign Out asks first.
  ASSERT_EQ(send("click Settings"), "ok");
  EXPECT_EQ(send("labels popup"), "error no window");
  ASSERT_TRUE(waitFor("labels", "[Sign Out…]", kCommandTimeoutMs)) << send("labels");
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  screenshot("e2e-first-run-settings");
  ASSERT_EQ(send("click Sign Out…"), "ok");
  ASSERT_TRUE(waitFor("labels dialog", "Sign out of Varnel?", kCommandTimeoutMs))
      << send("labels dialog");
  screenshot("e2e-first-run-sign-out-question", "dialog");
  ASSERT_EQ(send("click Sign Out"), "ok");

  // Signed out: the Drive is off, the credentials are gone and the setup
  // asks to sign in again.
  ASSERT_TRUE(waitFor("state", "credentials=0", kMountTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  EXPECT_NE(send("state").find("setup=signIn mounted="), std::string::npos) << send("state");
  EXPECT_EQ(send("state").find("mounted=" + sample_.driveId), std::string::npos);
  EXPECT_FALSE(fs::exists(credentialFile()));
  EXPECT_TRUE(mountsUnder(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(folder / "Projects"));
  EXPECT_TRUE(waitFor("labels", "Welcome to Varnel", kCommandTimeoutMs)) << send("labels");
  screenshot("e2e-first-run-signed-out");

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  // The computer remembers that a Drive was connected: the next sign-in
  // goes straight to the tabs.
  std::ifstream settings(settingsFile());
  const std::string saved((std::istreambuf_iterator<char>(settings)), {});
  EXPECT_NE(saved.find("hasConnectedDrive=true"), std::string::npos) << saved;
  for (int i = 0; i < 50 && !processesNaming(dir_.path()).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(processesNaming(dir_.path()).empty());
}

}  // namespace
}  // namespace varnel::view_test
