#include "platform/fskit/InodeTable.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(InodeTable, ItemsKeepTheirFileIdentifierUnlessAnotherLiveItemHoldsIt) {
  auto root = std::make_shared<FSItem>();
  InodeTable table(root);
  auto first = std::make_shared<FSItem>();
  auto second = std::make_shared<FSItem>();

  EXPECT_EQ(table.addLookup(root, kFSItemIdentifierRootDirectory), 1u);
  EXPECT_EQ(table.addLookup(first, 1234), 1234u);
  EXPECT_EQ(table.addLookup(first, 1234), 1234u);
  // An item renamed over another takes the other's node: both are live.
  const auto other = table.addLookup(second, 1234);
  EXPECT_NE(other, 1234u);
  EXPECT_EQ(table.item(1234), first);
  EXPECT_EQ(table.item(other), second);
  EXPECT_EQ(table.item(1), root);
}

TEST(InodeTable, AnItemIsHandedBackOnlyWhenNothingHoldsIt) {
  InodeTable table(std::make_shared<FSItem>());
  auto item = std::make_shared<FSItem>();
  table.addLookup(item, 50);
  table.addLookup(item, 50);
  table.pin(item);
  EXPECT_EQ(table.forget(50, 1), nullptr);
  EXPECT_EQ(table.forget(50, 1), nullptr) << "still pinned";
  EXPECT_EQ(table.item(50), nullptr) << "the kernel has no inode 50 any more";
  EXPECT_EQ(table.unpin(item.get()), item);
  EXPECT_EQ(table.liveCount(), 0u);
  // Forgetting more than was looked up, or an unknown inode, is harmless.
  EXPECT_EQ(table.forget(50, 7), nullptr);
}

// The kernel's pages of a file are kept at an open only for the contents
// they were read from, and never while a drop of them may still be on its
// way: an open right after the attributes showed new contents drops them
// itself, since the posted drop may run after the open's first read.
TEST(InodeTable, CachedPagesAreKeptOnlyForTheContentsTheyWereReadFrom) {
  InodeTable table(std::make_shared<FSItem>());
  auto item = std::make_shared<FSItem>();
  table.addLookup(item, 60);
  EXPECT_FALSE(table.keepCachedPages(item.get(), 1)) << "nothing was cached yet";
  EXPECT_TRUE(table.keepCachedPages(item.get(), 1));
  EXPECT_FALSE(table.keepCachedPages(item.get(), 2)) << "other contents at the open";
  EXPECT_TRUE(table.keepCachedPages(item.get(), 2));

  // Other contents seen in the attributes while the pages are cached: the
  // drop is posted (the inode is returned once), and the next open drops
  // the pages itself even though it names the same contents.
  EXPECT_EQ(table.staleCachedPages(item.get(), 3), 60u);
  EXPECT_EQ(table.staleCachedPages(item.get(), 3), 0u);
  EXPECT_FALSE(table.keepCachedPages(item.get(), 3));
  EXPECT_TRUE(table.keepCachedPages(item.get(), 3));
  EXPECT_FALSE(table.keepCachedPages(item.get(), 0)) << "unknown contents are never kept";

  // The volume says the contents changed behind the kernel's back: the
  // drop is posted whatever the attributes showed, and the next open drops
  // the pages too.
  EXPECT_FALSE(table.keepCachedPages(item.get(), 4));
  EXPECT_EQ(table.changedCachedPages(item.get()), 60u);
  EXPECT_FALSE(table.keepCachedPages(item.get(), 4)) << "the same contents, yet dropped";
  EXPECT_TRUE(table.keepCachedPages(item.get(), 4));
  auto unknown = std::make_shared<FSItem>();
  EXPECT_EQ(table.changedCachedPages(unknown.get()), 0u) << "the kernel never knew it";
}

TEST(InodeTable, OpensReportTheModesOthersKeep) {
  InodeTable table(std::make_shared<FSItem>());
  auto item = std::make_shared<FSItem>();
  table.addOpen(item, kFSVolumeOpenModeRead | kFSVolumeOpenModeWrite);
  table.addOpen(item, kFSVolumeOpenModeWrite);
  EXPECT_EQ(table.removeOpen(item.get(), kFSVolumeOpenModeWrite),
            kFSVolumeOpenModeRead | kFSVolumeOpenModeWrite);
  EXPECT_EQ(table.removeOpen(item.get(), kFSVolumeOpenModeRead | kFSVolumeOpenModeWrite), 0u);
}

}  // namespace
}  // namespace varnel
