// A mount helper over MemoryFileSystem, run by the tests as mount(8) would:
//   varnel_fskit_test_helper <resource> <mount point> <pid file> <log file>
// VARNEL_TEST_SAVE_BENEATH="<entry>;<entry>..." saves entries into the
// mount point at the moment it is writable for the mount, as a user's
// program could: "<name>=<contents>" a file, "<name>/" a folder, "<name>|"
// a FIFO (names relative to the mount point).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Support/SyncPoint.h"
#include "platform/fskit/MountHelper.h"
#include "tests/platform/fskit/MemoryFileSystem.h"

namespace {

void saveBeneath(const std::string& mountPoint, const std::string& entries) {
  std::istringstream list(entries);
  for (std::string entry; std::getline(list, entry, ';');) {
    if (!entry.empty() && entry.back() == '/') {
      ::mkdir((mountPoint + "/" + entry).c_str(), 0700);
      continue;
    }
    if (!entry.empty() && entry.back() == '|') {
      entry.pop_back();
      ::mkfifo((mountPoint + "/" + entry).c_str(), 0600);
      continue;
    }
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::ofstream(mountPoint + "/" + entry.substr(0, equals), std::ios::binary)
        << entry.substr(equals + 1);
  }
}

}  // namespace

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
  options->conflictedName = [](const std::string& name, const std::vector<std::string>& siblings) {
    return varnel::conflictedCopyNameAmong(name, std::nullopt, siblings);
  };
  if (const char* entries = std::getenv("VARNEL_TEST_SAVE_BENEATH")) {
    varnel::SyncPoint::instance().setCallback(
        "BareMountPoint::WhileWritable",
        [mountPoint = options->mountPoint, entries = std::string(entries)] {
          saveBeneath(mountPoint, entries);
        });
  }
  return varnel::runMountHelper(
      *options, [] { return std::make_unique<varnel::testing::MemoryFileSystem>(); });
}
