#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/Base/Logger.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Records/StorageClientError.h"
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

  // For tests that do not test a timeout: far above any machine's slowness
  // (a sanitizer run on two loaded cores), so only a real hang reaches them.
  static constexpr std::chrono::seconds kPatientTimeout{60};
  static APIClientOptions patientTimeouts() {
    APIClientOptions options;
    options.requestTimeout = kPatientTimeout;
    options.tokenRequestTimeout = kPatientTimeout;
    options.rangeReadTimeout = kPatientTimeout;
    return options;
  }

  // For tests that stall the service past the idle timeout on purpose. The
  // stall is set relative to the timeout and never ends on its own before the
  // client gives up (the service cuts it short when it stops).
  static constexpr std::chrono::seconds kStallTimeout{1};
  static constexpr std::chrono::milliseconds kStallPastTheTimeout = kStallTimeout * 60;
  static APIClientOptions stallTimeouts() {
    APIClientOptions options;
    options.requestTimeout = kStallTimeout;
    options.tokenRequestTimeout = kStallTimeout;
    options.rangeReadTimeout = kStallTimeout;
    return options;
  }

  std::shared_ptr<HttpSession> makeSession() {
    SessionConfiguration configuration;
    configuration.extraCAFile = service_.caFile();
    return std::make_shared<HttpSession>(configuration);
  }

  std::unique_ptr<APIClient> makeClient(APIClientOptions options = patientTimeouts()) {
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
