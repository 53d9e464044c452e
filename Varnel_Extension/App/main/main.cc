// The extension process, run by mount(8) as "mount.<short name>" (or by hand):
//   mount.twstorage <descriptor.twdrive> <mount point> [-o option,...] [-f]
// It mounts the Drive the descriptor names and serves it until unmounted
// ("fusermount3 -u <mount point>").
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/LogDestination.h"
#include "Shared/Base/Logger.h"
#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/App/TarnWorksStorageExtension.h"
#include "Varnel_Extension/Volume/VolumeSettingsProviders.h"
#include "platform/fskit/MountHelper.h"

int main(int argc, char** argv) {
  using namespace varnel;
  Logger::setSubsystem(logSubsystem());
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  std::optional<MountHelperOptions> options = parseMountHelperArguments(args, error);
  if (!options) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  options->session.subtype = fileSystemShortName();
  // The host tells its volumes apart in the mount table by this source: the
  // last component is the descriptor's file name.
  std::error_code ignored;
  const std::filesystem::path resource = std::filesystem::absolute(options->resourcePath, ignored);
  options->session.fsName = resource.empty() ? options->resourcePath : resource.string();
  // A file saved into the folder in the instant of the mount, whose name
  // the Drive already holds, is kept as the user's conflicted copy.
  options->conflictedName = [](const std::string& name, const std::vector<std::string>& siblings) {
    return conflictedCopyNameAmong(name, conflictCopyOwner(), siblings);
  };
  const bool detached = !options->foreground;
  // Everything that may start threads, open SQLite or make curl handles
  // happens in the factory, which runs in the serving process after the fork.
  return runMountHelper(*options, [detached]() -> std::unique_ptr<FSUnaryFileSystem> {
    // Detached, the daemon's standard error goes nowhere: its log goes to
    // the journal or a file of the user's instead.
    if (detached) Logger::setDestination(LogDestination::forDaemon(logSubsystem(), "extension"));
    // The replica holds every file name of the Drive, the staging folder its
    // unsent content: what the daemon makes is the user's alone, and so is
    // a container that was made open to others.
    ::umask(077);
    makeAppGroupContainerPrivate(appGroupContainerURL());
    if (std::optional<std::string> shortfall = VolumeServices::productionShortfall()) {
      throw PosixError(ENOSYS, *shortfall);
    }
    TarnWorksStorageExtension extension;
    return extension.fileSystem();
  });
}
