// Which of our volumes are mounted, which are no longer authorized and which
// are stale, from fixture mount tables and descriptor folders.
#include "Varnel/Model/MountReconciliation.h"

#include <gtest/gtest.h>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Varnel/Model/MountPlaces.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using Kind = MountDescriptor::Kind;

// Each letter gives a distinct valid identifier: "drv_0" plus 25 copies of c is 26 characters
// after the prefix, and "0" keeps the first one in the accepted range.
std::string id(char c) { return "drv_0" + std::string(25, c); }

// The Drive's name is mountName plus " Drive", so it never equals the mount name.
Drive drive(char c, std::string mountName) {
  return Drive{id(c), "org_01jf2k3m4n5p6q7r8s9t0v1w2y", mountName + " Drive", mountName,
               DrivePermission::edit};
}

// fileName is independent of driveId, so a test can build a file whose name and content name
// different Drives.
DescriptorFileEntry descriptor(const std::string& fileName, const std::string& driveId,
                               const std::string& mountName, std::optional<Kind> kind) {
  MountDescriptor d{driveId, "org_01jf2k3m4n5p6q7r8s9t0v1w2y", mountName, DrivePermission::edit,
                    kind};
  return {fileName, d.toJson().dump()};
}

// kFolder ends in "/" so ours() can append a file name. world() drops that slash for the
// descriptor directory.
const std::string kRoot = "/home/u/Varnel";
const std::string kFolder = "/home/u/.local/share/Tarn Works Storage/drives/";

// This is a mount of our file system type whose source is a file in this user's descriptor folder.
// A source in another folder, as in /home/v below, is expected to be left alone.
MountTableEntry ours(const std::string& point, const std::string& fileName) {
  return {point, "fuse.twstorage", kFolder + fileName};
}

// One account's world: listed Drives a, b, e; descriptors of c and d that
// the account no longer lists; and every kind of mount around the root.
MountReconciliationInputs world() {
  MountReconciliationInputs in;
  in.realMountRoot = kRoot;
  // The short name matches the "fuse.twstorage" type of ours() entries. The ext4, sshfs, nfs and
  // tmpfs entries are other file systems.
  in.fileSystemShortName = "twstorage";
  in.descriptorDirectory = kFolder.substr(0, kFolder.size() - 1);
  in.drives = {drive('a', "Studio"), drive('b', "Media"), drive('e', "Engineering")};
  in.folderNames = {{id('b'), "Media (Acme)"}};
  // Drive f has invalid JSON, and g's content names "drv_bad", which fails the identifier check.
  // notes.txt is not a descriptor, and h has no content. e's descriptor lacks a kind and keeps an
  // earlier mount name.
  in.descriptors = {
      descriptor(id('a') + ".twdrive", id('a'), "Studio", Kind::drive),
      descriptor(id('a') + ".proxies.twdrive", id('a'), "Studio (Proxies)", Kind::proxies),
      descriptor(id('c') + ".twdrive", id('c'), "Gone", Kind::drive),
      descriptor(id('d') + ".proxies.twdrive", id('d'), "Gone (Proxies)", Kind::proxies),
      // Written under the Drive's earlier name, and before "kind" existed.
      descriptor(id('e') + ".twdrive", id('e'), "Renamed", std::nullopt),
      {id('f') + ".twdrive", std::string("{not json")},
      descriptor(id('g') + ".twdrive", "drv_bad", "Bad", Kind::drive),
      {"notes.txt", std::nullopt},
      {id('h') + ".twdrive", std::nullopt},  // unreadable
  };
  // The table covers paths inside, at and outside the root, a nested path, a sibling named
  // "VarnelOld", a foreign file system under the root, a tmpfs mounted over one of ours, and
  // another user's volume.
  in.table = {
      {"/", "ext4", "/dev/sda1"},
      ours(kRoot + "/Studio", id('a') + ".twdrive"),
      ours(kRoot + "/Studio (Proxies)", id('a') + ".proxies.twdrive"),
      // No descriptor file here (another copy's folder wrote it): the
      // listed Drive's expected folder still explains it.
      ours(kRoot + "/Media (Acme)", id('b') + ".twdrive"),
      ours(kRoot + "/Gone", id('c') + ".twdrive"),
      ours(kRoot + "/Gone (Proxies)", id('d') + ".proxies.twdrive"),
      ours(kRoot + "/Renamed", id('e') + ".twdrive"),
      ours(kRoot + "/Broken", id('f') + ".twdrive"),
      ours(kRoot + "/Bad", id('g') + ".twdrive"),
      ours(kRoot + "/Lost\nLine", id('x') + ".twdrive"),
      ours(kRoot + "/nested/deeper", id('a') + ".twdrive"),
      ours(kRoot, id('a') + ".twdrive"),
      ours("/media/usb/Studio", id('a') + ".twdrive"),
      ours("/home/u/VarnelOld/Studio", id('a') + ".twdrive"),
      {kRoot + "/Foreign", "fuse.sshfs", "host:/"},
      {"/mnt/elsewhere", "nfs", "server:/export"},
      ours(kRoot + "/Covered", id('a') + ".twdrive"),
      {kRoot + "/Covered", "tmpfs", "tmpfs"},
      // Another user's Drive: the table shows every user's mounts.
      {"/home/v/Varnel/Studio", "fuse.twstorage",
       "/home/v/.local/share/Tarn Works Storage/drives/" + id('a') + ".twdrive"},
  };
  return in;
}

// Drive e connects under its descriptor's name "Renamed", not its current "Engineering". Drive b
// connects through its expected folder name although no descriptor explains it. The lists are
// expected in mount-table order, and c and d are reported by mount name.
TEST(MountReconciliation, AWorldOfMounts) {
  const MountReconciliation plan = reconcileMounts(world());
  EXPECT_EQ(plan.connectedMounts,
            (std::map<std::string, std::string>{
                {id('a'), "Studio"}, {id('b'), "Media (Acme)"}, {id('e'), "Renamed"}}));
  EXPECT_EQ(plan.connectedProxyMounts,
            (std::map<std::string, std::string>{{id('a'), "Studio (Proxies)"}}));
  EXPECT_EQ(plan.unauthorizedMounts, (std::vector<std::string>{"Gone", "Gone (Proxies)"}));
  // Outside the root (the root itself too, and a sibling whose name only
  // begins like it), and under it without a descriptor that explains them;
  // other file systems, covered mounts and other users' volumes are left
  // alone.
  EXPECT_EQ(plan.staleMountPoints,
            (std::vector<std::string>{kRoot + "/Broken", kRoot + "/Bad", kRoot + "/Lost\nLine",
                                      kRoot + "/nested/deeper", kRoot, "/media/usb/Studio",
                                      "/home/u/VarnelOld/Studio"}));
}

// Each case edits a fresh world() and checks only the fields it concerns, except the last, which
// compares the whole plan with an empty one.
TEST(MountReconciliation, Variations) {
  struct Case {
    const char* what;
    std::function<void(MountReconciliationInputs&)> change;
    std::function<void(const MountReconciliation&)> check;
  };
  const Case cases[] = {
      {"with no Drive listed every described mount is no longer authorized",
       [](auto& in) { in.drives.clear(); },
       [](const auto& plan) {
         EXPECT_TRUE(plan.connectedMounts.empty());
         EXPECT_TRUE(plan.connectedProxyMounts.empty());
         // With no listed Drives, every mount a descriptor explains becomes unauthorized in table
         // order, including a's two volumes and e's.
         EXPECT_EQ(plan.unauthorizedMounts,
                   (std::vector<std::string>{"Studio", "Studio (Proxies)", "Gone", "Gone (Proxies)",
                                             "Renamed"}));
         // Media (Acme) is now explained by nothing.
         EXPECT_NE(std::find(plan.staleMountPoints.begin(), plan.staleMountPoints.end(),
                             kRoot + "/Media (Acme)"),
                   plan.staleMountPoints.end());
       }},
      {"a mount over a connected folder by an unlisted Drive replaces it",
       [](auto& in) {
         // A descriptor for unlisted Drive c claims the folder Studio. It is mounted last, over
         // a's mount.
         in.descriptors.push_back(descriptor("copy.twdrive", id('c'), "Studio", Kind::drive));
         in.table.push_back(ours(kRoot + "/Studio", "copy.twdrive"));
       },
       [](const auto& plan) {
         // The later mount over Studio is the one a lookup reaches.
         EXPECT_FALSE(plan.connectedMounts.contains(id('a')));
         // Studio comes last because its new mount is the last table entry, and a no longer counts
         // as connected.
         EXPECT_EQ(plan.unauthorizedMounts,
                   (std::vector<std::string>{"Gone", "Gone (Proxies)", "Studio"}));
       }},
      {"a name already connected is not listed as unauthorized",
       [](auto& in) {
         // The first descriptor now names Drive c. Studio is still expected to connect to a, its
         // listed Drive's folder, and a connected name stays out of the unauthorized list.
         in.descriptors[0] = descriptor(id('a') + ".twdrive", id('c'), "Studio", Kind::drive);
       },
       [](const auto& plan) {
         EXPECT_EQ(plan.connectedMounts.at(id('a')), "Studio");
         EXPECT_EQ(plan.unauthorizedMounts, (std::vector<std::string>{"Gone", "Gone (Proxies)"}));
       }},
      {"a proxies descriptor of a listed Drive fills the proxies map",
       [](auto& in) { in.drives.push_back(drive('d', "Gone")); },
       [](const auto& plan) {
         // Listing d connects its proxies volume under the descriptor's mount name, leaving only
         // c's "Gone" unauthorized.
         EXPECT_EQ(plan.connectedProxyMounts.at(id('d')), "Gone (Proxies)");
         EXPECT_EQ(plan.unauthorizedMounts, (std::vector<std::string>{"Gone"}));
       }},
      {"a mount root at / has every other path under it",
       [](auto& in) {
         // With the root at "/", "/Studio" lies under it and connects, while a mount on the root
         // itself is still stale.
         in.realMountRoot = "/";
         in.table = {ours("/Studio", id('a') + ".twdrive"), ours("/", id('a') + ".twdrive")};
       },
       [](const auto& plan) {
         EXPECT_EQ(plan.connectedMounts.at(id('a')), "Studio");
         EXPECT_EQ(plan.staleMountPoints, (std::vector<std::string>{"/"}));
       }},
      {"nothing of ours mounted",
       [](auto& in) {
         // Only an ext4 mount remains, so every field of the plan is expected to be empty.
         in.table = {{"/", "ext4", "/dev/sda1"}};
       },
       [](const auto& plan) { EXPECT_EQ(plan, MountReconciliation{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MountReconciliationInputs in = world();
    c.change(in);
    c.check(reconcileMounts(in));
  }
}

// listDescriptorFiles names every file in the folder but gives content only for ".twdrive" files.
// A missing folder yields an empty list rather than an error. The test sorts because it does not
// rely on listing order.
TEST(MountReconciliation, ListsTheDescriptorFolder) {
  testing_support::TempDir dir;
  MountPlaces places(dir.path(), "Varnel", dir.path() / "drives");
  const Drive studio = drive('a', "Studio");
  writeMountDescriptor(places, studio, Kind::drive, {});
  writeFileAtomically(dir.path() / "drives" / "notes.txt", "x");
  std::vector<DescriptorFileEntry> listed = listDescriptorFiles(dir.path() / "drives");
  std::sort(listed.begin(), listed.end(),
            [](const auto& l, const auto& r) { return l.fileName < r.fileName; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].fileName, id('a') + ".twdrive");
  EXPECT_EQ(MountDescriptor::decode(*listed[0].content).mountName, "Studio");
  EXPECT_EQ(listed[1].fileName, "notes.txt");
  EXPECT_FALSE(listed[1].content) << "only descriptors are read";
  EXPECT_TRUE(listDescriptorFiles(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace varnel
