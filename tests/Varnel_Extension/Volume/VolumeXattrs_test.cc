/*
 * Tests the volume's extended-attribute calls through a fixture whose helpers turn each
 * asynchronous reply into an errno-style code, or a value and a code. One test runs set policies
 * and names against one file, then checks the seeder's attribute store and counts logged refusals.
 * The other lowers the Drive's permission and then revokes it, checking which calls become
 * read-only or denied.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Shared/Base/Logger.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"

namespace varnel::volume_test {
namespace {

class XattrTest : public VolumeFixture {
 protected:
  // A missing value stays an empty optional, unlike an empty string, which becomes empty FSData;
  // both reply paths write the same code into out.
  int set(std::shared_ptr<FSItem> item, const std::string& name, std::optional<std::string> value,
          FSSetXattrPolicy policy) {
    int out = -1;
    std::optional<FSData> data;
    if (value) data = FSData(value->begin(), value->end());
    volume().setXattr(FSFileName(name), data, std::move(item), policy,
                      FSVolumeReply([&](FSError e) { out = e.code(); }, [&](int c) { out = c; }));
    return out;
  }
  std::pair<std::optional<std::string>, int> get(std::shared_ptr<FSItem> item,
                                                 const std::string& name) {
    // Both fields keep their start values if no handler runs before getXattr returns.
    std::pair<std::optional<std::string>, int> out{std::nullopt, -1};
    volume().getXattr(FSFileName(name), std::move(item),
                      FSXattrValueReply(
                          [&](std::optional<FSData> v, FSError e) {
                            // The value is copied only when present, so a failed get leaves first
                            // empty while second holds the error.
                            if (v) out.first = std::string(v->begin(), v->end());
                            out.second = e.code();
                          },
                          [&](int c) { out.second = c; }));
    return out;
  }
  int list(std::shared_ptr<FSItem> item) {
    int out = -1;
    // Only the code is kept; the listed names are ignored.
    volume().listXattrs(std::move(item), FSXattrNamesReply([&](auto, FSError e) { out = e.code(); },
                                                           [&](int c) { out = c; }));
    return out;
  }
};

TEST_F(XattrTest, PoliciesAndNames) {
  std::vector<std::string> logged;
  // Log lines are captured so refusals can be counted, and the sink is reset once the cases have
  // run.
  Logger::setSinkForTesting([&](LogLevel, const std::string& line) { logged.push_back(line); });
  auto file = itemFor("fil_a");
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::string attribute;
    std::optional<std::string> value;
    FSSetXattrPolicy policy;
    int error;
  } cases[] = {
      {"create", "k", "v1", FSSetXattrPolicy::mustCreate, 0},
      {"create over existing", "k", "v2", FSSetXattrPolicy::mustCreate, EEXIST},
      {"replace existing", "k", "v3", FSSetXattrPolicy::mustReplace, 0},
      {"replace missing", "other", "x", FSSetXattrPolicy::mustReplace, ENODATA},
      {"always set without value", "k", std::nullopt, FSSetXattrPolicy::alwaysSet, EINVAL},
      {"empty value", "empty", "", FSSetXattrPolicy::alwaysSet, 0},
      {"slash in name", "a/b", "s", FSSetXattrPolicy::alwaysSet, 0},
      {"long name", longName, "l", FSSetXattrPolicy::alwaysSet, 0},
      {"empty name", "", "e", FSSetXattrPolicy::alwaysSet, EINVAL},
      {"unknown policy", "k", "v", static_cast<FSSetXattrPolicy>(9), EOPNOTSUPP},
      {"delete missing", "missing", std::nullopt, FSSetXattrPolicy::remove, ENODATA},
  };
  // Cases share one file and run in order: "create over existing" fails only because "create"
  // stored k first, and "replace existing" sets the v3 read back afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(file, c.attribute, c.value, c.policy), c.error);
  }
  Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(get(file, "k").first, "v3") << "a refused create leaves the value";
  EXPECT_EQ(get(file, "empty"), (std::pair<std::optional<std::string>, int>{"", 0}));
  EXPECT_EQ(get(file, longName).first, "l");
  EXPECT_EQ(get(file, "nope").second, ENODATA);
  // The refused "other" and "missing" never appear, while "a/b" and the 300-character name are
  // kept as given.
  EXPECT_EQ(seeder().attributes().extendedAttributeNames("fil_a"),
            (std::vector<std::string>{"a/b", "empty", "k", longName}));
  // Only four of the six refused cases log this tag.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.find("xattr_update_failed") != std::string::npos;
                          }),
            4);

  // The root and the marker have keys of their own.
  ASSERT_EQ(set(access().rootItem(), "r", "1", FSSetXattrPolicy::alwaysSet), 0);
  // The root's attributes live under "root:" plus the Drive, the marker's under its node id.
  EXPECT_EQ(seeder().attributes().extendedAttribute("root:" + kDrive, "r"), "1");
  auto marker = std::make_shared<VolumeItem>(std::string(kFinderRefreshMarkerNodeId));
  ASSERT_EQ(set(marker, "m", "2", FSSetXattrPolicy::alwaysSet), 0);
  EXPECT_EQ(seeder().attributes().extendedAttribute(kFinderRefreshMarkerNodeId, "m"), "2");
  // A null item is answered EINVAL by both set and get.
  EXPECT_EQ(set(nullptr, "k", "v", FSSetXattrPolicy::alwaysSet), EINVAL);
  EXPECT_EQ(get(nullptr, "k").second, EINVAL);
}

TEST_F(XattrTest, ReadOnlyAndRevokedDrives) {
  auto file = itemFor("fil_a");
  ASSERT_EQ(set(file, "k", "v", FSSetXattrPolicy::alwaysSet), 0);
  // View permission turns writes and removals into EROFS while get and list still succeed.
  seeder().health().setPermission(kDrive, DrivePermission::view);
  EXPECT_EQ(set(file, "k", "w", FSSetXattrPolicy::alwaysSet), EROFS);
  EXPECT_EQ(set(file, "k", std::nullopt, FSSetXattrPolicy::remove), EROFS);
  EXPECT_EQ(get(file, "k").first, "v");
  EXPECT_EQ(list(file), 0);

  // Once revoked, get, list and set all answer EACCES.
  seeder().queue().markDriveRevoked(kDrive, kOrganization);
  EXPECT_EQ(get(file, "k").second, EACCES);
  EXPECT_EQ(list(file), EACCES);
  EXPECT_EQ(set(file, "k", "w", FSSetXattrPolicy::alwaysSet), EACCES);
  int readLink = -1;
  // Reading a link on a plain file still answers EINVAL, not EACCES, after revocation.
  volume().readSymbolicLink(file, FSNameReply([&](auto, FSError e) { readLink = e.code(); },
                                              [&](int c) { readLink = c; }));
  EXPECT_EQ(readLink, EINVAL);

  // Stored in the replica, so a new volume of the Drive sees them.
  makeVolume(driveDescriptor());
  // The value is read from the seeder's store, so it outlives the volume that wrote it.
  EXPECT_EQ(seeder().attributes().extendedAttribute("fil_a", "k"), "v");
}

}  // namespace
}  // namespace varnel::volume_test
