// A mount helper over MemoryFileSystem, run by the tests as mount(8) would:
//   varnel_fskit_test_helper <resource> <mount point> <pid file> <log file>
// VARNEL_TEST_SAVE_BENEATH="<entry>;<entry>..." saves entries into the
// mount point at the moment it is writable for the mount, as a user's
// program could: "<name>=<contents>" a file, "<name>/" a folder, "<name>|"
// a FIFO, "<name>^" an empty file that nobody opened yet, as an open(O_CREAT)
// leaves it for a moment between making it and opening it (names relative
// to the mount point).
// VARNEL_TEST_SAVE_WHILE_REMOVING="<entry>;..." saves entries the first
// time the folder beneath the mount is writable for a removal, through a
// descriptor of it opened before the mount, as a program that has its
// working folder there could: the same entries, and "<name>+=<contents>"
// appends to a file, "<name><=<contents>" puts another file in its place.
// VARNEL_TEST_OPEN_LATE="<entry>;..." saves entries once, the first time an
// entry is left waiting or the folder is writable for a removal, whichever
// comes first: as the program that made a file (a "<name>^" entry) opens
// it and writes to it moments later.
// VARNEL_TEST_HOLD_WHEN_GONE="<file>" holds the daemon once it found its
// mount gone, before it ends the session: it makes "<file>.reached", then
// waits (a minute at most) until "<file>" exists.
// Names that are not UTF-8 are refused as the volume's, with EILSEQ.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Support/SyncPoint.h"
#include "Shared/Support/Text.h"
#include "platform/fskit/MountHelper.h"
#include "tests/platform/fskit/MemoryFileSystem.h"

namespace {

void writeFile(int folder, const std::string& name, const std::string& contents, int flags) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return;
  if (::write(fd, contents.data(), contents.size()) < 0) std::perror("write");
  ::close(fd);
}

void save(int folder, const std::string& entries) {
  std::istringstream list(entries);
  for (std::string entry; std::getline(list, entry, ';');) {
    if (!entry.empty() && entry.back() == '/') {
      entry.pop_back();
      ::mkdirat(folder, entry.c_str(), 0700);
      continue;
    }
    if (!entry.empty() && entry.back() == '|') {
      entry.pop_back();
      ::mkfifoat(folder, entry.c_str(), 0600);
      continue;
    }
    if (!entry.empty() && entry.back() == '^') {
      entry.pop_back();
      ::mknodat(folder, entry.c_str(), S_IFREG | 0600, 0);
      continue;
    }
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string contents = entry.substr(equals + 1);
    std::string name = entry.substr(0, equals);
    if (name.ends_with("+")) {
      name.pop_back();
      writeFile(folder, name, contents, O_APPEND);
    } else if (name.ends_with("<")) {
      name.pop_back();
      writeFile(folder, name + ".new", contents, O_TRUNC);
      ::renameat(folder, (name + ".new").c_str(), folder, name.c_str());
    } else {
      writeFile(folder, name, contents, O_TRUNC);
    }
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
  options->refusedName = [](const std::string& name, bool, bool) {
    return varnel::text::isValidUTF8(name) ? 0 : EILSEQ;
  };
  // The folder as a program that works in it holds it.
  const int folder = ::open(options->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (const char* entries = std::getenv("VARNEL_TEST_SAVE_BENEATH")) {
    varnel::SyncPoint::instance().setCallback(
        "BareMountPoint::WhileWritable",
        [folder, entries = std::string(entries)] { save(folder, entries); });
  }
  if (const char* entries = std::getenv("VARNEL_TEST_SAVE_WHILE_REMOVING")) {
    varnel::SyncPoint::instance().setCallback(
        "BareMountPoint::WhileRemoving", [folder, entries = std::string(entries)] {
          varnel::SyncPoint::instance().clearCallback("BareMountPoint::WhileRemoving");
          save(folder, entries);
        });
  }
  if (const char* entries = std::getenv("VARNEL_TEST_OPEN_LATE")) {
    static bool opened = false;
    const auto openLate = [folder, entries = std::string(entries)] {
      if (opened) return;
      opened = true;
      save(folder, entries);
    };
    varnel::SyncPoint::instance().setCallback("BringIn::Waiting", openLate);
    varnel::SyncPoint::instance().setCallback("BareMountPoint::WhileRemoving", openLate);
  }
  if (const char* file = std::getenv("VARNEL_TEST_HOLD_WHEN_GONE")) {
    varnel::SyncPoint::instance().setCallback("MountServer::MountGone", [file = std::string(file)] {
      std::ofstream(file + ".reached").close();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (::access(file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  return varnel::runMountHelper(
      *options, [] { return std::make_unique<varnel::testing::MemoryFileSystem>(); });
}
