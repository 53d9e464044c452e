#pragma once

// The stand-in with its sample organization and a private home for the mount
// helper: container, bundle information, credential file and descriptor of
// the sample Drive; and what the mounted tests read of a folder.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Support/Configuration.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/platform/fskit/MountFixture.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::volume_test {

namespace fs = std::filesystem;

inline std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found.insert(entry.path().filename().string());
  }
  return found;
}

inline std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The processes whose command line names something under `folder`: the
// helper and any daemon it started for this test.
inline std::vector<pid_t> processesUnder(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string commandLine = contents(entry.path() / "cmdline");
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && commandLine.find(folder.string()) != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// Leaves no mount behind, even when an assertion ends the test early; the
// daemon exits once its mount is gone.
struct MountGuard {
  std::string mountPoint;
  ~MountGuard() { unmountFuse(mountPoint, true); }
};

// The stand-in with its sample organization, and a private container, bundle
// information, credential file and descriptor of its sample Drive.
class StandInDrive {
 public:
  StandInDrive() : sample(service::seedSampleOrganization(service.model())) {
    service.start();
    const service::TokenGrant grant = service.model().issueTokens();
    writeFileAtomically(info, Json{{"TWAppGroupIdentifier", appGroupIdentifier()},
                                   {"TWServiceBaseURL", service.baseURL()},
                                   {"TWExtraCAFile", service.caFile().string()}}
                                  .dump());
    makeDirectories(container, 0700);
    // An access token that has expired: the first request refreshes it.
    TarnWorksCredentialFile(container / "auth.json", false)
        .save({"expired", grant.refreshToken, Date::fromSecondsSince1970(0)});
    writeFileAtomically(descriptor, MountDescriptor{sample.driveId, sample.organizationId, "Studio",
                                                    DrivePermission::edit, std::nullopt}
                                        .toJson()
                                        .dump());
  }

  // Runs the mount helper on the descriptor; its output, and its status in
  // `status`.
  std::string mount(const fs::path& mountPoint, int& status) const {
    return mount(descriptor, mountPoint, status);
  }
  // The same for another descriptor.
  std::string mount(const fs::path& descriptorFile, const fs::path& mountPoint, int& status) const {
    fs::create_directories(mountPoint);
    return runCommand("VARNEL_BUNDLE_INFO='" + info.string() + "' timeout 90 " +
                          std::string(VARNEL_MOUNT_HELPER) + " '" + descriptorFile.string() +
                          "' '" + mountPoint.string() + "'",
                      &status);
  }

  TempHome home;
  service::LocalService service;
  const service::SampleOrganization sample;
  const fs::path info = home.path() / "Info.json";
  const fs::path container = home.path() / "data" / appGroupIdentifier();
  const fs::path descriptor = home.path() / (sample.driveId + ".twdrive");
};

}  // namespace varnel::volume_test
