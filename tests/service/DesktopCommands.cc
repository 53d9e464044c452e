/*
 * Serves the desktop command endpoint over a DriveTree. handle checks that the body is a JSON
 * object with the expected members. apply then takes mu_ for the rest of the command, applyKind
 * included, so commands never interleave. A 200 answer is stored under its idempotency key and
 * returned as is for every later envelope with that key, and only the first application is
 * appended to applied_; refusals store nothing. The helpers raise malformed input as
 * std::invalid_argument, and handle turns it into a 400.
 */
#include "tests/service/DesktopCommands.h"

#include <stdexcept>

#include "Shared/Base/Base64.h"
#include "Shared/Support/Text.h"

namespace varnel::service {
namespace {

using nlohmann::json;

// The body has the shape {"error":{"message":...}} and the hold stays zero, so a refusal is never
// delayed.
DesktopCommands::Answer refusal(int status, const std::string& message) {
  return {status, json{{"error", {{"message", message}}}}.dump(), {}};
}

DesktopCommands::Answer conflict(const std::string& message) { return refusal(409, message); }

// Absent and null both give nullopt. Any other non-string value throws, which handle reports as a
// 400 naming the key.
std::optional<std::string> optionalText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// An empty string passes; callers that need a non-empty value check it themselves.
std::string requiredText(const json& object, const char* key) {
  std::optional<std::string> value = optionalText(object, key);
  if (!value) throw std::invalid_argument(std::string(key) + " is required");
  return *value;
}

// Only these kinds are refused while the quota is exceeded; renames, moves, trashes and restores
// still go through.
bool isContentKind(const std::string& kind) {
  return kind == "createFile" || kind == "replaceContent";
}

}  // namespace

void DesktopCommands::setQuotaExceeded(bool exceeded) {
  MutexLock lock(mu_);
  quotaExceeded_ = exceeded;
}

bool DesktopCommands::quotaExceeded() const {
  MutexLock lock(mu_);
  return quotaExceeded_;
}

std::vector<json> DesktopCommands::applied() const {
  MutexLock lock(mu_);
  return applied_;
}

// Only the first successful command for a key is appended to applied_, so this is 0 or 1.
int DesktopCommands::appliedCount(const std::string& idempotencyKey) const {
  MutexLock lock(mu_);
  int count = 0;
  for (const json& envelope : applied_) {
    if (envelope.value("idempotencyKey", "") == idempotencyKey) ++count;
  }
  return count;
}

// Counts every envelope that reached apply under the key, replays and refusals included. A key
// sent three times that succeeded once gives 3 here and 1 from appliedCount.
int DesktopCommands::answeredCount(const std::string& idempotencyKey) const {
  MutexLock lock(mu_);
  auto it = answered_.find(idempotencyKey);
  return it == answered_.end() ? 0 : it->second;
}

// Replaces any holds still pending; a count of 0 turns them off.
void DesktopCommands::holdAfterApply(int count, std::chrono::milliseconds hold) {
  MutexLock lock(mu_);
  holdsLeft_ = count;
  hold_ = hold;
}

DesktopCommands::Answer DesktopCommands::handle(const std::string& organizationId,
                                                const std::string& body) {
  json envelope = json::parse(body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    return refusal(400, "The command is not a JSON object.");
  }
  // Every member is there, with null only where a base version is absent.
  for (const char* key : {"id", "idempotencyKey", "driveId", "nodeId", "kind", "payload"}) {
    auto it = envelope.find(key);
    if (it == envelope.end() || !it->is_string()) {
      return refusal(400, std::string(key) + " must be a string");
    }
  }
  // These may be null but must be present; the type of baseMetadataVersion is checked in apply.
  for (const char* key : {"baseMetadataVersion", "baseContentVersionId"}) {
    if (!envelope.contains(key)) return refusal(400, std::string(key) + " is required");
  }
  // Only std::invalid_argument becomes a 400; any other exception propagates to the caller.
  try {
    return apply(organizationId, envelope);
  } catch (const std::invalid_argument& e) {
    return refusal(400, e.what());
  }
}

DesktopCommands::Answer DesktopCommands::apply(const std::string& organizationId,
                                               const json& envelope) {
  const std::string key = envelope["idempotencyKey"].get<std::string>();
  const std::string driveId = envelope["driveId"].get<std::string>();
  const std::string kind = envelope["kind"].get<std::string>();
  // One lock spans the replay check, the change and the recording, so two envelopes with the same
  // key cannot both apply.
  MutexLock lock(mu_);
  // Counted before the replay lookup, so answeredCount includes replays.
  ++answered_[key];
  // The stored copy was saved before any hold was set on the outgoing answer, so a replay answers
  // at once.
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;

  std::optional<Drive> drive = tree_.drive(driveId);
  // A Drive of another organization answers 404, the same as a missing one.
  if (!drive || drive->organizationId != organizationId) return refusal(404, "Drive not found");
  if (tree_.access(organizationId, driveId) != DriveTree::Access::ok ||
      !allowsWrites(drive->permission)) {
    return refusal(403, "You do not have permission to change this Drive.");
  }
  // This check runs before the payload is decoded, so even a malformed create answers 402 while
  // storage is full.
  if (quotaExceeded_ && isContentKind(kind)) {
    return refusal(402, "The organization's storage is full.");
  }
  std::optional<std::int64_t> base;
  // Null means no base version, which skips the staleness check in applyKind.
  if (const json& b = envelope["baseMetadataVersion"]; !b.is_null()) {
    if (!b.is_number_integer()) throw std::invalid_argument("baseMetadataVersion must be integer");
    base = b.get<std::int64_t>();
  }
  std::optional<std::string> payloadText = base64::decode(envelope["payload"].get<std::string>());
  if (!payloadText) throw std::invalid_argument("payload must be Base64");
  json payload = json::parse(*payloadText, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) {
    throw std::invalid_argument("payload must be a JSON object");
  }
  // Only a 200 is stored. A 409 or 402 is evaluated again when the same key comes back.
  Answer answer = applyKind(kind, driveId, envelope["nodeId"].get<std::string>(), base, payload);
  if (answer.status == 200) {
    answers_[key] = answer;
    applied_.push_back(envelope);
    // The hold is set on the returned copy only, after the answer was stored.
    if (holdsLeft_ > 0) {
      --holdsLeft_;
      answer.hold = hold_;
    }
  }
  return answer;
}

// Trashed nodes are skipped, so a name in the trash can be reused. except leaves the node itself
// out, so renaming "Notes" to "notes" in place passes. Equal parentId also matches two nullopts,
// the Drive's root.
bool DesktopCommands::nameTaken(const std::string& driveId,
                                const std::optional<std::string>& parentId, const std::string& name,
                                const std::string& except) const {
  const std::string wanted = text::lowercased(name);
  for (const StorageNode& n : tree_.nodes(driveId)) {
    if (!n.deleted && n.id != except && n.parentId == parentId &&
        text::lowercased(n.name) == wanted) {
      return true;
    }
  }
  return false;
}

DesktopCommands::Answer DesktopCommands::applyKind(const std::string& kind,
                                                   const std::string& driveId,
                                                   const std::string& nodeId,
                                                   const std::optional<std::int64_t>& baseVersion,
                                                   const json& payload) {
  auto reply = [](const StorageNode& n) {
    return Answer{200, json{{"node", n.toJson()}}.dump(), {}};
  };
  // A nullopt parent is the root and is always accepted. Otherwise the parent must exist in this
  // Drive, not be trashed and be a folder.
  auto liveFolder = [&](const std::optional<std::string>& id) {
    if (!id) return true;
    std::optional<StorageNode> parent = tree_.node(*id);
    return parent && parent->driveId == driveId && !parent->deleted &&
           parent->kind == StorageNodeKind::folder;
  };

  if (kind == "createFolder" || kind == "createFile") {
    const std::string name = requiredText(payload, "name");
    const std::optional<std::string> parentId = optionalText(payload, "parentId");
    if (name.empty()) throw std::invalid_argument("name must not be empty");
    if (!liveFolder(parentId)) return conflict("The parent folder no longer exists.");
    if (nameTaken(driveId, parentId, name, {})) {
      return conflict("An item with this name already exists.");
    }
    // A created file starts with an empty content version id and size 0; creates never read nodeId
    // or the base version.
    return reply(kind == "createFolder" ? tree_.addFolder(driveId, parentId, name)
                                        : tree_.addFile(driveId, parentId, name, "", 0));
  }

  // A node that is unknown or belongs to another Drive gives a 409, not a 404.
  std::optional<StorageNode> node = tree_.node(nodeId);
  if (!node || node->driveId != driveId) return conflict("The item no longer exists.");
  // With base 5 and a node at version 7 the command is refused; this applies to trash and
  // replaceContent too.
  if (baseVersion && *baseVersion != node->metadataVersion) {
    return conflict("The remote item changed.");
  }
  // Rename and move share one payload in which name and parentId together name the target. An
  // absent or null parentId means the root, so a plain rename must restate the current parent.
  if (kind == "rename" || kind == "move") {
    const std::string name = requiredText(payload, "name");
    const std::optional<std::string> parentId = optionalText(payload, "parentId");
    if (node->deleted) return conflict("The item is in the trash.");
    if (!liveFolder(parentId)) return conflict("The destination folder no longer exists.");
    if (nameTaken(driveId, parentId, name, nodeId)) {
      return conflict("An item with this name already exists.");
    }
    try {
      // The tree throws invalid_argument when the new parent is the node itself or one of its
      // descendants.
      if (parentId != node->parentId) tree_.move(nodeId, parentId);
    } catch (const std::invalid_argument&) {
      return conflict("An item cannot be moved into itself.");
    }
    // Move and rename each take a new feed position, so a command doing both advances the Drive's
    // cursor by two, and one doing neither returns the node unchanged.
    return reply(name != node->name ? tree_.rename(nodeId, name) : *tree_.node(nodeId));
  }
  // Trashing an already trashed node returns it unchanged instead of a conflict.
  if (kind == "trash") return reply(node->deleted ? *node : tree_.trash(nodeId));
  if (kind == "restore") {
    if (!node->deleted) return conflict("The item is not in the trash.");
    // The node returns under its old parent and name, so a live sibling now holding that name
    // blocks it.
    if (nameTaken(driveId, node->parentId, node->name, nodeId)) {
      return conflict("An item with this name already exists.");
    }
    return reply(tree_.restore(nodeId));
  }
  if (kind == "replaceContent") {
    // Without an upload there is no new content: the node stays as it is.
    return reply(*node);
  }
  // An unknown kind is only detected after the node lookup, so an unknown kind on a missing node
  // answers 409 rather than 400.
  throw std::invalid_argument("unknown kind " + kind);
}

}  // namespace varnel::service
