// The mount helper program against bad local input and local files: every
// refusal is a clear message on stderr and in the log with a non-zero exit
// and nothing left running; what the daemon keeps is private to the user.
#include "tests/Varnel_Extension/Volume/MountHelperLocalFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Shared/Base/FileUtil.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Support/Configuration.h"
#include "Varnel_Extension/Volume/DiskReserve.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/VolumeTestSupport.h"
#include "tests/service/LocalService.h"
#include "tests/service/SampleOrganization.h"
#include "tests/service/TestCertificates.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;

// Fills `folder` with 1 MiB files until the disk refuses; the error it
// refused with.
int fillUntilRefused(const fs::path& folder, const std::string& prefix) {
  // One 1 MiB block of 'f' bytes is written into every file, so each file that is taken adds
  // exactly 1 MiB to the disk.
  const std::string block(1 << 20, 'f');
  // The loop stops after 256 files (256 MiB). If the disk takes all of them, the function returns
  // 0, and an ENOSPC check on the result then fails.
  for (int i = 0; i < 256; ++i) {
    // writeNewFile returns 0 on success, so the first non-zero errno ends the fill, whether it
    // came from the open, the write or the close. Files are named prefix0.bin, prefix1.bin and so
    // on, which lets later steps name fill-0.bin directly.
    if (const int error = writeNewFile(folder / (prefix + std::to_string(i) + ".bin"), block)) {
      return error;
    }
  }
  return 0;
}

// startService is never called here, so Info.json is never written and run leaves
// VARNEL_BUNDLE_INFO unset. Every refusal must come from the descriptor and mount point alone.
TEST_F(MountHelperLocalFiles, BadLocalInputIsRefusedAndLeavesNothingRunning) {
  // The identifiers are set by hand because only startService fills sample_, and writeDescriptor
  // needs both of them.
  sample_.driveId = "drv_01jf2k3m4n5p6q7r8s9t0v1w2x";
  sample_.organizationId = "org_01jf2k3m4n5p6q7r8s9t0v1w2y";
  const fs::path good = writeDescriptor("Studio");
  const fs::path fifo = home_.path() / "fifo.twdrive";
  // Reading a named pipe that has no writer blocks, so the helper must reject it by its type. The
  // 60 s timeout in run ends a hang instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = home_.path() / "huge.twdrive";
  {
    // Sparse: 200 MB that cost nothing to make.
    std::ofstream(huge, std::ios::binary) << "{\"driveId\":\"";
    // resize_file extends the file past its short prefix as a hole, so the descriptor is
    // 200,000,000 bytes, far over the 64 KiB the case expects to be named.
    fs::resize_file(huge, 200u * 1000 * 1000);
  }
  const fs::path escaping = home_.path() / "escaping.twdrive";
  // "../../x" is a relative path rather than one folder name, so mounting under it would leave the
  // expected place.
  writeFileAtomically(escaping, MountDescriptor{sample_.driveId, sample_.organizationId, "../../x",
                                                DrivePermission::edit, std::nullopt}
                                    .toJson()
                                    .dump());
  const fs::path fileMountPoint = home_.path() / "a-file";
  // This file is checked after every case and must still hold this text: no refusal may replace it
  // or write into it.
  std::ofstream(fileMountPoint) << "not a folder";

  struct Case {
    const char* name;
    fs::path descriptor;
    fs::path mountPoint;
    const char* expected;
    int status;  // the failure's errno
  };
  // Each case pairs one bad input with a fragment of the expected message and the errno the helper
  // must exit with.
  const Case cases[] = {
      {"a FIFO as the descriptor", fifo, mountPoint_, "not a regular file", EINVAL},
      {"a regular file as the mount point", good, fileMountPoint, "not a folder", ENOTDIR},
      {"a descriptor of 200 MB", huge, mountPoint_, "larger than 64 KiB", EFBIG},
      {"a mountName that is a path", escaping, mountPoint_, "not a single folder name", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.descriptor, c.mountPoint);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    EXPECT_NE(outcome.output.find(c.expected), std::string::npos) << outcome.output;
    // A refusal must leave no process under the temporary home, whichever input caused it.
    EXPECT_EQ(processesUnder(home_.path()), std::vector<pid_t>{}) << "left running";
    EXPECT_EQ(contents(fileMountPoint), "not a folder");
  }
}

// startService writes Info.json, so the helper can reach the service; each case breaks only the
// sign-in or the container.
TEST_F(MountHelperLocalFiles, SignInAndContainerFailuresSayWhatIsWrong) {
  startService();
  const fs::path descriptor = writeDescriptor("Studio");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const char* expected;
    int status;  // the failure's errno
  };
  // For "no auth.json" the arrange step does nothing, because the loop has already emptied the
  // container.
  const Case cases[] = {
      {"no auth.json", [] {}, "Not signed in", EIO},
      {"an empty auth.json", [&] { std::ofstream(container_ / "auth.json") << ""; },
       "The saved sign-in could not be used", EIO},
      {"a corrupt auth.json",
       [&] { std::ofstream(container_ / "auth.json") << "{\"version\":1,\"credential\":"; },
       "The saved sign-in could not be used", EIO},
      {"a read-only container",
       [&] {
         saveSignIn();
         // The read-only tmpfs hides the auth.json that saveSignIn just wrote, and the case
         // expects the writability failure to be the one reported.
         ASSERT_EQ(::mount("tmpfs", container_.c_str(), "tmpfs", MS_RDONLY, "mode=0700,size=1m"), 0)
             << std::strerror(errno);
         // Recording the mount in extraMounts_ lets the next pass and TearDown detach it.
         extraMounts_.push_back(container_);
       },
       "the app-group container is not writable", EROFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's mount is detached first, so remove_all below reaches the real folder and
    // not a read-only tmpfs.
    for (const fs::path& extra : extraMounts_) ::umount2(extra.c_str(), MNT_DETACH);
    extraMounts_.clear();
    std::error_code ignored;
    fs::remove_all(container_, ignored);
    // Removing the log folder means the log checks below see only this case's lines.
    fs::remove_all(logFile().parent_path(), ignored);
    makeDirectories(container_, 0700);
    c.arrange();
    const Outcome outcome = run(descriptor, mountPoint_);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    EXPECT_NE(outcome.output.find(c.expected), std::string::npos) << outcome.output;
    // The bare errno text for EIO must not be the message: the helper has to say what is wrong.
    EXPECT_EQ(outcome.output.find("Input/output error"), std::string::npos) << outcome.output;
    EXPECT_EQ(processesUnder(home_.path()), std::vector<pid_t>{}) << "left running";
    if (!journalPresent()) {
      const std::string log = contents(logFile());
      EXPECT_NE(log.find("mount_helper_failed"), std::string::npos) << log;
      EXPECT_NE(log.find(c.expected), std::string::npos) << log;
      // The refresh token that saveSignIn stored must never appear in the log.
      EXPECT_EQ(log.find(grant_.refreshToken), std::string::npos) << "a secret in the log";
    }
  }
}

TEST_F(MountHelperLocalFiles, AnUntrustedCertificateSaysSo) {
  startService();
  saveSignIn();
  const fs::path descriptor = writeDescriptor("Studio");
  const fs::path otherFolder = home_.path() / "other-ca";
  fs::create_directory(otherFolder);
  // The CA is generated in a folder of its own, so naming it as the extra CA still leaves the
  // service's certificate untrusted in the first case.
  const service::TestCertificates other = service::TestCertificates::generate(otherFolder);
  struct Case {
    const char* name;
    std::optional<fs::path> extraCA;
  };
  const Case cases[] = {
      {"another CA than the service's", other.caFile()},
      {"no extra CA", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(logFile().parent_path(), ignored);
    // Info.json is rewritten on each pass with the same identifier and URL; only the extra CA
    // entry differs.
    Json info{{"TWAppGroupIdentifier", appGroupIdentifier()},
              {"TWServiceBaseURL", service_.baseURL()}};
    if (c.extraCA) info["TWExtraCAFile"] = c.extraCA->string();
    writeFileAtomically(info_, info.dump());
    const Outcome outcome = run(descriptor, mountPoint_);
    // The code of an unreachable service.
    EXPECT_EQ(outcome.status, ENETDOWN) << outcome.output;
    EXPECT_NE(outcome.output.find("certificate is not trusted"), std::string::npos)
        << outcome.output;
    // As with EIO above, the plain strerror text for ENETDOWN does not count as a clear message.
    EXPECT_EQ(outcome.output.find("Network is down"), std::string::npos) << outcome.output;
    EXPECT_EQ(processesUnder(home_.path()), std::vector<pid_t>{}) << "left running";
    if (!journalPresent()) {
      const std::string log = contents(logFile());
      EXPECT_NE(log.find("certificate is not trusted"), std::string::npos) << log;
      // The code stays the one an unreachable service maps to.
      EXPECT_NE(log.find("errno=" + std::to_string(ENETDOWN)), std::string::npos) << log;
    }
  }
}

TEST_F(MountHelperLocalFiles, TheDaemonLogsAndKeepsItsFilesPrivate) {
  startService();
  // A container made open to others (by hand, or by an older build), with a
  // file readable by everyone in it.
  makeDirectories(container_, 0700);
  // makeDirectories made the folder 0700; widening it to 0755 lets the test check that the daemon
  // narrows it back.
  ASSERT_EQ(::chmod(container_.c_str(), 0755), 0);
  saveSignIn();
  // The file is made readable by everyone (0644), to be narrowed to 0600.
  writeFileAtomically(container_ / "settings.json", "{}", 0644);
  fs::create_directories(container_ / "staging" / "old");
  ::chmod((container_ / "staging").c_str(), 0755);
  ::chmod((container_ / "staging" / "old").c_str(), 0755);
  ::umask(022);

  const Outcome outcome = run(writeDescriptor("Studio"), mountPoint_);
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_TRUE(fs::exists(mountPoint_ / "Welcome.txt"));

  // All four items that existed before the mount come back private: 0700 for folders, 0600 for the
  // file.
  EXPECT_EQ(modeOf(container_), 0700u);
  EXPECT_EQ(modeOf(container_ / "settings.json"), 0600u);
  EXPECT_EQ(modeOf(container_ / "staging"), 0700u);
  EXPECT_EQ(modeOf(container_ / "staging" / "old"), 0700u);
  // What the daemon made itself.
  EXPECT_EQ(modeOf(container_ / "replica.sqlite"), 0600u);
  EXPECT_EQ(modeOf(container_ / "blocks"), 0700u);
  EXPECT_EQ(modeOf(container_ / "staging" / sample_.driveId), 0700u);

  // The skip comes after the mode checks, so those checks still run on hosts that log to the
  // journal.
  if (journalPresent()) GTEST_SKIP() << "the daemon logs to the journal here";
  const fs::path log = logFile();
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(modeOf(log.parent_path()), 0700u);
  const std::string text = contents(log);
  EXPECT_NE(text.find("resource_loaded"), std::string::npos) << text;
  EXPECT_NE(text.find("<volume> info mount "), std::string::npos) << text;
  EXPECT_EQ(text.find(grant_.accessToken), std::string::npos) << "a secret in the log";
  // The driveId must not appear verbatim in the log.
  EXPECT_EQ(text.find(sample_.driveId), std::string::npos) << "identifiers are masked";

  int status = -1;
  // fusermount3 -u printing nothing and exiting 0 shows the Drive was really mounted and unmounted
  // cleanly.
  EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint_.string() + "'", &status), "");
  EXPECT_EQ(status, 0);
}

TEST_F(MountHelperLocalFiles, OnAFullDiskFilesCanBeRemovedAndCutAndTheDriveRemounts) {
  startService();
  // The container on a small file system of its own.
  const fs::path data = home_.path() / "data";
  fs::create_directories(data);
  // The 24 MiB tmpfs goes over home/data, the parent of container_. It is mounted before
  // saveSignIn, so the whole container lives on the small file system.
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "mode=0700,size=24m"), 0)
      << std::strerror(errno);
  extraMounts_.push_back(data);
  saveSignIn();
  const fs::path descriptor = writeDescriptor("Studio");
  // After the unmount, this polls every 50 ms for up to 30 s until no process is left under the
  // home, so the next run never meets the old daemon.
  const auto unmountAndWait = [&] {
    int status = -1;
    EXPECT_EQ(runCommand("fusermount3 -u '" + mountPoint_.string() + "'", &status), "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processesUnder(home_.path()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(processesUnder(home_.path()), std::vector<pid_t>{}) << "the daemon did not end";
  };

  const auto reserveSize = [&] {
    std::error_code missing;
    // A missing reserve file sets `missing` and counts as size 0 rather than throwing.
    const std::uintmax_t size = fs::file_size(container_ / ".space-reserve", missing);
    return missing ? 0 : size;
  };

  Outcome outcome = run(descriptor, mountPoint_);
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(reserveSize(), DiskReserve::kBytes);
  // With only 24 MiB, filling through the mount must end in ENOSPC long before the 256-file cap.
  ASSERT_EQ(fillUntilRefused(mountPoint_, "fill-"), ENOSPC);

  // Removing and cutting short free space: the full disk does not refuse them.
  EXPECT_EQ(::unlink((mountPoint_ / "fill-0.bin").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(mountPoint_ / "fill-0.bin"));
  EXPECT_EQ(::truncate((mountPoint_ / "fill-1.bin").c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(fs::file_size(mountPoint_ / "fill-1.bin"), 0u);
  // Nothing acknowledged was lost.
  EXPECT_EQ(fs::file_size(mountPoint_ / "fill-2.bin"), 1u << 20);
  // What was freed does not go to new content while the reserve is out.
  EXPECT_EQ(fillUntilRefused(mountPoint_, "more-"), ENOSPC);
  EXPECT_EQ(::unlink((mountPoint_ / "fill-3.bin").c_str()), 0) << std::strerror(errno);
  // The reserve comes back only with room for it and a quarter more, and a
  // file still being uploaded keeps its space until its part is sent: free
  // more until a removal finds the room, as a user would.
  for (int i = 6; i < 16 && reserveSize() != DiskReserve::kBytes; ++i) {
    const fs::path file = mountPoint_ / ("fill-" + std::to_string(i) + ".bin");
    if (fs::exists(file)) {
      EXPECT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    }
  }
  ASSERT_EQ(reserveSize(), DiskReserve::kBytes) << "the reserve was not made again";
  unmountAndWait();

  // Full to the last byte from outside, too: the Drive still comes up.
  fillUntilRefused(data, "outside-");
  outcome = run(descriptor, mountPoint_);
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  // Remounting on a disk with no room at all still shows earlier content whole.
  EXPECT_EQ(fs::file_size(mountPoint_ / "fill-2.bin"), 1u << 20);
  EXPECT_EQ(::unlink((mountPoint_ / "fill-4.bin").c_str()), 0) << std::strerror(errno);

  // Once the disk has room again, the reserve is made again.
  for (const auto& entry : fs::directory_iterator(data)) {
    // Only the outside- files are removed, giving the disk room again while the Drive's own files
    // stay.
    if (entry.path().filename().string().starts_with("outside-")) fs::remove(entry.path());
  }
  EXPECT_EQ(::unlink((mountPoint_ / "fill-5.bin").c_str()), 0) << std::strerror(errno);
  // The removal of fill-5 is expected to find that room and restore the reserve at its full size.
  EXPECT_EQ(reserveSize(), DiskReserve::kBytes);
  unmountAndWait();
}

}  // namespace
}  // namespace varnel::volume_test
