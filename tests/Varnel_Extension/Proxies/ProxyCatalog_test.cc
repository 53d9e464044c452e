// The proxy catalog against the stand-in over HTTPS: the status exchange in
// chunks of 100, shared exchanges, listings that wait only for versions
// never asked about, signed URLs by manifest, and the polling backoff, on a
// clock the test moves.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "tests/Varnel_Extension/Proxies/ProxyCatalogFixture.h"

namespace varnel::proxies_test {
namespace {

using std::chrono::seconds;

std::vector<std::string> versions(int count, const std::string& prefix = "ver_") {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

std::string readyState(ReplicaStore& store, const std::string& versionId) {
  std::string status;
  ReplicaStoreTestAccess(store).forEachRow(
      "SELECT status FROM proxy WHERE version_id = ?", {ReplicaBinding::text(versionId)},
      [&](const SQLiteStatement& row) { status = row.text(0); });
  return status;
}

TEST_F(ProxyCatalogFixture, AnExchangeAsksInChunksOfAHundredAndRecordsTheStates) {
  ProxyCatalog& catalog = makeCatalog();
  const std::vector<std::string> ids = versions(250);
  scriptVersion(ids[0]);
  scriptVersion(ids[120], 1);
  service_.model().proxies().script(
      ids[249], {0, 0, service::ProxyCatalogModel::Outcome::failed, "bad_codec", {}, 0});
  catalog.requestStatuses(ids);

  // Three requests in list order, the organization encoded in the path.
  std::vector<std::size_t> sizes;
  for (const service::RecordedRequest& request : service_.requests()) {
    if (request.target != kProxiesPath) continue;
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["driveId"], kDrive);
    sizes.push_back(body["fileVersionIds"].size());
    EXPECT_EQ(body["fileVersionIds"][0], ids[100 * (sizes.size() - 1)]);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  const std::vector<std::string> lines = logLinesOf("proxy_read");
  ASSERT_EQ(lines.size(), 1u);
  for (const char* field : {"versions=250", "ready=1", "queued=1", "processing=0", "failed=1"}) {
    EXPECT_NE(lines[0].find(field), std::string::npos) << field << " in " << lines[0];
  }

  ASSERT_TRUE(catalog.readyProxy(ids[0]));
  EXPECT_EQ(catalog.readyProxy(ids[0])->manifestId, "pxm_" + ids[0]);
  EXPECT_FALSE(catalog.readyProxy(ids[120]));
  EXPECT_FALSE(catalog.readyProxy(ids[5]));
  EXPECT_EQ(readyState(*store_, ids[0]), "ready");
  EXPECT_EQ(readyState(*store_, ids[120]), "queued");
  EXPECT_EQ(readyState(*store_, ids[249]), "failed");
  EXPECT_EQ(readyState(*store_, ids[5]), "");  // no proxy: no row
}

// The real client, with the stand-in told to fail the `failing`th request.
class FailingNthTransport final : public StorageTransport {
 public:
  FailingNthTransport(StorageTransport& inner, service::LocalService& service, int failing)
      : inner_(inner), service_(service), failing_(failing) {}
  std::string send(std::string_view path, std::string_view method, std::optional<std::string> body,
                   std::stop_token stop) override {
    if (++sent_ == failing_) service_.faults().failNext(1, 503);
    return inner_.send(path, method, std::move(body), std::move(stop));
  }

 private:
  StorageTransport& inner_;
  service::LocalService& service_;
  const int failing_;
  int sent_ = 0;
};

TEST_F(ProxyCatalogFixture, AFailedChunkStopsTheExchangeAndRecordsNothing) {
  const std::vector<std::string> ids = versions(250);
  for (const std::string& id : ids) scriptVersion(id);
  auto failing = std::make_shared<FailingNthTransport>(*client_, service_, 2);
  auto catalog = std::make_shared<ProxyCatalog>(failing, store_, kOrg, kDrive);
  EXPECT_THROW(catalog->requestStatuses(ids), StorageClientError);
  EXPECT_EQ(proxyRequests(), 2u) << "no third request";
  EXPECT_TRUE(catalog->readyProxy(ids[0])) << "the first chunk stays merged";
  EXPECT_FALSE(catalog->readyProxy(ids[100]));
  EXPECT_EQ(readyState(*store_, ids[0]), "") << "nothing of the call reaches the replica";
  EXPECT_EQ(logLines("proxy_read "), 0u);
}

TEST_F(ProxyCatalogFixture, AMalformedAnswerIsRejectedWhole) {
  ProxyCatalog& catalog = makeCatalog();
  scriptVersion("ver_a");
  scriptVersion("ver_b");
  // One entry of an unknown status spoils the whole answer.
  service_.faults().failNext(
      1, 200,
      R"({"proxies":[{"fileVersionId":"ver_a","status":"ready","proxyManifestId":"m",)"
      R"("byteSize":1,"url":"https://x/","expiresAt":"2100-01-01T00:00:00Z"},)"
      R"({"fileVersionId":"ver_b","status":"transcoding"}]})",
      kProxiesPath);
  EXPECT_FALSE(catalog.refresh({"ver_a", "ver_b"}));
  EXPECT_FALSE(catalog.readyProxy("ver_a"));
  EXPECT_FALSE(catalog.versionId("m"));
  const std::vector<std::string> failed = logLinesOf("proxy_read_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("reason=varnel::DecodingError"), std::string::npos) << failed[0];

  // An entry without a usable URL or expiry is kept, but not ready for
  // reading; one the request did not ask about is ignored.
  service_.faults().failNext(
      1, 200,
      R"({"proxies":[{"fileVersionId":"ver_a","status":"ready","proxyManifestId":"m",)"
      R"("byteSize":1,"url":"https://x/"},)"
      R"({"fileVersionId":"ver_b","status":"ready","proxyManifestId":"n","byteSize":1,)"
      R"("url":"","expiresAt":"2100-01-01T00:00:00Z"},)"
      R"({"fileVersionId":"ver_z","status":"ready","proxyManifestId":"z","byteSize":1,)"
      R"("url":"https://x/","expiresAt":"2100-01-01T00:00:00Z"}]})",
      kProxiesPath);
  EXPECT_TRUE(catalog.refresh({"ver_a", "ver_b"}));
  EXPECT_FALSE(catalog.readyProxy("ver_a"));
  EXPECT_FALSE(catalog.readyProxy("ver_b"));
  EXPECT_EQ(catalog.versionId("m"), "ver_a");
  EXPECT_FALSE(catalog.versionId("z"));
  EXPECT_EQ(readyState(*store_, "ver_z"), "");
}

TEST_F(ProxyCatalogFixture, ListingsWaitOnlyForVersionsNeverAskedAbout) {
  ProxyCatalog& catalog = makeCatalog();
  const std::vector<std::string> ids = versions(3);
  for (const std::string& id : ids) scriptVersion(id);

  catalog.refreshStatuses(std::nullopt, ids);
  EXPECT_EQ(proxyRequests(), 1u);
  EXPECT_TRUE(catalog.readyProxy(ids[2]));

  advance(seconds(29));
  catalog.refreshStatuses(std::nullopt, ids);
  EXPECT_EQ(proxyRequests(), 1u) << "answered less than 30 s ago";

  // 30 s on: the listing returns and the versions are asked about behind it.
  advance(seconds(1));
  catalog.refreshStatuses(std::nullopt, ids);
  // (A request is recorded as it arrives, before it is answered: wait for
  // the answers.)
  const auto answered = [&] {
    for (const std::string& id : ids) {
      if (service_.model().proxies().polls(id) < 2) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!answered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered());
  EXPECT_EQ(proxyRequests(), 2u) << "one background exchange for the three";
}

TEST_F(ProxyCatalogFixture, WhileTheServiceFailsListingsDoNotWaitOnEveryCall) {
  ProxyCatalog& catalog = makeCatalog();
  const std::vector<std::string> ids = versions(2);
  for (const std::string& id : ids) scriptVersion(id);
  service_.faults().failNext(1, 503);
  catalog.refreshStatuses(std::string("fld_1"), ids);
  EXPECT_EQ(proxyRequests(), 1u);
  EXPECT_EQ(logLines("proxy_read_failed"), 1u);
  EXPECT_NE(logLinesOf("proxy_read_failed")[0].find("versions=2"), std::string::npos);
  EXPECT_FALSE(catalog.readyProxy(ids[0]));

  // Within 30 s of the failure a listing shows what is known at once.
  advance(seconds(10));
  catalog.refreshStatuses(std::string("fld_1"), ids);
  EXPECT_EQ(proxyRequests(), 1u);

  // Then it asks again, in the background.
  advance(seconds(20));
  catalog.refreshStatuses(std::string("fld_1"), ids);
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!catalog.readyProxy(ids[1]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(catalog.readyProxy(ids[1]));
  EXPECT_EQ(proxyRequests(), 2u);
}

TEST_F(ProxyCatalogFixture, OverlappingListingsShareOneExchangePerVersion) {
  ProxyCatalog& catalog = makeCatalog();
  const std::vector<std::string> ids = versions(4);
  for (const std::string& id : ids) scriptVersion(id);
  // The first exchange is held until the second listing has joined it.
  service_.faults().stallNext(1, std::chrono::milliseconds(1500), kProxiesPath);
  std::thread first([&] { catalog.refreshStatuses(std::string("a"), {ids[0], ids[1], ids[2]}); });
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (proxyRequests() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  catalog.refreshStatuses(std::string("b"), {ids[1], ids[2], ids[3]});
  first.join();
  EXPECT_EQ(proxyRequests(), 2u);
  for (const std::string& id : ids) {
    EXPECT_EQ(service_.model().proxies().polls(id), 1) << id;
    EXPECT_TRUE(catalog.readyProxy(id)) << id;
  }
}

TEST_F(ProxyCatalogFixture, ReadURLsByManifest) {
  ProxyCatalog& catalog = makeCatalog();
  scriptVersion("ver_a");
  EXPECT_THROW(
      {
        try {
          catalog.readURL("pxm_ver_a", std::nullopt);
        } catch (const PosixError& e) {
          EXPECT_EQ(e.posixCode(), ESTALE);
          throw;
        }
      },
      PosixError);
  EXPECT_EQ(proxyRequests(), 0u) << "an unknown manifest asks nothing";

  catalog.refreshStatuses(std::nullopt, {"ver_a"});
  const SignedReadURL known = catalog.readURL("pxm_ver_a", std::nullopt);
  EXPECT_EQ(proxyRequests(), 1u) << "a URL valid for long enough is reused";
  EXPECT_EQ(known, *catalog.readyProxy("ver_a")->read);

  // The URL storage refused is replaced by a fresh one.
  catalog.readURL("pxm_ver_a", known.url);
  EXPECT_EQ(proxyRequests(), 2u);

  // A URL with 60 s or less left is replaced too. The URL refused here is
  // the one held now (the service's URLs differ from second to second).
  service_.model().proxies().setURLLifetime(seconds(60));
  const SignedReadURL held = *catalog.readyProxy("ver_a")->read;
  catalog.readURL("pxm_ver_a", held.url);
  EXPECT_EQ(proxyRequests(), 3u);
  catalog.readURL("pxm_ver_a", std::nullopt);
  EXPECT_EQ(proxyRequests(), 4u);

  // The proxy's manifest changed on the service: the old one is gone.
  scriptVersion("ver_a", 0, 0, "pxm_other");
  EXPECT_THROW(catalog.readURL("pxm_ver_a", std::nullopt), PosixError);
  EXPECT_EQ(logLines("proxy_changed_while_reading"), 1u);
  EXPECT_FALSE(catalog.versionId("pxm_ver_a"));
  EXPECT_EQ(catalog.versionId("pxm_other"), "ver_a");
}

TEST_F(ProxyCatalogFixture, PollingBacksOffWhileNothingChangesAndResetsOnAChange) {
  std::stop_source stop;
  std::vector<std::int64_t> passes;  // seconds from the start
  const MonotonicInstant start = now();
  std::size_t seen = 0;
  ProxyCatalog::Clocks clocks;
  clocks.sleep = [&](std::chrono::milliseconds duration, std::stop_token) {
    if (proxyRequests() > seen) {
      seen = proxyRequests();
      passes.push_back(std::chrono::duration_cast<seconds>(now() - start).count());
    }
    advance(duration);
    if (now() - start > seconds(230)) stop.request_stop();
  };
  ProxyCatalog& catalog = makeCatalog(clocks);
  // "ver_q" stays queued; "ver_p" turns processing at its 7th answer.
  scriptVersion("ver_q", 1000);
  scriptVersion("ver_p", 6, 1000);
  catalog.refreshStatuses(std::string("folder"), {"ver_q", "ver_p"});
  seen = proxyRequests();
  ASSERT_EQ(seen, 1u);
  catalog.runPolling(stop.get_token());

  // 10, 20, 40, 60, 60 s apart while nothing changes; 5 s after the change,
  // then doubling again.
  EXPECT_EQ(passes, (std::vector<std::int64_t>{1, 11, 31, 71, 131, 191, 196, 206, 226}));
  EXPECT_EQ(service_.model().proxies().polls("ver_p"), 10);
}

TEST_F(ProxyCatalogFixture, PollingAsksNothingWhileNoWatchedVersionIsPending) {
  std::stop_source stop;
  const MonotonicInstant start = now();
  ProxyCatalog::Clocks clocks;
  clocks.sleep = [&](std::chrono::milliseconds duration, std::stop_token) {
    advance(duration);
    if (now() - start > seconds(120)) stop.request_stop();
  };
  ProxyCatalog& catalog = makeCatalog(clocks);
  scriptVersion("ver_ready");
  service_.model().proxies().script(
      "ver_failed", {0, 0, service::ProxyCatalogModel::Outcome::failed, "bad_codec", {}, 0});
  catalog.refreshStatuses(std::string("done"), {"ver_ready", "ver_failed", "ver_none"});
  catalog.runPolling(stop.get_token());
  EXPECT_EQ(proxyRequests(), 1u);
  EXPECT_EQ(catalog.pollDelay(), std::chrono::milliseconds(seconds(5)));
}

}  // namespace
}  // namespace varnel::proxies_test
