#include <chrono>
#include <limits>
#include <thread>

#include "Shared/Client/APIClient.h"
#include "Shared/Client/HttpSession.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/CancellationError.h"
#include "tests/Shared/Client/ClientFixture.h"

namespace varnel {
namespace {

using service::RangeMisbehaviour;
using testing_support::clientErrorOf;
using testing_support::ClientFixture;
using Kind = StorageClientError::Kind;

// Content whose every byte tells its offset, so a misplaced byte shows.
std::string patterned(std::size_t size) {
  // Example: i = 300 gives 2100 + 1 = 2101, and 2101 & 0xff = 53.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

class RangeReadTest : public ClientFixture {
 protected:
  void SetUp() override {
    // The base SetUp starts the service and the credential store, and signIn and makeClient both
    // need them.
    ClientFixture::SetUp();
    signIn();
    content_ = patterned(100000);
    service_.model().putContentVersion("ver_1", content_);
    client_ = makeClient();
    Json reply =
        Json::parse(client_->send("/api/organizations/org_1/storage/versions/ver_1/"
                                  "read-url?driveId=drv_1&disposition=attachment",
                                  "GET"));
    // Every test reads from this signed URL, fetched once through the authenticated API.
    url_ = reply["read"]["url"];
  }

  std::string content_;
  std::unique_ptr<APIClient> client_;
  std::string url_;
};

TEST_F(RangeReadTest, ReadsExactlyTheRequestedBytes) {
  // Covers a middle range, the first byte and the last byte of the 100000-byte content.
  EXPECT_EQ(client_->readRange(url_, 1000, 4096), content_.substr(1000, 4096));
  EXPECT_EQ(client_->readRange(url_, 0, 1), content_.substr(0, 1));
  EXPECT_EQ(client_->readRange(url_, 99999, 1), content_.substr(99999, 1));
  // Each successful read logs exactly one range_read line.
  EXPECT_EQ(linesStartingWith("range_read"), 3u);
  // Only the range header goes to a signed URL.
  for (const auto& request : service_.requests()) {
    // Only targets under /content/ are signed-URL reads; the read-url call in SetUp carries
    // authorization and is skipped.
    if (request.target.rfind("/content/", 0) != 0) continue;
    EXPECT_EQ(request.headers.count("Authorization"), 0u);
    EXPECT_EQ(request.headers.count("User-Agent"), 0u);
    EXPECT_EQ(request.headers.count("Range"), 1u);
  }
}

// The stand-in's generated versions (its large benchmark file) serve the
// same bytes as the stored copy of them, ranges and whole.
TEST_F(RangeReadTest, AGeneratedVersionServesTheBytesItSpellsOut) {
  // 3 × 65536 + 17 = 196625 bytes. The ranges are the whole file, 70000 bytes starting just before
  // the 65536 mark, and the single last byte.
  constexpr std::int64_t kSize = 3 * 65536 + 17;
  service_.model().putGeneratedContentVersion("ver_generated", kSize);
  const std::string expected = *service_.model().contentVersion("ver_generated");
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kSize));
  // A spot check that ties the stored copy to the generator byte for byte.
  EXPECT_EQ(expected[4097], service::ServiceModel::generatedByte(4097));
  Json reply =
      Json::parse(client_->send("/api/organizations/org_1/storage/versions/ver_generated/"
                                "read-url?driveId=drv_1&disposition=attachment",
                                "GET"));
  const std::string url = reply["read"]["url"];
  for (auto [offset, length] :
       {std::pair<std::int64_t, std::int64_t>{0, kSize}, {65530, 70000}, {kSize - 1, 1}}) {
    SCOPED_TRACE(offset);
    APIClient::RangeRead read = client_->readRangeOfContent(url, offset, length);
    EXPECT_EQ(read.bytes,
              expected.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    // Every read, whole or partial, reports the full size of the version.
    EXPECT_EQ(read.contentSize, kSize);
  }
}

// The block cache judges a block file against the size the reply tells.
// An empty version, however the stand-in holds it, is answered at once:
// a whole GET with an empty body, a ranged one with 416.
TEST_F(RangeReadTest, AnEmptyVersionIsAnsweredAtOnceHoweverItIsHeld) {
  service_.model().putContentVersion("ver_empty_spelled", "");
  service_.model().putGeneratedContentVersion("ver_empty_generated", 0);
  // Three ways of holding an empty version: spelled out, generated with size 0, and stored as
  // empty content.
  service_.model().putStoredContentVersion("ver_empty_stored",
                                           std::make_shared<const service::StoredContent>());
  std::shared_ptr<HttpSession> session = makeSession();
  for (const char* version : {"ver_empty_spelled", "ver_empty_generated", "ver_empty_stored"}) {
    SCOPED_TRACE(version);
    Date expires;
    const std::string url =
        service_.baseURL() + service_.model().signedContentPath(version, &expires);
    HttpRequest whole;
    whole.url = url;
    whole.idleTimeout = std::chrono::seconds(10);
    const HttpResponse answered = session->perform(whole);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "");
    HttpRequest ranged = whole;
    ranged.headers = {{"Range", "bytes=0-99"}};
    // A byte range of an empty resource cannot be satisfied, hence 416 instead of an empty 206.
    EXPECT_EQ(session->perform(ranged).status, 416);
  }
}

TEST_F(RangeReadTest, TellsTheContentSizeWhenTheReplyDoes) {
  APIClient::RangeRead part = client_->readRangeOfContent(url_, 1000, 10);
  EXPECT_EQ(part.bytes, content_.substr(1000, 10));
  // The size comes from the total in Content-Range; a read of the whole content reports it too.
  EXPECT_EQ(part.contentSize, std::optional<std::int64_t>(100000));
  EXPECT_EQ(client_->readRangeOfContent(url_, 0, 100000).contentSize,
            std::optional<std::int64_t>(100000));
  service_.faults().setRangeMisbehaviour(RangeMisbehaviour::totalUnknown);
  part = client_->readRangeOfContent(url_, 1000, 10);
  EXPECT_EQ(part.bytes, content_.substr(1000, 10));
  // With a "*" total the bytes are still accepted, but no size is reported.
  EXPECT_EQ(part.contentSize, std::nullopt);
}

TEST_F(RangeReadTest, RefusesBadArgumentsBeforeAnyRequest) {
  // Clears the read-url request from SetUp so the count below sees only what these reads send.
  service_.clearRequests();
  const auto maximum = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string url;
    std::int64_t offset;
    std::int64_t length;
  } cases[] = {
      {url_, -1, 10},
      {url_, 0, 0},
      {"http://127.0.0.1:1/content/x", 0, 10},
      {"ftp://127.0.0.1/content/x", 0, 10},
      {"https:///content/x", 0, 10},
      {"https://user@127.0.0.1/content/x", 0, 10},
      {"https://user:pw@127.0.0.1/content/x", 0, 10},
      {"https://:pw@127.0.0.1/content/x", 0, 10},
      {url_, maximum - 5, 10},
      {"not a url", 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
    auto error = clientErrorOf([&] { client_->readRange(c.url, c.offset, c.length); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidResponse);
  }
  // No request went out and no failure line was logged, so each argument was refused before
  // sending.
  EXPECT_EQ(service_.requestCount(), 0u);
  EXPECT_EQ(linesStartingWith("range_read_failed"), 0u);
  // The last byte may be the largest offset there is.
  auto error = clientErrorOf([&] { client_->readRange(url_, maximum - 9, 10); });
  // maximum − 9 plus ten bytes ends exactly at the int64 maximum, so the last byte computes
  // without overflow and the request goes out.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::server) << "sent, and refused by the server";
}

// Each case switches the service's range behaviour. Success cases must return the exact bytes and
// log no failure. Failure cases must throw the expected kind (and status, when set) and log
// exactly one failure line whose reason comes first. A 200 that ignores the range is accepted only
// when the offset is 0 and the length is the whole 100000 bytes.
TEST_F(RangeReadTest, EveryMisbehaviourIsRefusedOrAcceptedAsTheRulesSay) {
  struct Case {
    const char* name;
    RangeMisbehaviour misbehaviour;
    std::int64_t offset;
    std::int64_t length;
    std::optional<Kind> kind;  // nothing: success
    std::string reason;
    int status = 0;
  } cases[] = {
      {"200 for offset 0, exact", RangeMisbehaviour::ignoreRange, 0, 100000, {}, ""},
      {"200 for a later offset", RangeMisbehaviour::ignoreRange, 10, 100, Kind::server, "status",
       200},
      {"200 for offset 0, longer resource", RangeMisbehaviour::ignoreRange, 0, 100,
       Kind::invalidResponse, "content_length"},
      {"200 without Content-Length", RangeMisbehaviour::ignoreRangeNoLength, 0, 100000,
       Kind::invalidResponse, "missing_content_length"},
      {"206 with total *", RangeMisbehaviour::totalUnknown, 500, 100, {}, ""},
      {"206 with total equal to the last byte", RangeMisbehaviour::totalEqualsLast, 500, 100,
       Kind::invalidResponse, "content_range"},
      {"206 with a different first byte", RangeMisbehaviour::wrongFirstByte, 500, 100,
       Kind::invalidResponse, "content_range"},
      {"206 without Content-Range", RangeMisbehaviour::missingContentRange, 500, 100,
       Kind::invalidResponse, "content_range"},
      {"206 without Content-Length, exact", RangeMisbehaviour::noContentLength, 500, 100, {}, ""},
      {"206 with a long body", RangeMisbehaviour::longBody, 500, 100, Kind::invalidResponse,
       "body_length"},
      {"206 with a short body", RangeMisbehaviour::shortBody, 500, 100, Kind::invalidResponse,
       "body_length"},
      {"206 with a wrong Content-Length", RangeMisbehaviour::wrongContentLength, 500, 100,
       Kind::invalidResponse, "content_length"},
      {"404 with a large body", RangeMisbehaviour::largeErrorBody, 500, 100, Kind::server, "status",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.faults().setRangeMisbehaviour(c.misbehaviour);
    const std::size_t failedBefore = linesStartingWith("range_read_failed");
    if (!c.kind) {
      EXPECT_EQ(
          client_->readRange(url_, c.offset, c.length),
          content_.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
      EXPECT_EQ(linesStartingWith("range_read_failed"), failedBefore);
      continue;
    }
    auto error = clientErrorOf([&] { client_->readRange(url_, c.offset, c.length); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), *c.kind);
    if (c.status) {
      EXPECT_EQ(error->status(), c.status);
    }
    std::vector<std::string> lines = logLines();
    bool found = false;
    for (const std::string& line : lines) {
      // The space after the reason stops one reason from matching as the prefix of a longer one.
      if (line.rfind("range_read_failed reason=" + c.reason + " ", 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << "reason " << c.reason;
    EXPECT_EQ(linesStartingWith("range_read_failed"), failedBefore + 1);
  }
}

TEST_F(RangeReadTest, LongBodyIsCutAtTheLimitAndLargeErrorBodyAt2048Bytes) {
  service_.faults().setRangeMisbehaviour(RangeMisbehaviour::longBody);
  clientErrorOf([&] { client_->readRange(url_, 0, 100); });
  bool overflowed = false;
  for (const std::string& line : logLines()) {
    if (line.find("reason=body_length") != std::string::npos &&
        line.find("overflowed=true") != std::string::npos) {
      overflowed = true;
    }
  }
  // A long body is flagged as overflowed, showing reading stopped once the body passed the
  // expected length.
  EXPECT_TRUE(overflowed);

  service_.faults().setRangeMisbehaviour(RangeMisbehaviour::largeErrorBody);
  auto error = clientErrorOf([&] { client_->readRange(url_, 0, 100); });
  ASSERT_TRUE(error);
  // The 404 body becomes the error message, kept to its first 2048 bytes.
  EXPECT_EQ(error->message(), std::string(2048, 'n'));
}

TEST_F(RangeReadTest, ExpiredOrTamperedURLIsTheStoragesStatus) {
  std::string tampered = url_;
  // Changing the last character between '0' and '1' always alters the signed URL, which storage
  // then refuses with 403.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto error = clientErrorOf([&] { client_->readRange(tampered, 0, 10); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::server);
  EXPECT_EQ(error->status(), 403);
}

TEST_F(RangeReadTest, TransportFailuresAreClassified) {
  // The stall hits only /content/, so the read-url fetched in SetUp is unaffected; it lasts 60
  // seconds against a 1-second timeout.
  service_.faults().stallNext(1, kStallPastTheTimeout, "/content/");
  auto client = makeClient(stallTimeouts());
  auto error = clientErrorOf([&] { client->readRange(url_, 0, 10); });
  ASSERT_TRUE(error);
  // A timeout is reported as interrupted, with a transport failure line.
  EXPECT_EQ(error->kind(), Kind::interrupted);
  EXPECT_EQ(linesStartingWith("range_read_failed reason=transport"), 1u);
}

TEST_F(RangeReadTest, ASlowTransferThatKeepsMovingOutlastsTheIdleTimeout) {
  APIClientOptions options = stallTimeouts();
  options.rangeReadTimeout = std::chrono::seconds(3);
  auto client = makeClient(options);
  // Connected beforehand where the connection is kept, so the read below is
  // timed on its transfer rather than on a TLS handshake under load.
  EXPECT_EQ(client->readRange(url_, 0, 10), content_.substr(0, 10));

  // Eleven gaps of a tenth of the timeout: longer than the timeout in all,
  // while a gap would have to stretch tenfold before the client saw it idle.
  service_.faults().setTrickleGap(
      std::chrono::duration_cast<std::chrono::milliseconds>(options.rangeReadTimeout) / 10);
  // With a 3-second timeout each gap is 300 ms.
  service_.faults().setRangeMisbehaviour(RangeMisbehaviour::trickle);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->readRange(url_, 100, 60000), content_.substr(100, 60000));
  // The read took longer than the timeout in total yet succeeded, so the timeout limits idle gaps,
  // not whole transfers.
  EXPECT_GT(std::chrono::steady_clock::now() - start, options.rangeReadTimeout);
}

// A few bytes every 200 ms: never idle, yet below the lowest rate, so the
// read fails as an idle one would, after about its timeout. The watchdog
// only ends a read that would otherwise run for hours.
TEST_F(RangeReadTest, ATransferBelowTheLowestRateFailsLikeAnIdleOne) {
  service_.faults().setRangeMisbehaviour(RangeMisbehaviour::crawl);
  APIClientOptions options = stallTimeouts();
  options.rangeReadTimeout = std::chrono::seconds(2);
  auto client = makeClient(options);
  std::stop_source watchdog;
  // A watchdog that cancels the read only if it is still running after 60 seconds.
  std::jthread timer([&](std::stop_token done) {
    Mutex mu;
    CondVar never;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MutexLock lock(mu);
    // Rechecks both the stop request and the deadline after every wakeup, since no one ever
    // signals the condition.
    while (!done.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      never.waitUntil(mu, deadline, done);
    }
    // When the read finishes first, the jthread's destructor requests stop, and the watchdog exits
    // without cancelling.
    if (!done.stop_requested()) watchdog.request_stop();
  });
  auto error = clientErrorOf([&] { client->readRange(url_, 0, 4096, watchdog.get_token()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StorageClientError::Kind::interrupted);
  // An unset watchdog means the client's own rate rule ended the read, well within 60 seconds.
  EXPECT_FALSE(watchdog.stop_requested());
}

TEST_F(RangeReadTest, CancelledReadFailsWithCancellationAndNoFailureLine) {
  // Stalled past the client's own timeout: only the cancellation ends the read.
  service_.faults().stallNext(1, 2 * kPatientTimeout, "/content/");
  std::stop_source stop;
  std::thread canceller([&] {
    // Waits until the service has seen the content request, so the stop arrives during the
    // transfer rather than before it.
    while (service_.requestCount("/content/") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
  });
  auto client = makeClient();
  EXPECT_THROW(client->readRange(url_, 0, 10, stop.get_token()), CancellationError);
  canceller.join();
  // Cancellation is not logged as a read failure.
  EXPECT_EQ(linesStartingWith("range_read_failed"), 0u);

  std::stop_source already;
  already.request_stop();
  // A token stopped before the call also ends the read with CancellationError.
  EXPECT_THROW(client->readRange(url_, 0, 10, already.get_token()), CancellationError);
}

}  // namespace
}  // namespace varnel
