// The Drive volume served through a real FUSE mount in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "Shared/Process/ItemIdentifier.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/Varnel_Extension/Volume/OpenCloseShim.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::volume_test {
namespace {

// Collects the entry names of one directory into a set, so order does not matter; the iterator
// skips "." and "..", and throws std::filesystem::filesystem_error when the directory cannot be
// read, which the revoked-Drive test relies on.
std::set<std::string> listing(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Runs the volume behind a real kernel mount at a temporary directory. The seeded tree also holds
// names that cannot be one path component, to check what the listing filters out.
class MountTest : public VolumeFixture {
 protected:
  // Seeds only after the base SetUp, because that is where the seeding replica connection is made.
  void SetUp() override {
    VolumeFixture::SetUp();
    seed(makeFolder("fld_docs", "Docs"));
    seed(makeFolder("fld_sub", "Sub", "fld_docs"));
    seed(makeNode("fil_deep", "deep.bin", "fld_sub", StorageNodeKind::file, 123));
    seed(makeNode("fil_report", "report.txt", "fld_docs", StorageNodeKind::file, 5000));
    seed(makeNode("fil_cafe", "caf\xc3\xa9.txt", "fld_docs"));
    // A name with a slash, the name "..", and a 256-byte name follow; none of them may show in the
    // listing.
    seed(makeNode("fil_slash", "evil/name", "fld_docs"));
    seed(makeNode("fil_dotdot", "..", "fld_docs"));
    seed(makeNode("fil_long", std::string(256, 'n'), "fld_docs"));
  }

  // Wraps the volume in OpenCloseShim and mounts it at dir_. Zero entry and attribute timeouts
  // make each stat and lookup ask the volume again, which the revoked-Drive test needs.
  void mount() {
    FuseSessionOptions options;
    options.subtype = "twstorage";
    // Every request reaches the volume, so replica changes show at once.
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    options.pendingReplyTimeout = std::chrono::seconds(10);
    mount_ = std::make_unique<InProcessMount>(std::make_shared<OpenCloseShim>(volume_), dir_.path(),
                                              options);
    // The mount point is stat'ed after the mount is made, and its device number is handed to the
    // watchdog with a 90-second span.
    struct stat st {};
    ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
    watchdog_ =
        std::make_unique<testing::MountWatchdog>(dir_.path(), st.st_dev, std::chrono::seconds(90));
  }
  // Unmounts only when a mount was made, then drops the watchdog before the mount object.
  void TearDown() override {
    if (mount_) mount_->unmount();
    watchdog_.reset();
    mount_.reset();
  }
  // An empty relative path gives the mount point itself, for example path() is dir_.path() and
  // path("Docs") is dir_.path() + "/Docs".
  std::string path(const std::string& relative = {}) const {
    return relative.empty() ? dir_.path() : dir_.path() + "/" + relative;
  }

  // Declared before mount_ and watchdog_, so it is destroyed after them and the directory outlives
  // the mount.
  testing::TempDir dir_;
  std::unique_ptr<InProcessMount> mount_;
  std::unique_ptr<testing::MountWatchdog> watchdog_;
};

TEST_F(MountTest, ListsNestedFoldersAndStatsItems) {
  mount();
  int status = -1;
  const std::string top = runCommand("ls -la " + path(), &status);
  EXPECT_EQ(status, 0) << top;
  EXPECT_NE(top.find("Docs"), std::string::npos) << top;
  const std::string deep = runCommand("ls -la " + path("Docs/Sub"), &status);
  EXPECT_EQ(status, 0) << deep;
  EXPECT_NE(deep.find("deep.bin"), std::string::npos) << deep;

  // Names that are no single path component never reach the kernel.
  EXPECT_EQ(listing(path("Docs")), (std::set<std::string>{"Sub", "report.txt", "caf\xc3\xa9.txt"}));

  struct stat st {};
  ASSERT_EQ(::stat(path("Docs/report.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Files are reported as 0600 and folders, including the root, as 0700, with the file-type bits
  // masked off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(st.st_nlink, 1u);
  // The seeded updatedAt is 2000.5 seconds, so the whole seconds are 2000.
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  // The inode number is the node's item identifier, so the same node keeps the same number.
  EXPECT_EQ(st.st_ino, itemIdentifier("fil_report"));

  ASSERT_EQ(::stat(path("Docs/Sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Decomposed and precomposed forms name the same file.
  ASSERT_EQ(::stat(path("Docs/cafe\xcc\x81.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, itemIdentifier("fil_cafe"));
  // Lookups are case-sensitive, so an upper-case spelling of an existing name is not found.
  EXPECT_EQ(::stat(path("Docs/REPORT.TXT").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The part before the slash in "evil/name" does not resolve to that node.
  EXPECT_EQ(::stat(path("Docs/evil").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MountTest, EnumeratesManyEntriesAcrossSeveralBuffers) {
  std::set<std::string> expected;
  // Writes all 600 rows in one transaction, and only to the node table, unlike seed().
  seeder().connection().transaction([&] {
    for (int i = 0; i < 600; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "entry-with-a-fairly-long-name-%04d.dat", i);
      StorageNode n = makeNode("fil_many" + std::to_string(i), name, "fld_sub");
      seeder().nodes().upsertNode(n, ReplicaNamespace::NodeTable::node,
                                  ReplicaNamespace::UpsertCondition::always);
      expected.insert(name);
    }
  });
  expected.insert("deep.bin");
  mount();
  EXPECT_EQ(listing(path("Docs/Sub")), expected);
  int status = -1;
  const std::string out = runCommand("ls -la " + path("Docs/Sub") + " | wc -l", &status);
  // 604 lines: one "total" line, "." and "..", the 600 added entries, and deep.bin.
  EXPECT_EQ(std::stoi(out), 1 + 2 + 601) << "total line, dots and every entry";
}

TEST_F(MountTest, ExtendedAttributesInTheUserNamespace) {
  mount();
  const std::string file = path("Docs/report.txt");
  ASSERT_EQ(::setxattr(file.c_str(), "user.color", "red", 3, 0), 0) << std::strerror(errno);
  // A zero-length value is allowed, and so is setting one on the root.
  ASSERT_EQ(::setxattr(path().c_str(), "user.root-tag", "", 0, 0), 0) << std::strerror(errno);

  char value[64] = {};
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", value, sizeof value), 3);
  EXPECT_EQ(std::string(value, 3), "red");
  // An empty value reads back as length 0, not as an error.
  EXPECT_EQ(::getxattr(path().c_str(), "user.root-tag", value, sizeof value), 0);

  char names[256] = {};
  const ssize_t length = ::listxattr(file.c_str(), names, sizeof names);
  ASSERT_GT(length, 0);
  // The name list is NUL-terminated, so "user.color" takes 11 bytes.
  EXPECT_EQ(std::string(names, static_cast<std::size_t>(length)), std::string("user.color\0", 11));

  // XATTR_CREATE on an existing name fails with EEXIST and leaves the old 3-byte value in place.
  EXPECT_EQ(::setxattr(file.c_str(), "user.color", "blue", 4, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", value, sizeof value), 3);
  // XATTR_REPLACE on an absent name fails with ENODATA.
  EXPECT_EQ(::setxattr(file.c_str(), "user.size", "x", 1, XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(::removexattr(file.c_str(), "user.color"), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
  // Removing it a second time also fails with ENODATA.
  EXPECT_EQ(::removexattr(file.c_str(), "user.color"), -1);
  EXPECT_EQ(errno, ENODATA);

  // Stored in the replica under the root's key, so they outlive the mount.
  EXPECT_EQ(seeder().attributes().extendedAttribute("root:" + kDrive, "root-tag"), std::string());
}

TEST_F(MountTest, RefusesLinksAndARevokedDrive) {
  mount();
  const std::string file = path("Docs/report.txt");
  // Hard and symbolic links are refused with EOPNOTSUPP, and readlink on a regular file gives
  // EINVAL.
  EXPECT_EQ(::link(file.c_str(), path("Docs/hard").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::symlink("report.txt", path("Docs/soft").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  char target[64];
  EXPECT_EQ(::readlink(file.c_str(), target, sizeof target), -1);
  EXPECT_EQ(errno, EINVAL);

  // The revocation is written through the second connection while the Drive is mounted. Because of
  // the zero timeouts, the next stat, listing and getxattr each reach the volume and fail with
  // EACCES.
  seeder().queue().markDriveRevoked(kDrive, kOrganization);
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_THROW(listing(path("Docs")), std::filesystem::filesystem_error);
  char value[8];
  EXPECT_EQ(::getxattr(path().c_str(), "user.any", value, sizeof value), -1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace varnel::volume_test
