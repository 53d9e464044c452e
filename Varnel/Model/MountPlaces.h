#pragma once

// Where the host puts what a mount needs: the mount root in the user's home
// folder (one folder per mounted volume directly inside it) and the folder
// of mount descriptors. A plain value; the mount root is created only by
// mountRoot().
#include <filesystem>
#include <map>
#include <string>

#include "Shared/Records/Drive.h"
#include "Shared/Records/MountDescriptor.h"

namespace varnel {

class MountPlaces {
 public:
  MountPlaces(std::filesystem::path home, std::string rootName,
              std::filesystem::path descriptorDirectory);

  // $HOME (or the password database's home), mountRootName(), and the
  // "drives" folder of the application support folder
  // ($XDG_DATA_HOME/<applicationSupportName()>). Throws PosixError(ENOENT)
  // when there is no home folder. (AppModel's construction, for
  // AppModel::descriptorDirectory and the mount root.)
  static MountPlaces forCurrentUser();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& descriptorDirectory() const { return descriptorDirectory_; }

  // The home folder and the root's name; nothing is created or checked.
  std::filesystem::path mountRootLocation() const { return home_ / rootName_; }
  // The mount root after making sure it exists, its mode set to 0700 on
  // every call so widened permissions are narrowed again by the next mount,
  // unmount or check. Throws PosixError: the creation's error unchanged;
  // for the mode, the errno of chmod (EACCES when it is no POSIX code).
  // (AppModel::mountRoot.)
  std::filesystem::path mountRoot() const;
  // "~/" and the root's name: what the views show. Nothing is created.
  // (AppModel::mountRootDisplayPath.)
  std::string mountRootDisplayPath() const { return "~/" + rootName_; }

 private:
  std::filesystem::path home_;
  std::string rootName_;
  std::filesystem::path descriptorDirectory_;
};

// The two files a mount needs, as writeMountDescriptor returns them.
struct MountDescriptorPaths {
  std::filesystem::path descriptorFile;
  std::filesystem::path mountPoint;
};

// Writes the descriptor of a Drive's volume of `kind` and makes its mount
// point, in this order, stopping at the first failure (what earlier steps
// made stays): refuses an `id` that is no "drv" identifier and an unusable
// folder name (StorageClientError::invalidResponse()); creates the
// descriptor folder; replaces the descriptor file atomically with
// {"driveId","organizationId","mountName","permission","kind"} in that
// order; asks for the mount root; makes the mount point (an existing folder
// is reused) with mode 0500 while nothing is mounted on it (so nothing can
// be saved beneath a mount; the mount helper makes it writable for the
// mount alone). Errors are PosixError. `folderNames` is
// AppModel::mountFolderNames(). (The first step of VolumeMounter::mountDetached.)
MountDescriptorPaths writeMountDescriptor(const MountPlaces& places, const Drive& drive,
                                          MountDescriptor::Kind kind,
                                          const std::map<std::string, std::string>& folderNames);

// Sets a mount point that nothing is mounted on back to 0500, as
// writeMountDescriptor makes it: a helper that failed, or was stopped,
// while the folder was writable for its mount must not leave it so. A
// folder with a volume on it, or one that cannot be looked at, is left as
// it is. Never throws. (VolumeMounter::mountDetached, after a failure.)
void keepBareMountPointReadOnly(const std::filesystem::path& mountPoint);

// The descriptor file's text for those values, compact, keys in the order
// above, "kind" always present.
std::string mountDescriptorText(const Drive& drive, const std::string& folderName,
                                MountDescriptor::Kind kind);

}  // namespace varnel
