// The progress judgement of one pull, page by page: pages that bring items
// the pull has not seen lately keep it going, pages that only repeat what it
// saw end it within a few requests, and what it remembers stays bounded
// however long the pull runs.
#include "Varnel_Extension/SyncEngine/ProgressWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Records/StorageClientError.h"

namespace varnel::testing_support {
namespace {

constexpr int kPageSize = 500;

StorageNode item(int n, std::int64_t version = 1) {
  StorageNode node;
  node.id = "nod_" + std::to_string(n);
  node.driveId = "drv_progress";
  node.name = "File " + std::to_string(n);
  node.metadataVersion = version;
  return node;
}

// `count` items numbered from `first`, at version 1.
std::vector<StorageNode> items(int first, int count) {
  std::vector<StorageNode> page;
  page.reserve(static_cast<std::size_t>(count));
  for (int n = first; n < first + count; ++n) page.push_back(item(n));
  return page;
}

// Feeds `pages` pages to a fresh watch; the 1-based page that ended the pull
// as an invalid response, or none.
std::optional<int> pageThatEnds(const std::function<std::vector<StorageNode>(int)>& pageAt,
                                int pages, bool reachesEnd = false) {
  const Logger logger("progress_test");
  ProgressWatch watch(logger, "changes");
  for (int p = 0; p < pages; ++p) {
    try {
      watch.page(pageAt(p), reachesEnd);
    } catch (const StorageClientError& e) {
      EXPECT_EQ(e, StorageClientError::invalidResponse());
      return p + 1;
    }
  }
  return std::nullopt;
}

TEST(ProgressWatch, PagesThatChangeThePullGoOnAndPagesThatRepeatItEndIt) {
  struct Case {
    const char* name;
    std::function<std::vector<StorageNode>(int)> pageAt;
    bool reachesEnd;
    std::optional<int> endsAt;
  } cases[] = {
      {"full pages of new items", [](int p) { return items(p * kPageSize, kPageSize); }, false,
       std::nullopt},
      {"one node at a new version on every page",
       [](int p) { return std::vector<StorageNode>{item(7, p + 1)}; }, false, std::nullopt},
      {"a page that slides on by one new item", [](int p) { return items(p, kPageSize); }, false,
       std::nullopt},
      {"a page of known items now and then between new ones",
       [](int p) { return p % 4 == 3 ? items(0, kPageSize) : items(p * kPageSize, kPageSize); },
       false, std::nullopt},
      // Every idle poll reads one page of the feed's end, whatever it holds.
      {"known items on a page that reaches the end",
       [](int) { return std::vector<StorageNode>{item(7)}; }, true, std::nullopt},
      {"pages of nothing but a fresh cursor", [](int) { return std::vector<StorageNode>{}; }, false,
       ProgressWatch::kMostPagesWithoutProgress},
      {"one known node on every page", [](int) { return std::vector<StorageNode>{item(7)}; }, false,
       1 + ProgressWatch::kMostPagesWithoutProgress},
      {"the same page again and again", [](int) { return items(0, kPageSize); }, false,
       1 + ProgressWatch::kMostPagesWithoutProgress},
      {"three full pages in a cycle", [](int p) { return items(p % 3 * kPageSize, kPageSize); },
       false, 3 + ProgressWatch::kMostPagesWithoutProgress},
      {"a cycle as long as the window",
       [](int p) {
         constexpr int kCycle = static_cast<int>(ProgressWatch::kRememberedItems) / kPageSize;
         return items(p % kCycle * kPageSize, kPageSize);
       },
       false,
       static_cast<int>(ProgressWatch::kRememberedItems) / kPageSize +
           ProgressWatch::kMostPagesWithoutProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pageThatEnds(c.pageAt, 100, c.reachesEnd), c.endsAt);
  }
}

// A pull of a million items keeps a window of constant size all along, and
// the window still holds its latest pages: repeating them ends the pull as
// soon as on a short one.
TEST(ProgressWatch, ALongPullRemembersABoundedWindowOfItsLatestItems) {
  const Logger logger("progress_test");
  ProgressWatch watch(logger, "snapshot");
  constexpr int kPages = 2000;
  // One page whose items are renumbered for each request.
  std::vector<StorageNode> page = items(0, kPageSize);
  std::size_t most = 0;
  for (int p = 0; p < kPages; ++p) {
    for (int i = 0; i < kPageSize; ++i) page[i].id = "nod_" + std::to_string(p * kPageSize + i);
    watch.page(page, false);
    most = std::max(most, watch.remembered());
  }
  EXPECT_LE(most, ProgressWatch::kRememberedItems);
  EXPECT_GE(most, ProgressWatch::kRememberedItems - kPageSize);

  for (int repeat = 1; repeat < ProgressWatch::kMostPagesWithoutProgress; ++repeat) {
    watch.page(page, false);
  }
  EXPECT_THROW(watch.page(page, false), StorageClientError);
  EXPECT_LE(watch.remembered(), ProgressWatch::kRememberedItems);
}

}  // namespace
}  // namespace varnel::testing_support
