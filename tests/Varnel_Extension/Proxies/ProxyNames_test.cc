// Proxy names and the split of a folder into folders, shown proxies and
// claimed-twice names, over the Unicode cases that trip byte-wise code.
#include "Varnel_Extension/Proxies/ProxyNames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnel {
namespace {

const std::string kAcute = "\xCC\x81";         // U+0301 COMBINING ACUTE ACCENT
const std::string kKelvin = "\xE2\x84\xAA";    // U+212A KELVIN SIGN
const std::string kCafeNFC = "Caf\xC3\xA9";    // "Café", precomposed
const std::string kCafeNFD = "Cafe" + kAcute;  // "Café", decomposed

// Each case pairs a source name with the proxy name proxyName should give, or nullopt for no
// proxy. Only the last plain full stop starts the extension. The extension is matched without
// regard to case, so the Kelvin sign counts as k. The stem keeps its case and its Unicode form,
// and the result always ends in lower-case ".mp4".
TEST(ProxyNames, NameOfAFile) {
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> proxy;
  } cases[] = {
      {"upper-case extension", "Interview.MOV", "Interview.mp4"},
      {"last full stop counts", "a.b.mxf", "a.b.mp4"},
      {"mp4 keeps its name", "clip.mp4", "clip.mp4"},
      {"upper-case mp4 becomes lower", "clip.MP4", "clip.mp4"},
      {"m4v", "x.m4v", "x.mp4"},
      {"only a leading full stop", ".mov", std::nullopt},
      {"no extension", "notes", std::nullopt},
      {"other extension last", "clip.mov.txt", std::nullopt},
      {"trailing space", "clip.mov ", std::nullopt},
      {"empty extension", "clip.", std::nullopt},
      {"full stop carrying a combining mark is no full stop", "clip." + kAcute + "mov",
       std::nullopt},
      {"an earlier plain full stop then counts", "a.b." + kAcute + "mov", std::nullopt},
      {"combining mark on the extension", "clip.mov" + kAcute, std::nullopt},
      {"KELVIN SIGN lower-cases to k", "sample.M" + kKelvin + "V", "sample.mp4"},
      {"decomposed name kept as it is", kCafeNFD + ".mov", kCafeNFD + ".mp4"},
      {"case of the stem kept", "ÉTÉ.Mov", "ÉTÉ.mp4"},
  };
  // Every case goes through one EXPECT line, so the trace is what tells a failing case apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxyName(c.name), c.proxy);
  }
}

// A file child whose content version id comes from its id; for example, id "1" gives "ver_1".
StorageNode file(const std::string& id, const std::string& name) {
  StorageNode node;
  node.id = id;
  node.name = name;
  node.kind = StorageNodeKind::file;
  node.contentVersionId = "ver_" + id;
  return node;
}

// A folder child has no content version; the split cases use one to claim a proxy name ahead of
// any file.
StorageNode folder(const std::string& id, const std::string& name) {
  StorageNode node;
  node.id = id;
  node.name = name;
  node.kind = StorageNodeKind::folder;
  return node;
}

using Collisions = std::map<std::string, std::vector<std::string>>;

// When two children claim one proxy name, neither is shown and the name goes into collisions with
// its sources. A folder of that name counts as a claimant. Composed and decomposed spellings are
// one name, keyed by the composed form, while names differing in case stay apart.
TEST(ProxyNames, SplitOfAFolder) {
  struct Case {
    const char* what;
    std::vector<StorageNode> children;
    std::vector<std::string> shown;  // proxy names, in map order
    Collisions collisions;
  } cases[] = {
      {"one video", {file("1", "clip.mov")}, {"clip.mp4"}, {}},
      {"two sources claim one name",
       {file("1", "clip.mov"), file("2", "clip.mkv")},
       {},
       {{"clip.mp4", {"clip.mkv", "clip.mov"}}}},
      {"a folder of that name wins",
       {folder("f", "clip.mp4"), file("1", "clip.mov")},
       {},
       {{"clip.mp4", {"clip.mov", "clip.mp4"}}}},
      {"names differing in case do not collide",
       {file("1", "Clip.MOV"), file("2", "clip.mov")},
       {"Clip.mp4", "clip.mp4"},
       {}},
      {"an mp4 alone", {file("1", "clip.mp4")}, {"clip.mp4"}, {}},
      {"no proxy for a hidden extension-only name", {file("1", ".mov")}, {}, {}},
      {"composed and decomposed spellings are one name",
       {file("1", kCafeNFC + ".mov"), file("2", kCafeNFD + ".mkv")},
       {},
       {{kCafeNFC + ".mp4", {kCafeNFD + ".mkv", kCafeNFC + ".mov"}}}},
      {"a decomposed folder name beats a composed proxy name",
       {folder("f", kCafeNFD + ".mp4"), file("1", kCafeNFC + ".mov")},
       {},
       {{kCafeNFC + ".mp4", {kCafeNFC + ".mov", kCafeNFC + ".mp4"}}}},
      {"sources sorted by scalar value: upper case first",
       {file("1", "a.mov"), file("2", "a.MP4")},
       {},
       {{"a.mp4", {"a.MP4", "a.mov"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxySplit split = proxyEntries(c.children);
    std::vector<std::string> shown;
    // Map iteration gives the names sorted, so this comparison checks both which proxies are shown
    // and their order.
    for (const auto& [name, source] : split.proxies) shown.push_back(name);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(split.collisions, c.collisions);
  }
}

// The order is by scalar value, so "a.MP4" precedes "a.mov" because 'M' (U+004D) comes before 'm'
// (U+006D). Neither Café spelling is less than the other, so an ordered container treats them as
// one key. sameProxyFolderName agrees with that but still tells case apart.
TEST(ProxyNames, FolderOrderIsScalarOrderOfComposedForms) {
  EXPECT_TRUE(proxyFolderNameLess("a.MP4", "a.mov"));
  EXPECT_FALSE(proxyFolderNameLess(kCafeNFD, kCafeNFC));
  EXPECT_FALSE(proxyFolderNameLess(kCafeNFC, kCafeNFD));
  EXPECT_TRUE(sameProxyFolderName(kCafeNFD + ".mp4", kCafeNFC + ".mp4"));
  EXPECT_FALSE(sameProxyFolderName("Clip.mp4", "clip.mp4"));
}

}  // namespace
}  // namespace varnel
