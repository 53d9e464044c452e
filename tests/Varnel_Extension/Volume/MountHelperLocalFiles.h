#pragma once

// The mount helper program (mount.twstorage) with the real extension, in a
// private home with Info.json pointing at the stand-in (when started), a
// Drive descriptor and a mount point. Teardown leaves nothing mounted or
// running: lazy unmounts, then SIGKILL by pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Records/MountDescriptor.h"
#include "Shared/Support/Configuration.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"

namespace varnel::volume_test {

inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Writes `bytes` to a new file with plain system calls, so the error of the
// write or of the close (where a FUSE flush reports) is seen: 0 or an errno.
inline int writeNewFile(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    error = errno != 0 ? errno : ENOSPC;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

inline bool journalPresent() {
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

class MountHelperLocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
    container_ = home_.path() / "data" / appGroupIdentifier();
    mountPoint_ = home_.path() / "Studio";
    fs::create_directory(mountPoint_);
  }
  void TearDown() override {
    unmountFuse(mountPoint_.string(), true);
    for (const fs::path& extra : extraMounts_) ::umount2(extra.c_str(), MNT_DETACH);
    for (pid_t pid : processesUnder(home_.path())) ::kill(pid, SIGKILL);
    ::unsetenv("XDG_STATE_HOME");
  }

  void startService() {
    sample_ = service::seedSampleOrganization(service_.model());
    service_.start();
    grant_ = service_.model().issueTokens();
    writeFileAtomically(info_, Json{{"TWAppGroupIdentifier", appGroupIdentifier()},
                                    {"TWServiceBaseURL", service_.baseURL()},
                                    {"TWExtraCAFile", service_.caFile().string()}}
                                   .dump());
  }
  void saveSignIn() {
    makeDirectories(container_, 0700);
    TarnWorksCredentialFile(container_ / "auth.json", false)
        .save({grant_.accessToken, grant_.refreshToken, Date::now().adding(3600)});
  }
  fs::path writeDescriptor(const std::string& mountName) {
    const fs::path descriptor = home_.path() / (sample_.driveId + ".twdrive");
    writeFileAtomically(descriptor, MountDescriptor{sample_.driveId, sample_.organizationId,
                                                    mountName, DrivePermission::edit, std::nullopt}
                                        .toJson()
                                        .dump());
    return descriptor;
  }

  struct Outcome {
    int status = -1;
    std::string output;
  };
  // The helper returns once the Drive is served or refused; `timeout` ends
  // a helper that hangs so the test fails instead.
  Outcome run(const fs::path& descriptor, const fs::path& mountPoint) {
    Outcome outcome;
    std::string command = "timeout 60 " + std::string(VARNEL_MOUNT_HELPER) + " '" +
                          descriptor.string() + "' '" + mountPoint.string() + "'";
    if (fs::exists(info_)) command = "VARNEL_BUNDLE_INFO='" + info_.string() + "' " + command;
    outcome.output = runCommand(command, &outcome.status);
    return outcome;
  }

  fs::path logFile() const { return home_.path() / "state" / logSubsystem() / "extension.log"; }

  TempHome home_;
  service::LocalService service_;
  service::SampleOrganization sample_{};
  service::TokenGrant grant_;
  fs::path info_ = home_.path() / "Info.json";
  fs::path container_;
  fs::path mountPoint_;
  std::vector<fs::path> extraMounts_;
};

}  // namespace varnel::volume_test
