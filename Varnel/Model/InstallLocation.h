#pragma once

// Where the application runs from, and moving it to where it belongs. The
// desktop finds the program, its mount helper and its desktop entry only in
// a real install location; a copy run from a download or an unpacked archive
// is offered the move into ~/Applications/Varnel first. An install location
// is an application folder (ApplicationFolder): the move copies exactly the
// files its manifest names, whatever else lies beside them.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Shared/Base/Logger.h"
#include "Shared/Support/BundleInfo.h"
#include "Varnel/Model/StorageAlert.h"

namespace varnel {

class InstallLocation {
 public:
  InstallLocation() = delete;

  // True when `executable`, symbolic links resolved, is a program of an
  // application folder (its manifest lists it) below /usr/, /opt/, or the
  // home folder's "Applications" or ".local" folder (each resolved too).
  // Plain, case-sensitive prefix tests: "/optional/x" is outside.
  static bool isInApplicationsFolder(const std::filesystem::path& executable,
                                     const std::filesystem::path& homeDirectory);

  // The above, or a development build (Info.json "TWDevelopmentBuild" true),
  // which is never asked to move.
  static bool runsFromInstallLocation(const BundleInfo& info,
                                      const std::filesystem::path& executable,
                                      const std::filesystem::path& homeDirectory);

  // ~/Applications/Varnel.
  static std::filesystem::path moveDestination(const std::filesystem::path& homeDirectory);

  // Why moving `program` of the folder `source` to `destination` must not
  // run, in words for the user; none when it may. Refused: a source that is
  // not an application folder or whose manifest does not list `program`; a
  // destination inside the source, or a source inside the destination; a
  // destination that exists and is not an application folder holding only
  // the files its manifest names, each a regular file (it would be deleted).
  static std::optional<std::string> moveRefusal(const std::filesystem::path& source,
                                                const std::filesystem::path& destination,
                                                const std::filesystem::path& program);

  // Copies the manifest of the application folder `source` and the files it
  // names (nothing else) to `destination` through a temporary sibling of it,
  // and only after the whole copy succeeded puts it in place of the
  // application folder that was there (which is removed). A copy that fails
  // leaves the destination as it was and no temporary folder behind. Throws
  // UpdateError(installationFailed) with moveRefusal()'s text,
  // std::filesystem::filesystem_error or PosixError.
  static void copyInstallFolder(const std::filesystem::path& source,
                                const std::filesystem::path& destination,
                                const std::filesystem::path& program);

  // The shell script that waits for `pid` to end and then runs "$0/$1": the
  // install folder comes as $0, the program inside it as $1, so no path is
  // ever quoted into the script.
  static std::string relaunchScript(pid_t pid);

  // Starts /bin/sh with the script, `destination` and `program` in a session
  // of its own, not waited for. Throws UpdateError when the shell cannot
  // start.
  static void startRelaunch(pid_t pid, const std::filesystem::path& destination,
                            const std::filesystem::path& program);

  // The alert for a move that failed: "Couldn't move <app> to Applications"
  // and what to do instead.
  static std::string moveFailedTitle(const std::string& appDisplayName);
  static std::string moveFailedDetail();

  // A process of this user other than this one whose program is
  // `program`, symbolic links resolved: a copy already running from there.
  static std::optional<pid_t> runningCopy(const std::filesystem::path& program);

  // The move: the copy, then the relaunch (`startCopy(destination,
  // program)`; unset: startRelaunch() for this process). Logs
  // "app_moved_to_applications" or "app_move_to_applications_failed" to
  // `logger` and returns the alert to show: none on success, when the
  // caller quits; a refusal says what was refused and why as its detail; a
  // failure carries its full text as the technical text.
  using StartCopy = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
  static std::optional<StorageAlert> moveToApplications(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        const std::filesystem::path& program,
                                                        const std::string& appDisplayName,
                                                        const Logger& logger,
                                                        const StartCopy& startCopy = {});
};

}  // namespace varnel
