/*
 * Builds the strings that name a mount: identifiers, display names and descriptor file names for
 * the plain and proxies kinds, and validated folder names. mountFolderNames gives each Drive its
 * own folder, telling shared names apart first by organization and then by Drive identifier.
 * validatedFolderName throws on a name it cannot use.
 */
#include "Varnel/Model/MountNames.h"

#include <set>

#include "Shared/Records/StorageClientError.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Support/Text.h"

namespace varnel {

bool isValidPrefixedIdentifier(std::string_view text, std::string_view prefix) {
  return isWellFormedIdentifier(text, prefix);
}

std::string mountIdentifier(std::string_view driveId, MountDescriptor::Kind kind) {
  std::string id(driveId);
  if (kind == MountDescriptor::Kind::proxies) id += "#proxies";
  return id;
}

std::string mountDisplayName(std::string_view name, MountDescriptor::Kind kind) {
  std::string display(name);
  if (kind == MountDescriptor::Kind::proxies) display += " (Proxies)";
  return display;
}

std::string descriptorFileName(std::string_view base, MountDescriptor::Kind kind) {
  std::string file(base);
  file += kind == MountDescriptor::Kind::proxies ? ".proxies.twdrive" : ".twdrive";
  return file;
}

std::string validatedFolderName(std::string_view proposed) {
  std::string name = text::nfc(proposed);
  // The tests apply to the normalized form: that is the name the kernel and
  // the descriptor get.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    throw StorageClientError::invalidResponse();
  }
  return name;
}

std::string volumeFolderName(const Drive& drive, MountDescriptor::Kind kind,
                             const std::map<std::string, std::string>& folderNames) {
  auto named = folderNames.find(drive.id);
  return mountDisplayName(named != folderNames.end() ? named->second : drive.mountName, kind);
}

std::string proxiesVolumeName(const Drive& drive) {
  return mountDisplayName(drive.name, MountDescriptor::Kind::proxies);
}

std::map<std::string, std::string> mountFolderNames(
    const std::vector<Drive>& drives, const std::map<std::string, std::string>& organizations) {
  // How often each mountName occurs among the listed Drives; a count above one adds the
  // organization suffix.
  std::map<std::string, int> nameCounts;
  for (const Drive& d : drives) ++nameCounts[d.mountName];

  std::map<std::string, std::string> provisional;  // organization -> label
  for (const Drive& d : drives) {
    auto named = organizations.find(d.organizationId);
    // One entry per organization; an organization missing from `organizations` is labelled by its
    // own identifier.
    provisional[d.organizationId] = named != organizations.end() ? named->second : d.organizationId;
  }
  std::map<std::string, int> labelCounts;
  for (const auto& [organization, label] : provisional) ++labelCounts[label];
  auto labelOf = [&](const std::string& organization) {
    const std::string& label = provisional.at(organization);
    // A label shared by two organizations falls back to the identifier: "o1" and "o2", both named
    // "Team", get labels "o1" and "o2".
    return labelCounts[label] > 1 ? organization : label;
  };

  std::map<std::string, std::string> folders;
  for (const Drive& d : drives) {
    // Drives named "Docs" in organizations labelled "Team" and "Ops" become "Docs (Team)" and
    // "Docs (Ops)"; a unique "Notes" stays "Notes".
    folders[d.id] = nameCounts[d.mountName] > 1
                        ? d.mountName + " (" + labelOf(d.organizationId) + ")"
                        : d.mountName;
  }

  // Two Drives of one name in one organization would share a folder, and
  // the second mount would land on the first Drive's mount point.
  std::map<std::string, std::set<std::string>> owners;
  for (const auto& [id, folder] : folders) owners[folder].insert(id);
  for (auto& [id, folder] : folders) {
    // Every Drive that shares the folder gets its identifier, the first one too: two "Docs (Team)"
    // become "Docs (Team) (drv_a)" and "Docs (Team) (drv_b)".
    if (owners[folder].size() > 1) folder += " (" + id + ")";
  }
  return folders;
}

}  // namespace varnel
