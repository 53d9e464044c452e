// The shipped `varnel` run from this build's application folder unpacked by
// hand, with an update feed on the local service over HTTPS (trusted through
// the configured extra CA): unpacked among a user's downloads it is offered
// no update, says why and keeps running; unpacked into a folder of its own it
// updates itself when asked and the new release starts.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <string>
#include <thread>

#include "tests/Varnel/App/EndToEndFixture.h"
#include "tests/platform/updates/ReleaseFixtures.h"
#include "tests/platform/updates/UserHome.h"

namespace varnel::view_test {
namespace {

using updates_test::TarEntry;

class VarnelUpdateEndToEnd : public EndToEndFixture {
 protected:
  bool mounts() const override { return false; }

  void SetUp() override {
    EndToEndFixture::SetUp();
    if (IsSkipped()) return;
    // The release the feed offers: a program that notes that it ran.
    const std::string release = updates_test::makeTarGz(updates_test::releaseEntries(
        {{TarEntry::file, "varnel", "#!/bin/sh\necho 1.4.0 > '" + newReleaseRan().string() + "'\n",
          0755},
         {TarEntry::file, "Info.json", R"({"CFBundleVersion": "140"})", 0644}}));
    service_.updates().publishFile("Varnel-1.4.0.tar.gz", release);
    service_.updates().publishFeed(
        updates_test::releaseFeed(service_.baseURL(), key_, release, "140"));
    info_["TWUpdateFeedURL"] = service_.baseURL() + "/updates/feed.json";
    info_["TWUpdatePublicEDKey"] = key_.publicKeyBase64();
    info_["CFBundleShortVersionString"] = "1.3.0";
    info_["CFBundleVersion"] = "130";
  }

  // This build's application folder, unpacked by hand into `folder`; its
  // program.
  static fs::path unpackInto(const fs::path& folder) {
    fs::create_directories(folder);
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(VARNEL_EXECUTABLE).parent_path())) {
      fs::copy_file(entry.path(), folder / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
    return folder / "varnel";
  }

  void launchFrom(const fs::path& program) {
    launch(Start::returningUser, appEnvironment(Start::returningUser), program.string());
    ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1", kMountTimeoutMs)) << log();
    ASSERT_EQ(send("open"), "ok");
    ASSERT_EQ(send("tab Settings"), "ok");
  }

  fs::path newReleaseRan() const { return dir_.path() / "new-release-ran"; }

  updates_test::ReleaseKey key_;
};

TEST_F(VarnelUpdateEndToEnd, AReleaseAmongTheUsersDownloadsOffersNoUpdateAndSaysWhy) {
  const updates_test::UserHome home(home_);
  const fs::path program = unpackInto(home_ / "Downloads");
  launchFrom(program);
  EXPECT_TRUE(
      waitFor("labels", "its folder also holds files that aren't Varnel's", kCommandTimeoutMs))
      << send("labels");
  EXPECT_EQ(send("click Check for Updates…"), "error no visible Check for Updates…");
  EXPECT_FALSE(screenshot("update-downloads-settings").empty());
  EXPECT_EQ(service_.requestCount("/updates/"), 0u) << "no update is looked for";
  EXPECT_EQ(log().find("update_install_started"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ / "Downloads/report.pdf"));
  EXPECT_FALSE(fs::exists(home_ / ".Downloads-update"));
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

TEST_F(VarnelUpdateEndToEnd, AReleaseInAFolderOfItsOwnUpdatesAndTheNewReleaseStarts) {
  const updates_test::UserHome home(home_);
  const fs::path folder = home_ / "Varnel-1.3.0";
  launchFrom(unpackInto(folder));
  ASSERT_TRUE(waitFor("labels", "[Check for Updates…]", kCommandTimeoutMs)) << send("labels");
  QElapsedTimer timer;
  timer.start();
  std::string answer = send("click Check for Updates…");
  while (answer != "ok" && timer.elapsed() < kCommandTimeoutMs && !HasFailure()) {
    std::this_thread::sleep_for(milliseconds(250));
    answer = send("click Check for Updates…");
  }
  ASSERT_EQ(answer, "ok");

  // The application quits for the installer, which swaps the release in
  // and starts it.
  ASSERT_TRUE(app_.waitForFinished(kMountTimeoutMs)) << log();
  QElapsedTimer started;
  started.start();
  while (!fs::exists(newReleaseRan()) && started.elapsed() < kMountTimeoutMs) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(readText(newReleaseRan()), "1.4.0\n") << log();
  EXPECT_NE(readText(folder / "Info.json").find("140"), std::string::npos);
  EXPECT_NE(log().find("update_install_started"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ / "Downloads/report.pdf"));
  EXPECT_FALSE(fs::exists(home_ / ".Varnel-1.3.0-update/release"));
}

}  // namespace
}  // namespace varnel::view_test
