/*
 * Keeps one short failure reason in a file and hands it back once. write() cuts the text to kLimit
 * bytes on a UTF-8 character boundary before storing it. take() reads it back only from a regular
 * file owned by the effective user and then unlinks it.
 */
#include "platform/updates/UpdateFailureNote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Base/FileUtil.h"

namespace varnel {

bool UpdateFailureNote::write(const std::filesystem::path& note, const std::string& reason) {
  std::string text = reason;
  if (text.size() > kLimit) {
    const std::string more = "…";
    // The cut leaves room for the ellipsis's bytes, so the note stays within kLimit. Continuation
    // bytes (10xxxxxx) are then stepped back over.
    std::size_t end = kLimit - more.size();
    // Never half a character: back to the start of the one cut through.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end) + more;
  }
  try {
    makeDirectories(note.parent_path(), 0700);
    writeFileAtomically(note, text, 0600);
    return true;
  } catch (const PosixError&) {
    return false;
  }
}

std::optional<std::string> UpdateFailureNote::take(const std::filesystem::path& note) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
  FileDescriptor file(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  std::string text(kLimit, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  ::unlink(note.c_str());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace varnel
