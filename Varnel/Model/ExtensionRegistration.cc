/*
 * Runs the three mount checks against the file system and a PATH string. Other helper copies are
 * searched for only when a check fails. The no-argument form fills in the inputs from this
 * process.
 */
#include "Varnel/Model/ExtensionRegistration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Shared/Base/FileDescriptor.h"
#include "Varnel/Model/ExecutableSearch.h"
#include "Varnel/Model/VolumeMounter.h"

namespace varnel {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to an executable regular file counts. An empty path is rejected
  // before any call is made.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool opensForReadingAndWriting(const std::filesystem::path& device) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal. fd closes the
  // descriptor when it goes out of scope, so only whether the open succeeded is kept.
  const FileDescriptor fd(::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  return fd.get() >= 0;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  // An error while comparing the two counts as different files, so a copy that cannot be checked
  // is still reported.
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

ExtensionRegistration checkExtensionRegistration(const ExtensionCheckInputs& inputs) {
  ExtensionRegistration result;
  result.helperExecutable = isExecutableFile(inputs.mountHelper);
  result.fuseDeviceUsable = opensForReadingAndWriting(inputs.fuseDevice);
  result.unmountToolFound = !executablesOnPath("fusermount3", inputs.pathVariable).empty();
  if (result.registered()) return result;
  for (const std::filesystem::path& copy :
       executablesOnPath(inputs.mountHelper.filename().string(), inputs.pathVariable)) {
    if (!sameFile(copy, inputs.mountHelper)) result.otherInstalledCopies.push_back(copy);
  }
  return result;
}

ExtensionRegistration checkExtensionRegistration() {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty string, so fusermount3 and other copies are then never found.
  // findExecutable would fall back to default folders instead.
  return checkExtensionRegistration(
      {MountTools::forCurrentProcess().mountHelper, "/dev/fuse", path != nullptr ? path : ""});
}

std::string otherCopiesMessage(std::string_view appDisplayName,
                               const std::vector<std::filesystem::path>& copies) {
  std::string text = "Another copy of " + std::string(appDisplayName) + " is installed at ";
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (i > 0) text += ", ";
    text += copies[i].string();
  }
  return text +
         ", and your system may be using that one instead. Move it to the Trash, then try "
         "again.";
}

}  // namespace varnel
