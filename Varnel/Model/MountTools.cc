/*
 * Builds the commands the host runs to mount and unmount volumes. forCurrentProcess picks the
 * helper and fusermount3 paths once, and each command function pairs a tool with its argument
 * vector and that tool's time-out from MountTools.
 */
#include "Varnel/Model/MountTools.h"

#include "Shared/Support/BundleInfo.h"
#include "Varnel/Model/ExecutableSearch.h"

namespace varnel {
namespace {

std::filesystem::path runningExecutableFolder() {
  std::error_code error;
  // If the link cannot be read, the folder is empty, and the helper path becomes the bare relative
  // name "mount.twstorage".
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

MountTools MountTools::forCurrentProcess() {
  MountTools tools;
  const std::optional<std::string> configured = BundleInfo::main().text("TWMountHelperPath");
  // A configured path is used only when it starts with "/". A relative value falls back to the
  // executable's folder.
  tools.mountHelper = configured && configured->starts_with('/')
                          ? *configured
                          : (runningExecutableFolder() / "mount.twstorage").string();
  tools.unmountTool = findExecutable("fusermount3").value_or("/usr/bin/fusermount3").string();
  return tools;
}

ToolCommand mountCommand(const MountTools& tools, const MountDescriptorPaths& paths) {
  return {tools.mountHelper,
          {paths.descriptorFile.string(), paths.mountPoint.string()},
          tools.mountTimeout};
}

ToolCommand unmountCommand(const MountTools& tools, const std::filesystem::path& mountPoint) {
  return {tools.unmountTool, {"-u", mountPoint.string()}, tools.unmountTimeout};
}

ToolCommand lazyUnmountCommand(const MountTools& tools, const std::filesystem::path& mountPoint) {
  // "-z" detaches the mount even while the folder is still in use.
  return {tools.unmountTool, {"-u", "-z", mountPoint.string()}, tools.unmountTimeout};
}

}  // namespace varnel
