// The proxies volume through the kernel: the mount helper mounts a Drive and
// then its "proxies" descriptor against the stand-in over HTTPS; proxies
// show as they become ready, under their names, collisions stay hidden and
// are recorded, every change is refused, bytes stream through the Drive's
// block cache, and a refused proxy URL is replaced once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/BlockCache/BlockFiles.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kAcute = "\xCC\x81";
const std::string kKelvin = "\xE2\x84\xAA";
const std::string kCafeNFC = "Caf\xC3\xA9";
const std::string kCafeNFD = "Cafe" + kAcute;

// A Drive mounted, and its proxies volume beside it, each with a watchdog
// that cuts a hung mount loose and a guard that unmounts it.
class MountedProxies {
  StandInDrive& drive_;

 public:
  explicit MountedProxies(StandInDrive& drive) : drive_(drive) {
    writeFileAtomically(
        proxiesDescriptor_,
        MountDescriptor{drive.sample.driveId, drive.sample.organizationId, "Studio (Proxies)",
                        DrivePermission::edit, MountDescriptor::Kind::proxies}
            .toJson()
            .dump());
  }

  // Mounts both; false (with the reason in `output`) when one fails.
  bool mount(std::string& output) {
    int status = -1;
    output = drive_.mount(drivePoint, status);
    if (status != 0) return false;
    driveWatchdog_ = watch(drivePoint);
    output = drive_.mount(proxiesDescriptor_, proxiesPoint, status);
    if (status != 0) return false;
    proxiesWatchdog_ = watch(proxiesPoint);
    return true;
  }

  const fs::path drivePoint = fs::path(drive_.home.path()) / "Studio";
  const fs::path proxiesPoint = fs::path(drive_.home.path()) / "Studio (Proxies)";

 private:
  static std::unique_ptr<testing::MountWatchdog> watch(const fs::path& point) {
    struct stat status {};
    ::stat(point.c_str(), &status);
    return std::make_unique<testing::MountWatchdog>(point.string(), status.st_dev, seconds(150));
  }

  const fs::path proxiesDescriptor_ =
      fs::path(drive_.home.path()) / (drive_.sample.driveId + ".proxies.twdrive");
  // Declared before the watchdogs: the mounts go first, then the watchdogs.
  MountGuard driveGuard_{drivePoint.string()};
  MountGuard proxiesGuard_{proxiesPoint.string()};
  std::unique_ptr<testing::MountWatchdog> driveWatchdog_;
  std::unique_ptr<testing::MountWatchdog> proxiesWatchdog_;
};

// A video file in `folder` whose proxy the stand-in answers as scripted;
// the proxy's bytes are generated from their offsets.
void addVideo(
    StandInDrive& drive, const std::optional<std::string>& folder, const std::string& name,
    const std::string& key, std::int64_t proxyBytes, int queuedPolls = 0, int processingPolls = 0,
    service::ProxyCatalogModel::Outcome outcome = service::ProxyCatalogModel::Outcome::ready) {
  service::ServiceModel& model = drive.service.model();
  model.putGeneratedContentVersion("ver_" + key, 4096);
  model.putGeneratedContentVersion("pxm_" + key, proxyBytes);
  model.driveTree().addFile(drive.sample.driveId, folder, name, "ver_" + key, 4096);
  service::ProxyCatalogModel::Script script;
  script.queuedPolls = queuedPolls;
  script.processingPolls = processingPolls;
  script.outcome = outcome;
  script.manifestId = "pxm_" + key;
  script.byteSize = proxyBytes;
  model.proxies().script("ver_" + key, script);
}

bool waitFor(const std::function<bool()>& done, seconds limit = seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::map<std::string, std::string> collisionRows(const fs::path& container,
                                                 const std::string& driveId) {
  ReplicaStore store(container / "replica.sqlite");
  std::map<std::string, std::string> rows;
  ReplicaStoreTestAccess(store).forEachRow(
      "SELECT name, sources FROM proxy_collision WHERE drive_id = ?",
      {ReplicaBinding::text(driveId)},
      [&](const SQLiteStatement& row) { rows[row.text(0)] = row.text(1); });
  return rows;
}

TEST(ProxyMount, ProxiesShowAsTheyBecomeReadyUnderTheirNames) {
  StandInDrive drive;
  service::DriveTree& tree = drive.service.model().driveTree();
  const std::string clips = tree.addFolder(drive.sample.driveId, std::nullopt, "Clips").id;
  const std::int64_t interviewBytes = 3 * 1024 * 1024 + 77;
  addVideo(drive, clips, "Interview.MOV", "interview", interviewBytes);
  addVideo(drive, clips, "Late.mkv", "late", 5000, 1, 1);
  addVideo(drive, clips, "Broken.mov", "broken", 10, 0, 0,
           service::ProxyCatalogModel::Outcome::failed);
  addVideo(drive, clips, "clip.mov", "clip_mov", 100);
  addVideo(drive, clips, "clip.mkv", "clip_mkv", 100);
  tree.addFolder(drive.sample.driveId, clips, "take.mp4");
  addVideo(drive, clips, "take.mov", "take", 100);
  addVideo(drive, clips, kCafeNFD + ".mov", "cafe", 200);
  addVideo(drive, clips, "sample.M" + kKelvin + "V", "kelvin", 300);
  addVideo(drive, clips, "odd." + kAcute + "mov", "odd", 300);
  drive.service.model().putContentVersion("ver_text", "text\n");
  tree.addFile(drive.sample.driveId, clips, "notes.txt", "ver_text", 5);

  MountedProxies mounted(drive);
  std::string output;
  ASSERT_TRUE(mounted.mount(output)) << output;
  const fs::path root = mounted.proxiesPoint;

  // Folders mirror the Drive; files without a proxy are not shown.
  EXPECT_EQ(names(root), (std::set<std::string>{"Clips", "Notes", "Projects"}));
  // The first listing waited for the service's answer; "Late" is queued,
  // "Broken" failed, both "clip" sources and "take" lose their name.
  EXPECT_EQ(names(root / "Clips"),
            (std::set<std::string>{"Interview.mp4", kCafeNFD + ".mp4", "sample.mp4", "take.mp4"}));
  EXPECT_TRUE(fs::is_directory(root / "Clips" / "take.mp4"));
  // A canonically equivalent spelling finds the decomposed name.
  EXPECT_TRUE(fs::exists(root / "Clips" / (kCafeNFC + ".mp4")));
  EXPECT_FALSE(fs::exists(root / "Clips" / "clip.mp4"));

  EXPECT_EQ(collisionRows(drive.container, drive.sample.driveId),
            (std::map<std::string, std::string>{{"clip.mp4", "clip.mkv\nclip.mov"},
                                                {"take.mp4", "take.mov\ntake.mp4"}}));

  // "Late" turns processing, then ready, as the polling asks again.
  ASSERT_TRUE(waitFor([&] { return names(root / "Clips").count("Late.mp4") > 0; }))
      << "the queued proxy never showed";
  EXPECT_EQ(fs::file_size(root / "Clips" / "Late.mp4"), 5000u);

  // Sizes and bytes of the proxy, through the Drive's block cache.
  const fs::path interview = root / "Clips" / "Interview.mp4";
  EXPECT_EQ(fs::file_size(interview), static_cast<std::uintmax_t>(interviewBytes));
  EXPECT_EQ(contents(interview), *drive.service.model().contentVersion("pxm_interview"));
  for (std::int64_t block = 0; block < 4; ++block) {
    EXPECT_TRUE(fs::exists(BlockFiles::blockPath(drive.container / "blocks", drive.sample.driveId,
                                                 "pxm_interview", block)))
        << block;
  }

  // The volume is read-only.
  const std::string proxy = interview.string();
  const std::string folder = (root / "Clips").string();
  struct Refusal {
    const char* what;
    std::function<int()> call;
  } refusals[] = {
      {"create", [&] { return ::open((folder + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0600); }},
      {"open for writing", [&] { return ::open(proxy.c_str(), O_WRONLY); }},
      {"truncate", [&] { return ::truncate(proxy.c_str(), 0); }},
      {"mkdir", [&] { return ::mkdir((folder + "/New").c_str(), 0700); }},
      {"rename", [&] { return ::rename(proxy.c_str(), (folder + "/Other.mp4").c_str()); }},
      {"unlink", [&] { return ::unlink(proxy.c_str()); }},
      {"rmdir", [&] { return ::rmdir((folder + "/take.mp4").c_str()); }},
      {"chmod", [&] { return ::chmod(proxy.c_str(), 0644); }},
      {"setxattr", [&] { return ::setxattr(proxy.c_str(), "user.k", "v", 1, 0); }},
      {"symlink", [&] { return ::symlink("x", (folder + "/link").c_str()); }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    errno = 0;
    EXPECT_EQ(refusal.call(), -1);
    EXPECT_EQ(errno, EROFS);
  }
  char value[8];
  EXPECT_EQ(::getxattr(proxy.c_str(), "user.k", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  // The host's refresh marker: made, never listed or found, and removed.
  const fs::path marker = root / "Clips" / ".tw-finder-refresh-123";
  const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(names(root / "Clips").count(".tw-finder-refresh-123"), 0u);
  EXPECT_EQ(::unlink(marker.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::mkdir((root / ".tw-finder-refresh-dir").c_str(), 0700), -1);
  EXPECT_EQ(errno, EROFS);

  // Once one of the two sources is gone, the other shows under the name.
  std::string clipMkv;
  for (const StorageNode& node : tree.nodes(drive.sample.driveId)) {
    if (node.name == "clip.mkv") clipMkv = node.id;
  }
  ASSERT_FALSE(clipMkv.empty());
  tree.trash(clipMkv);
  EXPECT_TRUE(waitFor([&] { return names(root / "Clips").count("clip.mp4") > 0; }))
      << "the collision never cleared";
  EXPECT_EQ(collisionRows(drive.container, drive.sample.driveId),
            (std::map<std::string, std::string>{{"take.mp4", "take.mov\ntake.mp4"}}));
}

TEST(ProxyMount, ARefusedProxyURLIsReplacedOnceAndTheReadRetried) {
  StandInDrive drive;
  const std::int64_t bytes = 2 * 1024 * 1024 + 5;
  addVideo(drive, std::nullopt, "Scene.mov", "scene", bytes);
  MountedProxies mounted(drive);
  std::string output;
  ASSERT_TRUE(mounted.mount(output)) << output;
  const fs::path scene = mounted.proxiesPoint / "Scene.mp4";
  ASSERT_EQ(fs::file_size(scene), static_cast<std::uintmax_t>(bytes));
  const int pollsBefore = drive.service.model().proxies().polls("ver_scene");

  drive.service.clearRequests();
  drive.service.faults().failNext(1, 403, "<Error><Code>AccessDenied</Code></Error>",
                                  "/content/pxm_scene");
  EXPECT_EQ(contents(scene), *drive.service.model().contentVersion("pxm_scene"));
  // One more status exchange for a fresh URL, after the refusal.
  EXPECT_EQ(drive.service.model().proxies().polls("ver_scene"), pollsBefore + 1);
  EXPECT_GE(drive.service.requestCount("/content/pxm_scene"), 2u);
}

// The polling of a mounted proxies volume, on the real clock: only lower
// bounds of the intervals are checked (a loaded machine makes them longer,
// never shorter), and the reset after a change against the interval it
// would otherwise have had.
TEST(ProxyMount, PollingBacksOffWhileNothingChangesAndResetsOnAChange) {
  StandInDrive drive;
  // Queued for its first three answers (the listing's and two passes'),
  // processing from the fourth on.
  addVideo(drive, std::nullopt, "Wait.mov", "wait", 100, 3, 1000);
  MountedProxies mounted(drive);
  std::string output;
  ASSERT_TRUE(mounted.mount(output)) << output;
  EXPECT_EQ(names(mounted.proxiesPoint).count("Wait.mp4"), 0u);

  // When each answer about the version went out.
  std::vector<std::chrono::steady_clock::time_point> answers;
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  int seen = 0;
  while (answers.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    const int polls = drive.service.model().proxies().polls("ver_wait");
    for (; seen < polls; ++seen) answers.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(answers.size(), 6u) << "the polling stopped asking";
  const auto gap = [&](std::size_t i) {
    return std::chrono::duration<double>(answers[i + 1] - answers[i]).count();
  };
  // Answers 2 to 4 come from passes 10 s, then 20 s apart (1 s ticks, so at
  // most a second earlier than the interval measured from the end of a pass).
  EXPECT_GE(gap(1), 9.0);
  EXPECT_GE(gap(2), 19.0);
  // The fourth answer changed the status: the next pass comes 5 s later,
  // well before the 40 s the interval had reached; then it doubles again.
  EXPECT_GE(gap(3), 4.0);
  EXPECT_LT(gap(3), 20.0);
  EXPECT_GE(gap(4), 9.0);
}

}  // namespace
}  // namespace varnel::volume_test
