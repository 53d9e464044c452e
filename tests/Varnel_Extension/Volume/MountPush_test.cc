// Namespace changes made through a real mount reach the stand-in as desktop
// commands, in order, and the mount follows the identifiers the service
// gives; a daemon killed between a command's send and its commit replays it
// under the same key at the next mount.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "Shared/Base/Base64.h"
#include "Shared/Base/Concat.h"
#include "Shared/Base/Logger.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Base/TestSeed.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/StepWatchdog.h"

namespace varnel::volume_test {
namespace {

using nlohmann::json;

json payloadOf(const json& envelope) {
  return json::parse(*base64::decode(envelope.at("payload").get<std::string>()));
}

class MountPush : public MountedDrive<> {
 protected:
  int status = -1;
};

TEST_F(MountPush, FolderChangesReachTheServiceInOrderAndTheMountFollowsTheirIdentifiers) {
  service::DriveTree& tree = drive.service.model().driveTree();
  service::DesktopCommands& commands = drive.service.model().commands();
  const std::string& driveId = drive.sample.driveId;

  // A folder made, filled and renamed before its create is sent.
  ASSERT_TRUE(fs::create_directory(mountPoint / "Box"));
  ASSERT_TRUE(fs::create_directory(mountPoint / "Box" / "Inner"));
  fs::rename(mountPoint / "Box", mountPoint / "Crate");
  // Held open across the commit that gives it the service's identifier.
  const int held = open((mountPoint / "Crate").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_TRUE(waitFor([&] {
    EXPECT_TRUE(fs::is_directory(mountPoint / "Crate" / "Inner"));
    return serviceNode(tree, driveId, {"Crate", "Inner"}).has_value();
  }));
  const StorageNode crate = *serviceNode(tree, driveId, {"Crate"});
  std::vector<json> sent = commands.applied();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("kind"), "createFolder");
  EXPECT_EQ(sent[0].size(), 8u) << sent[0].dump();
  EXPECT_TRUE(sent[0].at("baseMetadataVersion").is_null());
  EXPECT_EQ(sent[1].at("kind"), "createFolder");
  EXPECT_EQ(payloadOf(sent[1]), (json{{"name", "Inner"}, {"parentId", crate.id}}));

  // The item the kernel holds now stands for the service's folder.
  ASSERT_EQ(mkdirat(held, "Through the handle", 0755), 0);
  ASSERT_TRUE(waitFor([&] {
    return serviceNode(tree, driveId, {"Crate", "Through the handle"}).has_value();
  }));
  close(held);

  // Move with a new name, trash, and a restore queued by the host.
  fs::rename(mountPoint / "Crate" / "Inner", mountPoint / "Moved");
  ASSERT_TRUE(waitFor([&] { return serviceNode(tree, driveId, {"Moved"}).has_value(); }));
  const std::string movedId = serviceNode(tree, driveId, {"Moved"})->id;
  ASSERT_TRUE(fs::remove(mountPoint / "Moved"));
  ASSERT_TRUE(waitFor([&] { return tree.node(movedId)->deleted; }));
  {
    ReplicaStore replica(drive.container / "replica.sqlite");
    ReplicaStoreTestAccess(replica).execute(
        "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload,\n"
        "  base_metadata_version, created_at, next_attempt_at)\n"
        "VALUES('op_restore', 'key_restore', ?, ?, 'restore', '{}', ?, 1, 0)",
        {ReplicaBinding::text(driveId), ReplicaBinding::text(movedId),
         ReplicaBinding::int64(tree.node(movedId)->metadataVersion)});
  }
  ASSERT_TRUE(waitFor([&] { return !tree.node(movedId)->deleted; }));
  ASSERT_TRUE(waitFor([&] { return fs::is_directory(mountPoint / "Moved"); }));

  sent = commands.applied();
  std::vector<std::string> kinds;
  for (const json& envelope : sent) kinds.push_back(envelope.at("kind"));
  // A move under a new name goes out as a move, then a rename.
  const std::vector<std::string> tail(kinds.end() - 5, kinds.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"createFolder", "move", "rename", "trash", "restore"}))
      << json(kinds).dump();
  const json& move = sent[sent.size() - 4];
  const json& rename = sent[sent.size() - 3];
  EXPECT_EQ(move.at("nodeId"), movedId);
  EXPECT_TRUE(payloadOf(move).at("parentId").is_null());
  EXPECT_EQ(rename.at("nodeId"), movedId);
  EXPECT_EQ(payloadOf(rename), (json{{"name", "Moved"}, {"parentId", nullptr}}));
  EXPECT_GT(rename.at("baseMetadataVersion").get<std::int64_t>(),
            move.at("baseMetadataVersion").get<std::int64_t>());
  EXPECT_TRUE(move.at("baseMetadataVersion").is_number_integer());
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

TEST_F(MountPush, ADaemonKilledBeforeItsCommitReplaysTheCommandOnceAtTheNextMount) {
  std::string output;
  service::DesktopCommands& commands = drive.service.model().commands();
  const pid_t daemon = daemonServing(mountPoint);
  ASSERT_GT(daemon, 0);

  // The service applies the create and holds its answer while the daemon dies.
  commands.holdAfterApply(1, std::chrono::seconds(2));
  ASSERT_TRUE(fs::create_directory(mountPoint / "Survivor"));
  ASSERT_TRUE(waitFor([&] { return commands.applied().size() == 1; }));
  const std::string key = commands.applied()[0].at("idempotencyKey");
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return kill(daemon, 0) != 0; }));
  unmountFuse(mountPoint.string(), true);

  output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;
  ASSERT_TRUE(waitFor([&] { return commands.answeredCount(key) >= 2; }));
  EXPECT_EQ(commands.appliedCount(key), 1);
  EXPECT_TRUE(fs::is_directory(mountPoint / "Survivor"));
  ASSERT_TRUE(waitFor([&] {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation") == 0;
  }));
  std::size_t survivors = 0;
  for (const StorageNode& n : drive.service.model().driveTree().nodes(drive.sample.driveId)) {
    if (n.name == "Survivor") ++survivors;
  }
  EXPECT_EQ(survivors, 1u);
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

// The relative paths of every folder and file under `root` through the mount.
// The engine may change the tree under a walk (a reconciled conflict moves a
// folder), so a walk that loses its way starts again.
std::set<std::string> localTree(const fs::path& root) {
  for (int attempt = 0;; ++attempt) {
    std::set<std::string> found;
    try {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found.insert(fs::relative(entry.path(), root).string());
      }
      return found;
    } catch (const fs::filesystem_error&) {
      if (attempt == 10) throw;
    }
  }
}

// The same of the service's live nodes under the folder `rootId`.
std::set<std::string> serviceTree(service::DriveTree& tree, const std::string& driveId,
                                  const std::string& rootId) {
  std::map<std::string, StorageNode> byId;
  for (const StorageNode& n : tree.nodes(driveId)) byId[n.id] = n;
  std::set<std::string> found;
  for (const auto& [id, n] : byId) {
    std::string path;
    std::optional<std::string> at = id;
    bool live = true;
    while (at && *at != rootId) {
      const StorageNode& step = byId.at(*at);
      if (step.deleted) live = false;
      path = path.empty() ? step.name : step.name + "/" + path;
      at = step.parentId;
    }
    if (live && at && id != rootId) found.insert(path);
  }
  return found;
}

// The longest one step of a soak's workload, or one look at the mount,
// may take: none waits for the service, so only a daemon that stopped
// answering passes it.
constexpr std::chrono::seconds kStepBound{60};

// Waits up to `limit` for `done`, each look through the mount bounded by
// `watch`; false when the limit passed or the mount stopped answering.
bool waitAnswering(StepWatchdog& watch, const std::function<bool()>& done,
                   std::chrono::seconds limit) {
  bool met = false;
  waitFor([&] { return !watch.run("a look through the mount", [&] { met = done(); }) || met; },
          limit);
  return met && watch.hung().empty();
}

// Runs `step` until `changes` reaches `wanted` and the soak's duration is
// over, or `limit` after that; every step, and a listing of the root after
// it, bounded by `watch`. False when the mount stopped answering.
bool soakSteps(StepWatchdog& watch, const int& changes, int wanted, std::chrono::seconds limit,
               const std::function<void()>& step) {
  const auto soakEnd = std::chrono::steady_clock::now() + soakDuration();
  const auto until = soakEnd + limit;
  for (int n = 1; (changes < wanted || std::chrono::steady_clock::now() < soakEnd) &&
                  std::chrono::steady_clock::now() < until;
       ++n) {
    if (!watch.run(concat("workload step ", std::to_string(n)), step) || !watch.listRoot()) {
      return false;
    }
  }
  return true;
}

// How long the changes may take to settle once the workload is over: a
// long soak may leave some in a backoff of up to 300 s.
std::chrono::seconds settleLimit(std::chrono::seconds usual) {
  return soakDuration().count() > 0 ? std::chrono::seconds(400) : usual;
}

TEST_F(MountPush, UnderRandomFaultsTheServiceEndsWithTheLocalTreeAndNothingLeftQueued) {
  service::DriveTree& tree = drive.service.model().driveTree();
  const std::string& driveId = drive.sample.driveId;
  const fs::path soak = mountPoint / "Soak";
  ASSERT_TRUE(fs::create_directory(soak));
  ASSERT_TRUE(waitFor([&] { return serviceNode(tree, driveId, {"Soak"}).has_value(); }));
  const std::string soakId = serviceNode(tree, driveId, {"Soak"})->id;

  // Every route of the service fails one request in five: 5xx, resets and
  // stalls well inside the client's idle timeout.
  const unsigned seed = testing::testSeed(20261214);
  drive.service.faults().setRandomFaults(20, std::chrono::milliseconds(400), seed);
  std::mt19937 random(seed);
  std::vector<fs::path> folders{soak};
  int next = 0;
  int changes = 0;
  // A fixed amount of work, not a fixed time: a slow machine takes longer
  // instead of testing less (a long soak keeps going for its duration). The
  // deadline only stops a mount that stops making progress.
  const int wanted = 200;
  // Every step, and a listing of the root after it, must come back: a
  // daemon that stops answering fails the test with its threads' stacks.
  StepWatchdog watch(mountPoint, daemonServing(mountPoint), kStepBound);
  const bool answered = soakSteps(watch, changes, wanted, std::chrono::seconds(60), [&] {
    std::error_code ec;
    const fs::path pick = folders[random() % folders.size()];
    bool reshaped = false;
    switch (random() % 4) {
      case 0:
      case 1: {
        fs::path made = pick / concat("f", std::to_string(++next));
        if (fs::create_directory(made, ec)) folders.push_back(made);
        break;
      }
      case 2:
        if (pick != soak) {
          fs::path renamed = pick.parent_path() / concat("r", std::to_string(++next));
          fs::rename(pick, renamed, ec);
          reshaped = !ec;
        }
        break;
      default:
        if (pick != soak) {
          fs::remove(pick, ec);  // only an empty folder goes
          reshaped = !ec;
        }
        break;
    }
    if (!ec) ++changes;
    if (reshaped) {
      // Paths under a renamed or removed folder are stale: find them again.
      folders.clear();
      folders.push_back(soak);
      for (const std::string& path : localTree(soak)) folders.push_back(soak / path);
    }
  });
  ASSERT_TRUE(answered) << "the mount stopped answering: " << watch.hung();
  drive.service.faults().setRandomFaults(0, {}, 0);
  ASSERT_GE(changes, wanted) << "the mount stopped making progress";

  const std::chrono::seconds settle = settleLimit(std::chrono::seconds(50));
  ReplicaStore replica(drive.container / "replica.sqlite");
  const bool settled = waitAnswering(
      watch,
      [&] {
        return ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation") ==
                   0 &&
               serviceTree(tree, driveId, soakId) == localTree(soak);
      },
      settle);
  ASSERT_EQ(watch.hung(), "") << "the mount stopped answering";
  ASSERT_TRUE(settled) << ReplicaStoreTestAccess(replica).queryInt(
                              "SELECT COUNT(*) FROM pending_operation")
                       << " operations left; local " << json(localTree(soak)).dump() << " service "
                       << json(serviceTree(tree, driveId, soakId)).dump();
  std::cout << changes << " changes; "
            << ReplicaStoreTestAccess(replica).queryInt(
                   "SELECT COUNT(*) FROM diagnostic WHERE category = 'conflict'")
            << " conflicts reconciled or rolled back\n";
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

// What is left queued, one row a line.
std::string pendingRows(ReplicaStore& replica) {
  std::string rows;
  ReplicaStoreTestAccess(replica).forEachRow(
      "SELECT kind, state, attempt_count, next_attempt_at - strftime('%s','now'), "
      "COALESCE(last_error, '') FROM pending_operation",
      {}, [&](const SQLiteStatement& row) {
        rows += concat(row.text(0), " ", row.text(1), " attempts ", row.text(2), " due in ",
                       row.text(3), " s: ", row.text(4), "\n");
      });
  return rows;
}

// Bytes that tell their offset and their writer, so a misplaced or stale
// byte shows.
std::string soakBytes(std::size_t size, unsigned tag) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 13 + tag + i / 4093) & 0xff);
  return bytes;
}

// A new file of `bytes`, synced: acknowledged when this returns true.
bool writeSynced(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  const bool done = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fsync(fd) == 0;
  return ::close(fd) == 0 && done;
}

// The whole of `file` read through the mount into `bytes`; false when it
// could not be read.
bool readAll(const fs::path& file, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool whole = readToEnd(fd, bytes);
  ::close(fd);
  return whole;
}

bool isConflictedCopy(const fs::path& path) {
  return path.filename().string().find("conflicted copy") != std::string::npos;
}

// The contents of every file under `root` through the mount.
std::multiset<std::string> fileContents(const fs::path& root) {
  std::multiset<std::string> found;
  for (const std::string& path : localTree(root)) {
    if (fs::is_regular_file(root / path)) found.insert(contents(root / path));
  }
  return found;
}

TEST_F(MountPush, UnderRandomFaultsFilesAndFoldersEndTheSameOnTheServiceByteForByte) {
  service::DriveTree& tree = drive.service.model().driveTree();
  const std::string& driveId = drive.sample.driveId;
  service::FaultSwitches& faults = drive.service.faults();

  // Mounted again with a request idle timeout of 2 s in place of 60, so
  // stalls past it cost seconds, not minutes.
  constexpr std::chrono::seconds kIdleTimeout{2};
  ASSERT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  ASSERT_TRUE(waitFor([&] { return daemonServing(mountPoint) < 0; }));
  Json info = Json::parse(contents(drive.info));
  info["TWTestRequestIdleTimeoutSeconds"] = std::to_string(kIdleTimeout.count());
  writeFileAtomically(drive.info, info.dump());
  const std::string output = drive.mount(mountPoint, status);
  ASSERT_EQ(status, 0) << output;

  const fs::path soak = mountPoint / "Files soak";
  ASSERT_TRUE(fs::create_directory(soak));
  ASSERT_TRUE(waitFor([&] { return serviceNode(tree, driveId, {"Files soak"}).has_value(); }));
  const std::string soakId = serviceNode(tree, driveId, {"Files soak"})->id;

  // Every route, uploads and storage included, fails one request in six:
  // 5xx, resets and stalls past the idle timeout (the service then carries
  // out the request the client gave up on). Each route below meets at least
  // one such stall.
  const unsigned seed = testing::testSeed(7);
  SCOPED_TRACE("soak seed " + std::to_string(seed));
  const auto shortestStall = std::chrono::milliseconds(kIdleTimeout) * 3 / 2;
  const auto longestStall = std::chrono::milliseconds(kIdleTimeout) * 5 / 2;
  const std::string org = "/api/organizations/" + drive.sample.organizationId;
  for (const std::string& route :
       {org + "/storage/desktop/commands", org + "/storage/desktop/nodes/",
        org + "/storage/desktop/changes", org + "/storage/uploads", std::string("/upload-parts/"),
        std::string("/content/")}) {
    faults.stallNext(1, longestStall, route);
  }
  faults.stallNextContaining(1, longestStall, "/complete");
  faults.setRandomFaults(16, longestStall, seed, "/", shortestStall);
  // Upload sessions' creates and completions are also refused as conflicts
  // now and then, while the same files are read and edited again.
  faults.setRandomConflicts(15, {"/storage/uploads", "/complete"});
  std::mt19937 random(seed);
  // What the user was told is safe, file by file: every synced write in
  // order on what the file's read showed. What a read showed in place of
  // the acknowledged contents (an edit undone into a conflicted copy) must
  // survive whole elsewhere.
  std::map<fs::path, std::string> acknowledged;
  struct Displaced {
    std::string bytes;
    std::string when;  // what a failure prints of where and how it was seen
  };
  std::vector<Displaced> displaced;
  // What the engine did about refusals shortly before `at`, read when an
  // edit finds the file changed (the replica keeps only recent diagnostics).
  auto conflictsBefore = [&](double at) {
    std::string found;
    ReplicaStore replica(drive.container / "replica.sqlite");
    ReplicaStoreTestAccess(replica).forEachRow(
        "SELECT timestamp, message, fields FROM diagnostic\n"
        "WHERE category = 'conflict' AND timestamp >= ? ORDER BY timestamp",
        {ReplicaStore::Binding::real(at - 30)}, [&](const SQLiteStatement& row) {
          found += concat("\n  ", std::to_string(row.real(0) - at), " s: ", row.text(1), " ",
                          row.blob(2));
        });
    return found;
  };
  // The daemon's log lines about the file at `file` (its node and that
  // node's operations, as the log masks them), read when an edit finds the
  // file changed.
  auto logAbout = [&](const fs::path& file) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    ReplicaStoreTestAccess access(replica);
    std::optional<std::string> id;
    for (const auto& part : file.lexically_relative(mountPoint)) {
      std::optional<std::string> found;
      access.forEachRow(
          "SELECT id FROM node WHERE drive_id = ? AND parent_id IS ? AND name = ? AND deleted = 0",
          {ReplicaStore::Binding::text(driveId), ReplicaStore::Binding::text(id),
           ReplicaStore::Binding::text(part.string())},
          [&](const SQLiteStatement& row) { found = row.text(0); });
      if (!found) return std::string("\n  (no node at that path)");
      id = found;
    }
    std::set<std::string> masks{Logger::maskHash(*id)};
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(drive.home.path() / ".local", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().find("extension") == std::string::npos) continue;
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::string found = concat("\n  node ", *id, " masked ", *masks.begin());
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& line : lines) {
        const bool about = std::any_of(masks.begin(), masks.end(), [&](const std::string& m) {
          return line.find(m) != std::string::npos;
        });
        if (!about) continue;
        // A line naming the node names its operations too.
        for (std::size_t at = line.find("operation="); at != std::string::npos;
             at = line.find("operation=", at + 1)) {
          const std::size_t open = line.find('\'', at);
          const std::size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
          if (close != std::string::npos) masks.insert(line.substr(open + 1, close - open - 1));
        }
        if (pass == 1) found += "\n  " + line;
      }
    }
    return found;
  };
  // The last acknowledged edit of each file, kept with the file's path.
  std::map<fs::path, std::string> lastEdit;
  // A rename replaces whatever was owed at its destination: a move the
  // engine undid, when made again, finds its own earlier entry there.
  auto moveEntries = [](std::map<fs::path, std::string>& entries, const fs::path& from,
                        const fs::path& to) {
    std::map<fs::path, std::string> moved;
    for (auto it = entries.begin(); it != entries.end();) {
      const fs::path relative = it->first.lexically_relative(from);
      if (!relative.empty() && *relative.begin() != "..") {
        moved[relative == "." ? to : to / relative] = std::move(it->second);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, bytes] : moved) entries.insert_or_assign(path, std::move(bytes));
  };
  auto moveAcknowledged = [&](const fs::path& from, const fs::path& to) {
    moveEntries(acknowledged, from, to);
    moveEntries(lastEdit, from, to);
  };
  // A rename or move the engine gave up on is undone: the file is back where
  // it was, and its bytes are owed at a path that no longer exists. Once the
  // user replaces or removes those bytes at the file's own path, they are
  // no longer owed.
  auto replacedByUser = [&](const fs::path& at, const std::string& bytes) {
    std::erase_if(acknowledged, [&](const auto& entry) {
      return entry.first != at && entry.second == bytes && !fs::exists(entry.first);
    });
  };
  std::vector<fs::path> folders{soak};
  std::vector<fs::path> files;
  auto rescan = [&] {
    folders.assign(1, soak);
    files.clear();
    for (const std::string& path : localTree(soak)) {
      // Conflicted copies are the service's to make: they are left alone,
      // as what they hold is checked at the end.
      if (isConflictedCopy(path)) continue;
      (fs::is_directory(soak / path) ? folders : files).push_back(soak / path);
    }
  };
  auto sizeOfNewFile = [&]() -> std::size_t {
    switch (random() % 6) {
      case 0: return 0;
      case 1: return 1 + random() % 2'000'000;
      default: return 1 + random() % 70'000;
    }
  };
  int next = 0;
  int changes = 0;
  const int wanted = 120;
  // Every step, and a listing of the root after it, must come back: a
  // daemon that stops answering fails the test with its threads' stacks.
  StepWatchdog watch(mountPoint, daemonServing(mountPoint), kStepBound);
  const bool answered = soakSteps(watch, changes, wanted, std::chrono::seconds(90), [&] {
    std::error_code ec;
    const fs::path folder = folders[random() % folders.size()];
    const std::optional<fs::path> file =
        files.empty() ? std::nullopt : std::optional<fs::path>(files[random() % files.size()]);
    bool reshaped = false;
    switch (random() % 9) {
      case 0:
      case 1: {  // a new file
        const fs::path made = folder / concat("n", std::to_string(++next), ".bin");
        const std::string bytes = soakBytes(sizeOfNewFile(), static_cast<unsigned>(next));
        if (writeSynced(made, bytes)) {
          acknowledged[made] = bytes;
          reshaped = true;
        } else {
          ec = std::make_error_code(std::errc::io_error);
        }
        break;
      }
      case 2:  // an edit in place: read, write over a range, sync
        if (file) {
          const std::size_t offset = random() % 5000;
          const std::string edit = soakBytes(1 + random() % 9000, static_cast<unsigned>(++next));
          std::string read;
          if (readModifyWrite(*file, offset, edit, read)) {
            const auto known = acknowledged.find(*file);
            if (known != acknowledged.end() && known->second != read) {
              const double at =
                  std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
              std::size_t first = 0;
              while (first < read.size() && first < known->second.size() &&
                     read[first] == known->second[first]) {
                ++first;
              }
              std::size_t last = std::max(read.size(), known->second.size());
              while (last > first && last <= read.size() && last <= known->second.size() &&
                     read[last - 1] == known->second[last - 1]) {
                --last;
              }
              displaced.push_back(
                  {known->second,
                   concat("change ", std::to_string(changes), " at ", file->string(), ": ",
                          std::to_string(known->second.size()),
                          " acknowledged bytes, the read gave ", std::to_string(read.size()),
                          ", differing in [", std::to_string(first), ", ", std::to_string(last),
                          "); its last edit: ", lastEdit[*file], "; conflicts in the 30 s before:",
                          conflictsBefore(at), "\nthe daemon's log about it:", logAbout(*file))});
            }
            replacedByUser(*file, read);
            acknowledged[*file] = applied(read, offset, edit);
            lastEdit[*file] =
                concat("change ", std::to_string(changes), ", [", std::to_string(offset), ", ",
                       std::to_string(offset + edit.size()), ") over ", std::to_string(read.size()),
                       " bytes read, at ",
                       std::to_string(std::chrono::duration<double>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()));
          } else {
            // A file the engine took away (a refused create goes to the
            // Drive's root) was not opened; otherwise whether the edit took
            // is unknown, and nothing is expected of it.
            if (errno != ENOENT) acknowledged.erase(*file);
            ec = std::make_error_code(std::errc::io_error);
          }
        }
        break;
      case 3:  // a rename where it is
        if (file) {
          const fs::path renamed =
              file->parent_path() / concat("m", std::to_string(++next), ".bin");
          fs::rename(*file, renamed, ec);
          if (!ec) moveAcknowledged(*file, renamed);
          reshaped = !ec;
        }
        break;
      case 4:  // a move to another folder
        if (file) {
          fs::rename(*file, folder / file->filename(), ec);
          if (!ec) moveAcknowledged(*file, folder / file->filename());
          reshaped = !ec;
        }
        break;
      case 5:
        if (file) {
          std::string held;
          const bool seen = readAll(*file, held);
          fs::remove(*file, ec);
          if (!ec) {
            acknowledged.erase(*file);
            if (seen) replacedByUser(*file, held);
          }
          reshaped = !ec;
        }
        break;
      case 6: {
        fs::path made = folder / concat("f", std::to_string(++next));
        reshaped = fs::create_directory(made, ec);
        break;
      }
      case 7:
        if (folder != soak) {
          const fs::path renamed = folder.parent_path() / concat("r", std::to_string(++next));
          fs::rename(folder, renamed, ec);
          if (!ec) moveAcknowledged(folder, renamed);
          reshaped = !ec;
        }
        break;
      default:
        if (folder != soak) {
          fs::remove(folder, ec);  // only an empty folder goes
          reshaped = !ec;
        }
        break;
    }
    if (!ec) ++changes;
    if (reshaped) rescan();
  });
  ASSERT_TRUE(answered) << "the mount stopped answering: " << watch.hung();
  ASSERT_GE(changes, wanted) << "the mount stopped making progress";

  // The changes take a moment; pushing them takes the engine much longer, and
  // it does that under the same faults: they stay on until nothing is queued
  // (the limit only cuts short a backoff grown long), then the last retries
  // meet a sound service.
  ReplicaStore replica(drive.container / "replica.sqlite");
  auto queued = [&] {
    return ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation");
  };
  const std::size_t requestsBefore = drive.service.requests().size();
  const auto pushStart = std::chrono::steady_clock::now();
  waitAnswering(
      watch, [&] { return queued() == 0; }, std::chrono::seconds(30));
  ASSERT_EQ(watch.hung(), "") << "the mount stopped answering";
  faults.setRandomConflicts(0, {});
  std::cout << drive.service.requests().size() - requestsBefore << " requests in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                pushStart)
                   .count()
            << " s under faults, " << queued() << " changes left queued\n";
  faults.setRandomFaults(0, {}, 0);

  auto bytesDiffer = [&]() -> std::optional<std::string> {
    for (const std::string& path : localTree(soak)) {
      if (fs::is_directory(soak / path)) continue;
      std::vector<std::string> steps;
      steps.push_back("Files soak");
      for (const auto& part : fs::path(path)) steps.push_back(part.string());
      std::optional<StorageNode> node = serviceNode(tree, driveId, steps);
      if (!node || !node->contentVersionId) return path;
      std::shared_ptr<const service::StoredContent> remote =
          drive.service.model().contentView(*node->contentVersionId);
      const std::string local = contents(soak / path);
      if (!remote || remote->bytes(0, remote->size()) != local) return path;
    }
    return std::nullopt;
  };
  const std::chrono::seconds settle = settleLimit(std::chrono::seconds(60));
  const bool settled = waitAnswering(
      watch,
      [&] {
        return queued() == 0 && serviceTree(tree, driveId, soakId) == localTree(soak) &&
               !bytesDiffer();
      },
      settle);
  ASSERT_EQ(watch.hung(), "") << "the mount stopped answering";
  ASSERT_TRUE(settled) << pendingRows(replica) << "local " << json(localTree(soak)).dump()
                       << " service " << json(serviceTree(tree, driveId, soakId)).dump()
                       << "; bytes differ at " << bytesDiffer().value_or("none");
  EXPECT_EQ(faults.armedLeft(), 0) << "a route met no stall";
  // Every acknowledged file survives whole where the user finds it: where
  // it is, in its conflicted copy (which a refused create takes to the
  // Drive's root), or in the container's "Unsent Changes", where a change
  // the engine gave up sending after refusals or failures again and again
  // is kept; and so does whatever an undone edit displaced.
  std::multiset<std::string> held = fileContents(mountPoint);
  const fs::path unsent = drive.container / "Unsent Changes";
  const std::multiset<std::string> kept =
      fs::exists(unsent) ? fileContents(unsent) : std::multiset<std::string>{};
  held.insert(kept.begin(), kept.end());
  for (const auto& [path, bytes] : acknowledged) {
    EXPECT_TRUE(held.contains(bytes))
        << path << ": the acknowledged " << bytes.size()
        << " bytes are nowhere in the mount or in Unsent Changes"
        << (fs::exists(path) ? concat(", the file holds ", std::to_string(fs::file_size(path)))
                             : std::string(", the file is gone"));
  }
  for (const Displaced& d : displaced) {
    EXPECT_TRUE(held.contains(d.bytes))
        << "the " << d.bytes.size()
        << " bytes an undone edit displaced are nowhere in the mount or in Unsent Changes ("
        << d.when << ")";
  }
  ReplicaStoreTestAccess(replica).forEachRow(
      "SELECT message, IFNULL(json_extract(fields, '$.resolution'), ''), COUNT(*)\n"
      "FROM diagnostic WHERE category = 'conflict' GROUP BY 1, 2 ORDER BY 3 DESC",
      {}, [&](const SQLiteStatement& row) {
        std::cout << row.int64(2) << " x " << row.text(0) << ": " << row.text(1) << "\n";
      });
  std::cout << changes << " changes over " << files.size() << " files; "
            << ReplicaStoreTestAccess(replica).queryInt(
                   "SELECT COUNT(*) FROM diagnostic WHERE category = 'conflict'")
            << " conflicts reconciled or rolled back, " << kept.size()
            << " changes kept in Unsent Changes\n";
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

}  // namespace
}  // namespace varnel::volume_test
