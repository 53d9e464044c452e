// A service that misbehaves, met through a real mount: every fault ends
// within a bounded number of requests, with the rows, diagnostics and names
// the rules give, and no listing ever shows a name twice.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test {
namespace {

using B = ReplicaStore::Binding;

// The names readdir gives for `folder`, every one as often as it comes.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) found.emplace_back(entry->d_name);
  ::closedir(dir);
  return found;
}

// Lists a folder over and over while it lives and keeps any name it saw
// twice in one listing.
class ListingWatch {
 public:
  explicit ListingWatch(fs::path folder)
      : thread_([this, folder = std::move(folder)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::map<std::string, int> seen;
            for (const std::string& name : listing(folder)) {
              if (++seen[name] == 2) {
                MutexLock lock(mu_);
                twice_.insert(name);
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::set<std::string> namesListedTwice() {
    MutexLock lock(mu_);
    return twice_;
  }

 private:
  Mutex mu_;
  std::set<std::string> twice_ GUARDED_BY(mu_);
  std::jthread thread_;
};

class MountServiceFaults : public ::testing::Test {
 protected:
  void mount() {
    const std::string output = drive.mount(mountPoint, status);
    ASSERT_EQ(status, 0) << output;
  }

  std::int64_t queryInt(const std::string& sql, const ReplicaStore::Bindings& bindings = {}) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return ReplicaStoreTestAccess(replica).queryInt(sql, bindings);
  }
  std::int64_t queued() { return queryInt("SELECT COUNT(*) FROM pending_operation"); }
  // The fields of each diagnostic with `message`, oldest first.
  std::vector<std::string> diagnosticFields(const std::string& message) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    std::vector<std::string> found;
    ReplicaStoreTestAccess(replica).forEachRow(
        "SELECT fields FROM diagnostic WHERE message = ? ORDER BY timestamp", {B::text(message)},
        [&](const SQLiteStatement& row) { found.push_back(row.blob(0)); });
    return found;
  }
  std::int64_t diagnostics(const std::string& message) {
    return queryInt("SELECT COUNT(*) FROM diagnostic WHERE message = ?", {B::text(message)});
  }
  // What the backoff would bring after its delay, brought now: a test of the
  // count need not wait out the delays themselves.
  void makeRetriesDue() {
    ReplicaStore replica(drive.container / "replica.sqlite");
    ReplicaStoreTestAccess(replica).execute(
        "UPDATE pending_operation SET next_attempt_at = 0 WHERE state = 'pending'");
  }
  std::size_t requestsHolding(const std::string& method, const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& request : drive.service.requests()) {
      if (request.method == method && request.target.find(fragment) != std::string::npos) ++count;
    }
    return count;
  }
  std::size_t sessionsCreated() {
    std::size_t count = 0;
    for (const auto& request : drive.service.requests()) {
      if (request.method == "POST" && request.target == org() + "/storage/uploads") ++count;
    }
    return count;
  }
  std::size_t liveServiceNodesNamedLike(const std::string& prefix) {
    std::size_t count = 0;
    for (const StorageNode& n : tree().nodes(drive.sample.driveId)) {
      if (!n.deleted && n.name.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }
  std::string org() const { return "/api/organizations/" + drive.sample.organizationId; }
  // What a failed wait shows: the faults still armed, the requests sent, the
  // queue and the latest diagnostics, so a failure on a loaded machine can be
  // read from its output alone.
  std::string engineState() {
    std::ostringstream out;
    out << "faults armed: " << faults().armedLeft() << "\n";
    std::map<std::string, int> sent;
    for (const auto& request : drive.service.requests()) {
      ++sent[request.method + " " + request.target.substr(0, request.target.find('?'))];
    }
    for (const auto& [request, count] : sent) out << "sent " << count << "x " << request << "\n";
    ReplicaStore replica(drive.container / "replica.sqlite");
    ReplicaStoreTestAccess access(replica);
    access.forEachRow(
        "SELECT kind, state, attempt_count, next_attempt_at, IFNULL(last_error, '') "
        "FROM pending_operation",
        {}, [&](const SQLiteStatement& row) {
          out << "queued " << row.text(0) << " " << row.text(1) << " attempt " << row.text(2)
              << " due " << row.text(3) << " " << row.text(4) << "\n";
        });
    access.forEachRow(
        "SELECT id, name, deleted FROM node WHERE parent_id IS NOT NULL OR name <> ''", {},
        [&](const SQLiteStatement& row) {
          out << "node " << row.text(0) << " \"" << row.text(1) << "\" deleted " << row.text(2)
              << "\n";
        });
    access.forEachRow(
        "SELECT timestamp, category, message, fields FROM diagnostic ORDER BY timestamp DESC "
        "LIMIT 30",
        {}, [&](const SQLiteStatement& row) {
          out << "diagnostic " << row.text(0) << " " << row.text(1) << " " << row.text(2) << " "
              << row.blob(3) << "\n";
        });
    return out.str();
  }
  // What the service holds for the file `name` at the Drive's root.
  std::optional<std::string> serviceBytes(const std::string& name) {
    std::optional<StorageNode> node = serviceNode(tree(), drive.sample.driveId, {name});
    if (!node || !node->contentVersionId) return std::nullopt;
    const auto stored = drive.service.model().contentView(*node->contentVersionId);
    if (!stored) return std::nullopt;
    return stored->bytes(0, stored->size());
  }

  service::DriveTree& tree() { return drive.service.model().driveTree(); }
  service::FaultSwitches& faults() { return drive.service.faults(); }

  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
};

// Pages that bring nothing, or nothing but a node the pull has applied
// already, and never reach the end fail the pull after a few requests: at
// the mount, the mount helper says so within seconds; once mounted, the
// Drive's pull health records an invalid response.
TEST_F(MountServiceFaults, PaginationWithoutProgressEndsThePullWithinAFewRequests) {
  struct Case {
    const char* name;
    std::function<void(bool)> set;
    std::string route;
  } cases[] = {
      {"snapshot page after page", [&](bool on) { faults().setSnapshotWithoutEnd(on); },
       org() + "/storage/desktop/snapshot"},
      {"change cursor creeping by one", [&](bool on) { faults().setChangeFeedCreeping(on); },
       org() + "/storage/desktop/changes"},
      {"snapshot pages of one known node",
       [&](bool on) { faults().setSnapshotWithoutEnd(on, service::EndlessPageItems::knownNode); },
       org() + "/storage/desktop/snapshot"},
      {"change pages of one known node",
       [&](bool on) { faults().setChangeFeedCreeping(on, service::EndlessPageItems::knownNode); },
       org() + "/storage/desktop/changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive.service.clearRequests();
    c.set(true);
    const auto start = std::chrono::steady_clock::now();
    const std::string output = drive.mount(mountPoint, status);
    EXPECT_NE(status, 0) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_LE(drive.service.requestCount(c.route), 5u);
    c.set(false);
  }

  mount();
  drive.service.clearRequests();
  const std::string changes = org() + "/storage/desktop/changes";
  faults().setChangeFeedCreeping(true);
  ASSERT_TRUE(waitFor([&] {
    ReplicaStore replica(drive.container / "replica.sqlite");
    std::optional<SyncPullStall> stall = replica.health().pullHealth(drive.sample.driveId);
    return stall && stall->reason == SyncPullFailureReason::invalidResponse;
  }));
  // One failed pull is a few requests; the next waits for its backoff.
  EXPECT_LE(drive.service.requestCount(changes), 10u);
  faults().setChangeFeedCreeping(false);
  EXPECT_TRUE(waitFor([&] {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return !replica.health().pullHealth(drive.sample.driveId).has_value();
  }));
}

// A change feed that keeps paging (a node at a new version on every page,
// toward a latest cursor it never reaches) holds no local change back: a new
// file is uploaded while the pull goes on, and the pull is not counted as a
// failure meanwhile.
TEST_F(MountServiceFaults, ANewFileIsUploadedWhileTheChangeFeedKeepsPaging) {
  mount();
  const std::string changes = org() + "/storage/desktop/changes";
  drive.service.clearRequests();
  faults().setChangeFeedCreeping(true, service::EndlessPageItems::freshNode);
  ASSERT_TRUE(waitFor([&] { return drive.service.requestCount(changes) >= 10; }));

  const std::string name = "made while paging.bin";
  const std::string bytes(300000, 'p');
  {
    std::ofstream out(mountPoint / name, std::ios::binary);
    out << bytes;
  }
  ASSERT_TRUE(waitFor(
      [&] {
        return queued() == 0 && serviceNode(tree(), drive.sample.driveId, {name}).has_value();
      },
      std::chrono::seconds(30)))
      << "the file was not uploaded while the feed kept paging";
  const std::size_t pagesWhenSent = drive.service.requestCount(changes);
  EXPECT_EQ(serviceBytes(name), bytes);
  EXPECT_EQ(sessionsCreated(), 1u);

  // The pull goes on after the upload, still without a recorded failure.
  EXPECT_TRUE(waitFor([&] { return drive.service.requestCount(changes) >= pagesWhenSent + 10; }));
  ReplicaStore replica(drive.container / "replica.sqlite");
  EXPECT_FALSE(replica.health().pullHealth(drive.sample.driveId).has_value());
  faults().setChangeFeedCreeping(false);
}

// The upload completed on the service, but the node fetch after it failed:
// the change feed brings the service's node before the create commits. The
// listing shows the file once all along, and the retry commits it.
TEST_F(MountServiceFaults, AFailedNodeFetchAfterCompletionNeverListsTheFileTwice) {
  mount();
  ListingWatch watch(mountPoint);
  struct Case {
    const char* name;
    std::function<void()> arm;
  } cases[] = {
      {"a plain 500", [&] { faults().failNext(2, 500, "{}", org() + "/storage/desktop/nodes/"); }},
      {"a size that disagrees", [&] { faults().misreportNodeSizeNext(2); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(++n) + ".bin";
    drive.service.clearRequests();
    c.arm();
    {
      std::ofstream out(mountPoint / name, std::ios::binary);
      out << std::string(300000, 'x');
    }
    // The service's node arrives through a pull while the create waits.
    ASSERT_TRUE(waitFor([&] {
      return serviceNode(tree(), drive.sample.driveId, {name}).has_value() &&
             queryInt("SELECT COUNT(*) FROM node WHERE name = ? AND deleted = 0",
                      {B::text(name)}) == 2;
    })) << "the service's node never arrived beside the local one";
    const std::vector<std::string> seen = listing(mountPoint);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 1);
    ASSERT_TRUE(waitFor([&] { return queued() == 0; }));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM node WHERE name = ? AND deleted = 0", {B::text(name)}),
              1);
    EXPECT_EQ(contents(mountPoint / name), std::string(300000, 'x'));
    EXPECT_EQ(liveServiceNodesNamedLike(name), 1u);
    // One upload session: each retry completes it again.
    EXPECT_EQ(sessionsCreated(), 1u);
    EXPECT_LE(requestsHolding("POST", "/complete"), 3u);
  }
  EXPECT_TRUE(watch.namesListedTwice().empty()) << nlohmann::json(watch.namesListedTwice()).dump();
}

// A service that refuses a create with 409 every time: each refusal is the
// change's next attempt, due after its backoff; after the attempt limit a
// file's bytes wait in Unsent Changes and a folder waits at the longest
// delay, under the last name it was given.
TEST_F(MountServiceFaults, A409ForeverCostsABoundedNumberOfAttemptsAndNames) {
  mount();
  ListingWatch watch(mountPoint);
  struct Case {
    const char* name;
    std::string stem;
    std::function<void()> make;
    std::function<void()> arm;
    std::string sentFragment;
    const char* lastResolution;
  } cases[] = {
      {"completion of an upload", "refused",
       [&] {
         std::ofstream out(mountPoint / "refused.bin", std::ios::binary);
         out << std::string(200000, 'r');
       },
       [&] { faults().failNextContaining(100000, 409, "{}", "/complete"); }, "/complete",
       "kept a create the service kept refusing in Unsent Changes"},
      {"folder command", "Refused folder",
       [&] { ASSERT_TRUE(fs::create_directory(mountPoint / "Refused folder")); },
       [&] { faults().failNext(100000, 409, "{}", org() + "/storage/desktop/commands"); },
       "/storage/desktop/commands",
       "kept a create the service kept refusing waiting at the longest delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive.service.clearRequests();
    const std::int64_t before = diagnostics("Remote conflict reconciled");
    c.arm();
    c.make();
    constexpr std::int64_t kLimit = ReplicaQueue::kAttemptsBeforeGivingUp;
    for (std::int64_t attempt = 1; attempt <= kLimit; ++attempt) {
      SCOPED_TRACE(attempt);
      // A refusal is the next attempt, due after that attempt's delay.
      ASSERT_TRUE(
          waitFor([&] { return diagnostics("Remote conflict reconciled") >= before + attempt; }));
      if (attempt < kLimit) {
        const double delay = queryInt(
            "SELECT CAST(next_attempt_at - strftime('%s','now') AS INTEGER) FROM pending_operation "
            "WHERE attempt_count = ?",
            {B::int64(attempt)});
        EXPECT_NEAR(delay, ReplicaQueue::retryDelaySeconds(attempt), 2.0);
      }
      makeRetriesDue();
    }
    const std::vector<std::string> reconciled = diagnosticFields("Remote conflict reconciled");
    ASSERT_EQ(reconciled.size(), static_cast<std::size_t>(before + kLimit));
    EXPECT_NE(reconciled.back().find(c.lastResolution), std::string::npos) << reconciled.back();
    EXPECT_EQ(requestsHolding("POST", c.sentFragment), static_cast<std::size_t>(kLimit));
    if (c.sentFragment == "/complete") {
      EXPECT_EQ(sessionsCreated(), static_cast<std::size_t>(kLimit));
    }
    // One name per refusal but the last, and never two at once.
    const std::vector<std::string> root = listing(mountPoint);
    EXPECT_LE(std::count_if(root.begin(), root.end(),
                            [&](const std::string& n) { return n.rfind(c.stem, 0) == 0; }),
              1);
    faults().reset();
    drive.service.clearRequests();
  }
  // The file's bytes are kept; the folder is sent once the service lets it.
  // readdir also gives "." and "..", in an order the disk's name hashing
  // picks, so the kept file is found by what it is, not by where it lists.
  std::vector<fs::path> kept;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(drive.container / "Unsent Changes"))
    if (entry.is_regular_file()) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(contents(kept.front()), std::string(200000, 'r'));
  makeRetriesDue();
  ASSERT_TRUE(waitFor([&] { return queued() == 0; }));
  EXPECT_EQ(liveServiceNodesNamedLike("Refused folder"), 1u);
  EXPECT_TRUE(watch.namesListedTwice().empty()) << nlohmann::json(watch.namesListedTwice()).dump();
}

// A completion refused on the content checksum (a part damaged on its way
// in) drops its session, and the next attempt sends every part again in a
// new one; an upload whose session paths all answer 404 for a while (the
// service lost the session) commits at its next attempt once that ends,
// due by the backoff. Either way the bytes arrive whole, after one more
// session at most, and the file is listed once all along.
TEST_F(MountServiceFaults, AnUploadTheServiceDamagedOrLostCommitsAtItsNextAttempt) {
  mount();
  ListingWatch watch(mountPoint);
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::int64_t failedAttempts;  // counted attempts before the fault ends
    bool newSession;              // the next attempt must send every part afresh
  } cases[] = {
      {"a part damaged in transit", [&] { drive.service.model().uploads().corruptNextPartPuts(1); },
       1, true},
      {"a session the service lost",
       [&] {
         faults().failNext(100000, 404, R"({"error":{"message":"No such upload"}})",
                           org() + "/storage/uploads/");
       },
       2, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "upload" + std::to_string(++n) + ".bin";
    const std::string bytes(3'000'000 + n, static_cast<char>('a' + n));
    drive.service.clearRequests();
    const std::size_t sessionsBefore = drive.service.model().uploads().sessions().size();
    c.arm();
    {
      std::ofstream out(mountPoint / name, std::ios::binary);
      out << bytes;
    }
    const std::string attempts = "SELECT COALESCE(MAX(attempt_count), 0) FROM pending_operation";
    ASSERT_TRUE(waitFor([&] { return queryInt(attempts) >= c.failedAttempts; }));
    faults().reset();
    const std::int64_t failed = queryInt(attempts);
    const std::int64_t dueIn = queryInt(
        "SELECT CAST(MAX(next_attempt_at) - strftime('%s','now') AS INTEGER) FROM "
        "pending_operation");
    EXPECT_LE(dueIn, ReplicaQueue::retryDelaySeconds(failed) + 1);
    // The next attempt commits it: no attempt fails after the fault.
    std::int64_t mostAttempts = failed;
    ASSERT_TRUE(waitFor(
        [&] {
          mostAttempts = std::max(mostAttempts, queryInt(attempts));
          return queued() == 0;
        },
        std::chrono::seconds(dueIn + 60)));
    EXPECT_EQ(mostAttempts, failed);

    ASSERT_TRUE(serviceNode(tree(), drive.sample.driveId, {name}).has_value());
    const std::optional<std::string> version =
        serviceNode(tree(), drive.sample.driveId, {name})->contentVersionId;
    ASSERT_TRUE(version);
    const auto stored = drive.service.model().contentView(*version);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes(0, stored->size()), bytes);
    EXPECT_EQ(liveServiceNodesNamedLike(name), 1u);
    const auto sessions = drive.service.model().uploads().sessions();
    ASSERT_GT(sessions.size(), sessionsBefore);
    EXPECT_EQ(sessions.back().state, "completed");
    EXPECT_EQ(sessions.back().completionsApplied, 1);
    if (c.newSession) {
      // The refused session is dropped; a second one sends every part.
      ASSERT_EQ(sessions.size() - sessionsBefore, 2u);
      EXPECT_EQ(sessions[sessionsBefore].state, "aborted");
      EXPECT_EQ(static_cast<std::size_t>(sessions.back().partPuts), sessions.back().parts.size());
      EXPECT_EQ(requestsHolding("POST", "/complete"), 2u);
    }
  }
  EXPECT_TRUE(watch.namesListedTwice().empty()) << nlohmann::json(watch.namesListedTwice()).dump();
}

// A command stalled past the client's idle timeout is carried out by the
// service after the client gave up on it, before or after its retry: the
// change ends once on the service, under its name, with nothing queued.
TEST_F(MountServiceFaults, ACommandTheClientGaveUpOnIsCarriedOutOnce) {
  Json info = Json::parse(contents(drive.info));
  info["TWTestRequestIdleTimeoutSeconds"] = "2";
  writeFileAtomically(drive.info, info.dump());
  mount();
  ListingWatch watch(mountPoint);
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
  } cases[] = {
      // The client gives up after 2 s and retries about 2 s later.
      {"a little past the timeout", std::chrono::milliseconds(2600)},
      {"past the retry", std::chrono::milliseconds(9000)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Stalled " + std::to_string(++n);
    faults().stallNext(1, c.stall, org() + "/storage/desktop/commands");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(fs::create_directory(mountPoint / name));
    // Nothing queued, and the service has long carried out the stalled one.
    ASSERT_TRUE(waitFor([&] {
      return queued() == 0 &&
             std::chrono::steady_clock::now() - start > c.stall + std::chrono::seconds(2);
    }));
    EXPECT_EQ(liveServiceNodesNamedLike(name), 1u);
    EXPECT_TRUE(serviceNode(tree(), drive.sample.driveId, {name}).has_value());
    EXPECT_TRUE(fs::is_directory(mountPoint / name));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM diagnostic WHERE category = 'conflict'"), 0);
  }
  EXPECT_TRUE(watch.namesListedTwice().empty()) << nlohmann::json(watch.namesListedTwice()).dump();
}

// The service makes a folder from a create the client gave up on, and the
// change feed brings it while the create's retries still fail: once the
// local folder is renamed, the service's folder shows under the old name
// and is removed there. The replayed answer of the create, older than what
// the feed and the removal brought, must not bring the removed folder back:
// the mount and the service end the same.
TEST_F(MountServiceFaults, AReplayedCreateAnswerNeverBringsBackWhatChangedSince) {
  Json info = Json::parse(contents(drive.info));
  info["TWTestRequestIdleTimeoutSeconds"] = "2";
  writeFileAtomically(drive.info, info.dump());
  mount();
  const std::string commands = org() + "/storage/desktop/commands";
  // Carried out after the client gave up; its retries (about 4, 8 and 16 s
  // later) fail, which leaves the create waiting about 16 s more. The client
  // checks its idle time-out about once a second, so the stall lasts well past
  // 2 s: a give-up late by a second or a loaded machine's delay must still
  // come before the answer, or the create succeeds and no retry ever comes.
  faults().stallNext(1, std::chrono::milliseconds(5000), commands);
  faults().failNext(3, 503, "{}", commands);
  ASSERT_TRUE(fs::create_directory(mountPoint / "Made"));
  ASSERT_TRUE(
      waitFor([&] { return serviceNode(tree(), drive.sample.driveId, {"Made"}).has_value(); }));
  const std::string made = serviceNode(tree(), drive.sample.driveId, {"Made"})->id;
  ASSERT_TRUE(waitFor([&] {
    return faults().armedLeft() == 0 &&
           queryInt("SELECT COUNT(*) FROM node WHERE id = ?", {B::text(made)}) == 1;
  })) << engineState();
  ASSERT_EQ(queryInt("SELECT COUNT(*) FROM pending_operation WHERE kind = 'createFolder'"), 1);

  fs::rename(mountPoint / "Made", mountPoint / "Renamed");
  if (fs::is_directory(mountPoint / "Made")) {
    ASSERT_TRUE(fs::remove(mountPoint / "Made"));
    ASSERT_TRUE(waitFor([&] { return tree().node(made)->deleted; }));
  }
  // Still waiting: what follows is the create's retry and its answer.
  ASSERT_EQ(queryInt("SELECT COUNT(*) FROM pending_operation WHERE kind = 'createFolder'"), 1);
  ASSERT_TRUE(waitFor([&] { return queued() == 0; }, std::chrono::seconds(60)));
  // Whatever the outcome, the mount shows the service's Drive.
  for (const char* name : {"Made", "Renamed"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::is_directory(mountPoint / name),
              serviceNode(tree(), drive.sample.driveId, {name}).has_value());
  }
  EXPECT_EQ(liveServiceNodesNamedLike("Made") + liveServiceNodesNamedLike("Renamed"),
            static_cast<std::size_t>(fs::is_directory(mountPoint / "Made")) +
                static_cast<std::size_t>(fs::is_directory(mountPoint / "Renamed")));
}

// An edit of a file deleted before its upload ran is superseded by the
// deletion: no conflicted copy, and the deletion goes out at once.
TEST_F(MountServiceFaults, AnEditThenDeleteSendsTheDeletionAndNoCopy) {
  mount();
  {
    std::ofstream out(mountPoint / "G.txt");
    out << "first";
  }
  ASSERT_TRUE(waitFor([&] {
    return queued() == 0 && serviceNode(tree(), drive.sample.driveId, {"G.txt"}).has_value();
  }));
  const std::string id = serviceNode(tree(), drive.sample.driveId, {"G.txt"})->id;
  drive.service.clearRequests();
  // The edit's upload fails once, so the deletion comes before its retry.
  faults().failNext(1, 503, "{}", org() + "/storage/uploads");
  {
    std::ofstream out(mountPoint / "G.txt", std::ios::trunc);
    out << "second";
  }
  ASSERT_TRUE(waitFor([&] { return sessionsCreated() >= 1; }));
  ASSERT_TRUE(fs::remove(mountPoint / "G.txt"));
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      waitFor([&] { return tree().node(id)->deleted && queued() == 0; }, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - deleted, std::chrono::seconds(15));
  EXPECT_EQ(sessionsCreated(), 1u);
  EXPECT_EQ(diagnostics("A content change was superseded by the file's deletion"), 1);
  EXPECT_EQ(liveServiceNodesNamedLike("G"), 0u);
  EXPECT_FALSE(fs::exists(mountPoint / "G.txt"));
  for (const std::string& name : listing(mountPoint))
    EXPECT_EQ(name.rfind("G", 0), std::string::npos);
}

// An edit the engine undoes in the replica (a refusal turned into a conflict
// copy, a change given up after failing again and again) leaves no trace in
// what the mount shows: the kernel may hold the edit's bytes in its cached
// pages, and nothing that reads the file afterwards, or edits it, may see
// them where the replica no longer holds them.
// One edit, which must be acknowledged; returns what its read gave.
std::string edited(const fs::path& file, std::size_t offset, const std::string& edit) {
  std::string read;
  EXPECT_TRUE(readModifyWrite(file, offset, edit, read)) << std::strerror(errno);
  return read;
}

// The bytes of each live file of the Drive's root on the service whose
// name starts with `stem`, by name.
std::map<std::string, std::string> serviceFiles(StandInDrive& drive, const std::string& stem) {
  std::map<std::string, std::string> found;
  for (const StorageNode& n : drive.service.model().driveTree().nodes(drive.sample.driveId)) {
    if (n.deleted || n.parentId || n.kind != StorageNodeKind::file || !n.contentVersionId ||
        n.name.rfind(stem, 0) != 0) {
      continue;
    }
    const auto content = drive.service.model().contentView(*n.contentVersionId);
    found[n.name] = content ? content->bytes(0, content->size()) : "<no content>";
  }
  return found;
}

// The edit A is made on a file nothing looks at afterwards (no stat, no
// listing: the kernel learns nothing of the file in between), then undone
// in the replica, its bytes kept as a conflict copy. The file then reads as
// the replica holds it, and an edit B made by reading the file and writing
// into it ends as what was read with B on it, the copy holding base + A.
TEST_F(MountServiceFaults, AnUndoneEditsBytesAreNeitherShownNorCarriedIntoTheNextEdit) {
  struct Case {
    const char* name;
    // Arms the service so that the upload of the next edit is undone.
    std::function<void()> arm;
    // Waits (on the replica and the service only) for the edit's undoing.
    std::function<bool()> undone;
    // Brings what is due now, while the undoing waits for retries.
    bool hurry = false;
  };
  // The counts of undoings before each case.
  std::int64_t reconciled = 0;
  std::int64_t rolledBack = 0;
  const std::string conflict = R"({"error":{"message":"The remote item changed."}})";
  const std::string failing = R"({"error":{"message":"down"}})";
  const Case cases[] = {
      {"409 on the upload session's create",
       [&] { faults().failNext(1, 409, conflict, org() + "/storage/uploads"); },
       [&] { return diagnostics("Remote conflict reconciled") > reconciled; }},
      {"409 on the upload's completion",
       [&] { faults().failNextContaining(1, 409, conflict, "/complete"); },
       [&] { return diagnostics("Remote conflict reconciled") > reconciled; }},
      {"a session create failing until the change is given up",
       // Exactly the attempts that give it up: the copy's create, which the
       // hurried retries send at once, goes up.
       [&] {
         faults().failNext(static_cast<int>(ReplicaQueue::kAttemptsBeforeGivingUp), 500, failing,
                           org() + "/storage/uploads");
       },
       [&] { return diagnostics("A repeatedly failing change was rolled back") > rolledBack; },
       true},
  };
  const std::string base = "base bytes of the file, long enough for two edits apart.\n";
  const std::string editA = "<edit A>";
  const std::string editB = "<edit B>";
  constexpr std::size_t kOffsetA = 5;
  constexpr std::size_t kOffsetB = 30;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string stem = "case" + std::to_string(i);
    drive.service.model().putContentVersion("ver_" + stem, base);
    tree().addFile(drive.sample.driveId, std::nullopt, stem + ".txt", "ver_" + stem,
                   static_cast<std::int64_t>(base.size()));
  }
  mount();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string stem = "case" + std::to_string(i);
    const fs::path file = mountPoint / (stem + ".txt");
    faults().reset();
    reconciled = diagnostics("Remote conflict reconciled");
    rolledBack = diagnostics("A repeatedly failing change was rolled back");
    c.arm();
    ASSERT_EQ(edited(file, kOffsetA, editA), base);
    const std::string withA = applied(base, kOffsetA, editA);
    ASSERT_TRUE(waitFor([&] {
      if (c.hurry) makeRetriesDue();
      return c.undone();
    })) << engineState();
    // The copy goes up as a new file; the edited file is the service's again.
    ASSERT_TRUE(waitFor([&] {
      if (c.hurry) makeRetriesDue();
      return queued() == 0 && serviceFiles(drive, stem).size() == 2;
    })) << engineState();
    std::map<std::string, std::string> remote = serviceFiles(drive, stem);
    ASSERT_EQ(remote[stem + ".txt"], base);

    // What the replica holds, not the undone edit.
    EXPECT_EQ(contents(file), base);
    const std::string read = edited(file, kOffsetB, editB);
    EXPECT_EQ(read, base);
    const std::string expected = applied(read, kOffsetB, editB);
    ASSERT_TRUE(waitFor([&] {
      return queued() == 0 && serviceFiles(drive, stem)[stem + ".txt"] == expected;
    })) << "the service holds \""
        << serviceFiles(drive, stem)[stem + ".txt"] << "\", the edit made \"" << expected << "\"";
    EXPECT_EQ(contents(file), expected);
    remote = serviceFiles(drive, stem);
    ASSERT_EQ(remote.size(), 2u);
    remote.erase(stem + ".txt");
    EXPECT_EQ(remote.begin()->second, withA) << "the copy " << remote.begin()->first;
    EXPECT_EQ(contents(mountPoint / remote.begin()->first), withA);
  }
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

}  // namespace
}  // namespace varnel::volume_test
