/*
 * Maps each ActivityKind to its stored text and back through one table, so both directions always
 * agree.
 */
#include "Shared/Records/ActivityKind.h"

namespace varnel {
namespace {

struct KindText {
  ActivityKind kind;
  const char* text;
};

// Holds all 17 enumerators with distinct texts. A kind added to the enum without a row here
// encodes as "uploaded" and never decodes.
constexpr KindText kKinds[] = {
    {ActivityKind::uploaded, "uploaded"},
    {ActivityKind::updated, "updated"},
    {ActivityKind::folderCreated, "folder_created"},
    {ActivityKind::renamed, "renamed"},
    {ActivityKind::moved, "moved"},
    {ActivityKind::trashed, "trashed"},
    {ActivityKind::restored, "restored"},
    {ActivityKind::remoteAdded, "remote_added"},
    {ActivityKind::remoteUpdated, "remote_updated"},
    {ActivityKind::remoteRenamed, "remote_renamed"},
    {ActivityKind::remoteMoved, "remote_moved"},
    {ActivityKind::remoteTrashed, "remote_trashed"},
    {ActivityKind::remoteRestored, "remote_restored"},
    {ActivityKind::remoteBatch, "remote_batch"},
    {ActivityKind::driveConnected, "drive_connected"},
    {ActivityKind::unsent, "unsent"},
    {ActivityKind::driveRestarted, "drive_restarted"},
};

}  // namespace

// Scans the table in order; for example, remoteMoved is found at the eleventh row and gives
// "remote_moved".
std::string toText(ActivityKind kind) {
  for (const KindText& k : kKinds) {
    if (k.kind == kind) return k.text;
  }
  // Reached only for a value with no row in the table.
  return "uploaded";
}

std::optional<ActivityKind> activityKindFromText(std::string_view text) {
  for (const KindText& k : kKinds) {
    if (text == k.text) return k.kind;
  }
  // Matching is exact and case-sensitive, so "Uploaded" or an unknown text yields nothing, unlike
  // the fallback in toText.
  return std::nullopt;
}

}  // namespace varnel
