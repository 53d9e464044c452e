/*
 * Provides two LogDestination implementations and the factory that picks between them for a
 * daemon. JournalDestination builds one datagram of native-protocol fields per line and sends it
 * to the journal's socket, ignoring failure. RotatingFileDestination appends the stamped line
 * under a mutex and renames the file aside when the next line would pass the size limit. forDaemon
 * prefers the journal when its socket exists, else a file in the state home.
 */
#include "Shared/Base/LogDestination.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/Mutex.h"

namespace varnel {

namespace {

// The journal's datagrams are limited in size; log lines are short, and a
// longer one is cut rather than lost.
constexpr std::size_t kMaxJournalMessage = 32 * 1024;

int journalPriority(LogLevel level) {
  // Syslog priority numbers, as the journal's PRIORITY field takes them.
  switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
  }
  return 6;
}

// One field of the native protocol. A value with a newline takes the binary
// form: the name, a newline, its length as 64-bit little endian, the value.
void appendField(std::string& datagram, const char* name, const std::string& value) {
  datagram += name;
  if (value.find('\n') == std::string::npos) {
    datagram += '=';
    datagram += value;
  } else {
    datagram += '\n';
    std::uint64_t length = value.size();
    // E.g. the 3-byte value "a\nb" gets the bytes 03 00 00 00 00 00 00 00 before it.
    for (int i = 0; i < 8; ++i) datagram += static_cast<char>((length >> (8 * i)) & 0xff);
    datagram += value;
  }
  datagram += '\n';
}

class JournalDestination final : public LogDestination {
 public:
  JournalDestination(const std::filesystem::path& socketPath, std::string identifier)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), identifier_(std::move(identifier)) {
    address_.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // At most one byte short of sun_path, so the zeroed last byte of address_ always ends the
    // path.
    std::memcpy(address_.sun_path, path.data(),
                std::min(path.size(), sizeof address_.sun_path - 1));
  }

  void write(LogLevel level, const std::string& category, const std::string& message,
             const std::string&) override {
    // The socket call in the constructor may have failed; then every line is dropped here.
    if (fd_.get() < 0) return;
    std::string datagram;
    appendField(datagram, "PRIORITY", std::to_string(journalPriority(level)));
    appendField(datagram, "SYSLOG_IDENTIFIER", identifier_);
    appendField(datagram, "VARNEL_CATEGORY", category);
    // Only the message is cut to kMaxJournalMessage; the category prefix and the other fields come
    // on top.
    appendField(datagram, "MESSAGE", "<" + category + "> " + message.substr(0, kMaxJournalMessage));
    ssize_t ignored = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    (void)ignored;
  }

 private:
  FileDescriptor fd_;
  sockaddr_un address_{};
  std::string identifier_;
};

class RotatingFileDestination final : public LogDestination {
 public:
  RotatingFileDestination(std::filesystem::path path, std::uint64_t maxBytes)
      : path_(std::move(path)), maxBytes_(maxBytes) {
    const std::filesystem::path folder = path_.parent_path();
    makeDirectories(folder, 0700);
    // A folder made earlier by hand may be open to others.
    if (::chmod(folder.c_str(), 0700) != 0) throw PosixError(errno, "log folder");
    // open() is marked as needing mu_, so the lock is held even though no other thread can see the
    // object yet.
    MutexLock lock(mu_);
    open();
    if (fd_ < 0) throw PosixError(errno, "log file");
  }
  ~RotatingFileDestination() override {
    MutexLock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
  }

  void write(LogLevel, const std::string&, const std::string&,
             const std::string& stamped) override {
    MutexLock lock(mu_);
    // Rotation is judged before the write, so a line that would pass the limit starts the new file
    // instead of ending the old one.
    rotateIfDue(stamped.size());
    if (fd_ < 0) return;
    // O_APPEND and one write per line keep lines of threads and of other
    // processes whole.
    ssize_t ignored = ::write(fd_, stamped.data(), stamped.size());
    (void)ignored;
  }

 private:
  void open() REQUIRES(mu_) {
    // O_NOFOLLOW refuses a symbolic link at the path; fchmod then narrows a file that already
    // existed with a wider mode.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::fchmod(fd_, 0600);
  }

  // Another process sharing the file may have rotated it already: then the
  // path names a new file, and this process only follows it there.
  void rotateIfDue(std::size_t adding) REQUIRES(mu_) {
    struct stat own {};
    if (fd_ < 0 || ::fstat(fd_, &own) != 0) return;
    // At 4 MiB (4194304 bytes), a 300-byte line at size 4194000 still fits, and a following
    // 100-byte line triggers rotation.
    if (static_cast<std::uint64_t>(own.st_size) + adding <= maxBytes_) return;
    struct stat named {};
    // Same inode and device mean no other process has rotated yet, so this one renames, replacing
    // any previous ".1" file.
    const bool stillNamed = ::stat(path_.c_str(), &named) == 0 && named.st_ino == own.st_ino &&
                            named.st_dev == own.st_dev;
    if (stillNamed) {
      std::filesystem::path old = path_;
      old += ".1";
      ::rename(path_.c_str(), old.c_str());
    }
    ::close(fd_);
    open();
  }

  const std::filesystem::path path_;
  const std::uint64_t maxBytes_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace

std::shared_ptr<LogDestination> LogDestination::journal(const std::filesystem::path& socketPath,
                                                        std::string identifier) {
  return std::make_shared<JournalDestination>(socketPath, std::move(identifier));
}

std::shared_ptr<LogDestination> LogDestination::rotatingFile(std::filesystem::path path,
                                                             std::uint64_t maxBytes) {
  return std::make_shared<RotatingFileDestination>(std::move(path), maxBytes);
}

std::optional<std::filesystem::path> LogDestination::stateHome() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // Only absolute values count; an empty or relative variable falls through to the next choice.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state";
  return std::nullopt;
}

std::shared_ptr<LogDestination> LogDestination::forDaemon(
    const std::string& folder, const std::string& name,
    const std::filesystem::path& journalSocket) {
  struct stat st {};
  // Only a socket at the path selects the journal, with `name` as its identifier.
  if (::stat(journalSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    return journal(journalSocket, name);
  }
  std::optional<std::filesystem::path> home = stateHome();
  if (!home) return nullptr;
  try {
    return rotatingFile(*home / folder / (name + ".log"), kDaemonLogFileBytes);
  } catch (const PosixError&) {
    return nullptr;
  }
}

}  // namespace varnel
