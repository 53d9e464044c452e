// The mount table read from mountinfo text, and which volumes count as ours
// and mounted at their folder under the mount root.
#include "Varnel/Model/MountTable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Shared/Base/FileUtil.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The descriptor folder as the kernel writes it in mountinfo, with each space given as \040, so
// parsed sources must come back with real spaces, as in `source` below.
const std::string kDescriptors = "/home/u/.local/share/Tarn\\040Works\\040Storage/drives/";

// A line as the kernel writes it; fields already escaped.
std::string line(int id, const std::string& point, const std::string& type,
                 const std::string& source, const std::string& optional = "shared:1") {
  // Fields in mountinfo order: id, parent 29, device 0:id, root "/", mount point, mount options,
  // optional fields, the "-" separator, type, source, super options. With an empty `optional` the
  // text reads "relatime  - ", two spaces in a row, which the parser must also accept.
  return std::to_string(id) + " 29 0:" + std::to_string(id) + " / " + point +
         " rw,nosuid,nodev,relatime " + optional + " - " + type + " " + source +
         " rw,user_id=0,group_id=0\n";
}

TEST(MountTable, ParsesAndUnescapesMountInfo) {
  // Four good lines of different shapes, then two that must be dropped: one with no " - "
  // separator, and one whose type and source after the separator are missing.
  const std::string text =
      line(21, "/", "ext4", "/dev/sda1") +
      line(40, "/home/u/Varnel/My\\040Drive", "fuse.twstorage", kDescriptors + "drv_a.twdrive") +
      line(41, "/home/u/Varnel/tab\\011new\\012line\\134slash", "fuse.twstorage",
           kDescriptors + "drv_b.proxies.twdrive", "") +  // no optional fields
      line(42, "/mnt/two\\040tags", "nfs", "server:/export", "shared:2 master:1") +
      "garbage line without separator\n" + "43 29 0:43 / /short - \n";
  const std::vector<MountTableEntry> table = parseMountInfo(text);
  const std::string source = "/home/u/.local/share/Tarn Works Storage/drives/";
  // Only mount point, type and source are kept, unescaped, in the order of the lines.
  const std::vector<MountTableEntry> expected = {
      {"/", "ext4", "/dev/sda1"},
      {"/home/u/Varnel/My Drive", "fuse.twstorage", source + "drv_a.twdrive"},
      {"/home/u/Varnel/tab\tnew\nline\\slash", "fuse.twstorage", source + "drv_b.proxies.twdrive"},
      {"/mnt/two tags", "nfs", "server:/export"},
  };
  EXPECT_EQ(table, expected);

  // Each backslash with three octal digits becomes one character: 040 a space, 011 a tab, 012 a
  // newline, 134 a backslash.
  EXPECT_EQ(unescapeMountInfoField("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
  EXPECT_EQ(unescapeMountInfoField("trailing\\04"), "trailing\\04") << "three digits or nothing";
  // 8 and 9 are not octal digits, so the backslash and what follows stay as written.
  EXPECT_EQ(unescapeMountInfoField("not\\089octal"), "not\\089octal");
}

TEST(MountTable, ReadsTheProcessTable) {
  const std::optional<std::vector<MountTableEntry>> table = readMountTable();
  ASSERT_TRUE(table);
  EXPECT_TRUE(std::any_of(table->begin(), table->end(),
                          [](const MountTableEntry& e) { return e.mountPoint == "/"; }));
  // A table that cannot be read gives no value, not an empty list.
  EXPECT_FALSE(readMountTable("/nonexistent/mountinfo"));
}

TEST(MountTable, IsVolumeMountedTable) {
  const std::string root = "/home/u/Varnel";
  // Studio is ours; drv_b has no folder in its source, only a file name; Other has another type.
  // Covered and Under each list two mounts at one point in opposite orders, and the last line at a
  // point decides. The last line lies outside the root.
  const std::vector<MountTableEntry> table = parseMountInfo(
      line(40, "/home/u/Varnel/Studio", "fuse.twstorage", kDescriptors + "drv_a.twdrive") +
      line(41, "/home/u/Varnel/Line\\012Break", "fuse.twstorage", "drv_b.twdrive") +
      line(42, "/home/u/Varnel/Other", "fuse.sshfs", kDescriptors + "drv_c.twdrive") +
      line(43, "/home/u/Varnel/Covered", "fuse.twstorage", kDescriptors + "drv_d.twdrive") +
      line(44, "/home/u/Varnel/Covered", "tmpfs", "tmpfs") +
      line(45, "/home/u/Varnel/Under", "tmpfs", "tmpfs") +
      line(46, "/home/u/Varnel/Under", "fuse.twstorage", kDescriptors + "drv_e.twdrive") +
      line(47, "/elsewhere/Studio", "fuse.twstorage", kDescriptors + "drv_f.twdrive"));
  struct Case {
    const char* what;
    std::string mountName;
    std::string resource;
    bool mounted;
  };
  const Case cases[] = {
      {"ours at its folder", "Studio", "drv_a.twdrive", true},
      {"another descriptor's name", "Studio", "drv_a.proxies.twdrive", false},
      {"a newline in the folder name", "Line\nBreak", "drv_b.twdrive", true},
      {"another file system type", "Other", "drv_c.twdrive", false},
      {"ours covered by a later mount", "Covered", "drv_d.twdrive", false},
      {"ours mounted over another", "Under", "drv_e.twdrive", true},
      {"ours outside the root", "Studio", "drv_f.twdrive", false},
      {"nothing mounted there", "Missing", "drv_g.twdrive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument is the type after "fuse.", so "twstorage" matches "fuse.twstorage"; a
    // source matches only on its whole file name, which is why drv_a.proxies.twdrive fails.
    EXPECT_EQ(isVolumeMounted(table, root, c.mountName, c.resource, "twstorage"), c.mounted);
  }
  EXPECT_FALSE(isVolumeMounted(table, root, "Studio", "drv_a.twdrive", "other"));
}

// A home folder reached through a symbolic link: the table lists mounts
// under the real path, so the mount root is compared by its real path.
TEST(MountTable, TheMountRootIsComparedByItsRealPath) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "real" / "u" / "Varnel");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "home");
  const fs::path linkedRoot = dir.path() / "home" / "u" / "Varnel";
  // The temp folder itself may lie behind a link, so the expected path is built from its canonical
  // form.
  const std::string real = (fs::canonical(dir.path()) / "real" / "u" / "Varnel").string();
  EXPECT_EQ(realMountRootPath(linkedRoot), real);
  // A root not made yet resolves through the part that exists.
  EXPECT_EQ(realMountRootPath(dir.path() / "home" / "u" / "Later" / "Varnel/"),
            real.substr(0, real.size() - 6) + "Later/Varnel");

  const std::vector<MountTableEntry> table = {
      {real + "/Studio", "fuse.twstorage", "/x/drv_a.twdrive"}};
  EXPECT_TRUE(isVolumeMounted(table, realMountRootPath(linkedRoot), "Studio", "drv_a.twdrive",
                              "twstorage"));
  // Mount points are matched as text, so the root as reached through the link never matches the
  // entry listed under its real path.
  EXPECT_FALSE(isVolumeMounted(table, linkedRoot.string(), "Studio", "drv_a.twdrive", "twstorage"));
}

}  // namespace
}  // namespace varnel
