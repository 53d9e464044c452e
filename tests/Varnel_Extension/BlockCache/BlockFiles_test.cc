#include "Varnel_Extension/BlockCache/BlockFiles.h"

#include <filesystem>
#include <string>
#include <utility>

#include "Varnel_Extension/BlockCache/BlockCache.h"
#include "Varnel_Extension/BlockCache/BlockCacheSpace.h"
#include "tests/Varnel_Extension/BlockCache/BlockCacheFixture.h"

namespace varnel {
namespace {

using testing_support::BlockCacheFixture;
using testing_support::kMiB;

TEST(BlockFilesTest, FolderNamesStayInsideTheirParentAndVisible) {
  struct Case {
    std::string identifier;
    std::string name;
  };
  const Case cases[] = {
      {"ver_01HV", "ver_01HV"},
      {"a/b", "a_b"},
      {"", "%"},
      {".", "%2E"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"../../etc", "%2E._.._etc"},
      {"/abs", "_abs"},
      {"50%", "50%25"},
      {"%2E", "%252E"},
      {std::string("..\0x", 4), "%2E.%00x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(BlockFiles::folderName(c.identifier), c.name);
  }
  // The same path as joining the parts one by one would give.
  const std::pair<std::filesystem::path, std::string> roots[] = {{"/r", "/r/drv/a_b/3.block"},
                                                                 {"/r/", "/r/drv/a_b/3.block"},
                                                                 {"r", "r/drv/a_b/3.block"},
                                                                 {"", "drv/a_b/3.block"}};
  for (const auto& [root, path] : roots) {
    SCOPED_TRACE(root.string());
    EXPECT_EQ(BlockFiles::blockPath(root, "drv", "a/b", 3), std::filesystem::path(path));
    EXPECT_EQ(BlockFiles::blockPath(root, "drv", "a/b", 3), root / "drv" / "a_b" / "3.block");
  }
  const std::string temp = BlockFiles::temporaryName();
  EXPECT_EQ(temp.front(), '.');
  EXPECT_TRUE(temp.ends_with(".tmp"));
  EXPECT_EQ(temp.size(), 1 + 36 + 4u);
}

class BlockFilesCacheTest : public BlockCacheFixture {
 protected:
  // Every identifier reads the same stand-in version.
  std::shared_ptr<BlockCache> cacheReadingOneVersion(const std::string& driveId) {
    return makeCache(driveId, [this](const std::string&, const std::optional<std::string>&) {
      return BlockCache::fetchReadURL(*api_, "org_1", "drv_1", "ver_any");
    });
  }
};

TEST_F(BlockFilesCacheTest, HostileIdentifiersNeverEscapeTheDriveFolderNorHide) {
  const std::string content = putVersion("ver_any", 1000);
  const std::string versions[] = {"", ".", "..", ".x", "../../escape", "a/../b"};
  for (const std::string driveId : {"..", ""}) {
    SCOPED_TRACE("drive '" + driveId + "'");
    auto cache = cacheReadingOneVersion(driveId);
    service_.clearRequests();
    for (const std::string& version : versions) {
      EXPECT_EQ(cache->read(version, 1000, 0, 1000, true), content) << version;
    }
    EXPECT_EQ(rangeRequests(), std::size(versions));
    // Each identifier has a block file of its own, found again.
    service_.clearRequests();
    for (const std::string& version : versions) {
      EXPECT_EQ(cache->read(version, 1000, 0, 1000, true), content) << version;
    }
    EXPECT_EQ(rangeRequests(), 0u);
    ASSERT_TRUE(testing_support::eventually([&] { return cache->downloadsInFlight() == 0; }));
  }

  // Nothing outside the root, nothing hidden from the eviction scan, and
  // every block under a folder of its Drive.
  std::size_t blocks = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    const std::filesystem::path relative = entry.path().lexically_relative(root_);
    // The count of the folder's size, beside the Drives' folders.
    if (relative == BlockCacheSpace::kCounterName) continue;
    for (const auto& component : relative) {
      EXPECT_NE(component.string().front(), '.') << relative;
    }
    if (entry.is_regular_file()) {
      ++blocks;
      const std::string drive = relative.begin()->string();
      EXPECT_TRUE(drive == "%2E." || drive == "%") << relative;
      EXPECT_EQ(std::distance(relative.begin(), relative.end()), 3) << relative;
    }
  }
  EXPECT_EQ(blocks, 2 * std::size(versions));
  EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "escape"));
}

TEST_F(BlockFilesCacheTest, TemporaryFileOfAFailedRenameIsRemoved) {
  // One block, so that the second read fetches no block ahead.
  const std::string content = putVersion("ver_blocked", kMiB);
  // A folder in the block file's place makes the rename fail.
  const std::filesystem::path target = cache_->blockFilePath("ver_blocked", 0);
  std::filesystem::create_directories(target / "occupied");

  EXPECT_EQ(cache_->read("ver_blocked", kMiB, 0, 100, true), content.substr(0, 100));
  EXPECT_EQ(logLinesContaining("cache_store_failed"), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
  // Not stored, so the next read fetches it again.
  EXPECT_EQ(cache_->read("ver_blocked", kMiB, 0, 100, true), content.substr(0, 100));
  EXPECT_EQ(rangeRequests(), 2u);
  expectQuiet();
}

}  // namespace
}  // namespace varnel
