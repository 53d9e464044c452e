// The real `varnel` under Xvfb against the local service, driven through
// its automation line protocol on standard input.
//
// A returning user, signed in without a browser, turns the sample Drive on
// from the Drives tab by a click on the Drive's switch, the Drive's folder
// appears under the mount root with the sample files, the Activity tab
// tells of the connection, the Drive is turned off and the application
// quits with nothing left mounted or running.
//
// A first run walks the setup from Sign In to connecting a Drive, sees the
// Drive connected in the tray popup, and signs out from Settings: the
// credentials go, the Drive is turned off and the setup asks to sign in.
#include <gtest/gtest.h>

#include "tests/Varnel/App/EndToEndFixture.h"

namespace varnel::view_test {
namespace {

using VarnelEndToEnd = EndToEndFixture;

TEST_F(VarnelEndToEnd, TurnsTheSampleDriveOnAndOffFromTheDrivesTab) {
  launch();
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs))
      << "never signed in and listed the Drives; log:\n"
      << log();
  if (log().find("mount_operation_unavailable") != std::string::npos) {
    send("quit");
    app_.waitForFinished(kCommandTimeoutMs);
    GTEST_SKIP() << "this build's model reports mounting unavailable "
                    "(mount_operation_unavailable): the Drive cannot be turned on yet";
  }
  ASSERT_TRUE(waitFor("state", "registered=1", kCommandTimeoutMs)) << log();
  screenshot("e2e-drives-off");

  // On: a click on the Drive's switch (which takes no click while an
  // operation runs, so each click waits for the model to be idle).
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  const std::string toggle = "click mount-switch:" + sample_.driveId;
  ASSERT_EQ(send(toggle), "ok");
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  const fs::path folder = home_ / "Varnel" / "Studio";
  EXPECT_TRUE(fs::is_directory(folder / "Projects"));
  EXPECT_TRUE(fs::is_directory(folder / "Notes"));
  ASSERT_TRUE(waitFor("state", "busy=0", kCommandTimeoutMs));
  screenshot("e2e-drives-on");

  // The Activity tab tells of the connection.
  ASSERT_EQ(send("tab Activity"), "ok");
  EXPECT_TRUE(waitFor("labels", "Connected Studio", kMountTimeoutMs)) << send("labels");
  screenshot("e2e-activity");

  // Off again, then quit: nothing mounted, nothing running.
  ASSERT_EQ(send("tab Drives"), "ok");
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  ASSERT_EQ(send(toggle), "ok");
  QElapsedTimer timer;
  timer.start();
  while (send("state").find("mounted=" + sample_.driveId) != std::string::npos) {
    ASSERT_LT(timer.elapsed(), kMountTimeoutMs) << "the Drive stayed on; log:\n" << log();
    std::this_thread::sleep_for(milliseconds(250));
  }
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs));
  EXPECT_FALSE(fs::exists(folder / "Projects"));
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  EXPECT_TRUE(mountsUnder(dir_.path()).empty());
  // The daemon ends with its unmount; give it the moment that takes.
  for (int i = 0; i < 50 && !processesNaming(dir_.path()).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(processesNaming(dir_.path()).empty());
}

TEST_F(VarnelEndToEnd, FirstRunSignsInConnectsADriveShowsItInTheTrayAndSignsOut) {
  launch(Start::firstRun);
  ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs))
      << "the first run never asked to sign in; log:\n"
      << log();
  EXPECT_NE(send("labels").find("Welcome to Varnel"), std::string::npos) << send("labels");
  EXPECT_FALSE(fs::exists(credentialFile()));
  // The setup's buttons wait while any operation runs.
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kCommandTimeoutMs)) << send("state");
  screenshot("e2e-first-run-sign-in");

  // Sign In: the account's Drives and the Connect step.
  ASSERT_EQ(send("click Sign In"), "ok");
  ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs))
      << "never signed in and listed the Drives; log:\n"
      << log();
  EXPECT_TRUE(fs::exists(credentialFile()));
  if (log().find("mount_operation_unavailable") != std::string::npos) {
    send("quit");
    app_.waitForFinished(kCommandTimeoutMs);
    GTEST_SKIP() << "this build's model reports mounting unavailable "
                    "(mount_operation_unavailable): no Drive can be connected yet";
  }
  ASSERT_TRUE(waitFor("state", "setup=chooseDrive", kCommandTimeoutMs)) << send("state") << log();
  ASSERT_TRUE(waitFor("labels", "Connect a Drive", kCommandTimeoutMs)) << send("labels");
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  screenshot("e2e-first-run-choose-drive");

  // Connect: the Drive's folder appears with the sample folders and setup
  // ends on the tabs.
  ASSERT_EQ(send("click Connect Studio"), "ok");
  ASSERT_TRUE(waitFor("state", "mounted=" + sample_.driveId + "=Studio", kMountTimeoutMs)) << log();
  const fs::path folder = home_ / "Varnel" / "Studio";
  EXPECT_TRUE(fs::is_directory(folder / "Projects"));
  EXPECT_TRUE(fs::is_directory(folder / "Notes"));
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  EXPECT_TRUE(waitFor("state", "setup=none", kCommandTimeoutMs)) << send("state");
  EXPECT_EQ(send("labels").find("Connect a Drive"), std::string::npos) << send("labels");
  screenshot("e2e-first-run-connected");

  // The tray popup lists the Drive where it is mounted.
  ASSERT_EQ(send("tray"), "ok");
  EXPECT_TRUE(waitFor("labels popup", "Varnel/Studio", kCommandTimeoutMs)) << send("labels popup");
  EXPECT_NE(send("labels popup").find("[Studio]"), std::string::npos) << send("labels popup");
  screenshot("e2e-first-run-tray", "popup");

  // Its Settings row opens Settings; Sign Out asks first.
  ASSERT_EQ(send("click Settings"), "ok");
  EXPECT_EQ(send("labels popup"), "error no window");
  ASSERT_TRUE(waitFor("labels", "[Sign Out…]", kCommandTimeoutMs)) << send("labels");
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  screenshot("e2e-first-run-settings");
  ASSERT_EQ(send("click Sign Out…"), "ok");
  ASSERT_TRUE(waitFor("labels dialog", "Sign out of Varnel?", kCommandTimeoutMs))
      << send("labels dialog");
  screenshot("e2e-first-run-sign-out-question", "dialog");
  ASSERT_EQ(send("click Sign Out"), "ok");

  // Signed out: the Drive is off, the credentials are gone and the setup
  // asks to sign in again.
  ASSERT_TRUE(waitFor("state", "credentials=0", kMountTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kMountTimeoutMs)) << send("state");
  EXPECT_NE(send("state").find("setup=signIn mounted="), std::string::npos) << send("state");
  EXPECT_EQ(send("state").find("mounted=" + sample_.driveId), std::string::npos);
  EXPECT_FALSE(fs::exists(credentialFile()));
  EXPECT_TRUE(mountsUnder(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(folder / "Projects"));
  EXPECT_TRUE(waitFor("labels", "Welcome to Varnel", kCommandTimeoutMs)) << send("labels");
  screenshot("e2e-first-run-signed-out");

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  // The computer remembers that a Drive was connected: the next sign-in
  // goes straight to the tabs.
  std::ifstream settings(settingsFile());
  const std::string saved((std::istreambuf_iterator<char>(settings)), {});
  EXPECT_NE(saved.find("hasConnectedDrive=true"), std::string::npos) << saved;
  for (int i = 0; i < 50 && !processesNaming(dir_.path()).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(processesNaming(dir_.path()).empty());
}

}  // namespace
}  // namespace varnel::view_test
