/*
 * Tests InstallLocation. It decides whether the running program sits in an application folder in
 * the user's program folders, refuses or performs the copy of an unpacked release into
 * ~/Applications/Varnel, and relaunches the copy once the old process has ended. Each test gets a
 * fresh root under the system temp directory, named from the process id and the test name, with a
 * home inside it. Application folders are laid out with writeApplicationFolder, whose manifest
 * lists the folder's files. Results are read back from the files on disk, treeOf snapshots, a
 * captured log and the output of the scripts copied.
 */
#include "Varnel/Model/InstallLocation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Shared/Base/Concat.h"
#include "UpdateTestDoubles.h"
#include "platform/updates/UpdateError.h"
#include "tests/platform/updates/UserHome.h"

namespace varnel::install_location_test {
namespace {

namespace fs = std::filesystem;
using update_test::CapturedLog;
using updates_test::TarEntry;
using updates_test::treeOf;
using updates_test::UserHome;
using updates_test::writeApplicationFolder;

// Reads the whole file; a missing file gives an empty string, which the relaunch test's polling
// loop waits on.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders, then writes a shell script the owner can run and others can only
// read.
void writeProgram(const fs::path& file, const std::string& script) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// What a program prints when run.
std::string output(const fs::path& program) {
  std::string text;
  // The single quotes keep a path with spaces intact for the shell popen starts; if popen fails,
  // the text stays empty.
  if (FILE* pipe = ::popen(concat("'", program.string(), "'").c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

class InstallLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and different tests apart; remove_all
    // clears anything left from an earlier run with the same name.
    root_ = fs::temp_directory_path() /
            ("varnel-install-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    // Clean-up errors are ignored so they cannot fail a test. The refusal test calls TearDown and
    // SetUp itself to reset between cases.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

// Inside means the program is listed by the manifest of its own folder, and that folder sits
// directly in ~/Applications or is ~/.local/lib/varnel. Paths that reach it through links count as
// well.
TEST_F(InstallLocationTest, InsideMeansAnApplicationFolderBelowTheSystemOrTheUsersProgramFolders) {
  const fs::path home = root_ / "home";
  const std::vector<TarEntry> program = {{TarEntry::file, "varnel", "", 0755}};
  // The home's Applications folder reached through a link, as some set it up.
  writeApplicationFolder(root_ / "elsewhere/Apps/Varnel", program);
  // ~/Applications is a link to a folder elsewhere, so both the link's path and the real path must
  // count as inside.
  fs::create_directory_symlink(root_ / "elsewhere/Apps", home / "Applications");
  writeApplicationFolder(home / ".local/lib/varnel", program);
  fs::create_directories(home / ".local/bin");
  // A relative link in ~/.local/bin pointing into ~/.local/lib/varnel; it resolves to a listed
  // program, so it counts as inside.
  fs::create_symlink("../lib/varnel/varnel", home / ".local/bin/varnel");
  writeProgram(home / ".local/bin/loose/varnel", "echo loose");
  writeApplicationFolder(home / ".local/share/other", {{TarEntry::file, "other", "", 0755}});
  // An unlisted program in another application folder; the folder has a manifest, but not one that
  // lists this file.
  writeProgram(home / ".local/share/other/varnel", "echo unlisted");
  writeApplicationFolder(home / "ApplicationsOld/Varnel", program);
  writeApplicationFolder(home / "Downloads/Varnel", program);
  fs::create_directory_symlink(home / "Downloads", home / "dl");
  struct Case {
    fs::path executable;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/varnel", false},  // no manifest beside it
      {"/optional/Varnel/varnel", false},
      {"/usr", false},
      {home / "Applications/Varnel/varnel", true},
      {root_ / "elsewhere/Apps/Varnel/varnel", true},
      {home / ".local/lib/varnel/varnel", true},
      {home / ".local/bin/varnel", true},  // the link into the folder
      {home / ".local/bin/loose/varnel", false},
      {home / ".local/share/other/varnel", false},  // not one of the folder's files
      {home / "ApplicationsOld/Varnel/varnel", false},
      {home / "Downloads/Varnel/varnel", false},
      {home / "dl/../Applications/Varnel/varnel", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallLocation::isInApplicationsFolder(c.executable, home), c.inside)
        << c.executable;
  }
  const fs::path downloaded = home / "Downloads/Varnel/varnel";
  // A development build counts as installed wherever it runs, but only when TWDevelopmentBuild is
  // the JSON boolean true; the string "true" is not enough.
  EXPECT_TRUE(InstallLocation::runsFromInstallLocation(
      BundleInfo(Json{{"TWDevelopmentBuild", true}}), downloaded, home));
  EXPECT_FALSE(InstallLocation::runsFromInstallLocation(
      BundleInfo(Json{{"TWDevelopmentBuild", "true"}}), downloaded, home));
  // The destination is the Varnel folder inside the given home's Applications folder.
  EXPECT_EQ(InstallLocation::moveDestination(home), home / "Applications/Varnel");
}

TEST_F(InstallLocationTest, ACopyThatFailsHalfwayLeavesTheOldInstallWorking) {
  const fs::path source = root_ / "Downloads/Varnel";
  std::vector<TarEntry> files = {{TarEntry::file, "varnel", "#!/bin/sh\necho new\n", 0755},
                                 {TarEntry::file, "Info.json", "{}", 0644}};
  // Something no copy can take: the copy stops partway through.
  std::vector<TarEntry> withPipe = files;
  withPipe.push_back({TarEntry::file, "pipe", "", 0600});
  writeApplicationFolder(source, withPipe);
  // Swapping the written file for a FIFO of the same name keeps it among the folder's files, but
  // makes it one the copy cannot read through.
  fs::remove(source / "pipe");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
  const fs::path destination = root_ / "home/Applications/Varnel";
  writeApplicationFolder(destination, {{TarEntry::file, "varnel", "#!/bin/sh\necho old\n", 0755}});

  CapturedLog log;
  // A failed move comes back as an alert rather than an exception; its technical text names the
  // file that stopped the copy.
  const std::optional<StorageAlert> alert =
      InstallLocation::moveToApplications(source, destination, "varnel", "Varnel", Logger("app"));
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->title, "Couldn't move Varnel to Applications");
  EXPECT_EQ(alert->detail, InstallLocation::moveFailedDetail());
  EXPECT_NE(alert->technical.value_or("").find("pipe"), std::string::npos);
  // The old program still prints "old", and the Applications folder holds one entry, so the failed
  // copy replaced nothing.
  EXPECT_EQ(output(destination / "varnel"), "old\n");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1)
      << "no partial copy is left beside it";
  ASSERT_TRUE(log.has("app_move_to_applications_failed"));
  EXPECT_EQ(log.withEvent("app_move_to_applications_failed")[0].second.find(root_.string()),
            std::string::npos)
      << "the error's text is logged as a private value";
  // No success event is logged for a move that failed.
  EXPECT_FALSE(log.has("app_moved_to_applications"));

  // Without the obstacle the whole copy takes the old one's place.
  fs::remove(source / "pipe");
  writeApplicationFolder(source, files);
  // copyInstallFolder is the copy step on its own. It replaces the destination whole, so the old
  // program is gone and the tree equals the source.
  InstallLocation::copyInstallFolder(source, destination, "varnel");
  EXPECT_EQ(output(destination / "varnel"), "new\n");
  EXPECT_EQ(treeOf(destination), treeOf(source));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()),
      1);
}

// Each move that must not run says why and changes nothing anywhere.
TEST_F(InstallLocationTest, AMoveThatWouldTakeWhatIsNotVarnelsIsRefusedInPlainWords) {
  const fs::path home = root_ / "home";
  const fs::path destination = home / "Applications/Varnel";
  const std::vector<TarEntry> release = UserHome::varnelFiles("1.4.0");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    fs::path source;
    std::string refusal;
  };
  // Messages about where the program runs print the resolved path, so they are built from the
  // canonical root. Messages about an existing destination print it as passed.
  const std::string real = fs::canonical(root_).string();
  // Refusals in turn: a folder with no manifest, a program its manifest does not list, a source
  // that holds the destination, a source inside the destination, a destination that is not a
  // Varnel folder, one with extra user files, and listed names that are a folder or a symlink.
  const std::vector<Case> cases = {
      {"a program run from the home folder", [&] { writeProgram(home / "varnel", "echo"); }, home,
       "Varnel runs from " + real +
           "/home, which isn't a Varnel folder: it has no "
           "varnel-manifest.json listing Varnel's files, so nothing was copied. Unpack Varnel into "
           "a folder of its own and open it from there."},
      {"a program its folder's manifest does not list",
       [&] {
         writeApplicationFolder(home / "Downloads/Varnel", {{TarEntry::file, "other", "", 0755}});
         writeProgram(home / "Downloads/Varnel/varnel", "echo");
       },
       home / "Downloads/Varnel",
       "varnel in " + real +
           "/home/Downloads/Varnel isn't one of the files its "
           "varnel-manifest.json lists, so nothing was copied."},
      {"a release unpacked into the home folder itself",
       [&] { writeApplicationFolder(home, release); }, home,
       "Varnel runs from " + real + "/home, which holds " + real +
           "/home/Applications/Varnel: it won't copy a folder into itself, so nothing was "
           "copied."},
      {"a release inside the destination",
       [&] { writeApplicationFolder(destination / "inner", release); }, destination / "inner",
       "Varnel runs from inside " + real +
           "/home/Applications/Varnel, the folder the move would replace, so nothing was "
           "copied."},
      {"a destination that is someone else's folder",
       [&] {
         writeApplicationFolder(home / "Downloads/Varnel", release);
         writeProgram(destination / "mine.sh", "echo mine");
       },
       home / "Downloads/Varnel",
       destination.string() +
           " already exists and isn't a Varnel folder, so nothing was replaced. Move it "
           "elsewhere and try again."},
      {"a destination holding a file of the user's",
       [&] {
         writeApplicationFolder(home / "Downloads/Varnel", release);
         writeApplicationFolder(destination, release);
         std::ofstream(destination / "notes.txt") << "mine";
       },
       home / "Downloads/Varnel",
       destination.string() +
           " holds files that aren't Varnel's (notes.txt), so nothing was replaced. Move them "
           "elsewhere and try again."},
      // Names the manifest lists, but not as the files it means: deleting
      // them would take the user's things along.
      {"a destination whose listed Info.json is a folder of the user's",
       [&] {
         writeApplicationFolder(home / "Downloads/Varnel", release);
         writeApplicationFolder(destination, release);
         fs::remove(destination / "Info.json");
         fs::create_directory(destination / "Info.json");
         std::ofstream(destination / "Info.json/mydoc.txt") << "mine";
       },
       home / "Downloads/Varnel",
       destination.string() +
           " holds files that aren't Varnel's (Info.json), so nothing was replaced. Move them "
           "elsewhere and try again."},
      {"a destination whose listed program is a link to the user's file",
       [&] {
         writeApplicationFolder(home / "Downloads/Varnel", release);
         writeApplicationFolder(destination, release);
         std::ofstream(home / "mine.sh") << "mine";
         fs::remove(destination / "varnel");
         fs::create_symlink(home / "mine.sh", destination / "varnel");
       },
       home / "Downloads/Varnel",
       destination.string() +
           " holds files that aren't Varnel's (varnel), so nothing was replaced. Move them "
           "elsewhere and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case lays out its own tree, so the root is rebuilt before every one.
    TearDown();
    SetUp();
    c.arrange();
    // A snapshot of the whole root taken after arranging; it shows at the end that a refused move
    // changed nothing.
    const auto before = treeOf(root_);
    EXPECT_EQ(InstallLocation::moveRefusal(c.source, destination, "varnel"), c.refusal);
    CapturedLog log;
    bool started = false;
    // The last argument is called with the destination and program name once a move goes through;
    // a refused move must never call it.
    const std::optional<StorageAlert> alert = InstallLocation::moveToApplications(
        c.source, destination, "varnel", "Varnel", Logger("app"),
        [&](const fs::path&, const fs::path&) { started = true; });
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(*alert, (StorageAlert{"Couldn't move Varnel to Applications", c.refusal, std::nullopt,
                                    std::nullopt}));
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.has("app_move_to_applications_failed"));
    // The copy step alone refuses the same cases, throwing UpdateError, so calling it directly
    // changes nothing either.
    EXPECT_THROW(InstallLocation::copyInstallFolder(c.source, destination, "varnel"), UpdateError);
    EXPECT_EQ(treeOf(root_), before);
  }
}

// A release unpacked among a user's downloads, and the build's own folder:
// the move takes exactly Varnel's files and nothing else changes.
TEST_F(InstallLocationTest, TheMoveTakesOnlyVarnelsFilesFromAUsersDownloadsOrTheBuild) {
  const UserHome home(root_ / "home");
  // The home's own move destination, the same folder the inside rule accepts.
  const fs::path destination = InstallLocation::moveDestination(home.path());
  // The release lies loose in Downloads among whatever else the home holds; the snapshot leaves
  // out Applications so it covers everything the move must not touch.
  writeApplicationFolder(home.path() / "Downloads", UserHome::varnelFiles("1.4.0"));
  const auto before = treeOf(home.path(), {home.path() / "Applications"});
  bool started = false;
  EXPECT_EQ(InstallLocation::moveToApplications(
                home.path() / "Downloads", destination, "varnel", "Varnel", Logger("app"),
                [&](const fs::path& folder, const fs::path& program) {
                  // The callback checks that it receives the destination folder and the bare
                  // program name.
                  started = folder == destination && program == "varnel";
                }),
            std::nullopt);
  EXPECT_TRUE(started);
  EXPECT_EQ(output(destination / "varnel"), "1.4.0\n");
  const auto copied = treeOf(destination);
  // Four entries: the three release files and the manifest, and nothing else from Downloads.
  EXPECT_EQ(copied.size(), 4U) << "the three files and the manifest";
  // Each copied entry matches its source in Downloads, and the rest of the home is unchanged
  // afterwards, so the files were copied and not moved.
  for (const auto& [name, what] : copied) EXPECT_EQ(what, before.at("Downloads/" + name)) << name;
  EXPECT_EQ(treeOf(home.path(), {home.path() / "Applications"}), before);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()),
      1);
  // The result of the move is recognised as an install location, which ties the destination to the
  // inside rule.
  EXPECT_TRUE(InstallLocation::isInApplicationsFolder(destination / "varnel", home.path()));

  // The build's folder holds the same kind of manifest, so a developer's
  // move copies the programs the build made.
  const fs::path built = VARNEL_APP_DIR;
  EXPECT_EQ(InstallLocation::moveRefusal(built, destination, "varnel"), std::nullopt);
  InstallLocation::copyInstallFolder(built, destination, "varnel");
  // Each of the three programs must arrive executable and the same size as the built one.
  for (const char* program : {"varnel", "mount.twstorage", "varnel-update-installer"}) {
    EXPECT_EQ(::access((destination / program).c_str(), X_OK), 0) << program;
    EXPECT_EQ(fs::file_size(destination / program), fs::file_size(built / program)) << program;
  }
  // Copying from the build folder leaves the home outside Applications as it was.
  EXPECT_EQ(treeOf(home.path(), {home.path() / "Applications"}), before);
}

TEST_F(InstallLocationTest, TheCopyStartsOnlyOnceTheOldProcessHasEnded) {
  // The space in the folder name checks that the program's path reaches the new process intact.
  const fs::path destination = root_ / "home/Applications/My Varnel";
  const fs::path marker = root_ / "started";
  writeProgram(destination / "varnel", "echo \"$0\" > '" + marker.string() + "'");
  // The forked child waits in pause() forever and stands for the old process that must end first.
  const pid_t old = fork();
  if (old == 0) {
    for (;;) pause();
  }
  // startRelaunch must hold the program back until the given pid has ended; after 500 ms the
  // marker must still be missing.
  InstallLocation::startRelaunch(old, destination, "varnel");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker)) << "the old process still runs";
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  // After the child is killed and reaped, this polls every 50 ms, up to 600 times (30 seconds),
  // for the script to write its marker.
  for (int i = 0; i < 600 && readFile(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The script writes $0, which shows it was started by its full path in the destination, with the
  // space in it.
  EXPECT_EQ(readFile(marker), (destination / "varnel").string() + "\n");
}

}  // namespace
}  // namespace varnel::install_location_test
