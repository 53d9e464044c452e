/*
 * Tests the file system object's probe, load and unload of Drive descriptor files, and the
 * function that turns an organization, a Drive and a kind into a volume identifier. The fixture
 * builds the file system with factories for a fake cache and a fake engine, writes descriptor text
 * into a temporary home, and wraps each asynchronous call in an FSReplyWaiter so a test reads the
 * reply's value and error code in line. Probe is checked against a table of file names and
 * contents. Load and unload are checked for the resource the file system holds after each success
 * and each failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/Volume/TarnWorksFileSystem.h"
#include "Varnel_Extension/Volume/VolumeIdentifier.h"
#include "platform/fskit/FSReplyWaiter.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"

namespace varnel::volume_test {
namespace {

// Fixed inputs pinned to fixed strings: the same organization and Drive give a different
// identifier for each kind, and any change to how the identifier is derived fails here.
TEST(VolumeIdentifierTest, WorkedValues) {
  EXPECT_EQ(volumeIdentifier("abc", "def", MountDescriptor::Kind::drive).uuidString(),
            "516A5E92-6CE2-5C5F-8D80-F00E1A01ABDF");
  EXPECT_EQ(volumeIdentifier("abc", "def", MountDescriptor::Kind::proxies).uuidString(),
            "B79F8E15-95ED-53D2-9DB1-7B2522C428D4");
}

class FileSystemTest : public ::testing::Test {
 protected:
  FileSystemTest() : fileSystem_(services()) {}

  // Both factories return fakes, so a loaded volume starts no real cache or sync engine.
  VolumeServices services() {
    VolumeServices s;
    s.makeContentCache = [](const VolumeCacheInputs&) { return std::make_shared<FakeCache>(); };
    s.makeSyncEngine = [](const VolumeEngineInputs&) { return std::make_shared<FakeEngine>(); };
    return s;
  }

  // The text is written as given, invalid JSON included, and the file name carries the extension
  // that probe looks at.
  std::shared_ptr<FSPathURLResource> writeDescriptor(const std::string& fileName,
                                                     const std::string& json) {
    const std::filesystem::path path = home_.path() / fileName;
    std::ofstream(path) << json;
    return std::make_shared<FSPathURLResource>(path.string());
  }
  // Plain concatenation with no escaping, and `extra` goes right after the mount name, so it must
  // open with a comma: descriptorJson("d", R"(,"kind":"drive")") gives
  // {"driveId":"d","organizationId":"<organization>","mountName":"Ledger","kind":"drive"}.
  static std::string descriptorJson(const std::string& driveId, const std::string& extra = "",
                                    const std::string& organizationId = kOrganization) {
    return R"({"driveId":")" + driveId + R"(","organizationId":")" + organizationId +
           R"(","mountName":"Ledger")" + extra + "}";
  }

  // With no reply values the pair carries no result and the waiter's own error code; otherwise it
  // carries the reply's result and its error code, 0 on success.
  std::pair<std::optional<FSProbeResult>, int> probe(std::shared_ptr<FSResource> resource) {
    FSReplyWaiter<std::optional<FSProbeResult>, FSError> waiter;
    fileSystem_.probeResource(std::move(resource), waiter.handler());
    auto values = waiter.wait();
    if (!values) return {std::nullopt, waiter.errorCode()};
    return {std::get<0>(*values), std::get<1>(*values).code()};
  }
  std::pair<std::shared_ptr<FSVolume>, int> load(std::shared_ptr<FSResource> resource) {
    FSReplyWaiter<std::shared_ptr<FSVolume>, FSError> waiter;
    fileSystem_.loadResource(std::move(resource), {}, waiter.handler());
    auto values = waiter.wait();
    if (!values) return {nullptr, waiter.errorCode()};
    return {std::get<0>(*values), std::get<1>(*values).code()};
  }
  int unload() {
    FSReplyWaiter<FSError> waiter;
    // No resource is passed: what unload acts on is whatever the file system holds, and with
    // nothing held it replies EINVAL.
    fileSystem_.unloadResource(nullptr, {}, waiter.handler());
    auto values = waiter.wait();
    return values ? std::get<0>(*values).code() : waiter.errorCode();
  }

  TempHome home_;
  TarnWorksFileSystem fileSystem_;
};

TEST_F(FileSystemTest, ProbeTable) {
  const auto driveId = volumeIdentifier(kOrganization, kDrive, MountDescriptor::Kind::drive);
  const auto proxiesId = volumeIdentifier(kOrganization, kDrive, MountDescriptor::Kind::proxies);
  struct Case {
    const char* name;
    std::string fileName;
    std::string json;
    int error;
    std::optional<FSVolumeIdentifier> container;
  } cases[] = {
      {"drive without kind", "a.twdrive", descriptorJson(kDrive), 0, driveId},
      {"drive kind", "b.twdrive", descriptorJson(kDrive, R"(,"kind":"drive")"), 0, driveId},
      {"proxies kind", "c.proxies.twdrive", descriptorJson(kDrive, R"(,"kind":"proxies")"), 0,
       proxiesId},
      {"upper-case extension", "d.TWDRIVE", descriptorJson(kDrive), ENODEV, std::nullopt},
      {"other extension", "e.json", descriptorJson(kDrive), ENODEV, std::nullopt},
      {"not a descriptor", "f.twdrive", "{}", EIO, std::nullopt},
      // What load refuses, probe refuses too.
      {"Drive identifier that would escape its folder", "g.twdrive", descriptorJson("../../etc"),
       EINVAL, std::nullopt},
      {"Drive identifier of another type", "h.twdrive",
       descriptorJson("org_01jf2k3m4n5p6q7r8s9t0v1w2x"), EINVAL, std::nullopt},
      {"empty organization", "i.twdrive", descriptorJson(kDrive, "", ""), EINVAL, std::nullopt},
      {"organization \".\"", "j.twdrive", descriptorJson(kDrive, "", "."), EINVAL, std::nullopt},
      {"organization \"..\"", "k.twdrive", descriptorJson(kDrive, "", ".."), EINVAL, std::nullopt},
      {"organization with \"/\"", "l.twdrive", descriptorJson(kDrive, "", "org/../x"), EINVAL,
       std::nullopt},
      {"proxies with a bad Drive identifier", "m.proxies.twdrive",
       descriptorJson("..", R"(,"kind":"proxies")"), EINVAL, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, error] = probe(writeDescriptor(c.fileName, c.json));
    EXPECT_EQ(error, c.error);
    // An assert, not an expect, so that a missing result is never dereferenced below.
    ASSERT_EQ(result.has_value(), c.container.has_value());
    if (!result) continue;
    EXPECT_EQ(result->result, FSMatchResult::usable);
    // The application's name, never the descriptor's mount name.
    EXPECT_EQ(result->name, appDisplayName());
    EXPECT_EQ(result->containerID, c.container);
  }
  // No resource at all is ENODEV, while a .twdrive path with no file behind it is ENOENT.
  EXPECT_EQ(probe(nullptr).second, ENODEV);
  EXPECT_EQ(
      probe(std::make_shared<FSPathURLResource>((home_.path() / "none.twdrive").string())).second,
      ENOENT);
  // Probing, even successful probing, never makes the file system hold a resource.
  EXPECT_EQ(fileSystem_.resource(), nullptr);
}

TEST_F(FileSystemTest, LoadAndUnload) {
  // Nothing has been loaded yet, so there is nothing to unload.
  EXPECT_EQ(unload(), EINVAL);
  EXPECT_EQ(load(nullptr).second, EINVAL);

  // Loading does not look at the extension; a Drive volume carries the
  // Drive's identifier whatever the descriptor's kind.
  auto first = writeDescriptor("first.json", descriptorJson(kDrive));
  auto [volume, error] = load(first);
  ASSERT_EQ(error, 0);
  ASSERT_NE(volume, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TarnWorksVolume>(volume), nullptr);
  EXPECT_EQ(volume->volumeID(),
            volumeIdentifier(kOrganization, kDrive, MountDescriptor::Kind::drive));
  EXPECT_EQ(volume->volumeName().string(), "Ledger");
  EXPECT_EQ(fileSystem_.resource(), first);
  EXPECT_EQ(fileSystem_.containerStatus(), FSContainerStatus::ready);

  // Failed loads leave the held resource held.
  struct Case {
    const char* name;
    std::string fileName;
    std::string json;
    int error;
  } failures[] = {
      {"proxies volume not in this build", "p.proxies.twdrive",
       descriptorJson(kDrive, R"(,"kind":"proxies")"), EOPNOTSUPP},
      {"undecodable", "u.twdrive", "not json", EIO},
      {"Drive identifier that would escape its folder", "x.twdrive", descriptorJson("../../etc"),
       EINVAL},
      {"Drive identifier of another type", "y.twdrive",
       descriptorJson("org_01jf2k3m4n5p6q7r8s9t0v1w2x"), EINVAL},
      {"empty organization", "z1.twdrive", descriptorJson(kDrive, "", ""), EINVAL},
      {"organization \"..\"", "z2.twdrive", descriptorJson(kDrive, "", ".."), EINVAL},
      {"organization with \"/\"", "z3.twdrive", descriptorJson(kDrive, "", "a/b"), EINVAL},
  };
  // After each refused load, the resource from the first load is still the one held.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto [failed, code] = load(writeDescriptor(c.fileName, c.json));
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(code, c.error);
    EXPECT_EQ(fileSystem_.resource(), first);
  }
  // The identifiers that would escape their folder made no folder outside the container, either
  // directly or through staging.
  EXPECT_FALSE(std::filesystem::exists(appGroupContainerURL() / "etc"));
  EXPECT_FALSE(std::filesystem::exists(appGroupContainerURL() / "staging" / "../../etc"));

  // A second load replaces the held resource.
  auto second = writeDescriptor("second.twdrive", descriptorJson(kDrive));
  EXPECT_EQ(load(second).second, 0);
  EXPECT_EQ(fileSystem_.resource(), second);

  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(fileSystem_.resource(), nullptr);
  // The first unload released the resource, so a second one finds nothing.
  EXPECT_EQ(unload(), EINVAL);
}

}  // namespace
}  // namespace varnel::volume_test
