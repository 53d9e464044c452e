/*
 * Decides whether a program runs from an installed folder, and moves its manifest-listed folder to
 * a destination such as ~/Applications/Varnel. moveToApplications asks moveRefusal for a reason to
 * stop. It then has copyInstallFolder build a hidden sibling copy and swap it into place. Finally
 * it starts the copy through the caller's startCopy, or through a shell script that waits for this
 * process to exit. Failures come back as a logged StorageAlert. runningCopy finds another process
 * of this user that runs a given program.
 */
#include "Varnel/Model/InstallLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Concat.h"
#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Varnel/Model/StorageAlert.h"
#include "platform/updates/ApplicationFolder.h"
#include "platform/updates/UpdateError.h"
#include "platform/updates/UpdateInstaller.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Resolves symlinks in the existing part of the path, so that prefix tests compare real locations.
// If that fails, only "." and ".." are folded.
std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : real).string();
}

// The added slash makes "/usr" match "/usr/bin/x" but not "/usrx/y". A path equal to the folder
// itself does not count as inside it.
bool startsWithFolder(const std::string& path, std::string folder) {
  if (folder.empty()) return false;
  if (folder.back() != '/') folder += '/';
  return path.compare(0, folder.size(), folder) == 0;
}

// Copies one file with its permission bits. Opened without following a link
// and without waiting on a pipe: anything but a regular file stops the copy.
void copyRegularFile(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the opened
  // descriptor, so the file that is read is the one that was checked.
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) throw PosixError(errno, "cannot open " + from.string());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) throw PosixError(errno, "cannot read " + from.string());
  if (!S_ISREG(info.st_mode)) throw PosixError(EINVAL, from.string() + " is not a regular file");
  // O_EXCL refuses any existing entry at the target, a link included. Mode 0600 keeps the file
  // private until its own bits are set.
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) throw PosixError(errno, "cannot create " + to.string());
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw PosixError(errno, "cannot read " + from.string());
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw PosixError(errno, "cannot write " + to.string());
      done += put;
    }
  }
  // Applies the source's permission bits without setuid and setgid, so 04755 becomes 0755. A
  // failing close also counts as a failed copy.
  if (::fchmod(out.get(), info.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) != 0 ||
      out.close() != 0) {
    throw PosixError(errno, "cannot finish " + to.string());
  }
}

}  // namespace

bool InstallLocation::isInApplicationsFolder(const fs::path& executable,
                                             const fs::path& homeDirectory) {
  // Resolves both the program and each candidate folder, so a link into /opt counts as /opt. Being
  // below one is not enough: the program's own folder must also open as an ApplicationFolder that
  // lists its file name. For example, /opt/varnel/varnel needs /opt/varnel's manifest to list
  // "varnel".
  const std::string path = resolved(executable);
  bool below = false;
  for (const fs::path& folder : {fs::path("/usr"), fs::path("/opt"), homeDirectory / "Applications",
                                 homeDirectory / ".local"}) {
    below = below || startsWithFolder(path, resolved(folder));
  }
  if (!below) return false;
  try {
    return ApplicationFolder::open(fs::path(path).parent_path())
        .lists(fs::path(path).filename().string());
  } catch (const UpdateError&) {
    return false;
  }
}

bool InstallLocation::runsFromInstallLocation(const BundleInfo& info, const fs::path& executable,
                                              const fs::path& homeDirectory) {
  return info.flag("TWDevelopmentBuild").value_or(false) ||
         isInApplicationsFolder(executable, homeDirectory);
}

fs::path InstallLocation::moveDestination(const fs::path& homeDirectory) {
  return homeDirectory / "Applications" / "Varnel";
}

std::optional<std::string> InstallLocation::moveRefusal(const fs::path& source,
                                                        const fs::path& destination,
                                                        const fs::path& program) {
  // Runs the checks in order and returns the first reason found; nullopt lets the move go ahead.
  // program is a name inside the source folder, matched against its manifest.
  const std::string from = resolved(source);
  const std::string to = resolved(destination);
  std::optional<ApplicationFolder> folder;
  try {
    folder = ApplicationFolder::open(from);
  } catch (const UpdateError&) {
    return concat("Varnel runs from ", from, ", which isn't a Varnel folder: it has no ",
                  ApplicationFolder::kManifestName,
                  " listing Varnel's files, so nothing was copied. Unpack Varnel into a folder "
                  "of its own and open it from there.");
  }
  if (!folder->lists(program.string())) {
    return concat(program.string(), " in ", from, " isn't one of the files its ",
                  ApplicationFolder::kManifestName, " lists, so nothing was copied.");
  }
  if (to == from || startsWithFolder(to, from)) {
    return concat("Varnel runs from ", from, ", which holds ", to,
                  ": it won't copy a folder into itself, so nothing was copied.");
  }
  // Example: running from /home/u/Applications/Varnel/build with the destination
  // /home/u/Applications/Varnel. The swap would remove the folder being copied from.
  if (startsWithFolder(from, to)) {
    return concat("Varnel runs from inside ", to,
                  ", the folder the move would replace, so nothing was copied.");
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link at the destination, even a broken one, counts
  // as existing.
  if (!fs::exists(fs::symlink_status(destination, ec))) return std::nullopt;
  try {
    // Every name the manifest lists must be a plain file: a folder or link
    // of the user's under such a name would be deleted with the old copy.
    const std::vector<std::string> others = ApplicationFolder::open(destination).foreignEntries();
    if (others.empty()) return std::nullopt;
    std::string names;
    for (const std::string& name : others) names += (names.empty() ? "" : ", ") + name;
    return concat(destination.string(), " holds files that aren't Varnel's (", names,
                  "), so nothing was replaced. Move them elsewhere and try again.");
  } catch (const UpdateError&) {
    return concat(destination.string(),
                  " already exists and isn't a Varnel folder, so nothing was replaced. Move it "
                  "elsewhere and try again.");
  }
}

void InstallLocation::copyInstallFolder(const fs::path& source, const fs::path& destination,
                                        const fs::path& program) {
  // Checks the refusal again here, so a direct caller cannot skip it; a refusal becomes an
  // installationFailed UpdateError.
  if (std::optional<std::string> refusal = moveRefusal(source, destination, program)) {
    throw UpdateError(UpdateError::installationFailed, *refusal);
  }
  const ApplicationFolder folder = ApplicationFolder::open(resolved(source));
  const fs::path parent = destination.parent_path();
  fs::create_directories(parent);
  const std::string name = destination.filename().string();
  // Builds the copy in the destination's own parent, so the final rename stays within one folder.
  // The pid in its name keeps concurrent processes apart, and a leftover with the same name is
  // removed first.
  const fs::path copy = parent / ("." + name + ".copying-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(copy, ignored);
  try {
    fs::create_directory(copy);
    copyRegularFile(folder.path() / ApplicationFolder::kManifestName,
                    copy / ApplicationFolder::kManifestName);
    for (const std::string& file : folder.files())
      copyRegularFile(folder.path() / file, copy / file);
  } catch (...) {
    fs::remove_all(copy, ignored);
    throw;
  }
  // One step swaps the finished copy with what was installed, so there is no
  // moment without a working program at the destination.
  if (fs::exists(fs::symlink_status(destination))) {
    // RENAME_EXCHANGE swaps the two names in one step. Afterwards the copy path holds the previous
    // install, which the next line deletes.
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
      const int error = errno;
      fs::remove_all(copy, ignored);
      throw PosixError(error, "cannot replace " + destination.string());
    }
    fs::remove_all(copy, ignored);  // now the old install
    return;
  }
  // RENAME_NOREPLACE fails rather than overwrite anything that appeared at the destination since
  // the existence test.
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    fs::remove_all(copy, ignored);
    throw PosixError(error, "cannot move the copy to " + destination.string());
  }
}

std::string InstallLocation::relaunchScript(pid_t pid) {
  // The paths come in as $0 and $1 rather than being written into the script, so spaces or quotes
  // in them cannot change it. For pid 4242 the loop polls "kill -0 4242" every 0.2 s. Once that
  // process is gone, it execs destination/program.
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
    // Takes the owner of /proc/<pid> as the process's user, and skips this process and other
    // users' processes. The first match found is returned.
    if (pid == self || ::stat(it->path().c_str(), &info) != 0 || info.st_uid != user) continue;
    // Gone or not ours to look at: not a copy that counts.
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    // /proc's exe link holds the executable's resolved path, so a program started through a link
    // still matches the canonical wanted path.
    if (!unreadable && exe == wanted) return pid;
  }
  return std::nullopt;
}

std::optional<StorageAlert> InstallLocation::moveToApplications(
    const fs::path& source, const fs::path& destination, const fs::path& program,
    const std::string& appDisplayName, const Logger& logger, const StartCopy& startCopy) {
  if (std::optional<std::string> refusal = moveRefusal(source, destination, program)) {
    logger.error("app_move_to_applications_failed", {LogField::priv("error", *refusal)});
    return StorageAlert{moveFailedTitle(appDisplayName), *refusal, std::nullopt, std::nullopt};
  }
  try {
    copyInstallFolder(source, destination, program);
    // When startCopy is given, it starts the new copy in place of the relaunch script that waits
    // for this process to exit.
    if (startCopy) {
      startCopy(destination, program);
    } else {
      startRelaunch(::getpid(), destination, program);
    }
  } catch (...) {
    // Copy and launch failures both end here. The alert gets moveFailedDetail's advice and the
    // error's full text, or "unknown error" when that text is empty.
    std::string text = StorageAlert::fullText(std::current_exception());
    if (text.empty()) text = "unknown error";
    logger.error("app_move_to_applications_failed", {LogField::priv("error", text)});
    return StorageAlert{moveFailedTitle(appDisplayName), moveFailedDetail(), text, std::nullopt};
  }
  logger.info("app_moved_to_applications", {LogField::priv("destination", destination.string())});
  return std::nullopt;
}

}  // namespace varnel
