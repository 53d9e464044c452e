#pragma once

// A user who is not root, for tests of what a user's own mounts allow:
// root may write into any folder, and fusermount3 checks its caller's
// access to the mount point only when the caller is not root. The tests run
// as root; the user is made once per machine ("varnel-test", a system user
// without a home) and may open /dev/fuse through an ACL entry of its own,
// as every user may on a desktop (the device is usually 0666), added to
// whatever ACL the device has. Both stay: tests running side by side share
// them.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing_support {

struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;

  // `program` and its arguments run as this user (setpriv), as one
  // argument list.
  std::vector<std::string> command(const std::vector<std::string>& program) const {
    std::vector<std::string> args = {"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }

  struct Outcome {
    bool succeeded = false;
    std::string output;  // standard output and error
  };
  // `script` (no single quote in it) run by sh as this user, ended after
  // 30 s so that a hung mount fails the test instead of holding it.
  Outcome shell(const std::string& script) const {
    std::string line = "timeout -s KILL 30";
    for (const std::string& arg : command({"sh", "-c"})) line += " " + arg;
    line += " '" + script + "' 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      outcome.output.append(chunk, n);
    }
    outcome.succeeded = ::pclose(pipe) == 0;
    return outcome;
  }

  // Hands `path` and everything under it to this user.
  void own(const std::filesystem::path& path) const {
    if (::lchown(path.c_str(), uid, gid) != 0) return;
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
      (void)::lchown(entry.path().c_str(), uid, gid);
    }
  }
};

namespace unprivileged_detail {

inline void appendAclEntry(std::string& acl, std::uint16_t tag, std::uint16_t perm,
                           std::uint32_t id) {
  const auto put = [&](const void* data, std::size_t size) {
    acl.append(static_cast<const char*>(data), size);
  };
  put(&tag, sizeof tag);
  put(&perm, sizeof perm);
  put(&id, sizeof id);
}

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kUndefinedId = 0xffffffff;
constexpr std::uint32_t kAclVersion = 2;

// The entries of an access ACL in the kernel's format (version 2), or
// nullopt when `data` is not one.
inline std::optional<std::vector<AclEntry>> parseAcl(const char* data, std::size_t size) {
  std::uint32_t version = 0;
  if (size < sizeof version || (size - sizeof version) % 8 != 0) return std::nullopt;
  std::memcpy(&version, data, sizeof version);
  if (version != kAclVersion) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = sizeof version; at < size; at += 8) {
    AclEntry entry{};
    std::memcpy(&entry.tag, data + at, 2);
    std::memcpy(&entry.perm, data + at + 2, 2);
    std::memcpy(&entry.id, data + at + 4, 4);
    entries.push_back(entry);
  }
  return entries;
}

inline std::string serializeAcl(std::vector<AclEntry> entries) {
  // The kernel takes the entries in order of tag, then of id.
  std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string acl;
  acl.append(reinterpret_cast<const char*>(&kAclVersion), sizeof kAclVersion);
  for (const AclEntry& entry : entries) appendAclEntry(acl, entry.tag, entry.perm, entry.id);
  return acl;
}

// `device` (/dev/fuse) readable and writable for `uid`: an entry for the user added
// to the device's ACL (the kernel's POSIX ACL format, version 2), keeping
// every entry it has, or to one made of its mode's entries; the mask lets
// the entry's rights through.
inline bool grantDevice(const std::string& device, uid_t uid, std::string& why) {
  constexpr char kAccessAcl[] = "system.posix_acl_access";
  struct stat status {};
  if (::stat(device.c_str(), &status) != 0) {
    why = "no " + device + ": " + std::strerror(errno);
    return false;
  }
  if ((status.st_mode & 0006) == 0006) return true;
  const auto bits = [&](int shift) {
    return static_cast<std::uint16_t>((status.st_mode >> shift) & 07);
  };
  std::vector<AclEntry> entries;
  char existing[4096];
  const ssize_t length = ::getxattr(device.c_str(), kAccessAcl, existing, sizeof existing);
  if (length >= 0) {
    std::optional<std::vector<AclEntry>> parsed =
        parseAcl(existing, static_cast<std::size_t>(length));
    if (!parsed) {
      why = device + " carries an ACL this test cannot read";
      return false;
    }
    entries = std::move(*parsed);
  } else if (errno == ENODATA) {
    entries = {{kUserObj, bits(6), kUndefinedId},
               {kGroupObj, bits(3), kUndefinedId},
               {kOther, bits(0), kUndefinedId}};
  } else {
    why = "cannot read the ACL of " + device + ": " + std::strerror(errno);
    return false;
  }
  const auto find = [&](std::uint16_t tag, std::uint32_t id) {
    return std::find_if(entries.begin(), entries.end(), [&](const AclEntry& entry) {
      return entry.tag == tag && (tag != kUser || entry.id == id);
    });
  };
  const auto user = find(kUser, uid);
  const auto mask = find(kMask, kUndefinedId);
  if (user != entries.end() && (user->perm & 06) == 06 &&
      (mask == entries.end() || (mask->perm & 06) == 06)) {
    return true;  // ours, from an earlier test
  }
  if (user != entries.end()) {
    user->perm |= 06;
  } else {
    entries.push_back({kUser, 06, uid});
  }
  if (const auto present = find(kMask, kUndefinedId); present != entries.end()) {
    present->perm |= 06;
  } else {
    // Named entries need a mask: the union of the group class's rights.
    std::uint16_t groupClass = 0;
    for (const AclEntry& entry : entries) {
      if (entry.tag == kUser || entry.tag == kGroup || entry.tag == kGroupObj) {
        groupClass = static_cast<std::uint16_t>(groupClass | entry.perm);
      }
    }
    entries.push_back({kMask, groupClass, kUndefinedId});
  }
  const std::string acl = serializeAcl(std::move(entries));
  if (::setxattr(device.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0) {
    why = "cannot let a user open " + device + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

inline bool grantFuseDevice(uid_t uid, std::string& why) {
  return grantDevice("/dev/fuse", uid, why);
}

}  // namespace unprivileged_detail

// The user, made when missing; nullopt with `why` when it cannot be had
// (the tests do not run as root, no useradd, no ACLs on /dev).
inline std::optional<UnprivilegedUser> unprivilegedUser(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make a user who is not root";
    return std::nullopt;
  }
  constexpr char kName[] = "varnel-test";
  if (::getpwnam(kName) == nullptr) {
    // Another test may make it at the same moment: only the lookup after
    // counts.
    (void)std::system(
        "useradd --system --no-create-home --user-group --shell /usr/sbin/nologin varnel-test "
        ">/dev/null 2>&1");
  }
  const passwd* entry = ::getpwnam(kName);
  if (entry == nullptr) {
    why = "cannot make the user varnel-test (useradd)";
    return std::nullopt;
  }
  UnprivilegedUser user{entry->pw_uid, entry->pw_gid};
  if (!unprivileged_detail::grantFuseDevice(user.uid, why)) return std::nullopt;
  return user;
}

}  // namespace varnel::testing_support
