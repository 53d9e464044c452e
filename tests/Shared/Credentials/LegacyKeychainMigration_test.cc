/*
 * Tests how a credential file given a LegacyKeychainStore brings an old keychain item into the
 * file. The first load migrates the item and deletes it. An item that cannot be stored stays put
 * and fails the load. After a sign-out, or with the signed-out marker present, the item is deleted
 * without being read. Each fixture uses its own service name, so the process-wide once-flag set by
 * one test cannot settle another's item; the last test shows that flag limiting keychain access to
 * once per process.
 */
#include <gtest/gtest.h>

#include "Shared/Credentials/LegacyKeychainStore.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "tests/Shared/Credentials/CredentialTestSupport.h"

namespace varnel {
namespace {

using testing::credentials;
using testing::FakeKeychain;
using testing::present;

// The legacy item's JSON: dates as seconds since 2001-01-01.
std::string legacyItem(const OAuthCredentials& c) {
  // The item's dates are seconds since 2001-01-01, unlike the file, which stores milliseconds
  // since 1970.
  return c.toJson(DateForm::referenceSeconds).dump();
}

class LegacyMigration : public testing::CredentialFolderTest {
 protected:
  TarnWorksCredentialFile fileWithLegacy() {
    return TarnWorksCredentialFile(authPath_, LegacyKeychainStore(service_, keychain_));
  }

  std::string service_ = testing::uniqueService();
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
};

TEST_F(LegacyMigration, TheFirstLoadMovesTheItemIntoTheFile) {
  // An expiry of 1700000000.5 s must appear in the file as 1700000000500.0 ms.
  OAuthCredentials legacy = credentials("legacy-access", "legacy-refresh", 1700000000.5);
  keychain_->setItem(legacyItem(legacy));

  EXPECT_EQ(fileWithLegacy().load(), legacy);
  EXPECT_EQ(keychain_->item(), std::nullopt) << "the item is deleted";
  EXPECT_FALSE(present(markerPath()));
  Json document = Json::parse(rawFile());
  EXPECT_EQ(document["version"], 1);
  EXPECT_DOUBLE_EQ(document["credential"]["expires"].get<double>(), 1700000000500.0);

  // The second load is served from the file, so the lookup count stays at 1.
  EXPECT_EQ(fileWithLegacy().load(), legacy);
  EXPECT_EQ(keychain_->lookups(), 1);
  EXPECT_EQ(
      keychain_->lastQuery(),
      (LegacyKeychainStore::Attributes{
          {"service", service_}, {"account", "oauth"}, {"access-group", keychainGroupSuffix()}}));
}

TEST_F(LegacyMigration, ASignInMigratesFirstThenStoresItsOwnCredentials) {
  keychain_->setItem(legacyItem(credentials("legacy", "legacy-refresh")));
  std::optional<OAuthCredentials> seen;
  // The transform receives the migrated legacy credentials as current before it replaces them.
  fileWithLegacy().update([&](const auto& current) {
    seen = current;
    return std::optional<OAuthCredentials>(credentials("new", "new-refresh"));
  });
  EXPECT_EQ(seen, credentials("legacy", "legacy-refresh"));
  EXPECT_EQ(keychain_->item(), std::nullopt);
  EXPECT_EQ(fileWithLegacy().load(), credentials("new", "new-refresh"));
}

TEST_F(LegacyMigration, AnItemThatCannotBeStoredStaysAndFailsTheLoad) {
  struct Case {
    const char* name;
    std::string item;
    bool unauthorized;  // else a decoding error
  };
  // A missing refresh token fails as unauthorized; the other two cases fail while decoding.
  const std::vector<Case> cases = {
      {"no refresh token", legacyItem(credentials("a", std::nullopt)), true},
      {"not JSON", "definitely not json", false},
      {"no access token", R"({"expiresAt":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_->setItem(c.item);
    TarnWorksCredentialFile store = fileWithLegacy();
    try {
      store.load();
      ADD_FAILURE() << "loaded";
    } catch (const StorageClientError& e) {
      EXPECT_TRUE(c.unauthorized);
      EXPECT_EQ(e.kind(), StorageClientError::Kind::unauthorized);
    } catch (const DecodingError&) {
      EXPECT_FALSE(c.unauthorized);
    }
    EXPECT_FALSE(present(authPath_));
    EXPECT_EQ(keychain_->item(), c.item) << "the item stays for a later try";
    EXPECT_EQ(keychain_->removals(), 0);
  }
}

TEST_F(LegacyMigration, AfterSignOutTheItemIsDeletedNeverRead) {
  // Sign-out comes before any load, so the item set afterwards is removed once but never looked
  // up.
  fileWithLegacy().signOut();
  // An item that appears after this process dealt with it is not looked at.
  keychain_->setItem(legacyItem(credentials("legacy", "r")));
  EXPECT_EQ(fileWithLegacy().load(), std::nullopt);
  EXPECT_EQ(keychain_->lookups(), 0);
  EXPECT_EQ(keychain_->removals(), 1);
}

TEST_F(LegacyMigration, WithTheMarkerPresentTheItemIsDeletedNotMigrated) {
  // The marker is written as another process would leave it, with no earlier sign-out in this
  // test.
  makeDirectories(container_, 0700);
  writeFileAtomically(markerPath(), "signed out\n", 0600);
  keychain_->setItem(legacyItem(credentials("legacy", "r")));
  EXPECT_EQ(fileWithLegacy().load(), std::nullopt);
  EXPECT_EQ(keychain_->item(), std::nullopt);
  EXPECT_EQ(keychain_->lookups(), 0);
  EXPECT_FALSE(present(authPath_));
}

TEST_F(LegacyMigration, TheSecretStoreIsConsultedOncePerProcessNotPerRequest) {
  file().save(credentials("a", "r"));
  // Removal now throws, yet every load still succeeds. The file already exists, so the item is
  // never looked up, and the delete is tried only once across all five rounds.
  keychain_->failRemoval();
  keychain_->setItem(legacyItem(credentials("legacy", "r")));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fileWithLegacy().load(), credentials("a", "r")) << "a failed delete is ignored";
    fileWithLegacy().save(credentials("a", "r"));
  }
  EXPECT_EQ(keychain_->removals(), 1);
  EXPECT_EQ(keychain_->lookups(), 0);

  // No item at all: one lookup, then none.
  std::string otherService = testing::uniqueService();
  // A fresh service and path with an empty keychain: the first of three loads looks up and finds
  // nothing, and the later ones do not look again.
  auto empty = std::make_shared<FakeKeychain>();
  std::filesystem::path otherPath = container_ / "other.json";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TarnWorksCredentialFile(otherPath, LegacyKeychainStore(otherService, empty)).load(),
              std::nullopt);
  }
  EXPECT_EQ(empty->lookups(), 1);
}

}  // namespace
}  // namespace varnel
