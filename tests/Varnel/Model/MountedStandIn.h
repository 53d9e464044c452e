#pragma once

// The stand-in service with its sample organization, and a private home for
// the host's mounts: HOME and XDG_DATA_HOME point into it, the bundle
// information the mount helper reads points it at the stand-in, and a
// credential file holds a grant. Whatever is still mounted or running under
// the home when the fixture ends, or when its watchdog fires, is cut loose:
// a hung mount fails one test instead of blocking the run.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/Date.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Base/Mutex.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/MountTable.h"
#include "Varnel/Model/VolumeMounter.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::mount_test {

namespace fs = std::filesystem;

// The mounts in or under `folder` (real path), deepest first.
inline std::vector<std::string> mountsUnder(const std::string& folder) {
  std::vector<std::string> found;
  for (const MountTableEntry& entry : readMountTable().value_or(std::vector<MountTableEntry>{})) {
    if (entry.mountPoint.starts_with(folder + "/")) found.insert(found.begin(), entry.mountPoint);
  }
  return found;
}

// The processes whose command line names something under `folder`: the
// mount helper and the daemons it left for this test.
inline std::vector<pid_t> processesUnder(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = readWholeFile(entry.path() / "cmdline").value_or("");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && commandLine.find(folder) != std::string::npos) found.push_back(pid);
  }
  return found;
}

inline void cutLoose(const std::string& folder) {
  for (pid_t pid : processesUnder(folder)) ::kill(pid, SIGKILL);
  for (const std::string& point : mountsUnder(folder)) ::umount2(point.c_str(), MNT_DETACH);
}

class MountedStandIn {
 public:
  explicit MountedStandIn(std::chrono::seconds timeout = std::chrono::seconds(100))
      : home_(fs::canonical(dir_.path()).string()),
        sample_(service::seedSampleOrganization(service_.model())),
        watchdog_([this, timeout](std::stop_token stop) {
          const auto deadline = std::chrono::steady_clock::now() + timeout;
          MutexLock lock(mu_);
          while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            cv_.waitUntil(mu_, deadline, stop);
          }
          if (stop.stop_requested()) return;
          std::fprintf(stderr, "mount watchdog fired: cutting %s loose\n", home_.c_str());
          cutLoose(home_);
        }) {
    const std::string info = home_ + "/Info.json";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    ::setenv("VARNEL_BUNDLE_INFO", info.c_str(), 1);
    service_.start();
    const service::TokenGrant grant = service_.model().issueTokens();
    writeFileAtomically(info, Json{{"TWAppGroupIdentifier", appGroupIdentifier()},
                                   {"TWServiceBaseURL", service_.baseURL()},
                                   {"TWExtraCAFile", service_.caFile().string()}}
                                  .dump());
    const fs::path container = fs::path(home_) / "data" / appGroupIdentifier();
    makeDirectories(container, 0700);
    // An access token that has expired: the helper's first request refreshes it.
    TarnWorksCredentialFile(container / "auth.json", false)
        .save({"expired", grant.refreshToken, Date::fromSecondsSince1970(0)});
  }

  ~MountedStandIn() {
    watchdog_.request_stop();
    watchdog_.join();
    cutLoose(home_);
  }

  const std::string& home() const { return home_; }
  service::LocalService& service() { return service_; }
  const service::SampleOrganization& sample() const { return sample_; }
  Drive sampleDrive() { return *service_.model().driveTree().drive(sample_.driveId); }
  // Places under the home; the descriptor folder's path has spaces, as the
  // default application support name does.
  MountPlaces places() const {
    return MountPlaces(home_, "Varnel", fs::path(home_) / "data" / "Tarn Works Storage" / "drives");
  }
  VolumeMounter mounter() const {
    return VolumeMounter(places(), MountTools{VARNEL_MOUNT_HELPER, "/usr/bin/fusermount3"});
  }

 private:
  testing_support::TempDir dir_;
  const std::string home_;
  service::LocalService service_;
  const service::SampleOrganization sample_;
  Mutex mu_;
  CondVar cv_;
  std::jthread watchdog_;
};

}  // namespace varnel::mount_test
