// The stand-in's multipart uploads, driven over HTTPS as the client drives
// them: session calls through the APIClient, part PUTs through an
// HttpSession to the signed URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "Shared/Client/PathEncoding.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "tests/Shared/Client/ClientFixture.h"
#include "tests/service/SampleOrganization.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing_support::clientErrorOf;
using testing_support::ClientFixture;

// Bytes that tell their offset and their seed, so a misplaced or stale
// part shows.
std::string patterned(std::size_t size, unsigned seed) {
  // Byte i is (i*131 + i/251 + seed*7) mod 256; for example i=1, seed=1 gives 131+0+7=138. The
  // i/251 term shifts the pattern every 251 bytes, so blocks at different offsets differ, and the
  // seed keeps one test's content apart from another's.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251 + seed * 7) & 0xff);
  }
  return bytes;
}

class UploadSessionsTest : public ClientFixture {
 protected:
  // The sample organization is seeded before sign-in and client creation; session_ sends the raw
  // part PUTs outside APIClient.
  void SetUp() override {
    ClientFixture::SetUp();
    sample_ = service::seedSampleOrganization(service_.model());
    signIn();
    client_ = makeClient();
    session_ = makeSession();
  }

  service::UploadSessions& uploads() { return service_.model().uploads(); }

  std::string uploadsPath() const {
    return "/api/organizations/" + encodePathSegment(sample_.organizationId) + "/storage/uploads";
  }
  // The suffix goes before the query, so sessionPath(id, "/complete") gives
  // .../uploads/<id>/complete?driveId=<drive>.
  std::string sessionPath(const std::string& uploadId, const std::string& suffix = {}) const {
    return uploadsPath() + "/" + encodePathSegment(uploadId) + suffix +
           "?driveId=" + encodeQueryValue(sample_.driveId);
  }
  json post(const std::string& path, const json& body) {
    return json::parse(client_->send(path, "POST", body.dump()));
  }

  // A new file at the Drive's root, in parts of `partSize` bytes.
  json createFile(const std::string& name, std::int64_t size, std::int64_t partSize,
                  const std::string& key) {
    json numbers = json::array();
    // Part numbers run from 1 while (n-1)*partSize < size, and part 1 is always included, so a
    // zero size still has one part; 2500 bytes in 1000-byte parts give 1, 2 and 3.
    for (std::int64_t n = 1; n == 1 || (n - 1) * partSize < size; ++n) numbers.push_back(n);
    return post(uploadsPath(), {{"declaredSizeBytes", size},
                                {"driveId", sample_.driveId},
                                {"idempotencyKey", key},
                                {"partNumbers", numbers},
                                {"name", name}});
  }

  // A PUT through session_ with no API credentials, as sent to a signed URL.
  HttpResponse put(const std::string& url, std::string bytes) {
    HttpRequest request;
    request.url = url;
    request.method = "PUT";
    request.body = std::move(bytes);
    return session_->perform(request);
  }

  // PUTs each part to its URL from the create answer; returns the
  // completion's part list.
  json putParts(const json& created, const std::string& content, std::int64_t partSize) {
    json parts = json::array();
    // Only the parts listed in partUrls are sent, which lets callers pass a partial list.
    for (const json& signed_ : created["partUrls"]) {
      const auto n = signed_["partNumber"].get<std::int64_t>();
      // substr clips at the end, so part 3 of 2500 bytes at 1000 per part carries 500 bytes.
      HttpResponse reply = put(signed_["url"].get<std::string>(),
                               content.substr(static_cast<std::size_t>((n - 1) * partSize),
                                              static_cast<std::size_t>(partSize)));
      EXPECT_EQ(reply.status, 200) << reply.body;
      // A missing ETag becomes an empty string, so the failure shows up in the completion rather
      // than here.
      parts.push_back({{"partNumber", n}, {"etag", reply.header("ETag").value_or("")}});
    }
    return parts;
  }

  // Two steps: the API hands out a read URL for the version, then readRange fetches the requested
  // bytes from it.
  std::string readVersion(const std::string& versionId, std::int64_t offset, std::int64_t length) {
    json read = json::parse(client_->send(
        "/api/organizations/" + encodePathSegment(sample_.organizationId) + "/storage/versions/" +
            encodePathSegment(versionId) + "/read-url?driveId=" + encodeQueryValue(sample_.driveId),
        "GET"));
    return client_->readRange(read["read"]["url"].get<std::string>(), offset, length);
  }

  service::SampleOrganization sample_;
  std::unique_ptr<APIClient> client_;
  std::shared_ptr<HttpSession> session_;
};

TEST_F(UploadSessionsTest, CreatePartsCompleteServesTheNewFileAndReplaysTheCompletion) {
  // The second pass makes the service hand out identifiers that need encoding, which checks
  // sessionPath and the client's own encoding.
  for (bool awkward : {false, true}) {
    SCOPED_TRACE(awkward ? "identifiers that need encoding" : "plain identifiers");
    uploads().setAwkwardIdentifiers(awkward);
    // Stats are reset per pass so the totals checked at the end cover this pass only.
    uploads().resetStats();
    const std::string name = awkward ? "awkward.bin" : "plain.bin";
    const std::string key = "key-" + name;
    const std::string content = patterned(2500, awkward ? 2 : 1);
    json created = createFile(name, 2500, 1000, key);
    ASSERT_EQ(created["upload"]["state"], "pending");
    ASSERT_EQ(created["partUrls"].size(), 3u);
    const std::string id = created["upload"]["id"];
    json parts = putParts(created, content, 1000);

    json status = json::parse(client_->send(sessionPath(id), "GET"));
    EXPECT_EQ(status["upload"]["state"], "pending");
    // The status lists the uploaded parts in the same form the completion takes.
    EXPECT_EQ(status["uploadedParts"], parts);

    const json body = {{"parts", parts},
                       {"contentCrc64nvme", CRC64NVME::wireForm(CRC64NVME::checksum(content))}};
    json completed = post(sessionPath(id, "/complete"), body);
    const std::string versionId = completed["file"]["fileVersionId"];
    const std::string nodeId = completed["file"]["nodeId"];

    json node = json::parse(
        client_->send("/api/organizations/" + encodePathSegment(sample_.organizationId) +
                          "/storage/desktop/nodes/" + encodePathSegment(nodeId) +
                          "?driveId=" + encodeQueryValue(sample_.driveId),
                      "GET"))["node"];
    EXPECT_EQ(node["contentVersionId"], versionId);
    EXPECT_EQ(node["sizeBytes"], 2500);
    EXPECT_EQ(node["name"], name);
    // Across part boundaries, from the stored parts.
    EXPECT_EQ(readVersion(versionId, 0, 2500), content);
    // Bytes 990 to 2009 span both part boundaries, so all three stored parts contribute to the
    // result.
    EXPECT_EQ(readVersion(versionId, 990, 1020), content.substr(990, 1020));

    // The client lost the answer: the completion again, and a create under
    // the same key, answer as before and apply nothing.
    EXPECT_EQ(
        post(sessionPath(id, "/complete"), {{"parts", {{{"partNumber", 1}, {"etag", "replay"}}}}}),
        completed);
    // Creating again under the same key returns the same session, now completed and with no part
    // URLs.
    json again = createFile(name, 2500, 1000, key);
    EXPECT_EQ(again["upload"]["id"], id);
    EXPECT_EQ(again["upload"]["state"], "completed");
    EXPECT_TRUE(again["partUrls"].empty());

    std::optional<service::UploadSessions::SessionInfo> info = uploads().session(id);
    ASSERT_TRUE(info);
    // The completion ran once but was answered twice, and exactly three part PUTs reached the
    // storage.
    EXPECT_EQ(info->completionsApplied, 1);
    EXPECT_EQ(info->completionsAnswered, 2);
    EXPECT_EQ(info->partPuts, 3);
    int named = 0;
    // The replay created no second node with this name.
    for (const StorageNode& n : service_.model().driveTree().nodes(sample_.driveId)) {
      named += n.name == name;
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(uploads().stats().partPuts, 3);
  }
}

// A session of three parts, all uploaded, refused by one fault after
// another; none of them loses a part, and each is told by its status.
TEST_F(UploadSessionsTest, RefusalsLeaveTheSessionAsItWas) {
  const std::string content = patterned(2500, 3);
  const std::string crc = CRC64NVME::wireForm(CRC64NVME::checksum(content));
  // Flipping the lowest bit gives a checksum that cannot match the content.
  const std::string wrongCrc = CRC64NVME::wireForm(CRC64NVME::checksum(content) ^ 1);
  struct Case {
    const char* name;
    std::function<json(json parts)> body;  // the completion's body
    int status;
  };
  const Case cases[] = {
      {"wrong checksum",
       [&](json p) {
         return json{{"parts", p}, {"contentCrc64nvme", wrongCrc}};
       },
       400},
      {"checksum not 8 bytes",
       [&](json p) {
         return json{{"parts", p}, {"contentCrc64nvme", "AAAA"}};
       },
       400},
      {"a part missing",
       [&](json p) {
         // Erasing index 1 drops part 2 from the list.
         p.erase(1);
         return json{{"parts", p}};
       },
       400},
      {"a stale ETag",
       [&](json p) {
         // Index 2 is part 3; its ETag no longer matches the stored part.
         p[2]["etag"] = "\"0000\"";
         return json{{"parts", p}};
       },
       400},
      {"the replay entry on an open session",
       [&](json) {
         // The replay entry is accepted only after a completion; on an open session it is refused.
         return json{{"parts", {{{"partNumber", 1}, {"etag", "replay"}}}}};
       },
       400},
  };
  int file = 0;
  // Each case uses a fresh name and key so that no session is reused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "refused-" + std::to_string(++file) + ".bin";
    json created = createFile(name, 2500, 1000, name);
    const std::string id = created["upload"]["id"];
    json parts = putParts(created, content, 1000);
    std::optional<StorageClientError> error =
        clientErrorOf([&] { post(sessionPath(id, "/complete"), c.body(parts)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), c.status) << error->message();
    // The refusal kept every uploaded part.
    EXPECT_EQ(json::parse(client_->send(sessionPath(id), "GET"))["uploadedParts"], parts);
    // The right completion still goes through, once.
    json completed =
        post(sessionPath(id, "/complete"), {{"parts", parts}, {"contentCrc64nvme", crc}});
    EXPECT_EQ(readVersion(completed["file"]["fileVersionId"], 0, 2500), content);
    EXPECT_EQ(uploads().session(id)->completionsApplied, 1);
  }
  // One applied completion per case, and none from the refusals.
  EXPECT_EQ(uploads().stats().completionsApplied, static_cast<int>(std::size(cases)));
}

// What each end of a session looks like to the calls the client makes.
TEST_F(UploadSessionsTest, AbortedExpiredAndForgottenSessions) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> end;
    // The forgotten case has no state, because its status call answers 404.
    std::optional<std::string> state;  // none: the status answers 404
  };
  const Case cases[] = {
      {"aborted",
       [&](const std::string& id) { client_->send(sessionPath(id, "/abort"), "POST", "{}"); },
       "aborted"},
      {"expired", [&](const std::string& id) { uploads().expire(id); }, "expired"},
      {"forgotten", [&](const std::string& id) { uploads().forget(id); }, std::nullopt},
  };
  const std::string content = patterned(1500, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json created = createFile(std::string(c.name) + ".bin", 1500, 1000, c.name);
    const std::string id = created["upload"]["id"];
    const std::string url2 = created["partUrls"][1]["url"];
    // Only part 1 is sent, wrapped in a minimal create-shaped object; part 2's URL is kept for
    // later.
    json first = putParts({{"partUrls", json::array({created["partUrls"][0]})}}, content, 1000);
    c.end(id);

    // Returns 0 when no StorageClientError is thrown, so an unexpected success fails the 404
    // comparison.
    auto statusOf = [&](const std::function<void()>& call) {
      std::optional<StorageClientError> error = clientErrorOf(call);
      return error ? error->status() : 0;
    };
    if (c.state) {
      json status = json::parse(client_->send(sessionPath(id), "GET"));
      EXPECT_EQ(status["upload"]["state"], *c.state);
      // A session that ended, whether aborted or expired, reports no uploaded parts, though part 1
      // was sent.
      EXPECT_TRUE(status["uploadedParts"].empty());
    } else {
      EXPECT_EQ(statusOf([&] { client_->send(sessionPath(id), "GET"); }), 404);
    }
    // After the end, the signed URL, new part URLs and completion all answer 404.
    EXPECT_EQ(put(url2, content.substr(1000)).status, 404);
    EXPECT_EQ(statusOf([&] { post(sessionPath(id, "/part-urls"), {{"partNumbers", {2}}}); }), 404);
    EXPECT_EQ(statusOf([&] { post(sessionPath(id, "/complete"), {{"parts", first}}); }), 404);
    // The key of a session that ended opens a new one only under a new key.
    json next =
        createFile(std::string(c.name) + ".bin", 1500, 1000, std::string(c.name) + ":after:" + id);
    EXPECT_NE(next["upload"]["id"], id);
    EXPECT_EQ(next["upload"]["state"], "pending");
  }
}

TEST_F(UploadSessionsTest, PartURLsAreSignedAndExpireAndTheStorageCanRefuse) {
  json created = createFile("signed.bin", 10, 10, "signed");
  const std::string id = created["upload"]["id"];
  const std::string url = created["partUrls"][0]["url"];
  // Part URLs point at the service's own /upload-parts/ route, outside the API.
  ASSERT_EQ(url.rfind(service_.baseURL() + "/upload-parts/", 0), 0u) << url;

  // Changing the URL's last character makes the storage refuse it with 403.
  EXPECT_EQ(
      put(url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0"), "0123456789").status,
      403);
  // The next part PUT is refused with the given status, whatever the URL.
  uploads().refuseNextPartPuts(1, 402);
  EXPECT_EQ(put(url, "0123456789").status, 402);
  uploads().refuseNextPartPuts(1, 403);
  EXPECT_EQ(put(url, "0123456789").status, 403);

  // A URL signed to expire at once is refused; a fresh one is not.
  uploads().setPartURLLifetime(std::chrono::seconds(0));
  json expired = post(sessionPath(id, "/part-urls"), {{"partNumbers", {1}}});
  EXPECT_EQ(put(expired["partUrls"][0]["url"], "0123456789").status, 403);
  uploads().setPartURLLifetime(std::chrono::seconds(3600));
  json fresh = post(sessionPath(id, "/part-urls"), {{"partNumbers", {1}}});
  HttpResponse stored = put(fresh["partUrls"][0]["url"], "0123456789");
  EXPECT_EQ(stored.status, 200);
  EXPECT_FALSE(stored.header("ETag").value_or("").empty());

  // Five PUTs were counted (tampered, 402, 403, expired, fresh) but only the fresh one stored a
  // part.
  EXPECT_EQ(uploads().session(id)->partPuts, 5);
  EXPECT_EQ(uploads().stats().partsStored, 1);
  ASSERT_EQ(uploads().session(id)->parts.size(), 1u);
}

// A new version of a file: unchanged parts copied from the source version,
// the changed one sent; then the source version disappears.
TEST_F(UploadSessionsTest, CopiedPartsMakeANewVersionOfAFile) {
  const std::int64_t size = 2500;
  service_.model().putContentVersion("ver_source", patterned(size, 5));
  StorageNode node = service_.model().driveTree().addFile(sample_.driveId, std::nullopt,
                                                          "edited.bin", "ver_source", size);
  std::string expected = patterned(size, 5);
  // The expected version is the source with bytes 1000 to 1999 replaced by seed-6 content.
  expected.replace(1000, 1000, patterned(1000, 6));

  // A stale base is refused at once.
  std::optional<StorageClientError> stale = clientErrorOf([&] {
    // The base version differs from the node's current one, so the create is refused as a
    // conflict.
    post(uploadsPath(), {{"declaredSizeBytes", size},
                         {"driveId", sample_.driveId},
                         {"idempotencyKey", "stale"},
                         {"partNumbers", {1, 2, 3}},
                         {"targetNodeId", node.id},
                         {"baseContentVersionId", "ver_older"}});
  });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind(), StorageClientError::Kind::conflict);

  json created = post(uploadsPath(), {{"declaredSizeBytes", size},
                                      {"driveId", sample_.driveId},
                                      {"idempotencyKey", "edit"},
                                      {"partNumbers", {1, 2, 3}},
                                      {"targetNodeId", node.id},
                                      {"baseMetadataVersion", node.metadataVersion},
                                      {"baseContentVersionId", "ver_source"}});
  const std::string id = created["upload"]["id"];
  // Parts 1 and 3 are copied from the source (part 3 covers 2000 to 2499, 500 bytes); only part 2
  // is sent.
  json copied = post(sessionPath(id, "/copy-parts"),
                     {{"sourceFileVersionId", "ver_source"},
                      {"parts",
                       {{{"partNumber", 1}, {"offsetBytes", 0}, {"lengthBytes", 1000}},
                        {{"partNumber", 3}, {"offsetBytes", 2000}, {"lengthBytes", 500}}}}});
  ASSERT_EQ(copied["parts"].size(), 2u);
  HttpResponse sent = put(created["partUrls"][1]["url"], expected.substr(1000, 1000));
  ASSERT_EQ(sent.status, 200);

  // The checksum is of the whole source version, not of the session's parts.
  json source = post(sessionPath(id, "/source-checksum"), {{"sourceFileVersionId", "ver_source"}});
  EXPECT_EQ(source["crc64nvme"], CRC64NVME::wireForm(CRC64NVME::checksum(patterned(size, 5))));

  // The completion mixes copied entries with the sent part's ETag, in part order, and checks the
  // edited content's checksum.
  json completed = post(sessionPath(id, "/complete"),
                        {{"parts",
                          {copied["parts"][0],
                           {{"partNumber", 2}, {"etag", *sent.header("ETag")}},
                           copied["parts"][1]}},
                         {"contentCrc64nvme", CRC64NVME::wireForm(CRC64NVME::checksum(expected))}});
  EXPECT_EQ(completed["file"]["nodeId"], node.id);
  const std::string version = completed["file"]["fileVersionId"];
  EXPECT_EQ(service_.model().driveTree().node(node.id)->contentVersionId, version);
  EXPECT_EQ(readVersion(version, 0, size), expected);
  // One copy request carrying two parts: count, part total and largest request are all checked.
  EXPECT_EQ(uploads().stats().copyRequests, 1);
  EXPECT_EQ(uploads().stats().copiedParts, 2);
  EXPECT_EQ(uploads().stats().largestCopyRequest, 2);

  // The new version serves as a source in turn; once it is gone, copies and
  // its checksum answer 404 while the session stays open.
  json next = post(uploadsPath(), {{"declaredSizeBytes", size},
                                   {"driveId", sample_.driveId},
                                   {"idempotencyKey", "edit again"},
                                   {"partNumbers", {1, 2, 3}},
                                   {"targetNodeId", node.id},
                                   {"baseContentVersionId", version}});
  const std::string nextId = next["upload"]["id"];
  json copyAgain = {{"sourceFileVersionId", version},
                    {"parts", {{{"partNumber", 2}, {"offsetBytes", 1000}, {"lengthBytes", 1000}}}}};
  json again = post(sessionPath(nextId, "/copy-parts"), copyAgain);
  // Copying bytes 1000 to 1999 of the new version yields the ETag of the part sent earlier.
  EXPECT_EQ(again["parts"][0]["etag"], *sent.header("ETag"));
  // Once the source version is removed, copies and source checksums answer 404 while the session
  // stays pending.
  service_.model().removeContentVersion(version);
  for (const char* suffix : {"/copy-parts", "/source-checksum"}) {
    std::optional<StorageClientError> gone =
        clientErrorOf([&] { post(sessionPath(nextId, suffix), copyAgain); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status(), 404);
  }
  EXPECT_EQ(json::parse(client_->send(sessionPath(nextId), "GET"))["upload"]["state"], "pending");
}

TEST_F(UploadSessionsTest, CreateRefusesWhatCannotBecomeAFile) {
  const json good = {{"declaredSizeBytes", 10},
                     {"driveId", sample_.driveId},
                     {"idempotencyKey", "refused"},
                     {"partNumbers", {1}},
                     {"name", "Welcome.txt"}};
  // Both helpers start from a copy of good, so each case differs from it by one field.
  auto with = [&](const char* key, json value) {
    json body = good;
    body[key] = std::move(value);
    return body;
  };
  auto without = [&](const char* key) {
    json body = good;
    body.erase(key);
    return body;
  };
  json manyParts = json::array();
  for (int n = 1; n <= 101; ++n) manyParts.push_back(n);
  struct Case {
    const char* name;
    json body;
    int status;  // 409 comes back as a conflict
  };
  // good itself conflicts, because the sample Drive's root already holds Welcome.txt.
  const Case cases[] = {
      {"a name a file at the root already has", good, 409},
      {"a parent that is no folder", with("parentNodeId", "nod_missing"), 409},
      {"a view-only Drive", with("driveId", sample_.readOnlyDriveId), 403},
      {"an unknown Drive", with("driveId", "drv_missing"), 404},
      {"no idempotency key", without("idempotencyKey"), 400},
      {"a null where a value is left out", with("parentNodeId", nullptr), 400},
      {"a negative size", with("declaredSizeBytes", -1), 400},
      {"part 0", with("partNumbers", {0}), 400},
      {"101 part numbers", with("partNumbers", manyParts), 400},
      {"both a name and a target", with("targetNodeId", "nod_0000000001"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StorageClientError> error = clientErrorOf([&] { post(uploadsPath(), c.body); });
    ASSERT_TRUE(error);
    // A 409 is checked through its conflict kind; every other case by its status.
    if (c.status == 409) {
      EXPECT_EQ(error->kind(), StorageClientError::Kind::conflict);
    } else {
      EXPECT_EQ(error->status(), c.status) << error->message();
    }
  }
  // A full storage refuses new content until it has room; the key is not
  // used up by the refusal.
  service_.model().commands().setQuotaExceeded(true);
  const json fresh = with("name", "fresh.bin");
  std::optional<StorageClientError> full = clientErrorOf([&] { post(uploadsPath(), fresh); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status(), 402);
  service_.model().commands().setQuotaExceeded(false);
  EXPECT_EQ(post(uploadsPath(), fresh)["upload"]["state"], "pending");
  // None of the refused creates left a session behind.
  EXPECT_EQ(uploads().sessions().size(), 1u);
}

// Requests held by the delays count as in flight until they are let go;
// the benchmarks and the coordinator's tests read these peaks.
TEST_F(UploadSessionsTest, CountsPartPutsAndCopiesInFlightWhileTheyAreHeld) {
  service_.model().putContentVersion("ver_held", patterned(3000, 7));
  const std::string content = patterned(3000, 8);
  json created = createFile("held.bin", 3000, 1000, "held");
  const std::string id = created["upload"]["id"];
  // The ten-minute delays hold every part PUT and copy inside the service until they are released.
  uploads().setPartDelay(std::chrono::minutes(10));
  uploads().setCopyDelay(std::chrono::minutes(10));

  std::atomic<int> answered{0};
  std::vector<std::thread> requests;
  for (const json& signed_ : created["partUrls"]) {
    requests.emplace_back(
        [&, url = signed_["url"].get<std::string>(), n = signed_["partNumber"].get<std::size_t>()] {
          if (put(url, content.substr((n - 1) * 1000, 1000)).status == 200) ++answered;
        });
  }
  for (int i = 0; i < 2; ++i) {
    requests.emplace_back([&] {
      post(sessionPath(id, "/copy-parts"),
           {{"sourceFileVersionId", "ver_held"},
            {"parts", {{{"partNumber", 1}, {"offsetBytes", 0}, {"lengthBytes", 1000}}}}});
      ++answered;
    });
  }
  // Polls without a deadline of its own: the test's timeout ends a hang.
  auto held = [&] {
    service::UploadSessions::Stats stats = uploads().stats();
    return stats.peakPartPutsInFlight == 3 && stats.peakCopyRequestsInFlight == 2;
  };
  while (!held()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Nothing has been answered or stored while the requests are held.
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(uploads().stats().partsStored, 0);

  // Setting the delays to zero lets the held requests finish, so the joins below return.
  uploads().setPartDelay(std::chrono::milliseconds(0));
  uploads().setCopyDelay(std::chrono::milliseconds(0));
  for (std::thread& t : requests) t.join();
  // All five held requests, three PUTs and two copies, were answered once released, and the peaks
  // still show they were all in flight together.
  EXPECT_EQ(answered, 5);
  service::UploadSessions::Stats stats = uploads().stats();
  EXPECT_EQ(stats.partPuts, 3);
  EXPECT_EQ(stats.partsStored, 3);
  EXPECT_EQ(stats.copyRequests, 2);
  EXPECT_EQ(stats.peakPartPutsInFlight, 3);
  EXPECT_EQ(stats.peakCopyRequestsInFlight, 2);
}

}  // namespace
}  // namespace varnel
