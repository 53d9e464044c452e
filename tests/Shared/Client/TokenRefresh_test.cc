/*
 * Tests how APIClient renews OAuth credentials kept in the fixture's store: when a refresh is due,
 * how concurrent requests and separate clients share one token request, and what each
 * token-endpoint reply does to the stored credentials. Each test seeds credentials with signIn or
 * store_->save and shapes the token endpoint through service_.model() or service_.faults(). It
 * then drives a client and checks the requests that service_ recorded, per path or in total. As
 * the tests use it, signIn's argument offsets expiry from now, so -5 gives credentials that have
 * already expired.
 */
#include <thread>
#include <vector>

#include "Shared/Client/APIClient.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel {
namespace {

using testing_support::clientErrorOf;
using testing_support::ClientFixture;
using Kind = StorageClientError::Kind;

// Path of the token endpoint; requestCount(kTokenPath) counts how many refreshes actually reached
// the service.
constexpr char kTokenPath[] = "/api/auth/oauth2/token";

// Fixture whose only addition is a client with a frozen clock; everything else comes from
// ClientFixture.
class TokenRefreshTest : public ClientFixture {
 protected:
  // A client whose clock stands still at `now`, so expiry margins are exact.
  std::unique_ptr<APIClient> makeClientAt(Date now) {
    APIClientOptions options = patientTimeouts();
    // With a live clock, the 60.0 case could drift past the boundary between save and send, and
    // the expected count would flip.
    options.clock = [now] { return now; };
    return makeClient(options);
  }
};

TEST_F(TokenRefreshTest, RenewsOnlyWithinSixtySecondsOfExpiry) {
  const Date now = Date::now();
  // Walks the margin: 61 s left is outside it and sends no token request, 60 s is exactly on it
  // and refreshes, so the margin is inclusive; 0 and -10 are already expired and refresh too.
  for (double remaining : {61.0, 60.0, 0.0, -10.0}) {
    SCOPED_TRACE(remaining);
    // Requests are cleared per iteration so the count below covers only this pass; the save on the
    // next line overwrites the previous pass's credentials.
    service_.clearRequests();
    OAuthCredentials stored = signIn();
    store_->save({stored.accessToken, stored.refreshToken, now.adding(remaining)});
    auto client = makeClientAt(now);
    client->send("/api/echo", "GET");
    // One token request when the refresh fires, none when the stored token is still good; the echo
    // itself is never counted on this path.
    EXPECT_EQ(service_.requestCount(kTokenPath), remaining > 60 ? 0u : 1u);
  }
}

TEST_F(TokenRefreshTest, TenConcurrentRequestsShareOneRefresh) {
  OAuthCredentials expired = signIn(-5);
  // The service also refuses the old token, so a request that skipped the refresh would fail
  // instead of silently passing.
  service_.model().expireAccessToken(expired.accessToken);
  // The refresh is slow enough that every request finds it in flight.
  service_.model().setTokenDelay(std::chrono::milliseconds(300));
  auto client = makeClient();

  std::vector<std::string> tokens(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // Each thread writes only its own slot, and the results are read only after every join, so the
    // vector needs no lock; i is captured by value so each thread keeps its own index.
    threads.emplace_back([&, i] {
      try {
        Json reply = Json::parse(client->send("/api/echo", "GET"));
        tokens[static_cast<std::size_t>(i)] = reply["headers"]["Authorization"];
      } catch (const std::exception& e) {
        // The exception text goes into the slot rather than escaping the thread, which would call
        // std::terminate; a failure then shows as a mismatch with the expected header.
        tokens[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();

  // All ten requests waited on the single in-flight refresh, and each then sent its echo exactly
  // once.
  EXPECT_EQ(service_.requestCount(kTokenPath), 1u);
  EXPECT_EQ(service_.requestCount("/api/echo"), 10u);
  for (const std::string& token : tokens) {
    // Every request carried the token that the single refresh stored.
    EXPECT_EQ(token, "Bearer " + store_->stored()->accessToken);
  }
}

// Both clients share store_, so the second reads what the first stored and finds nothing left to
// renew.
TEST_F(TokenRefreshTest, TwoClientsOnOneStoreMakeOneTokenRequest) {
  OAuthCredentials expired = signIn(-5);
  service_.model().expireAccessToken(expired.accessToken);
  auto first = makeClient();
  auto second = makeClient();
  Json a = Json::parse(first->send("/api/echo", "GET"));
  Json b = Json::parse(second->send("/api/echo", "GET"));
  EXPECT_EQ(service_.requestCount(kTokenPath), 1u);
  EXPECT_EQ(a["headers"]["Authorization"], b["headers"]["Authorization"]);
}

TEST_F(TokenRefreshTest, RejectionAfterAnotherClientRenewedReusesTheStoredToken) {
  OAuthCredentials old = signIn();
  auto client = makeClient();
  // The credentials the client would send right now; they stand for the ones a server has just
  // rejected.
  OAuthCredentials rejectedWith = client->validCredentials();
  ASSERT_EQ(rejectedWith.accessToken, old.accessToken);
  // Another client renews meanwhile.
  service::TokenGrant grant = *service_.model().redeemRefreshToken(*old.refreshToken);
  store_->save({grant.accessToken, grant.refreshToken, Date::now().adding(3600)});

  // The store now holds a token other than the rejected one, so the client takes it without asking
  // the token endpoint.
  OAuthCredentials retry = client->credentialsAfterRejection(rejectedWith);
  EXPECT_EQ(retry.accessToken, grant.accessToken);
  EXPECT_EQ(service_.requestCount(kTokenPath), 0u);
}

// A rejected token that matches the stored one forces a refresh, even with an hour left before
// expiry.
TEST_F(TokenRefreshTest, RejectionWithTheStoredTokenRefreshesEvenBeforeExpiry) {
  OAuthCredentials stored = signIn(3600);
  auto client = makeClient();
  OAuthCredentials retry = client->credentialsAfterRejection(stored);
  EXPECT_NE(retry.accessToken, stored.accessToken);
  EXPECT_EQ(service_.requestCount(kTokenPath), 1u);
}

// Once the credentials are discarded, a rejection finds nothing to renew; requestCount() without a
// path counts every request, and it stays at zero.
TEST_F(TokenRefreshTest, CredentialsRemovedElsewhereGiveUnauthorizedWithoutATokenRequest) {
  OAuthCredentials stored = signIn();
  auto client = makeClient();
  store_->discard(stored);
  auto error = clientErrorOf([&] { client->credentialsAfterRejection(stored); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unauthorized);
  EXPECT_EQ(service_.requestCount(), 0u);
}

// A revoked refresh token makes the grant fail; the client discards exactly those credentials,
// signs out, logs the rejection once and never sends the echo.
TEST_F(TokenRefreshTest, RejectedGrantDiscardsTheRejectedCredentials) {
  OAuthCredentials stored = signIn(-5);
  service_.model().revokeRefreshToken(*stored.refreshToken);
  auto client = makeClient();
  auto error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unauthorized);
  ASSERT_EQ(store_->discarded().size(), 1u);
  EXPECT_EQ(store_->discarded()[0].refreshToken, stored.refreshToken);
  EXPECT_FALSE(store_->stored());
  EXPECT_TRUE(store_->signedOut());
  // Counts captured log lines that begin with the given prefix.
  EXPECT_EQ(linesStartingWith("oauth_refresh_rejected"), 1u);
  EXPECT_EQ(service_.requestCount("/api/echo"), 0u);
}

TEST_F(TokenRefreshTest, RejectedGrantKeepsCredentialsStoredMeanwhileWithANewRefreshToken) {
  OAuthCredentials stored = signIn(-5);
  service_.model().queueTokenReply({400, R"({"error":"invalid_grant"})"});
  auto client = makeClient();
  // Another process stores new credentials after the grant was refused and
  // before the discard takes the lock.
  OAuthCredentials newer{"at_newer", std::string("rt_newer"), Date::now().adding(3600)};
  // The hook runs inside discard, after the grant was refused and before the lock is taken; only
  // the matching credentials are discarded, so the newer ones saved meanwhile survive.
  store_->setBeforeDiscard([&] { store_->save(newer); });

  auto error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unauthorized);
  ASSERT_EQ(store_->discarded().size(), 1u);
  // Only the credentials that were refused are discarded, compared whole.
  EXPECT_EQ(store_->discarded()[0], stored);
  EXPECT_EQ(store_->stored(), newer);
  EXPECT_EQ(linesStartingWith("oauth_refresh_rejected"), 1u);
}

// Table of token-endpoint replies with the renewed credentials or the error kind each one yields;
// a case without a kind is a success.
TEST_F(TokenRefreshTest, TokenReplyVariants) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Kind> kind;  // nothing: success
    std::string message;
    bool keepsRefreshToken;
  } cases[] = {
      {"no refresh token", 200, R"({"access_token":"at_x1","expires_in":3600})", {}, "", true},
      {"null refresh token",
       200,
       R"({"access_token":"at_x2","expires_in":3600,"refresh_token":null})",
       {},
       "",
       true},
      {"numeric refresh token",
       200,
       R"({"access_token":"at_x3","expires_in":3600,"refresh_token":5})",
       {},
       "",
       true},
      {"new refresh token",
       200,
       R"({"access_token":"at_x4","expires_in":3600,"refresh_token":"rt_new"})",
       {},
       "",
       false},
      {"expires_in as text", 200, R"({"access_token":"at_x5","expires_in":"3600"})",
       Kind::invalidResponse, "", true},
      {"no access token", 200, R"({"expires_in":3600})", Kind::invalidResponse, "", true},
      {"invalid_client", 400, R"({"error":"invalid_client"})", Kind::unauthorized, "", true},
      {"unauthorized_client", 400, R"({"error":"unauthorized_client"})", Kind::unauthorized, "",
       true},
      {"401", 401, "", Kind::unauthorized, "", true},
      {"403", 403, "", Kind::unauthorized, "", true},
      {"other code", 400, R"({"error":"invalid_scope"})", Kind::server, "invalid_scope", true},
      {"description wins", 400, R"({"error":"x","error_description":"Explained"})", Kind::server,
       "Explained", true},
      {"plain text", 503, "Try later", Kind::server, "Try later", true},
      {"empty", 500, "", Kind::server, "", true},
  };
  // Each case starts from expired credentials and queues one reply, so validCredentials must
  // refresh and consume exactly that reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthCredentials stored = signIn(-5);
    service_.model().queueTokenReply({c.status, c.body});
    auto client = makeClient();
    // On success the refresh token is replaced only by a string value such as "rt_new"; if it is
    // absent, null or the number 5, the old one is kept.
    if (!c.kind) {
      OAuthCredentials renewed = client->validCredentials();
      EXPECT_EQ(renewed.refreshToken,
                c.keepsRefreshToken ? stored.refreshToken : std::optional<std::string>("rt_new"));
      EXPECT_EQ(store_->stored(), renewed);
      // expires_in 3600 puts the expiry about an hour ahead; the 60 s tolerance covers real clock
      // time passing during the call.
      EXPECT_NEAR(renewed.expiresAt.secondsSince(Date::now()), 3600, 60);
      continue;
    }
    // invalid_client, unauthorized_client, 401 and 403 map to unauthorized; other error codes are
    // server errors; a malformed 200 reply (text expires_in, no access_token) is invalidResponse.
    auto error = clientErrorOf([&] { client->validCredentials(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), *c.kind);
    // For server errors, error_description beats error as the message, a plain-text body becomes
    // the message verbatim, and an empty body gives an empty message.
    if (c.kind == Kind::server) {
      EXPECT_EQ(error->status(), c.status);
      EXPECT_EQ(error->message(), c.message);
    }
    // No failing reply changes the store.
    EXPECT_EQ(store_->stored(), stored) << "stored credentials stay";
  }
}

TEST_F(TokenRefreshTest, TransportFailureOrNonJSONReplyLeavesTheCredentials) {
  OAuthCredentials stored = signIn(-5);
  // One stall on the token path, longer than the stallTimeouts client waits, surfaces as
  // interrupted.
  service_.faults().stallNext(1, kStallPastTheTimeout, kTokenPath);
  auto error = clientErrorOf([&] { makeClient(stallTimeouts())->validCredentials(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::interrupted);
  EXPECT_EQ(store_->stored(), stored);

  // Faults are cleared so the next reply is delivered normally.
  service_.faults().reset();
  service_.model().queueTokenReply({200, "<html>not json</html>"});
  // A 200 reply that is not JSON throws DecodingError itself rather than a StorageClientError.
  EXPECT_THROW(makeClient()->validCredentials(), DecodingError);
  EXPECT_EQ(store_->stored(), stored);
}

TEST_F(TokenRefreshTest, NoRefreshTokenMeansUnauthorizedWithoutARequest) {
  // Expired credentials with no refresh token: there is nothing to renew with.
  store_->save({"at_only", std::nullopt, Date::now().adding(-5)});
  auto error = clientErrorOf([&] { makeClient()->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unauthorized);
  // The client gives up before sending anything, not even the echo.
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(TokenRefreshTest, FormBodyIsExactAndEncoded) {
  // Mixes characters that must be encoded (+ / =) with unreserved ones (~ - . _) that must pass
  // through unchanged.
  const std::string refresh = "rt+/=~-._Az9";
  store_->save({"at_old", refresh, Date::now().adding(-5)});
  service_.model().queueTokenReply({200, R"({"access_token":"at_new","expires_in":60})"});
  makeClient()->validCredentials();

  std::vector<service::RecordedRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const service::RecordedRequest& token = requests[0];
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.target, kTokenPath);
  // The exact field order is part of the check: grant_type, client_id, refresh_token, then
  // resource; + / = become %2B %2F %3D.
  EXPECT_EQ(token.body,
            "grant_type=refresh_token&client_id=tarn-works-desktop&refresh_token="
            "rt%2B%2F%3D~-._Az9&resource=" +
                percentEncode(service_.baseURL()));
  // The resource is the service's base URL, encoded in full including the scheme separator and the
  // port colon.
  EXPECT_NE(token.body.find("https%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  auto header = [&](const char* name) {
    auto it = token.headers.find(name);
    return it == token.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
  // The token request must not carry a bearer token of its own.
  EXPECT_EQ(header("Authorization"), "<none>");
  EXPECT_NE(header("User-Agent"), "<none>");
}

}  // namespace
}  // namespace varnel
