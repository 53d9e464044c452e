// What the proxies volume learns about video proxies and about names that
// collide in its folders, kept for the host application.
#include "Shared/Replica/ReplicaProxies.h"

namespace varnel {

void ReplicaProxies::saveProxyStates(const std::vector<ProxyState>& states,
                                     std::string_view driveId) {
  // An empty list opens no transaction.
  if (states.empty()) return;
  // Every row of the batch gets the same update time.
  const double now = Date::now().secondsSince1970();
  connection_.transaction([&] {
    for (const ProxyState& state : states) {
      // The ready sequence is numbered inside the statement, so writers of
      // both programs get distinct numbers.
      connection_.execute(
          "INSERT INTO proxy(\n  version_id, drive_id, status, failure_code, ready_sequence, "
          "updated_at)\nVALUES(\n  ?1, ?2, ?3, ?4,\n  CASE WHEN ?3 = 'ready'\n"
          "    THEN (SELECT COALESCE(MAX(ready_sequence), 0) + 1 FROM proxy) END,\n  ?5)\n"
          "ON CONFLICT(version_id) DO UPDATE SET\n"
          "  status = excluded.status, failure_code = excluded.failure_code,\n"
          "  ready_sequence = CASE WHEN excluded.status = 'ready'\n"
          "    THEN COALESCE(proxy.ready_sequence, excluded.ready_sequence) END,\n"
          "  updated_at = excluded.updated_at",
          {Binding::text(state.versionId), Binding::text(std::string(driveId)),
           Binding::text(toText(state.status)), Binding::text(state.failureCode),
           Binding::real(now)});
    }
  });
}

void ReplicaProxies::resetProxies(std::string_view driveId) {
  const Binding drive = Binding::text(std::string(driveId));
  connection_.transaction([&] {
    // Removes the Drive's proxies still queued or processing, and those whose version no node row
    // of the Drive holds as its content version; the IS NOT NULL filter matters, since one NULL in
    // a NOT IN list makes the test unknown for every row and nothing would be deleted.
    connection_.execute(
        "DELETE FROM proxy WHERE drive_id = ?1 AND (\n"
        "  status IN ('queued', 'processing') OR version_id NOT IN (\n"
        "    SELECT content_version_id FROM node\n"
        "    WHERE drive_id = ?1 AND content_version_id IS NOT NULL\n  )\n)",
        {drive});
    // All of the Drive's collision rows go too, whatever their folder.
    connection_.execute("DELETE FROM proxy_collision WHERE drive_id = ?", {drive});
  });
}

void ReplicaProxies::recordProxyCollisions(
    std::string_view driveId, const std::optional<std::string>& parentId,
    const std::map<std::string, std::vector<std::string>>& collisions) {
  const Binding drive = Binding::text(std::string(driveId));
  // The Drive's root is stored under the empty parent.
  const Binding parent = Binding::text(parentId.value_or(std::string()));
  connection_.transaction([&] {
    // The folder's rows are replaced as a whole, so an empty map clears its collisions.
    connection_.execute("DELETE FROM proxy_collision WHERE drive_id = ? AND parent_id = ?",
                        {drive, parent});
    for (const auto& [name, sources] : collisions) {
      // Sources are joined by newlines, so {"a", "b"} is stored as "a\nb" and an empty list as
      // empty text.
      std::string joined;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) joined += "\n";
        joined += sources[i];
      }
      connection_.execute(
          "INSERT INTO proxy_collision(drive_id, parent_id, name, sources) VALUES(?, ?, ?, ?)",
          {drive, parent, Binding::text(name), Binding::text(joined)});
    }
  });
}

}  // namespace varnel
