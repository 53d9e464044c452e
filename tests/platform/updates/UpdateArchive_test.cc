/*
 * Checks the two steps an update archive passes before it is installed. UpdateArchiveVerifier,
 * built from a base64 public key, must accept only an archive whose size, SHA-256 and signature
 * all agree with the UpdateItem. UpdateArchiveExtractor must unpack files, folders and links into
 * a new folder and refuse any entry that could land or point outside it. Archives come from
 * makeTarGz and keys from ReleaseKey, and each test writes them under its own root_ with write().
 * Every refusal must surface as an UpdateError with its own code, and a refused extraction must
 * leave no output folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ReleaseFixtures.h"
#include "platform/updates/UpdateArchiveExtractor.h"
#include "platform/updates/UpdateArchiveVerifier.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using updates_test::makeTarGz;
using updates_test::ReleaseKey;
using updates_test::sha256Hex;
using updates_test::TarEntry;

// Gives each test its own root_ with an empty outside folder next to the release, so an escape
// shows up as that folder no longer being empty.
class UpdateArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = updates_test::freshTestFolder("varnel-update-archive-");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is opened in binary mode so the gzip bytes are written unchanged. The stream is a
  // temporary, so it is closed and flushed before the path is returned and read back. An existing
  // file of the same name is overwritten, which the case loops rely on.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path file = root_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  fs::path root_;
};

TEST_F(UpdateArchiveTest, OnlyTheSignedArchiveOfTheStatedSizeAndHashPasses) {
  ReleaseKey key;
  ReleaseKey otherKey;
  const std::string bytes = makeTarGz({{TarEntry::file, "bin/varnel", "program", 0755}});
  // The item states the exact byte count, the hex digest and this key's signature over the same
  // bytes. The baseline therefore passes, and each case below breaks exactly one of these
  // agreements. The URL is never fetched here.
  UpdateItem item{"1.4.0", "140", "https://e/x", bytes.size(), sha256Hex(bytes), key.sign(bytes)};
  const fs::path archive = write("release.tar.gz", bytes);
  EXPECT_NO_THROW(UpdateArchiveVerifier(key.publicKeyBase64()).verify(archive, item));

  struct Case {
    const char* what;
    std::string bytes;
    UpdateItem item;
  };
  std::string flipped = bytes;
  // Flipping the low bit of the middle byte keeps the size the same, so only the hash and
  // signature checks can catch it.
  flipped[flipped.size() / 2] ^= 1;
  UpdateItem longer = item;
  // One byte more than the file holds, so the size check alone must reject this.
  longer.length += 1;
  UpdateItem otherHash = item;
  otherHash.sha256 = sha256Hex("something else");
  UpdateItem otherSigner = item;
  otherSigner.edSignature = otherKey.sign(bytes);
  UpdateItem garbledSignature = item;
  // Text that is not base64 must still end as validationFailed, not as some other error from
  // decoding.
  garbledSignature.edSignature = "not base64!";
  // The right hash for tampered bytes still fails on the signature.
  UpdateItem tamperedButHashed = item;
  tamperedButHashed.sha256 = sha256Hex(flipped);
  const std::vector<Case> cases = {
      {"one bit changed", flipped, item},
      {"a length that differs", bytes, longer},
      {"another hash", bytes, otherHash},
      {"another signer", bytes, otherSigner},
      {"a garbled signature", bytes, garbledSignature},
      {"tampered bytes with their own hash", flipped, tamperedButHashed},
  };
  for (const Case& c : cases) {
    // Every case reuses one file name; write() replaces its contents each time.
    const fs::path file = write("case.tar.gz", c.bytes);
    try {
      UpdateArchiveVerifier(key.publicKeyBase64()).verify(file, c.item);
      // Reached only if verify returned normally. Any exception other than UpdateError escapes the
      // loop and fails the test on its own.
      ADD_FAILURE() << c.what << " passed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), UpdateError::validationFailed) << c.what;
    }
  }
  // A key text the constructor cannot accept throws during construction, before any archive is
  // read.
  EXPECT_THROW(UpdateArchiveVerifier("c2hvcnQ="), UpdateError);
}

TEST_F(UpdateArchiveTest, UnpacksFilesFoldersAndLinksThatStayInside) {
  // Mode 04755 carries the set-user bit. The ./share name shows that a leading dot component is
  // accepted and treated as the plain path.
  const std::string bytes = makeTarGz({
      {TarEntry::folder, "bin", "", 0755},
      {TarEntry::file, "bin/varnel", "program", 04755},
      {TarEntry::file, "./share/readme.txt", "hello", 0644},
      {TarEntry::symlink, "bin/readme", "../share/readme.txt"},
      // A chain of links that ends inside: y is the root, w the root's bin.
      {TarEntry::symlink, "a/b/c/y", "../../.."},
      {TarEntry::symlink, "w", "a/b/c/y/a/../bin"},
  });
  const fs::path out = root_ / "release";
  UpdateArchiveExtractor::extract(write("a.tar.gz", bytes), out);
  std::ifstream program(out / "bin/varnel");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "program");
  struct stat info {};
  ASSERT_EQ(::stat((out / "bin/varnel").c_str(), &info), 0);
  // Masking with 07777 keeps only the permission and special bits, so the archive's 04755 must
  // come out as 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "the set-user bit is dropped";
  EXPECT_EQ(fs::read_symlink(out / "bin/readme"), "../share/readme.txt");
  std::ifstream viaLink(out / "bin/readme");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(viaLink), {}), "hello");
  // canonical follows w through a/b/c/y, which climbs from a/b/c back to the release root; then
  // a/.. cancels out and the path ends at bin. Comparing canonical forms avoids depending on the
  // link text.
  EXPECT_EQ(fs::canonical(out / "w"), fs::canonical(out / "bin"));
}

TEST_F(UpdateArchiveTest, RefusesEveryEntryThatCouldReachOutside) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  // Each case is the smallest archive that shows one way out. The two chain orders show the check
  // cannot depend on which link is unpacked first. A hard link, a FIFO and a name given twice (a
  // and ./a) are refused outright.
  const std::vector<Case> cases = {
      {"an absolute path", {{TarEntry::file, "/tmp/varnel-escape", "x"}}},
      {"a climbing path", {{TarEntry::file, "../outside/escape", "x"}}},
      {"a climb in the middle", {{TarEntry::file, "bin/../../outside/escape", "x"}}},
      {"a link to an absolute path", {{TarEntry::symlink, "etc", "/etc"}}},
      {"a link that climbs out", {{TarEntry::symlink, "bin/up", "../../outside"}}},
      // Each link's text stays inside; followed as the file system follows
      // them, z ends above the release, whichever comes first.
      {"a chain of links that climbs out",
       {{TarEntry::symlink, "a/b/c/y", "../../.."},
        {TarEntry::symlink, "z", "a/b/c/y/../../../.."}}},
      {"a chain of links that climbs out, the later link first",
       {{TarEntry::symlink, "z", "a/b/c/y/../../../.."},
        {TarEntry::symlink, "a/b/c/y", "../../.."}}},
      {"a climb through a link to the root",
       {{TarEntry::symlink, "d", "."}, {TarEntry::symlink, "e", "d/../outside"}}},
      {"a loop of links", {{TarEntry::symlink, "l1", "l2/x"}, {TarEntry::symlink, "l2", "l1/y"}}},
      {"a file behind a link", {{TarEntry::symlink, "here", "."}, {TarEntry::file, "here/x", "x"}}},
      {"a hard link", {{TarEntry::file, "a", "x"}, {TarEntry::hardlink, "b", "a"}}},
      {"a device-like entry", {{TarEntry::fifo, "pipe", ""}}},
      {"a name twice", {{TarEntry::file, "a", "1"}, {TarEntry::file, "./a", "2"}}},
  };
  for (const Case& c : cases) {
    // All cases share one output path, because the checks below require a refusal to create
    // nothing there.
    const fs::path out = root_ / "release";
    try {
      UpdateArchiveExtractor::extract(write("bad.tar.gz", makeTarGz(c.entries)), out);
      ADD_FAILURE() << c.what << " was unpacked";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), UpdateError::extractionFailed) << c.what;
    }
    EXPECT_FALSE(fs::exists(out)) << c.what << ": a refused archive leaves nothing";
    // An escape would appear as a file in outside, or at the absolute /tmp path that the first
    // case names.
    EXPECT_TRUE(fs::is_empty(root_ / "outside")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/varnel-escape")) << c.what;
    fs::remove_all(out);  // so one failure does not spill into the next case
  }
  // Not an archive at all.
  EXPECT_THROW(UpdateArchiveExtractor::extract(write("junk", "not an archive"), root_ / "r2"),
               UpdateError);
}

}  // namespace
}  // namespace varnel
