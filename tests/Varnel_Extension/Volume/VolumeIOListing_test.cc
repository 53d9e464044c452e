// Names and listings of the Drive volume through a real FUSE mount: names
// that are canonically equivalent, listings while the folder changes, and
// listings that carry their entries' attributes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <set>

#include "tests/Varnel_Extension/Volume/VolumeIOFixture.h"

namespace varnel::volume_io_testing {
namespace {

const std::string kComposed = "caf\xc3\xa9";     // é
const std::string kDecomposed = "cafe\xcc\x81";  // e + combining acute

class VolumeIOListingTest : public VolumeIOTest {
 protected:
  void mount(double cacheSeconds = 0) {
    mount_ = std::make_unique<MountedVolume>(volume_, home_.path() / "mnt",
                                             std::chrono::seconds(90), cacheSeconds);
  }
  void TearDown() override {
    mount_.reset();
    VolumeIOTest::TearDown();
  }
  std::string m(const std::string& relative) const { return (mount_->path() / relative).string(); }

  std::int64_t operationCount(const std::string& nodeId) {
    return count("SELECT COUNT(*) FROM pending_operation WHERE node_id = ?",
                 {ReplicaStore::Binding::text(nodeId)});
  }

  // The names of one listing of `folder`; an error of readdir fails the test.
  std::multiset<std::string> list(const std::string& folder) {
    std::multiset<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      ADD_FAILURE() << "opendir: " << std::strerror(errno);
      return names;
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
      errno = 0;
    }
    if (errno != 0) ADD_FAILURE() << "readdir: " << std::strerror(errno);
    ::closedir(dir);
    return names;
  }

  std::unique_ptr<MountedVolume> mount_;
};

// The service holds "café" precomposed and decomposed in one folder: two
// files, two inodes, each name reads and writes its own node.
TEST_F(VolumeIOListingTest, CanonicallyEquivalentNamesAreDistinctFiles) {
  const StorageNode composed = seedNode("fil_nfc", kComposed, std::nullopt, 11);
  const StorageNode decomposed = seedNode("fil_nfd", kDecomposed, std::nullopt, 22);
  mount();

  EXPECT_EQ(list(mount_->path().string()), (std::multiset<std::string>{kComposed, kDecomposed}));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(m(kComposed).c_str(), &a), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(m(kDecomposed).c_str(), &b), 0) << std::strerror(errno);
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_size, 11);
  EXPECT_EQ(b.st_size, 22);
  EXPECT_EQ(readWhole(m(kComposed)), versionBytes(*composed.contentVersionId, 11));
  EXPECT_EQ(readWhole(m(kDecomposed)), versionBytes(*decomposed.contentVersionId, 22));

  writeWhole(m(kComposed), "changed");
  EXPECT_TRUE(eventually([&] { return operationCount("fil_nfc") > 0; }))
      << "the write through the precomposed name queued nothing for its node";
  EXPECT_EQ(operationCount("fil_nfd"), 0);
  EXPECT_EQ(readWhole(m(kComposed)), "changed");
  EXPECT_EQ(readWhole(m(kDecomposed)), versionBytes(*decomposed.contentVersionId, 22));
}

// While another process renames in the folder, every listing succeeds and
// is one consistent state of it: each file once, under one of its names.
TEST_F(VolumeIOListingTest, ListingsStayWholeWhileTheFolderIsRenamedIn) {
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    seedNode("fil_" + std::to_string(i), "file-with-a-longer-name-" + std::to_string(i));
  }
  mount();
  std::atomic<bool> stop{false};
  std::atomic<int> renames{0};
  std::thread renamer([&] {
    const std::string a = m("file-with-a-longer-name-7");
    const std::string b = m("renamed-meanwhile");
    for (int i = 0; i < 2000 && !stop; ++i) {
      const bool forth = i % 2 == 0;
      if (::rename(forth ? a.c_str() : b.c_str(), forth ? b.c_str() : a.c_str()) != 0) {
        ADD_FAILURE() << "rename: " << std::strerror(errno);
        return;
      }
      ++renames;
    }
  });
  for (int listing = 0; listing < 60; ++listing) {
    const std::multiset<std::string> names = list(mount_->path().string());
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles)) << "listing " << listing;
    ASSERT_NE(names.count("file-with-a-longer-name-7") + names.count("renamed-meanwhile"), 0u);
  }
  stop = true;
  renamer.join();
  EXPECT_GT(renames.load(), 0);
}

// A listing hands the kernel every entry with its attributes, so stat after
// readdir (ls -l) asks the volume nothing: here the nodes are gone from the
// replica after the listing, and each stat still answers from the listing.
TEST_F(VolumeIOListingTest, AListingCarriesItsEntriesAttributes) {
  constexpr int kFiles = 300;
  seedNode("fld_many", "Many", std::nullopt, std::nullopt, StorageNodeKind::folder);
  for (int i = 0; i < kFiles; ++i) {
    seedNode("fil_" + std::to_string(i), "entry-" + std::to_string(i), "fld_many", 100 + i);
  }
  mount(/*cacheSeconds=*/120);
  ASSERT_EQ(list(m("Many")).size(), static_cast<std::size_t>(kFiles));
  sql().execute("UPDATE node SET deleted = 1 WHERE parent_id = 'fld_many'");
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    struct stat st {};
    ASSERT_EQ(::stat(m("Many/entry-" + std::to_string(i)).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 100 + i);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  struct stat gone {};
  EXPECT_NE(::stat(m("Many/never-listed").c_str(), &gone), 0);
}

}  // namespace
}  // namespace varnel::volume_io_testing
