#pragma once

// A model on its own folders, user defaults and clock, with the stand-in
// service when a test wants one. Time moves only when the test advances
// the clock; the GUI thread's events are processed only while the test
// waits for something, with a watchdog so a lost resume fails the test
// instead of hanging it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/HeadlessWebSession.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/service/LocalService.h"

namespace varnel::testing_support {

inline QCoreApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "varnel_model_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Time that moves only when advanced. Due waits fire in deadline order,
// each posted to its context like a timer's.
class ManualClock final : public ModelClock {
 public:
  Date now() const override { return Date::fromSecondsSince1970(1.8e9).adding(seconds()); }
  Duration monotonicNow() const override { return elapsed_; }
  void schedule(QObject* context, Duration after, std::function<void()> fire) override {
    waits_.insert({elapsed_ + after, {QPointer<QObject>(context), std::move(fire)}});
  }

  void advance(Duration by) {
    elapsed_ += by;
    while (!waits_.empty() && waits_.begin()->first <= elapsed_) {
      auto [context, fire] = std::move(waits_.begin()->second);
      waits_.erase(waits_.begin());
      if (context) QMetaObject::invokeMethod(context.data(), std::move(fire), Qt::QueuedConnection);
    }
  }
  std::size_t pendingWaits() const { return waits_.size(); }

 private:
  double seconds() const { return std::chrono::duration<double>(elapsed_).count(); }
  Duration elapsed_{0};
  std::multimap<Duration, std::pair<QPointer<QObject>, std::function<void()>>> waits_;
};

// Varnel as `cmake --install --prefix ~/.local` leaves it in `home`: the
// program the model runs as, in an application folder, so it counts as
// installed.
inline std::filesystem::path installedProgram(const std::filesystem::path& home) {
  const std::filesystem::path folder = home / ".local/lib/varnel";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "varnel") << "#!/bin/sh\n";
  std::ofstream(folder / "varnel-manifest.json")
      << R"({"application": "works.tarn.varnel", "files": ["varnel"]})";
  return folder / "varnel";
}

class AppModelFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kWatchdog{60};

  void SetUp() override {
    qtApplication();
    Logger::setSinkForTesting([this](LogLevel level, const std::string& line) {
      MutexLock lock(logMu_);
      logLines_.push_back(line);
      if (level >= LogLevel::error) errorLines_.push_back(line);
    });
    container_ = dir_.path() / "container";
    std::filesystem::create_directories(container_);
    defaults_ = std::make_shared<QSettings>(
        QString::fromStdString((dir_.path() / "defaults.ini").string()), QSettings::IniFormat);
  }
  void TearDown() override {
    model_.reset();
    if (service_) service_->stop();
    Logger::setSinkForTesting(nullptr);
  }

  service::LocalService& service() {
    if (!service_) {
      service_ = std::make_unique<service::LocalService>();
      service_->start();
    }
    return *service_;
  }

  AppModel::Environment environment() {
    AppModel::Environment e;
    e.appGroupContainer = container_;
    e.descriptorDirectory = dir_.path() / "drives";
    SessionConfiguration configuration;
    if (service_) {
      configuration.extraCAFile = service_->caFile();
      e.apiBaseURL = service_->baseURL();
    } else {
      e.apiBaseURL = "https://127.0.0.1:9";
    }
    e.http = std::make_shared<HttpSession>(configuration);
    e.defaults = defaults_;
    e.clock = clock_;
    e.legacyKeychain = false;
    e.homeDirectory = dir_.path() / "home";
    e.bundlePath = installedProgram(e.homeDirectory);
    e.startPolling = false;
    e.webSessions = [http = e.http] { return std::make_unique<HeadlessWebSession>(http); };
    e.mountTools = MountTools{VARNEL_MOUNT_HELPER, "/usr/bin/fusermount3"};
    e.mountTable = ownMountTable(dir_.path());
    e.showInFileManager = [this](const std::filesystem::path& path, bool select) {
      shownInFileManager_.push_back({path, select});
    };
    return e;
  }

  // The machine's mount table cut down to the mounts under `folder`: a
  // model that reconciles never sees, so never unmounts, the volumes of
  // tests running beside it.
  static std::function<std::optional<std::vector<MountTableEntry>>()> ownMountTable(
      const std::filesystem::path& folder) {
    return [prefix = std::filesystem::weakly_canonical(folder).string() + "/"] {
      std::optional<std::vector<MountTableEntry>> table = readMountTable();
      if (table) {
        std::erase_if(*table,
                      [&](const MountTableEntry& e) { return !e.mountPoint.starts_with(prefix); });
      }
      return table;
    };
  }

  AppModel& makeModel() { return makeModel(environment()); }
  AppModel& makeModel(AppModel::Environment e) {
    model_ = std::make_unique<AppModel>(std::move(e));
    return *model_;
  }
  AppModel& model() { return *model_; }

  // Processes events until `done` holds; false after the watchdog.
  template <typename Predicate>
  bool pump(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  // Runs one of the model's operations to its end.
  void run(ModelTask<> task) {
    auto done = std::make_shared<bool>(false);
    model_->start(flagged(std::move(task), done));
    ASSERT_TRUE(pump([&] { return *done; })) << "the operation did not end";
  }

  // Stores credentials the stand-in accepts, as a sign-in would.
  void storeCredentials() {
    service::TokenGrant grant = service().model().issueTokens();
    credentialFile().save(
        OAuthCredentials{grant.accessToken, grant.refreshToken,
                         Date::now().adding(static_cast<double>(grant.expiresIn))});
  }
  TarnWorksCredentialFile credentialFile() {
    return TarnWorksCredentialFile(container_ / "auth.json", std::optional<LegacyKeychainStore>());
  }

  std::size_t logged(const std::string& event) {
    MutexLock lock(logMu_);
    std::size_t n = 0;
    for (const std::string& line : logLines_) n += line.find(event) != std::string::npos;
    return n;
  }
  std::vector<std::string> logLines() {
    MutexLock lock(logMu_);
    return logLines_;
  }
  // The lines logged at error level or above.
  std::vector<std::string> errorLines() {
    MutexLock lock(logMu_);
    return errorLines_;
  }

  TempDir dir_;
  std::filesystem::path container_;
  std::shared_ptr<QSettings> defaults_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<service::LocalService> service_;
  std::unique_ptr<AppModel> model_;
  // What the model asked the file manager to show, in order.
  std::vector<std::pair<std::filesystem::path, bool>> shownInFileManager_;

  // `task`, then `done` set: for a test that acts while the task runs.
  static ModelTask<> flagged(ModelTask<> task, std::shared_ptr<bool> done) {
    co_await task;
    *done = true;
  }

 private:
  Mutex logMu_;
  std::vector<std::string> logLines_;
  std::vector<std::string> errorLines_ GUARDED_BY(logMu_);
};

// The model's fixture with the extension's own store on the same replica
// file, for tests that make the changes the extension would.
class AppModelWithExtensionFixture : public AppModelFixture {
 protected:
  void SetUp() override {
    AppModelFixture::SetUp();
    extension_ = std::make_unique<ReplicaStore>(container_ / "replica.sqlite");
  }
  void TearDown() override {
    extension_.reset();
    AppModelFixture::TearDown();
  }

  std::unique_ptr<ReplicaStore> extension_;
};

}  // namespace varnel::testing_support
