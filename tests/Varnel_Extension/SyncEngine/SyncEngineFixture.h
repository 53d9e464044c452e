#pragma once

// A running stand-in over HTTPS with one organization and Drive, a real
// replica file in a private folder, a client that trusts the stand-in, a
// transport that can be made unreachable, a settable wall clock and every
// log line captured.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/JsonFields.h"
#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Replica/ReplicaMetadataKeys.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"
#include "tests/Shared/Base/Eventually.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/service/LocalService.h"

namespace varnel::testing_support {

// Forwards to the real client, or, while unreachable, to a client of a port
// that nothing listens on. `failOn` throws instead of sending the Nth request
// whose path contains a text.
class SwitchableTransport : public StorageTransport {
 public:
  SwitchableTransport(StorageTransport& reachable, StorageTransport& unreachable)
      : reachable_(reachable), unreachable_(unreachable) {}

  std::string send(std::string_view path, std::string_view method, std::optional<std::string> body,
                   std::stop_token stop) override {
    {
      MutexLock lock(mu_);
      if (!failText_.empty() && path.find(failText_) != std::string_view::npos &&
          --failCountdown_ == 0) {
        failText_.clear();
        std::rethrow_exception(failError_);
      }
    }
    StorageTransport& target = unreachable_flag_.load() ? unreachable_ : reachable_;
    return target.send(path, method, std::move(body), stop);
  }

  void setUnreachable(bool unreachable) { unreachable_flag_ = unreachable; }
  void failOn(std::string text, int nth, std::exception_ptr error) {
    MutexLock lock(mu_);
    failText_ = std::move(text);
    failCountdown_ = nth;
    failError_ = std::move(error);
  }

 private:
  StorageTransport& reachable_;
  StorageTransport& unreachable_;
  std::atomic<bool> unreachable_flag_{false};
  Mutex mu_;
  std::string failText_ GUARDED_BY(mu_);
  int failCountdown_ GUARDED_BY(mu_) = 0;
  std::exception_ptr failError_ GUARDED_BY(mu_);
};

// Resolves once the named sync point is first reached. The hook owns its
// state, so a thread still inside it when the waiter is gone stays safe.
class PointReached {
 public:
  explicit PointReached(std::string name) : name_(std::move(name)) {
    auto state = state_;
    SyncPoint::instance().setCallback(name_, [state] {
      if (!state->fired.exchange(true)) state->promise.set_value();
    });
  }
  ~PointReached() { SyncPoint::instance().clearCallback(name_); }
  PointReached(const PointReached&) = delete;
  PointReached& operator=(const PointReached&) = delete;

  bool wait() { return future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

 private:
  struct State {
    std::atomic<bool> fired{false};
    std::promise<void> promise;
  };
  std::string name_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> future_ = state_->promise.get_future();
};

// Runs an engine's loop on a thread of its own and stops and joins it when
// destroyed, however the test ends.
class RunningLoop {
 public:
  explicit RunningLoop(SyncEngine& engine)
      : engine_(engine), loop_([&engine](std::stop_token stop) { engine.run(stop); }) {}
  ~RunningLoop() {
    engine_.stop();
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

 private:
  SyncEngine& engine_;
  std::jthread loop_;
};

class SyncEngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kOrg = "org_test";
  static constexpr const char* kDrive = "drv_01JTE5TDR1VE00000000000000";

  void SetUp() override {
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(logMu_);
      logLines_.push_back(line);
    });
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-sync-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    store_ = std::make_unique<ReplicaStore>(folder_ / "replica.sqlite");
    service_.start();
    credentials_ = std::make_shared<InMemoryCredentialStore>();
    service::TokenGrant grant = service_.model().issueTokens();
    credentials_->save({grant.accessToken, grant.refreshToken, Date::now().adding(3600)});
    client_ = makeClient(service_.baseURL());
    deadClient_ = makeClient("https://127.0.0.1:" + std::to_string(closedPort()));
    transport_ = std::make_unique<SwitchableTransport>(*client_, *deadClient_);
    addDrive(kOrg, kDrive);
  }

  void TearDown() override {
    SyncPoint::instance().clearAll();
    engine_.reset();
    service_.stop();
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    Logger::setSinkForTesting(nullptr);
  }

  service::DriveTree& tree() { return service_.model().driveTree(); }

  void addDrive(const std::string& org, const std::string& drive,
                DrivePermission permission = DrivePermission::edit) {
    tree().addDrive({drive, org, "Test Drive", "Test Drive", permission});
  }

  // Folders of 20 files each until `count` nodes exist.
  void seedNodes(const std::string& drive, int count) {
    std::optional<std::string> folder;
    for (int i = 0; i < count; ++i) {
      if (i % 21 == 0) {
        folder = tree().addFolder(drive, std::nullopt, "Folder " + std::to_string(i)).id;
      } else {
        tree().addFile(drive, folder, "File " + std::to_string(i), "ver_" + std::to_string(i), i);
      }
    }
  }

  SyncEngine& makeEngine(SyncEngine::Options options = {}, const std::string& org = kOrg,
                         const std::string& drive = kDrive) {
    if (!options.clock) options.clock = [this] { return clock(); };
    engine_ = std::make_unique<SyncEngine>(*store_, *transport_, org, drive,
                                           SyncEngine::NodeRemapped{}, std::move(options));
    return *engine_;
  }

  // The engine's wall clock, fixed until a test moves it.
  Date clock() const { return Date::fromSecondsSince1970(clockSeconds_.load()); }
  void advanceClock(double seconds) { clockSeconds_ = clockSeconds_.load() + seconds; }
  std::function<Date()> realClock() {
    return [] { return Date::now(); };
  }

  // Raw SQL on the engine's replica.
  ReplicaStoreTestAccess sql() { return ReplicaStoreTestAccess(*store_); }

  std::optional<std::string> metadata(const std::string& key) {
    return store_->connection().metadataValue(key);
  }

  std::int64_t liveNodes(const std::string& drive = kDrive) {
    return store_->nodes().liveNodeCount(drive);
  }

  struct Diagnostic {
    std::string category;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  std::vector<Diagnostic> diagnostics(const std::string& message) {
    std::vector<Diagnostic> found;
    sql().forEachRow(
        "SELECT category, message, fields FROM diagnostic WHERE message = ? ORDER BY timestamp",
        {ReplicaBinding::text(message)}, [&](const SQLiteStatement& row) {
          Diagnostic d{row.text(0), row.text(1), {}};
          const Json fields = json_fields::parse(row.blob(2));
          for (auto it = fields.begin(); it != fields.end(); ++it) {
            d.fields[it.key()] = it.value().get<std::string>();
          }
          found.push_back(std::move(d));
        });
    return found;
  }

  std::size_t logLinesStartingWith(const std::string& event) {
    MutexLock lock(logMu_);
    std::size_t count = 0;
    for (const std::string& line : logLines_) {
      if (line.rfind(event, 0) == 0) ++count;
    }
    return count;
  }

  // Polls `done` until it holds or `limit` passes; the caller asserts the
  // result, so a stuck engine fails the test instead of hanging it.
  static bool waitFor(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    return varnel::testing::eventually(done, limit, std::chrono::milliseconds(20));
  }

  std::string changesPrefix(const std::string& org = kOrg) {
    return "/api/organizations/" + org + "/storage/desktop/changes";
  }
  std::string snapshotPrefix(const std::string& org = kOrg) {
    return "/api/organizations/" + org + "/storage/desktop/snapshot";
  }

  service::LocalService service_;
  std::filesystem::path folder_;
  std::unique_ptr<ReplicaStore> store_;
  std::shared_ptr<InMemoryCredentialStore> credentials_;
  std::unique_ptr<APIClient> client_;
  std::unique_ptr<APIClient> deadClient_;
  std::unique_ptr<SwitchableTransport> transport_;
  std::unique_ptr<SyncEngine> engine_;
  std::atomic<double> clockSeconds_{1'800'000'000.0};

 private:
  std::unique_ptr<APIClient> makeClient(const std::string& baseURL) {
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    // No test here times a request out: far above any machine's slowness.
    APIClientOptions options;
    options.requestTimeout = std::chrono::seconds(60);
    options.tokenRequestTimeout = std::chrono::seconds(60);
    return std::make_unique<APIClient>(baseURL, credentials_,
                                       std::make_shared<HttpSession>(configuration), options);
  }

  // A loopback port that was just free: bound, read and closed again.
  static int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  Mutex logMu_;
  std::vector<std::string> logLines_ GUARDED_BY(logMu_);
};

}  // namespace varnel::testing_support
