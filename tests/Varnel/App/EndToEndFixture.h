#pragma once

// The real `varnel` under Xvfb against the local service, driven through
// its automation line protocol on standard input: a fixture for the
// end-to-end tests. The application runs with a home, XDG folders and a
// runtime folder of the test's own, a stand-in `xdg-open` first on its PATH
// that notes each request in opened.log (the desktop's default handler
// never runs), and a session bus of the test's choosing (none unless the
// test gives one); a test may launch another program (an installed
// `varnel`) with surroundings of its own, starting from appEnvironment().
// Teardown kills the application and its display, detaches
// every mount under the test's folder, ends the daemons naming it and stops
// the service, whatever happened.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/Varnel/Views/ViewTestApp.h"
#include "tests/platform/fskit/UnprivilegedUser.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::view_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline constexpr int kCommandTimeoutMs = 20'000;
inline constexpr int kMountTimeoutMs = 90'000;

inline bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The mount points under `root` that the kernel still lists.
inline std::vector<std::string> mountsUnder(const fs::path& root) {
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
inline std::vector<pid_t> processesNaming(const fs::path& folder) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while its command line is read (the read then fails
    // with ESRCH): it names nothing any more.
    std::string text;
    try {
      std::ifstream cmdline(entry.path() / "cmdline");
      text.assign(std::istreambuf_iterator<char>(cmdline), {});
    } catch (const std::exception&) {
      continue;
    }
    if (text.find(folder.string()) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

class EndToEndFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    viewTestApp();
    if (!onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    if (mounts() && (!onPath("fusermount3") || access("/dev/fuse", R_OK | W_OK) != 0)) {
      GTEST_SKIP() << "FUSE is not usable here";
    }
    sample_ = service::seedSampleOrganization(service_.model());
    service_.start();
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    // The desktop's default handler, as the application finds it on its
    // PATH: it notes each request, one line of arguments each.
    fs::create_directories(binFolder());
    std::ofstream(binFolder() / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << openedLog().string() << "'\n";
    fs::permissions(binFolder() / "xdg-open", fs::perms::owner_all);
    // The build's configuration, pointed at the local service and the
    // mount helper of this build.
    std::ifstream base(fs::path(VARNEL_EXECUTABLE).parent_path() / "Info.json");
    info_ = nlohmann::json::parse(base);
    info_["TWServiceBaseURL"] = service_.baseURL();
    info_["TWExtraCAFile"] = service_.caFile().string();
    info_["TWMountHelperPath"] = VARNEL_MOUNT_HELPER;
    info_["TWDevelopmentBuild"] = true;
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

  // Whether the test turns Drives on; one that never does runs without FUSE.
  virtual bool mounts() const { return true; }

  enum class Start { returningUser, firstRun };

  fs::path settingsFile() const {
    return dir_.path() / "config" / "works.tarn.varnel" / "Varnel.conf";
  }
  fs::path credentialFile() const {
    return dir_.path() / "data" / "group.works.tarn.varnel" / "auth.json";
  }
  fs::path container() const { return dir_.path() / "data" / "group.works.tarn.varnel"; }
  fs::path binFolder() const { return dir_.path() / "bin"; }
  fs::path openedLog() const { return dir_.path() / "opened.log"; }

  // The local files the stand-in `xdg-open` was asked to open, in order.
  std::vector<fs::path> openedFiles() const {
    std::vector<fs::path> files;
    std::istringstream lines(readText(openedLog()));
    std::string line;
    while (std::getline(lines, line)) {
      files.emplace_back(QUrl(QString::fromStdString(line)).toLocalFile().toStdString());
    }
    return files;
  }

  // The application's surroundings: its folders in the test's folder, the
  // configuration pointed at the local service (written at launch, from
  // `info_`), the stand-in `xdg-open` on the PATH, the test's session bus,
  // the automation protocol on. A first run signs in without a browser when
  // its Sign In is clicked; a returning user at once.
  QProcessEnvironment appEnvironment(Start start) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home_.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((dir_.path() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((dir_.path() / "state").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir_.path() / "run").string()));
    env.insert("VARNEL_BUNDLE_INFO", QString::fromStdString((dir_.path() / "Info.json").string()));
    env.insert("PATH",
               QString::fromStdString(binFolder().string() + ":" + extraPath_) + env.value("PATH"));
    // No bus of the desktop this runs on: the test's own, or one that is
    // not there.
    env.insert("DBUS_SESSION_BUS_ADDRESS",
               QString::fromStdString(sessionBus_.empty()
                                          ? "unix:path=" + (dir_.path() / "no-bus").string()
                                          : sessionBus_));
    env.insert("VARNEL_HEADLESS_SIGN_IN", start == Start::firstRun ? "button" : "1");
    env.insert("VARNEL_AUTOMATION", "1");
    env.insert("VARNEL_LOG", "debug");
    env.remove("QT_QPA_PLATFORM");
    env.remove("QT_QPA_PLATFORMTHEME");
    env.remove("DISPLAY");
    return env;
  }

  void launch(Start start = Start::returningUser) {
    launch(start, appEnvironment(start), VARNEL_EXECUTABLE);
  }

  // `program` with `env` under its own display.
  void launch(Start start, const QProcessEnvironment& env, const std::string& program) {
    if (start == Start::returningUser) {
      // A Drive was connected on this computer before, so the window opens
      // on its tabs rather than the first-run setup.
      fs::create_directories(settingsFile().parent_path());
      std::ofstream(settingsFile()) << "[General]\nhasConnectedDrive=true\n";
    }
    if (user_) {
      // The service's certificate where the user can read it.
      const fs::path ca = dir_.path() / "service-ca.pem";
      fs::copy_file(info_["TWExtraCAFile"].get<std::string>(), ca,
                    fs::copy_options::overwrite_existing);
      info_["TWExtraCAFile"] = ca.string();
    }
    std::ofstream(dir_.path() / "Info.json") << info_.dump(2);
    app_.setProcessEnvironment(env);
    app_.setStandardErrorFile(QString::fromStdString((dir_.path() / "varnel.log").string()));
    if (user_) user_->own(dir_.path());
    // A group of its own, so the display server and the application end
    // together on cleanup; as the test's user when it has one.
    app_.setChildProcessModifier([user = user_] {
      ::setsid();
      if (user &&
          (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
        ::_exit(127);
      }
    });
    app_.start("xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", QString::fromStdString(program)});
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

  // Asks `command` until its answer is `wanted`; the last answer.
  std::string waitForAnswer(const std::string& command, const std::string& wanted, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    std::string answer = send(command);
    while (answer != wanted && timer.elapsed() < limitMs && !HasFailure()) {
      std::this_thread::sleep_for(milliseconds(250));
      answer = send(command);
    }
    return answer;
  }

  std::string log() const { return readText(dir_.path() / "varnel.log"); }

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
  // When set, the application runs as this user (who then owns the test's
  // folder).
  std::optional<testing_support::UnprivilegedUser> user_;
  // Read at launch: the configuration, folders put before the test's own
  // on the PATH ("" or ending in ':'), and the session bus's address.
  nlohmann::json info_;
  std::string extraPath_;
  std::string sessionBus_;
};

}  // namespace varnel::view_test
