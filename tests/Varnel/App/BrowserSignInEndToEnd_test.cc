// Signing in through the browser as a user does, with Varnel installed by
// `cmake --install` into a temporary prefix whose desktop entry claims the
// tarn-works: links, or with nothing installed: a release unpacked by hand
// and the copy the move makes, which write that entry themselves. `varnel`
// runs under Xvfb with the desktop's own xdg-open (Debian's xdg-utils, no
// desktop environment: the generic rules), and the "browser" is a script
// named by BROWSER that hands the link on with xdg-open or gio open.
//
// A browser that signs in fetches the authorize page from the local service
// and opens the link it redirects to with xdg-open: the desktop finds the
// handler in the installed entry and starts a second `varnel` with the link,
// which hands it to the running one; that one ends signed in with the
// sample organization's Drives.
//
// A browser that was closed without a word leaves the sign-in waiting, with
// the controls an operation holds disabled; Cancel, in the setup or in the
// menu, returns to Sign In with every control enabled again.
#include <QElapsedTimer>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <string>

#include "Shared/Base/FileUtil.h"
#include "Varnel/Model/InstallLocation.h"
#include "tests/Varnel/App/EndToEndFixture.h"

namespace varnel::view_test {
namespace {

namespace fs = std::filesystem;

constexpr int kInstallTimeoutMs = 120'000;
constexpr char kDesktopEntry[] = "works.tarn.varnel.desktop";

class BrowserSignInFixture : public EndToEndFixture {
 protected:
  bool mounts() const override { return false; }

  void SetUp() override {
    if (!onPath("xdg-open") || !onPath("xdg-mime") || !onPath("curl")) {
      GTEST_SKIP() << "xdg-utils or curl is not installed (Debian packages xdg-utils, curl)";
    }
    EndToEndFixture::SetUp();
    if (IsSkipped()) return;
    prefix_ = dir_.path() / "prefix";
    fs::create_directories(prefix_ / "share");
    browserLog_ = dir_.path() / "browser.log";
  }

  // `cmake --install` of this build into the test's prefix. Its own
  // component's manifest, so the install test's manifest is left alone.
  void install() {
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(VARNEL_CMAKE_COMMAND,
                {"--install", VARNEL_BUILD_DIR, "--prefix",
                 QString::fromStdString(prefix_.string()), "--component", "Unspecified"});
    ASSERT_TRUE(cmake.waitForFinished(kInstallTimeoutMs));
    ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAll().toStdString();
    const std::optional<std::string> entry =
        readWholeFile(prefix_ / "share" / "applications" / kDesktopEntry);
    ASSERT_TRUE(entry) << "no desktop entry installed";
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tarn-works;"), std::string::npos) << *entry;
    ASSERT_TRUE(fs::exists(prefix_ / "bin" / "varnel"));
  }

  // A browser on PATH through BROWSER. One that signs in asks the
  // authorize page (the person's consent is the stand-in's at once) and
  // opens the redirect's link with xdg-open, as a browser hands a link of
  // another scheme to the desktop. Either writes down what it was asked to
  // open. Anything but the service's page it refuses, so a link the desktop
  // fails to hand to Varnel cannot come back here.
  fs::path writeBrowser(bool signsIn, const std::string& opener = "xdg-open") {
    const fs::path folder = dir_.path() / "browser";
    fs::create_directories(folder);
    const fs::path script = folder / "test-browser";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$1\" >> '" << browserLog_.string() << "'\n"
        << "case \"$1\" in '" << service_.baseURL() << "'/*) ;; *) exit 1 ;; esac\n";
    if (signsIn) {
      out << "location=$(curl -sS --cacert '" << service_.caFile().string()
          << "' -o /dev/null -D - \"$1\" | sed -n 's/^[Ll]ocation: *//p' | tr -d '\\r')\n"
          << "[ -n \"$location\" ] || exit 1\n"
          << "exec " << opener << " \"$location\"\n";
    }
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The desktop as a session without a desktop environment has it: only
  // the test prefix's applications (none unless installed) and the user's
  // own, no other settings, and the desktop's own xdg-open rather than the
  // fixture's stand-in.
  QProcessEnvironment desktopEnvironment(const fs::path& browser) const {
    QProcessEnvironment env = appEnvironment(Start::firstRun);
    env.remove("VARNEL_HEADLESS_SIGN_IN");
    env.insert("PATH", QProcessEnvironment::systemEnvironment().value("PATH"));
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
          "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "WAYLAND_DISPLAY",
          "DBUS_SESSION_BUS_ADDRESS", "XDG_MENU_PREFIX"}) {
      env.remove(name);
    }
    fs::create_directories(dir_.path() / "config-dirs");
    env.insert("XDG_DATA_DIRS", QString::fromStdString((prefix_ / "share").string()));
    env.insert("XDG_CONFIG_DIRS", QString::fromStdString((dir_.path() / "config-dirs").string()));
    env.insert("BROWSER", QString::fromStdString(browser.string()));
    if (withoutRuntimeFolder_) {
      env.remove("XDG_RUNTIME_DIR");
      env.insert("TMPDIR", QString::fromStdString((dir_.path() / "tmp").string()));
    }
    return env;
  }

  std::string browserLog() const { return readWholeFile(browserLog_).value_or(""); }

  // Waits until the browser was asked to open the authorize page.
  bool browserOpened() {
    QElapsedTimer timer;
    timer.start();
    const std::string page = service_.baseURL() + "/api/auth/oauth2/authorize?";
    while (timer.elapsed() < kCommandTimeoutMs) {
      if (browserLog().find(page) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The desktop entry the desktop's own lookup finds for the link.
  std::string schemeHandler(const fs::path& browser) {
    QProcess query;
    query.setProcessEnvironment(desktopEnvironment(browser));
    query.start("xdg-mime", {"query", "default", "x-scheme-handler/tarn-works"});
    if (!query.waitForFinished(kCommandTimeoutMs)) return "(xdg-mime did not finish)";
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed().toStdString();
  }

  // `program` started as a first run signs in through the browser, which
  // hands the link on with `opener`, and ends with the sample
  // organization's Drives listed; then it quits.
  void signInThroughTheBrowser(const fs::path& program, const std::string& opener,
                               const std::string& screenshotName) {
    launch(Start::firstRun, desktopEnvironment(writeBrowser(true, opener)), program.string());
    ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs)) << log();
    ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kCommandTimeoutMs)) << send("state");
    EXPECT_FALSE(fs::exists(credentialFile()));

    ASSERT_EQ(send("click Sign In"), "ok");
    ASSERT_TRUE(waitFor("state", "credentials=1 loaded=1 drives=2", kMountTimeoutMs))
        << "never signed in and listed the Drives; browser:\n"
        << browserLog() << "log:\n"
        << log();
    EXPECT_TRUE(browserOpened()) << browserLog();
    // Only the authorize page reached the browser: the link went to Varnel.
    EXPECT_EQ(browserLog().find("\ntarn-works:"), std::string::npos) << browserLog();
    EXPECT_EQ(browserLog().rfind("tarn-works:", 0), std::string::npos) << browserLog();
    EXPECT_TRUE(fs::exists(credentialFile()));
    EXPECT_NE(log().find("oauth_sign_in_succeeded"), std::string::npos);
    ASSERT_TRUE(waitFor("state", "operations=0", kMountTimeoutMs)) << send("state");
    EXPECT_NE(send("state").find("signingIn=0"), std::string::npos);
    EXPECT_EQ(log().find("oauth_sign_in_failed"), std::string::npos) << log();
    screenshot(screenshotName);

    EXPECT_EQ(send("quit"), "ok");
    EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
  }

  fs::path prefix_;
  fs::path browserLog_;
  // The session has no $XDG_RUNTIME_DIR; its temporary folder is the test's.
  bool withoutRuntimeFolder_ = false;
};

class BrowserSignInEndToEnd : public BrowserSignInFixture {
 protected:
  void SetUp() override {
    BrowserSignInFixture::SetUp();
    if (IsSkipped()) return;
    install();
  }

  fs::path installedVarnel() const { return prefix_ / "bin" / "varnel"; }
};

TEST_F(BrowserSignInEndToEnd, TheDesktopHandsTheBrowsersLinkToTheRunningApp) {
  EXPECT_EQ(schemeHandler(writeBrowser(true)), kDesktopEntry);
  signInThroughTheBrowser(installedVarnel(), "xdg-open", "e2e-browser-signed-in");
  // The install keeps its own entry: the program wrote none of its own.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "applications" / kDesktopEntry));
}

TEST_F(BrowserSignInEndToEnd, CancelEndsASignInTheBrowserNeverFinishes) {
  launch(Start::firstRun, desktopEnvironment(writeBrowser(false)), installedVarnel().string());
  ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs)) << log();
  ASSERT_TRUE(waitFor("state", "busy=0 operations=0", kCommandTimeoutMs)) << send("state");
  // Signed out, only Sign Out takes no click.
  const std::string idle = "ok Sign Out";
  EXPECT_EQ(waitForAnswer("disabled", idle, kCommandTimeoutMs), idle);

  // From the setup: the browser opens and the sign-in waits, holding what
  // an operation holds, with Cancel offered in the setup and the menu.
  ASSERT_EQ(send("click Sign In"), "ok");
  ASSERT_TRUE(waitFor("state", "signingIn=1", kCommandTimeoutMs)) << send("state");
  EXPECT_TRUE(browserOpened()) << browserLog() << log();
  ASSERT_TRUE(waitFor("labels", "[Cancel]", kCommandTimeoutMs)) << send("labels");
  const std::string waiting = send("disabled");
  for (const char* held : {"Signing In…", "Sign In…", "Sign Out", "Refresh"}) {
    EXPECT_NE(waiting.find(held), std::string::npos) << held << " in " << waiting;
  }
  EXPECT_EQ(waiting.find("Cancel"), std::string::npos) << waiting;
  screenshot("e2e-browser-waiting");
  ASSERT_EQ(send("click Cancel"), "ok");
  ASSERT_TRUE(waitFor("state", "operations=0", kCommandTimeoutMs)) << send("state");
  ASSERT_TRUE(waitFor("state", "signingIn=0", kCommandTimeoutMs)) << send("state");
  EXPECT_NE(send("state").find("setup=signIn"), std::string::npos) << send("state");
  ASSERT_TRUE(waitFor("labels", "[Sign In]", kCommandTimeoutMs)) << send("labels");
  EXPECT_EQ(send("labels").find("[Cancel]"), std::string::npos) << send("labels");
  EXPECT_EQ(waitForAnswer("disabled", idle, kCommandTimeoutMs), idle);
  EXPECT_FALSE(fs::exists(credentialFile()));
  screenshot("e2e-browser-cancelled");

  // From the menu: the same end.
  ASSERT_EQ(send("menu Sign In…"), "ok");
  ASSERT_TRUE(waitFor("state", "signingIn=1", kCommandTimeoutMs)) << send("state");
  ASSERT_EQ(send("menu Cancel Sign In"), "ok");
  ASSERT_TRUE(waitFor("state", "operations=0", kCommandTimeoutMs)) << send("state");
  ASSERT_TRUE(waitFor("state", "signingIn=0", kCommandTimeoutMs)) << send("state");
  EXPECT_EQ(waitForAnswer("disabled", idle, kCommandTimeoutMs), idle);
  EXPECT_EQ(send("menu Cancel Sign In"), "error no menu item Cancel Sign In");

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

// Where no private folder for the socket can be had, the application says
// so and runs on its own; it neither listens nor hands anything over there.
// A later start, plain or with a sign-in link, cannot reach it either: it
// says why and ends rather than run a second Varnel.
TEST_F(BrowserSignInEndToEnd, WithoutAPrivateSocketFolderTheAppRunsAloneAndSaysSo) {
  const fs::path open = dir_.path() / "open-run";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  QProcessEnvironment env = desktopEnvironment(writeBrowser(false));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(open.string()));
  launch(Start::firstRun, env, installedVarnel().string());
  ASSERT_TRUE(waitFor("state", "setup=signIn", kCommandTimeoutMs)) << log();
  EXPECT_NE(log().find("single_instance_unavailable"), std::string::npos) << log();
  EXPECT_NE(log().find("is open to other users"), std::string::npos) << log();
  EXPECT_TRUE(fs::is_empty(open)) << "a socket was made in a folder others may enter";

  env.insert("QT_QPA_PLATFORM", "offscreen");
  for (const QString& argument :
       {QString(), QString("tarn-works://oauth/callback?code=c&state=s")}) {
    SCOPED_TRACE(argument.toStdString());
    QProcess later;
    later.setProcessEnvironment(env);
    later.start(QString::fromStdString(installedVarnel().string()),
                argument.isEmpty() ? QStringList() : QStringList{argument});
    const bool ended = later.waitForFinished(kCommandTimeoutMs);
    if (!ended) {
      later.kill();
      later.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "a later start ran beside the first";
    EXPECT_NE(later.exitCode(), 0);
    const std::string said = QString::fromUtf8(later.readAllStandardError()).toStdString();
    EXPECT_NE(said.find("Varnel is already running, and this start cannot reach it"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("is open to other users"), std::string::npos) << said;
    EXPECT_EQ(said.find("sign in again") != std::string::npos, !argument.isEmpty()) << said;
  }
  EXPECT_NE(send("state").find("setup=signIn"), std::string::npos);
  EXPECT_EQ(send("quit"), "ok");
  EXPECT_TRUE(app_.waitForFinished(kCommandTimeoutMs));
}

// Without a runtime folder, a folder another user made first under the
// temporary folder, where such a socket could go, keeps nothing from
// working: the socket lives in the user's state home, and the browser's
// link reaches the running Varnel.
TEST_F(BrowserSignInEndToEnd, WithoutARuntimeFolderAnotherUsersFolderTakesNothing) {
  const fs::path taken = dir_.path() / "tmp" / ("works.tarn.varnel-" + std::to_string(::geteuid()));
  fs::create_directories(taken);
  fs::permissions(taken, fs::perms::owner_all);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  withoutRuntimeFolder_ = true;
  signInThroughTheBrowser(installedVarnel(), "xdg-open", "e2e-browser-signed-in-without-runtime");
  const fs::path folder = dir_.path() / "state" / "works.tarn.varnel" / "run";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(taken));
}

// Nothing installed: a release unpacked by hand into a folder of its own
// writes the desktop entry itself, so the browser's link comes back through
// xdg-open; the copy the move makes in ~/Applications/Varnel then points
// that entry at itself, and the link comes back through gio open.
class BrowserSignInWithoutInstall : public BrowserSignInFixture {};

TEST_F(BrowserSignInWithoutInstall, AnUnpackedReleaseAndItsMovedCopyGetTheBrowsersLink) {
  const fs::path unpacked = home_ / "Downloads" / "varnel-1.0";
  const fs::path moved = InstallLocation::moveDestination(home_);
  fs::create_directories(unpacked.parent_path());
  fs::create_directories(moved.parent_path());
  InstallLocation::copyInstallFolder(fs::path(VARNEL_EXECUTABLE).parent_path(), unpacked, "varnel");
  const fs::path entry = dir_.path() / "data" / "applications" / kDesktopEntry;
  const std::string opener = onPath("gio") ? "gio open" : "xdg-open";

  signInThroughTheBrowser(unpacked / "varnel", "xdg-open", "e2e-browser-signed-in-unpacked");
  std::string text = readWholeFile(entry).value_or("");
  EXPECT_NE(text.find("\nExec=" + (unpacked / "varnel").string() + " %u\n"), std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(dir_.path() / "data/icons/hicolor/scalable/apps/works.tarn.varnel.svg"));
  if (HasFatalFailure()) return;

  // The move's own copy, then a new first run from there.
  InstallLocation::copyInstallFolder(unpacked, moved, "varnel");
  fs::remove(credentialFile());
  signInThroughTheBrowser(moved / "varnel", opener, "e2e-browser-signed-in-moved");
  text = readWholeFile(entry).value_or("");
  EXPECT_NE(text.find("\nExec=" + (moved / "varnel").string() + " %u\n"), std::string::npos)
      << text;
  EXPECT_EQ(schemeHandler(writeBrowser(true)), kDesktopEntry);
}

}  // namespace
}  // namespace varnel::view_test
