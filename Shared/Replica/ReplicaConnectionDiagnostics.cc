// Durable diagnostics: short events both programs write for the host's
// diagnostics view and export. Writing one fails its caller only when the
// failure ended the caller's transaction.
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaConnection.h"
#include "Shared/Replica/ReplicaValues.h"

namespace varnel {

namespace {
constexpr std::size_t kMessageCharacters = 2048;
}

void ReplicaConnection::recordDiagnostic(std::string_view category, std::string_view message,
                                         const std::map<std::string, std::string>& fields) {
  try {
    Json object = Json::object();
    for (const auto& [key, value] : fields) object[key] = value;
    const std::string json = object.dump();
    execute(
        "INSERT INTO diagnostic(id, timestamp, category, message, fields) VALUES(?, ?, ?, ?, ?)",
        {Binding::text(makeUUIDString()), Binding::real(Date::now().secondsSince1970()),
         Binding::text(std::string(category)),
         Binding::text(replica_values::prefixCharacters(message, kMessageCharacters)),
         Binding::blob(json)});
    execute(
        "DELETE FROM diagnostic WHERE id IN (\n"
        "  SELECT id FROM diagnostic ORDER BY timestamp DESC LIMIT -1 OFFSET 2000\n)");
  } catch (...) {
    logger_.error("diagnostic_persist_failed");
    if (transactionAbandoned()) throw;
  }
}

}  // namespace varnel
