/*
 * Checks that the Secret Service credential backend finds nothing, and does not throw, in three
 * cases: there is no session bus, the bus has no Secret Service, or the bus never answers. It also
 * checks that the legacy credential file keeps working in these cases. The fixture owns a child
 * dbus-daemon started by startBareSessionBus, and it kills and reaps that child in TearDown. Each
 * test sets or removes DBUS_SESSION_BUS_ADDRESS before it builds a backend.
 */
#include "Shared/Credentials/SecretServiceBackend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "tests/Shared/Credentials/CredentialTestSupport.h"

namespace varnel {
namespace {

using testing::credentials;

// Attributes used by every lookup and remove here; none of the buses these tests provide holds an
// item with them.
const LegacyKeychainStore::Attributes kQuery = {
    {"service", "works.tarn.varnel.test"}, {"account", "oauth"}, {"access-group", "group"}};

class SecretService : public testing::CredentialFolderTest {
 protected:
  void TearDown() override {
    // daemon_ stays -1 unless fork ran. The child is killed and reaped before the base fixture's
    // teardown, so no process outlives the test.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    testing::CredentialFolderTest::TearDown();
  }

  // A private session bus on which nobody provides a Secret Service and
  // nothing can be activated. Its address, or nothing when there is no
  // dbus-daemon to run.
  std::optional<std::string> startBareSessionBus() {
    // The config only listens on a socket under root_ and allows every send and every name
    // ownership; it declares no services.
    std::filesystem::path config = root_ / "bus.conf";
    writeFileAtomically(
        config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
                    root_.string() + R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    // In the child, stdout becomes the pipe's write end, so the line printed by --print-address
    // arrives on out[0]. If exec fails, the child exits with 127 and the parent reads nothing.
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::string configArg = "--config-file=" + config.string();
      ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--print-address",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    // Reads one byte at a time up to the first newline, because the daemon keeps stdout open with
    // --nofork and reading to end of file would block.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    // End of file before any byte, as after a failed exec, means no bus; TearDown still reaps that
    // exited child.
    if (address.empty()) return std::nullopt;
    return address;
  }

  // Pid of the forked dbus-daemon, or -1 when none was forked.
  pid_t daemon_ = -1;
};

TEST_F(SecretService, WithoutASessionBusThereIsNoItemAndTheFileWorks) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With no bus address set, lookup must give nullopt and remove must not throw.
  SecretServiceBackend backend;
  EXPECT_EQ(backend.lookup(kQuery), std::nullopt);
  EXPECT_NO_THROW(backend.remove(kQuery));

  // The real legacy store, as both programs build it.
  TarnWorksCredentialFile store(authPath_, /*legacyKeychain=*/true);
  // Runs load, save, update, discard and signOut with the legacy keychain option on while no bus
  // can be reached.
  EXPECT_EQ(store.load(), std::nullopt);
  store.save(credentials("a", "r"));
  // The transform appends to the stored access token, so "a" becomes "a!", and update returns
  // that.
  EXPECT_EQ(store.update([](const auto& current) {
    return std::optional<OAuthCredentials>(credentials(current->accessToken + "!", "r"));
  }),
            credentials("a!", "r"));
  // The stored refresh token matches the rejected one, so discard removes the credentials and the
  // next load is empty.
  store.discard(credentials("a!", "r"));
  EXPECT_EQ(store.load(), std::nullopt);
  store.signOut();
}

TEST_F(SecretService, ABusWithoutSecretServiceHasNoItem) {
  std::optional<std::string> address = startBareSessionBus();
  // Skips rather than fails on machines without dbus-daemon.
  if (!address) GTEST_SKIP() << "no dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

  // The timeout is long, so a nullopt here comes from the bus itself and not from the call being
  // cut off.
  SecretServiceBackend backend(std::chrono::milliseconds(10000));
  EXPECT_EQ(backend.lookup(kQuery), std::nullopt);
  EXPECT_NO_THROW(backend.remove(kQuery));

  TarnWorksCredentialFile store(authPath_, /*legacyKeychain=*/true);
  EXPECT_EQ(store.load(), std::nullopt);
  store.save(credentials("a", "r"));
  EXPECT_EQ(store.load(), credentials("a", "r"));
}

TEST_F(SecretService, AServiceThatNeverAnswersIsCutOff) {
  // A socket that accepts connections and never speaks: the bus handshake
  // hangs until the call's own timeout cancels it.
  std::filesystem::path socketPath = root_ / "silent";
  // The socket listens but never accepts, so connect succeeds and the client then waits for a
  // handshake reply that never comes.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path, so the zeroed addr keeps a terminating byte.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath.string()).c_str(), 1);

  // Without the backend's own 200 ms limit, this lookup would hang the test.
  SecretServiceBackend backend(std::chrono::milliseconds(200));
  EXPECT_EQ(backend.lookup(kQuery), std::nullopt);
  ::close(listener);
}

}  // namespace
}  // namespace varnel
