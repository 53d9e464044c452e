// Client behaviour that needs the real credential file: its cross-process
// lock and its time-out. Built once Shared/Credentials provides the file.
#include <thread>

#include "Shared/Client/APIClient.h"
#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel {
namespace {

using testing_support::ClientFixture;

class CredentialFileRefreshTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    char folderTemplate[] = "/tmp/varnel-credfile-XXXXXX";
    ASSERT_TRUE(mkdtemp(folderTemplate));
    folder_ = folderTemplate;
  }
  void TearDown() override {
    ClientFixture::TearDown();
    std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<APIClient> clientOnFile() {
    auto file = std::make_shared<TarnWorksCredentialFile>(folder_ / "auth.json", false);
    return std::make_unique<APIClient>(service_.baseURL(), file, makeSession(), patientTimeouts());
  }

  std::filesystem::path folder_;
};

// A refresh holds the file's lock for its whole token request; another
// client's locked read gives up after 5 s, and that error reaches its caller
// unchanged.
TEST_F(CredentialFileRefreshTest, SlowRefreshMakesAnotherClientsReadTimeOut) {
  service::TokenGrant grant = service_.model().issueTokens();
  TarnWorksCredentialFile(folder_ / "auth.json", false)
      .save({grant.accessToken, grant.refreshToken, Date::now().adding(-5)});
  // The token request is held until the other client has given up, however
  // long that takes on a loaded machine.
  service_.model().setTokenDelay(kPatientTimeout);

  auto refreshing = clientOnFile();
  std::thread first([&] {
    try {
      refreshing->send("/api/echo", "GET");
    } catch (...) {
    }
  });
  while (service_.requestCount("/api/auth/oauth2/token") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto waiting = clientOnFile();
  try {
    waiting->send("/api/echo", "GET");
    ADD_FAILURE() << "the read did not time out";
  } catch (const CredentialFileError& e) {
    EXPECT_EQ(e.kind(), CredentialFileError::Kind::lockTimedOut);
  }
  service_.faults().shutdown();  // ends the held token request
  first.join();
}

// A rejected grant removes "auth.json" and writes the sign-out marker.
TEST_F(CredentialFileRefreshTest, RejectedGrantSignsOut) {
  service::TokenGrant grant = service_.model().issueTokens();
  service_.model().revokeRefreshToken(grant.refreshToken);
  TarnWorksCredentialFile(folder_ / "auth.json", false)
      .save({grant.accessToken, grant.refreshToken, Date::now().adding(-5)});
  EXPECT_THROW(clientOnFile()->send("/api/echo", "GET"), StorageClientError);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "auth.json.signed-out"));
}

}  // namespace
}  // namespace varnel
