// Reply decoding, the command envelope and the request paths.
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"

#include <gtest/gtest.h>

#include "Shared/Base/Base64.h"
#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"

namespace varnel::desktop_sync {
namespace {

// A node reply with a null parentId, an unknown member holding an array, and two timestamps in
// different zones; the change-page case and the command reply below both decode it, so unknown
// node members must be tolerated.
const char* const kNode =
    R"({"id":"nod_1","driveId":"drv_1","parentId":null,"kind":"file","name":"a.txt",)"
    R"("metadataVersion":3,"contentVersionId":"ver_1","sizeBytes":4,)"
    R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06+01:00",)"
    R"("deleted":false,"unknownKey":[1,2]})";

// Wraps a member list in braces so a case can splice the node text in among plain members.
std::string with(const std::string& tail) { return "{" + tail + "}"; }

// Each case only checks decode-or-throw: a reply with one missing or mistyped required member must
// throw DecodingError as a whole, not yield a partial result.
TEST(DesktopSyncMessagesTest, RepliesDecodeOrFailWhole) {
  struct Case {
    const char* name;
    std::function<void()> decode;
    bool decodes;
  };
  const std::string node = kNode;
  const Case cases[] = {
      {"change page",
       [&] {
         // Decodes despite the top-level "extra" member and the node's "unknownKey", so unknown
         // members are ignored at both levels.
         ChangeResponse::decode(with(
             R"("items":[)" + node +
             R"(],"latestCursor":9,"nextCursor":9,"cursorExpired":false,"accessChanged":false,"extra":1)"));
       },
       true},
      {"change page without accessChanged",
       [&] {
         // Only accessChanged is missing and every other member is valid, so absence alone must
         // fail the decode.
         ChangeResponse::decode(
             R"({"items":[],"latestCursor":9,"nextCursor":9,"cursorExpired":false})");
       },
       false},
      {"change page with a text accessChanged",
       [&] {
         ChangeResponse::decode(
             R"({"items":[],"latestCursor":9,"nextCursor":9,"cursorExpired":false,"accessChanged":"yes"})");
       },
       false},
      {"change page with a null cursor",
       [&] {
         // Unlike nextCursor in a snapshot reply, latestCursor may not be null.
         ChangeResponse::decode(
             R"({"items":[],"latestCursor":null,"nextCursor":9,"cursorExpired":false,"accessChanged":false})");
       },
       false},
      {"usage without limitBytes", [] { UsageResponse::decode(R"({"usage":{"usedBytes":1}})"); },
       false},
      {"usage with null limitBytes",
       [] { UsageResponse::decode(R"({"usage":{"usedBytes":1,"limitBytes":null}})"); }, false},
      {"usage without usedBytes", [] { UsageResponse::decode(R"({"usage":{"limitBytes":1}})"); },
       false},
      {"Drive list with an unknown permission",
       [] {
         // The first Drive has a valid permission; the single "owner" entry fails the whole list
         // rather than being skipped.
         DrivesResponse::decode(
             R"({"drives":[{"id":"drv_1","organizationId":"o","name":"n","mountName":"n","permission":"view"},{"id":"drv_2","organizationId":"o","name":"n","mountName":"n","permission":"owner"}]})");
       },
       false},
      {"not JSON", [] { SnapshotResponse::decode("<html>"); }, false},
      {"an array", [] { SnapshotResponse::decode("[]"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decodes) {
      EXPECT_NO_THROW(c.decode());
    } else {
      EXPECT_THROW(c.decode(), DecodingError);
    }
  }
}

// For optional members, null and absence both read as none, and only a present string gives a
// value.
TEST(DesktopSyncMessagesTest, OptionalMembersReadAsNoneWhenAbsentOrNull) {
  EXPECT_FALSE(SnapshotResponse::decode(R"({"items":[],"snapshotCursor":4,"nextCursor":null})")
                   .nextCursor.has_value());
  EXPECT_FALSE(SnapshotResponse::decode(R"({"items":[],"snapshotCursor":4})").nextCursor);
  EXPECT_EQ(
      SnapshotResponse::decode(R"({"items":[],"snapshotCursor":4,"nextCursor":"abc"})").nextCursor,
      "abc");
  EXPECT_FALSE(CommandResponse::decode("{}").node.has_value());
  EXPECT_FALSE(CommandResponse::decode(R"({"node":null})").node.has_value());
  auto reply = CommandResponse::decode(std::string(R"({"node":)") + kNode + "}");
  ASSERT_TRUE(reply.node.has_value());
  // createdAt is 03:04:05Z and updatedAt 03:04:06+01:00, that is 02:04:06Z, so the difference is 1
  // - 3600 = -3599 seconds; a decoder that dropped the zone offset would give 1.
  EXPECT_EQ(reply.node->updatedAt.secondsSince(reply.node->createdAt), 1 - 3600);
}

TEST(DesktopSyncMessagesTest, CommandEnvelopeHasEightMembersAndNullBases) {
  PendingOperation op;
  op.id = "op_1";
  op.idempotencyKey = "key_1";
  op.driveId = "drv_1";
  op.nodeId = "nod_1";
  op.kind = PendingOperationKind::rename;
  const std::string payload = R"({"name":"b","parentId":null})";
  const std::string text = commandEnvelope(op, payload);
  // The envelope is compact JSON with no space anywhere; the payload is carried base64-encoded, so
  // its own text does not add spaces.
  EXPECT_EQ(text.find(' '), std::string::npos);
  Json envelope = json_fields::parse(text);
  // Exactly eight members even when both bases are unset, because unset bases are written as null
  // rather than left out.
  EXPECT_EQ(envelope.size(), 8u);
  EXPECT_TRUE(envelope["baseMetadataVersion"].is_null());
  EXPECT_TRUE(envelope["baseContentVersionId"].is_null());
  EXPECT_EQ(envelope["kind"], "rename");
  EXPECT_EQ(base64::decode(envelope["payload"].get<std::string>()), payload);

  op.baseMetadataVersion = 7;
  op.baseContentVersionId = "ver_2";
  // An empty payload yields an empty string member.
  envelope = json_fields::parse(commandEnvelope(op, ""));
  EXPECT_EQ(envelope["baseMetadataVersion"], 7);
  EXPECT_EQ(envelope["baseContentVersionId"], "ver_2");
  EXPECT_EQ(envelope["payload"], "");
}

// Each feed path carries a fixed limit of 500; the snapshot path adds cursor and snapshotCursor
// only when a cursor is given, in that order.
TEST(DesktopSyncMessagesTest, PathsCarryExactQueriesAndEncodeIdentifiers) {
  EXPECT_EQ(changesPath("org_1", "drv_1", 42),
            "/api/organizations/org_1/storage/desktop/changes?driveId=drv_1&after=42&limit=500");
  EXPECT_EQ(snapshotPath("org_1", "drv_1"),
            "/api/organizations/org_1/storage/desktop/snapshot?driveId=drv_1&limit=500");
  EXPECT_EQ(snapshotPath("org_1", "drv_1", "tok-_9", 17),
            "/api/organizations/org_1/storage/desktop/snapshot?driveId=drv_1&limit=500"
            "&cursor=tok-_9&snapshotCursor=17");
  EXPECT_EQ(drivesPath("org_1"), "/api/organizations/org_1/storage/desktop/drives");
  EXPECT_EQ(usagePath("org_1"), "/api/organizations/org_1/storage/usage");
  EXPECT_EQ(commandsPath("org_1"), "/api/organizations/org_1/storage/desktop/commands");
  // '/', '&' and '=' inside an identifier are percent-encoded, so the text "d&after=1" cannot add
  // a second after parameter.
  EXPECT_EQ(changesPath("o/..", "d&after=1", 0),
            "/api/organizations/o%2F../storage/desktop/changes?driveId=d%26after%3D1&after=0"
            "&limit=500")
      << "a separator in an identifier stays inside it";
  // A segment that is exactly ".." is encoded as %2E%2E, while "o/.." above keeps its dots once
  // its slash is encoded; '+', '/' and '=' in the cursor are encoded too.
  EXPECT_EQ(snapshotPath("..", "d", "a+b/c=", 1),
            "/api/organizations/%2E%2E/storage/desktop/snapshot?driveId=d&limit=500"
            "&cursor=a%2Bb%2Fc%3D&snapshotCursor=1");
}

}  // namespace
}  // namespace varnel::desktop_sync
