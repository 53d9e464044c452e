#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/Shared/Base/Eventually.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::testing {
namespace {

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<open failed: " + std::to_string(errno) + ">";
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::close(fd), 0);
}

// The main paths run twice: with replies on the calling thread and with
// every reply coming later from the volume's worker thread.
class FuseSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  MountedVolume mount_{MemoryVolume::Options{.replyLater = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(ReplyModes, FuseSessionTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "ReplyLater" : "ReplyAtOnce";
                         });

TEST_P(FuseSessionTest, FilesAndFoldersThroughTheKernel) {
  ASSERT_EQ(::mkdir(mount_.path("docs").c_str(), 0755), 0) << std::strerror(errno);
  writeFile(mount_.path("docs/a.txt"), "hello world");
  EXPECT_EQ(readFile(mount_.path("docs/a.txt")), "hello world");

  struct stat st {};
  ASSERT_EQ(::stat(mount_.path("docs/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 11);
  ASSERT_EQ(::stat(mount_.path("docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A write past the end leaves a gap of zeros; a truncate cuts.
  const int fd = ::open(mount_.path("docs/a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "!", 1, 13), 1);
  EXPECT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(readFile(mount_.path("docs/a.txt")), std::string("hello world\0\0!", 14));
  ASSERT_EQ(::truncate(mount_.path("docs/a.txt").c_str(), 5), 0);
  EXPECT_EQ(readFile(mount_.path("docs/a.txt")), "hello");

  // Rename, then rename over an existing file, which takes its place.
  writeFile(mount_.path("b.txt"), "bee");
  ASSERT_EQ(::rename(mount_.path("docs/a.txt").c_str(), mount_.path("docs/c.txt").c_str()), 0);
  EXPECT_NE(::access(mount_.path("docs/a.txt").c_str(), F_OK), 0);
  ASSERT_EQ(::rename(mount_.path("b.txt").c_str(), mount_.path("docs/c.txt").c_str()), 0);
  EXPECT_EQ(readFile(mount_.path("docs/c.txt")), "bee");
  EXPECT_NE(::access(mount_.path("b.txt").c_str(), F_OK), 0);

  // A folder with a child is refused; empty, it goes.
  EXPECT_EQ(::rmdir(mount_.path("docs").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink(mount_.path("docs/c.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(mount_.path("docs").c_str()), 0);
  EXPECT_NE(::access(mount_.path("docs").c_str(), F_OK), 0);
}

TEST_P(FuseSessionTest, ListingSpansManyPagesWithCookies) {
  constexpr int kCount = 1500;
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "entry-with-a-rather-long-name-to-fill-pages-" + std::to_string(i);
    mount_.volume().addFile(name, "x");
    expected.insert(name);
  }
  DIR* dir = ::opendir(mount_.path().c_str());
  ASSERT_NE(dir, nullptr);
  std::multiset<std::string> seen;
  while (dirent* entry = ::readdir(dir)) seen.insert(entry->d_name);
  ::closedir(dir);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size()) << "an entry came twice";
  EXPECT_EQ(mount_.volume().enumerationCount(), 1u) << "the folder is read once per open";
}

// Pages after a change still come from what the open read: no entry is lost,
// doubled or failed; a rewind reads the folder anew.
TEST_P(FuseSessionTest, ListingThatChangesBetweenPagesIsTheSnapshotOfTheOpen) {
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "name-long-enough-to-need-pages-" + std::to_string(i);
    mount_.volume().addFile(name, "");
    expected.insert(name);
  }
  DIR* dir = ::opendir(mount_.path().c_str());
  ASSERT_NE(dir, nullptr);
  std::multiset<std::string> seen;
  dirent* first = ::readdir(dir);
  ASSERT_NE(first, nullptr);
  seen.insert(first->d_name);
  mount_.volume().addFile("appeared-meanwhile", "");
  errno = 0;
  while (dirent* entry = ::readdir(dir)) seen.insert(entry->d_name);
  EXPECT_EQ(errno, 0) << std::strerror(errno);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size()) << "an entry came twice";

  ::rewinddir(dir);
  bool found = false;
  while (dirent* entry = ::readdir(dir))
    found = found || std::string(entry->d_name) == "appeared-meanwhile";
  EXPECT_TRUE(found) << "a rewind reads the folder anew";
  ::closedir(dir);
}

TEST_P(FuseSessionTest, UserExtendedAttributes) {
  writeFile(mount_.path("f"), "");
  const std::string f = mount_.path("f");
  ASSERT_EQ(::setxattr(f.c_str(), "user.color", "blue", 4, 0), 0) << std::strerror(errno);

  char value[16] = {};
  EXPECT_EQ(::getxattr(f.c_str(), "user.color", nullptr, 0), 4);
  ASSERT_EQ(::getxattr(f.c_str(), "user.color", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "blue");
  EXPECT_EQ(::getxattr(f.c_str(), "user.color", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);

  char names[64] = {};
  const ssize_t listed = ::listxattr(f.c_str(), names, sizeof names);
  EXPECT_EQ(std::string(names, static_cast<std::size_t>(std::max<ssize_t>(listed, 0))),
            std::string("user.color\0", 11));

  struct Case {
    const char* label;
    std::function<int()> call;
    int expectedErrno;
  };
  const Case cases[] = {
      {"create over existing",
       [&] { return ::setxattr(f.c_str(), "user.color", "red", 3, XATTR_CREATE); }, EEXIST},
      {"replace missing", [&] { return ::setxattr(f.c_str(), "user.size", "1", 1, XATTR_REPLACE); },
       ENODATA},
      {"get missing",
       [&] { return static_cast<int>(::getxattr(f.c_str(), "user.size", value, sizeof value)); },
       ENODATA},
      {"set other namespace", [&] { return ::setxattr(f.c_str(), "trusted.color", "x", 1, 0); },
       EOPNOTSUPP},
      // Not supported rather than missing: ls stops asking a mount for
      // labels and ACLs after the first such answer.
      {"get security label",
       [&] {
         return static_cast<int>(::getxattr(f.c_str(), "security.selinux", value, sizeof value));
       },
       EOPNOTSUPP},
      {"get access ACL",
       [&] {
         return static_cast<int>(
             ::getxattr(f.c_str(), "system.posix_acl_access", value, sizeof value));
       },
       EOPNOTSUPP},
      {"remove other namespace", [&] { return ::removexattr(f.c_str(), "trusted.color"); },
       EOPNOTSUPP},
      {"remove missing", [&] { return ::removexattr(f.c_str(), "user.size"); }, ENODATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.expectedErrno);
  }

  ASSERT_EQ(::removexattr(f.c_str(), "user.color"), 0);
  EXPECT_EQ(::listxattr(f.c_str(), names, sizeof names), 0);
}

TEST_P(FuseSessionTest, CloseTellsWhichModesOtherOpensKeep) {
  writeFile(mount_.path("f"), "data");
  // The kernel sends releases after close() returns; wait for the writer's.
  ASSERT_TRUE(eventually([&] { return mount_.volume().closes().size() == 1; }));
  const auto before = mount_.volume().closes().size();
  const int writer = ::open(mount_.path("f").c_str(), O_RDWR | O_CLOEXEC);
  const int reader = ::open(mount_.path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  ::close(writer);
  ASSERT_TRUE(eventually([&] { return mount_.volume().closes().size() == before + 1; }));
  ::close(reader);
  ASSERT_TRUE(eventually([&] { return mount_.volume().closes().size() == before + 2; }));
  const auto closes = mount_.volume().closes();
  EXPECT_EQ(closes[before], kFSVolumeOpenModeRead) << "the reader still holds the file";
  EXPECT_EQ(closes[before + 1], 0u);
}

TEST_P(FuseSessionTest, StatisticsComeFromTheVolume) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mount_.path().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_blocks, (std::uint64_t{1} << 30) / 4096);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST(FuseSessionErrors, VolumeRefusalsReachTheCallerAsErrno) {
  MountedVolume mount(MemoryVolume::Options{.maximumNameLength = 16});
  writeFile(mount.path("exists"), "");
  writeFile(mount.path("other"), "");
  mount.volume().failLookup("forbidden", EACCES);

  struct Case {
    const char* label;
    std::function<int()> call;
    int expectedErrno;
  };
  const Case cases[] = {
      {"missing name",
       [&] {
         struct stat st {};
         return ::stat(mount.path("nothing").c_str(), &st);
       },
       ENOENT},
      {"lookup refused through an exception",
       [&] {
         struct stat st {};
         return ::stat(mount.path("forbidden").c_str(), &st);
       },
       EACCES},
      {"volume throws before replying",
       [&] {
         struct stat st {};
         return ::stat(mount.path("throws-synchronously").c_str(), &st);
       },
       EIO},
      {"volume drops its reply handler",
       [&] {
         struct stat st {};
         return ::stat(mount.path("never-replies").c_str(), &st);
       },
       EIO},
      {"create refused through an exception",
       [&] { return ::open(mount.path("refused").c_str(), O_CREAT | O_WRONLY, 0644); }, EACCES},
      {"name too long for the volume",
       [&] { return ::mkdir(mount.path("a-name-longer-than-sixteen").c_str(), 0755); },
       ENAMETOOLONG},
      {"symbolic links refused", [&] { return ::symlink("target", mount.path("link").c_str()); },
       EOPNOTSUPP},
      {"hard links refused",
       [&] { return ::link(mount.path("exists").c_str(), mount.path("hard").c_str()); },
       EOPNOTSUPP},
      {"rename without replacing over an existing name",
       [&] {
         return ::renameat2(AT_FDCWD, mount.path("exists").c_str(), AT_FDCWD,
                            mount.path("other").c_str(), RENAME_NOREPLACE);
       },
       EEXIST},
      {"exchange has no counterpart",
       [&] {
         return ::renameat2(AT_FDCWD, mount.path("exists").c_str(), AT_FDCWD,
                            mount.path("other").c_str(), RENAME_EXCHANGE);
       },
       EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    const int result = c.call();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);
    if (result >= 0) ::close(result);
  }

  mount.volume().setReadOnly(true);
  errno = 0;
  EXPECT_EQ(::open(mount.path("exists").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(::mkdir(mount.path("new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

// The kernel reads ENOSYS on open as "no open needed" and would go on without
// a handle; a volume that answers it has failed, and the session must say so.
TEST(FuseSessionErrors, AVolumesENOSYSOnOpenIsAFailure) {
  MountedVolume mount(MemoryVolume::Options{.openError = ENOSYS});
  mount.volume().addFile("exists", "bytes");
  errno = 0;
  EXPECT_EQ(::open(mount.path("exists").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(::opendir(mount.path("").c_str()), nullptr);
  EXPECT_EQ(errno, EIO);
  struct stat st {};
  EXPECT_EQ(::stat(mount.path("exists").c_str(), &st), 0);
}

TEST(FuseSessionItems, EveryLiveItemIsReclaimedAtUnmount) {
  MountedVolume mount;
  // Appended: GCC 12 at -O3 reports a false -Wrestrict for `"f" + to_string(i)`.
  const auto name = [](int i) { return std::string("f").append(std::to_string(i)); };
  for (int i = 0; i < 5; ++i) mount.volume().addFile(name(i), "");
  for (int i = 0; i < 5; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(mount.path(name(i)).c_str(), &st), 0);
  }
  // The kernel may forget some of them at any moment (another test dropping
  // the caches, memory pressure); those are reclaimed then, the rest at the
  // unmount.
  EXPECT_LE(mount.volume().registeredItemCount(), 5u);
  mount.unmount();
  EXPECT_EQ(mount.volume().registeredItemCount(), 0u);
  EXPECT_GE(mount.volume().reclaimCount(), 5u);
  EXPECT_TRUE(mount.volume().unmounted());
  EXPECT_TRUE(mount.volume().deactivated());
}

TEST(FuseSessionItems, ItemsTheKernelForgetsAreReclaimed) {
  const int dropCaches = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (dropCaches < 0) GTEST_SKIP() << "cannot drop the kernel's caches here";
  MountedVolume mount;
  mount.volume().addFile("f", "");
  struct stat st {};
  ASSERT_EQ(::stat(mount.path("f").c_str(), &st), 0);
  ASSERT_EQ(mount.volume().registeredItemCount(), 1u);
  const bool reclaimed = eventually([&] {
    [[maybe_unused]] const auto n = ::pwrite(dropCaches, "2", 1, 0);
    return mount.volume().registeredItemCount() == 0;
  });
  ::close(dropCaches);
  EXPECT_TRUE(reclaimed);
  // The item comes back on the next lookup.
  ASSERT_EQ(::stat(mount.path("f").c_str(), &st), 0);
  EXPECT_EQ(mount.volume().registeredItemCount(), 1u);
}

TEST(FuseSessionItems, NamesUsedOnlyByTheEdgeAreNotLeftRegistered) {
  MountedVolume mount;
  writeFile(mount.path("a"), "");
  // Unlinking and renaming look names up for the edge's own use; once done
  // those items must not stay registered in the volume.
  ASSERT_EQ(::rename(mount.path("a").c_str(), mount.path("b").c_str()), 0);
  ASSERT_EQ(::unlink(mount.path("b").c_str()), 0);
  mount.unmount();
  EXPECT_EQ(mount.volume().registeredItemCount(), 0u);
}

// The edge remembers what a create answered so that a removal can reach a
// pseudo file the volume's lookup never finds; that memory must not let an
// old name reach the file after it was renamed or removed.
TEST(FuseSessionItems, ACreatedNameNeverOutlivesItsRenameOrRemoval) {
  MountedVolume mount;
  writeFile(mount.path("a"), "kept");
  ASSERT_EQ(::rename(mount.path("a").c_str(), mount.path("b").c_str()), 0);
  errno = 0;
  EXPECT_EQ(::unlink(mount.path("a").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(readFile(mount.path("b")), "kept");

  writeFile(mount.path("c"), "");
  ASSERT_EQ(::unlink(mount.path("c").c_str()), 0);
  writeFile(mount.path("c"), "again");
  EXPECT_EQ(readFile(mount.path("c")), "again");
}

std::string preadAll(int fd, std::size_t size) {
  std::string text(size, '\0');
  const ssize_t n = ::pread(fd, text.data(), size, 0);
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

// The kernel keeps a file's pages across opens while the volume names the
// same contents, and drops them as soon as it names others, whether the
// change is seen at an open or while the file is open. The replaced
// contents keep the size and modification time, so only the volume's
// content generation tells them apart.
TEST(FuseSessionPageCache, KeptWhileTheContentsStayTheSameAndDroppedWhenTheyChange) {
  MountedVolume mount(MemoryVolume::Options{.kernelTimeout = 0});
  MemoryVolume& volume = mount.volume();
  const std::string first(256 * 1024, 'a');
  const std::string second(256 * 1024, 'b');
  volume.addFile("f", first);

  ASSERT_EQ(readFile(mount.path("f")), first);
  const std::size_t afterFirstRead = volume.readCount();
  EXPECT_GT(afterFirstRead, 0u);
  ASSERT_EQ(readFile(mount.path("f")), first);
  EXPECT_EQ(volume.readCount(), afterFirstRead) << "an unchanged file was read again";

  // Changed while closed: the next open drops what the kernel kept.
  volume.replaceContents("f", second);
  EXPECT_EQ(readFile(mount.path("f")), second);

  // Changed while open: the attributes that show it drop the pages.
  const int fd = ::open(mount.path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(preadAll(fd, second.size()), second);
  volume.replaceContents("f", first);
  EXPECT_TRUE(eventually([&] {
    struct stat st {};
    ::fstat(fd, &st);
    return preadAll(fd, first.size()) == first;
  })) << "the open file still shows the earlier contents";
  ::close(fd);
}

// Writes go through the kernel's pages, so they keep them: a file written
// and read back is read from the kernel's pages.
TEST(FuseSessionPageCache, WrittenPagesStayCachedAcrossOpens) {
  MountedVolume mount(MemoryVolume::Options{.kernelTimeout = 0});
  const std::string text(64 * 1024, 'w');
  writeFile(mount.path("w"), text);
  ASSERT_EQ(readFile(mount.path("w")), text);
  const std::size_t reads = mount.volume().readCount();
  ASSERT_EQ(readFile(mount.path("w")), text);
  EXPECT_EQ(mount.volume().readCount(), reads);
}

// A new FUSE mount starts with the kernel's 128 KiB read-ahead window; the
// session widens it once the kernel serves the mount, where it is allowed to.
// The mount is found in the mount table, which escapes some characters of
// its path.
TEST(FuseSessionReadAhead, TheMountsWindowIsWidenedOnceServing) {
  for (const char* folder : {"", "Studio Drive", "tab\there", "back\\slash"}) {
    SCOPED_TRACE(folder);
    MountedVolume mount({}, std::chrono::seconds(60), folder);
    struct stat st {};
    ASSERT_EQ(::stat(mount.path().c_str(), &st), 0);
    const std::string file = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (::access(file.c_str(), W_OK) != 0)
      GTEST_SKIP() << "the read-ahead window cannot be set here";
    const auto window = [&] {
      std::ifstream in(file);
      long kib = -1;
      in >> kib;
      return kib;
    };
    EXPECT_TRUE(eventually([&] { return window() == FuseSessionOptions{}.readAheadKiB; }))
        << "window " << window() << " KiB";
  }
}

}  // namespace
}  // namespace varnel::testing
