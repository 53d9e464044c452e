// A mount helper over MemoryFileSystem, run by the tests as mount(8) would:
//   varnel_fskit_test_helper <resource> <mount point> <pid file> <log file>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fskit/MountHelper.h"
#include "tests/platform/fskit/MemoryFileSystem.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <resource> <mount point> <pid file> <log file>\n", argv[0]);
    return 2;
  }
  std::string error;
  auto options = varnel::parseMountHelperArguments({argv[1], argv[2], "-o", "rw,nosuid"}, error);
  if (!options) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  options->pidFile = argv[3];
  options->logFile = argv[4];
  options->session.subtype = "varneltest";
  return varnel::runMountHelper(
      *options, [] { return std::make_unique<varnel::testing::MemoryFileSystem>(); });
}
