// The test user's access to /dev/fuse, tried on a file of a tmpfs instead
// of the device that other tests use at the same time.
#include "tests/platform/fskit/UnprivilegedUser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>

namespace varnel::testing_support {
namespace {

using namespace unprivileged_detail;

constexpr uid_t kOtherUser = 65534;

std::vector<AclEntry> aclOf(const std::string& path) {
  char data[4096];
  const ssize_t length = ::getxattr(path.c_str(), "system.posix_acl_access", data, sizeof data);
  if (length < 0) return {};
  return parseAcl(data, static_cast<std::size_t>(length)).value_or(std::vector<AclEntry>{});
}

bool names(const std::vector<AclEntry>& acl, uid_t uid, std::uint16_t perm) {
  return std::any_of(acl.begin(), acl.end(), [&](const AclEntry& entry) {
    return entry.tag == kUser && entry.id == uid && (entry.perm & perm) == perm;
  });
}

// A device whose ACL already names another user (a desktop's seat ACL
// does) gains the test user's entry and keeps the other's; one without an
// ACL gets one; either way the test user may open it.
TEST(UnprivilegedUser, TheDeviceIsOpenToTheUserWhateverACLItHad) {
  std::string why;
  const std::optional<UnprivilegedUser> user = unprivilegedUser(why);
  if (!user) GTEST_SKIP() << why;
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "an ACL naming another user" : "no ACL");
    const std::string device = "/dev/shm/varnel-acl-test-" + std::to_string(::getpid());
    std::ofstream(device).close();
    ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
    if (named) {
      const std::string acl = serializeAcl({{kUserObj, 06, kUndefinedId},
                                            {kUser, 06, kOtherUser},
                                            {kGroupObj, 0, kUndefinedId},
                                            {kMask, 06, kUndefinedId},
                                            {kOther, 0, kUndefinedId}});
      if (::setxattr(device.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        ::unlink(device.c_str());
        GTEST_SKIP() << "no ACLs on /dev/shm: " << std::strerror(errno);
      }
    }
    EXPECT_TRUE(grantDevice(device, user->uid, why)) << why;
    const std::vector<AclEntry> acl = aclOf(device);
    EXPECT_TRUE(names(acl, user->uid, 06));
    EXPECT_EQ(names(acl, kOtherUser, 06), named);
    const UnprivilegedUser::Outcome opened = user->shell("echo x >> " + device);
    EXPECT_TRUE(opened.succeeded) << opened.output;
    ::unlink(device.c_str());
  }
}

}  // namespace
}  // namespace varnel::testing_support
