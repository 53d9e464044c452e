/*
 * Provides a fixture that builds a ProxyCatalog over a ReplicaStore in a fresh temporary folder
 * and an APIClient talking to a started LocalService, with tokens issued by the service's model
 * and its CA file trusted. Time is offset_ nanoseconds on a fake monotonic clock that tests move
 * with advance(). Every log line is captured under logMu_ so tests can count events. Tests script
 * the service's answers with scriptVersion() and build the catalog with makeCatalog().
 */
#pragma once

// A proxy catalog over a real replica file and a real client of the local
// stand-in (HTTPS), with a clock that only the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Proxies/ProxyCatalog.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/service/LocalService.h"

namespace varnel::proxies_test {

class ProxyCatalogFixture : public ::testing::Test {
 protected:
  // An organization identifier that must be encoded in a path.
  static constexpr const char* kOrg = "org one";
  static constexpr const char* kDrive = "drv_01JTE5TDR1VE00000000000000";
  // kOrg with its space percent-encoded; proxyRequests() counts requests to this target.
  static constexpr const char* kProxiesPath = "/api/organizations/org%20one/storage/proxies";

  void SetUp() override {
    // Lines are collected under logMu_ because background exchanges can log while a test is
    // counting them.
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(logMu_);
      logLines_.push_back(line);
    });
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnel-proxies-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so afterwards pattern names the
    // created directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    store_ = std::make_shared<ReplicaStore>(folder_ / "replica.sqlite");
    service_.start();
    service_.model().driveTree().addDrive(
        {kDrive, kOrg, "Studio", "Studio", DrivePermission::edit});
    auto credentials = std::make_shared<testing_support::InMemoryCredentialStore>();
    const service::TokenGrant grant = service_.model().issueTokens();
    // Expiry is an hour ahead on the wall clock (Date), apart from the fake monotonic clock.
    credentials->save({grant.accessToken, grant.refreshToken, Date::now().adding(3600)});
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    APIClientOptions options;
    options.requestTimeout = std::chrono::seconds(60);
    options.tokenRequestTimeout = std::chrono::seconds(60);
    client_ = std::make_shared<APIClient>(service_.baseURL(), credentials,
                                          std::make_shared<HttpSession>(configuration), options);
  }

  void TearDown() override {
    // The catalog goes first, while the service and store it uses still exist.
    catalog_.reset();
    service_.stop();
    store_.reset();
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from throwing during teardown.
    std::filesystem::remove_all(folder_, ignored);
    Logger::setSinkForTesting(nullptr);
  }

  ProxyCatalog& makeCatalog(ProxyCatalog::Clocks clocks = {}) {
    // now() is always the fixture's clock. A sleep is supplied only when the caller gave none, and
    // the default one advances the fake clock instead of waiting, so backoff loops finish at once.
    clocks.now = [this] { return now(); };
    if (!clocks.sleep) {
      clocks.sleep = [this](std::chrono::milliseconds duration, std::stop_token) {
        advance(duration);
      };
    }
    catalog_ = std::make_shared<ProxyCatalog>(client_, store_, kOrg, kDrive, std::move(clocks));
    return *catalog_;
  }

  MonotonicInstant now() const {
    // offset_ is atomic because background threads read the clock while the test advances it.
    return MonotonicInstant(std::chrono::nanoseconds(offset_.load()));
  }
  void advance(std::chrono::milliseconds by) { offset_ += std::chrono::nanoseconds(by).count(); }

  // A version whose proxy the stand-in answers as scripted, with bytes.
  void scriptVersion(const std::string& versionId, int queuedPolls = 0, int processingPolls = 0,
                     const std::string& manifestId = {}) {
    service::ProxyCatalogModel::Script script;
    script.queuedPolls = queuedPolls;
    script.processingPolls = processingPolls;
    // The default manifest id is "pxm_" plus the version id, and 1000 bytes of 'p' are stored as
    // that manifest's content.
    script.manifestId = manifestId.empty() ? "pxm_" + versionId : manifestId;
    script.byteSize = 1000;
    service_.model().putContentVersion(script.manifestId, std::string(1000, 'p'));
    service_.model().proxies().script(versionId, script);
  }

  std::size_t proxyRequests() const { return service_.requestCount(kProxiesPath); }

  std::size_t logLines(const std::string& event) {
    MutexLock lock(logMu_);
    std::size_t count = 0;
    for (const std::string& line : logLines_) {
      if (line.find(event) != std::string::npos) ++count;
    }
    return count;
  }
  std::vector<std::string> logLinesOf(const std::string& event) {
    MutexLock lock(logMu_);
    std::vector<std::string> found;
    for (const std::string& line : logLines_) {
      // The event must be followed by a space or end the line, so "proxy_read" does not match
      // "proxy_read_failed" lines.
      if (line.find(event + " ") != std::string::npos || line.ends_with(event)) {
        found.push_back(line);
      }
    }
    return found;
  }

  service::LocalService service_;
  std::filesystem::path folder_;
  std::shared_ptr<ReplicaStore> store_;
  std::shared_ptr<APIClient> client_;
  std::shared_ptr<ProxyCatalog> catalog_;
  // The clock starts 1000 hours in, counted in nanoseconds.
  std::atomic<std::int64_t> offset_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
  Mutex logMu_;
  std::vector<std::string> logLines_ GUARDED_BY(logMu_);
};

}  // namespace varnel::proxies_test
