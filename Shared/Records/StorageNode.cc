/*
 * Gives StorageNode its JSON form and its hash. toJson always writes the required fields, and
 * writes parentId, contentVersionId and sizeBytes only when set. fromJson requires an object with
 * every non-optional key. hashValue combines every field, so it agrees with the defaulted
 * equality.
 */
#include "Shared/Records/StorageNode.h"

#include "Shared/Support/Hash.h"

namespace varnel {

std::string toText(StorageNodeKind kind) {
  // Any kind other than folder is written as "file".
  return kind == StorageNodeKind::folder ? "folder" : "file";
}

std::optional<StorageNodeKind> storageNodeKindFromText(std::string_view text) {
  if (text == "file") return StorageNodeKind::file;
  if (text == "folder") return StorageNodeKind::folder;
  return std::nullopt;
}

Json StorageNode::toJson(DateForm form) const {
  using json_fields::encodeDate;
  Json j = {{"id", id},
            {"driveId", driveId},
            {"kind", toText(kind)},
            {"name", name},
            {"metadataVersion", metadataVersion},
            {"createdAt", encodeDate(createdAt, form)},
            {"updatedAt", encodeDate(updatedAt, form)},
            {"deleted", deleted}};
  // A root-level node has no parentId key at all, rather than a null one.
  if (parentId) j["parentId"] = *parentId;
  if (contentVersionId) j["contentVersionId"] = *contentVersionId;
  if (sizeBytes) j["sizeBytes"] = *sizeBytes;
  return j;
}

StorageNode StorageNode::fromJson(const Json& json, DateForm form) {
  using namespace json_fields;
  requireObject(json, "node");
  StorageNode n;
  n.id = requiredString(json, "id");
  n.driveId = requiredString(json, "driveId");
  n.parentId = optionalString(json, "parentId");
  n.kind = requiredEnum<StorageNodeKind>(json, "kind", storageNodeKindFromText);
  n.name = requiredString(json, "name");
  n.metadataVersion = requiredInt64(json, "metadataVersion");
  n.contentVersionId = optionalString(json, "contentVersionId");
  n.sizeBytes = optionalInt64(json, "sizeBytes");
  n.createdAt = requiredDate(json, "createdAt", form);
  n.updatedAt = requiredDate(json, "updatedAt", form);
  // deleted is required, so node JSON without it is rejected like any other missing required
  // field.
  n.deleted = requiredBool(json, "deleted");
  return n;
}

std::size_t StorageNode::hashValue() const {
  // Hash values depend on this order and on the kind's integer value; reordering either changes
  // every folder verifier built from child hashes.
  return Hasher()
      .combine(id)
      .combine(driveId)
      .combine(parentId)
      .combine(static_cast<int>(kind))
      .combine(name)
      .combine(metadataVersion)
      .combine(contentVersionId)
      .combine(sizeBytes)
      .combine(createdAt)
      .combine(updatedAt)
      .combine(deleted)
      .finish();
}

}  // namespace varnel
