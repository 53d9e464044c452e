// One Varnel per user, whatever surroundings each start has: the real
// `varnel` runs under Xvfb, and a later start, with a runtime folder or
// without one (a terminal over ssh, a `su` shell), either hands its argument
// to it or says why it cannot and ends. It never runs as a second Varnel.
#include <QProcess>
#include <filesystem>
#include <string>

#include "tests/Varnel/App/EndToEndFixture.h"

namespace varnel::view_test {
namespace {

namespace fs = std::filesystem;

class VarnelSingleInstance : public EndToEndFixture {
 protected:
  bool mounts() const override { return false; }

  // The surroundings of a start with the fixture's runtime folder, or none.
  QProcessEnvironment startEnvironment(bool runtimeFolder) const {
    QProcessEnvironment env = appEnvironment(Start::firstRun);
    if (!runtimeFolder) env.remove("XDG_RUNTIME_DIR");
    return env;
  }

  struct Ended {
    int exitCode = 0;
    std::string said;
  };

  // A later start with `argument`; nothing when it did not end by itself
  // (it ran beside the first, and is killed).
  std::optional<Ended> startAgain(bool runtimeFolder, const QString& argument) {
    QProcessEnvironment env = startEnvironment(runtimeFolder);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess later;
    later.setProcessEnvironment(env);
    later.start(VARNEL_EXECUTABLE, argument.isEmpty() ? QStringList() : QStringList{argument});
    if (!later.waitForFinished(kCommandTimeoutMs)) {
      later.kill();
      later.waitForFinished(5000);
      return std::nullopt;
    }
    return Ended{later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1,
                 QString::fromUtf8(later.readAllStandardError()).toStdString()};
  }
};

// The first start and a later one look for the socket in different places
// (only one of them has a runtime folder), or one of them can have no
// socket: the later one finds the first running all the same, says why it
// cannot reach it and ends with a failure; a sign-in link it carried is
// said to be lost. A later start that finds the socket hands its argument
// over and ends as it always did.
TEST_F(VarnelSingleInstance, ALaterStartThatCannotReachTheFirstEndsAndSaysWhy) {
  const fs::path stateRun = dir_.path() / "state" / "works.tarn.varnel" / "run";
  struct Case {
    const char* what;
    bool firstHasRuntimeFolder;
    bool laterHasRuntimeFolder;
    // The state folder's run folder is there already, open for others to
    // enter (0755), so no socket can be made in it.
    bool openStateFolder;
    bool handsOver;
    const char* reason;  // in what the later start says
  };
  const Case cases[] = {
      {"first with a runtime folder, later without", true, false, false, false,
       "nothing answers on"},
      {"first without a runtime folder, later with", false, true, false, false,
       "nothing answers on"},
      {"neither with a runtime folder, the state folder 0755", false, false, true, false,
       "is open to other users"},
      {"both with the runtime folder", true, true, false, true, ""},
      {"both without a runtime folder", false, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "state");
    if (c.openStateFolder) {
      fs::create_directories(stateRun);
      fs::permissions(stateRun, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    launch(Start::firstRun, startEnvironment(c.firstHasRuntimeFolder), VARNEL_EXECUTABLE);
    ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs)) << log();

    for (const QString& argument :
         {QString(), QString("tarn-works://oauth/callback?code=c&state=s")}) {
      SCOPED_TRACE(argument.toStdString());
      const std::optional<Ended> later = startAgain(c.laterHasRuntimeFolder, argument);
      if (!later) {
        ADD_FAILURE() << "a later start ran beside the first";
        continue;
      }
      if (c.handsOver) {
        EXPECT_EQ(later->exitCode, 0) << later->said;
        continue;
      }
      EXPECT_NE(later->exitCode, 0);
      EXPECT_NE(later->said.find("Varnel is already running, and this start cannot reach it"),
                std::string::npos)
          << later->said;
      EXPECT_NE(later->said.find(c.reason), std::string::npos) << later->said;
      EXPECT_EQ(later->said.find("sign in again") != std::string::npos, !argument.isEmpty())
          << later->said;
    }
    // The first runs on as it was.
    EXPECT_NE(send("state").find("setup=signIn"), std::string::npos);
    EXPECT_EQ(send("quit"), "ok");
    EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  }
}

}  // namespace
}  // namespace varnel::view_test
