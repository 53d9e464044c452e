// Hashing and JSON of the host's records; each feeds every stored field, in
// declaration order, into one hasher, as equality compares them.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "Shared/Records/ActiveTransfer.h"
#include "Shared/Records/ActivityEvent.h"
#include "Shared/Records/DiagnosticEvent.h"
#include "Shared/Records/ProxyFolderStatus.h"
#include "Shared/Records/StorageProblem.h"
#include "Shared/Support/Hash.h"

namespace varnel {

namespace {

// The size goes in first, so lists that hold the same items split differently, such as [a, b] then
// [] and [a] then [b], still hash differently.
template <typename T>
void combineList(Hasher& h, const std::vector<T>& list) {
  h.combine(list.size());
  for (const T& item : list) h.combine(item);
}

}  // namespace

std::size_t StorageProblem::hashValue() const {
  Hasher h;
  h.combine(id).combine(driveId).combine(name).combine(kind).combine(attemptCount);
  h.combine(message).combine(nextAttemptAt).combine(cause);
  return h.finish();
}

// Clamps the fraction to the range 0 to 1. For example, 300 bytes sent of a file that now holds
// 200 gives 1.5, which clamps to 1. A size of 0 or less returns 0 before any division by zero.
double ActiveTransfer::sentFraction() const {
  if (totalBytes < 1) return 0.0;
  return std::clamp(static_cast<double>(uploadedBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
}

// Uses stable_partition, so each group keeps its relative order: [A idle, B in flight, C idle, D
// in flight] becomes [B, D, A, C].
std::vector<ActiveTransfer> ActiveTransfer::movingFirst(std::vector<ActiveTransfer> transfers) {
  std::stable_partition(transfers.begin(), transfers.end(),
                        [](const ActiveTransfer& t) { return t.isInFlight; });
  return transfers;
}

std::size_t ActivityEvent::hashValue() const {
  Hasher h;
  h.combine(id).combine(timestamp).combine(kind).combine(driveId).combine(nodeId);
  h.combine(name).combine(detail).combine(sizeBytes).combine(count);
  return h.finish();
}

std::size_t DiagnosticEvent::hashValue() const {
  Hasher h;
  h.combine(id).combine(timestamp).combine(category).combine(message);
  // A std::map iterates in key order, so the hash does not depend on the order in which fields
  // were inserted.
  h.combine(fields.size());
  for (const auto& [key, value] : fields) h.combine(key).combine(value);
  return h.finish();
}

std::string DiagnosticEvent::encode(DateForm form) const {
  // ordered_json keeps insertion order, so the keys come out as written here. The fields map
  // serializes with its keys sorted.
  nlohmann::ordered_json j;
  j["id"] = id;
  j["timestamp"] = json_fields::encodeDate(timestamp, form);
  j["category"] = category;
  j["message"] = message;
  j["fields"] = nlohmann::ordered_json(fields);
  return j.dump();
}

DiagnosticEvent DiagnosticEvent::decode(std::string_view text, DateForm form) {
  using namespace json_fields;
  Json j = parse(text);
  requireObject(j, "diagnostic event");
  DiagnosticEvent e;
  e.id = requiredString(j, "id");
  e.timestamp = requiredDate(j, "timestamp", form);
  e.category = requiredString(j, "category");
  e.message = requiredString(j, "message");
  // A missing "fields" key, or one that is not an object, is rejected, as the other required keys
  // are.
  if (!j.contains("fields") || !j["fields"].is_object()) {
    throw DecodingError("diagnostic event fields");
  }
  for (const auto& [key, value] : j["fields"].items()) {
    // A non-string value such as 3 or null throws rather than being converted to text.
    if (!value.is_string()) throw DecodingError("diagnostic event field value");
    e.fields[key] = value.get<std::string>();
  }
  return e;
}

std::size_t ProxyCollision::hashValue() const {
  Hasher h;
  h.combine(name);
  combineList(h, sources);
  return h.finish();
}

std::size_t ProxyFolderStatus::hashValue() const {
  Hasher h;
  h.combine(driveId).combine(folderId);
  combineList(h, path);
  h.combine(waiting).combine(failed);
  combineList(h, collisions);
  return h.finish();
}

std::size_t ActiveTransfer::hashValue() const {
  Hasher h;
  h.combine(id).combine(driveId).combine(name).combine(totalBytes).combine(state);
  h.combine(attemptCount).combine(uploadedBytes).combine(isInFlight);
  return h.finish();
}

std::string_view toText(ActiveTransfer::State state) {
  switch (state) {
    case ActiveTransfer::State::open: return "open";
    case ActiveTransfer::State::staged: return "staged";
    case ActiveTransfer::State::uploading: return "uploading";
  }
  // Reached only for a value outside the three enumerators, which then encodes as "open".
  return "open";
}

// Any text other than these two, for example "paused", reads as open.
ActiveTransfer::State transferStateFromText(std::string_view text) {
  if (text == "staged") return ActiveTransfer::State::staged;
  if (text == "uploading") return ActiveTransfer::State::uploading;
  return ActiveTransfer::State::open;
}

}  // namespace varnel
