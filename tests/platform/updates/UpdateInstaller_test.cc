/*
 * Tests UpdateInstaller, which waits for the running application's process to end, checks the
 * staged release and the install folder against their manifests, swaps the release in, removes the
 * replaced copy and may start a program from the new folder. It runs both in-process through
 * install() and as the separate tool at VARNEL_UPDATE_INSTALLER, driven by the command line that
 * arguments() builds and parse() reads. The fixture writes an old install folder and a staged
 * release under root_. Cases spoil one of them and compare treeOf snapshots to show that a refusal
 * moves nothing. FakeApplication supplies the process the installer waits on, and its quit() ends
 * that process.
 */
#include "platform/updates/UpdateInstaller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "ReleaseFixtures.h"
#include "UserHome.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // Missing parent folders are created first, so a case can place a file inside a folder that does
  // not exist yet, such as Varnel/varnel/mydoc.txt. The mode defaults to owner read and write.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, perms);
}

using updates_test::readFile;
using updates_test::TarEntry;
using updates_test::treeOf;
using updates_test::UserHome;
using updates_test::writeApplicationFolder;
using FakeApplication = updates_test::RunningApplication;
bool waitFor(const std::function<bool()>& condition) { return updates_test::waitUntil(condition); }

// Runs the real tool with `arguments` and waits for it: its exit status and
// what it printed.
std::pair<int, std::string> runTool(const std::vector<std::string>& arguments) {
  // Each argument is wrapped in single quotes so a path with spaces stays one word for the shell
  // that popen starts.
  std::string command = std::string("'") + VARNEL_UPDATE_INSTALLER + "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  // Sending stderr into the same pipe lets callers search the tool's error messages in its output.
  FILE* tool = popen((command + " 2>&1").c_str(), "r");
  if (tool == nullptr) return {-1, ""};
  char line[256] = {};
  std::string output;
  while (fgets(line, sizeof line, tool)) output += line;
  const int status = pclose(tool);
  // A tool ended by a signal reports -1, which callers checking for a nonzero status also accept.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class UpdateInstallerTest : public ::testing::Test {
 protected:
  // writeApplicationFolder also writes the varnel-manifest.json that later cases remove or
  // contradict.
  void SetUp() override {
    root_ = updates_test::freshTestFolder("varnel-installer-");
    writeApplicationFolder(root_ / "Varnel", {{TarEntry::file, "varnel", "old", 0755}});
    // The relaunched program leaves a mark, so the test sees it ran.
    writeApplicationFolder(
        root_ / "staged",
        {{TarEntry::file, "varnel", "new", 0755},
         {TarEntry::file, "start",
          "#!/bin/sh\necho relaunched > '" + (root_ / "relaunched").string() + "'\n", 0755}});
  }
  void TearDown() override { fs::remove_all(root_); }

  UpdateInstallation installation(pid_t pid) const {
    // relaunch names start, relative to the folder being installed; the last optional field is
    // left empty.
    return UpdateInstallation{pid, root_ / "staged", root_ / "Varnel", fs::path("start"),
                              std::nullopt};
  }

  fs::path root_;
};

TEST_F(UpdateInstallerTest, SwapsTheReleaseInOnlyAfterTheApplicationQuitsAndRelaunches) {
  FakeApplication app;
  // install() blocks until the process ends, so it runs on another thread. The 300 ms wait then
  // shows it is still blocked.
  auto installing = std::async(std::launch::async, [&] {
    UpdateInstaller::install(installation(app.pid()), std::chrono::minutes(2));
  });
  // While the application runs, nothing moves.
  EXPECT_EQ(installing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(readFile(root_ / "Varnel/varnel"), "old");

  app.quit();
  installing.get();
  EXPECT_EQ(readFile(root_ / "Varnel/varnel"), "new");
  EXPECT_FALSE(fs::exists(root_ / "staged"));
  // A replaced copy would sit next to the install folder with .replaced- in its name, so finding
  // no such name shows it was removed.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".replaced-"), std::string::npos)
        << "the old copy is removed";
  }
  // The start script may run only after install() returns, so its mark is polled rather than read
  // at once.
  EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));
}

TEST_F(UpdateInstallerTest, OnlyAnApplicationFolderIsReplacedAndOnlyByACompleteRelease) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    fs::path installFolder = "Varnel";
  };
  const std::vector<Case> cases = {
      {"no release", [&] { fs::remove_all(root_ / "staged"); }},
      {"no program to relaunch", [&] { fs::remove(root_ / "staged/start"); }},
      {"a release without its manifest",
       [&] { fs::remove(root_ / "staged/varnel-manifest.json"); }},
      {"a release with a file its manifest does not name",
       [&] { writeFile(root_ / "staged/stowaway", "x"); }},
      {"a release whose manifest names another application",
       [&] {
         // A manifest that names a different application id from the one the installer accepts.
         writeFile(root_ / "staged/varnel-manifest.json",
                   R"({"application": "org.example.other", "files": ["varnel", "start"]})");
       }},
      {"an install folder without the manifest",
       [&] { fs::remove(root_ / "Varnel/varnel-manifest.json"); }},
      {"an install folder that holds a file of someone else's",
       [&] { writeFile(root_ / "Varnel/notes.txt", "mine"); }},
      {"an install folder whose listed program is a folder of the user's",
       [&] {
         // The listed varnel file is replaced by a folder that holds a user's file, which a swap
         // would carry away.
         fs::remove(root_ / "Varnel/varnel");
         writeFile(root_ / "Varnel/varnel/mydoc.txt", "mine");
       }},
      {"an install folder whose manifest lists a path",
       [&] {
         // ../notes.txt would reach outside the folder, so the manifest must be refused even
         // though every one of Varnel's own files is present.
         writeFile(root_ / "Varnel/varnel-manifest.json",
                   R"({"application": "works.tarn.varnel", "files": ["varnel", "../notes.txt"]})");
       }},
      {"a link to the install folder",
       [&] { fs::create_directory_symlink(root_ / "Varnel", root_ / "Linked"); }, "Linked"},
      {"no install folder", [] {}, "Missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown then SetUp rebuilds root_ from nothing, so each case spoils a fresh pair of
    // folders.
    TearDown();
    SetUp();
    c.spoil();
    const auto before = treeOf(root_);
    UpdateInstallation asked = installation(0);
    asked.installFolder = root_ / c.installFolder;
    try {
      // The one-second limit keeps a case from waiting long on the process; every case must be
      // refused before anything moves.
      UpdateInstaller::install(asked, std::chrono::seconds(1));
      ADD_FAILURE() << "it was installed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), UpdateError::installationFailed);
    }
    // treeOf covers root_ as a whole, including the staged release, so any rename, deletion or
    // partial copy fails the comparison.
    EXPECT_EQ(treeOf(root_), before) << "nothing moved";
  }
}

// The application quit for the update, so whatever the tool refuses or fails
// at, it starts the Varnel that was running again, from where it ran, and
// drops the release the updater staged beside it. Why it refused is left in
// the failure note, private to the user, before anything starts again.
TEST_F(UpdateInstallerTest, ARefusalRelaunchesTheRunningVarnelAndRemovesTheStagedRelease) {
  const fs::path install = root_ / "Varnel";
  // The staging folder sits next to the install folder, hidden and named after it. The release
  // goes in its release subfolder, next to a ready.json marker.
  const fs::path staging = UpdateInstaller::stagingFolderFor(install);
  ASSERT_EQ(staging, root_ / ".Varnel-update");
  const fs::path relaunched = root_ / "relaunched";
  const fs::path note = root_ / "state" / "update-failure";
  const fs::path noteSeen = root_ / "note-seen";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string noted;
    bool relaunch = true;
  };
  const std::vector<Case> cases = {
      {"a file of the user's in the install folder",
       [&] { writeFile(install / "report.pdf", "mine"); },
       install.string() + " holds files that are not Varnel's (\"report.pdf\")"},
      {"a listed name that is a folder of the user's",
       [&] {
         fs::remove(install / "Info.json");
         writeFile(install / "Info.json/mydoc.txt", "mine");
       },
       "(\"Info.json\")"},
      {"an incomplete release", [&] { fs::remove(staging / "release/varnel-manifest.json"); },
       "the release is not complete"},
      {"a refusal at quit, when nothing is to run again",
       [&] { writeFile(install / "report.pdf", "mine"); }, "(\"report.pdf\")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // SetUp's folder is replaced because here varnel itself is the program started again, and
    // Info.json is a listed file that a case can turn into a folder.
    fs::remove_all(install);
    // The Varnel started again notes what the failure note said then.
    writeApplicationFolder(install,
                           {{TarEntry::file, "varnel",
                             "#!/bin/sh\ncat '" + note.string() + "' > '" + noteSeen.string() +
                                 "'\necho old \"$@\" > '" + relaunched.string() + "'\n",
                             0755},
                            {TarEntry::file, "Info.json", "{}", 0644}});
    writeApplicationFolder(staging / "release", {{TarEntry::file, "varnel", "new", 0755},
                                                 {TarEntry::file, "Info.json", "{}", 0644}});
    std::ofstream(staging / "ready.json") << "{}";
    c.spoil();
    // The snapshot is taken after spoiling, since the spoiled install folder is exactly what must
    // survive unchanged.
    const auto installed = treeOf(install);

    FakeApplication app;
    // These are built by hand so the failure note path can be set and, per case, --relaunch left
    // out.
    std::vector<std::string> arguments = {
        "--pid",     std::to_string(app.pid()), "--staged",       (staging / "release").string(),
        "--install", install.string(),          "--failure-note", note.string()};
    if (c.relaunch) arguments.insert(arguments.end(), {"--relaunch", "varnel"});
    auto running = std::async(std::launch::async, [&] { return runTool(arguments); });
    // Nothing runs again while the application still does.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    app.quit();
    const auto [status, output] = running.get();
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("The update cannot be installed"), std::string::npos) << output;
    EXPECT_EQ(treeOf(install), installed) << "the installed copy is as it was";
    EXPECT_NE(readFile(note).find(c.noted), std::string::npos) << readFile(note);
    // The two finds return the same position only if the note's text appears in the output where
    // the heading starts, so the note begins with the tool's own message.
    EXPECT_EQ(output.find(readFile(note)), output.find("The update cannot be installed"))
        << "the note says what the tool said";
    // The note file must be 0600 and its folder 0700, because the reason lists the names of the
    // user's files.
    EXPECT_EQ(fs::status(note).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(note.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(staging)) << "no copy of the release is left";
    if (c.relaunch) {
      // The script writes old followed by its arguments, so "old\n" shows it was started with
      // none.
      EXPECT_TRUE(waitFor([&] { return readFile(relaunched) == "old\n"; }));
      EXPECT_EQ(readFile(noteSeen), readFile(note)) << "written before the relaunch";
    } else {
      // Without --relaunch nothing should start; 300 ms gives a wrongly started program time to
      // leave its mark.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(relaunched));
    }
  }
}

// The tool itself on a user's home: Varnel installed into ~/.local beside
// other programs, files in the home folder and in Downloads.
TEST_F(UpdateInstallerTest, TheToolOnAUsersHomeChangesNothingButVarnelsFolder) {
  const UserHome home(root_ / "home");
  home.installVarnel("1.3.0");
  const fs::path staging = home.path() / ".local/lib/.varnel-update";
  const fs::path release = staging / "release";
  writeApplicationFolder(release, UserHome::varnelFiles("1.4.0"));
  const auto everythingBefore = treeOf(home.path());
  // This snapshot leaves out the application folder and the staging folder; the final check uses
  // it to show only those two changed.
  const auto othersBefore = treeOf(home.path(), {home.appFolder(), staging});

  // Told to replace anything that is not Varnel's folder, whatever it holds,
  // the tool refuses and nothing changes: the program's own folder when it
  // lies in ~/.local/bin, the home folder, Downloads.
  for (const fs::path& folder :
       {home.binFolder(), home.path(), home.path() / "Downloads", home.path() / ".local"}) {
    SCOPED_TRACE(folder.string());
    const auto [status, output] = runTool(
        {"--staged", release.string(), "--install", folder.string(), "--relaunch", "varnel"});
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("is not Varnel's application folder"), std::string::npos) << output;
    // The comparison is against the whole-home snapshot, so even the staged release must survive a
    // refusal.
    EXPECT_EQ(treeOf(home.path()), everythingBefore);
  }

  const auto [status, output] =
      runTool({"--staged", release.string(), "--install", home.appFolder().string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(readFile(home.binFolder() / "varnel"), "#!/bin/sh\necho 1.4.0\n")
      << "the link reaches the new release";
  EXPECT_FALSE(fs::exists(release));
  // Everything outside Varnel's own folder and its staging folder must be exactly as it was.
  EXPECT_EQ(treeOf(home.path(), {home.appFolder(), staging}), othersBefore);
  for (const auto& entry : fs::directory_iterator(home.path() / ".local/lib")) {
    EXPECT_EQ(entry.path().filename().string().find(".replaced-"), std::string::npos)
        << "the old copy is removed";
  }
}

TEST_F(UpdateInstallerTest, TheToolsCommandLineRoundTripsAndRefusesBadInput) {
  const UpdateInstallation asked = installation(1234);
  // arguments() and parse() must undo each other for a full installation, one without a relaunch
  // and one with a failure note. This relies on UpdateInstallation comparing by value.
  EXPECT_EQ(UpdateInstaller::parse(UpdateInstaller::arguments(asked)), asked);
  UpdateInstallation atQuit = asked;
  atQuit.relaunch.reset();
  EXPECT_EQ(UpdateInstaller::parse(UpdateInstaller::arguments(atQuit)), atQuit);
  UpdateInstallation noted = asked;
  noted.failureNote = root_ / "state" / "update-failure";
  EXPECT_EQ(UpdateInstaller::parse(UpdateInstaller::arguments(noted)), noted);

  // Each list breaks one rule: a non-numeric or negative pid, a relative staged path, a missing
  // --install, a relaunch that climbs or is absolute, an unknown option, a relative failure note,
  // and an option with no value.
  const std::vector<std::vector<std::string>> refused = {
      {"--pid", "12x", "--staged", "/a", "--install", "/b"},
      {"--pid", "-3", "--staged", "/a", "--install", "/b"},
      {"--pid", "1", "--staged", "relative", "--install", "/b"},
      {"--pid", "1", "--staged", "/a"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--relaunch", "../../bin/sh"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--relaunch", "/bin/sh"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--shell", "x"},
      {"--pid", "1", "--staged", "/a", "--install", "/b", "--failure-note", "note"},
      {"--pid"},
  };
  for (const auto& args : refused) {
    // args.back() labels a failure by its last word, which is usually the bad value.
    EXPECT_THROW(UpdateInstaller::parse(args), std::invalid_argument) << args.back();
  }
}

TEST_F(UpdateInstallerTest, TheToolInstallsAndReportsBadArguments) {
  FakeApplication app;
  // launchDetached starts the tool without waiting for it, so the test polls for the swap and the
  // relaunch after the application quits.
  UpdateInstaller::launchDetached(VARNEL_UPDATE_INSTALLER,
                                  UpdateInstaller::arguments(installation(app.pid())));
  app.quit();
  EXPECT_TRUE(waitFor([&] { return readFile(root_ / "Varnel/varnel") == "new"; }));
  EXPECT_TRUE(waitFor([&] { return fs::exists(root_ / "relaunched"); }));

  // A non-numeric pid must make the tool exit nonzero with a message that begins with its own
  // name.
  const std::string command = std::string(VARNEL_UPDATE_INSTALLER) + " --pid nope 2>&1";
  FILE* tool = popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[256] = {};
  std::string output;
  while (fgets(line, sizeof line, tool)) output += line;
  EXPECT_NE(pclose(tool), 0);
  EXPECT_NE(output.find("varnel-update-installer:"), std::string::npos) << output;
}

}  // namespace
}  // namespace varnel
