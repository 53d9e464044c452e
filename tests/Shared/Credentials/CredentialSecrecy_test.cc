/*
 * Drives a credential store that has a fake legacy keychain through many failing and succeeding
 * paths: legacy items that cannot be migrated, credentials that cannot be saved, damaged
 * documents, a held lock and then a stale one. Every log line, and every text of every error
 * caught, is collected into one string under a mutex. The test then checks that the token prefix
 * appears in none of it. SetUp installs the log sink before the test body runs, and TearDown
 * removes it before the base fixture deletes the folder.
 */
#include <gtest/gtest.h>

#include "Shared/Base/Logger.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "tests/Shared/Credentials/CredentialTestSupport.h"

namespace varnel {
namespace {

using testing::credentials;

// Both tokens share the prefix "SECRET", so a single search for that word catches a leak of either
// one, even with an added suffix or inside broken JSON.
constexpr char kAccess[] = "SECRETACCESS";
constexpr char kRefresh[] = "SECRETREFRESH";

// Every text an error carries: its description, what(), and those of the
// errors it wraps.
std::string allTexts(std::exception_ptr error) {
  std::string text;
  // Each Error adds its description and what(), then the loop moves on to the error it wraps; a
  // plain std::exception ends the chain after its what(); anything else adds only its description.
  while (error) {
    text += describe(error) + "\n";
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      text += std::string(e.what()) + "\n";
      error = e.underlying();
    } catch (const std::exception& e) {
      text += std::string(e.what()) + "\n";
      error = nullptr;
    } catch (...) {
      error = nullptr;
    }
  }
  return text;
}

class CredentialSecrecy : public testing::CredentialFolderTest {
 protected:
  void SetUp() override {
    testing::CredentialFolderTest::SetUp();
    // The sink may be called from any thread that logs, so each append takes the lock.
    Logger::setSinkForTesting([this](LogLevel, const std::string& line) {
      MutexLock lock(mu_);
      texts_ += line + "\n";
    });
  }
  void TearDown() override {
    // The sink is cleared first because its lambda captures this and must not run once the fixture
    // is gone.
    Logger::setSinkForTesting(nullptr);
    testing::CredentialFolderTest::TearDown();
  }

  // Runs `op`, which must fail, and keeps its error's texts.
  template <typename Op>
  void expectFailure(const char* what, Op&& op) {
    try {
      op();
      ADD_FAILURE() << what << " did not fail";
    } catch (...) {
      MutexLock lock(mu_);
      texts_ += allTexts(std::current_exception());
    }
  }

  std::string texts() {
    MutexLock lock(mu_);
    return texts_;
  }

  Mutex mu_;
  std::string texts_ GUARDED_BY(mu_);
};

TEST_F(CredentialSecrecy, NoTokenReachesALogLineOrAnErrorText) {
  const std::string access = kAccess;
  const std::string refresh = kRefresh;
  auto keychain = std::make_shared<testing::FakeKeychain>();
  const std::string service = testing::uniqueService();
  TarnWorksCredentialFile::Options quick;
  // A 50 ms wait makes the held-lock failure below come quickly.
  quick.lockTimeout = std::chrono::milliseconds(50);
  TarnWorksCredentialFile store(authPath_, LegacyKeychainStore(service, keychain), quick);

  // Items that cannot be migrated, then one that can.
  keychain->setItem("{\"accessToken\":\"" + access + "\" broken " + refresh);
  expectFailure("legacy item that is not JSON", [&] { store.load(); });
  keychain->setItem("{\"accessToken\":\"" + access + "\",\"expiresAt\":\"" + refresh + "\"}");
  expectFailure("legacy item with a text date", [&] { store.load(); });
  keychain->setItem(credentials(access, std::nullopt).toJson(DateForm::referenceSeconds).dump());
  expectFailure("legacy item without refresh token", [&] { store.load(); });
  keychain->setItem(credentials(access, refresh).toJson(DateForm::referenceSeconds).dump());
  store.load();
  store.update([&](const auto&) {
    return std::optional<OAuthCredentials>(credentials(access + "2", refresh + "2"));
  });

  expectFailure("credentials that are not UTF-8",
                [&] { store.save(credentials(access + "\xff\xfe", refresh)); });
  expectFailure("credentials without refresh token",
                [&] { store.save(credentials(access, std::nullopt)); });

  // Four damaged forms: truncated JSON, a version 2 document, a text expiry, and bare token text.
  // Each is tried through both load and discard.
  for (const std::string& document : {
           "{\"version\":1,\"credential\":{\"access\":\"" + access + "\" " + refresh,
           "{\"version\":2,\"credential\":{\"access\":\"" + access +
               "\",\"expires\":1,\"refresh\":\"" + refresh + "\"}}",
           "{\"version\":1,\"credential\":{\"access\":\"" + access + "\",\"expires\":\"" + refresh +
               "\",\"refresh\":\"" + refresh + "\"}}",
           access + refresh,
       }) {
    writeRaw(document);
    expectFailure("damaged document", [&] { store.load(); });
    expectFailure("damaged document", [&] { store.discard(credentials(access, refresh)); });
  }
  store.signOut();

  holdLock(0);
  expectFailure("held lock", [&] { store.save(credentials(access, refresh)); });
  // Ageing the lock to 500 s makes it stale, so this save breaks it and logs the removal line that
  // proves the sink was capturing.
  setAge(lockPath(), 500);
  store.save(credentials(access, refresh));

  const std::string all = texts();
  EXPECT_NE(all.find("credential_lock_stale_removed"), std::string::npos) << "logs were captured";
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

}  // namespace
}  // namespace varnel
