#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/Client/APIClient.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Logger.h"
#include "Shared/Support/Mutex.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/service/LocalService.h"

namespace varnel::testing_support {

// A running stand-in over HTTPS, an in-memory credential store, a client
// that trusts the stand-in's CA, and every log line captured.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(logMu_);
      logLines_.push_back(line);
    });
    service_.start();
    store_ = std::make_shared<InMemoryCredentialStore>();
  }

  void TearDown() override {
    service_.stop();
    Logger::setSinkForTesting(nullptr);
  }

  // Idle timeouts generous enough for a loaded sanitizer run.
  static APIClientOptions shortTimeouts() {
    APIClientOptions options;
    options.requestTimeout = std::chrono::seconds(10);
    options.tokenRequestTimeout = std::chrono::seconds(10);
    options.rangeReadTimeout = std::chrono::seconds(10);
    return options;
  }

  // For tests that stall the service past the idle timeout on purpose.
  static APIClientOptions stallTimeouts() {
    APIClientOptions options;
    options.requestTimeout = std::chrono::seconds(1);
    options.tokenRequestTimeout = std::chrono::seconds(1);
    options.rangeReadTimeout = std::chrono::seconds(1);
    return options;
  }

  std::shared_ptr<HttpSession> makeSession() {
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    return std::make_shared<HttpSession>(configuration);
  }

  std::unique_ptr<APIClient> makeClient(APIClientOptions options = shortTimeouts()) {
    return std::make_unique<APIClient>(service_.baseURL(), store_, makeSession(),
                                       std::move(options));
  }

  // Signs in: the service issues tokens and the store holds them, expiring
  // `expiresIn` seconds from now in the client's eyes.
  OAuthCredentials signIn(double expiresIn = 3600) {
    service::TokenGrant grant = service_.model().issueTokens();
    OAuthCredentials credentials{grant.accessToken, grant.refreshToken,
                                 Date::now().adding(expiresIn)};
    store_->save(credentials);
    return credentials;
  }

  std::vector<std::string> logLines() {
    MutexLock lock(logMu_);
    return logLines_;
  }

  std::size_t linesStartingWith(const std::string& event) {
    std::size_t count = 0;
    for (const std::string& line : logLines()) {
      if (line.rfind(event + " ", 0) == 0 || line == event) ++count;
    }
    return count;
  }

  service::LocalService service_;
  std::shared_ptr<InMemoryCredentialStore> store_;

 private:
  Mutex logMu_;
  std::vector<std::string> logLines_ GUARDED_BY(logMu_);
};

// Runs `body` and returns the StorageClientError it throws (fails otherwise).
template <typename F>
std::optional<StorageClientError> clientErrorOf(F&& body) {
  try {
    body();
  } catch (const StorageClientError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error thrown";
  return std::nullopt;
}

}  // namespace varnel::testing_support
