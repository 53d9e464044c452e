// Two processes on one credential store with an expired token: one token
// request; the other process reuses what the first stored. The second
// process is this test binary again, running only the child test.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "Shared/Client/APIClient.h"
#include "tests/Shared/Client/ClientFixture.h"

extern char** environ;

namespace varnel {
namespace {

using testing_support::ClientFixture;
using testing_support::FlockCredentialStore;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The child's part; skipped unless the parent test started this process.
TEST(ForkedRefreshChild, SendsOneRequest) {
  if (std::string(env("VARNEL_CHILD_STORE")).empty()) GTEST_SKIP() << "parent-only helper";
  SessionConfiguration configuration;
  configuration.extraCAFile = env("VARNEL_CHILD_CA");
  auto store = std::make_shared<FlockCredentialStore>(env("VARNEL_CHILD_STORE"));
  APIClient client(env("VARNEL_CHILD_BASE_URL"), store,
                   std::make_shared<HttpSession>(configuration));
  Json reply = Json::parse(client.send("/api/echo", "GET"));
  std::ofstream(env("VARNEL_CHILD_RESULT")) << reply["headers"]["Authorization"].get<std::string>();
}

class ForkedRefreshTest : public ClientFixture {};

TEST_F(ForkedRefreshTest, TwoProcessesMakeOneTokenRequest) {
  char folderTemplate[] = "/tmp/varnel-forked-XXXXXX";
  ASSERT_TRUE(mkdtemp(folderTemplate));
  const std::filesystem::path folder = folderTemplate;
  FlockCredentialStore store(folder / "auth.json");
  service::TokenGrant grant = service_.model().issueTokens();
  service_.model().expireAccessToken(grant.accessToken);
  store.save({grant.accessToken, grant.refreshToken, Date::now().adding(-5)});
  // Slow enough that the second process arrives while the first refreshes.
  service_.model().setTokenDelay(std::chrono::milliseconds(300));

  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> variables = {
        "VARNEL_CHILD_STORE=" + (folder / "auth.json").string(),
        "VARNEL_CHILD_CA=" + service_.caFile().string(),
        "VARNEL_CHILD_BASE_URL=" + service_.baseURL(),
        "VARNEL_CHILD_RESULT=" + (folder / ("result" + std::to_string(i))).string()};
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ForkedRefreshChild.SendsOneRequest";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  // Watchdog: a child that hangs is killed, failing this test only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child " << pid << " hung";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_EQ(service_.requestCount("/api/auth/oauth2/token"), 1u);
  EXPECT_EQ(service_.requestCount("/api/echo"), 2u);
  std::optional<std::string> first = readWholeFile(folder / "result0");
  std::optional<std::string> second = readWholeFile(folder / "result1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, "Bearer " + store.load()->accessToken);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace varnel
