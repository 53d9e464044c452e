#include "Varnel/Model/InstallLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Varnel/Model/StorageAlert.h"
#include "platform/updates/UpdateInstaller.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : real).string();
}

bool startsWithFolder(const std::string& path, std::string folder) {
  if (folder.empty()) return false;
  if (folder.back() != '/') folder += '/';
  return path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

bool InstallLocation::isInApplicationsFolder(const fs::path& executable,
                                             const fs::path& homeDirectory) {
  const std::string path = resolved(executable);
  for (const fs::path& folder : {fs::path("/usr"), fs::path("/opt"), homeDirectory / "Applications",
                                 homeDirectory / ".local"}) {
    if (startsWithFolder(path, resolved(folder))) return true;
  }
  return false;
}

bool InstallLocation::runsFromInstallLocation(const BundleInfo& info, const fs::path& executable,
                                              const fs::path& homeDirectory) {
  return info.flag("TWDevelopmentBuild").value_or(false) ||
         isInApplicationsFolder(executable, homeDirectory);
}

fs::path InstallLocation::moveDestination(const fs::path& homeDirectory) {
  return homeDirectory / "Applications" / "Varnel";
}

void InstallLocation::copyInstallFolder(const fs::path& source, const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  fs::create_directories(parent);
  const std::string name = destination.filename().string();
  const fs::path copy = parent / ("." + name + ".copying-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(copy, ignored);
  try {
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } catch (...) {
    fs::remove_all(copy, ignored);
    throw;
  }
  // One step swaps the finished copy with what was installed, so there is no
  // moment without a working program at the destination.
  if (fs::exists(fs::symlink_status(destination))) {
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
      const int error = errno;
      fs::remove_all(copy, ignored);
      throw PosixError(error, "cannot replace " + destination.string());
    }
    fs::remove_all(copy, ignored);  // now the old install
    return;
  }
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    fs::remove_all(copy, ignored);
    throw PosixError(error, "cannot move the copy to " + destination.string());
  }
}

std::string InstallLocation::relaunchScript(pid_t pid) {
  return "while /bin/kill -0 " + std::to_string(pid) +
         " 2>/dev/null; do /bin/sleep 0.2; done; exec \"$0/$1\"";
}

void InstallLocation::startRelaunch(pid_t pid, const fs::path& destination,
                                    const fs::path& program) {
  UpdateInstaller::launchDetached(
      "/bin/sh", {"-c", relaunchScript(pid), destination.string(), program.string()});
}

std::string InstallLocation::moveFailedTitle(const std::string& appDisplayName) {
  return "Couldn't move " + appDisplayName + " to Applications";
}

std::string InstallLocation::moveFailedDetail() {
  return "Copy it into ~/Applications with the file manager instead, then open it from there.";
}

std::optional<pid_t> InstallLocation::runningCopy(const fs::path& program) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(program, ec);
  if (ec) return std::nullopt;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    struct stat info {};
    if (pid == self || ::stat(it->path().c_str(), &info) != 0 || info.st_uid != user) continue;
    // Gone or not ours to look at: not a copy that counts.
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (!unreadable && exe == wanted) return pid;
  }
  return std::nullopt;
}

std::string InstallLocation::moveToApplications(const fs::path& source, const fs::path& destination,
                                                const fs::path& program, const Logger& logger,
                                                const StartCopy& startCopy) {
  try {
    copyInstallFolder(source, destination);
    if (startCopy) {
      startCopy(destination, program);
    } else {
      startRelaunch(::getpid(), destination, program);
    }
  } catch (...) {
    std::string text = StorageAlert::fullText(std::current_exception());
    if (text.empty()) text = "unknown error";  // an empty text means success to the caller
    logger.error("app_move_to_applications_failed", {LogField::priv("error", text)});
    return text;
  }
  logger.info("app_moved_to_applications", {LogField::priv("destination", destination.string())});
  return {};
}

}  // namespace varnel
