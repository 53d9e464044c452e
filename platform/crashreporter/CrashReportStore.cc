/*
 * Keeps one process kind's report folder. `openRunFile` creates a locked `.run` file for this
 * process, and `takeCrashReports` later collects unlocked `.run` files left by ended runs. Events
 * are then written to `outbox`, where `pendingUploads` lists them. Claiming rests on flock: a file
 * is only read or removed while its lock is held.
 */
#include "platform/crashreporter/CrashReportStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"

namespace varnel {
namespace {

constexpr char kRunSuffix[] = ".run";

// Only names longer than the suffix count, so a file named just ".run" is skipped. A folder that
// cannot be opened gives an empty list. The result is sorted, so the scan order is stable.
std::vector<std::filesystem::path> filesWithSuffix(const std::filesystem::path& dir,
                                                   std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

CrashReportStore::CrashReportStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

int CrashReportStore::openRunFile() {
  makeDirectories(folder_);
  const std::string id = CrashEvent::makeEventId();
  // Made under a name no other process looks at, and locked, before it
  // becomes a run file: an unlocked run file means its process has ended.
  const std::filesystem::path temp = folder_ / (id + ".new");
  // O_EXCL fails if the name exists and O_NOFOLLOW refuses a symlink; either failure throws.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw PosixError(errno, "crash run file");
  std::filesystem::path run = folder_ / (id + kRunSuffix);
  // Renaming only after the lock is held means a scanner never sees this run file unlocked. On
  // failure the descriptor is closed and the temp name removed.
  if (::flock(fd, LOCK_EX) != 0 || ::rename(temp.c_str(), run.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw PosixError(err, "crash run file");
  }
  runFile_ = run;
  return fd;
}

void CrashReportStore::removeRunFile() {
  if (runFile_.empty()) return;
  ::unlink(runFile_.c_str());
  runFile_.clear();
}

std::vector<std::string> CrashReportStore::takeCrashReports() {
  std::vector<std::string> reports;
  for (const std::filesystem::path& path : filesWithSuffix(folder_, kRunSuffix)) {
    // This process's own run file is skipped by path, so it is never read or deleted here.
    if (path == runFile_) continue;
    LockedFile file = LockedFile::tryOpen(path);
    if (!file) continue;  // its process still runs
    std::string text = file.readAll();
    ::unlink(path.c_str());
    if (!text.empty()) reports.push_back(std::move(text));
  }
  return reports;
}

void CrashReportStore::storeForSending(const CrashEvent& event) {
  const std::filesystem::path outbox = folder_ / "outbox";
  makeDirectories(outbox);
  // The file is named by event id, so storing the same event again replaces it. The atomic write
  // keeps readers from seeing half a file.
  writeFileAtomically(outbox / (event.eventId + ".json"), event.toJson().dump(), 0600);
}

std::vector<std::filesystem::path> CrashReportStore::pendingUploads() const {
  return filesWithSuffix(folder_ / "outbox", ".json");
}

}  // namespace varnel
