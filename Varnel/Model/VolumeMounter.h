#pragma once

// Mounting and unmounting one volume of a Drive: the descriptor and mount
// point (MountPlaces), the mount helper and fusermount3 (SystemTool). Holds
// no state of its own besides the places and the tool paths, so any thread
// may use it; it emits nothing and logs nothing, the model does both.
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Records/Drive.h"
#include "Shared/Records/MountDescriptor.h"
#include "Varnel/Model/MountPlaces.h"
#include "Varnel/Model/MountTools.h"

namespace varnel {

// True when a mount failure's full text is the helper's refusal of a folder
// that a volume is already mounted on: it holds both "Final mount step
// ended with error" and "File exists". (StorageAlert::mountFailure, which
// words that alert apart from other mount failures.)
bool mountHelperSaysAlreadyMounted(std::string_view errorText);

class VolumeMounter {
 public:
  VolumeMounter(MountPlaces places, MountTools tools);

  const MountPlaces& places() const { return places_; }
  const MountTools& tools() const { return tools_; }

  // Writes the descriptor and mount point of the Drive's volume of `kind`
  // on the calling thread, then runs the mount helper on a thread of its
  // own. The future holds the folder name (the mount point's last
  // component) or the first error: StorageClientError::invalidResponse()
  // and PosixError of the writing, the launch error, SystemToolError
  // with the helper's own words ("Final mount step ended with error" and
  // "File exists" for a folder a volume is already mounted on), or
  // SystemToolTimeout when the helper ran past the tools' mount time-out
  // (it is killed, and a mount of ours it left there detached). Descriptor and folder stay
  // after a failure. (The mounting in AppModel::connect and
  // AppModel::connectProxies; `folderNames` is
  // AppModel::mountFolderNames().)
  std::future<std::string> mountDetached(
      const Drive& drive, MountDescriptor::Kind kind,
      const std::map<std::string, std::string>& folderNames) const;

  // Unmounts the volume in the mount root's folder `mountName`: the mount
  // root is asked for (and narrowed) on the calling thread, fusermount3
  // runs on a thread of its own, for at most the tools' unmount time-out. The future holds the
  // mount root's PosixError or the tool's error unchanged; a name that is not one path component is
  // StorageClientError::invalidResponse(). (AppModel::unmount, awaited by disconnect,
  // disconnectProxies, disconnectMount, disconnectRevokedDrives and the sign-outs'
  // turnOffEveryVolume.)
  std::future<void> unmountDetached(const std::string& mountName) const;
  // The same with a lazy unmount, for a volume whose daemon is gone.
  // (AppModel::restartDeadVolumes.)
  std::future<void> unmountLazilyDetached(const std::string& mountName) const;
  // The same, waiting on the calling thread. (unmountAllForUpdate.)
  void unmount(const std::string& mountName) const;
  // fusermount3 -u on a mount point outside the mount root, waiting.
  // (AppModel::unmountStaleMounts, for each stale mount point.)
  void unmountMountPoint(const std::filesystem::path& mountPoint) const;

  // True when the mount root can be made and the topmost mount at its
  // folder `mountName` is ours and was mounted from a descriptor file named
  // `resourceName`. Reads the mount table; never asks a mounted file system.
  // (The check AppModel::isVolumeMounted makes.)
  bool isVolumeMounted(const std::string& mountName, const std::string& resourceName) const;

 private:
  using UnmountCommand = ToolCommand (*)(const MountTools&, const std::filesystem::path&);
  std::future<void> runUnmount(const std::string& mountName, UnmountCommand makeCommand) const;

  MountPlaces places_;
  MountTools tools_;
};

}  // namespace varnel
