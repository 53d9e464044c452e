#pragma once

// The wire format of the desktop sync interface: request paths and the
// records decoded from replies. Every decoder parses a fresh document, reads
// dates as ISO-8601 text, ignores members it does not name, and throws
// DecodingError for a missing required member, a null in one, or a value of
// the wrong type (nothing half-read is returned).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Records/Drive.h"
#include "Shared/Records/PendingOperation.h"
#include "Shared/Records/StorageNode.h"

namespace varnel::desktop_sync {

inline constexpr std::int64_t kPageLimit = 500;

struct ChangeResponse {
  std::vector<StorageNode> items;
  std::int64_t latestCursor = 0;
  std::int64_t nextCursor = 0;
  bool cursorExpired = false;
  bool accessChanged = false;
  static ChangeResponse decode(std::string_view body);
};

struct SnapshotResponse {
  std::vector<StorageNode> items;
  std::int64_t snapshotCursor = 0;
  std::optional<std::string> nextCursor;  // absent or null on the last page
  static SnapshotResponse decode(std::string_view body);
};

struct CommandResponse {
  std::optional<StorageNode> node;
  static CommandResponse decode(std::string_view body);
};

// A permission other than "view", "edit" or "manage" fails the whole list.
struct DrivesResponse {
  std::vector<Drive> drives;
  static DrivesResponse decode(std::string_view body);
};

struct UsageResponse {
  struct Usage {
    std::int64_t limitBytes = 0;
    std::int64_t usedBytes = 0;
  };
  Usage usage;
  static UsageResponse decode(std::string_view body);
};

// Paths relative to the service's base URL. Identifiers and the opaque page
// cursor are percent-encoded, so a value holding "/", "&", "#" or "=" can
// never change the endpoint or fill another parameter.
std::string changesPath(std::string_view organizationId, std::string_view driveId,
                        std::int64_t after);
std::string snapshotPath(std::string_view organizationId, std::string_view driveId);
std::string snapshotPath(std::string_view organizationId, std::string_view driveId,
                         std::string_view pageCursor, std::int64_t snapshotCursor);
std::string commandsPath(std::string_view organizationId);
std::string drivesPath(std::string_view organizationId);
std::string usagePath(std::string_view organizationId);

// The command envelope as compact JSON: the operation's identifiers and kind,
// its base versions (null when absent) and `payload` in standard Base64.
std::string commandEnvelope(const PendingOperation& operation, std::string_view payload);

}  // namespace varnel::desktop_sync
