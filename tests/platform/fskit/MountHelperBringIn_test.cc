// What the mount helper does with what lies beneath the mount point: the
// helper program over a memory volume, run as the mount command runs it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Shared/Base/FileDescriptor.h"
#include "Shared/Support/IncomingNames.h"
#include "tests/platform/fskit/MountHelperRun.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

// The contents of every file in the mount's root, by name.
std::vector<std::pair<std::string, std::string>> filesIn(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.emplace_back(entry.path().filename().string(), slurp(entry.path().string()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool holdsContents(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::string& contents) {
  return std::any_of(files.begin(), files.end(),
                     [&](const auto& file) { return file.second == contents; });
}

// The contents of every file under `folder`, at any depth, by path; not
// what is under an incoming name (a copy not yet whole), which a Drive
// never shows.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    if (IncomingNames::isIncoming(entry->path().filename().string())) {
      entry.disable_recursion_pending();
    } else if (entry->is_regular_file()) {
      files.emplace_back(fs::relative(entry->path(), folder).string(),
                         slurp(entry->path().string()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class MountHelperBringIn : public MountHelperRun {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(mountPoint_.c_str(), 0500), 0);
    // The folder itself, which the mount will cover.
    beneath_ = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(beneath_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    MountHelperRun::TearDown();
    if (beneath_ >= 0) ::close(beneath_);
    ::unsetenv("VARNEL_TEST_SAVE_BENEATH");
    ::unsetenv("VARNEL_TEST_SAVE_WHILE_REMOVING");
    ::unsetenv("VARNEL_TEST_OPEN_LATE");
    ::unsetenv("VARNEL_TEST_WAITS_LOG");
  }

  mode_t modeBeneath() const {
    struct stat status {};
    return ::fstat(beneath_, &status) == 0 ? status.st_mode & 07777 : 0;
  }

  // Ends the daemon by unmounting, and waits for it. First waits for the
  // helper's process that brings in what was left waiting: it looks through
  // the mount for a moment after it emptied the folder beneath, and an
  // unmount then would find the mount busy.
  void unmountAndWait() {
    const pid_t daemon = daemonPid();
    EXPECT_TRUE(eventually([&] { return processesNamingFolder() == std::vector<pid_t>{daemon}; }))
        << ::testing::PrintToString(processesNamingFolder());
    watchdog_.reset();
    EXPECT_EQ(unmountFuse(mountPoint_, false), 0);
    EXPECT_TRUE(eventually([&] { return !processAlive(daemon); })) << "the daemon did not exit";
    ::unlink(pidFile_.c_str());
  }

  int beneath_ = -1;
};

// A program that works in the folder (its descriptor opened before the
// mount) may save into it whenever the folder is writable beneath the
// mount: while an entry brought in is removed there, for one. That save
// is brought in too, before the helper returns; nothing stays beneath.
TEST_F(MountHelperBringIn, ASaveThatLandsBeneathWhileAnEntryIsRemovedIsBroughtInToo) {
  ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_BENEATH", "first.txt=first", 1), 0);
  ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_WHILE_REMOVING", "late.txt=late", 1), 0);
  const Result mounted = runHelper("drive.memvol", "x");
  ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
  guardMount();

  EXPECT_EQ(slurp(mountPoint_ + "/first.txt"), "first");
  EXPECT_EQ(slurp(mountPoint_ + "/late.txt"), "late");
  EXPECT_EQ(namesIn(beneath_), std::vector<std::string>{});
  EXPECT_EQ(modeBeneath(), 0500u);
  unmountAndWait();
  EXPECT_EQ(modeOf(mountPoint_), 0500u);
}

// An open(O_CREAT) makes its file, then opens it: in between, the file is
// there, empty, and nobody has it open. Copied then, and removed beneath,
// it would come in empty while what its program writes next goes to a file
// no longer beneath, or beside it as a conflicted copy. An empty file just
// made waits for a later pass instead, and comes in with what was written.
TEST_F(MountHelperBringIn, AFileMadeButNotYetOpenedComesInWithWhatIsWrittenToIt) {
  ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_BENEATH", "slow.txt^", 1), 0);
  ASSERT_EQ(::setenv("VARNEL_TEST_OPEN_LATE", "slow.txt+=late", 1), 0);
  const Result mounted = runHelper("drive.memvol", "x");
  ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
  guardMount();

  const std::vector<std::pair<std::string, std::string>> expected = {{"hello.txt", "x"},
                                                                     {"slow.txt", "late"}};
  EXPECT_TRUE(eventually([&] { return filesIn(mountPoint_) == expected; }))
      << ::testing::PrintToString(filesIn(mountPoint_));
  EXPECT_TRUE(eventually([&] { return namesIn(beneath_).empty(); }));
  EXPECT_EQ(modeBeneath(), 0500u);
  unmountAndWait();
}

// What can never be brought in fails the mount before anything of the
// volume starts (no daemon is made), with its errno as the exit status and
// one line naming it; it stays in sight in a folder that stays read-only.
TEST_F(MountHelperBringIn, WhatCanNeverBeBroughtInFailsBeforeTheVolumeStarts) {
  const auto at = [&](const std::string& name) { return mountPoint_ + "/" + name; };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string named;
    int status;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0); }, "pipe",
       EOPNOTSUPP},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, at("socket").c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
             << std::strerror(errno);
         ::close(fd);
       },
       "socket", EOPNOTSUPP},
      {"a device",
       [&] { ASSERT_EQ(::mknod(at("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }, "null",
       EOPNOTSUPP},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink("hello.txt", at("link").c_str()), 0); }, "link",
       EOPNOTSUPP},
      {"a symbolic link deep in a folder",
       [&] {
         fs::create_directories(at("Docs/old"));
         std::ofstream(at("Docs/a.txt")) << "a";
         ASSERT_EQ(::symlink("../a.txt", at("Docs/old/link").c_str()), 0);
       },
       "Docs/old/link", EOPNOTSUPP},
      {"a name the volume refuses", [&] { std::ofstream(at("bad\xff.txt")) << "bad"; },
       "bad\xff.txt", EILSEQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : namesIn(beneath_)) fs::remove_all(at(name));
    ::unlink(logFile_.c_str());
    c.make();
    const Result refused = runHelper("drive.memvol", "x");
    EXPECT_EQ(refused.status, c.status) << refused.errorOutput;
    EXPECT_NE(refused.errorOutput.find("cannot bring " + at(c.named) + " into the volume"),
              std::string::npos)
        << refused.errorOutput;
    EXPECT_EQ(std::count(refused.errorOutput.begin(), refused.errorOutput.end(), '\n'), 1)
        << refused.errorOutput;
    EXPECT_FALSE(listedAsMounted());
    EXPECT_FALSE(fs::exists(logFile_)) << "a daemon started: " << slurp(logFile_);
    struct stat status {};
    EXPECT_EQ(::lstat(at(c.named).c_str(), &status), 0) << "gone from sight";
    EXPECT_EQ(modeBeneath(), 0500u);
  }
}

// A folder with a volume already on it shows the volume, not anything of
// its own: the helper refuses it at once (nothing of it is walked or
// brought in), and the mount on it serves on.
TEST_F(MountHelperBringIn, AFolderWithAMountOnItIsRefused) {
  const pid_t daemon = startServing();
  ASSERT_NE(daemon, 0);
  const Result again = runHelper("drive.memvol", "x");
  EXPECT_EQ(again.status, EEXIST) << again.errorOutput;
  EXPECT_NE(again.errorOutput.find("something is mounted on it"), std::string::npos)
      << again.errorOutput;
  // The words the host knows for a Drive another process serves.
  EXPECT_NE(again.errorOutput.find("Final mount step ended with error"), std::string::npos)
      << again.errorOutput;
  EXPECT_NE(again.errorOutput.find("File exists"), std::string::npos) << again.errorOutput;
  EXPECT_TRUE(processAlive(daemon));
  EXPECT_EQ(slurp(mountPoint_ + "/hello.txt"), "x");
  unmountAndWait();
}

// A file another program still writes to is not copied (what it writes
// after a copy would be lost), and a folder holding one comes in whole or
// not at all. The helper does not wait for them: the mount is ready at
// once, and they come in once the program closed the file, with all it
// wrote.
TEST_F(MountHelperBringIn, WhatAProgramStillWritesToIsBroughtInOnceClosed) {
  const auto at = [&](const std::string& name) { return mountPoint_ + "/" + name; };
  std::ofstream(at("notes.txt")) << "notes";
  fs::create_directories(at("Docs/old"));
  for (const char* name : {"Docs/a.txt", "Docs/b.txt", "Docs/old/c.txt"}) {
    std::ofstream(at(name)) << name;
  }
  const int draft = ::open(at("Docs/draft.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(draft, 0) << std::strerror(errno);
  ASSERT_EQ(::write(draft, "draft", 5), 5);

  const Result mounted = runHelper("drive.memvol", "x");
  ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
  guardMount();
  EXPECT_EQ(slurp(at("notes.txt")), "notes");
  EXPECT_FALSE(fs::exists(at("Docs"))) << "a part of a folder came in";
  EXPECT_EQ(namesIn(beneath_), std::vector<std::string>{"Docs"});
  EXPECT_EQ(modeBeneath(), 0500u);

  ASSERT_EQ(::write(draft, " and more", 9), 9);
  ASSERT_EQ(::close(draft), 0);
  EXPECT_TRUE(eventually([&] { return slurp(at("Docs/draft.txt")) == "draft and more"; }))
      << slurp(at("Docs/draft.txt"));
  for (const char* name : {"Docs/a.txt", "Docs/b.txt", "Docs/old/c.txt"}) {
    EXPECT_EQ(slurp(at(name)), name);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mountPoint_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "hello.txt", "notes.txt"}));
  EXPECT_TRUE(eventually([&] { return namesIn(beneath_).empty(); }));
  EXPECT_EQ(modeBeneath(), 0500u);
}

// An entry leaves the folder beneath only while it is what was copied: a
// file written to, or replaced by another, after its copy was taken stays,
// and is brought in as it is then, beside the copy. Nothing is lost.
TEST_F(MountHelperBringIn, AFileChangedAfterItsCopyIsBroughtInAsItIsThen) {
  struct Case {
    const char* what;
    const char* change;
    const char* changed;
  };
  const Case cases[] = {
      {"written to", "saved.txt+=, and more", "mine, and more"},
      {"replaced", "saved.txt<=another", "another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_BENEATH", "saved.txt=mine", 1), 0);
    ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_WHILE_REMOVING", c.change, 1), 0);
    const Result mounted = runHelper("drive.memvol", "x");
    ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
    guardMount();
    const auto files = filesIn(mountPoint_);
    EXPECT_TRUE(holdsContents(files, "mine")) << ::testing::PrintToString(files);
    EXPECT_TRUE(holdsContents(files, c.changed)) << ::testing::PrintToString(files);
    EXPECT_EQ(namesIn(beneath_), std::vector<std::string>{});
    unmountAndWait();
  }
}

// A file leaves the folder beneath only while it is surely the one copied
// and nothing else may write to it, at every moment of its removal: a file
// renamed over its name then, or one an open that waits on the removal's
// lease writes to, stays, and is brought in as it is then, beside the copy.
// So does a file inside a folder brought in, and the folder that holds it.
// Nothing is lost, and nothing stays beneath.
class MountHelperBringInRemoval : public MountHelperBringIn {
 protected:
  // `beneath` is saved into the folder for the mount; `file` is the file
  // among them that is changed during its removal.
  void expectNothingLost(const std::string& beneath, const std::string& file) {
    struct Change {
      const char* what;
      const char* entry;
      // What the volume may hold of it: an append that came after the file
      // was set aside makes a new file of its own.
      std::vector<std::string> changed;
    };
    const Change changes[] = {
        {"an append through a descriptor opened then",
         "+=, and more",
         {"mine, and more", ", and more"}},
        {"a rewrite in place (opened for writing, truncated)", "=rewritten", {"rewritten"}},
        {"a rename over its name", "<=another", {"another"}},
    };
    const char* const moments[] = {"EntryMover::AfterLease", "EntryMover::AfterComparison",
                                   "EntryMover::BeforeRemoval"};
    for (const char* moment : moments) {
      for (const Change& change : changes) {
        SCOPED_TRACE(std::string(change.what) + " at " + moment);
        ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_BENEATH", beneath.c_str(), 1), 0);
        ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_WHILE_REMOVING", (file + change.entry).c_str(), 1), 0);
        ASSERT_EQ(::setenv("VARNEL_TEST_SAVE_WHILE_REMOVING_AT", moment, 1), 0);
        const Result mounted = runHelper("drive.memvol", "x");
        ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
        guardMount();
        EXPECT_TRUE(eventually([&] {
          const auto files = filesUnder(mountPoint_);
          return holdsContents(files, "mine") &&
                 std::any_of(
                     change.changed.begin(), change.changed.end(),
                     [&](const std::string& changed) { return holdsContents(files, changed); });
        })) << ::testing::PrintToString(filesUnder(mountPoint_));
        EXPECT_TRUE(eventually([&] { return namesIn(beneath_).empty(); }))
            << ::testing::PrintToString(namesIn(beneath_));
        // Once the helper is done: it gives the folder its mode back only
        // after it emptied it.
        unmountAndWait();
        EXPECT_EQ(modeBeneath(), 0500u);
      }
    }
  }

  void TearDown() override {
    MountHelperBringIn::TearDown();
    ::unsetenv("VARNEL_TEST_SAVE_WHILE_REMOVING_AT");
  }
};

TEST_F(MountHelperBringInRemoval, AFileChangedWhileItIsRemovedIsBroughtInAsItIsThen) {
  expectNothingLost("saved.txt=mine", "saved.txt");
}

TEST_F(MountHelperBringInRemoval, AFileInAFolderChangedWhileItIsRemovedIsBroughtInAsItIsThen) {
  expectNothingLost("Docs/;Docs/saved.txt=mine", "Docs/saved.txt");
}

// A helper that ends while it removes an entry leaves the entry set aside
// in a folder of its own beside it, under one of its incoming names, which
// no Drive holds. The next mount takes that for what it is: what it holds
// goes back under its own names (a conflicted copy's, where a name was
// taken meanwhile) and comes in with the rest, at any depth; nothing comes
// in under the helper's name.
TEST_F(MountHelperBringIn, WhatARemovalLeftSetAsideComesInUnderItsOwnName) {
  const std::string aside = ".tw-incoming-0123456789abcdef0123456789abcdef-";
  const auto at = [&](const std::string& name) { return mountPoint_ + "/" + name; };
  fs::create_directories(at(aside + "7"));
  fs::create_directories(at("Docs/" + aside + "8"));
  fs::create_directories(at("Docs/" + aside + "9"));
  std::ofstream(at(aside + "7/report.txt")) << "set aside";
  std::ofstream(at("report.txt")) << "saved since";
  std::ofstream(at("Docs/" + aside + "8/inner.txt")) << "inner";

  const Result mounted = runHelper("drive.memvol", "x");
  ASSERT_EQ(mounted.status, 0) << mounted.errorOutput;
  guardMount();
  const auto files = filesUnder(mountPoint_);
  EXPECT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  EXPECT_TRUE(holdsContents(files, "set aside")) << ::testing::PrintToString(files);
  EXPECT_EQ(slurp(at("report.txt")), "saved since");
  EXPECT_EQ(slurp(at("Docs/inner.txt")), "inner");
  for (const auto& entry : fs::recursive_directory_iterator(mountPoint_)) {
    EXPECT_FALSE(IncomingNames::isIncoming(entry.path().filename().string())) << entry.path();
  }
  EXPECT_EQ(namesIn(beneath_), std::vector<std::string>{});
  EXPECT_EQ(modeBeneath(), 0500u);
  unmountAndWait();
}

// A lease is refused for a file of another owner whatever its openers, and
// the helper cannot look into another user's processes: while such a
// process may write to the file, the file waits, as one that the user's
// own program still writes to does, and stays beneath whole however long
// it is written to. Nothing of it comes in meanwhile.
TEST_F(MountHelperBringIn, AFileOfAnotherOwnerWaitsWhileAWriterCannotBeRuledOut) {
  std::string why;
  user_ = testing_support::unprivilegedUser(why);
  if (!user_) GTEST_SKIP() << why;
  user_->own(dir_.path());
  struct Writer {
    const char* what;
    bool asHelpersUser;
  };
  const Writer writers[] = {
      {"its writer runs as the helper's user", true},
      {"its writer is a process the helper cannot look into", false},
  };
  const std::string held = mountPoint_ + "/held.txt";
  const std::string opened = dir_.path() + "/opened";
  const std::string stop = dir_.path() + "/stop";
  const std::string waits = dir_.path() + "/waits";
  const auto waitsSoFar = [&] {
    const std::string log = slurp(waits);
    return std::count(log.begin(), log.end(), '\n');
  };
  ASSERT_EQ(::setenv("VARNEL_TEST_WAITS_LOG", waits.c_str(), 1), 0);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    ::unlink(opened.c_str());
    ::unlink(stop.c_str());
    std::ofstream(held) << "kept\n";
    ASSERT_EQ(::chmod(held.c_str(), 0666), 0);
    std::vector<std::string> args = {"sh", "-c",
                                     "exec 3>>" + held + "; touch " + opened + "; while [ ! -e " +
                                         stop + " ]; do sleep 0.02; done; echo more >&3"};
    if (w.asHelpersUser) args = user_->command(args);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t writer = 0;
    ASSERT_EQ(::posix_spawnp(&writer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));

    const Result mounted = runHelper("drive.memvol", "x");
    EXPECT_EQ(mounted.status, 0) << mounted.errorOutput;
    EXPECT_NE(user_->shell("cat " + held).output.find("No such file"), std::string::npos);
    EXPECT_EQ(namesIn(beneath_), std::vector<std::string>{"held.txt"});

    std::ofstream(stop).close();
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, 0), writer);
    // Two more looks: one of them began after the writer was gone.
    const auto looked = waitsSoFar();
    EXPECT_TRUE(eventually([&] { return waitsSoFar() >= looked + 2; })) << looked;
    EXPECT_NE(user_->shell("cat " + held).output.find("No such file"), std::string::npos);
    EXPECT_EQ(namesIn(beneath_), std::vector<std::string>{"held.txt"});
    const FileDescriptor file(::openat(beneath_, "held.txt", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(slurp("/proc/self/fd/" + std::to_string(file.get())), "kept\nmore\n");
    EXPECT_EQ(modeBeneath(), 0500u);
    MountHelperRun::TearDown();
    ::unlink(held.c_str());
  }
}

}  // namespace
}  // namespace varnel::testing
