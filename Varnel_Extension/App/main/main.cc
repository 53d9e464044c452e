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
#include "Varnel_Extension/Volume/VolumeChecks.h"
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
  // A file found beneath the Drive's folder, whose name the Drive already
  // holds, is kept as the user's conflicted copy; one of a name the Drive
  // would not keep is refused before the Drive starts.
  options->conflictedName = [](const std::string& name, const std::vector<std::string>& siblings) {
    return conflictedCopyNameAmong(name, conflictCopyOwner(), siblings);
  };
  options->refusedName = newItemNameRefusal;
  const bool detached = !options->foreground;
  // Detached, the helper's standard error carries its one line and the
  // daemon's goes nowhere: their log goes to the journal or a file of the
  // user's instead.
  const auto detachLog = [] {
    Logger::setDestination(LogDestination::forDaemon(logSubsystem(), "extension"));
  };
  if (detached) options->detachLog = detachLog;
  // Everything that may start threads, open SQLite or make curl handles
  // happens in the factory, which runs in the serving process after the fork.
  return runMountHelper(*options, [detached, detachLog]() -> std::unique_ptr<FSUnaryFileSystem> {
    if (detached) detachLog();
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
