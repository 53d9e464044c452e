// The real `varnel` started while the service refuses every connection:
// a returning user's window tells that the Drives could not be loaded
// (never that the account has none), and once the service answers again
// the Drives load on their own, with no click.
#include <gtest/gtest.h>

#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "tests/Varnel/App/EndToEndFixture.h"

namespace varnel::view_test {
namespace {

class VarnelOfflineStart : public EndToEndFixture {
 protected:
  bool mounts() const override { return false; }

  // Signed in by an earlier run: credentials the service accepts.
  void storeCredentials() {
    const service::TokenGrant grant = service_.model().issueTokens();
    fs::create_directories(container());
    TarnWorksCredentialFile(credentialFile(), std::optional<LegacyKeychainStore>())
        .save(OAuthCredentials{grant.accessToken, grant.refreshToken,
                               Date::now().adding(static_cast<double>(grant.expiresIn))});
  }
};

TEST_F(VarnelOfflineStart, TheDrivesLoadOnTheirOwnOnceTheServiceAnswers) {
  storeCredentials();
  service_.refuseConnections();
  // No sign-in at start: the stored credentials are the returning user's.
  launch(Start::returningUser, appEnvironment(Start::firstRun), VARNEL_EXECUTABLE);
  ASSERT_TRUE(waitFor("labels", "Can't reach Varnel", kMountTimeoutMs))
      << send("labels") << "\nlog:\n"
      << log();
  const std::string offline = send("labels");
  EXPECT_NE(offline.find("Your Drives could not be loaded yet."), std::string::npos) << offline;
  EXPECT_EQ(offline.find("No Drives are authorized"), std::string::npos) << offline;
  EXPECT_NE(send("state").find("credentials=1 loaded=0"), std::string::npos);
  screenshot("e2e-offline-start");

  // The service answers again; nothing is clicked.
  service_.acceptConnections();
  EXPECT_TRUE(waitFor("state", "loaded=1 drives=2", 30'000)) << send("state") << "\nlog:\n"
                                                             << log();
  EXPECT_TRUE(waitFor("labels", "Studio", kCommandTimeoutMs)) << send("labels");
  EXPECT_EQ(send("labels").find("Can't reach Varnel"), std::string::npos);

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

}  // namespace
}  // namespace varnel::view_test
