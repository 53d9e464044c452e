#include "Shared/Client/MakeAPIClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel {
namespace {

using testing_support::clientErrorOf;

// The client's timeouts a bundle information file gives.
APIClientOptions optionsFrom(const std::string& info) {
  return volumeClientOptions(
      ConfigurationValues::from(BundleInfo(Json::parse(info))).requestIdleTimeout);
}

TEST(MakeAPIClient, BuildsOnTheContainerOrFailsWithTheCredentialFilesError) {
  char pattern[] = "/tmp/varnel-factory-XXXXXX";
  std::filesystem::path home = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  EXPECT_NE(makeAPIClient(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home / appGroupIdentifier()));

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  try {
    makeAPIClient();
    ADD_FAILURE() << "a client was built without a container";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.posixCode(), EACCES);
  }
  std::filesystem::remove_all(home);
}

// Only a test's own bundle information shortens the idle timeout; without the
// key, or with anything but whole seconds no longer than it, every request
// waits the shipped 60 s and a token renewal its 15 s.
TEST(MakeAPIClient, WithoutTheTestSettingRequestsWaitTheShippedIdleTimeout) {
  using std::chrono::seconds;
  struct Case {
    const char* info;
    seconds idle;
  } cases[] = {
      {R"({})", seconds(60)},
      {R"({"TWServiceBaseURL":"https://api.tarn.works"})", seconds(60)},
      {R"({"TWTestRequestIdleTimeoutSeconds":2})", seconds(60)},  // a number is not text
      {R"({"TWTestRequestIdleTimeoutSeconds":""})", seconds(60)},
      {R"({"TWTestRequestIdleTimeoutSeconds":"0"})", seconds(60)},
      {R"({"TWTestRequestIdleTimeoutSeconds":"-2"})", seconds(60)},
      {R"({"TWTestRequestIdleTimeoutSeconds":"2s"})", seconds(60)},
      {R"({"TWTestRequestIdleTimeoutSeconds":"61"})", seconds(60)},
      {R"({"TWTestRequestIdleTimeoutSeconds":"2"})", seconds(2)},
      {R"({"TWTestRequestIdleTimeoutSeconds":"30"})", seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    const APIClientOptions options = optionsFrom(c.info);
    EXPECT_EQ(options.requestTimeout, c.idle);
    EXPECT_EQ(options.rangeReadTimeout, c.idle);
    EXPECT_EQ(options.tokenRequestTimeout, std::min(c.idle, seconds(15)));
  }
  // The process's own bundle (the build tree's Info.json) carries no key.
  EXPECT_EQ(requestIdleTimeout(), seconds(60));
}

class MakeAPIClientIdleTimeout : public testing_support::ClientFixture {};

// A stall past the configured idle timeout ends the request as an
// interrupted one, the failure every caller retries; a stall within it is
// waited out. The stall never ends on its own before the client gives up.
TEST_F(MakeAPIClientIdleTimeout, AStallPastTheConfiguredTimeoutEndsTheRequestAsInterrupted) {
  signIn();
  const APIClientOptions configured = optionsFrom(R"({"TWTestRequestIdleTimeoutSeconds":"1"})");
  auto client = std::make_unique<APIClient>(service_.baseURL(), store_, makeSession(), configured);
  // Connected beforehand, so the stall alone is timed, not a TLS handshake
  // under load.
  EXPECT_NO_THROW(client->send("/api/echo", "GET"));

  service_.faults().stallNext(1, kStallPastTheTimeout, "/api/echo");
  const auto start = std::chrono::steady_clock::now();
  auto error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StorageClientError::Kind::interrupted);
  EXPECT_GE(std::chrono::steady_clock::now() - start, configured.requestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStallPastTheTimeout);

  // The shipped timeout waits out a stall several times as long.
  service_.faults().reset();
  service_.faults().stallNext(1, 3 * configured.requestTimeout, "/api/echo");
  auto patient =
      std::make_unique<APIClient>(service_.baseURL(), store_, makeSession(), optionsFrom("{}"));
  EXPECT_NO_THROW(patient->send("/api/echo", "GET"));
}

}  // namespace
}  // namespace varnel
