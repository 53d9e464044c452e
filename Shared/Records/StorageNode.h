#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"
#include "Shared/Base/JsonFields.h"

namespace varnel {

enum class StorageNodeKind { file, folder };

std::string toText(StorageNodeKind kind);
std::optional<StorageNodeKind> storageNodeKindFromText(std::string_view text);

// One file or folder of a Drive. `name` is stored exactly as the service sent
// it; code that turns it into a path must never let it escape its folder.
struct StorageNode {
  std::string id;
  std::string driveId;
  std::optional<std::string> parentId;  // absent at the Drive's root level
  StorageNodeKind kind = StorageNodeKind::file;
  std::string name;
  std::int64_t metadataVersion = 0;
  std::optional<std::string> contentVersionId;
  std::optional<std::int64_t> sizeBytes;
  Date createdAt;
  Date updatedAt;
  bool deleted = false;

  Json toJson(DateForm form = DateForm::iso8601) const;
  static StorageNode fromJson(const Json& json, DateForm form = DateForm::iso8601);

  bool operator==(const StorageNode&) const = default;
  // Every field in table order; folders hash their children into their
  // directory verifier with it.
  std::size_t hashValue() const;
};

}  // namespace varnel

template <>
struct std::hash<varnel::StorageNode> {
  std::size_t operator()(const varnel::StorageNode& n) const noexcept { return n.hashValue(); }
};
