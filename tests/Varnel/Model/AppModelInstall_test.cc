// The model's move to the install folder: the copy through a temporary
// sibling, then the copy's start and the quit, both recorded here so the
// test process neither quits nor runs the copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "AppModelFixture.h"
#include "platform/updates/UpdateError.h"
#include "tests/platform/updates/ReleaseFixtures.h"

namespace varnel::app_model_install_test {
namespace {

namespace fs = std::filesystem;
using updates_test::TarEntry;
using updates_test::writeApplicationFolder;

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, since ofstream does not.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Each case rebuilds both folders and the model through reset(), and records the copy's start and
// the quit instead of doing them.
class AppModelInstallTest : public testing_support::AppModelFixture {
 protected:
  void SetUp() override {
    AppModelFixture::SetUp();
    source_ = dir_.path() / "Downloads/Varnel";
    destination_ = dir_.path() / "home/Applications/Varnel";
    reset();
  }
  void TearDown() override {
    endCopy();
    AppModelFixture::TearDown();
  }

  // A downloaded copy, and an older one in the install folder.
  void reset() {
    // Kills any process left from the previous case and drops the model before the folders are
    // removed, so no process still runs from the install folder when it is rewritten.
    endCopy();
    model_.reset();
    fs::remove_all(dir_.path() / "Downloads");
    fs::remove_all(dir_.path() / "home");
    writeApplicationFolder(source_, releaseFiles());
    writeApplicationFolder(destination_, {{TarEntry::file, "varnel", "old", 0755}});
    failStart_ = false;
    started_.clear();
    quits_ = 0;
  }
  void endCopy() {
    // copy_ is -1 when no process was forked; SIGKILL and then waitpid reap the child so none is
    // left behind.
    if (copy_ <= 0) return;
    ::kill(copy_, SIGKILL);
    ::waitpid(copy_, nullptr, 0);
    copy_ = -1;
  }

  // The downloaded release: its varnel holds new, the text a clean move leaves in the install
  // folder.
  static std::vector<TarEntry> releaseFiles() {
    return {{TarEntry::file, "varnel", "new", 0755}, {TarEntry::file, "Info.json", "{}", 0644}};
  }

  AppModel& makeMovableModel(const fs::path& bundle) {
    AppModel::Environment e = environment();
    e.bundlePath = bundle;
    // With failStart_ set, the start throws an installation failure after the copy is done, so the
    // install folder holds new but nothing starts or quits.
    e.startMovedCopy = [this](const fs::path& folder, const fs::path& program) {
      if (failStart_) throw UpdateError(UpdateError::installationFailed, "no shell");
      started_.push_back(folder / program);
    };
    e.quitApplication = [this] { quits_ += 1; };
    return makeModel(std::move(e));
  }

  fs::path source_;
  fs::path destination_;
  bool failStart_ = false;
  std::vector<fs::path> started_;
  int quits_ = 0;
  pid_t copy_ = -1;
};

TEST_F(AppModelInstallTest, TheMoveCopiesStartsTheCopyAndQuitsOrSaysWhyNot) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string installed;  // what the install folder's program holds after
    bool started;
    bool quit;
    // The alert's detail: the refusal, or the failure's advice; none: no alert.
    std::string alert;
    // Relative to the test directory; it is joined to dir_ when the model is made.
    fs::path bundle = "Downloads/Varnel/varnel";
  };
  // The advice every failure shows; a refusal's detail is its own text, and only failures carry
  // technical words.
  const std::string failed =
      "Copy it into ~/Applications with the file manager instead, then open it from there.";
  const std::vector<Case> cases = {
      {"a clean copy", [] {}, "new", true, true, ""},
      {"a copy that fails halfway",
       [&] {
         // Nothing can copy a pipe: the copy stops partway through.
         std::vector<TarEntry> files = releaseFiles();
         // Written as a listed file and then replaced by a FIFO, which the copy cannot copy, so it
         // stops partway and the install folder keeps old.
         files.push_back({TarEntry::file, "pipe", "", 0600});
         writeApplicationFolder(source_, files);
         fs::remove(source_ / "pipe");
         ASSERT_EQ(::mkfifo((source_ / "pipe").c_str(), 0600), 0);
       },
       "old", false, false, failed},
      {"a copy that cannot be started", [&] { failStart_ = true; }, "new", false, false, failed},
      {"a program run from the home folder, which is no Varnel folder",
       [&] { writeFile(dir_.path() / "home/varnel", "stray"); }, "old", false, false,
       "Varnel runs from " + fs::canonical(dir_.path() / "home").string() +
           ", which isn't a Varnel folder: it has no varnel-manifest.json listing Varnel's "
           "files, so nothing was copied. Unpack Varnel into a folder of its own and open it "
           "from there.",
       "home/varnel"},
      {"a copy already running from the install folder",
       [&] {
         // A program of this user running from the destination.
         const std::string program = (destination_ / "varnel").string();
         // Copying /bin/sleep over the destination program makes a real process whose /proc exe
         // link names that path.
         fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
         // The child runs it as sleep 600 and exits with 127 if exec fails; endCopy kills it
         // later.
         copy_ = ::fork();
         if (copy_ == 0) {
           ::execl(program.c_str(), "varnel", "600", nullptr);
           ::_exit(127);
         }
         const std::string exe = "/proc/" + std::to_string(copy_) + "/exe";
         std::error_code ec;
         // Polls up to 500 times at 10 ms, about 5 seconds, since the child's exec finishes on its
         // own schedule.
         for (int i = 0; i < 500 && fs::read_symlink(exe, ec) != program; ++i) ::usleep(10000);
         ASSERT_EQ(fs::read_symlink(exe, ec), program);
       },
       "", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.arrange();
    const std::size_t failedBefore = logged("app_move_to_applications_failed");
    const std::size_t movedBefore = logged("app_moved_to_applications");
    // An empty installed field means unchanged, and is checked against this earlier text.
    const std::string before = readFile(destination_ / "varnel");
    AppModel& m = makeMovableModel(dir_.path() / c.bundle);
    // Each case's bundle lies outside the install folder, the precondition for being offered the
    // move.
    ASSERT_TRUE(m.runsOutsideApplications());
    m.moveToApplications();

    EXPECT_EQ(readFile(destination_ / "varnel"), c.installed.empty() ? before : c.installed);
    EXPECT_EQ(started_.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(started_[0], destination_ / "varnel");
    }
    EXPECT_EQ(quits_, c.quit ? 1 : 0);
    // Counts the entries in the install folder's parent: 1 means the temporary sibling was removed
    // whether the copy succeeded or failed.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(destination_.parent_path()), fs::directory_iterator()),
        1)
        << "no temporary copy is left beside the install folder";
    if (!c.alert.empty()) {
      ASSERT_TRUE(m.actionAlert().has_value());
      EXPECT_EQ(m.actionAlert()->title, "Couldn't move Varnel to Applications");
      EXPECT_EQ(m.actionAlert()->detail, c.alert);
      // A failure's own words are there to expand; a refusal says it all.
      EXPECT_EQ(m.actionAlert()->technical.value_or("").empty(), c.alert != failed);
      EXPECT_EQ(logged("app_move_to_applications_failed"), failedBefore + 1);
      EXPECT_EQ(logged("app_moved_to_applications"), movedBefore);
    } else {
      EXPECT_FALSE(m.actionAlert().has_value());
      EXPECT_EQ(logged("app_move_to_applications_failed"), failedBefore);
      // A success is logged only when a copy was started; the already-running case quits without
      // that log.
      EXPECT_EQ(logged("app_moved_to_applications"), movedBefore + (c.started ? 1 : 0));
    }
  }
}

// A development build, or a program already in the install folder, is never offered the move and
// logs nothing about being outside.
TEST_F(AppModelInstallTest, ADevelopmentBuildOrAnInstalledCopyIsNeverAskedToMove) {
  AppModel::Environment e = environment();
  e.bundlePath = source_ / "varnel";
  e.developmentBuild = true;
  EXPECT_FALSE(makeModel(std::move(e)).runsOutsideApplications());
  AppModel::Environment installed = environment();
  installed.bundlePath = destination_ / "varnel";
  EXPECT_FALSE(makeModel(std::move(installed)).runsOutsideApplications());
  EXPECT_EQ(logged("app_outside_applications"), 0u);
}

}  // namespace
}  // namespace varnel::app_model_install_test
