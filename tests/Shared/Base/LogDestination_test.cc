/*
 * Checks where daemon log lines go: with a journal socket, each event is one datagram of journal
 * fields with private values hashed and no file written; without one, lines go to an owner-only
 * file under XDG_STATE_HOME that rotates by size. The fixture makes a fresh temporary folder per
 * test, and its teardown restores the default destination and subsystem so later tests are not
 * affected.
 */
#include "Shared/Base/LogDestination.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Shared/Base/FileDescriptor.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class LogDestinationTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "varnel-log-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the folder it
    // created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    Logger::setDestination(nullptr);
    Logger::setSubsystem("works.tarn.varnel");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  fs::path dir_;
};

TEST_F(LogDestinationTest, TheJournalGetsOneDatagramPerLineWithItsPriority) {
  const fs::path socketPath = dir_ / "journal.socket";
  // A bound datagram socket stands in for the journal, so the test reads exactly the bytes the
  // destination sends.
  FileDescriptor journal(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than sun_path keeps the path NUL-terminated, because address was zeroed.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(journal.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Logger::setDestination(LogDestination::forDaemon("works.test", "extension", socketPath));
  Logger("volume").error("mount_failed", {LogField::priv("drive", "drv_secret"),
                                          LogField::pub("error", "Not signed in")});
  char buffer[4096];
  // MSG_DONTWAIT makes the read fail at once instead of hanging if nothing was sent; the datagram
  // is expected to be queued by the time error returns.
  const ssize_t n = ::recv(journal.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0) << std::strerror(errno);
  const std::string datagram(buffer, static_cast<std::size_t>(n));
  // An error-level event maps to priority 3, the syslog error level.
  EXPECT_NE(datagram.find("PRIORITY=3\n"), std::string::npos) << datagram;
  EXPECT_NE(datagram.find("SYSLOG_IDENTIFIER=extension\n"), std::string::npos) << datagram;
  EXPECT_NE(datagram.find("VARNEL_CATEGORY=volume\n"), std::string::npos) << datagram;
  EXPECT_NE(datagram.find("MESSAGE=<volume> mount_failed drive=<mask.hash:'"), std::string::npos)
      << datagram;
  EXPECT_NE(datagram.find("error=\"Not signed in\"\n"), std::string::npos) << datagram;
  // The private drive value appears only as its mask hash.
  EXPECT_EQ(datagram.find("drv_secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "state")) << "no file when the journal is there";
}

TEST_F(LogDestinationTest, WithoutAJournalAPrivateFileUnderTheStateHomeRotatesBySize) {
  ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  // A folder someone made open to others is closed.
  fs::create_directories(dir_ / "state" / "works.test");
  ::chmod((dir_ / "state" / "works.test").c_str(), 0755);
  // dir_/none names no socket, so the file fallback is taken; the file is expected under the state
  // home after the variable is unset, so its path must be fixed by this point.
  Logger::setDestination(LogDestination::forDaemon("works.test", "extension", dir_ / "none"));
  Logger::setSubsystem("works.test");
  ::unsetenv("XDG_STATE_HOME");
  const fs::path file = dir_ / "state" / "works.test" / "extension.log";

  Logger logger("network");
  const std::string padding(1000, 'p');
  // The padding alone passes kDaemonLogFileBytes by ten lines, so at least one rotation must
  // happen.
  const int lines = static_cast<int>(LogDestination::kDaemonLogFileBytes / 1000) + 10;
  for (int i = 0; i < lines; ++i) {
    logger.info("request", {LogField::num("line", i), LogField::pub("padding", padding)});
  }
  fs::path rotated = file;
  rotated += ".1";
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_LE(fs::file_size(file), LogDestination::kDaemonLogFileBytes);
  EXPECT_LE(fs::file_size(rotated), LogDestination::kDaemonLogFileBytes);
  // The file is owner-only, and the folder made with 0755 above has been narrowed to 0700.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  const std::string newest = contents(file);
  EXPECT_NE(newest.find("<network> info request line=" + std::to_string(lines - 1) + " "),
            std::string::npos);
  std::string named = " works.test[";
  named += std::to_string(::getpid());
  named += "] <network> ";
  EXPECT_NE(newest.find(named), std::string::npos)
      << "each line names the subsystem the program set";
  // Whole lines on both sides of the cut.
  EXPECT_EQ(newest.back(), '\n');
  EXPECT_EQ(contents(rotated).back(), '\n');
  // line=0 is gone from the newest file, so rotation moved the earliest lines out instead of
  // letting the file grow.
  EXPECT_EQ(newest.find("line=0 "), std::string::npos);
}

}  // namespace
}  // namespace varnel
