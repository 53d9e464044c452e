#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// What the installer tool is asked to do once the application has quit.
struct UpdateInstallation {
  pid_t applicationPid = 0;                       // waited for before anything moves
  std::filesystem::path staged;                   // the unpacked release
  std::filesystem::path installFolder;            // replaced by `staged`
  std::optional<std::filesystem::path> relaunch;  // inside installFolder; none: do not relaunch
  // Where a refusal or failure is written down for the next Varnel to show
  // (UpdateFailureNote); none: nowhere.
  std::optional<std::filesystem::path> failureNote;

  bool operator==(const UpdateInstallation&) const = default;
};

// Swaps an unpacked release in for the installed one. It runs in its own
// process (the "varnel-update-installer" tool), because the application's
// files cannot be replaced while it still runs from them.
class UpdateInstaller {
 public:
  // Waits for the application to exit (at most `waitLimit`), then renames the
  // install folder aside, renames the staged release into its place and
  // removes the old copy; if the second rename fails the old copy is put back.
  // Refuses, before anything moves, an install folder that is not an
  // application folder holding only the files its manifest names, and a
  // release that is not a complete one.
  // Relaunches when asked. Whatever it refuses or fails at, it removes the
  // updater's staging folder when the release came from there, writes why
  // into the failure note (when it names one), then relaunches the program
  // that was running (when asked to relaunch and it has quit), and throws
  // UpdateError(installationFailed).
  static void install(const UpdateInstallation& installation, std::chrono::milliseconds waitLimit);

  // Throws UpdateError(installationFailed), saying why, unless
  // `installFolder` is an application folder holding Varnel's files and
  // nothing else: the installer deletes the old folder, and anything else in
  // it would be lost.
  static void checkInstallFolder(const std::filesystem::path& installFolder);

  // Where the updater downloads and unpacks a release for `installFolder`: a
  // hidden sibling of it, on the same file system so the release moves into
  // place by rename. The release itself is its "release" folder.
  static std::filesystem::path stagingFolderFor(const std::filesystem::path& installFolder);

  // Throws UpdateError(installationFailed) unless `staged` is a complete
  // application folder (its manifest, every file it names and nothing else)
  // that lists `program`.
  static void checkRelease(const std::filesystem::path& staged,
                           const std::optional<std::filesystem::path>& program);

  // The tool's command line and its reading; parse throws std::invalid_argument.
  static std::vector<std::string> arguments(const UpdateInstallation& installation);
  static UpdateInstallation parse(const std::vector<std::string>& arguments);

  // Starts `program` in a session of its own, without waiting for it and
  // without a shell. Throws UpdateError(installationFailed).
  static void launchDetached(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments);
};

}  // namespace varnel
