/*
 * Exercises how the block cache gets and reuses signed read URLs from the fixture's service. A URL
 * refused with 401 or 403 is replaced once, one refused for its scheme is dropped, one with 60 s
 * or less left is used once but not kept, and a failed lookup is not remembered. service_.faults()
 * answers the next N requests on matching paths with a chosen status and body, while urlRequests
 * and rangeRequests count lookups and content reads. The last tests call fetchReadURL with a
 * transport that returns one fixed body.
 */
#include <atomic>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "tests/Varnel_Extension/BlockCache/BlockCacheFixture.h"

namespace varnel {
namespace {

using testing_support::BlockCacheFixture;
using testing_support::clientErrorOf;
using testing_support::kMiB;

class SignedReadURLTest : public BlockCacheFixture {};

TEST_F(SignedReadURLTest, RefusedURLIsReplacedOnceAndASecondRefusalFailsTheBlock) {
  struct Case {
    const char* name;
    int status;
    int refusals;
    bool succeeds;
    std::size_t urlRequests;
    std::size_t rangeRequests;
  };
  // A 401 or 403 costs one extra lookup and one extra range read. A second refusal fails the block
  // with that status after two of each, while a 500 fails at once with no new lookup.
  const Case cases[] = {
      {"one 403", 403, 1, true, 2, 2},
      {"two 403", 403, 2, false, 2, 2},
      {"one 401", 401, 1, true, 2, 2},
      {"two 401", 401, 2, false, 2, 2},
      {"another status fails at once", 500, 1, false, 1, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new version per case keeps one case's cached blocks and URL from serving the next.
    const std::string version = "ver_refused_" + std::to_string(n++);
    const std::string content = putVersion(version, kMiB, static_cast<unsigned>(n));
    service_.clearRequests();
    service_.faults().failNext(c.refusals, c.status, "denied", "/content/");
    if (c.succeeds) {
      EXPECT_EQ(cache_->read(version, kMiB, 0, kMiB, true), content);
    } else {
      std::optional<StorageClientError> error =
          clientErrorOf([&] { cache_->read(version, kMiB, 0, kMiB, true); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), StorageClientError::Kind::server);
      EXPECT_EQ(error->status(), c.status);
      // Exactly one fill failure is counted, under "server_" followed by the status.
      EXPECT_EQ(fillFailures("server_" + std::to_string(c.status)), 1u);
    }
    EXPECT_EQ(urlRequests(), c.urlRequests);
    EXPECT_EQ(rangeRequests(), c.rangeRequests);
    expectQuiet();
    service_.faults().reset();
  }
}

// A URL the client refuses for its scheme is never kept: it is dropped and a
// fresh one asked for at once, and a read that failed on two such URLs does
// not leave the next read failing with them.
TEST_F(SignedReadURLTest, URLRefusedForItsSchemeIsDroppedAndAskedForAgain) {
  // The expiry is an hour ahead, so only the scheme can make these URLs unusable.
  const std::string expires = Date::now().adding(3600).iso8601();
  auto replyWith = [&](const std::string& url) {
    return "{\"read\":{\"url\":\"" + url + "\",\"expiresAt\":\"" + expires + "\"}}";
  };
  struct Case {
    const char* name;
    std::string url;
    int replies;
    bool firstReadSucceeds;
  } cases[] = {
      {"one http URL", "http://127.0.0.1:1/content/x", 1, true},
      {"one file URL", "file:///etc/passwd", 1, true},
      {"two http URLs", "http://127.0.0.1:1/content/x", 2, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "ver_scheme_" + std::to_string(n++);
    const std::string content = putVersion(version, 2 * kMiB, static_cast<unsigned>(n));
    service_.clearRequests();
    // Replaces the next one or two lookup replies with a 200 carrying the bad URL; later lookups
    // get good URLs.
    service_.faults().failNext(c.replies, 200, replyWith(c.url), "/api/organizations/");
    if (c.firstReadSucceeds) {
      EXPECT_EQ(cache_->read(version, 2 * kMiB, 0, 1, true), content.substr(0, 1));
    } else {
      std::optional<StorageClientError> error =
          clientErrorOf([&] { cache_->read(version, 2 * kMiB, 0, 1, true); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), StorageClientError::Kind::invalidResponse);
    }
    // Two lookups either way: the bad URL and its replacement.
    EXPECT_EQ(urlRequests(), 2u);
    // The next read of another block is served, by a good URL.
    EXPECT_EQ(cache_->read(version, 2 * kMiB, kMiB, 1, true), content.substr(kMiB, 1));
    // After a failure the second bad URL was not kept, so the next block needs a third lookup;
    // after a success the good replacement is reused.
    EXPECT_EQ(urlRequests(), c.firstReadSucceeds ? 2u : 3u);
    service_.faults().reset();
  }
}

TEST_F(SignedReadURLTest, ExpiredURLIsReplacedOnceThenTheBlockFails) {
  // Background reads: a viewer's read-ahead would bring blocks (and URL
  // lookups) of its own.
  putVersion("ver_expired", 2 * kMiB);
  // The stand-in signs URLs that have already expired and refuses them.
  service_.model().setReadURLLifetime(std::chrono::seconds(-5));
  // Every URL is already expired, so the first one is refused with 403, replaced once, and the
  // refusal of the replacement fails the read, giving two lookups and two range reads.
  std::optional<StorageClientError> error =
      clientErrorOf([&] { cache_->read("ver_expired", 2 * kMiB, 0, 10, false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), 403);
  EXPECT_EQ(urlRequests(), 2u);
  EXPECT_EQ(rangeRequests(), 2u);

  // A URL with 60 s or less left is used once and then replaced.
  service_.model().setReadURLLifetime(std::chrono::seconds(30));
  // With 30 s left, each block uses a URL once and then drops it, so the lookup count goes from 2
  // to 3 to 4.
  EXPECT_EQ(cache_->read("ver_expired", 2 * kMiB, 0, 10, false).size(), 10u);
  EXPECT_EQ(urlRequests(), 3u);
  EXPECT_EQ(cache_->read("ver_expired", 2 * kMiB, kMiB, 10, false).size(), 10u);
  EXPECT_EQ(urlRequests(), 4u);
  expectQuiet();
}

TEST_F(SignedReadURLTest, KnownURLIsReusedOnlyWithMoreThanSixtySecondsLeft) {
  // Background reads: a viewer's read-ahead would bring blocks (and URL
  // lookups) of its own.
  putVersion("ver_clock", 4 * kMiB);
  // Drives the cache's wall clock, so the test can place now relative to the expiry of the last
  // URL fetched.
  std::atomic<double> clock{Date::now().secondsSince1970()};
  std::atomic<double> lastExpiry{0};
  BlockCache::Clocks clocks;
  clocks.wallClock = [&] { return Date::fromSecondsSince1970(clock.load()); };
  auto cache = makeCache(
      "drv_1",
      [&](const std::string& versionId, const std::optional<std::string>&) {
        SignedReadURL url = BlockCache::fetchReadURL(*api_, "org_1", "drv_1", versionId);
        lastExpiry = url.expiresAt.secondsSince1970();
        return url;
      },
      clocks);

  EXPECT_EQ(cache->read("ver_clock", 4 * kMiB, 0, 1, false).size(), 1u);
  EXPECT_EQ(urlRequests(), 1u);
  // 61 s before expiry is more than 60 s left, so the known URL is reused with no lookup.
  clock = lastExpiry - 61;
  EXPECT_EQ(cache->read("ver_clock", 4 * kMiB, kMiB, 1, false).size(), 1u);
  EXPECT_EQ(urlRequests(), 1u);
  // Exactly 60 s left no longer qualifies, so this read asks for a new URL.
  clock = lastExpiry - 60;
  EXPECT_EQ(cache->read("ver_clock", 4 * kMiB, 2 * kMiB, 1, false).size(), 1u);
  EXPECT_EQ(urlRequests(), 2u);
  // The reads may leave downloads running; the test waits until none are in flight.
  EXPECT_TRUE(testing_support::eventually([&] { return cache->downloadsInFlight() == 0; }));
}

// Both blocks are refused with the same URL. The second to handle the refusal finds it already
// replaced and reuses the new URL, so there are two lookups in all and four range reads, which is
// two refused plus one retry per block.
TEST_F(SignedReadURLTest, RefusalSeenLateKeepsTheURLThatReplacedItMeanwhile) {
  const std::string content = putVersion("ver_twice", 2 * kMiB);
  // Each lookup gives a URL of its own (the stand-in's may repeat within a
  // second).
  std::atomic<int> lookups{0};
  auto cache =
      makeCache("drv_1", [&](const std::string& versionId, const std::optional<std::string>&) {
        SignedReadURL url = BlockCache::fetchReadURL(*api_, "org_1", "drv_1", versionId);
        // A per-lookup counter makes each URL distinct, so reusing a URL can be told apart from a
        // fresh lookup.
        url.url += "&lookup=" + std::to_string(++lookups);
        return url;
      });
  // Both blocks are refused with the first URL before either deals with it.
  std::atomic<int> refused{0};
  SyncPoint::instance().setCallback("BlockCache::SignatureRefused", [&] {
    ++refused;
    // Holds each refusing download here until both have reached this point.
    testing_support::eventually([&] { return refused.load() >= 2; });
  });
  service_.faults().failNext(2, 403, "denied", "/content/");
  EXPECT_EQ(cache->read("ver_twice", 2 * kMiB, 0, 2 * kMiB, true), content);
  // Removes the callback so it cannot fire in later tests.
  SyncPoint::instance().clearAll();
  // Whichever came second found the first URL already replaced and reused
  // the new one.
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(rangeRequests(), 4u);
  EXPECT_TRUE(testing_support::eventually([&] { return cache->downloadsInFlight() == 0; }));
}

// A 500 on the lookup fails the read before any range request, and the next read looks up again
// instead of reusing the failure.
TEST_F(SignedReadURLTest, FailedLookupIsNotRemembered) {
  const std::string content = putVersion("ver_lookup", kMiB);
  service_.faults().failNext(1, 500, "", "/api/organizations/");
  std::optional<StorageClientError> error =
      clientErrorOf([&] { cache_->read("ver_lookup", kMiB, 0, kMiB, true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "server_500");
  EXPECT_EQ(rangeRequests(), 0u);
  EXPECT_EQ(cache_->read("ver_lookup", kMiB, 0, kMiB, true), content);
  EXPECT_EQ(urlRequests(), 2u);
  expectQuiet();
}

// Answers every request with one body and keeps the paths asked for.
class CannedTransport : public StorageTransport {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  // Checks that every request is a GET without a body, records its path and returns the same fixed
  // body.
  std::string send(std::string_view path, std::string_view method, std::optional<std::string> body,
                   std::stop_token) override {
    EXPECT_EQ(method, "GET");
    EXPECT_FALSE(body);
    paths.emplace_back(path);
    return body_;
  }
  std::vector<std::string> paths;

 private:
  std::string body_;
};

// Identifiers are percent-encoded: '/' becomes %2F and '?', '&' and '=' become %3F, %26 and %3D,
// while '.' is left as it is. So "org/.." becomes "org%2F..", and no identifier can add path
// segments or query parameters.
TEST(FetchReadURLTest, AsksForTheVersionsURLWithEncodedIdentifiers) {
  CannedTransport transport(
      R"({"read":{"url":"https://storage.example/v?sig=1","expiresAt":"2025-01-31T12:00:00Z"},"other":1})");
  SignedReadURL url = BlockCache::fetchReadURL(transport, "org_1", "drv_1", "ver_1");
  EXPECT_EQ(url.url, "https://storage.example/v?sig=1");
  EXPECT_EQ(url.expiresAt, *Date::parseISO8601("2025-01-31T12:00:00Z"));
  BlockCache::fetchReadURL(transport, "org/..", "d&x=1", "../v?x");
  ASSERT_EQ(transport.paths.size(), 2u);
  EXPECT_EQ(transport.paths[0],
            "/api/organizations/org_1/storage/versions/ver_1/read-url?driveId=drv_1&disposition="
            "attachment");
  EXPECT_EQ(transport.paths[1],
            "/api/organizations/org%2F../storage/versions/..%2Fv%3Fx/read-url?driveId=d%26x%3D1&"
            "disposition=attachment");
}

TEST(FetchReadURLTest, RepliesWithoutAUsableURLAreRefused) {
  struct Case {
    const char* name;
    const char* body;
    enum { accepted, invalidResponse, decoding } outcome;
  };
  // A missing, null, empty or unparsable url raises StorageClientError of kind invalidResponse. A
  // missing read object, a missing or unparsable expiresAt, or a body that is not JSON raises
  // DecodingError.
  const Case cases[] = {
      {"http URL (the range read refuses it)",
       R"({"read":{"url":"http://storage.example/v","expiresAt":"2025-01-31T12:00:00Z"}})",
       Case::accepted},
      {"url absent", R"({"read":{"expiresAt":"2025-01-31T12:00:00Z"}})", Case::invalidResponse},
      {"url null", R"({"read":{"url":null,"expiresAt":"2025-01-31T12:00:00Z"}})",
       Case::invalidResponse},
      {"url empty", R"({"read":{"url":"","expiresAt":"2025-01-31T12:00:00Z"}})",
       Case::invalidResponse},
      {"url not a URL", R"({"read":{"url":"not a url","expiresAt":"2025-01-31T12:00:00Z"}})",
       Case::invalidResponse},
      {"expiresAt absent", R"({"read":{"url":"https://s.example/v"}})", Case::decoding},
      {"expiresAt not a date", R"({"read":{"url":"https://s.example/v","expiresAt":"soon"}})",
       Case::decoding},
      {"read absent", R"({"url":"https://s.example/v"})", Case::decoding},
      {"not JSON", "<html>", Case::decoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedTransport transport(c.body);
    try {
      BlockCache::fetchReadURL(transport, "org_1", "drv_1", "ver_1");
      // Reached only when nothing was thrown, so a case expected to fail is reported here.
      EXPECT_EQ(c.outcome, Case::accepted);
    } catch (const StorageClientError& e) {
      EXPECT_EQ(c.outcome, Case::invalidResponse);
      EXPECT_EQ(e.kind(), StorageClientError::Kind::invalidResponse);
    } catch (const DecodingError&) {
      EXPECT_EQ(c.outcome, Case::decoding);
    }
  }
}

}  // namespace
}  // namespace varnel
