/*
 * Maps queued operation kinds to their wire names through one table, and serializes a pending
 * operation to JSON and back. The payload is base64-encoded on the way out and decoded on the way
 * in. Undecodable base64 throws DecodingError, as do missing required fields. Dates use the
 * caller's DateForm. The two versions and lastError are written only when set.
 */
#include "Shared/Records/PendingOperation.h"

#include "Shared/Base/Base64.h"

namespace varnel {
namespace {

struct OperationKindText {
  PendingOperationKind kind;
  const char* text;
};

// Both directions walk this single table, so a kind needs exactly one entry here to be both
// writable and readable, and each text must be distinct.
constexpr OperationKindText kOperationKinds[] = {
    {PendingOperationKind::createFile, "createFile"},
    {PendingOperationKind::createFolder, "createFolder"},
    {PendingOperationKind::rename, "rename"},
    {PendingOperationKind::move, "move"},
    {PendingOperationKind::trash, "trash"},
    {PendingOperationKind::restore, "restore"},
    {PendingOperationKind::replaceContent, "replaceContent"},
};

}  // namespace

std::string toText(PendingOperationKind kind) {
  for (const OperationKindText& k : kOperationKinds) {
    if (k.kind == kind) return k.text;
  }
  // A kind missing from the table is written as "createFile".
  return "createFile";
}

std::optional<PendingOperationKind> pendingOperationKindFromText(std::string_view text) {
  for (const OperationKindText& k : kOperationKinds) {
    // Linear scan with an exact, case-sensitive match; no match gives nothing, which requiredEnum
    // turns into a failure.
    if (text == k.text) return k.kind;
  }
  return std::nullopt;
}

Json PendingOperation::toJson(DateForm form) const {
  using json_fields::encodeDate;
  Json j = {{"id", id},
            {"idempotencyKey", idempotencyKey},
            {"driveId", driveId},
            {"nodeId", nodeId},
            {"kind", toText(kind)},
            {"payload", base64::encode(payload)},
            {"createdAt", encodeDate(createdAt, form)},
            {"attemptCount", attemptCount},
            {"nextAttemptAt", encodeDate(nextAttemptAt, form)}};
  if (baseMetadataVersion) j["baseMetadataVersion"] = *baseMetadataVersion;
  if (baseContentVersionId) j["baseContentVersionId"] = *baseContentVersionId;
  if (lastError) j["lastError"] = *lastError;
  return j;
}

PendingOperation PendingOperation::fromJson(const Json& json, DateForm form) {
  using namespace json_fields;
  requireObject(json, "pending operation");
  PendingOperation op;
  op.id = requiredString(json, "id");
  op.idempotencyKey = requiredString(json, "idempotencyKey");
  op.driveId = requiredString(json, "driveId");
  op.nodeId = requiredString(json, "nodeId");
  op.kind = requiredEnum<PendingOperationKind>(json, "kind", pendingOperationKindFromText);
  // The stored text must be valid base64; the decoded bytes, not the base64 text, become the
  // in-memory payload.
  std::optional<std::string> payload = base64::decode(requiredString(json, "payload"));
  if (!payload) throw DecodingError("payload is not base64");
  op.payload = std::move(*payload);
  op.baseMetadataVersion = optionalInt64(json, "baseMetadataVersion");
  op.baseContentVersionId = optionalString(json, "baseContentVersionId");
  op.createdAt = requiredDate(json, "createdAt", form);
  op.attemptCount = requiredInt64(json, "attemptCount");
  op.nextAttemptAt = requiredDate(json, "nextAttemptAt", form);
  op.lastError = optionalString(json, "lastError");
  return op;
}

}  // namespace varnel
