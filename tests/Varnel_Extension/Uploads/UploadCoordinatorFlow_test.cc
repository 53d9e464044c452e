// Whole-file uploads through the real coordinator against the stand-in:
// parallel parts verified by the checksum, resumption after a refused part,
// a completion replayed after a lost answer, server copies of an edited
// file's unchanged parts, a vanished source and a viewer read that narrows
// the upload to one part.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Shared/Support/SyncPoint.h"
#include "tests/Varnel_Extension/Uploads/UploadCoordinatorFixture.h"

namespace varnel::testing_support {
namespace {

class UploadFlow : public UploadCoordinatorFixture {
 protected:
  // An upload of four parts, during which a viewer read is recent, sends one
  // part at a time.
  void expectNarrowedToOnePartAtATime(const std::function<void()>& viewerRead);
};

TEST_F(UploadFlow, ACreatedFileGoesUpInParallelPartsAndItsChecksumIsVerified) {
  SyncEngine& engine = startedUploader(8 * kMiB);
  const std::string bytes = patterned(40 * kMiB + 123);
  const StorageNode local = createdFile("big.bin", bytes);
  // Every PUT is held by the stand-in until four are in flight at once.
  sessions().setPartDelay(std::chrono::minutes(5));
  std::atomic<std::int64_t> progressAtEnd{-1};
  SyncPoint::instance().setCallback("UploadCoordinator::PartsSent", [&] {
    progressAtEnd = sql().queryInt("SELECT uploaded_bytes FROM upload");
  });
  ASSERT_TRUE(engine.claimNextOperation({}));
  ASSERT_TRUE(waitFor([&] { return sessions().stats().peakPartPutsInFlight == 4; }));
  sessions().setPartDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(waitFor([&] { return engine.uploadTasksRunning() == 0; }));

  EXPECT_TRUE(rows().empty());
  const std::optional<StorageNode> remote = serviceFile("big.bin");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->sizeBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(serviceChecksum(*remote), CRC64NVME::checksum(bytes));
  EXPECT_EQ(service_.model().contentView(*remote->contentVersionId)->bytes(0, 64),
            bytes.substr(0, 64));
  const auto info = sessions().sessions().back();
  EXPECT_EQ(info.parts.size(), 6u);
  EXPECT_EQ(info.partPuts, 6);
  EXPECT_EQ(sessions().stats().peakPartPutsInFlight, 4);
  EXPECT_EQ(progressAtEnd.load(), static_cast<std::int64_t>(bytes.size()));
  // The replica and the engine's remap now name the service's node.
  EXPECT_EQ(store_->nodes().node(remote->id)->contentVersionId, remote->contentVersionId);
  EXPECT_FALSE(store_->nodes().node(local.id));
}

TEST_F(UploadFlow, ARefusedPartIsAnOrdinaryFailureAndTheNextAttemptSendsOnlyWhatIsMissing) {
  SyncEngine& engine = startedUploader(8 * kMiB);
  const std::string bytes = patterned(24 * kMiB, 7);
  createdFile("resumed.bin", bytes);
  sessions().refuseNextPartPuts(1, 403);
  pushOnce(engine);
  std::vector<Row> left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_EQ(diagnostics("A storage URL refused the upload").size(), 1u);
  EXPECT_TRUE(diagnostics("Accepted local content is waiting for write access").empty());
  const auto first = sessions().sessions().back();
  ASSERT_EQ(first.parts.size(), 2u);  // the refused part stored nothing

  makeDue();
  pushOnce(engine);
  EXPECT_TRUE(rows().empty());
  const auto done = *sessions().session(first.id);
  EXPECT_EQ(sessions().sessions().size(), 1u) << "the session was resumed, not replaced";
  EXPECT_EQ(done.partPuts, first.partPuts + 1);
  EXPECT_EQ(serviceChecksum(*serviceFile("resumed.bin")), CRC64NVME::checksum(bytes));
}

TEST_F(UploadFlow, ACompletionWhoseAnswerWasLostIsReplayedAndAppliedOnce) {
  SyncEngine& engine = startedUploader(8 * kMiB);
  const std::string bytes = patterned(9 * kMiB, 3);
  createdFile("replayed.bin", bytes);
  transport_->failOn("/storage/desktop/nodes/", 1,
                     std::make_exception_ptr(StorageClientError::interrupted()));
  pushOnce(engine);
  ASSERT_EQ(rows().size(), 1u);
  makeDue();
  pushOnce(engine);
  EXPECT_TRUE(rows().empty());
  const auto info = sessions().sessions().back();
  EXPECT_EQ(info.completionsApplied, 1);
  EXPECT_EQ(info.completionsAnswered, 2);
  EXPECT_EQ(info.partPuts, 2) << "nothing was sent again";
  EXPECT_EQ(serviceChecksum(*serviceFile("replayed.bin")), CRC64NVME::checksum(bytes));
}

TEST_F(UploadFlow, SessionAndVersionIdentifiersHoldingSlashesAndQueriesReachTheService) {
  SyncEngine& engine = startedUploader(kMiB);
  sessions().setAwkwardIdentifiers(true);
  const std::string bytes = patterned(2 * kMiB + 1, 11);
  createdFile("awkward.bin", bytes);
  pushOnce(engine);
  EXPECT_TRUE(rows().empty());
  const std::string id = sessions().sessions().back().id;
  EXPECT_NE(id.find_first_of("/ +?"), std::string::npos) << id;
  EXPECT_EQ(sessions().sessions().back().completionsApplied, 1);
  EXPECT_EQ(serviceChecksum(*serviceFile("awkward.bin")), CRC64NVME::checksum(bytes));
}

// A part damaged on its way is stored and acknowledged; only the content
// checksum of the completion shows it. The next attempt sends every part
// again in a new session, and a service that damages every part costs at
// most the attempt limit in sessions.
TEST_F(UploadFlow, APartDamagedInTransitIsSentAgainInANewSessionWithinTheAttemptLimit) {
  struct Case {
    const char* name;
    int damagedPuts;
    int attemptsToEnd;  // attempts until it committed or was rolled back
    bool committed;
  };
  const Case cases[] = {
      {"one damaged part", 1, 2, true},
      {"every part damaged", 1000, 10, false},
  };
  SyncEngine& engine = startedUploader(kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bin";
    const std::string bytes = patterned(2 * kMiB + 9, c.damagedPuts);
    createdFile(name, bytes);
    const std::size_t sessionsBefore = sessions().sessions().size();
    sessions().corruptNextPartPuts(c.damagedPuts);
    const std::string rolledBack = "A repeatedly failing change was rolled back";
    int attempts = 0;
    while (!rows().empty() && diagnostics(rolledBack).empty() && attempts < 20) {
      makeDue();
      pushOnce(engine);
      ++attempts;
    }
    sessions().corruptNextPartPuts(0);
    EXPECT_EQ(attempts, c.attemptsToEnd);
    const std::vector<service::UploadSessions::SessionInfo> all = sessions().sessions();
    EXPECT_EQ(all.size() - sessionsBefore, static_cast<std::size_t>(c.attemptsToEnd));
    for (std::size_t i = sessionsBefore; i + 1 < all.size(); ++i) {
      EXPECT_EQ(all[i].state, "aborted") << "a refused session is dropped";
    }
    if (c.committed) {
      EXPECT_TRUE(rows().empty());
      ASSERT_TRUE(serviceFile(name));
      EXPECT_EQ(serviceChecksum(*serviceFile(name)), CRC64NVME::checksum(bytes));
    } else {
      EXPECT_EQ(diagnostics(rolledBack).size(), 1u);
      EXPECT_FALSE(serviceFile(name));
    }
  }
}

// Every request on the session's paths answers 404 for a while (the
// service lost track of it); once that ends, the upload goes through at its
// next attempt, due by the retry backoff, without help.
TEST_F(UploadFlow, AnUploadWhoseSessionPathsAnswer404RecoversAtItsNextAttemptAfterTheFault) {
  SyncEngine& engine = startedUploader(kMiB);
  const std::string bytes = patterned(3 * kMiB + 1, 17);
  createdFile("lost.bin", bytes);
  const std::string sessionPaths = std::string("/api/organizations/") + kOrg + "/storage/uploads/";
  service_.faults().failNext(100000, 404, R"({"error":{"message":"No such upload"}})",
                             sessionPaths);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    makeDue();
    pushOnce(engine);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].attempts, attempt);
  }
  service_.faults().reset();
  const double dueIn = rows()[0].dueIn;
  EXPECT_LE(dueIn, ReplicaQueue::retryDelaySeconds(3) + 1);

  runLoop(engine);
  const auto limit = std::chrono::seconds(static_cast<int>(dueIn) + 60);
  ASSERT_TRUE(waitFor([&] { return rows().empty(); }, limit));
  ASSERT_TRUE(serviceFile("lost.bin"));
  EXPECT_EQ(serviceChecksum(*serviceFile("lost.bin")), CRC64NVME::checksum(bytes));
}

// A committed file of `size` generated bytes, pulled into the replica, and
// an edit of one byte at `at` staged over it.
struct Edit {
  StorageNode node;
  std::string sourceVersion;
};

class UploadEdit : public UploadCoordinatorFixture {
 protected:
  // On the service before the engine starts, so its first pull brings it.
  StorageNode remoteFile(std::int64_t size) {
    service_.model().putGeneratedContentVersion(kSource, size);
    return tree().addFile(kDrive, std::nullopt, "large.bin", kSource, size);
  }

  static constexpr const char* kSource = "ver_generated_source";

  Edit editOneByte(const StorageNode& node, std::int64_t at, char value) {
    const std::string version = kSource;
    const std::filesystem::path sparse = folder_ / "edit.sparse";
    {
      const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_EQ(::ftruncate(fd, *node.sizeBytes), 0);
      EXPECT_EQ(::pwrite(fd, &value, 1, at), 1);
      ::close(fd);
    }
    store_->staging().beginWrite(node.id, sparse.string(), version, *node.sizeBytes);
    store_->staging().markDirty(node.id, {at, at + 1});
    store_->staging().markUploadReady(node.id);
    makeDue();
    return {node, version};
  }
};

TEST_F(UploadEdit, AOneByteEditOfALargeFileSendsOnePartAndCopiesTheRestInBatches) {
  constexpr std::int64_t kSize = 1024 * kMiB;
  constexpr std::int64_t kAt = 300 * kMiB + 17;
  const StorageNode file = remoteFile(kSize);
  SyncEngine& engine = startedUploader(8 * kMiB);  // 128 parts: 8 batches of 16
  const Edit edit = editOneByte(file, kAt, 'X');
  sessions().setCopyDelay(std::chrono::minutes(5));
  ASSERT_TRUE(engine.claimNextOperation({}));
  ASSERT_TRUE(waitFor([&] { return sessions().stats().peakCopyRequestsInFlight == 4; }));
  sessions().setCopyDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(waitFor([&] { return engine.uploadTasksRunning() == 0; }, std::chrono::seconds(240)));

  EXPECT_TRUE(rows().empty());
  const service::UploadSessions::Stats stats = sessions().stats();
  EXPECT_EQ(stats.partPuts, 1);
  EXPECT_EQ(stats.copiedParts, 127);
  EXPECT_EQ(stats.copyRequests, 8);
  EXPECT_EQ(stats.largestCopyRequest, 16);
  EXPECT_EQ(stats.peakCopyRequestsInFlight, 4);
  const StorageNode remote = *tree().node(edit.node.id);
  auto content = service_.model().contentView(*remote.contentVersionId);
  EXPECT_EQ(content->size(), kSize);
  std::string expected;
  for (std::int64_t i = kAt - 2; i <= kAt + 2; ++i) {
    expected += i == kAt ? 'X' : service::ServiceModel::generatedByte(i);
  }
  EXPECT_EQ(content->bytes(kAt - 2, 5), expected);
}

TEST_F(UploadEdit, AVanishedSourceIsRetriedAndACreateIsKeptAsUnsentAtItsTenthAttempt) {
  const StorageNode file = remoteFile(4 * kMiB);
  SyncEngine& engine = startedUploader(kMiB);
  const Edit edit = editOneByte(file, 10, 'Y');
  service_.model().removeContentVersion(edit.sourceVersion);
  pushOnce(engine);
  std::vector<Row> left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_EQ(left[0].errorCode, "server_404");

  // The same staged content as a create at its tenth attempt.
  sql().execute("UPDATE pending_operation SET kind = 'createFile', attempt_count = 9");
  makeDue();
  pushOnce(engine);
  EXPECT_EQ(diagnostics("The original content of an edited file is no longer available").size(),
            1u);
  EXPECT_TRUE(std::filesystem::exists(store_->staging().unsentRoot()));
  EXPECT_FALSE(std::filesystem::is_empty(store_->staging().unsentRoot()));
  EXPECT_EQ(diagnostics("Remote conflict reconciled").size(), 1u);
}

// A source read during an upload asks the API for a read URL, then reads
// the storage URL. Only a refusal by the storage URL is the URL's own (an
// ordinary counted failure); the API's 403 and 402 keep their meaning.
TEST_F(UploadEdit, OnlyTheStorageURLsRefusalOfASourceReadIsTakenForARefusedURL) {
  struct Case {
    const char* name;
    const char* pathPrefix;  // after the organization's prefix, or absolute
    int status;
    bool storageRefusal;  // else the API's own answer
  };
  const std::string org = std::string("/api/organizations/") + kOrg;
  const std::vector<Case> cases = {
      {"read URL request 403", "/storage/versions/", 403, false},
      {"read URL request 402", "/storage/versions/", 402, false},
      // Twice: the cache asks for a fresh URL once after a refusal.
      {"storage URL 403", "/content/", 403, true},
      {"storage URL 402", "/content/", 402, true},
  };
  const StorageNode file = remoteFile(4 * kMiB);
  SyncEngine& engine = startedUploader(kMiB);
  editOneByte(file, 10, 'Q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql().execute("DELETE FROM diagnostic");
    sql().execute("UPDATE pending_operation SET attempt_count = 0, quota_paused = 0");
    makeDue();
    const std::string prefix = c.storageRefusal ? c.pathPrefix : org + c.pathPrefix;
    service_.faults().failNext(c.storageRefusal ? 2 : 1, c.status,
                               R"({"error":{"message":"refused"}})", prefix);
    pushOnce(engine);
    service_.faults().reset();
    const std::vector<Row> left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(diagnostics("A storage URL refused the upload").size(), c.storageRefusal ? 1u : 0u);
    if (c.storageRefusal) {
      EXPECT_EQ(left[0].attempts, 1);
      EXPECT_FALSE(left[0].quotaPaused);
    } else if (c.status == 403) {
      EXPECT_EQ(diagnostics("Accepted local content is waiting for write access").size(), 1u);
    } else {
      EXPECT_TRUE(left[0].quotaPaused);
    }
  }
}

// The service completed the upload, but another version replaced it before
// the node was fetched: every retry would find the same, so the change goes
// to the conflict path (the newer content wins, the local bytes are kept).
TEST_F(UploadEdit, ANewerVersionSeenAfterTheCompletionIsReconciledNotRetried) {
  const StorageNode file = remoteFile(2 * kMiB);
  SyncEngine& engine = startedUploader(kMiB);
  editOneByte(file, 5, 'Z');
  service_.model().putContentVersion("ver_newer", "newer bytes");
  SyncPoint::instance().setCallback("UploadCoordinator::SessionCompleted",
                                    [&] { tree().replaceContent(file.id, "ver_newer", 11); });
  pushOnce(engine);
  EXPECT_EQ(diagnostics("Remote conflict reconciled").size(), 1u);
  EXPECT_EQ(store_->nodes().node(file.id)->contentVersionId, "ver_newer");
  // The copy is the change's next attempt after a refusal, not a retry of
  // the same upload.
  for (const Row& row : rows()) EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(logLinesStartingWith("upload_superseded"), 1u);
  SyncPoint::instance().clearCallback("UploadCoordinator::SessionCompleted");

  // The local bytes survive as the conflicted copy, beside the newer file.
  ASSERT_EQ(rows().size(), 1u);
  makeDue();
  pushOnce(engine);
  EXPECT_TRUE(rows().empty());
  std::string expected(static_cast<std::size_t>(*file.sizeBytes), '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = service::ServiceModel::generatedByte(static_cast<std::int64_t>(i));
  }
  expected[5] = 'Z';
  std::optional<StorageNode> copy;
  for (const StorageNode& n : tree().nodes(kDrive)) {
    if (!n.deleted && n.name.find("conflicted copy") != std::string::npos) copy = n;
  }
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->sizeBytes, *file.sizeBytes);
  EXPECT_EQ(serviceChecksum(*copy), CRC64NVME::checksum(expected));
  EXPECT_EQ(service_.model().contentView(*copy->contentVersionId)->bytes(0, 8),
            expected.substr(0, 8));
  EXPECT_EQ(service_.model().contentView(*tree().node(file.id)->contentVersionId)->bytes(0, 11),
            "newer bytes");
}

// `viewerRead` runs once the upload's file is there and before it starts.
void UploadFlow::expectNarrowedToOnePartAtATime(const std::function<void()>& viewerRead) {
  SyncEngine& engine = startedUploader(8 * kMiB);
  createdFile("narrow.bin", patterned(32 * kMiB, 5));
  viewerRead();
  sessions().setPartDelay(std::chrono::minutes(5));
  ASSERT_TRUE(engine.claimNextOperation({}));
  // Four transfers started: one holds the only slot, three wait for it.
  ASSERT_TRUE(waitFor([&] { return coordinator_->slots().waiters() == 3; }));
  ASSERT_TRUE(waitFor([&] { return sessions().stats().partPuts == 1; }));
  EXPECT_EQ(coordinator_->slots().partsHeld(), 1);
  sessions().setPartDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(waitFor([&] { return engine.uploadTasksRunning() == 0; }));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(sessions().stats().peakPartPutsInFlight, 1);
}

TEST_F(UploadFlow, AViewerReadDuringAnUploadNarrowsItToOnePartAtATime) {
  expectNarrowedToOnePartAtATime([&] { activity_.stamp(); });
}

// The rule driven by a real read: a read a viewer waits on, of a block that
// is not cached, through the Drive's own block cache.
TEST_F(UploadFlow, ARealViewerReadThroughTheCacheNarrowsTheUpload) {
  expectNarrowedToOnePartAtATime([&] {
    const std::string watched = patterned(kMiB, 9);
    service_.model().putContentVersion("ver_watched", watched);
    EXPECT_EQ(cache_->read("ver_watched", kMiB, 0, 4096, /*viewer=*/true), watched.substr(0, 4096));
  });
}

}  // namespace
}  // namespace varnel::testing_support
