#pragma once

// Whether this computer can mount Drives: there is no registry of file-system
// extensions to ask, so the extension counts as registered when its mount
// helper is there to run, the FUSE device can be used and fusermount3 can be
// found. Other installed copies are other executables named like the helper
// on the PATH: one of them may be the helper that runs instead of ours.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

struct ExtensionCheckInputs {
  std::filesystem::path mountHelper;  // MountTools::mountHelper
  std::filesystem::path fuseDevice = "/dev/fuse";
  std::string pathVariable;  // the PATH to search
};

struct ExtensionRegistration {
  bool helperExecutable = false;  // a regular file this user may execute
  bool fuseDeviceUsable = false;  // opens for reading and writing
  bool unmountToolFound = false;  // fusermount3 on the PATH
  // Empty when registered, as nothing then needs the user's attention.
  std::vector<std::filesystem::path> otherInstalledCopies;

  bool registered() const { return helperExecutable && fuseDeviceUsable && unmountToolFound; }
  bool operator==(const ExtensionRegistration&) const = default;
};

// Runs the three checks and looks for other copies. Touches nothing; the
// FUSE device is opened and closed at once. (AppModel::fetchInstalledExtensions,
// off the main thread, which then publishes registered() as
// AppModel::extensionRegistered and the copies as
// AppModel::otherInstalledCopies.)
ExtensionRegistration checkExtensionRegistration(const ExtensionCheckInputs& inputs);

// The same for this process: the helper of MountTools::forCurrentProcess(),
// /dev/fuse and $PATH.
ExtensionRegistration checkExtensionRegistration();

// "Another copy of <app> is installed at <paths joined with ", ">, and
// System Settings may be switching that one instead. Move it to the Trash,
// then try again." (AppModel::otherCopiesMessage.)
std::string otherCopiesMessage(std::string_view appDisplayName,
                               const std::vector<std::filesystem::path>& copies);

}  // namespace varnel
