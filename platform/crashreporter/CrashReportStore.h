#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/crashreporter/CrashEvent.h"
#include "platform/crashreporter/LockedFile.h"

namespace varnel {

// The report folder of one process kind:
//   <folder>/<id>.run       one per running process, locked (flock) for the
//                           process's life; the crash handler writes into it,
//                           so an unlocked non-empty one is a crash report
//   <folder>/outbox/<event id>.json  scrubbed events waiting to be sent
// Several processes of the same kind may share the folder; every step
// claims its file first, so each report is taken and sent by one of them.
// Each instance is used from one thread at a time.
class CrashReportStore {
 public:
  explicit CrashReportStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // Creates the folder (0700) and a new run file, locked, and returns its
  // descriptor (the caller owns it). Throws PosixError.
  int openRunFile();
  // Removes this process's run file (a clean end of reporting).
  void removeRunFile();

  // The raw reports of ended runs that crashed; takes each one out of the
  // folder. Files of ended runs that did not crash are removed.
  std::vector<std::string> takeCrashReports();

  // Queues the event's JSON for sending. Throws PosixError.
  void storeForSending(const CrashEvent& event);
  std::vector<std::filesystem::path> pendingUploads() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path runFile_;
};

}  // namespace varnel
