/*
 * Checks how DesktopEntry::ensure decides whether to install a desktop entry and icon for the
 * running program, and how DesktopEntry::text turns a program path into entry text. The fixture
 * builds a home under a temporary directory. SetUp unpacks a release with its icon into a
 * Downloads folder and points Places at a data home and one system data folder there, so no test
 * touches the user's real desktop. Each test calls ensure with a program path, then reads the
 * Outcome and the files left behind. The text test calls the text function directly, and the
 * desktop-file tools are run only when the machine has them.
 */
#include "Varnel/Model/DesktopEntry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "Shared/Base/FileUtil.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"
#include "tests/platform/updates/UserHome.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using updates_test::TarEntry;
using updates_test::UserHome;
using updates_test::writeApplicationFolder;

// The icon's bytes, compared exactly with what ensure copies into the icon theme folder.
constexpr char kIcon[] = "<svg xmlns='http://www.w3.org/2000/svg'/>\n";

// `command -v` exits 0 only when the shell finds the tool, and its output is discarded. Tests use
// this to skip checks on machines without the desktop-file utilities.
bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A user's home with a Varnel release unpacked into a folder of its own, an
// empty data home and one system data folder.
class DesktopEntryTest : public ::testing::Test {
 protected:
  // Only the system data folder is created, so every test starts with no data home at all and no
  // entry anywhere for ensure to find.
  void SetUp() override {
    places_.dataHome = dir_.path() / "home/.local/share";
    places_.dataDirs = {dir_.path() / "usr/share"};
    fs::create_directories(places_.dataDirs[0]);
    unpack(unpacked());
  }

  // The unpacked release's folder; its program is the `varnel` inside it.
  fs::path unpacked() const { return dir_.path() / "home/Downloads/varnel-2.0"; }
  fs::path entry() const { return places_.dataHome / "applications" / DesktopEntry::kFileName; }
  fs::path icon() const {
    return places_.dataHome / "icons/hicolor/scalable/apps/works.tarn.varnel.svg";
  }
  std::optional<std::string> entryText() const { return readWholeFile(entry()); }

  // A release is the version 2.0 files plus the scalable icon at mode 0644. The moved-copy test
  // reuses this to unpack a second copy elsewhere.
  static void unpack(const fs::path& folder) {
    std::vector<TarEntry> files = UserHome::varnelFiles("2.0");
    files.push_back({TarEntry::file, "works.tarn.varnel.svg", kIcon, 0644});
    writeApplicationFolder(folder, files);
  }

  // Creates the parent folders first, because a test may plant an entry before the data home
  // exists.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  testing_support::TempDir dir_;
  Logger logger_{"test"};
  DesktopEntry::Places places_;
};

// The first ensure from the unpacked folder writes the entry, its marker and the icon; a second
// ensure from the same path finds the entry current and returns upToDate.
TEST_F(DesktopEntryTest, AnUnpackedReleaseWritesTheInstallsEntryForItself) {
  ASSERT_EQ(DesktopEntry::ensure(unpacked() / "varnel", places_, logger_),
            DesktopEntry::Outcome::written);
  const std::string text = entryText().value_or("");
  const std::string program = (unpacked() / "varnel").string();
  // Exec carries %u so the desktop passes the opened URL on; TryExec names the same program so the
  // desktop can skip the entry once that file is gone.
  EXPECT_NE(text.find("\nExec=" + program + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=" + program + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tarn-works;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=works.tarn.varnel\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\n") + DesktopEntry::kOwnMarker + "\n"), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder left: " << text;
  EXPECT_EQ(readWholeFile(icon()), std::string(kIcon));
  if (onPath("desktop-file-validate")) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry().string() + "'").c_str()), 0);
  }
  // When the tool exists, the scheme in mimeinfo.cache must map to this entry's file name after
  // ensure, which is the association the scheme handler needs.
  if (onPath("update-desktop-database")) {
    const std::string cache =
        readWholeFile(places_.dataHome / "applications/mimeinfo.cache").value_or("");
    EXPECT_NE(cache.find("x-scheme-handler/tarn-works=works.tarn.varnel.desktop"),
              std::string::npos)
        << cache;
  }
  // Started again from the same place: nothing to do.
  EXPECT_EQ(DesktopEntry::ensure(unpacked() / "varnel", places_, logger_),
            DesktopEntry::Outcome::upToDate);
}

// After the move, the entry this program wrote follows it to the new place;
// an entry anyone else wrote, where the desktop finds it first, is left as
// it is and none is written beside it.
TEST_F(DesktopEntryTest, OnlyItsOwnEntryFollowsTheProgram) {
  // A second unpacked copy in another folder stands for the program after the user moved it.
  const fs::path moved = dir_.path() / "home/Applications/Varnel";
  unpack(moved);
  const std::string installed =
      "[Desktop Entry]\nType=Application\nName=Varnel\nExec=/usr/bin/varnel %u\n"
      "MimeType=x-scheme-handler/tarn-works;\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    DesktopEntry::Outcome outcome;
    std::optional<std::string> execPath;  // the entry's program afterwards
    bool systemEntry;                     // checked: the system's entry kept
  };
  // Only the first case leaves an entry carrying ensure's own marker, so only it is rewritten with
  // the moved program's path. The other cases plant an entry without the marker (in the data home
  // or a system folder) or a symlink, and each must come back as othersEntry.
  const Case cases[] = {
      {"its own entry, for the folder it was unpacked in",
       [&] {
         ASSERT_EQ(DesktopEntry::ensure(unpacked() / "varnel", places_, logger_),
                   DesktopEntry::Outcome::written);
       },
       DesktopEntry::Outcome::written, (moved / "varnel").string(), false},
      {"an install's entry in the data home", [&] { write(entry(), installed); },
       DesktopEntry::Outcome::othersEntry, "/usr/bin/varnel", false},
      {"an install's entry in a system folder",
       [&] { write(places_.dataDirs[0] / "applications" / DesktopEntry::kFileName, installed); },
       DesktopEntry::Outcome::othersEntry, std::nullopt, true},
      {"a link in the data home",
       [&] {
         fs::create_directories(entry().parent_path());
         fs::create_symlink(dir_.path() / "elsewhere.desktop", entry());
       },
       DesktopEntry::Outcome::othersEntry, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both data folders are wiped, and the system one is recreated, so each case starts with no
    // entry and no icon left over from the one before.
    fs::remove_all(places_.dataHome);
    fs::remove_all(places_.dataDirs[0]);
    fs::create_directories(places_.dataDirs[0]);
    c.prepare();
    const std::optional<std::string> before = entryText();
    EXPECT_EQ(DesktopEntry::ensure(moved / "varnel", places_, logger_), c.outcome);
    const std::optional<std::string> after = entryText();
    // For othersEntry, the data-home entry must be exactly as it was (or still absent), and no
    // icon may be installed.
    if (c.outcome == DesktopEntry::Outcome::othersEntry) {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(fs::exists(icon()));
    }
    if (c.execPath) {
      ASSERT_TRUE(after);
      EXPECT_NE(after->find("\nExec=" + *c.execPath + " %u\n"), std::string::npos) << *after;
    }
    // The system entry is neither copied into the data home nor changed.
    if (c.systemEntry) {
      EXPECT_FALSE(fs::exists(entry()));
      EXPECT_EQ(readWholeFile(places_.dataDirs[0] / "applications" / DesktopEntry::kFileName),
                installed);
    }
  }
}

// A program dropped loose into ~/.local/bin has no application folder of its own, so ensure
// returns notOwnFolder and writes neither the entry nor the icon.
TEST_F(DesktopEntryTest, WritesNothingForAProgramOutsideAFolderOfItsOwn) {
  UserHome home(dir_.path() / "home");
  // A program copied loose into ~/.local/bin, among other programs.
  write(home.binFolder() / "varnel", "#!/bin/sh\n");
  fs::permissions(home.binFolder() / "varnel", fs::perms::owner_all);
  EXPECT_EQ(DesktopEntry::ensure(home.binFolder() / "varnel", places_, logger_),
            DesktopEntry::Outcome::notOwnFolder);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(icon()));
}

// A path the entry must quote is quoted; one whose characters it would
// have to escape is refused, as the install refuses such a prefix.
TEST(DesktopEntryText, QuotesOrRefusesAPathAsTheInstallDoes) {
  // Each case pairs a path with its expected Exec line, or nullopt for a refusal. A plain path
  // goes unquoted and a space needs double quotes. Paths with %, $, a double quote, a backslash or
  // a newline are refused.
  const struct {
    const char* program;
    std::optional<std::string> exec;
  } cases[] = {
      {"/home/ann/Applications/Varnel/varnel", "Exec=/home/ann/Applications/Varnel/varnel %u"},
      {"/home/ann/My Apps/Varnel/varnel", "Exec=\"/home/ann/My Apps/Varnel/varnel\" %u"},
      {"/home/ann/100%/varnel", std::nullopt},
      {"/home/ann/$HOME/varnel", std::nullopt},
      {"/home/ann/a\"b/varnel", std::nullopt},
      {"/home/ann/a\\b/varnel", std::nullopt},
      {"/home/ann/a\nb/varnel", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::optional<std::string> text = DesktopEntry::text(c.program);
    // Whether a text is returned must match first; this also stops the string checks below from
    // reading an absent text.
    ASSERT_EQ(text.has_value(), c.exec.has_value());
    if (text) {
      EXPECT_NE(text->find("\n" + *c.exec + "\n"), std::string::npos) << *text;
      // In every accepted case, TryExec holds the raw path without quotes.
      EXPECT_NE(text->find(std::string("\nTryExec=") + c.program + "\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace varnel
