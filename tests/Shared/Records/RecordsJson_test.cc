/*
 * Checks how the record types decode from JSON and encode back to it. It covers required keys,
 * optional keys that are left out rather than written as null, exact enumeration texts, and a
 * DecodingError for any malformed input. Most tests decode a record, check its fields, then encode
 * and decode again and compare with the original, so equality and hashing are tested along with
 * the coding. Malformed cases start from one valid document and change a single key, so each
 * failure comes from that key alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Records/ActivityKind.h"
#include "Shared/Records/Drive.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Records/OAuthCredentials.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/ProxyState.h"
#include "Shared/Records/StorageNode.h"
#include "Shared/Records/SyncPullStall.h"

namespace varnel {
namespace {

Json parsed(const std::string& text) { return Json::parse(text); }

// A complete, valid node that later tests copy and edit; the raw literals join into one JSON
// object.
const char* kNode =
    R"({"id":"nod_1","driveId":"drv_1","parentId":"nod_0","kind":"file","name":"a.txt",)"
    R"("metadataVersion":3,"contentVersionId":"ver_1","sizeBytes":10,)"
    R"("createdAt":"2024-05-01T12:30:00Z","updatedAt":"2024-05-01T12:31:00Z","deleted":false})";

// A missing kind and an explicit null both decode to an absent kind, which effectiveKind reports
// as drive. An unknown key such as "extra" is ignored, not rejected.
TEST(MountDescriptorJson, AbsentOrNullKindIsADriveVolume) {
  for (const char* text : {R"({"driveId":"d","organizationId":"o","mountName":"m"})",
                           R"({"driveId":"d","organizationId":"o","mountName":"m","kind":null})"}) {
    SCOPED_TRACE(text);
    MountDescriptor d = MountDescriptor::decode(text);
    EXPECT_EQ(d.kind, std::nullopt);
    EXPECT_EQ(d.effectiveKind(), MountDescriptor::Kind::drive);
  }
  MountDescriptor p = MountDescriptor::decode(
      R"({"driveId":"d","organizationId":"o","mountName":"m","kind":"proxies","extra":[1]})");
  EXPECT_EQ(p.effectiveKind(), MountDescriptor::Kind::proxies);
}

// Absent optionals are left out, so a descriptor with only its three required fields encodes to
// exactly three keys. Once permission and kind are set, decoding the encoded text gives back an
// equal descriptor, and that text has no spaces.
TEST(MountDescriptorJson, WritesOnlyPresentKeysAndRoundTrips) {
  MountDescriptor d{"drv_1", "org_1", "Team", std::nullopt, std::nullopt};
  Json j = d.toJson();
  EXPECT_EQ(j.size(), 3u);
  EXPECT_TRUE(j.contains("driveId") && j.contains("organizationId") && j.contains("mountName"));
  d.permission = DrivePermission::manage;
  d.kind = MountDescriptor::Kind::proxies;
  EXPECT_EQ(MountDescriptor::decode(d.toJson().dump()), d);
  EXPECT_EQ(d.toJson().dump().find(' '), std::string::npos);
}

// Each entry breaks one rule: it is not an object, a required key is missing, null or of the wrong
// type, or a permission or kind text is not one of the listed values. Texts are case-sensitive, so
// "View" fails.
TEST(MountDescriptorJson, MalformedInputFailsAsAWhole) {
  const std::vector<const char*> bad = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"organizationId":"o","mountName":"m"})",
      R"({"driveId":null,"organizationId":"o","mountName":"m"})",
      R"({"driveId":7,"organizationId":"o","mountName":"m"})",
      R"({"driveId":"d","organizationId":"o","mountName":"m","permission":"owner"})",
      R"({"driveId":"d","organizationId":"o","mountName":"m","permission":"View"})",
      R"({"driveId":"d","organizationId":"o","mountName":"m","permission":1})",
      R"({"driveId":"d","organizationId":"o","mountName":"m","kind":"volume"})",
      R"({"driveId":"d","organizationId":"o","mountName":["m"]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(MountDescriptor::decode(text), DecodingError);
  }
}

TEST(StorageNodeJson, OptionalFieldsAndEquality) {
  StorageNode n = StorageNode::fromJson(parsed(kNode));
  EXPECT_EQ(n.parentId, "nod_0");
  EXPECT_EQ(n.sizeBytes, 10);
  EXPECT_EQ(n.createdAt.iso8601(), "2024-05-01T12:30:00Z");
  EXPECT_EQ(StorageNode::fromJson(n.toJson()), n);

  for (const char* parent : {R"("parentId":"nod_0",)", R"("parentId":null,)"}) {
    std::string text = kNode;
    // 19 is the length of the original parentId pair, comma included. The first pass replaces it
    // with nothing, which removes the key; the second replaces it with the null pair.
    text.replace(text.find(R"("parentId":"nod_0",)"), 19,
                 parent == std::string(R"("parentId":"nod_0",)") ? "" : parent);
    StorageNode root = StorageNode::fromJson(parsed(text));
    EXPECT_EQ(root.parentId, std::nullopt);
    EXPECT_FALSE(root.toJson().contains("parentId"));
  }

  StorageNode zero = n;
  zero.sizeBytes = 0;
  // A size of zero is still written, so only an absent size drops the key.
  EXPECT_EQ(zero.toJson().at("sizeBytes"), 0);
  zero.sizeBytes.reset();
  EXPECT_FALSE(zero.toJson().contains("sizeBytes"));

  StorageNode later = n;
  // One millisecond later must change both equality and the hash, so dates keep sub-second
  // precision when compared.
  later.updatedAt = later.updatedAt.adding(0.001);
  EXPECT_NE(later, n);
  EXPECT_NE(later.hashValue(), n.hashValue());
}

// Dates must carry a zone and name a real calendar day. Versions and sizes must be JSON integers,
// not text or fractions, and deleted must be a boolean, not 0.
TEST(StorageNodeJson, MalformedInputFailsAsAWhole) {
  struct Case {
    const char* what;
    const char* key;
    Json value;  // null removes the key
  };
  const std::vector<Case> cases = {
      {"missing id", "id", nullptr},
      {"kind outside the list", "kind", "symlink"},
      {"version as text", "metadataVersion", "3"},
      {"version as a fraction", "metadataVersion", 3.5},
      {"size as text", "sizeBytes", "10"},
      {"date without zone", "createdAt", "2024-05-01T12:30:00"},
      {"date as a number", "updatedAt", 12.0},
      {"impossible date", "createdAt", "2024-02-31T00:00:00Z"},
      {"deleted as number", "deleted", 0},
      {"missing deleted", "deleted", nullptr},
      {"name as object", "name", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json j = parsed(kNode);
    if (c.value.is_null()) {
      j.erase(c.key);
    } else {
      j[c.key] = c.value;
    }
    EXPECT_THROW(StorageNode::fromJson(j), DecodingError);
  }
}

// The caller picks the date form. With referenceSeconds, the number 0 decodes to the start of 2001
// and encodes back in the same form.
TEST(OAuthCredentialsJson, RefreshTokenOptionalExpiryRequired) {
  OAuthCredentials c = OAuthCredentials::fromJson(
      parsed(R"({"accessToken":"a","expiresAt":"2024-05-01T00:00:00Z"})"), DateForm::iso8601);
  EXPECT_EQ(c.refreshToken, std::nullopt);
  EXPECT_THROW(OAuthCredentials::fromJson(parsed(R"({"accessToken":"a"})"), DateForm::iso8601),
               DecodingError);
  // The legacy item's form: seconds since 2001-01-01.
  OAuthCredentials legacy =
      OAuthCredentials::fromJson(parsed(R"({"accessToken":"a","refreshToken":"r","expiresAt":0})"),
                                 DateForm::referenceSeconds);
  EXPECT_EQ(legacy.expiresAt.iso8601(), "2001-01-01T00:00:00Z");
  EXPECT_EQ(OAuthCredentials::fromJson(legacy.toJson(DateForm::referenceSeconds),
                                       DateForm::referenceSeconds),
            legacy);
}

// Removing any one of the five keys must fail, so every field is required.
TEST(DriveJson, RequiresEveryField) {
  const char* text =
      R"({"id":"drv_1","organizationId":"org","name":"Team","mountName":"Team","permission":"edit"})";
  Drive d = Drive::fromJson(parsed(text));
  EXPECT_EQ(d.permission, DrivePermission::edit);
  EXPECT_EQ(Drive::fromJson(d.toJson()), d);
  for (const char* key : {"id", "organizationId", "name", "mountName", "permission"}) {
    SCOPED_TRACE(key);
    Json j = parsed(text);
    j.erase(key);
    EXPECT_THROW(Drive::fromJson(j), DecodingError);
  }
}

// The payload is written as base64 text and the kind as its camelCase name. A payload that is not
// valid base64 fails the whole decode.
TEST(PendingOperationJson, PayloadIsBase64AndRoundTrips) {
  PendingOperation op;
  op.id = "A";
  op.idempotencyKey = "K";
  op.driveId = "drv";
  op.nodeId = "nod";
  op.kind = PendingOperationKind::replaceContent;
  op.payload = R"({"name":"x"})";
  op.createdAt = Date::fromSecondsSince1970(1714564800);
  op.nextAttemptAt = op.createdAt;
  Json j = op.toJson();
  EXPECT_EQ(j.at("payload"), "eyJuYW1lIjoieCJ9");
  EXPECT_EQ(j.at("kind"), "replaceContent");
  EXPECT_EQ(PendingOperation::fromJson(j), op);
  j["payload"] = "not base64!";
  EXPECT_THROW(PendingOperation::fromJson(j), DecodingError);
}

// Lookups are exact: activity kinds use snake_case and reject the camelCase form, while sync
// failure reasons use camelCase. Of the four proxy states, only queued and processing count as in
// progress.
TEST(EnumerationTexts, ExactListedTextsOnly) {
  EXPECT_EQ(activityKindFromText("folder_created"), ActivityKind::folderCreated);
  EXPECT_EQ(activityKindFromText("folderCreated"), std::nullopt);
  EXPECT_EQ(toText(ActivityKind::remoteBatch), "remote_batch");
  EXPECT_EQ(pendingOperationKindFromText("createfile"), std::nullopt);
  EXPECT_EQ(syncPullFailureReasonFromText("serverError"), SyncPullFailureReason::serverError);
  EXPECT_EQ(drivePermissionFromText("Manage"), std::nullopt);
  EXPECT_FALSE(isInProgress(ProxyStatus::ready));
  EXPECT_FALSE(isInProgress(ProxyStatus::failed));
  EXPECT_TRUE(isInProgress(ProxyStatus::queued));
  EXPECT_TRUE(isInProgress(ProxyStatus::processing));
  for (ActivityKind k :
       {ActivityKind::uploaded, ActivityKind::unsent, ActivityKind::driveConnected}) {
    EXPECT_EQ(activityKindFromText(toText(k)), k);
  }
}

// An absent last success differs from a date at second 0, so an optional date compares by presence
// first.
TEST(SyncPullStall, AbsentLastSuccessOnlyEqualsAbsent) {
  SyncPullStall a{Date::fromSecondsSince1970(1), std::nullopt, 2, SyncPullFailureReason::other,
                  "x"};
  SyncPullStall b = a;
  b.lastSuccessAt = Date::fromSecondsSince1970(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, SyncPullStall(a));
}

}  // namespace
}  // namespace varnel
