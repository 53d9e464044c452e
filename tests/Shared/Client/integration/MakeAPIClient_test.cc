#include "Shared/Client/MakeAPIClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Shared/Base/Error.h"
#include "Shared/Support/Configuration.h"

namespace varnel {
namespace {

TEST(MakeAPIClient, BuildsOnTheContainerOrFailsWithTheCredentialFilesError) {
  char pattern[] = "/tmp/varnel-factory-XXXXXX";
  std::filesystem::path home = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  EXPECT_NE(makeAPIClient(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home / appGroupIdentifier()));

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  try {
    makeAPIClient();
    ADD_FAILURE() << "a client was built without a container";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.posixCode(), EACCES);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace varnel
