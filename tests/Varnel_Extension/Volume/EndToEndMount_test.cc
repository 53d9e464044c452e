// The whole extension against the local service over HTTPS: the mount helper
// signs in with the stored grant, bootstraps the sample Drive before it
// reports ready, lists it through the kernel, streams file contents through
// the block cache, and follows the change feed while mounted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Support/Configuration.h"
#include "Shared/Support/FileUtil.h"
#include "Shared/Support/JsonFields.h"
#include "tests/platform/fskit/MountFixture.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found.insert(entry.path().filename().string());
  }
  return found;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Leaves no mount behind, even when an assertion ends the test early; the
// daemon exits once its mount is gone.
struct MountGuard {
  std::string mountPoint;
  ~MountGuard() { unmountFuse(mountPoint, true); }
};

TEST(EndToEndMount, TheSampleDriveMountsListsStreamsAndFollowsTheService) {
  TempHome home;
  service::LocalService service;
  const service::SampleOrganization sample = service::seedSampleOrganization(service.model());
  service.start();
  const service::TokenGrant grant = service.model().issueTokens();

  const fs::path info = home.path() / "Info.json";
  writeFileAtomically(info, Json{{"TWAppGroupIdentifier", appGroupIdentifier()},
                                 {"TWServiceBaseURL", service.baseURL()},
                                 {"TWExtraCAFile", service.caFile().string()}}
                                .dump());
  const fs::path container = home.path() / "data" / appGroupIdentifier();
  makeDirectories(container, 0700);
  // An access token that has expired: the first request refreshes it.
  TarnWorksCredentialFile(container / "auth.json", false)
      .save({"expired", grant.refreshToken, Date::fromSecondsSince1970(0)});
  const fs::path descriptor = home.path() / (sample.driveId + ".twdrive");
  writeFileAtomically(descriptor, MountDescriptor{sample.driveId, sample.organizationId, "Studio",
                                                  DrivePermission::edit, std::nullopt}
                                      .toJson()
                                      .dump());
  const fs::path mountPoint = home.path() / "Studio";
  fs::create_directory(mountPoint);

  MountGuard guard{mountPoint.string()};
  int status = -1;
  const std::string output =
      runCommand("VARNEL_BUNDLE_INFO='" + info.string() + "' timeout 90 " +
                     std::string(VARNEL_MOUNT_HELPER) + " '" + descriptor.string() + "' '" +
                     mountPoint.string() + "'",
                 &status);
  ASSERT_EQ(status, 0) << output;

  // The mount reply waited for the bootstrap: the tree is there at once.
  EXPECT_EQ(names(mountPoint), (std::set<std::string>{"Notes", "Projects", "Welcome.txt"}));
  EXPECT_EQ(names(mountPoint / "Notes"), (std::set<std::string>{"Meeting notes.md"}));
  EXPECT_EQ(contents(mountPoint / "Welcome.txt"),
            *service.model().contentVersion("ver_sample_welcome"));
  // More than one block, every byte checked.
  const fs::path frame = mountPoint / "Projects" / "Renders" / "frame-0001.raw";
  EXPECT_EQ(fs::file_size(frame), 3u * 1024 * 1024 + 123);
  EXPECT_EQ(contents(frame), *service.model().contentVersion("ver_sample_frame"));

  // A change on the service reaches the mounted folder through the feed.
  service.model().putContentVersion("ver_late", "arrived later\n");
  const StorageNode late =
      service.model().driveTree().addFile(sample.driveId, std::nullopt, "Late.txt", "ver_late", 14);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(mountPoint / "Late.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(fs::exists(mountPoint / "Late.txt"));
  EXPECT_EQ(contents(mountPoint / "Late.txt"), "arrived later\n");

  // A new version of a file the kernel has cached, of the same length,
  // replaces what the kernel kept, whether the file is open or not.
  std::ifstream open(mountPoint / "Late.txt", std::ios::binary);
  ASSERT_TRUE(open.is_open());
  const std::string revised = "revised later\n";
  service.model().putContentVersion("ver_late_2", revised);
  service.model().driveTree().replaceContent(late.id, "ver_late_2",
                                             static_cast<std::int64_t>(revised.size()));
  const auto openContents = [&] {
    // Asks the kernel for fresh attributes.
    [[maybe_unused]] const auto size = fs::file_size(mountPoint / "Late.txt");
    open.clear();
    open.seekg(0);
    std::stringstream bytes;
    bytes << open.rdbuf();
    return bytes.str();
  };
  const auto revisedBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (contents(mountPoint / "Late.txt") != revised &&
         std::chrono::steady_clock::now() < revisedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(contents(mountPoint / "Late.txt"), revised);
  while (openContents() != revised && std::chrono::steady_clock::now() < revisedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(openContents(), revised) << "a file open before the change";
  open.close();

  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace varnel::volume_test
