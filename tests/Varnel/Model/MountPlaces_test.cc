// Folder names of volumes, the descriptor file and mount point a mount
// needs, and the mount root.
#include "Varnel/Model/MountPlaces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Records/StorageClientError.h"
#include "Varnel/Model/MountNames.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Kind = MountDescriptor::Kind;
using testing_support::TempDir;

// This is a well-formed "drv" identifier with 26 characters after the prefix, so descriptor writes
// pass the identifier check. It is also the key of the folder-name maps below.
const std::string kDriveId = "drv_01jf2k3m4n5p6q7r8s9t0v1w2x";

// The Drive's name "Studio Drive" differs from its mount name, so tests can tell which of the two
// a function uses.
Drive sampleDrive(std::string mountName = "Studio") {
  return Drive{kDriveId, "org_01jf2k3m4n5p6q7r8s9t0v1w2y", "Studio Drive", std::move(mountName),
               DrivePermission::manage};
}

// Masking with 07777 drops the file-type bits, so results compare directly with 0700 or 0500. If
// stat fails, the EXPECT records the failure and the zero-initialized mode 0 is returned.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns true only when body throws a StorageClientError of kind invalidResponse. A normal return
// gives false, and an exception of another type propagates and fails the test.
bool isInvalidResponse(const std::function<void()>& body) {
  try {
    body();
  } catch (const StorageClientError& e) {
    return e.kind() == StorageClientError::Kind::invalidResponse;
  }
  return false;
}

TEST(MountFolderNames, ValidationTable) {
  const std::string decomposed = "Cafe\xCC\x81";  // "e" and a combining acute accent
  struct Case {
    std::string proposed;
    bool accepted;
    std::string result;
  };
  // Only "", "." and "..", names containing "/" or NUL, and names over 255 bytes are refused here.
  // Other dots, colons and tabs pass unchanged, and decomposed text comes back precomposed.
  const Case cases[] = {
      {"Studio", true, "Studio"},
      {decomposed, true, "Caf\xC3\xA9"},
      {"...", true, "..."},
      {".hidden", true, ".hidden"},
      {"a:b", true, "a:b"},
      {"tab\there", true, "tab\there"},
      {std::string(255, 'x'), true, std::string(255, 'x')},
      // 256 bytes before normalization, 255 after: the normalized form counts.
      {std::string(252, 'x') + decomposed.substr(3), true, std::string(252, 'x') + "\xC3\xA9"},
      {std::string(256, 'x'), false, ""},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"a/b", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters so the 255- and 256-byte rows do not flood the failure
    // output.
    SCOPED_TRACE(c.proposed.substr(0, 20));
    if (c.accepted) {
      EXPECT_EQ(validatedFolderName(c.proposed), c.result);
    } else {
      // A refused name must throw invalidResponse. No value is examined.
      EXPECT_TRUE(isInvalidResponse([&] { validatedFolderName(c.proposed); }));
    }
  }
}

// The Drive's entry in the folder-name map replaces its mount name when present. The proxies kind
// adds " (Proxies)" after any organization label.
TEST(MountFolderNames, BaseNameKindAndProxiesVolumeName) {
  const Drive drive = sampleDrive();
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> named = {{kDriveId, "Studio (Acme)"}};
  EXPECT_EQ(volumeFolderName(drive, Kind::drive, none), "Studio");
  EXPECT_EQ(volumeFolderName(drive, Kind::proxies, none), "Studio (Proxies)");
  EXPECT_EQ(volumeFolderName(drive, Kind::drive, named), "Studio (Acme)");
  EXPECT_EQ(volumeFolderName(drive, Kind::proxies, named), "Studio (Acme) (Proxies)");
  // Failures are reported under the Drive's name, not its folder's.
  EXPECT_EQ(proxiesVolumeName(drive), "Studio Drive (Proxies)");
}

class MountPlacesTest : public ::testing::Test {
 protected:
  TempDir home_;
  // The places object is rooted in a temporary home, with "Varnel" as the mount root folder and
  // descriptors under data/Support/drives. The first test expects nothing to exist until mountRoot
  // is called.
  MountPlaces places_{home_.path(), "Varnel", home_.path() / "data" / "Support" / "drives"};
};

// mountRootDisplayPath shows the home prefix as "~". mountRoot creates the folder with mode 0700,
// and a later call narrows it back after it was widened to 0755.
TEST_F(MountPlacesTest, TheMountRootIsMadeAndNarrowedOnEveryCall) {
  EXPECT_EQ(places_.mountRootDisplayPath(), "~/Varnel");
  EXPECT_FALSE(fs::exists(places_.mountRootLocation())) << "the location alone creates nothing";

  const fs::path root = places_.mountRoot();
  EXPECT_EQ(root, home_.path() / "Varnel");
  EXPECT_EQ(modeOf(root), 0700u);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  places_.mountRoot();
  EXPECT_EQ(modeOf(root), 0700u);
}

TEST_F(MountPlacesTest, AMountRootThatCannotBeMadeIsAnError) {
  // A regular file at the root's path makes mountRoot throw PosixError; the file is not replaced.
  writeFileAtomically(home_.path() / "Varnel", "a file where the folder should be");
  EXPECT_THROW(places_.mountRoot(), PosixError);
}

TEST_F(MountPlacesTest, TheDescriptorAndMountPointOfEachKind) {
  const std::map<std::string, std::string> folderNames = {{kDriveId, "Studio (Acme)"}};
  // Both kinds share one places object and one Drive, so the second pass also checks that the
  // proxies files sit beside the drive-kind files.
  for (Kind kind : {Kind::drive, Kind::proxies}) {
    SCOPED_TRACE(toText(kind));
    const MountDescriptorPaths paths =
        writeMountDescriptor(places_, sampleDrive(), kind, folderNames);
    const std::string folder = kind == Kind::drive ? "Studio (Acme)" : "Studio (Acme) (Proxies)";
    EXPECT_EQ(paths.descriptorFile,
              places_.descriptorDirectory() / descriptorFileName(kDriveId, kind));
    EXPECT_EQ(paths.mountPoint, home_.path() / "Varnel" / folder);
    // Bare, it takes no file of its user's (the mount helper lets the
    // mount have write access); one left writable is narrowed again.
    EXPECT_EQ(modeOf(paths.mountPoint), 0500u);
    // The mount point is widened so the second write can be seen to set 0500 again, while the root
    // stays 0700 across repeated writes.
    ASSERT_EQ(::chmod(paths.mountPoint.c_str(), 0700), 0);
    writeMountDescriptor(places_, sampleDrive(), kind, folderNames);
    EXPECT_EQ(modeOf(paths.mountPoint), 0500u);
    EXPECT_EQ(modeOf(home_.path() / "Varnel"), 0700u);
    // The descriptor is compact JSON with keys in this fixed order. Its mountName holds the
    // labelled folder name, not the Drive's own mount name.
    EXPECT_EQ(*readWholeFile(paths.descriptorFile),
              R"({"driveId":")" + kDriveId +
                  R"(","organizationId":"org_01jf2k3m4n5p6q7r8s9t0v1w2y","mountName":")" + folder +
                  R"(","permission":"manage","kind":")" + toText(kind) + R"("})");
    // The extension's reader sees the same descriptor.
    const MountDescriptor read = MountDescriptor::decode(*readWholeFile(paths.descriptorFile));
    EXPECT_EQ(read.mountName, folder);
    EXPECT_EQ(read.effectiveKind(), kind);
  }
}

// Two writes for a Drive with a decomposed name reuse one precomposed mount point and keep its
// contents. The descriptor is replaced, so the new view permission is read back.
TEST_F(MountPlacesTest, WritingAgainReplacesTheFileAndReusesTheFolder) {
  Drive drive = sampleDrive("Cafe\xCC\x81");
  const MountDescriptorPaths first = writeMountDescriptor(places_, drive, Kind::drive, {});
  EXPECT_EQ(first.mountPoint.filename(), "Caf\xC3\xA9") << "stored precomposed";
  writeFileAtomically(first.mountPoint / "kept", "x");
  drive.permission = DrivePermission::view;
  const MountDescriptorPaths second = writeMountDescriptor(places_, drive, Kind::drive, {});
  EXPECT_EQ(second.mountPoint, first.mountPoint);
  EXPECT_TRUE(fs::exists(second.mountPoint / "kept"));
  EXPECT_EQ(MountDescriptor::decode(*readWholeFile(second.descriptorFile)).permission,
            DrivePermission::view);
  EXPECT_EQ(std::distance(fs::directory_iterator(places_.descriptorDirectory()),
                          fs::directory_iterator()),
            1)
      << "no temporary file is left beside it";
}

TEST_F(MountPlacesTest, RefusalsAndFailuresStopAtTheirStep) {
  // A bad identifier or name is refused before anything is written.
  Drive badId = sampleDrive();
  // An identifier with path components fails the prefixed-identifier check, so it never reaches a
  // file name.
  badId.id = "drv_../../etc";
  EXPECT_TRUE(isInvalidResponse([&] { writeMountDescriptor(places_, badId, Kind::drive, {}); }));
  EXPECT_TRUE(isInvalidResponse(
      [&] { writeMountDescriptor(places_, sampleDrive("a/b"), Kind::drive, {}); }));
  // 250 bytes mount as a Drive, but not with " (Proxies)" behind them.
  const Drive longName = sampleDrive(std::string(250, 'n'));
  EXPECT_NO_THROW(writeMountDescriptor(places_, longName, Kind::drive, {}));
  // The descriptor directory is removed after the successful drive-kind write. This lets the next
  // check show that the refused proxies write creates no directory at all.
  fs::remove_all(places_.descriptorDirectory());
  EXPECT_TRUE(
      isInvalidResponse([&] { writeMountDescriptor(places_, longName, Kind::proxies, {}); }));
  EXPECT_FALSE(fs::exists(places_.descriptorDirectory()));

  // A mount root that cannot be made fails after the descriptor was
  // written; the descriptor stays.
  fs::remove_all(home_.path() / "Varnel");
  // With a file in place of the root, writeMountDescriptor still writes the descriptor first and
  // then throws PosixError while making the mount root.
  writeFileAtomically(home_.path() / "Varnel", "in the way");
  EXPECT_THROW(writeMountDescriptor(places_, sampleDrive(), Kind::drive, {}), PosixError);
  EXPECT_TRUE(fs::exists(places_.descriptorDirectory() / (kDriveId + ".twdrive")));
}

}  // namespace
}  // namespace varnel
