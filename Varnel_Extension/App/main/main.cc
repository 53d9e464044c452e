// The extension process, run by mount(8) as "mount.<short name>" (or by hand):
//   mount.twstorage <descriptor.twdrive> <mount point> [-o option,...] [-f]
// It mounts the Drive the descriptor names and serves it until unmounted
// ("fusermount3 -u <mount point>").
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Shared/Support/Configuration.h"
#include "Shared/Support/Error.h"
#include "Varnel_Extension/App/TarnWorksStorageExtension.h"
#include "platform/fskit/MountHelper.h"

int main(int argc, char** argv) {
  using namespace varnel;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  std::optional<MountHelperOptions> options = parseMountHelperArguments(args, error);
  if (!options) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  options->session.subtype = fileSystemShortName();
  // Everything that may start threads, open SQLite or make curl handles
  // happens in the factory, which runs in the serving process after the fork.
  return runMountHelper(*options, []() -> std::unique_ptr<FSUnaryFileSystem> {
    if (std::optional<std::string> shortfall = VolumeServices::productionShortfall()) {
      throw PosixError(ENOSYS, *shortfall);
    }
    TarnWorksStorageExtension extension;
    return extension.fileSystem();
  });
}
