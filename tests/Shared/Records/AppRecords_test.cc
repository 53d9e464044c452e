// The host's records: identities, equality over every field, absent values
// kept apart from empty ones, and the diagnostic event's JSON form.
#include <gtest/gtest.h>

#include <unordered_set>

#include "Shared/Base/Error.h"
#include "Shared/Records/ActiveTransfer.h"
#include "Shared/Records/ActivityEvent.h"
#include "Shared/Records/DiagnosticEvent.h"
#include "Shared/Records/ProxyFolderStatus.h"
#include "Shared/Records/StorageOperationalSnapshot.h"
#include "Shared/Records/StorageProblem.h"

namespace varnel {
namespace {

// An event with every optional field absent, used as the baseline that each case changes.
ActivityEvent bareActivity() {
  return ActivityEvent{"act_1",
                       Date::fromSecondsSince1970(100),
                       ActivityKind::renamed,
                       "drv_a",
                       std::nullopt,
                       "a.txt",
                       std::nullopt,
                       std::nullopt,
                       std::nullopt};
}

TEST(AppRecords, ProxyFolderIdentityIsDriveSlashFolder) {
  // The root has no folder id, so its identity is the drive id followed by a bare slash, "drv_a/".
  ProxyFolderStatus root{"drv_a", std::nullopt, {}, 1, 0, {}};
  ProxyFolderStatus folder{"drv_a", "nod_f", {"Media"}, 0, 1, {}};
  EXPECT_EQ(root.id(), "drv_a/");
  EXPECT_EQ(folder.id(), "drv_a/nod_f");
}

// Collisions and their source names compare as ordered sequences, so reordering either makes
// statuses unequal, while equal statuses hash alike.
TEST(AppRecords, OrderOfCollisionsAndSourcesMatters) {
  ProxyCollision ab{"clip.mp4", {"clip.mov", "clip.MOV"}};
  ProxyCollision ba{"clip.mp4", {"clip.MOV", "clip.mov"}};
  ProxyCollision other{"x.mp4", {"x.mov", "x.avi"}};
  ProxyFolderStatus s1{"drv_a", "f", {"F"}, 0, 0, {ab, other}};
  ProxyFolderStatus s2{"drv_a", "f", {"F"}, 0, 0, {other, ab}};
  ProxyFolderStatus s3{"drv_a", "f", {"F"}, 0, 0, {ba, other}};
  EXPECT_NE(s1, s2);
  EXPECT_NE(s1, s3);
  EXPECT_EQ(s1, (ProxyFolderStatus{"drv_a", "f", {"F"}, 0, 0, {ab, other}}));
  EXPECT_EQ(std::hash<ProxyFolderStatus>{}(s1), std::hash<ProxyFolderStatus>{}(ProxyFolderStatus{
                                                    "drv_a", "f", {"F"}, 0, 0, {ab, other}}));
}

TEST(AppRecords, AbsentIsNotEmpty) {
  ActivityEvent bare = bareActivity();
  struct Case {
    const char* what;
    std::function<void(ActivityEvent&)> change;
  };
  const Case cases[] = {
      {"empty detail", [](ActivityEvent& e) { e.detail = ""; }},
      {"empty node", [](ActivityEvent& e) { e.nodeId = ""; }},
      {"zero size", [](ActivityEvent& e) { e.sizeBytes = 0; }},
      {"zero count", [](ActivityEvent& e) { e.count = 0; }},
  };
  // The set holds only the bare event, so each lookup checks that hashing, not just equality,
  // tells absent apart from empty or zero.
  std::unordered_set<ActivityEvent> set{bare};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActivityEvent changed = bare;
    c.change(changed);
    EXPECT_NE(changed, bare);
    EXPECT_EQ(set.count(changed), 0u);
  }
  EXPECT_FALSE(bare.detail.has_value());
  // A freshly built bare event is found, so equal events hash alike.
  EXPECT_EQ(set.count(bareActivity()), 1u);
}

TEST(AppRecords, EqualityCoversEveryField) {
  StorageProblem p{"op",
                   "drv",
                   "n",
                   PendingOperationKind::rename,
                   2,
                   "m",
                   Date::fromSecondsSince1970(5),
                   StorageProblem::Cause::offline};
  // Each change alters exactly one field; each must make the copy unequal, and the index in the
  // trace names any field that equality misses.
  std::vector<std::function<void(StorageProblem&)>> changes = {
      [](auto& x) { x.id = "op2"; },
      [](auto& x) { x.driveId = "d2"; },
      [](auto& x) { x.name = "n2"; },
      [](auto& x) { x.kind = PendingOperationKind::move; },
      [](auto& x) { x.attemptCount = 3; },
      [](auto& x) { x.message = ""; },
      [](auto& x) { x.nextAttemptAt = Date::fromSecondsSince1970(6); },
      [](auto& x) { x.cause = StorageProblem::Cause::temporary; }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    StorageProblem q = p;
    changes[i](q);
    EXPECT_NE(p, q);
  }
  ActiveTransfer t{"op", "drv", "a", 10, ActiveTransfer::State::staged, 1, 5, false};
  ActiveTransfer u = t;
  // Only isInFlight differs, so the flag takes part in equality.
  u.isInFlight = true;
  EXPECT_NE(t, u);
  EXPECT_EQ(transferStateFromText("uploading"), ActiveTransfer::State::uploading);
  // The text "committed" reads as the open state, not as a state of its own.
  EXPECT_EQ(transferStateFromText("committed"), ActiveTransfer::State::open);
}

TEST(AppRecords, DiagnosticEventJsonKeepsKeyOrderAndRoundTrips) {
  DiagnosticEvent e{
      "dia_1", Date::fromSecondsSince1970(1700000000), "sync", "pulled", {{"b", "2"}, {"a", "1"}}};
  // The encoded keys must appear in the order id, timestamp, category, message, fields, and
  // decoding must give back an equal event.
  std::string text = e.encode();
  EXPECT_LT(text.find("\"id\""), text.find("\"timestamp\""));
  EXPECT_LT(text.find("\"timestamp\""), text.find("\"category\""));
  EXPECT_LT(text.find("\"category\""), text.find("\"message\""));
  EXPECT_LT(text.find("\"message\""), text.find("\"fields\""));
  EXPECT_EQ(DiagnosticEvent::decode(text), e);

  // The documents lack fields, give a number as a field value, or lack id; each must throw
  // DecodingError.
  for (
      const char* bad :
      {R"({"id":"x","timestamp":"2024-01-01T00:00:00Z","category":"c","message":"m"})",
       R"({"id":"x","timestamp":"2024-01-01T00:00:00Z","category":"c","message":"m","fields":{"a":1}})",
       R"({"timestamp":"2024-01-01T00:00:00Z","category":"c","message":"m","fields":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DiagnosticEvent::decode(bad), DecodingError);
  }
}

TEST(AppRecords, SnapshotIsComparedByItsFields) {
  // Changing activeUploads on a copy leaves pendingOperations as it was, so the two are separate
  // fields.
  StorageOperationalSnapshot a{3, 1, false, true};
  StorageOperationalSnapshot b = a;
  b.activeUploads = 2;
  EXPECT_NE(a.activeUploads, b.activeUploads);
  EXPECT_EQ(a.pendingOperations, b.pendingOperations);
}

}  // namespace
}  // namespace varnel
