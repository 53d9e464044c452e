#include "Varnel/Model/MountPlaces.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/MountNames.h"

namespace varnel {
namespace {

std::filesystem::path currentHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  throw PosixError(ENOENT, "no home folder");
}

// The mode of a folder the host depends on; a failure keeps its errno when
// that is a POSIX code.
void setMode(const std::filesystem::path& folder, mode_t mode) {
  if (::chmod(folder.c_str(), mode) != 0) {
    const int code = errno;
    throw PosixError(code > 0 && code < 4096 ? code : EACCES, "chmod " + folder.string());
  }
}

// False when something is mounted on `folder` (or it cannot be looked at,
// as a mount whose daemon died).
bool onSameDevice(const std::filesystem::path& folder, const std::filesystem::path& parent) {
  struct stat inner {};
  struct stat outer {};
  return ::lstat(folder.c_str(), &inner) == 0 && ::stat(parent.c_str(), &outer) == 0 &&
         inner.st_dev == outer.st_dev;
}

}  // namespace

MountPlaces::MountPlaces(std::filesystem::path home, std::string rootName,
                         std::filesystem::path descriptorDirectory)
    : home_(std::move(home)),
      rootName_(std::move(rootName)),
      descriptorDirectory_(std::move(descriptorDirectory)) {}

MountPlaces MountPlaces::forCurrentUser() {
  std::filesystem::path home = currentHome();
  std::filesystem::path data = dataHome().value_or(home / ".local" / "share");
  return MountPlaces(home, mountRootName(), data / applicationSupportName() / "drives");
}

std::filesystem::path MountPlaces::mountRoot() const {
  // Never a folder relative to wherever the process happens to run.
  if (!home_.is_absolute()) throw PosixError(ENOENT, "no home folder");
  std::filesystem::path root = mountRootLocation();
  makeDirectories(root, 0755);
  setMode(root, 0700);
  return root;
}

std::string mountDescriptorText(const Drive& drive, const std::string& folderName,
                                MountDescriptor::Kind kind) {
  // Ordered, so the file reads in the order of its fields.
  nlohmann::ordered_json j;
  j["driveId"] = drive.id;
  j["organizationId"] = drive.organizationId;
  j["mountName"] = folderName;
  j["permission"] = toText(drive.permission);
  j["kind"] = toText(kind);
  return j.dump();
}

MountDescriptorPaths writeMountDescriptor(const MountPlaces& places, const Drive& drive,
                                          MountDescriptor::Kind kind,
                                          const std::map<std::string, std::string>& folderNames) {
  if (!isValidPrefixedIdentifier(drive.id, "drv")) throw StorageClientError::invalidResponse();
  const std::string folderName = validatedFolderName(volumeFolderName(drive, kind, folderNames));

  makeDirectories(places.descriptorDirectory(), 0755);
  const std::filesystem::path descriptorFile =
      places.descriptorDirectory() / descriptorFileName(drive.id, kind);
  writeFileAtomically(descriptorFile, mountDescriptorText(drive, folderName, kind), 0644);

  const std::filesystem::path root = places.mountRoot();
  const std::filesystem::path mountPoint = root / folderName;
  makeDirectories(mountPoint, 0500);
  // Read-only while nothing is mounted on it, as keepBareMountPointReadOnly
  // keeps it: the mount helper lets fusermount3, which wants write access,
  // have it for the mount alone.
  if (onSameDevice(mountPoint, root)) setMode(mountPoint, 0500);
  return {descriptorFile, mountPoint};
}

void keepBareMountPointReadOnly(const std::filesystem::path& mountPoint) {
  // Nothing mounted on it: not writable, so a file saved into the Drive's
  // folder while the Drive is off (or its daemon is being replaced) fails
  // instead of landing beneath the next mount. A folder with a volume on
  // it is left to that volume.
  if (onSameDevice(mountPoint, mountPoint.parent_path())) (void)::chmod(mountPoint.c_str(), 0500);
}

}  // namespace varnel
