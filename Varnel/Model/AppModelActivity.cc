// The Activity tab's actions: retry an upload paused for storage, show a
// change that could not be sent, restore a node from the Trash, and export
// the diagnostics as text.
#include <cerrno>

#include "Shared/Base/Concat.h"
#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppModel.h"

namespace varnel {
namespace {

constexpr std::int64_t kExportedDiagnostics = 2000;

// Written as stored: nothing is quoted or escaped.
std::string diagnosticLine(const DiagnosticEvent& event) {
  std::string line = concat(event.timestamp.iso8601(), " [", event.category, "] ", event.message);
  for (const auto& [key, value] : event.fields) line.append(concat(" ", key, "=", value));
  return line;
}

std::string diagnosticsText(const std::vector<DiagnosticEvent>& events) {
  std::string text;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(diagnosticLine(events[i]));
  }
  return text;
}

// The kept change's name as one component of "Unsent Changes": the names
// come from files another program wrote, and must not lead the file
// manager anywhere else. A trailing "/" names a folder.
std::optional<std::string> unsentChangeComponent(std::string name) {
  if (name.ends_with('/')) name.pop_back();
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

ModelTask<> AppModel::retryPausedUpload(std::string operationId) {
  if (!replica_.valid()) co_return;
  std::exception_ptr failure;
  bool retried = false;
  try {
    // An update and an insert that may wait on the extension's write lock.
    auto retry = offReplica([operationId](const std::shared_ptr<AppReplicaStore>& store) {
      if (!store) return false;
      store->retryQuotaPausedOperation(operationId);
      return true;
    });
    retried = co_await retry;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    setActionAlert(StorageAlert::from(failure, "retrying the paused upload"));
    co_return;
  }
  if (retried) co_await refresh();
}

void AppModel::revealUnsentChange(const std::string& name) {
  if (!appGroupContainer_) return;
  const std::filesystem::path folder = *appGroupContainer_ / "Unsent Changes";
  const std::optional<std::string> component = unsentChangeComponent(name);
  if (!component) {
    logger_.error("unsent_change_reveal_refused", {LogField::priv("name", name)});
    return;
  }
  if (!showInFileManager_) return;
  const std::filesystem::path item = folder / *component;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(item, error))) {
    showInFileManager_(item, true);
  } else {
    showInFileManager_(folder, false);
  }
}

ModelTask<> AppModel::restore(StorageNode node) {
  mutateActiveOperations([](std::int64_t& count) { ++count; });
  setActionAlert(std::nullopt);
  std::exception_ptr failure;
  try {
    if (!replica_.valid()) throw PosixError(EACCES, "the replica is not available");
    const std::optional<Drive> owner = drive(node.driveId);
    if (!owner || owner->permission == DrivePermission::view) {
      throw PosixError(EROFS, "the Drive cannot be edited");
    }
    auto request = offReplica([id = node.id](const std::shared_ptr<AppReplicaStore>& store) {
      if (!store) throw PosixError(EACCES, "the replica is not available");
      store->restore(id);
    });
    co_await request;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    setActionAlert(StorageAlert::from(failure, concat("restoring ", node.name)));
    logger_.error("restore_failed",
                  {LogField::priv("node", node.id), LogField::priv("error", describe(failure))});
  } else {
    co_await refresh();
    logger_.info("restore_accepted", {LogField::priv("node", node.id)});
  }
  mutateActiveOperations([](std::int64_t& count) { --count; });
}

ModelTask<> AppModel::exportDiagnostics() {
  if (!chooseSaveLocation_) co_return;
  const std::optional<std::filesystem::path> destination =
      chooseSaveLocation_(concat(appDisplayName(), " Diagnostics.txt"));
  if (!destination || destination->empty()) co_return;
  setActionAlert(std::nullopt);

  std::int64_t count = 0;
  std::exception_ptr failure;
  try {
    auto write = offReplica([shown = diagnostics_, file = *destination,
                             logger = logger_](const std::shared_ptr<AppReplicaStore>& store) {
      std::vector<DiagnosticEvent> events = shown;
      if (store) {
        try {
          events = store->recentDiagnostics(kExportedDiagnostics);
        } catch (...) {
          // The events of the last refresh are better than nothing.
          logger.dropped(LogLevel::notice, "diagnostics_read_failed");
        }
      }
      // Diagnostics name files and folders: readable by the user only.
      writeFileAtomically(file, diagnosticsText(events), 0600);
      return static_cast<std::int64_t>(events.size());
    });
    count = co_await write;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    StorageAlert alert = StorageAlert::from(failure, "exporting diagnostics");
    // Its "Try Again" would load the Drives; the export is tried again
    // with its own button, beside the alert, where another place can be
    // chosen.
    alert.action.reset();
    setActionAlert(std::move(alert));
    logger_.error("diagnostics_export_failed", {LogField::priv("error", describe(failure))});
    co_return;
  }
  logger_.info("diagnostics_exported", {LogField::num("count", count)});
}

}  // namespace varnel
