// The user's actions of the model that are not built yet: each says so in
// a debug event and changes nothing, so views can already be wired to them.
#include "Varnel/Model/AppModel.h"

namespace varnel {
namespace {

// Logs one debug event with the operation's name as a public field and changes no model state.
void unavailable(const Logger& logger, const char* op) {
  logger.debug("model_action_unavailable", {LogField::pub("op", op)});
}

}  // namespace

// Returns once the event is logged, so anything awaiting it resumes with the credential and alert
// state as it was.
ModelTask<> AppModel::signIn() {
  unavailable(logger_, "signIn");
  co_return;
}

ModelTask<> AppModel::signOut() {
  unavailable(logger_, "signOut");
  co_return;
}

// Both names are ignored, so every Drive's volume reads as not mounted.
bool AppModel::isVolumeMounted(const std::string&, const std::string&) { return false; }

// Fixed answers: no setup step, a healthy status, no stall and empty texts.
std::optional<AppModel::SetupStep> AppModel::setupStep() const { return std::nullopt; }
AppModel::StatusKind AppModel::statusKind() const { return StatusKind::healthy; }
std::optional<SyncPullStall> AppModel::visibleSyncStall() const { return std::nullopt; }
std::string AppModel::statusTitle() const { return {}; }
std::string AppModel::statusDetail() const { return {}; }
std::string AppModel::extensionApprovalHelp() const { return {}; }
std::string AppModel::pendingSummary() const { return {}; }
std::string AppModel::stallDetail() const { return {}; }
std::string AppModel::lastCheckedText() const { return {}; }
std::optional<std::string> AppModel::stallAttemptDetail() const { return std::nullopt; }

// Only this getter reads real state: a container at /c gives /c/blocks, and with no container the
// answer is nullopt.
std::optional<std::filesystem::path> AppModel::blocksDirectory() const {
  if (!appGroupContainer_) return std::nullopt;
  return *appGroupContainer_ / "blocks";
}

// The requested limit is dropped; only the debug event is logged.
void AppModel::setCacheLimit(std::int64_t) { unavailable(logger_, "setCacheLimit"); }

ModelTask<> AppModel::emptyCache() {
  unavailable(logger_, "emptyCache");
  co_return;
}

ModelTask<> AppModel::retryPausedUpload(std::string) {
  unavailable(logger_, "retryPausedUpload");
  co_return;
}

void AppModel::revealUnsentChange(const std::string&) {
  unavailable(logger_, "revealUnsentChange");
}

// The node is taken by value and dropped unused.
ModelTask<> AppModel::restore(StorageNode) {
  unavailable(logger_, "restore");
  co_return;
}

ModelTask<> AppModel::exportDiagnostics() {
  unavailable(logger_, "exportDiagnostics");
  co_return;
}

}  // namespace varnel
