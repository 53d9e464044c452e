// Files written through a real mount reach the stand-in as multipart uploads:
// in parallel parts with their checksum verified, resumed after the daemon
// was killed in the middle of its parts, completed once when it was killed
// after the completion; and a file renamed and moved before its create
// commits ends under the service's identifier, open-able by its path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test::mount_upload_test {
namespace {

// Part sizes and file sizes below are counted in this unit (1024 × 1024 bytes); the service cuts
// uploads into 16 MiB parts.
constexpr std::int64_t kMiB = 1048576;

// Writes `size` bytes whose value follows their offset through the mount, a
// MiB at a time; returns their CRC-64/NVME.
std::uint64_t writeFile(const fs::path& path, std::int64_t size, int seed) {
  // O_TRUNC makes a rewrite of an existing name start from empty, so the returned checksum always
  // covers exactly the bytes written here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  std::uint64_t reg = CRC64NVME::kInitialRegister;
  std::string chunk(static_cast<std::size_t>(kMiB), '\0');
  for (std::int64_t offset = 0; offset < size; offset += kMiB) {
    // Only the last chunk can be short: for 300 MiB + 5 bytes, the final pass writes 5 bytes.
    const std::int64_t n = std::min(kMiB, size - offset);
    chunk.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      // Each byte depends on its absolute offset, so a part stored at the wrong place changes the
      // checksum. With seed 1, the byte at offset 1 is (1 × 7 + 1) & 0xFF = 8.
      chunk[static_cast<std::size_t>(i)] = static_cast<char>(((offset + i) * 7 + seed) & 0xFF);
    }
    EXPECT_EQ(::pwrite(fd, chunk.data(), chunk.size(), offset), static_cast<ssize_t>(n));
    // The CRC is fed the same bytes in file order, so it ends as the checksum of the whole file,
    // not of one chunk.
    CRC64NVME::update(chunk, reg);
  }
  EXPECT_EQ(::close(fd), 0);
  // The register is complemented once at the end to give the value compared with the service's
  // stored checksum.
  return ~reg;
}

class MountUpload : public ::testing::Test {
 protected:
  // Every test starts with the volume mounted; remount is also reused after killDaemon.
  void SetUp() override { remount(); }

  void remount() {
    const std::string output = drive.mount(mountPoint, status);
    ASSERT_EQ(status, 0) << output;
  }

  void killDaemon() {
    // The daemon is the process serving this mount point; SIGKILL gives it no chance to finish or
    // record anything.
    const pid_t daemon = daemonServing(mountPoint);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    // kill with signal 0 only probes; once it fails the process is gone, and the dead FUSE mount
    // is taken down so remount can mount at the same point.
    ASSERT_TRUE(waitFor([&] { return kill(daemon, 0) != 0; }));
    unmountFuse(mountPoint.string(), true);
  }

  // Counts every queued operation, whatever its state; zero means the engine has nothing left to
  // send.
  std::int64_t queued() {
    ReplicaStore replica(drive.container / "replica.sqlite");
    return ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation");
  }

  service::DriveTree& tree() { return drive.service.model().driveTree(); }
  service::UploadSessions& sessions() { return drive.service.model().uploads(); }
  std::optional<StorageNode> remote(const std::vector<std::string>& path) {
    return serviceNode(tree(), drive.sample.driveId, path);
  }
  // Assumes the node has a content version; it is dereferenced without a check.
  std::uint64_t remoteChecksum(const StorageNode& node) {
    return drive.service.model().contentView(*node.contentVersionId)->checksum();
  }

  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
};

TEST_F(MountUpload, A300MiBFileGoesUpInParallelPartsWithItsChecksumVerified) {
  // 300 MiB + 5 bytes in 16 MiB parts gives 18 full parts (288 MiB) plus one holding 12 MiB + 5
  // bytes: 19 parts, as checked below.
  constexpr std::int64_t kSize = 300 * kMiB + 5;
  // PUTs are held until four are in flight at once, then let go.
  sessions().setPartDelay(std::chrono::minutes(5));
  const std::uint64_t checksum = writeFile(mountPoint / "big.bin", kSize, 1);
  // With each PUT held for minutes, the in-flight peak climbs to the uploader's limit; it is let
  // go only once four are held together.
  ASSERT_TRUE(waitFor([&] { return sessions().stats().peakPartPutsInFlight == 4; },
                      std::chrono::seconds(120)));
  sessions().setPartDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(waitFor([&] { return queued() == 0; }, std::chrono::seconds(300)));
  const std::optional<StorageNode> node = remote({"big.bin"});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->sizeBytes, kSize);
  EXPECT_EQ(remoteChecksum(*node), checksum);
  const auto session = sessions().sessions().back();
  EXPECT_EQ(session.parts.size(), 19u);  // 16 MiB parts
  EXPECT_EQ(session.partPuts, 19);
  // After the delay is lifted, a peak still at 4 shows that no more than four parts were ever in
  // flight.
  EXPECT_EQ(sessions().stats().peakPartPutsInFlight, 4);
  EXPECT_EQ(fs::file_size(mountPoint / "big.bin"), static_cast<std::uintmax_t>(kSize));
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

TEST_F(MountUpload, ADaemonKilledInTheMiddleOfItsPartsResumesAndSendsOnlyTheMissingOnes) {
  // 96 MiB / 16 MiB gives six parts: four held in flight, two never sent.
  constexpr std::int64_t kSize = 96 * kMiB;  // six parts of 16 MiB
  sessions().setPartDelay(std::chrono::minutes(5));
  const std::uint64_t checksum = writeFile(mountPoint / "resumed.bin", kSize, 2);
  // Four parts are on the wire, held unanswered; two were never sent.
  ASSERT_TRUE(waitFor([&] { return sessions().stats().peakPartPutsInFlight == 4; },
                      std::chrono::seconds(120)));
  killDaemon();
  // The held PUTs now end on the service's side: those whose bytes arrived
  // whole are kept, the others are refused as incomplete.
  sessions().setPartDelay(std::chrono::milliseconds(0));
  const std::string sessionId = sessions().sessions().back().id;
  std::size_t kept = 0;
  // Settles only when the part count is unchanged across consecutive samples half a second apart.
  // For example, if the first sample sees 2 (kept was 0), it is not settled; the next sample sees
  // 2 again and still 2 after the sleep, so the loop ends with kept = 2.
  ASSERT_TRUE(waitFor([&] {
    const std::size_t now = sessions().session(sessionId)->parts.size();
    const bool settled = now == kept;
    kept = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return settled && sessions().session(sessionId)->parts.size() == now;
  }));
  // Only the four held PUTs reached the service before the kill.
  const int putsBefore = sessions().session(sessionId)->partPuts;

  remount();
  ASSERT_TRUE(waitFor([&] { return queued() == 0; }, std::chrono::seconds(120)));
  const auto session = *sessions().session(sessionId);
  EXPECT_EQ(sessions().sessions().size(), 1u) << "resumed, not replaced";
  EXPECT_EQ(putsBefore, 4);
  // The resumed daemon sends only the parts the session lacks: with 2 kept, it sends 4 new PUTs.
  EXPECT_EQ(session.partPuts - putsBefore, static_cast<int>(6 - kept))
      << kept << " parts were kept before the kill";
  EXPECT_EQ(remoteChecksum(*remote({"resumed.bin"})), checksum);
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

TEST_F(MountUpload, ADaemonKilledAfterTheCompletionReplaysItAndItIsAppliedOnce) {
  constexpr std::int64_t kSize = 3 * kMiB;
  // The first completion is applied, then held, so the kill below lands after the service has
  // applied it; the replay after remount must not apply it a second time.
  sessions().holdAfterComplete(1, std::chrono::seconds(5));
  const std::uint64_t checksum = writeFile(mountPoint / "replayed.bin", kSize, 3);
  ASSERT_TRUE(waitFor([&] {
    const auto all = sessions().sessions();
    return !all.empty() && all.back().completionsApplied == 1;
  }));
  killDaemon();
  remount();
  ASSERT_TRUE(waitFor([&] { return queued() == 0; }));
  const auto session = sessions().sessions().back();
  EXPECT_EQ(sessions().sessions().size(), 1u);
  EXPECT_EQ(session.completionsApplied, 1);
  // Answers may count the replayed completion too, while applications stay at one.
  EXPECT_GE(session.completionsAnswered, 1);
  // A second live node with this name would mean the replay created the file again.
  std::size_t named = 0;
  for (const StorageNode& n : tree().nodes(drive.sample.driveId)) {
    if (!n.deleted && n.name == "replayed.bin") ++named;
  }
  EXPECT_EQ(named, 1u);
  EXPECT_EQ(remoteChecksum(*remote({"replayed.bin"})), checksum);
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

TEST_F(MountUpload, AFileRenamedAndMovedBeforeItsCreateCommitsEndsUnderTheServicesIdentifier) {
  const std::string bytes = "the draft's bytes";
  ASSERT_TRUE(fs::create_directory(mountPoint / "Dest"));
  // The parent must exist on the service before the move, so the move targets a folder the service
  // already knows.
  ASSERT_TRUE(waitFor([&] { return remote({"Dest"}).has_value(); }));
  // The create's part is held on the service while the file moves.
  sessions().setPartDelay(std::chrono::minutes(5));
  {
    const int fd = ::open((mountPoint / "draft.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  // One part PUT seen means the create's upload is on the wire and held.
  ASSERT_TRUE(waitFor([&] { return sessions().stats().partPuts == 1; }));
  // This descriptor is opened under the old name and stays open across both renames and the
  // commit, to check that it still reads the file afterwards.
  const int held = ::open((mountPoint / "draft.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  fs::rename(mountPoint / "draft.txt", mountPoint / "final.txt");
  EXPECT_EQ(contents(mountPoint / "final.txt"), bytes);
  fs::rename(mountPoint / "final.txt", mountPoint / "Dest" / "final.txt");
  EXPECT_EQ(contents(mountPoint / "Dest" / "final.txt"), bytes);

  sessions().setPartDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(waitFor([&] {
    // Each poll also checks that the file stays readable at its new path while the create commits
    // under it.
    EXPECT_EQ(contents(mountPoint / "Dest" / "final.txt"), bytes);
    return remote({"Dest", "final.txt"}).has_value() && queued() == 0;
  }));
  const StorageNode node = *remote({"Dest", "final.txt"});
  EXPECT_EQ(drive.service.model().contentView(*node.contentVersionId)->bytes(0, 100), bytes);
  // The replica and the mount know the file by the service's identifier.
  {
    ReplicaStore replica(drive.container / "replica.sqlite");
    // The replica is looked up by the service's identifier, so finding the file here shows the
    // local node now carries that identifier.
    const std::optional<StorageNode> local = replica.nodes().node(node.id);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->name, "final.txt");
    EXPECT_EQ(local->parentId, remote({"Dest"})->id);
  }
  char buffer[64] = {};
  // The buffer is larger than the 17 bytes written, so a full read returns exactly the file's
  // length.
  EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
  ::close(held);
  EXPECT_FALSE(fs::exists(mountPoint / "draft.txt"));
  EXPECT_EQ(contents(mountPoint / "Dest" / "final.txt"), bytes);
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
}

}  // namespace
}  // namespace varnel::volume_test::mount_upload_test
