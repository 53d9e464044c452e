/*
 * Decodes the desktop sync service's JSON replies and builds its request paths and command
 * envelopes. Each decode runs document(), which parses the body and requires a top-level object,
 * then reads its fields through the json_fields helpers and fills one response struct. Every path
 * starts from organizationPath, and identifiers and cursors are escaped with encodePathSegment or
 * encodeQueryValue. Listing pages are sized by kPageLimit. A snapshot is read by first calling the
 * short snapshotPath, then calling the longer one with the page cursor and snapshot cursor that a
 * SnapshotResponse returned.
 */
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"

#include "Shared/Base/Base64.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"

namespace varnel::desktop_sync {
namespace {

using namespace json_fields;

const Json& requiredArray(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing key and a non-array value both throw DecodingError naming the key. The returned
  // reference points into `object`, so it lives only as long as `object` does.
  if (it == object.end() || !it->is_array()) {
    throw DecodingError(std::string("expected an array for ") + key);
  }
  return *it;
}

std::vector<StorageNode> nodesOf(const Json& object) {
  std::vector<StorageNode> nodes;
  const Json& items = requiredArray(object, "items");
  nodes.reserve(items.size());
  // Every node's dates are decoded as ISO 8601 text.
  for (const Json& item : items) nodes.push_back(StorageNode::fromJson(item, DateForm::iso8601));
  return nodes;
}

Json document(std::string_view body, std::string_view what) {
  Json json = parse(body);
  // `what` names the document in requireObject's error.
  requireObject(json, what);
  return json;
}

std::string organizationPath(std::string_view organizationId) {
  // The organization identifier is escaped as a single path segment, so any slash in it cannot add
  // segments to the path.
  return "/api/organizations/" + encodePathSegment(organizationId);
}

}  // namespace

ChangeResponse ChangeResponse::decode(std::string_view body) {
  Json json = document(body, "change page");
  ChangeResponse page;
  page.items = nodesOf(json);
  page.latestCursor = requiredInt64(json, "latestCursor");
  // Both cursors are required integers, as are the two flags below; a page missing any of them
  // fails to decode.
  page.nextCursor = requiredInt64(json, "nextCursor");
  page.cursorExpired = requiredBool(json, "cursorExpired");
  page.accessChanged = requiredBool(json, "accessChanged");
  return page;
}

SnapshotResponse SnapshotResponse::decode(std::string_view body) {
  Json json = document(body, "snapshot page");
  SnapshotResponse page;
  page.items = nodesOf(json);
  page.snapshotCursor = requiredInt64(json, "snapshotCursor");
  // Unlike the integer snapshotCursor, the page cursor is optional text; it is handed back as-is
  // through the longer snapshotPath.
  page.nextCursor = optionalString(json, "nextCursor");
  return page;
}

CommandResponse CommandResponse::decode(std::string_view body) {
  Json json = document(body, "command reply");
  CommandResponse reply;
  auto it = json.find("node");
  // An absent or null "node" leaves reply.node empty instead of failing.
  if (it != json.end() && !it->is_null())
    reply.node = StorageNode::fromJson(*it, DateForm::iso8601);
  return reply;
}

DrivesResponse DrivesResponse::decode(std::string_view body) {
  Json json = document(body, "Drive list");
  DrivesResponse reply;
  for (const Json& drive : requiredArray(json, "drives"))
    reply.drives.push_back(Drive::fromJson(drive));
  return reply;
}

UsageResponse UsageResponse::decode(std::string_view body) {
  Json json = document(body, "usage reply");
  auto it = json.find("usage");
  // A missing "usage" throws DecodingError here; a present value that is not an object fails in
  // requireObject.
  if (it == json.end()) throw DecodingError("missing usage");
  requireObject(*it, "usage");
  UsageResponse reply;
  reply.usage.limitBytes = requiredInt64(*it, "limitBytes");
  reply.usage.usedBytes = requiredInt64(*it, "usedBytes");
  return reply;
}

std::string changesPath(std::string_view organizationId, std::string_view driveId,
                        std::int64_t after) {
  // For example, organization "o", Drive "d" and after 42 give
  // "/api/organizations/o/storage/desktop/changes?driveId=d&after=42&limit=" followed by
  // kPageLimit.
  return organizationPath(organizationId) +
         "/storage/desktop/changes?driveId=" + encodeQueryValue(driveId) +
         "&after=" + std::to_string(after) + "&limit=" + std::to_string(kPageLimit);
}

std::string snapshotPath(std::string_view organizationId, std::string_view driveId) {
  return organizationPath(organizationId) +
         "/storage/desktop/snapshot?driveId=" + encodeQueryValue(driveId) +
         "&limit=" + std::to_string(kPageLimit);
}

std::string snapshotPath(std::string_view organizationId, std::string_view driveId,
                         std::string_view pageCursor, std::int64_t snapshotCursor) {
  // Appended to the first page's query, so later pages repeat driveId and limit and add cursor and
  // snapshotCursor.
  return snapshotPath(organizationId, driveId) + "&cursor=" + encodeQueryValue(pageCursor) +
         "&snapshotCursor=" + std::to_string(snapshotCursor);
}

std::string commandsPath(std::string_view organizationId) {
  return organizationPath(organizationId) + "/storage/desktop/commands";
}

std::string drivesPath(std::string_view organizationId) {
  return organizationPath(organizationId) + "/storage/desktop/drives";
}

std::string usagePath(std::string_view organizationId) {
  return organizationPath(organizationId) + "/storage/usage";
}

std::string commandEnvelope(const PendingOperation& operation, std::string_view payload) {
  // Missing base versions are sent as JSON null rather than left out. The payload is
  // base64-encoded, so any bytes fit in a JSON string.
  Json envelope = {
      {"id", operation.id},
      {"idempotencyKey", operation.idempotencyKey},
      {"driveId", operation.driveId},
      {"nodeId", operation.nodeId},
      {"kind", toText(operation.kind)},
      {"baseMetadataVersion",
       operation.baseMetadataVersion ? Json(*operation.baseMetadataVersion) : Json(nullptr)},
      {"baseContentVersionId",
       operation.baseContentVersionId ? Json(*operation.baseContentVersionId) : Json(nullptr)},
      {"payload", base64::encode(payload)},
  };
  // Strict UTF-8: texts that are not valid UTF-8 fail here, before sending.
  return envelope.dump();
}

}  // namespace varnel::desktop_sync
