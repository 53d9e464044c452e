#include "platform/fskit/OtherOpeners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace varnel {

namespace {

enum class Lease { taken, refused, unavailable };

// A lease's break is signalled to its holder, by default with SIGIO, which
// ends a process that does not handle it: SIGURG is ignored unless handled.
Lease takeLease(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Lease::unavailable;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return Lease::taken;
  return errno == EAGAIN || errno == EBUSY ? Lease::refused : Lease::unavailable;
}

void giveBack(int fd) { (void)::fcntl(fd, F_SETLEASE, F_UNLCK); }

// A lease being broken answers what it is to become: an open waits on it.
bool unbroken(int fd) { return ::fcntl(fd, F_GETLEASE) == F_WRLCK; }

// The mount and inode an open descriptor names, and whether it may write,
// from its /proc fdinfo: read without asking the file's file system, which
// may be a mount whose daemon no longer answers.
struct OpenFile {
  long long mountId = -1;
  unsigned long long inode = 0;
  bool writes = false;
};

std::optional<OpenFile> openFileAt(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  if (!in) return std::nullopt;
  OpenFile file;
  bool hasInode = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "flags:") {
      std::string octal;
      fields >> octal;
      file.writes = (std::strtoul(octal.c_str(), nullptr, 8) & O_ACCMODE) != O_RDONLY;
    } else if (key == "mnt_id:") {
      fields >> file.mountId;
    } else if (key == "ino:") {
      hasInode = static_cast<bool>(fields >> file.inode);
    }
  }
  if (!hasInode) return std::nullopt;
  return file;
}

// Whether a shared writable mapping of `process` maps the file.
bool mapsForWriting(const std::string& process, dev_t device, ino_t inode) {
  std::ifstream maps(process + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, deviceText;
    unsigned long long mappedInode = 0;
    if (!(fields >> range >> permissions >> offset >> deviceText >> mappedInode)) continue;
    if (mappedInode != inode || permissions.size() < 4 || permissions[1] != 'w' ||
        permissions[3] != 's') {
      continue;
    }
    const std::size_t colon = deviceText.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long major = std::strtoul(deviceText.substr(0, colon).c_str(), nullptr, 16);
    const unsigned long minor = std::strtoul(deviceText.substr(colon + 1).c_str(), nullptr, 16);
    if (makedev(major, minor) == device) return true;
  }
  return false;
}

// Whether another process may have the file open for writing, or mapped
// so: one whose descriptors this one may read does, or one whose
// descriptors it may not read (another user's) is there. Whatever cannot
// be read counts as a writer.
bool writerAmongProcesses(int fd) {
  struct stat status {};
  const std::optional<OpenFile> own = openFileAt("/proc/self/fdinfo/" + std::to_string(fd));
  if (::fstat(fd, &status) != 0 || !own) return true;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return true;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    const std::string process = "/proc/" + pid;
    DIR* descriptors = ::opendir((process + "/fdinfo").c_str());
    if (descriptors == nullptr) {
      // One that ended holds nothing; another user's may.
      if (errno == ENOENT) continue;
      found = true;
      break;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      const std::optional<OpenFile> other = openFileAt(process + "/fdinfo/" + descriptor->d_name);
      if (other && other->writes && other->inode == status.st_ino &&
          other->mountId == own->mountId) {
        found = true;
        break;
      }
    }
    ::closedir(descriptors);
    if (found || mapsForWriting(process, status.st_dev, status.st_ino)) {
      found = true;
      break;
    }
  }
  ::closedir(processes);
  return found;
}

}  // namespace

bool OtherOpeners::present(int fd) {
  switch (takeLease(fd)) {
    case Lease::taken: giveBack(fd); return false;
    case Lease::refused: return true;
    case Lease::unavailable: break;
  }
  return writerAmongProcesses(fd);
}

bool OtherOpeners::whileNone(int fd,
                             const std::function<void(const StillNone& stillNone)>& change) {
  switch (takeLease(fd)) {
    case Lease::taken: try { change([fd] { return unbroken(fd); });
      } catch (...) {
        giveBack(fd);
        throw;
      }
      giveBack(fd);
      return true;
    case Lease::refused: return false;
    case Lease::unavailable: break;
  }
  if (writerAmongProcesses(fd)) return false;
  change([fd] { return !writerAmongProcesses(fd); });
  return true;
}

}  // namespace varnel
