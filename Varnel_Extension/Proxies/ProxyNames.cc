/*
 * Derives proxy names from Drive file names and sorts a folder's children into shown folders,
 * shown proxies and contested names. proxyName works on grapheme clusters. proxyEntries groups
 * files by the NFC form of their proxy name, so spellings that differ only in composition meet,
 * and checks those forms against the NFC names of child folders.
 */
#include "Varnel_Extension/Proxies/ProxyNames.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "Shared/Support/IncomingNames.h"
#include "Shared/Support/Text.h"

namespace varnel {

namespace {

bool isProxyVideoExtension(std::string_view lowered) {
  // std::less<> allows lookup by string_view without building a std::string.
  static const std::set<std::string, std::less<>> kExtensions = {"m4v", "mkv", "mov", "mp4", "mxf"};
  return kExtensions.find(lowered) != kExtensions.end();
}

}  // namespace

std::optional<std::string> proxyName(std::string_view fileName) {
  // Characters are grapheme clusters: "." followed by a combining mark is
  // one character that is not a full stop.
  const std::vector<std::size_t> bounds = text::graphemeBoundaries(fileName);
  // Scans from the last character back, so the first lone "." met is the last full stop. Only the
  // extension after it decides; earlier stops are not tried, so "a.mov.txt" gives none.
  for (std::size_t i = bounds.size(); i >= 2; --i) {
    const std::size_t start = bounds[i - 2];
    const std::size_t end = bounds[i - 1];
    if (fileName.substr(start, end - start) != ".") continue;
    // A name such as ".mov", whose last full stop is its first character, has no stem.
    if (start == 0) return std::nullopt;
    const std::string extension = text::lowercased(fileName.substr(end));
    if (!isProxyVideoExtension(extension)) return std::nullopt;
    // Example: "Clip.MOV" lowers to "mov" and gives "Clip.mp4".
    return std::string(fileName.substr(0, start)) + ".mp4";
  }
  return std::nullopt;
}

bool sameProxyFolderName(std::string_view a, std::string_view b) {
  // Byte-equal names skip the normalisation.
  return a == b || text::nfc(a) == text::nfc(b);
}

bool proxyFolderNameLess(std::string_view a, std::string_view b) {
  // UTF-8 byte order is scalar-value order.
  return text::nfc(a) < text::nfc(b);
}

ProxySplit proxyEntries(const std::vector<StorageNode>& children) {
  ProxySplit split;
  std::set<std::string> folderNames;  // composed
  for (const StorageNode& child : children) {
    // A folder being brought into the Drive shows once it is whole.
    if (child.kind != StorageNodeKind::folder || IncomingNames::isIncoming(child.name)) continue;
    split.folders.push_back(child);
    folderNames.insert(text::nfc(child.name));
  }
  // Claimants by composed proxy name; the shown spelling is the first
  // claimant's.
  struct Claim {
    std::string name;
    std::vector<const StorageNode*> claimants;
  };
  std::map<std::string, Claim> claims;
  for (const StorageNode& child : children) {
    if (child.kind != StorageNodeKind::file) continue;
    std::optional<std::string> name = proxyName(child.name);
    if (!name) continue;
    Claim& claim = claims[text::nfc(*name)];
    if (claim.claimants.empty()) claim.name = std::move(*name);
    claim.claimants.push_back(&child);
  }
  for (auto& [composed, claim] : claims) {
    const bool folderNamed = folderNames.count(composed) > 0;
    // A name is shown only when exactly one file claims it and no folder has it.
    if (claim.claimants.size() == 1 && !folderNamed) {
      split.proxies.emplace(claim.name, *claim.claimants.front());
      continue;
    }
    std::vector<std::string> sources;
    for (const StorageNode* claimant : claim.claimants) sources.push_back(claimant->name);
    if (folderNamed) sources.push_back(claim.name);
    // Example: "a.mov" and "a.MP4" both claim "a.mp4"; sorted, "a.MP4" comes first because "M" is
    // below "m".
    std::stable_sort(
        sources.begin(), sources.end(),
        [](const std::string& a, const std::string& b) { return proxyFolderNameLess(a, b); });
    split.collisions.emplace(claim.name, std::move(sources));
  }
  return split;
}

}  // namespace varnel
