// The file-manager nudges: which folders a run picks from the replica (and
// which hostile folder names it refuses), the marker file made and removed
// without following links or touching a file that was there, the mark, and
// the marker reaching a real mounted Drive.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/MountNames.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel/Model/AppModelFixture.h"
#include "tests/Varnel/Model/MountedModel.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing_support::AppModelWithExtensionFixture;
using testing_support::makeNode;
using Paths = std::set<fs::path>;

// The file name touchRefreshMarkers makes and removes; the tests compare it against the names in
// inotify events and in directory listings.
const char kMarker[] = ".tw-finder-refresh";

// The creates and deletes the kernel reports in one folder.
class FolderWatch {
 public:
  // The descriptor is non-blocking, so events() stops once the queue is drained instead of
  // waiting. If inotify_init1 fails, fd_ is -1, inotify_add_watch then fails too, and watching()
  // reports false. Only creates and deletes of direct entries of this one folder are watched, not
  // of its subfolders.
  explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE);
  }
  ~FolderWatch() { ::close(fd_); }
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  // "create <name>" and "delete <name>", in order, of what has happened.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    // The alignment lets a record at the start of the buffer be read as an inotify_event, and one
    // read can return several records.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // A drained non-blocking descriptor returns -1, which ends the loop. Each call therefore
      // returns only what has queued since the previous call, so the mounted test's second round
      // sees its own events alone.
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // Records without a name are about the watched folder itself and are skipped. Any named
        // record without IN_CREATE is reported as a delete, since only these two kinds are
        // watched.
        if (event->len > 0) {
          seen.push_back(std::string(event->mask & IN_CREATE ? "create " : "delete ") +
                         event->name);
        }
        // Each record is the fixed header followed by len bytes of name, including its terminator
        // and padding, so this steps to the next record.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
  int watch_ = -1;
};

// The expected trace of one nudge in a watched folder: the marker appears, then goes, in that
// order.
const std::vector<std::string> kMarkerMadeAndRemoved = {std::string("create ") + kMarker,
                                                        std::string("delete ") + kMarker};

// The id is built from the node, e.g. "act_nod_a", or "act_none" without one. For remoteMoved,
// detail carries the old parent's id, e.g. "nod_docs". Events default to drv_a at 1.8e9 seconds.
ActivityEvent event(ActivityKind kind, std::optional<std::string> nodeId,
                    std::optional<std::string> detail = std::nullopt, std::string drive = "drv_a",
                    double at = 1.8e9) {
  ActivityEvent e;
  e.id = "act_" + nodeId.value_or("none");
  e.timestamp = Date::fromSecondsSince1970(at);
  e.kind = kind;
  e.driveId = std::move(drive);
  e.nodeId = std::move(nodeId);
  e.name = "x";
  e.detail = std::move(detail);
  return e;
}

using AppModelNudgesTest = AppModelWithExtensionFixture;

TEST_F(AppModelNudgesTest, TargetsAreTheChangedFoldersInEveryMountedVolume) {
  using K = StorageNodeKind;
  // The tree is Docs/Sub/a.txt plus top.txt at the root. It also holds folders named "..", "x/y",
  // "" and ".", each with one file, so an event on that file points at a folder that cannot be one
  // safe path component.
  extension_->remote().applyRemoteBatch(
      {makeNode("nod_docs", "Docs", std::nullopt, K::folder),
       makeNode("nod_sub", "Sub", "nod_docs", K::folder), makeNode("nod_a", "a.txt", "nod_sub"),
       makeNode("nod_top", "top.txt"),
       // Names the service sent that are no folder of the volume.
       makeNode("nod_up", "..", std::nullopt, K::folder), makeNode("nod_b", "b.txt", "nod_up"),
       makeNode("nod_slash", "x/y", std::nullopt, K::folder),
       makeNode("nod_c", "c.txt", "nod_slash"), makeNode("nod_empty", "", "nod_docs", K::folder),
       makeNode("nod_d", "d.txt", "nod_empty"), makeNode("nod_dot", ".", "nod_docs", K::folder),
       makeNode("nod_e", "e.txt", "nod_dot")},
      1, "drv_a", "org_a");
  AppModel& m = makeModel();
  ASSERT_NE(m.store(), nullptr);
  // The Drive has two volumes. volumeRoots maps it to both, and proxiesRoots names the one that
  // ready proxy folders go to.
  const fs::path drive = "/m/A", proxies = "/m/A (Proxies)";
  AppModel::NudgeWork base;
  base.volumeRoots = {{"drv_a", {drive, proxies}}};
  base.proxiesRoots = {{"drv_a", proxies}};
  using PF = AppReplicaStore::ProxyFolder;
  const struct {
    const char* name;
    std::vector<ActivityEvent> events;
    std::vector<PF> ready;
    Paths targets;
  } cases[] = {
      {"a file's folder in both volumes",
       {event(ActivityKind::remoteAdded, "nod_a")},
       {},
       {drive / "Docs" / "Sub", proxies / "Docs" / "Sub"}},
      {"two events in one folder: one target each",
       {event(ActivityKind::remoteAdded, "nod_a"), event(ActivityKind::remoteUpdated, "nod_a")},
       {},
       {drive / "Docs" / "Sub", proxies / "Docs" / "Sub"}},
      {"a batch: the roots", {event(ActivityKind::remoteBatch, "nod_a")}, {}, {drive, proxies}},
      {"no node: the roots",
       {event(ActivityKind::remoteAdded, std::nullopt)},
       {},
       {drive, proxies}},
      {"top level: the roots", {event(ActivityKind::remoteAdded, "nod_top")}, {}, {drive, proxies}},
      {"node gone: the roots",
       {event(ActivityKind::remoteTrashed, "nod_gone")},
       {},
       {drive, proxies}},
      {"moved: the new folder and the old one",
       {event(ActivityKind::remoteMoved, "nod_a", "nod_docs")},
       {},
       {drive / "Docs" / "Sub", proxies / "Docs" / "Sub", drive / "Docs", proxies / "Docs"}},
      {"moved, node gone: only the roots",
       {event(ActivityKind::remoteMoved, "nod_gone", "nod_docs")},
       {},
       {drive, proxies}},
      {"a folder named ..: skipped", {event(ActivityKind::remoteAdded, "nod_b")}, {}, {}},
      {"a folder name with /: skipped", {event(ActivityKind::remoteAdded, "nod_c")}, {}, {}},
      {"an empty folder name: skipped", {event(ActivityKind::remoteAdded, "nod_d")}, {}, {}},
      {"a folder named .: skipped", {event(ActivityKind::remoteAdded, "nod_e")}, {}, {}},
      {"moved out of a hostile folder: only the new one",
       {event(ActivityKind::remoteMoved, "nod_a", "nod_up")},
       {},
       {drive / "Docs" / "Sub", proxies / "Docs" / "Sub"}},
      {"another Drive, not mounted",
       {event(ActivityKind::remoteAdded, "nod_a", {}, "drv_b")},
       {},
       {}},
      {"ready proxies: the proxies volume only",
       {},
       {PF{"drv_a", std::nullopt}, PF{"drv_a", "nod_sub"}},
       {proxies, proxies / "Docs" / "Sub"}},
      {"ready proxies in hostile, missing or unmounted folders: nothing",
       {},
       {PF{"drv_a", "nod_up"}, PF{"drv_a", "nod_gone"}, PF{"drv_b", std::nullopt}},
       {}},
  };
  // Each case starts again from base, so events from one case never reach the next. The expected
  // targets are a set, so repeated paths collapse: the two events in Sub still give two paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppModel::NudgeWork work = base;
    work.changedEvents = c.events;
    work.readyProxyFolders = c.ready;
    // nudgeTargets is static and only reads the store, so no file is touched here.
    EXPECT_EQ(AppModel::nudgeTargets(*m.store(), work), c.targets);
  }
}

TEST_F(AppModelNudgesTest, MarkersNeverFollowALinkNorRemoveAFileThatWasThere) {
  const fs::path plain = dir_.path() / "plain";
  const fs::path taken = dir_.path() / "taken";
  const fs::path linked = dir_.path() / "linked";
  // plain is empty, taken already holds a real marker with its own content, and linked holds a
  // symlink named like the marker that points at a file that does not exist.
  for (const fs::path& folder : {plain, taken, linked}) fs::create_directories(folder);
  std::ofstream(taken / kMarker) << "mine";
  fs::create_symlink(dir_.path() / "elsewhere.txt", linked / kMarker);
  FolderWatch watch(plain);
  ASSERT_TRUE(watch.watching());

  // Of four folders, only plain gets a marker made and removed, and 3 is returned. The count is of
  // the folders where that did not happen: taken, linked and the missing one. The mounted test
  // gets 0 when both of its folders succeed.
  EXPECT_EQ(AppModel::touchRefreshMarkers({plain, taken, linked, dir_.path() / "missing"}), 3);
  EXPECT_EQ(watch.events(), kMarkerMadeAndRemoved);
  EXPECT_TRUE(fs::is_empty(plain));
  EXPECT_EQ(readWholeFile(taken / kMarker), "mine");
  EXPECT_TRUE(fs::is_symlink(linked / kMarker));
  // Had the create followed the link, it would have made elsewhere.txt.
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.txt")) << "the link was followed";
}

TEST_F(AppModelNudgesTest, TheMarkOnlyCatchesUpOnAFirstRun) {
  // Without a replica nothing happens, the mark included.
  {
    AppModel::Environment e = environment();
    // Without the app group container there is no replica, so nudgeFinder returns with the mark
    // still unset.
    e.appGroupContainer.reset();
    AppModel& m = makeModel(std::move(e));
    m.setActivity({event(ActivityKind::remoteAdded, "nod_a")});
    run(m.nudgeFinder({}));
    EXPECT_FALSE(m.finderNudgeMark());
  }
  AppModel& m = makeModel();
  // A first run with no activity still sets the mark, to a time earlier than -6e10 seconds.
  run(m.nudgeFinder({}));
  ASSERT_TRUE(m.finderNudgeMark());
  EXPECT_LT(*m.finderNudgeMark(), Date::fromSecondsSince1970(-6e10)) << "the distant past";

  // Clearing the mark makes the next run a first run again. The newer event is listed first, so
  // the mark must take the greatest timestamp, 1.8e9 + 5, not the last one listed.
  m.setFinderNudgeMark(std::nullopt);
  m.setActivity({event(ActivityKind::remoteAdded, "nod_a", {}, "drv_a", 1.8e9 + 5),
                 event(ActivityKind::remoteAdded, "nod_b", {}, "drv_a", 1.8e9)});
  run(m.nudgeFinder({}));
  EXPECT_EQ(m.finderNudgeMark(), Date::fromSecondsSince1970(1.8e9 + 5));
  // Newer events for a Drive with no volume: the mark moves, nothing runs.
  m.setActivity({event(ActivityKind::remoteAdded, "nod_a", {}, "drv_a", 1.8e9 + 9)});
  run(m.nudgeFinder({}));
  EXPECT_EQ(m.finderNudgeMark(), Date::fromSecondsSince1970(1.8e9 + 9));
  // The mark moved to 1.8e9 + 9, yet no finder_nudge line was logged.
  EXPECT_EQ(logged("finder_nudge"), 0u);
}

// The marker reaches a real mounted Drive: the volume takes the create and
// the unlink (the kernel reports both in the mounted folder), lists nothing
// and queues nothing for upload.
TEST(AppModelNudgesMounted, TheMarkerReachesTheVolume) {
  mount_test::MountedStandIn standIn;
  const VolumeMounter mounter = standIn.mounter();
  const Drive drive = standIn.sampleDrive();
  // mountDetached yields the mount's name, which the path below is built from.
  ASSERT_EQ(mounter.mountDetached(drive, MountDescriptor::Kind::drive, {}).get(), "Studio");
  const fs::path point = fs::path(standIn.home()) / "Varnel" / "Studio";
  const fs::path renders = point / "Projects" / "Renders";
  FolderWatch atRoot(point), inRenders(renders);
  ASSERT_TRUE(atRoot.watching() && inRenders.watching());

  // The volume takes the create and the unlink, although its lookup never
  // shows a marker; a second nudge at once finds no marker left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // 0 means both folders had a marker made and removed.
    EXPECT_EQ(AppModel::touchRefreshMarkers({point, renders}), 0);
    EXPECT_EQ(atRoot.events(), kMarkerMadeAndRemoved);
    EXPECT_EQ(inRenders.events(), kMarkerMadeAndRemoved);
  }
  // After two rounds, the listing through the volume shows no marker.
  for (const auto& entry : fs::directory_iterator(renders)) {
    EXPECT_EQ(entry.path().filename().string().find(kMarker), std::string::npos);
  }
  AppReplicaStore replica(fs::path(standIn.home()) / "data" / appGroupIdentifier() /
                          "replica.sqlite");
  // Zero pending operations shows the marker queued nothing for upload.
  EXPECT_EQ(replica.operationalSnapshot().pendingOperations, 0);
  mounter.unmount("Studio");
}

// The whole run from the model: a remote change in a mounted Drive's folder
// nudges that folder. Needs the model's mount root, which the mounting code
// provides.
TEST(AppModelNudgesMounted, ARemoteChangeNudgesItsFolderInTheMountedDrive) {
  mount_test::MountedStandIn standIn;
  const VolumeMounter mounter = standIn.mounter();
  AppModel model(mount_test::modelEnvironment(standIn));
  if (!mount_test::modelCanMount(model)) {
    GTEST_SKIP() << "the model cannot mount in this build (mountRoot: ENOTSUP); this test runs "
                    "once the mounting code is in";
  }
  const Drive drive = standIn.sampleDrive();
  ASSERT_EQ(mounter.mountDetached(drive, MountDescriptor::Kind::drive, {}).get(), "Studio");
  // The model is told Studio is the connected mount of this Drive, so its nudge finds a volume
  // root.
  model.setConnectedMounts({{drive.id, "Studio"}});
  ASSERT_TRUE(
      model.isVolumeMounted("Studio", descriptorFileName(drive.id, MountDescriptor::Kind::drive)));
  ASSERT_NE(model.store(), nullptr);
  std::optional<std::string> frame;
  // Looks up the replica id of frame-0001.raw, so the events below name a real node. If several
  // rows matched, the last one would be kept.
  ReplicaStoreTestAccess(*model.store())
      .forEachRow("SELECT id FROM node WHERE name = 'frame-0001.raw'", {},
                  [&](const SQLiteStatement& s) { frame = s.text(0); });
  ASSERT_TRUE(frame);

  const fs::path renders = fs::path(standIn.home()) / "Varnel" / "Studio" / "Projects" / "Renders";
  FolderWatch watch(renders);
  ASSERT_TRUE(watch.watching());
  // Both events are 1 s past the mark. The log line checked later expects events=1 in one
  // directory, so only one of the two is counted.
  const Date mark = Date::fromSecondsSince1970(1.8e9);
  model.setFinderNudgeMark(mark);
  model.setActivity({event(ActivityKind::remoteUpdated, frame, {}, drive.id, 1.8e9 + 1),
                     event(ActivityKind::uploaded, frame, {}, drive.id, 1.8e9 + 1)});
  std::vector<std::string> lines;
  Mutex mu;
  // The sink may be called from other threads, so lines is guarded by mu, which nudged() takes
  // too.
  Logger::setSinkForTesting([&](LogLevel, const std::string& line) {
    MutexLock lock(mu);
    lines.push_back(line);
  });
  bool done = false;
  // done is set only after nudgeFinder has completed inside the model's task.
  auto task = [&]() -> ModelTask<> {
    co_await model.nudgeFinder({});
    done = true;
  };
  model.start(task());
  const auto nudged = [&] {
    MutexLock lock(mu);
    for (const std::string& l : lines) {
      if (l.find("finder_nudge") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Qt events are processed in 20 ms slices until the task has ended and its log line is present,
  // or 60 s have passed.
  while (!(done && nudged()) && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // The sink is removed before the locals it captures go out of scope.
  Logger::setSinkForTesting(nullptr);
  ASSERT_TRUE(done && nudged());
  {
    MutexLock lock(mu);
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("finder_nudge") != std::string::npos;
    });
    EXPECT_NE(line->find("directories=1 events=1 failures=0"), std::string::npos) << *line;
  }
  // Only the first event is checked, and it must be the marker's create in Renders.
  EXPECT_EQ(watch.events().front(), std::string("create ") + kMarker);
  // The mark advances to the newest event's time, 1.8e9 + 1.
  EXPECT_EQ(model.finderNudgeMark(), mark.adding(1));
  mounter.unmount("Studio");
}

}  // namespace
}  // namespace varnel
