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
// They are saved by a process of their own (forked from the helper, which
// holds that descriptor); the hook returns once they are saved, or once an
// open among them waits on a lease the helper holds (it is given back only
// after the hook).
// VARNEL_TEST_SAVE_WHILE_REMOVING_AT="<sync point>" saves them at another
// moment of the first removal instead: "EntryMover::AfterLease",
// "EntryMover::AfterComparison" or "EntryMover::BeforeRemoval".
// VARNEL_TEST_OPEN_LATE="<entry>;..." saves entries once, the first time an
// entry is left waiting or the folder is writable for a removal, whichever
// comes first: as the program that made a file (a "<name>^" entry) opens
// it and writes to it moments later.
// VARNEL_TEST_HOLD_WHEN_GONE="<file>" holds the daemon once it found its
// mount gone, before it ends the session: it makes "<file>.reached", then
// waits (a minute at most) until "<file>" exists.
// VARNEL_TEST_WAITS_LOG="<file>" appends a line to the file each time an
// entry is left waiting.
// Names that are not UTF-8 are refused as the volume's, with EILSEQ, and
// incoming names, as the Drive's, with EACCES.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Records/ConflictedCopyName.h"
#include "Shared/Support/IncomingNames.h"
#include "Shared/Support/SyncPoint.h"
#include "Shared/Support/Text.h"
#include "platform/fskit/MountHelper.h"
#include "tests/platform/fskit/MemoryFileSystem.h"

namespace {

// One entry to save, parsed beforehand: saving makes system calls only, so
// that a process forked from a threaded one can do it.
struct Entry {
  enum class Kind { folder, fifo, unopened, file, append, replacement } kind = Kind::file;
  std::string name;
  std::string contents;
  // Where a replacement is written before it is renamed over `name`.
  std::string staged;
};

std::vector<Entry> parse(const std::string& entries) {
  std::vector<Entry> parsed;
  std::istringstream list(entries);
  for (std::string text; std::getline(list, text, ';');) {
    Entry entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      entry.contents = text.substr(equals + 1);
      entry.name = text.substr(0, equals);
      if (entry.name.ends_with("+")) {
        entry.kind = Entry::Kind::append;
      } else if (entry.name.ends_with("<")) {
        entry.kind = Entry::Kind::replacement;
      }
      if (entry.kind != Entry::Kind::file) entry.name.pop_back();
      entry.staged = entry.name + ".new";
    } else if (!text.empty() && text.back() == '/') {
      entry.kind = Entry::Kind::folder;
    } else if (!text.empty() && text.back() == '|') {
      entry.kind = Entry::Kind::fifo;
    } else if (!text.empty() && text.back() == '^') {
      entry.kind = Entry::Kind::unopened;
    } else {
      continue;
    }
    if (equals == std::string::npos) entry.name = text.substr(0, text.size() - 1);
    parsed.push_back(std::move(entry));
  }
  return parsed;
}

void writeFile(int folder, const std::string& name, const std::string& contents, int flags) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return;
  // A save that failed shows in what the test finds.
  [[maybe_unused]] const ssize_t written = ::write(fd, contents.data(), contents.size());
  ::close(fd);
}

void save(int folder, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    const char* name = entry.name.c_str();
    switch (entry.kind) {
      case Entry::Kind::folder: ::mkdirat(folder, name, 0700); break;
      case Entry::Kind::fifo: ::mkfifoat(folder, name, 0600); break;
      case Entry::Kind::unopened: ::mknodat(folder, name, S_IFREG | 0600, 0); break;
      case Entry::Kind::file: writeFile(folder, entry.name, entry.contents, O_TRUNC); break;
      case Entry::Kind::append: writeFile(folder, entry.name, entry.contents, O_APPEND); break;
      case Entry::Kind::replacement:
        writeFile(folder, entry.staged, entry.contents, O_TRUNC);
        ::renameat(folder, entry.staged.c_str(), folder, name);
        break;
    }
  }
}

void save(int folder, const std::string& entries) { save(folder, parse(entries)); }

// The descriptors of this process that hold a write lease, none of which
// is being broken yet.
std::vector<int> leasedDescriptors() {
  std::vector<int> leased;
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return leased;
  while (const dirent* entry = ::readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(descriptors) && ::fcntl(fd, F_GETLEASE) == F_WRLCK) leased.push_back(fd);
  }
  ::closedir(descriptors);
  return leased;
}

// Saves `entries` from another process, as another program would (nothing
// it opens stays open in this one, nor in what this one forks later), and
// returns once they are saved or an open among them waits on one of this
// process's leases (its break is pending): that open completes only once
// the lease is given back.
void saveElsewhere(int folder, const std::string& entries) {
  const std::vector<Entry> parsed = parse(entries);
  const std::vector<int> leased = leasedDescriptors();
  const pid_t saver = ::fork();
  if (saver == 0) {
    save(folder, parsed);
    ::_exit(0);
  }
  if (saver < 0) return;
  const auto saved = [&] { return ::waitpid(saver, nullptr, WNOHANG) == saver; };
  const auto breaking = [&] {
    return std::any_of(leased.begin(), leased.end(),
                       [](int fd) { return ::fcntl(fd, F_GETLEASE) != F_WRLCK; });
  };
  // Bounded: a saver that neither ends nor waits on a lease fails its test,
  // not the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!saved() && !breaking() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    if (!varnel::text::isValidUTF8(name)) return EILSEQ;
    return varnel::IncomingNames::isIncoming(name) ? EACCES : 0;
  };
  // The folder as a program that works in it holds it.
  const int folder = ::open(options->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (const char* entries = std::getenv("VARNEL_TEST_SAVE_BENEATH")) {
    varnel::SyncPoint::instance().setCallback(
        "BareMountPoint::WhileWritable",
        [folder, entries = std::string(entries)] { save(folder, entries); });
  }
  if (const char* entries = std::getenv("VARNEL_TEST_SAVE_WHILE_REMOVING")) {
    const char* moment = std::getenv("VARNEL_TEST_SAVE_WHILE_REMOVING_AT");
    const std::string point = moment != nullptr ? moment : "BareMountPoint::WhileRemoving";
    varnel::SyncPoint::instance().setCallback(point,
                                              [folder, point, entries = std::string(entries)] {
                                                varnel::SyncPoint::instance().clearCallback(point);
                                                saveElsewhere(folder, entries);
                                              });
  }
  std::vector<std::function<void()>> whenWaiting;
  if (const char* entries = std::getenv("VARNEL_TEST_OPEN_LATE")) {
    static bool opened = false;
    const auto openLate = [folder, entries = std::string(entries)] {
      if (opened) return;
      opened = true;
      save(folder, entries);
    };
    whenWaiting.push_back(openLate);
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
  if (const char* log = std::getenv("VARNEL_TEST_WAITS_LOG")) {
    whenWaiting.push_back(
        [log = std::string(log)] { writeFile(AT_FDCWD, log, "waiting\n", O_APPEND); });
  }
  if (!whenWaiting.empty()) {
    varnel::SyncPoint::instance().setCallback("BringIn::Waiting", [whenWaiting] {
      for (const auto& hook : whenWaiting) hook();
    });
  }
  return varnel::runMountHelper(
      *options, [] { return std::make_unique<varnel::testing::MemoryFileSystem>(); });
}
