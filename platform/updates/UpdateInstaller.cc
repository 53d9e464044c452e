/*
 * Carries out an installation in the installer tool's own process. parse rebuilds the
 * UpdateInstallation from the command line that arguments writes. install waits for the
 * application's process to end, then swapIn checks both folders against their manifests. It
 * renames the installed folder aside and renames the release into its place. On any refusal or
 * failure, install removes the updater's staging folder, writes the failure note, relaunches the
 * old program when asked, and rethrows. launchDetached starts programs with posix_spawn and reaps
 * them on a detached thread.
 */
#include "platform/updates/UpdateInstaller.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "Shared/Base/Concat.h"
#include "platform/updates/ApplicationFolder.h"
#include "platform/updates/UpdateError.h"
#include "platform/updates/UpdateFailureNote.h"

// The process environment, passed unchanged to every spawned program.
extern char** environ;

namespace varnel {
namespace {

namespace fs = std::filesystem;

template <typename... Pieces>
[[noreturn]] void fail(const Pieces&... pieces) {
  throw UpdateError(UpdateError::installationFailed,
                    concat("The update cannot be installed: ", pieces..., "."));
}

// Signal 0 only tests delivery. EPERM means the process exists but belongs to someone else, so it
// still counts as running.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // Builds a quoted, comma-separated list: {"a","b"} gives "a", "b" with quotes, and an empty list
  // gives "".
  for (const std::string& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
  return text;
}

// The folder's manifest, or the installation's failure saying why not.
ApplicationFolder applicationFolder(const fs::path& folder, std::string_view before,
                                    std::string_view after) {
  try {
    return ApplicationFolder::open(folder);
  } catch (const UpdateError& error) {
    // The manifest error is wrapped between `before` and `after` and rethrown as
    // installationFailed; fail never returns.
    fail(before, error.description(), after);
  }
}

// Renames the release in for the installed folder once both check out.
void swapIn(const UpdateInstallation& installation) {
  // symlink_status is used so a link to a directory does not pass as the release.
  if (!fs::is_directory(fs::symlink_status(installation.staged))) fail("the release is missing");
  // Whatever the command line names, only a folder that is Varnel's whole is
  // replaced, and only by a complete release.
  UpdateInstaller::checkInstallFolder(installation.installFolder);
  UpdateInstaller::checkRelease(installation.staged, installation.relaunch);

  // Same parent as the install folder, so the rename stays on one file system. For example,
  // /opt/Varnel with pid 4242 becomes /opt/Varnel.replaced-4242.
  const fs::path aside =
      concat(installation.installFolder.string(), ".replaced-", std::to_string(::getpid()));
  // If this rename fails, nothing has moved yet.
  if (::rename(installation.installFolder.c_str(), aside.c_str()) != 0) {
    fail("the installed copy cannot be moved aside: ", std::string(std::strerror(errno)));
  }
  if (::rename(installation.staged.c_str(), installation.installFolder.c_str()) != 0) {
    // errno is saved before the rename that puts the old copy back, which could overwrite it.
    const int error = errno;
    ::rename(aside.c_str(), installation.installFolder.c_str());
    fail("the release cannot be moved into place: ", std::string(std::strerror(error)));
  }
  std::error_code ignored;
  // The release is already in place, so a leftover old copy does not fail the installation.
  fs::remove_all(aside, ignored);
}

// Removes the updater's staging folder of this install, when the release came
// from there. A release named anywhere else was not staged by the updater
// and is left alone: the command line may name any folder.
void removeStaged(const UpdateInstallation& installation) {
  const fs::path staging = UpdateInstaller::stagingFolderFor(installation.installFolder);
  // Both sides are normalized lexically, so ".../.Varnel-update/./release" still matches.
  if (installation.staged.lexically_normal() != staging / "release") return;
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(staging, ignored))) fs::remove_all(staging, ignored);
}

// Starts the program that was running again, from the folder it ran from,
// which a failed installation leaves as it was. Only a regular file there
// is started: never a link to somewhere else.
void relaunchInstalled(const UpdateInstallation& installation) {
  const fs::path program = installation.installFolder / *installation.relaunch;
  std::error_code ec;
  // symlink_status keeps a link from passing as a regular file.
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    throw UpdateError(
        UpdateError::installationFailed,
        concat("Varnel cannot be started again: ", program.string(), " is not a program."));
  }
  // The caller checks that relaunch is set before this function dereferences it.
  UpdateInstaller::launchDetached(program, {});
}

// Before any relaunch, so the Varnel it starts finds the note.
void noteFailure(const UpdateInstallation& installation, const UpdateError& error) {
  if (installation.failureNote)
    UpdateFailureNote::write(*installation.failureNote, error.description());
}

}  // namespace

void UpdateInstaller::checkRelease(const fs::path& staged, const std::optional<fs::path>& program) {
  // The order of checks decides which failure is reported: missing files first, then extra
  // entries, then the relaunch program.
  const ApplicationFolder release = applicationFolder(staged, "the release is not complete: ", "");
  if (const std::vector<std::string> missing = release.missingFiles(); !missing.empty()) {
    fail("the release lacks ", joined(missing));
  }
  if (const std::vector<std::string> others = release.unlistedEntries(); !others.empty()) {
    fail("the release holds files its manifest does not name (", joined(others), ")");
  }
  // With no program given, only completeness is checked.
  if (program && !release.lists(program->string())) {
    fail("the release has no \"", program->string(), "\"");
  }
}

void UpdateInstaller::checkInstallFolder(const fs::path& installFolder) {
  const ApplicationFolder installed =
      applicationFolder(installFolder, "", ", so it is left as it is");
  // Any entry the manifest reports as foreign stops the update, because swapIn deletes the old
  // folder and everything in it.
  if (const std::vector<std::string> others = installed.foreignEntries(); !others.empty()) {
    fail(installFolder.string(), " holds files that are not Varnel's (", joined(others),
         "), so it is left as it is");
  }
}

fs::path UpdateInstaller::stagingFolderFor(const fs::path& installFolder) {
  const fs::path install = installFolder.lexically_normal();
  // For example, /opt/Varnel gives /opt/.Varnel-update.
  const fs::path name =
      install.has_filename() ? install.filename() : install.parent_path().filename();
  return install.parent_path() / concat(".", name.string(), "-update");
}

void UpdateInstaller::install(const UpdateInstallation& installation,
                              std::chrono::milliseconds waitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  // A pid of 0 or below skips the wait entirely.
  while (installation.applicationPid > 0 && processExists(installation.applicationPid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // At the deadline nothing has moved. The application still runs, so it is not relaunched.
      // Only the staging folder and the note are handled.
      removeStaged(installation);
      try {
        // Thrown and caught at once, so the note gets the same formatted text the caller receives.
        fail("the application did not quit");
      } catch (const UpdateError& error) {
        noteFailure(installation, error);
        throw;
      }
    }
    // Polls every 50 ms until the process is gone or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  try {
    swapIn(installation);
  } catch (const UpdateError& error) {
    // The application quit for this update: it must not stay gone, nor
    // leave a copy of the release behind, because the update did not take.
    removeStaged(installation);
    noteFailure(installation, error);
    if (installation.relaunch) {
      try {
        relaunchInstalled(installation);
      } catch (const UpdateError& relaunchError) {
        // If the relaunch fails too, one error carries both reasons, the installation's first.
        throw UpdateError(UpdateError::installationFailed,
                          concat(error.description(), " ", relaunchError.description()));
      }
    }
    // Rethrows the installation's own error after the old program is back.
    throw;
  }
  if (installation.relaunch) {
    // After a successful swap, a failure to start the new program still throws, but the new
    // release stays installed.
    launchDetached(installation.installFolder / *installation.relaunch, {});
  }
}

std::vector<std::string> UpdateInstaller::arguments(const UpdateInstallation& installation) {
  // The keys match the ones parse reads, so parse(arguments(x)) == x for absolute paths and a safe
  // relaunch path.
  std::vector<std::string> args{"--pid",     std::to_string(installation.applicationPid),
                                "--staged",  installation.staged.string(),
                                "--install", installation.installFolder.string()};
  if (installation.relaunch) {
    args.emplace_back("--relaunch");
    args.push_back(installation.relaunch->string());
  }
  if (installation.failureNote) {
    args.emplace_back("--failure-note");
    args.push_back(installation.failureNote->string());
  }
  return args;
}

UpdateInstallation UpdateInstaller::parse(const std::vector<std::string>& arguments) {
  UpdateInstallation installation;
  // Options come in key-value pairs, and a repeated key overwrites the earlier value.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    // A trailing key with no value is refused rather than read past the end.
    if (i + 1 >= arguments.size())
      throw std::invalid_argument(concat(arguments[i], " needs a value"));
    const std::string& key = arguments[i];
    const std::string& value = arguments[i + 1];
    if (key == "--pid") {
      std::size_t used = 0;
      // stol throws on text with no leading number. `used` catches trailing text: "12x" stops at 2
      // of 3 characters and is refused.
      long pid = std::stol(value, &used);
      if (used != value.size() || pid <= 0) throw std::invalid_argument("--pid is not a process");
      installation.applicationPid = static_cast<pid_t>(pid);
    } else if (key == "--staged") {
      installation.staged = value;
    } else if (key == "--install") {
      installation.installFolder = value;
    } else if (key == "--relaunch") {
      fs::path relative(value);
      bool climbs = false;
      // Any ".." part is refused, even one that would come back inside, such as "bin/../x".
      for (const fs::path& part : relative) climbs = climbs || part == "..";
      if (relative.empty() || relative.is_absolute() || climbs) {
        throw std::invalid_argument("--relaunch must name a file inside the install folder");
      }
      installation.relaunch = relative;
    } else if (key == "--failure-note") {
      if (!fs::path(value).is_absolute()) {
        throw std::invalid_argument("--failure-note must be an absolute path");
      }
      installation.failureNote = value;
    } else {
      throw std::invalid_argument(concat("unknown option ", key));
    }
  }
  // No --pid leaves the pid at 0, so install does not wait. Both folders, however, must be given
  // and absolute.
  if (installation.staged.empty() || installation.installFolder.empty() ||
      !installation.staged.is_absolute() || !installation.installFolder.is_absolute()) {
    throw std::invalid_argument("--staged and --install must be absolute paths");
  }
  return installation;
}

void UpdateInstaller::launchDetached(const fs::path& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  // The pointers point into argvText, which is not resized afterwards and outlives the spawn.
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  // posix_spawn returns its error number instead of setting errno.
  const int error =
      posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) fail("\"", program.string(), "\" cannot be started: ", std::strerror(error));
  // Reap it whenever it ends so it never lingers as a zombie of ours.
  std::thread([child] {
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is still reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace varnel
