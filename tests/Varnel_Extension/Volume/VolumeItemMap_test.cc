/*
 * Tests VolumeItemMap, which keeps one shared VolumeItem per node identifier and resolves
 * identifiers through two callbacks given at construction. The first callback maps a committed
 * identifier to the one an item was created under. The second maps an identifier to the one it
 * later became. The fixture backs both callbacks with maps the tests fill, and it calls `item` and
 * `registered` under the map's own lock, as the test of handOver also does. The tests cover
 * finding one item per node, following former and later identifiers, re-keying, reclaiming, and
 * handing keys over to a surviving item.
 */
#include "Varnel_Extension/Volume/VolumeItemMap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace varnel {
namespace {

// A map whose former identifiers are what the test sets in `formerIds`, as
// the replica answers for creates that committed under another identifier.
class VolumeItemMapTest : public ::testing::Test {
 protected:
  // Returns the item registered for the identifier or makes one. The lock is taken per call, so
  // each assertion sees a settled map.
  std::shared_ptr<VolumeItem> item(const std::string& nodeId) {
    MutexLock lock(items_.lock());
    return items_.item(nodeId);
  }
  // Only reports the item registered under the identifier and never creates one: an unknown
  // identifier gives nullptr.
  std::shared_ptr<VolumeItem> registered(const std::string& nodeId) {
    MutexLock lock(items_.lock());
    return items_.registered(nodeId);
  }

  // Keyed by the committed identifier; the value is the identifier the item was first registered
  // under.
  std::map<std::string, std::string> formerIds;
  // When an identifier is absent here, the second callback answers with the identifier itself.
  std::map<std::string, std::string> laterIds;
  VolumeItemMap items_{[this](const std::string& nodeId) -> std::optional<std::string> {
                         auto found = formerIds.find(nodeId);
                         if (found == formerIds.end()) return std::nullopt;
                         return found->second;
                       },
                       [this](const std::string& nodeId) {
                         auto found = laterIds.find(nodeId);
                         return found == laterIds.end() ? nodeId : found->second;
                       }};
};

TEST_F(VolumeItemMapTest, ANodeHasOneItemAndACommittedCreateKeepsItsOwn) {
  const auto first = item("nod_a");
  EXPECT_EQ(first->storedNodeId(), "nod_a");
  EXPECT_EQ(item("nod_a"), first);
  EXPECT_EQ(registered("nod_a"), first);
  EXPECT_EQ(registered("nod_b"), nullptr);

  // The create of `local` committed as `nod_c` before its re-key came.
  const auto local = item("local");
  // Now a lookup by `nod_c` finds `local`'s item, renames it to `nod_c`, and removes it from under
  // `local`.
  formerIds["nod_c"] = "local";
  EXPECT_EQ(item("nod_c"), local);
  EXPECT_EQ(local->storedNodeId(), "nod_c");
  EXPECT_EQ(registered("local"), nullptr);
  // A former identifier with no item registered makes a new one.
  formerIds["nod_d"] = "gone";
  EXPECT_EQ(item("nod_d")->storedNodeId(), "nod_d");
  // Read from a snapshot older than the commit that made `earlier` into
  // `nod_e`, before and after the re-key.
  const auto earlier = item("earlier");
  formerIds["nod_e"] = "earlier";
  laterIds["earlier"] = "nod_e";
  // `earlier` resolves through laterIds to `nod_e`, whose former identifier is `earlier`, so the
  // same item comes back already renamed.
  EXPECT_EQ(item("earlier"), earlier);
  EXPECT_EQ(earlier->storedNodeId(), "nod_e");
  EXPECT_EQ(registered("earlier"), nullptr);
  // Re-keying after the item has already moved changes nothing visible: both identifiers still
  // find it.
  items_.rekey("earlier", "nod_e");
  EXPECT_EQ(item("earlier"), earlier);
  EXPECT_EQ(item("nod_e"), earlier);
}

TEST_F(VolumeItemMapTest, RekeyMovesTheItemOverAnyOther) {
  const auto moved = item("from");
  const auto displaced = item("to");
  // The target's previous item keeps its object but also reports `to`, while only `moved` stays
  // registered there.
  items_.rekey("from", "to");
  EXPECT_EQ(moved->storedNodeId(), "to");
  EXPECT_EQ(registered("to"), moved);
  EXPECT_EQ(registered("from"), nullptr);
  EXPECT_EQ(displaced->storedNodeId(), "to");

  // Re-keying an identifier with nothing registered leaves the target's item in place.
  items_.rekey("unknown", "to");
  EXPECT_EQ(registered("to"), moved);
  EXPECT_EQ(registered("unknown"), nullptr);
}

TEST_F(VolumeItemMapTest, ReclaimLetsGoOfTheRegisteredItemOnly) {
  const auto older = item("nod_a");
  older->setStoredNodeId("nod_b");  // as a replacement leaves it
  const auto newer = item("nod_b");
  // `older` now reports `nod_b`, where `newer` is registered, so this reclaim removes nothing.
  items_.reclaim(older);
  EXPECT_EQ(registered("nod_b"), newer);
  EXPECT_EQ(registered("nod_a"), older) << "only the item under its own identifier goes";
  items_.reclaim(newer);
  EXPECT_EQ(registered("nod_b"), nullptr);
  // An item with no stored identifier is accepted and leaves the map unchanged.
  items_.reclaim(std::make_shared<VolumeItem>(std::nullopt));  // the root: nothing
}

TEST_F(VolumeItemMapTest, HandOverVacatesEveryOtherItemOfTheKeys) {
  struct Case {
    const char* name;
    bool withMoved;
  } cases[] = {{"a moved item", true}, {"no moved item", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto moved = item("source");
    const auto target = item("target");
    const auto other = item("other");
    {
      MutexLock lock(items_.lock());
      // Every item registered under one of the keys, other than the moved item, is renamed
      // `vacated` and unregistered. Without a moved item, `moved` is simply the item under
      // `source` and is vacated too.
      items_.handOver(c.withMoved ? moved : nullptr, "survivor", "vacated",
                      {"source", "target", "survivor"});
    }
    EXPECT_EQ(target->storedNodeId(), "vacated");
    EXPECT_EQ(registered("source"), nullptr);
    EXPECT_EQ(registered("target"), nullptr);
    EXPECT_EQ(registered("vacated"), nullptr);
    EXPECT_EQ(registered("other"), other) << "an item under no key stays";
    if (c.withMoved) {
      EXPECT_EQ(moved->storedNodeId(), "survivor");
      EXPECT_EQ(registered("survivor"), moved);
    } else {
      EXPECT_EQ(moved->storedNodeId(), "vacated");
      EXPECT_EQ(registered("survivor"), nullptr);
    }
    // Clears what this case left registered, so the next case's `item` calls make new items.
    items_.reclaim(moved);
    items_.reclaim(other);
  }
}

}  // namespace
}  // namespace varnel
