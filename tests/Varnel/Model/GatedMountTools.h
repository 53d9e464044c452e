#pragma once

// Stand-ins for the mount helper and fusermount3 that run the real tools
// unless the test says otherwise: a mount that fails with a line on
// standard error, a mount or an unmount that never ends (a mount also
// after the real helper made it). Each run of the
// helper is noted with its descriptor. The scripts live in a folder of the
// test's (under a MountedStandIn's home, whose clean-up then ends any of
// them still running); a stand-in that never ends is ended by the time-out
// the model gives its tools.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Varnel/Model/MountTools.h"

namespace varnel::mount_test {

class GatedMountTools {
 public:
  GatedMountTools(const std::filesystem::path& folder, const MountTools& real)
      : folder_(folder), real_(real) {
    std::filesystem::create_directories(folder_);
    const std::string f = folder_.string();
    write(folder_ / "mount-helper", "printf '%s\\n' \"$1\" >> '" + f +
                                        "/mount-runs'\n"
                                        "if [ -f '" +
                                        f +
                                        "/mount-fails' ]; then\n"
                                        "  pattern=$(cat '" +
                                        f +
                                        "/mount-fails')\n"
                                        "  case \"$1\" in *\"$pattern\"*) echo 'mount refused for "
                                        "the test' >&2; exit 5;; esac\n"
                                        "fi\n"
                                        "if [ -f '" +
                                        f +
                                        "/mount-hangs' ]; then while :; do sleep 1; done; fi\n"
                                        "if [ -f '" +
                                        f +
                                        "/mount-hangs-after' ]; then\n"
                                        "  '" +
                                        real_.mountHelper +
                                        "' \"$@\"\n"
                                        "  while :; do sleep 1; done\n"
                                        "fi\n"
                                        "exec '" +
                                        real_.mountHelper + "' \"$@\"\n");
    write(folder_ / "unmount-tool", "if [ -f '" + f +
                                        "/unmount-hangs' ]; then while :; do sleep 1; done; fi\n"
                                        "exec '" +
                                        real_.unmountTool + "' \"$@\"\n");
  }

  // The model's tools, with these time-outs.
  MountTools tools(std::chrono::milliseconds mountTimeout = MountTools::kMountTimeout,
                   std::chrono::milliseconds unmountTimeout = MountTools::kUnmountTimeout) const {
    return MountTools{(folder_ / "mount-helper").string(), (folder_ / "unmount-tool").string(),
                      mountTimeout, unmountTimeout};
  }

  // Mounts whose descriptor path holds `pattern` fail ("": every mount).
  void failMounts(const std::string& pattern = "") { flag("mount-fails", pattern); }
  void hangMounts() { flag("mount-hangs", ""); }
  // The real helper mounts, then the stand-in never ends.
  void hangAfterMounting() { flag("mount-hangs-after", ""); }
  void hangUnmounts() { flag("unmount-hangs", ""); }
  // Every tool runs the real one again.
  void passAll() {
    for (const char* name : {"mount-fails", "mount-hangs", "mount-hangs-after", "unmount-hangs"}) {
      std::filesystem::remove(folder_ / name);
    }
  }

  // The descriptor of each run of the helper so far, in order.
  std::vector<std::string> mountRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(folder_ / "mount-runs");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

 private:
  static void write(const std::filesystem::path& script, const std::string& body) {
    writeFileAtomically(script.string(), "#!/bin/sh\n" + body, 0755);
  }
  void flag(const char* name, const std::string& content) const {
    writeFileAtomically((folder_ / name).string(), content, 0644);
  }

  std::filesystem::path folder_;
  MountTools real_;
};

}  // namespace varnel::mount_test
