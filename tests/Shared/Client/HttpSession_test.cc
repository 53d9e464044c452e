#include "Shared/Client/HttpSession.h"

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/TransportError.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel {
namespace {

using testing_support::clientErrorOf;
using testing_support::ClientFixture;

class HttpSessionTest : public ClientFixture {};

TEST_F(HttpSessionTest, SequentialRequestsReuseOneConnection) {
  signIn();
  auto client = makeClient();
  for (int i = 0; i < 5; ++i) client->send("/api/echo", "GET");
  std::set<int> ports;
  // Five sequential requests all arriving from one remote port shows the client kept a single
  // connection.
  for (const auto& request : service_.requests()) ports.insert(request.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpSessionTest, ConcurrentTransfersPerHostStayWithinTheLimit) {
  signIn();
  SessionConfiguration configuration;
  configuration.extraCAFile = service_.caFile();
  configuration.maxConnectionsPerHost = 2;
  APIClient client(service_.baseURL(), store_, std::make_shared<HttpSession>(configuration),
                   patientTimeouts());
  // Every echo is held for 200 ms so the six requests overlap; only then does a peak of two show
  // the cap at work.
  service_.faults().stallNext(6, std::chrono::milliseconds(200), "/api/echo");
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      try {
        client.send("/api/echo", "GET");
        ++succeeded;
      } catch (...) {
      }
    });
  }
  for (auto& t : threads) t.join();
  // All six succeed, so requests beyond the cap wait for a free connection instead of failing.
  EXPECT_EQ(succeeded.load(), 6);
  EXPECT_EQ(service_.requestCount("/api/echo"), 6u);
  EXPECT_LE(service_.peakRequestsInFlight(), 2);
}

TEST_F(HttpSessionTest, RedirectsAreNotFollowed) {
  signIn();
  // Only the next echo is answered with a redirect to /api/empty.
  service_.faults().redirectNext(1, service_.baseURL() + "/api/empty", "/api/echo");
  auto error = clientErrorOf([&] { makeClient()->send("/api/echo", "GET"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StorageClientError::Kind::server);
  EXPECT_EQ(error->status(), 302);
  // A single recorded request means the redirect target was never fetched; the 302 surfaces as a
  // server error carrying its status.
  EXPECT_EQ(service_.requestCount(), 1u);
}

// A body read while it is sent arrives whole and in order, however the
// reader cuts it; what the reader throws ends the transfer and comes out
// unchanged.
TEST_F(HttpSessionTest, ABodyReadWhileItIsSentArrivesWholeAndAReadersErrorEndsTheTransfer) {
  const std::string token = signIn().accessToken;
  // Letters cycle with the index over an odd length, so a dropped, repeated or misplaced chunk
  // changes the echoed body.
  std::string bytes(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::size_t mostPerRead;  // 0: whatever is asked
    std::int64_t failAt;      // -1: never
  } cases[] = {
      {"whole reads", 0, -1},
      {"one byte at a time near the start", 1, -1},
      {"a reader that fails midway", 0, 100 * 1024},
  };
  std::shared_ptr<HttpSession> session = makeSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = service_.baseURL() + "/api/echo";
    request.method = "PUT";
    request.headers = {{"Authorization", "Bearer " + token}};
    request.idleTimeout = std::chrono::seconds(30);
    request.bodySource = HttpRequest::BodySource{
        static_cast<std::int64_t>(bytes.size()),
        [&](char* into, std::size_t length, std::int64_t offset) -> std::size_t {
          // Throws as soon as a read would reach past failAt, that is partway through the 300 KiB
          // body.
          if (c.failAt >= 0 && offset + static_cast<std::int64_t>(length) > c.failAt) {
            throw std::runtime_error("the file went away");
          }
          // Inside the first 4096 bytes each read is clamped to mostPerRead, so the session must
          // cope with reads shorter than it asked for; the reader returns the count it copied.
          if (c.mostPerRead > 0 && offset < 4096) length = std::min(length, c.mostPerRead);
          std::memcpy(into, bytes.data() + offset, length);
          return length;
        }};
    // In the failing case perform must rethrow the reader's own runtime_error with its message
    // intact.
    if (c.failAt >= 0) {
      try {
        session->perform(request);
        ADD_FAILURE() << "the transfer went through";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the file went away");
      }
      continue;
    }
    const HttpResponse reply = session->perform(request);
    ASSERT_EQ(reply.status, 200);
    const nlohmann::json echoed = nlohmann::json::parse(reply.body);
    EXPECT_EQ(echoed.at("method"), "PUT");
    // Comparing with == reports only true or false, not two long strings.
    EXPECT_TRUE(echoed.at("body").get<std::string>() == bytes);
  }
}

// Every connection verifies against a store shared by the process, one per
// extra CA file: a session trusts exactly the CA it names, beside the system.
TEST_F(HttpSessionTest, EachSessionTrustsTheCAItNamesAndNoOther) {
  service::LocalService other;
  other.start();
  // Returns the HTTP status, or the transport code when the connection fails, so both kinds of
  // outcome fit one expected column; 401 means TLS succeeded and the unauthenticated request
  // reached the service.
  auto statusOf = [](const std::optional<std::filesystem::path>& ca, const std::string& base) {
    SessionConfiguration configuration;
    configuration.extraCAFile = ca;
    HttpSession session(configuration);
    HttpRequest request;
    request.url = base + "/api/empty";
    request.idleTimeout = std::chrono::seconds(10);
    try {
      return static_cast<int>(session.perform(request).status);
    } catch (const TransportError& e) {
      return static_cast<int>(e.transportCode());
    }
  };
  const int untrusted = TransportError::serverCertificateUntrusted;
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> ca;
    const std::string& base;
    int expected;
  } cases[] = {
      {"own CA", service_.caFile(), service_.baseURL(), 401},
      {"system store alone", std::nullopt, service_.baseURL(), untrusted},
      {"another stand-in's CA", other.caFile(), service_.baseURL(), untrusted},
      {"that stand-in with its CA", other.caFile(), other.baseURL(), 401},
      {"unreadable CA file", service_.caFile().string() + ".missing", service_.baseURL(),
       untrusted},
  };
  for (int round = 0; round < 2; ++round) {  // the second round uses the shared stores
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(statusOf(c.ca, c.base), c.expected);
    }
  }
}

}  // namespace
}  // namespace varnel
