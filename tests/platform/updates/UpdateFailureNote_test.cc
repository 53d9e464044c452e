#include "platform/updates/UpdateFailureNote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ReleaseFixtures.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using updates_test::readFile;

// The reason names whatever the installer found, so it may be long; the
// note stays small and whole characters, is read once, and only a note the
// user's own Varnel could have written is read at all.
TEST(UpdateFailureNoteTest, HoldsABoundedReasonReadOnceAndOnlyTheUsersOwn) {
  const fs::path root = updates_test::freshTestFolder("varnel-failure-note-");
  const fs::path note = root / "state" / "update-failure";

  // "é" is two bytes: the cut falls inside one somewhere.
  std::string names;
  while (names.size() < 3 * UpdateFailureNote::kLimit) names += "\"résumé.pdf\", ";
  ASSERT_TRUE(UpdateFailureNote::write(note, "holds files that are not Varnel's (" + names));
  const std::optional<std::string> taken = UpdateFailureNote::take(note);
  ASSERT_TRUE(taken);
  EXPECT_LE(taken->size(), UpdateFailureNote::kLimit);
  EXPECT_GT(taken->size(), UpdateFailureNote::kLimit - 8);
  EXPECT_EQ(taken->rfind("holds files that are not Varnel's (\"résumé.pdf\", ", 0), 0u);
  EXPECT_EQ(taken->substr(taken->size() - 3), "…");
  const std::string kept = taken->substr(0, taken->size() - 3);
  EXPECT_NE(kept.back() & 0xC0, 0xC0) << "no character cut in half";
  EXPECT_FALSE(fs::exists(note)) << "read once";
  EXPECT_FALSE(UpdateFailureNote::take(note));

  const fs::path elsewhere = root / "elsewhere";
  std::ofstream(elsewhere) << "a file the note must not reach";
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const Case refused[] = {
      {"a link", [&] { fs::create_symlink(elsewhere, note); }},
      {"another user's",
       [&] {
         std::ofstream(note) << "planted";
         ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
       }},
      {"a folder", [&] { fs::create_directory(note); }},
      {"empty", [&] { std::ofstream{note}; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    c.place();
    EXPECT_FALSE(UpdateFailureNote::take(note));
    fs::remove(note);
  }
  EXPECT_EQ(readFile(elsewhere), "a file the note must not reach");
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnel
