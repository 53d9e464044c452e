#include "platform/fskit/EntryMover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/SyncPoint.h"
#include "platform/fskit/EntryRemover.h"
#include "platform/fskit/OtherOpeners.h"

namespace varnel {

namespace {

// What tells a file that was copied from one that changed since: the same
// file (device and inode), of the same size, neither written nor changed.
struct Snapshot {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  mode_t mode = 0;

  mode_t permissions() const { return mode & 0777; }

  bool sameFile(const Snapshot& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same file, neither written to nor resized: all of it but the change
  // time, which a rename moves on too.
  bool sameContents(const Snapshot& other) const {
    return sameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
  bool operator==(const Snapshot& other) const {
    return sameContents(other) && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// open(O_CREAT) makes its file, then opens it: in between, the file is
// there, empty, with nobody to hold it open or refuse a lease. Copied and
// removed then, it would come in empty, and what its program writes next
// would go to a file no longer beneath. Only its age tells such a file from
// one a program made empty and left (the open follows within the same
// call), so an empty file changed moments ago waits for a later look.
constexpr std::int64_t kOpeningNanoseconds = 2'000'000'000;

bool mayYetBeOpened(const Snapshot& file) {
  if (file.size != 0) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t age =
      (static_cast<std::int64_t>(now.tv_sec) - file.changed.tv_sec) * 1'000'000'000 +
      (now.tv_nsec - file.changed.tv_nsec);
  // A clock set back meanwhile makes it look younger than it is, not wait on.
  return age > -kOpeningNanoseconds && age < kOpeningNanoseconds;
}

Snapshot snapshotOf(const struct stat& status) {
  return {status.st_dev,  status.st_ino,  status.st_size,
          status.st_mtim, status.st_ctim, status.st_mode};
}

std::optional<Snapshot> snapshotOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return snapshotOf(status);
}

// Whether the open `fd` is the file `snapshot` was taken of.
bool isFile(int fd, const Snapshot& snapshot) {
  const std::optional<Snapshot> now = snapshotOf(fd);
  return now && now->sameFile(snapshot);
}

std::optional<Snapshot> snapshotAt(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return snapshotOf(status);
}

// Opens an entry beneath to be read: never through a link, and never
// waiting on a named pipe that took a file's place.
int openSource(int folder, const std::string& name, int flags = 0) {
  return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags);
}

PosixError copyFailure(int code, const std::string& shownPath) {
  return PosixError(code, "cannot bring " + shownPath + " into the volume");
}

void copyContents(int from, int to, const std::string& shownPath) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw PosixError(errno, "cannot read " + shownPath);
    if (got == 0) return;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw copyFailure(put < 0 ? errno : EIO, shownPath);
      done += static_cast<std::size_t>(put);
    }
  }
}

// Writes what `source` holds into the new file `copy`, synced and closed:
// only then is a copy whole. Throws; the file stays for the caller to
// discard.
void copyFile(int source, FileDescriptor& copy, const std::string& shownPath) {
  if (copy.get() < 0) throw copyFailure(errno, shownPath);
  copyContents(source, copy.get(), shownPath);
  if (::fsync(copy.get()) != 0 || copy.close() != 0) throw copyFailure(errno, shownPath);
}

int createFile(int folder, const std::string& name, mode_t permissions) {
  return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  permissions | S_IRUSR | S_IWUSR);
}

// Removes a copy that is not to be kept, as far as the volume still
// answers: its next mount drops whatever is left under an incoming name.
void discard(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno != EISDIR) return;
  const FileDescriptor inner(openSource(folder, name, O_DIRECTORY));
  if (inner.get() < 0) return;
  try {
    for (const std::string& child : BareMountPoint::namesIn(inner.get(), name)) {
      discard(inner.get(), child);
    }
  } catch (const PosixError&) {
    // Left for the next mount.
  }
  (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// Removes the file `name` of `folder` (open as `source`) if it is still
// what was copied and no other program may write to it. An open that waits
// on the lease meanwhile gets the file once the lease is given back, so
// the file stays for it, under its name (or a conflicted copy's, when its
// name was taken meanwhile), for a later pass to bring in as it is then.
// Once set aside, only an open that looked its name up before can reach
// it; the lease is looked at last just before the removal, so what escapes
// is an open call caught between its lookup and the lease across that
// whole span.
bool removeIfUnchanged(int folder, const std::string& name, int source, const Snapshot& copied,
                       EntryRemover& remover) {
  bool removed = false;
  OtherOpeners::whileNone(source, [&](const OtherOpeners::StillNone& stillNone) {
    TEST_SYNC_POINT("EntryMover::AfterLease");
    const std::optional<Snapshot> named = snapshotAt(folder, name);
    if (!named || !named->sameFile(copied) || snapshotOf(source) != copied) return;
    TEST_SYNC_POINT("EntryMover::AfterComparison");
    removed = remover.remove(
        folder, name,
        [&](const struct stat& setAside) { return snapshotOf(setAside).sameContents(copied); },
        [&] {
          TEST_SYNC_POINT("EntryMover::BeforeRemoval");
          return stillNone();
        });
  });
  return removed;
}

// Makes the folder `folder`, read as `self`, writable for its user where
// it is not; true when it did (then the caller gives it its mode back).
// Beneath the mount nobody else can reach it by its path.
bool grantWrite(int folder, const Snapshot& self) {
  return (self.mode & S_IWUSR) == 0 && ::fchmod(folder, self.permissions() | S_IWUSR) == 0;
}

// Puts back what earlier removals left set aside in the open folder
// `folder` (read as `self`); false when some of it stays set aside.
bool putBackLeftovers(int folder, const Snapshot& self, const std::string& shownPath,
                      const EntryRemover& remover) {
  bool granted = false;
  bool asked = false;
  bool allBack = true;
  for (const std::string& name : BareMountPoint::namesIn(folder, shownPath)) {
    if (!EntryRemover::isLeftover(folder, name)) continue;
    if (!asked) granted = grantWrite(folder, self);
    asked = true;
    allBack = remover.putBackLeftover(folder, name) && allBack;
  }
  if (granted) ::fchmod(folder, self.permissions());
  return allBack;
}

// A folder beneath as it was read before its copy: every entry checked,
// every file as it was then.
struct FolderTree {
  // Its name in the folder that holds it.
  std::string name;
  Snapshot self;
  std::vector<std::pair<std::string, Snapshot>> files;
  std::vector<FolderTree> folders;
};

std::vector<std::string> namesOf(const FolderTree& tree) {
  std::vector<std::string> all;
  for (const auto& file : tree.files) all.push_back(file.first);
  for (const FolderTree& folder : tree.folders) all.push_back(folder.name);
  std::sort(all.begin(), all.end());
  return all;
}

// Reads the open folder `folder` into `tree` (whose `self` is set),
// checking each entry (throws as BareMountPoint::checkEntry), once what
// earlier removals left set aside in it is back; false when a file in it
// may still be written by another program, the folder changed while read,
// or something set aside could not go back.
bool readTree(int folder, const std::string& shownPath, const BareMountPoint::RefusedName& refused,
              const EntryRemover& remover, FolderTree& tree) {
  if (!putBackLeftovers(folder, tree.self, shownPath, remover)) return false;
  for (const std::string& name : BareMountPoint::namesIn(folder, shownPath)) {
    const std::string path = BareMountPoint::pathIn(shownPath, name);
    try {
      BareMountPoint::checkEntry(folder, name, false, path, refused);
    } catch (const PosixError& error) {
      if (error.posixCode() == ENOENT) return false;
      throw;
    }
    const bool isFolder = [&] {
      struct stat status {};
      return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISDIR(status.st_mode);
    }();
    const FileDescriptor entry(openSource(folder, name, isFolder ? O_DIRECTORY : 0));
    const std::optional<Snapshot> status = snapshotOf(entry.get());
    if (entry.get() < 0 || !status) return false;
    if (!isFolder) {
      if (mayYetBeOpened(*status) || OtherOpeners::present(entry.get())) return false;
      tree.files.emplace_back(name, *status);
      continue;
    }
    FolderTree inner;
    inner.name = name;
    inner.self = *status;
    if (!readTree(entry.get(), path, refused, remover, inner)) return false;
    tree.folders.push_back(std::move(inner));
  }
  return true;
}

// Copies what `tree` read of `from` into the new folder `to`; false when a
// file changed since it was read. Throws when a copy fails.
bool copyTree(int from, int to, const FolderTree& tree, const std::string& shownPath) {
  for (const auto& [name, before] : tree.files) {
    const std::string path = BareMountPoint::pathIn(shownPath, name);
    const FileDescriptor source(openSource(from, name));
    if (source.get() < 0 || snapshotOf(source.get()) != before) return false;
    FileDescriptor copy(createFile(to, name, before.permissions()));
    copyFile(source.get(), copy, path);
    if (snapshotOf(source.get()) != before) return false;
  }
  for (const FolderTree& inner : tree.folders) {
    const std::string& name = inner.name;
    const std::string path = BareMountPoint::pathIn(shownPath, name);
    if (::mkdirat(to, name.c_str(), inner.self.permissions() | S_IRWXU) != 0) {
      throw copyFailure(errno, path);
    }
    const FileDescriptor source(openSource(from, name, O_DIRECTORY));
    const FileDescriptor copy(openSource(to, name, O_DIRECTORY));
    if (copy.get() < 0) throw copyFailure(errno, path);
    if (!isFile(source.get(), inner.self)) return false;
    if (!copyTree(source.get(), copy.get(), inner, path)) return false;
  }
  return true;
}

// Whether `folder` still holds exactly what `tree` read, every file as it
// was and none that another program may write to.
bool unchanged(int folder, const FolderTree& tree, const std::string& shownPath) {
  std::vector<std::string> names = BareMountPoint::namesIn(folder, shownPath);
  std::sort(names.begin(), names.end());
  if (names != namesOf(tree)) return false;
  for (const auto& [name, before] : tree.files) {
    const FileDescriptor source(openSource(folder, name));
    if (source.get() < 0 || snapshotOf(source.get()) != before ||
        OtherOpeners::present(source.get())) {
      return false;
    }
  }
  for (const FolderTree& inner : tree.folders) {
    const std::string& name = inner.name;
    const FileDescriptor source(openSource(folder, name, O_DIRECTORY));
    if (!isFile(source.get(), inner.self) ||
        !unchanged(source.get(), inner, BareMountPoint::pathIn(shownPath, name))) {
      return false;
    }
  }
  return true;
}

// Removes the emptied folder `name` of `folder`, read as `self`, if it is
// still that folder and still empty.
bool removeEmptied(int folder, const std::string& name, const Snapshot& self,
                   EntryRemover& remover) {
  return remover.remove(
      folder, name,
      [&](const struct stat& setAside) { return snapshotOf(setAside).sameFile(self); },
      [] { return true; });
}

// Removes from the open folder `folder` what is still what `tree` read;
// true when nothing is left in it. What changed since stays, for a later
// try to bring in.
bool empty(int folder, const FolderTree& tree, EntryRemover& remover) {
  // Its entries leave it one by one.
  const bool granted = grantWrite(folder, tree.self);
  bool emptied = true;
  for (const auto& [name, before] : tree.files) {
    const FileDescriptor source(openSource(folder, name));
    emptied = source.get() >= 0 && removeIfUnchanged(folder, name, source.get(), before, remover) &&
              emptied;
  }
  for (const FolderTree& inner : tree.folders) {
    const std::string& name = inner.name;
    const FileDescriptor source(openSource(folder, name, O_DIRECTORY));
    const bool removed = isFile(source.get(), inner.self) && empty(source.get(), inner, remover) &&
                         removeEmptied(folder, name, inner.self, remover);
    emptied = removed && emptied;
  }
  if (!emptied && granted) ::fchmod(folder, tree.self.permissions());
  return emptied;
}

}  // namespace

EntryMover::EntryMover(BareMountPoint& bare, int volumeRoot, const IncomingNames& names,
                       std::uint64_t& serial, const Policy& policy)
    : bare_(bare),
      root_(volumeRoot),
      names_(names),
      serial_(serial),
      policy_(policy),
      remover_(names, serial, policy.conflictedName) {}

EntryMover::Outcome EntryMover::move(const std::string& name) {
  if (EntryRemover::isLeftover(bare_.descriptor(), name)) {
    bool back = false;
    bare_.whileWritable([&] { back = remover_.putBackLeftover(bare_.descriptor(), name); });
    return back ? Outcome::putBack : Outcome::waiting;
  }
  const std::string shownPath = BareMountPoint::pathIn(bare_.path(), name);
  try {
    BareMountPoint::checkEntry(bare_.descriptor(), name, true, shownPath, policy_.refusedName);
  } catch (const PosixError& error) {
    if (error.posixCode() == ENOENT) return Outcome::gone;
    throw;
  }
  struct stat status {};
  if (::fstatat(bare_.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return Outcome::gone;
  }
  return S_ISDIR(status.st_mode) ? moveFolder(name, shownPath) : moveFile(name, shownPath);
}

EntryMover::Outcome EntryMover::moveFile(const std::string& name, const std::string& shownPath) {
  const FileDescriptor source(openSource(bare_.descriptor(), name));
  if (source.get() < 0) {
    if (errno == ENOENT) return Outcome::gone;
    throw PosixError(errno, "cannot read " + shownPath);
  }
  // Checked as an entry moments ago; a file that became something else
  // meanwhile is looked at again by a later try.
  const std::optional<Snapshot> before = snapshotOf(source.get());
  if (!before || !S_ISREG(before->mode) || mayYetBeOpened(*before) ||
      OtherOpeners::present(source.get())) {
    return Outcome::waiting;
  }
  std::string made;
  FileDescriptor copy(makeIncoming(made, [&](const std::string& candidate) {
    return createFile(root_, candidate, before->permissions());
  }));
  if (copy.get() < 0) throw copyFailure(errno, shownPath);
  const bool placed = placeWhole(made, name, shownPath, [&] {
    copyFile(source.get(), copy, shownPath);
    return snapshotOf(source.get()) == before && !OtherOpeners::present(source.get());
  });
  if (!placed) return Outcome::waiting;
  bare_.whileWritable(
      [&] { removeIfUnchanged(bare_.descriptor(), name, source.get(), *before, remover_); });
  return Outcome::broughtIn;
}

EntryMover::Outcome EntryMover::moveFolder(const std::string& name, const std::string& shownPath) {
  const FileDescriptor source(openSource(bare_.descriptor(), name, O_DIRECTORY));
  if (source.get() < 0) {
    if (errno == ENOENT) return Outcome::gone;
    throw PosixError(errno, "cannot read " + shownPath);
  }
  FolderTree tree;
  const std::optional<Snapshot> self = snapshotOf(source.get());
  if (!self) throw PosixError(errno, "cannot read " + shownPath);
  tree.self = *self;
  if (!readTree(source.get(), shownPath, policy_.refusedName, remover_, tree)) {
    return Outcome::waiting;
  }

  std::string made;
  if (makeIncoming(made, [&](const std::string& candidate) {
        return ::mkdirat(root_, candidate.c_str(), tree.self.permissions() | S_IRWXU);
      }) < 0) {
    throw copyFailure(errno, shownPath);
  }
  const bool placed = placeWhole(made, name, shownPath, [&] {
    const FileDescriptor copy(openSource(root_, made, O_DIRECTORY));
    if (copy.get() < 0) throw copyFailure(errno, shownPath);
    return copyTree(source.get(), copy.get(), tree, shownPath) &&
           unchanged(source.get(), tree, shownPath);
  });
  if (!placed) return Outcome::waiting;
  // What stays in it (changed, or new since) keeps it beneath, for a later
  // try to bring in.
  if (empty(source.get(), tree, remover_)) {
    bare_.whileWritable([&] { removeEmptied(bare_.descriptor(), name, tree.self, remover_); });
  }
  return Outcome::broughtIn;
}

bool EntryMover::placeWhole(const std::string& made, const std::string& name,
                            const std::string& shownPath, const std::function<bool()>& copy) {
  try {
    if (!copy()) {
      discard(root_, made);
      return false;
    }
    place(made, name, shownPath);
  } catch (...) {
    discard(root_, made);
    throw;
  }
  return true;
}

int EntryMover::makeIncoming(std::string& made,
                             const std::function<int(const std::string&)>& make) {
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    made = names_.name(++serial_);
    const int result = make(made);
    if (result >= 0 || errno != EEXIST) return result;
  }
  errno = EEXIST;
  return -1;
}

std::string EntryMover::place(const std::string& made, const std::string& name,
                              const std::string& shownPath) {
  if (std::optional<std::string> taken =
          EntryRemover::renameBeside(root_, made, root_, name, policy_.conflictedName, shownPath)) {
    return *taken;
  }
  if (errno != EEXIST) throw copyFailure(errno, shownPath);
  throw PosixError(EEXIST, "cannot bring " + shownPath + " into the volume: its name is taken");
}

}  // namespace varnel
