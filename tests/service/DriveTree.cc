/*
 * Keeps an in-memory model of organizations, Drives and storage nodes, with a per-Drive feed that
 * numbers every change. Each mutation goes through touch, which moves the node to a fresh position
 * at the end of its Drive's feed and stamps that position as the node's metadataVersion. As a
 * result the feed holds each node once, at its latest change. changes reads the feed after a
 * cursor, and snapshot pages through a Drive's nodes in id order using Base64 tokens. Public
 * methods take mu_, and the private helpers are only called with it held.
 */
#include "tests/service/DriveTree.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Shared/Base/Base64.h"

namespace varnel::service {
namespace {

// Service dates carry whole seconds.
Date nowInWholeSeconds() {
  // The fraction is dropped, so 12.7 seconds becomes 12.
  return Date::fromSecondsSince1970(std::floor(Date::now().secondsSince1970()));
}

// Base64 in the URL-safe alphabet without padding, so the token needs no
// encoding in a query and still tells nothing about what it holds.
std::string pageToken(const std::string& lastId) {
  // A 14-byte id encodes to 20 characters ending in one '=', which is stripped to 19.
  std::string token = base64::encode(lastId);
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

// Reverses pageToken: a 19-character token is padded back to 20 before decoding, and text that is
// not Base64 gives nullopt.
std::optional<std::string> lastIdOf(std::string token) {
  for (char& c : token) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (token.size() % 4 != 0) token += '=';
  return base64::decode(token);
}

}  // namespace

// Replaces any usage already stored for the organization.
void DriveTree::addOrganization(const std::string& organizationId, Usage usage) {
  MutexLock lock(mu_);
  organizations_[organizationId] = usage;
}

void DriveTree::setUsage(const std::string& organizationId, Usage usage) {
  addOrganization(organizationId, usage);
}

void DriveTree::addDrive(const Drive& drive) {
  MutexLock lock(mu_);
  // try_emplace adds a default usage only for a new organization and leaves an existing one
  // untouched.
  organizations_.try_emplace(drive.organizationId, Usage{0, 1'000'000'000'000});
  DriveState state;
  state.drive = drive;
  // Replaces any earlier state under the same id with a fresh DriveState.
  drives_[drive.id] = std::move(state);
}

void DriveTree::setPermission(const std::string& driveId, DrivePermission permission) {
  MutexLock lock(mu_);
  DriveState& state = driveState(driveId);
  state.drive.permission = permission;
  // Relists the Drive and raises the flag that the next non-expired changes call reports once.
  state.listed = true;
  state.accessChanged = true;
}

void DriveTree::removeDriveFromList(const std::string& driveId) {
  MutexLock lock(mu_);
  // The Drive keeps its nodes and feed, but access now reports forbidden and listedDrives leaves
  // it out.
  driveState(driveId).listed = false;
}

StorageNode DriveTree::addFolder(const std::string& driveId,
                                 const std::optional<std::string>& parentId,
                                 const std::string& name) {
  return add(driveId, parentId, name, StorageNodeKind::folder, std::nullopt, std::nullopt);
}

StorageNode DriveTree::addFile(const std::string& driveId,
                               const std::optional<std::string>& parentId, const std::string& name,
                               const std::string& contentVersionId, std::int64_t sizeBytes) {
  return add(driveId, parentId, name, StorageNodeKind::file, contentVersionId, sizeBytes);
}

StorageNode DriveTree::add(const std::string& driveId, const std::optional<std::string>& parentId,
                           const std::string& name, StorageNodeKind kind,
                           std::optional<std::string> contentVersionId,
                           std::optional<std::int64_t> sizeBytes) {
  MutexLock lock(mu_);
  // Throws before anything is created when the Drive is unknown or the parent is not one of its
  // folders. The empty node id skips the self check.
  checkParent(driveId, parentId, {});
  StorageNode n;
  n.driveId = driveId;
  n.parentId = parentId;
  n.kind = kind;
  n.name = name;
  n.contentVersionId = std::move(contentVersionId);
  n.sizeBytes = sizeBytes;
  return insert(std::move(n));
}

StorageNode DriveTree::rename(const std::string& nodeId, const std::string& name) {
  MutexLock lock(mu_);
  StorageNode& n = nodeRef(nodeId);
  n.name = name;
  return touch(n);
}

StorageNode DriveTree::move(const std::string& nodeId, const std::optional<std::string>& parentId) {
  MutexLock lock(mu_);
  StorageNode& n = nodeRef(nodeId);
  // Passing nodeId makes a move under the node itself or one of its descendants throw.
  checkParent(n.driveId, parentId, nodeId);
  n.parentId = parentId;
  return touch(n);
}

StorageNode DriveTree::trash(const std::string& nodeId) {
  MutexLock lock(mu_);
  StorageNode& n = nodeRef(nodeId);
  // Only this node is flagged; its children keep their own deleted state.
  n.deleted = true;
  return touch(n);
}

StorageNode DriveTree::restore(const std::string& nodeId) {
  MutexLock lock(mu_);
  StorageNode& n = nodeRef(nodeId);
  n.deleted = false;
  return touch(n);
}

StorageNode DriveTree::replaceContent(const std::string& nodeId,
                                      const std::string& contentVersionId, std::int64_t sizeBytes) {
  MutexLock lock(mu_);
  StorageNode& n = nodeRef(nodeId);
  n.contentVersionId = contentVersionId;
  n.sizeBytes = sizeBytes;
  return touch(n);
}

void DriveTree::expireCursors(const std::string& driveId) {
  MutexLock lock(mu_);
  DriveState& state = driveState(driveId);
  // Afterwards only a cursor equal to the current latest is accepted, until new changes widen the
  // range again.
  state.retainedFrom = state.latest;
}

std::optional<Drive> DriveTree::drive(const std::string& driveId) const {
  MutexLock lock(mu_);
  auto it = drives_.find(driveId);
  if (it == drives_.end()) return std::nullopt;
  return it->second.drive;
}

std::vector<StorageNode> DriveTree::nodes(const std::string& driveId) const {
  MutexLock lock(mu_);
  std::vector<StorageNode> found;
  // positions is ordered by id and holds every node of the Drive, trashed ones included.
  for (const auto& [id, position] : driveState(driveId).positions) found.push_back(nodes_.at(id));
  return found;
}

std::int64_t DriveTree::latestCursor(const std::string& driveId) const {
  MutexLock lock(mu_);
  return driveState(driveId).latest;
}

std::optional<StorageNode> DriveTree::node(const std::string& nodeId) const {
  MutexLock lock(mu_);
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::size_t DriveTree::nodeCount(const std::string& driveId) const {
  MutexLock lock(mu_);
  return driveState(driveId).positions.size();
}

// A missing Drive and a Drive of another organization both give unknownDrive.
DriveTree::Access DriveTree::access(const std::string& organizationId,
                                    const std::string& driveId) const {
  MutexLock lock(mu_);
  auto it = drives_.find(driveId);
  if (it == drives_.end() || it->second.drive.organizationId != organizationId) {
    return Access::unknownDrive;
  }
  return it->second.listed ? Access::ok : Access::forbidden;
}

std::vector<Drive> DriveTree::listedDrives(const std::string& organizationId) const {
  MutexLock lock(mu_);
  std::vector<Drive> listed;
  for (const auto& [id, state] : drives_) {
    if (state.listed && state.drive.organizationId == organizationId) {
      listed.push_back(state.drive);
    }
  }
  return listed;
}

std::optional<DriveTree::Usage> DriveTree::usage(const std::string& organizationId) const {
  MutexLock lock(mu_);
  auto it = organizations_.find(organizationId);
  if (it == organizations_.end()) return std::nullopt;
  return it->second;
}

DriveTree::ChangePage DriveTree::changes(const std::string& driveId, std::int64_t after,
                                         std::size_t limit) {
  MutexLock lock(mu_);
  DriveState& state = driveState(driveId);
  ChangePage page;
  page.latestCursor = state.latest;
  page.nextCursor = after;
  // With retainedFrom 10 and latest 15, after values 9 or 16 are expired and 10 through 15 are
  // read.
  if (after < state.retainedFrom || after > state.latest) {
    page.cursorExpired = true;
    return page;
  }
  // Only a non-expired read consumes the flag, and clearing it keeps later pages from repeating
  // it.
  page.accessChanged = state.accessChanged;
  state.accessChanged = false;
  // Feed keys ascend and each node appears once, at its latest change.
  for (auto it = state.feed.upper_bound(after); it != state.feed.end(); ++it) {
    if (page.items.size() == limit) break;
    page.items.push_back(nodes_.at(it->second));
    page.nextCursor = it->first;
  }
  // Feed positions 4, 6 and 9 with after 3 and limit 2 return the nodes at 4 and 6 with nextCursor
  // 6. Reading after 6 returns the node at 9, and because that is fewer than the limit, nextCursor
  // becomes latest.
  if (page.items.size() < limit) page.nextCursor = state.latest;
  return page;
}

DriveTree::SnapshotPage DriveTree::snapshot(const std::string& driveId,
                                            const std::optional<std::string>& pageCursor,
                                            std::optional<std::int64_t> snapshotCursor,
                                            std::size_t limit) const {
  MutexLock lock(mu_);
  const DriveState& state = driveState(driveId);
  SnapshotPage page;
  // Later pages show the nodes as they are now; whatever changed since the
  // first page is also in the feed after its cursor, so the pull that
  // follows the bootstrap brings it again.
  page.snapshotCursor = snapshotCursor.value_or(state.latest);
  auto it = state.positions.begin();
  if (pageCursor) {
    std::optional<std::string> lastId = lastIdOf(*pageCursor);
    if (!lastId) throw std::invalid_argument("bad page cursor");
    // upper_bound resumes strictly after the id in the token, so no node repeats across pages.
    it = state.positions.upper_bound(*lastId);
  }
  for (; it != state.positions.end() && page.items.size() < limit; ++it) {
    page.items.push_back(nodes_.at(it->first));
  }
  // A token is issued only while nodes remain after this page.
  if (it != state.positions.end() && !page.items.empty()) {
    page.nextCursor = pageToken(page.items.back().id);
  }
  return page;
}

DriveTree::DriveState& DriveTree::driveState(const std::string& driveId) {
  auto it = drives_.find(driveId);
  if (it == drives_.end()) throw std::out_of_range("unknown Drive");
  return it->second;
}

const DriveTree::DriveState& DriveTree::driveState(const std::string& driveId) const {
  auto it = drives_.find(driveId);
  if (it == drives_.end()) throw std::out_of_range("unknown Drive");
  return it->second;
}

StorageNode& DriveTree::nodeRef(const std::string& nodeId) {
  auto it = nodes_.find(nodeId);
  if (it == nodes_.end()) throw std::out_of_range("unknown node");
  return it->second;
}

// Example: with latest 7, touching a node held at position 3 erases feed[3], stores feed[8], and
// sets both the version and latest to 8.
StorageNode DriveTree::touch(StorageNode& n) {
  DriveState& state = driveState(n.driveId);
  auto previous = state.positions.find(n.id);
  if (previous != state.positions.end()) state.feed.erase(previous->second);
  const std::int64_t position = ++state.latest;
  state.feed[position] = n.id;
  state.positions[n.id] = position;
  n.metadataVersion = position;
  n.updatedAt = nowInWholeSeconds();
  return n;
}

StorageNode DriveTree::insert(StorageNode n) {
  char number[32];
  // Ten-digit zero padding keeps string order equal to creation order, so nod_0000000009 sorts
  // before nod_0000000010.
  std::snprintf(number, sizeof number, "nod_%010lld", static_cast<long long>(nextNodeNumber_++));
  n.id = number;
  n.createdAt = nowInWholeSeconds();
  std::string id = n.id;
  // The node is stored before touch runs, so touch stamps the version and time on the copy held in
  // nodes_.
  auto [it, inserted] = nodes_.emplace(std::move(id), std::move(n));
  return touch(it->second);
}

void DriveTree::checkParent(const std::string& driveId, const std::optional<std::string>& parentId,
                            const std::string& nodeId) const {
  // Called only for its check: an unknown Drive raises std::out_of_range.
  driveState(driveId);
  if (!parentId) return;
  // Walks up from the new parent: it must be a folder of the Drive and the
  // node itself must not be among its ancestors.
  std::optional<std::string> at = parentId;
  // The walk ends at the root, where the parent is nullopt, and every ancestor on the way must be
  // a folder of this Drive.
  while (at) {
    auto it = nodes_.find(*at);
    if (it == nodes_.end() || it->second.driveId != driveId ||
        it->second.kind != StorageNodeKind::folder) {
      throw std::invalid_argument("the parent is not a folder of the Drive");
    }
    if (!nodeId.empty() && *at == nodeId) throw std::invalid_argument("a folder into itself");
    at = it->second.parentId;
  }
}

}  // namespace varnel::service
