#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Base/Date.h"
#include "Shared/Base/JsonFields.h"

namespace varnel {

enum class PendingOperationKind {
  createFile,
  createFolder,
  rename,
  move,
  trash,
  restore,
  replaceContent,
};

std::string toText(PendingOperationKind kind);
std::optional<PendingOperationKind> pendingOperationKindFromText(std::string_view text);

// One queued local change of a node, waiting to be sent to the service.
struct PendingOperation {
  std::string id;
  std::string idempotencyKey;
  std::string driveId;
  std::string nodeId;
  PendingOperationKind kind = PendingOperationKind::createFile;
  std::string payload;  // UTF-8 text of a JSON object; base64 in JSON form
  std::optional<std::int64_t> baseMetadataVersion;
  std::optional<std::string> baseContentVersionId;
  Date createdAt;
  std::int64_t attemptCount = 0;
  Date nextAttemptAt;
  std::optional<std::string> lastError;

  Json toJson(DateForm form = DateForm::iso8601) const;
  static PendingOperation fromJson(const Json& json, DateForm form = DateForm::iso8601);

  bool operator==(const PendingOperation&) const = default;
};

}  // namespace varnel
