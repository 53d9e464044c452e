/*
 * Checks APIClient against the fixture's local service: the headers a request carries, how
 * statuses become StorageClientError kinds with messages read from the body, the single retry
 * after a 401 with renewed credentials, transport failures, the reply size cap, refusing paths
 * that leave the service, keeping encoded identifiers in place, and keeping tokens out of messages
 * and log lines. Each test signs in through the fixture, sets faults on the service, then counts
 * requests and log lines.
 */
#include "Shared/Client/APIClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel {
namespace {

using testing_support::clientErrorOf;
using testing_support::ClientFixture;
using Kind = StorageClientError::Kind;

class APIClientTest : public ClientFixture {};

TEST_F(APIClientTest, SendsBearerUserAgentAndJsonTypeOnlyWithABody) {
  OAuthCredentials credentials = signIn();
  auto client = makeClient();

  Json withBody = Json::parse(client->send("/api/echo", "POST", std::string(R"({"a":1})")));
  EXPECT_EQ(withBody["headers"]["Authorization"], "Bearer " + credentials.accessToken);
  EXPECT_EQ(withBody["headers"]["User-Agent"], userAgent());
  EXPECT_EQ(withBody["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(withBody["body"], R"({"a":1})");
  // No Accept header is sent, and a JSON Content-Type goes only with a body, as the GET below
  // shows.
  EXPECT_FALSE(withBody["headers"].contains("Accept"));

  Json without = Json::parse(client->send("/api/echo", "GET"));
  EXPECT_FALSE(without["headers"].contains("Content-Type"));
  EXPECT_EQ(without["method"], "GET");
  // Two sends give two request lines.
  EXPECT_EQ(linesStartingWith("request"), 2u);
}

TEST_F(APIClientTest, EmptySuccessfulReplyIsEmptyBytes) {
  signIn();
  // A success with no body comes back as an empty string, not an error.
  EXPECT_EQ(makeClient()->send("/api/empty", "GET"), "");
}

TEST_F(APIClientTest, ClassifiesStatusesAndReadsTheirMessages) {
  signIn();
  auto client = makeClient();
  const std::string plain3000(3000, 'p');
  const std::string invalidUTF8 = "\xff\xfe not text";
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string message;
  } cases[] = {
      {409, R"({"error":{"message":"Name taken"}})", Kind::conflict, "Name taken"},
      {409, plain3000, Kind::conflict, plain3000.substr(0, 2048)},
      {409, "", Kind::conflict, ""},
      {500, invalidUTF8, Kind::server, "Unknown server error"},
      {403, R"({"error":"forbidden"})", Kind::server, R"({"error":"forbidden"})"},
      {404, R"({"error":{"message":"Gone"}})", Kind::server, "Gone"},
  };
  // A string error.message wins; a plain body is cut to its first 2048 bytes; invalid UTF-8 gives
  // a fixed text; an error field that is not an object leaves the body whole. 409 is conflict,
  // while 403, 404 and 500 are server with their status kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.clearRequests();
    service_.faults().failNext(1, c.status, c.body, "/api/echo");
    auto error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.message);
    if (c.kind == Kind::server) {
      EXPECT_EQ(error->status(), c.status);
    }
    // One request per case shows none of these statuses is retried, unlike 401.
    EXPECT_EQ(service_.requestCount("/api/echo"), 1u) << "never retried";
  }
}

TEST_F(APIClientTest, RetriesOnceAfterA401WithRenewedCredentials) {
  OAuthCredentials first = signIn();
  auto client = makeClient();
  // Only the first request gets 401, so the retry with renewed credentials succeeds, and the token
  // endpoint is asked once.
  service_.faults().failNext(1, 401, {}, "/api/echo");

  Json reply = Json::parse(client->send("/api/echo", "GET"));
  EXPECT_EQ(service_.requestCount("/api/echo"), 2u);
  EXPECT_EQ(service_.requestCount("/api/auth/oauth2/token"), 1u);
  // The echo shows the retry's header, which carries the new access token instead of the first
  // one.
  EXPECT_NE(reply["headers"]["Authorization"], "Bearer " + first.accessToken);
  EXPECT_EQ(linesStartingWith("request"), 2u);
}

TEST_F(APIClientTest, A401AfterRenewalIsUnauthorizedWithoutAThirdRequest) {
  signIn();
  auto client = makeClient();
  // Two 401s: the single retry also fails, and the client stops without renewing again.
  service_.faults().failNext(2, 401, {}, "/api/echo");
  auto error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unauthorized);
  EXPECT_EQ(service_.requestCount("/api/echo"), 2u);
}

TEST_F(APIClientTest, NoStoredCredentialsIsUnauthorizedWithoutARequest) {
  auto error = clientErrorOf([&] { makeClient()->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unauthorized);
  // Without stored credentials nothing reaches the service.
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(APIClientTest, TransportFailuresAreInterruptedOrOfflineAfterOneLogLine) {
  signIn();
  {
    SCOPED_TRACE("stall past the idle timeout");
    // The stall outlasts the timeouts passed here, so the reply fails as interrupted.
    service_.faults().stallNext(1, kStallPastTheTimeout, "/api/echo");
    auto error = clientErrorOf([&] { makeClient(stallTimeouts())->send("/api/echo", "GET"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::interrupted);
  }
  {
    SCOPED_TRACE("connection dropped");
    // A loaded machine may time out before the stalled request even arrived.
    service_.faults().reset();
    // A dropped connection is also interrupted, not offline.
    service_.faults().dropNext(1, "/api/echo");
    auto error = clientErrorOf([&] { makeClient()->send("/api/echo", "GET"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::interrupted);
  }
  {
    SCOPED_TRACE("nobody listening");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back; once the
    // socket is closed, a connection to that port is refused.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);  // the port is now closed
    APIClient client("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), store_,
                     makeSession(), patientTimeouts());
    auto error = clientErrorOf([&] { client.send("/api/echo", "GET"); });
    ASSERT_TRUE(error);
    // A refused connection counts as offline, unlike a stall or a drop.
    EXPECT_EQ(error->kind(), Kind::offline);
  }
  // Each of the three failures writes exactly one request_failed line.
  EXPECT_EQ(linesStartingWith("request_failed"), 3u);
}

// A reply past the cap is cut off where it passes it and fails as invalid,
// whether it would end or not, and whatever it answers (a success, a
// token grant or an error whose message would be read).
TEST_F(APIClientTest, RepliesPastTheCapFailAsInvalidWithoutBeingKept) {
  // One byte over kMostReplyBytes is enough to pass the cap.
  const std::string huge(APIClient::kMostReplyBytes + 1, '[');
  struct Case {
    const char* name;
    std::function<void(service::FaultSwitches&)> arm;
    bool expiredToken;
  } cases[] = {
      {"huge success", [&](auto& f) { f.failNext(1, 200, huge, "/api/echo"); }, false},
      {"huge error", [&](auto& f) { f.failNext(1, 500, huge, "/api/echo"); }, false},
      {"endless success", [](auto& f) { f.endlessNext(1, "/api/echo"); }, false},
      {"endless token grant", [](auto& f) { f.endlessNext(1, "/api/auth"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.faults().reset();
    // A token that expired ten seconds ago makes the client renew first, so the endless token
    // reply is read before the request is sent.
    signIn(c.expiredToken ? -10 : 3600);
    c.arm(service_.faults());
    auto error = clientErrorOf([&] { makeClient()->send("/api/echo", "GET"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidResponse);
  }
}

TEST_F(APIClientTest, AnUntrustedCertificateIsOffline) {
  signIn();
  // A session built from a default SessionConfiguration does not accept the service's certificate,
  // so the connection fails before any request is counted.
  APIClient client(service_.baseURL(), store_,
                   std::make_shared<HttpSession>(SessionConfiguration{}), patientTimeouts());
  auto error = clientErrorOf([&] { client.send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::offline);
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(APIClientTest, PathsThatLeaveTheServiceAreRefusedBeforeSending) {
  signIn();
  auto client = makeClient();
  // A path must begin with a single slash and contain no spaces; a protocol-relative path, an
  // absolute URL, a relative path, a path with a space and an empty path are all refused.
  for (const char* path :
       {"//evil.example/api/x", "https://evil.example/api/x", "api/x", "/api/has space", ""}) {
    SCOPED_TRACE(path);
    auto error = clientErrorOf([&] { client->send(path, "GET"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidResponse);
  }
  EXPECT_EQ(service_.requestCount(), 0u);
  // Refusal comes before sending, so not even a request log line is written.
  EXPECT_EQ(linesStartingWith("request"), 0u);
}

TEST_F(APIClientTest, EncodedIdentifiersStayInTheirSegmentAndParameter) {
  signIn();
  auto client = makeClient();
  // Each id tries to leave its place: slashes, dot segments, query and fragment markers,
  // ampersands, spaces, plus signs and non-ASCII UTF-8.
  for (std::string id : {"a/b", "..", ".", "x?y=1", "x#frag", "a&b=c", "../../auth/oauth2/token",
                         "sp ace+plus", "na\xc3\xafve"}) {
    SCOPED_TRACE(id);
    std::string path =
        "/api/echo/" + encodePathSegment(id) + "/tail?cursor=" + encodeQueryValue(id) + "&limit=5";
    Json reply = Json::parse(client->send(path, "GET"));
    // The service decodes the segment and the cursor back to the original id, so encoding kept it
    // whole and in its own place.
    EXPECT_EQ(reply["params"]["segment"], id);
    EXPECT_EQ(reply["query"]["cursor"], id);
    EXPECT_EQ(reply["query"]["limit"], "5");
  }
}

TEST_F(APIClientTest, TokensNeverReachLogLinesOrErrorMessages) {
  OAuthCredentials credentials = signIn();
  auto client = makeClient();
  // The 500 body echoes the access token, which the message must replace with [redacted].
  service_.faults().failNext(1, 500, "bad token " + credentials.accessToken, "/api/echo");
  auto error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message().find(credentials.accessToken), std::string::npos);
  EXPECT_NE(error->message().find("[redacted]"), std::string::npos);

  // A refresh whose error reply echoes the refresh token.
  store_->save({credentials.accessToken, credentials.refreshToken, Date::now()});
  // Credentials that expire now force a refresh on the next send, and the queued 400 reply to that
  // refresh quotes the refresh token.
  service_.model().queueTokenReply(
      {400, Json{{"error", "invalid_request"},
                 {"error_description", "refresh " + *credentials.refreshToken + " refused"}}
                .dump()});
  error = clientErrorOf([&] { client->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::server);
  // A refused refresh comes out as a server error whose message is error_description with the
  // token redacted.
  EXPECT_EQ(error->message(), "refresh [redacted] refused");

  // And a successful refresh and request.
  store_->save({credentials.accessToken, credentials.refreshToken, Date::now()});
  client->send("/api/echo", "GET");
  // The successful refresh stored new credentials, and their tokens are checked against the log
  // lines too.
  std::optional<OAuthCredentials> renewed = store_->stored();
  ASSERT_TRUE(renewed);

  for (const std::string& line : logLines()) {
    for (const std::string& secret : {credentials.accessToken, *credentials.refreshToken,
                                      renewed->accessToken, *renewed->refreshToken}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
  EXPECT_EQ(linesStartingWith("request"), 2u);  // the refused refresh sent none
  EXPECT_EQ(linesStartingWith("oauth_refresh_succeeded"), 1u);
}

TEST(APIClientErrorMessage, FollowsTheBodyRules) {
  // 2047 single bytes and then a two-byte character: cutting at 2048 would split it, so the
  // fallback is expected instead.
  std::string split(2047, 'a');
  split += "\xc3\xa9";  // byte 2048 falls inside the character
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"error":{"message":"m"}})", "m"},
      {R"({"error":{"message":")" + std::string(3000, 'z') + "\"}}", std::string(2048, 'z')},
      {R"({"error":"code"})", R"({"error":"code"})"},
      {R"({"error":{"message":7}})", R"({"error":{"message":7}})"},
      {"", ""},
      {split, "fallback"},
      {"\xff", "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // errorMessage gives a string error.message cut to 2048 bytes, otherwise the whole body; an
    // empty body stays empty, and text whose cut would not be valid UTF-8 gives the fallback.
    EXPECT_EQ(APIClient::errorMessage(c.body, "fallback"), c.expected);
  }
}

}  // namespace
}  // namespace varnel
