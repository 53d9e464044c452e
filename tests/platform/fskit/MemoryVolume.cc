/*
 * Keeps a directory tree in memory as nodes keyed by id, the root fixed at the root identifier and
 * new ids taken from a counter, and answers most FSVolume requests by reading or changing those
 * nodes under mu_. Items given out carry only a node id: itemFor caches one per id in items_ until
 * reclaimItem drops it, and nodeIdOf maps an item back. With replyLater, most requests are queued
 * and answered on a worker thread; otherwise they answer inside the call. Options, failLookup and
 * a few special names inject faults for tests.
 */
#include "tests/platform/fskit/MemoryVolume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "Shared/Base/Error.h"

namespace varnel::testing {

namespace {

constexpr std::uint64_t kRootId = kFSItemIdentifierRootDirectory;

// Wraps an errno in an exception, for replies that must carry one rather than a bare code
// (injected lookup failures and "refused").
std::exception_ptr posix(int code) {
  return std::make_exception_ptr(PosixError(code, "memory volume"));
}

timespec now() {
  // Zeroed first, so a failing clock_gettime leaves a zero time.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

// Holds only the node id; reclaimItem compares the shared object itself, not just this id.
class MemoryVolume::Item : public FSItem {
 public:
  explicit Item(std::uint64_t id) : nodeId(id) {}
  const std::uint64_t nodeId;
};

MemoryVolume::MemoryVolume(Options options)
    : FSVolume(FSVolumeIdentifier{}, FSFileName::fromString("Memory")),
      options_(options),
      readOnly_(options.readOnly),
      root_(std::make_shared<Item>(kRootId)) {
  Node root;
  root.id = kRootId;
  // The root is its own parent, which is why childNamed and childrenOf skip it and why its ".."
  // entry lists the root again.
  root.parent = kRootId;
  root.type = FSItemType::directory;
  root.modified = now();
  MutexLock lock(mu_);
  nodes_[kRootId] = root;
  // The worker starts only after the root node is stored.
  if (options_.replyLater) {
    worker_ = std::jthread([this](std::stop_token stop) { workerLoop(stop); });
  }
}

MemoryVolume::~MemoryVolume() {
  if (worker_.joinable()) {
    // Waking under workMu_ lets a worker blocked on the condition see the stop; it still runs any
    // queued jobs before returning, and the explicit join makes sure it has finished before any
    // member is destroyed.
    worker_.request_stop();
    {
      MutexLock lock(workMu_);
      workCv_.notifyAll();
    }
    worker_.join();
  }
}

void MemoryVolume::dispatch(std::function<void()> body) {
  // Without replyLater the body runs on the caller's thread, so the reply comes before the call
  // returns; with it, jobs run in the order they were queued.
  if (!options_.replyLater) return body();
  MutexLock lock(workMu_);
  work_.push_back(std::move(body));
  workCv_.notifyAll();
}

void MemoryVolume::workerLoop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(workMu_);
      while (work_.empty() && !stop.stop_requested()) workCv_.wait(workMu_, stop);
      // Reached with an empty queue only once a stop is requested.
      if (work_.empty()) return;
      job = std::move(work_.front());
      work_.pop_front();
    }
    // Run outside workMu_, so new requests can be queued while a job runs.
    job();
  }
}

void MemoryVolume::failLookup(const std::string& name, int code) {
  MutexLock lock(mu_);
  // A code of 0 clears the failure; any other code makes every later lookup of that name fail with
  // it, whatever directory it is looked up in.
  if (code == 0) {
    lookupFailures_.erase(name);
  } else {
    lookupFailures_[name] = code;
  }
}

std::size_t MemoryVolume::registeredItemCount() const {
  MutexLock lock(mu_);
  // The root is not counted: itemFor never stores it in items_.
  return items_.size();
}

std::vector<FSVolumeOpenModes> MemoryVolume::closes() const {
  MutexLock lock(mu_);
  // A copy of the kept modes of each close, in the order the closes were handled.
  return closes_;
}

void MemoryVolume::addFile(const std::string& name, const std::string& contents) {
  MutexLock lock(mu_);
  Node node;
  node.id = nextId_++;
  node.parent = kRootId;
  node.name = name;
  node.contents.assign(contents.begin(), contents.end());
  node.modified = now();
  nodes_[node.id] = node;
}

std::uint64_t MemoryVolume::nodeIdOf(const std::shared_ptr<FSItem>& item) const {
  const auto* memoryItem = dynamic_cast<const Item*>(item.get());
  return memoryItem == nullptr ? 0 : memoryItem->nodeId;
}

std::shared_ptr<FSItem> MemoryVolume::itemFor(std::uint64_t nodeId) {
  if (nodeId == kRootId) return root_;
  // Callers must hold mu_. While an id stays in items_, every lookup or create of it returns the
  // same item object.
  auto& slot = items_[nodeId];
  if (!slot) slot = std::make_shared<Item>(nodeId);
  return slot;
}

void MemoryVolume::replaceContents(const std::string& name, const std::string& contents) {
  MutexLock lock(mu_);
  for (auto& [id, node] : nodes_) {
    // Only a file directly under the root is changed, the first one found with this name; nothing
    // happens if there is none.
    if (node.parent != kRootId || node.name != name) continue;
    node.contents.assign(contents.begin(), contents.end());
    // Bumping the generation makes attributesOf report new contents; the modified time is left
    // alone.
    ++node.generation;
    return;
  }
}

FSItemAttributes MemoryVolume::attributesOf(const Node& node) const {
  FSItemAttributes a;
  a.type = node.type;
  const bool directory = node.type == FSItemType::directory;
  a.mode = directory ? 0755 : 0644;
  // A read-only volume clears all write bits, so 0644 becomes 0444.
  if (readOnly_) a.mode &= ~0222u;
  a.uid = ::getuid();
  a.gid = ::getgid();
  a.linkCount = directory ? 2 : 1;
  a.size = node.contents.size();
  // Rounded up to whole 4096-byte blocks: 5000 bytes gives (5000 + 4095) / 4096 = 2 blocks, 8192;
  // 0 bytes gives 0.
  a.allocSize = (a.size + 4095) / 4096 * 4096;
  a.fileID = node.id;
  a.parentID = node.id == kRootId ? kFSItemIdentifierParentOfRoot : node.parent;
  a.accessTime = a.modifyTime = a.changeTime = a.birthTime = node.modified;
  // Directories never report a content generation.
  if (!directory) a.contentGeneration = node.generation;
  return a;
}

const MemoryVolume::Node* MemoryVolume::childNamed(std::uint64_t parent,
                                                   const std::string& name) const {
  for (const auto& [id, node] : nodes_) {
    // The root is skipped because, being its own parent, it would otherwise show up as its own
    // child.
    if (id != kRootId && node.parent == parent && node.name == name) return &node;
  }
  return nullptr;
}

std::vector<const MemoryVolume::Node*> MemoryVolume::childrenOf(std::uint64_t parent) const {
  std::vector<const Node*> children;
  for (const auto& [id, node] : nodes_) {
    if (id != kRootId && node.parent == parent) children.push_back(&node);
  }
  // Sorting by name keeps positions the same between calls, so a cookie names the same entry each
  // time.
  std::sort(children.begin(), children.end(),
            [](const Node* a, const Node* b) { return a->name < b->name; });
  return children;
}

int MemoryVolume::checkName(const FSFileName& name) const {
  // Length is checked before anything else, so an overlong "." is ENAMETOOLONG rather than EINVAL.
  if (name.size() > options_.maximumNameLength) return ENAMETOOLONG;
  const auto text = name.string();
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) {
    return EINVAL;
  }
  return 0;
}

FSStatFSResult MemoryVolume::volumeStatistics() {
  FSStatFSResult r;
  r.fileSystemTypeName = "memory";
  r.totalBytes = std::uint64_t{1} << 30;
  MutexLock lock(mu_);
  for (const auto& [id, node] : nodes_) r.usedBytes += node.contents.size();
  r.availableBytes = r.freeBytes = r.totalBytes - r.usedBytes;
  r.totalFiles = 1000000;
  // The root node counts as a used file.
  r.freeFiles = r.totalFiles - nodes_.size();
  return r;
}

void MemoryVolume::activate(const FSTaskOptions&, FSItemReply reply) {
  dispatch([this, reply] { reply(root_, {}); });
}

void MemoryVolume::mount(const FSTaskOptions&, FSVolumeReply reply) {
  dispatch([this, reply] {
    // With mountError set, mounted_ stays false.
    if (options_.mountError != 0) return reply(options_.mountError);
    mounted_ = true;
    reply({});
  });
}

void MemoryVolume::unmount(FSVoidReply reply) {
  dispatch([this, reply] {
    // This flag and deactivated_ are what MemoryFileSystem prints when the volume is unloaded.
    unmounted_ = true;
    reply();
  });
}

// Always succeeds at once, even with replyLater.
void MemoryVolume::synchronize(int, FSVolumeReply reply) { reply({}); }

void MemoryVolume::deactivate(const FSTaskOptions&, FSVolumeReply reply) {
  dispatch([this, reply] {
    deactivated_ = true;
    reply({});
  });
}

void MemoryVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item,
                                 FSAttributesReply reply) {
  dispatch([this, item, reply] {
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    if (it == nodes_.end()) return reply(std::nullopt, ENOENT);
    reply(attributesOf(it->second), {});
  });
}

void MemoryVolume::setAttributes(FSItemSetAttributesRequest request, std::shared_ptr<FSItem> item,
                                 FSAttributesReply reply) {
  dispatch([this, request, item, reply]() mutable {
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    // A removed node, or an item from elsewhere, is ENOENT.
    if (it == nodes_.end()) return reply(std::nullopt, ENOENT);
    Node& node = it->second;
    // Only a size change is applied and marked consumed; any other requested attribute is left
    // unconsumed, and EROFS or EISDIR arise only when a size is asked for.
    if (request.isValid(kFSItemAttributeSize)) {
      if (readOnly_) return reply(std::nullopt, EROFS);
      if (node.type == FSItemType::directory) return reply(std::nullopt, EISDIR);
      node.contents.resize(request.attributes.size);
      node.modified = now();
      request.consumedAttributes |= kFSItemAttributeSize;
    }
    reply(attributesOf(node), {});
  });
}

void MemoryVolume::lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                              FSItemAndNameReply reply) {
  // Throwing before any reply is a fault the edge must turn into an error.
  if (name.string() == "throws-synchronously") throw std::runtime_error("volume fault");
  // Losing the handler without a reply must still answer the kernel.
  if (name.string() == "never-replies") return;
  dispatch([this, name, directory, reply] {
    // Checked in order: name validity, then an injected failure (which applies whether or not the
    // file exists), then the actual lookup.
    if (const int code = checkName(name)) return reply(nullptr, std::nullopt, code);
    MutexLock lock(mu_);
    if (const auto failure = lookupFailures_.find(name.data()); failure != lookupFailures_.end()) {
      return reply(nullptr, std::nullopt, posix(failure->second));
    }
    const Node* child = childNamed(nodeIdOf(directory), name.data());
    if (child == nullptr) return reply(nullptr, std::nullopt, ENOENT);
    reply(itemFor(child->id), FSFileName(child->name), {});
  });
}

void MemoryVolume::reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) {
  // Runs at once, not dispatched.
  ++reclaims_;
  MutexLock lock(mu_);
  const auto it = items_.find(nodeIdOf(item));
  // Erased only if the cached item is this very object, so reclaiming an older item cannot drop a
  // newer one made for the same id after the older was forgotten.
  if (it != items_.end() && it->second == item) items_.erase(it);
  reply({});
}

void MemoryVolume::enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                      FSDirectoryVerifier verifier,
                                      std::optional<FSItemGetAttributesRequest> attributes,
                                      std::shared_ptr<FSDirectoryEntryPacker> packer,
                                      FSEnumerateReply reply) {
  ++enumerations_;
  dispatch([this, directory, cookie, verifier, attributes, packer, reply] {
    MutexLock lock(mu_);
    const std::uint64_t id = nodeIdOf(directory);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return reply(verifier, ENOENT);
    if (it->second.type != FSItemType::directory) return reply(verifier, ENOTDIR);
    const auto children = childrenOf(id);
    // The child count, each name's hash and each id are mixed into one value, so adding, removing
    // or renaming a child almost surely changes the verifier.
    std::uint64_t listing = 1469598103934665603ull ^ children.size();
    for (const Node* child : children) {
      listing = (listing ^ std::hash<std::string>{}(child->name)) * 1099511628211ull;
      listing = (listing ^ child->id) * 1099511628211ull;
    }
    // Moved off the initial value so a real listing is never taken for "no verifier yet".
    if (listing == kFSDirectoryVerifierInitial) listing = 1;
    if (verifier != kFSDirectoryVerifierInitial && verifier != listing)
      return reply(listing, ESTALE);
    // "." and ".." are listed only in plain listings, not when attributes are asked for.
    const std::uint64_t dots = attributes ? 0 : 2;
    const std::uint64_t total = dots + children.size();
    // Cookie i + 1 marks where to resume: a plain listing of a directory with 2 children has total
    // 4, so cookie 2 starts at the first child, cookie 4 gives an empty success and cookie 5 is
    // EINVAL.
    if (cookie > total) return reply(listing, EINVAL);
    for (std::uint64_t i = cookie; i < total; ++i) {
      bool packed = false;
      if (i < dots) {
        const std::uint64_t dotId = i == 0 ? id : it->second.parent;
        packed = packer->packEntry(FSFileName::fromString(i == 0 ? "." : ".."),
                                   FSItemType::directory, dotId, i + 1);
      } else {
        const Node* child = children[i - dots];
        const FSItemAttributes a = attributesOf(*child);
        packed = packer->packEntry(FSFileName(child->name), child->type, child->id, i + 1,
                                   attributes ? &a : nullptr);
      }
      // A full packer ends the batch; the reply still succeeds and the caller resumes from the
      // last cookie it was given.
      if (!packed) break;
    }
    reply(listing, {});
  });
}

void MemoryVolume::createItem(const FSFileName& name, FSItemType type,
                              std::shared_ptr<FSItem> directory, const FSItemSetAttributesRequest&,
                              FSItemAndNameReply reply) {
  dispatch([this, name, type, directory, reply] {
    if (readOnly_) return reply(nullptr, std::nullopt, EROFS);
    if (const int code = checkName(name)) return reply(nullptr, std::nullopt, code);
    // Only files and directories can be created.
    if (type != FSItemType::file && type != FSItemType::directory) {
      return reply(nullptr, std::nullopt, EOPNOTSUPP);
    }
    // "refused" is turned down after the name checks but before the parent is looked at.
    if (name.string() == "refused") return reply(nullptr, std::nullopt, posix(EACCES));
    MutexLock lock(mu_);
    const std::uint64_t parent = nodeIdOf(directory);
    const auto it = nodes_.find(parent);
    if (it == nodes_.end()) return reply(nullptr, std::nullopt, ENOENT);
    if (it->second.type != FSItemType::directory) return reply(nullptr, std::nullopt, ENOTDIR);
    // An existing child of that name is EEXIST; nothing is replaced.
    if (childNamed(parent, name.data()) != nullptr) return reply(nullptr, std::nullopt, EEXIST);
    Node node;
    node.id = nextId_++;
    node.parent = parent;
    node.type = type;
    node.name = name.data();
    node.modified = now();
    nodes_[node.id] = node;
    reply(itemFor(node.id), name, {});
  });
}

void MemoryVolume::removeItem(std::shared_ptr<FSItem> item, const FSFileName&,
                              std::shared_ptr<FSItem>, FSVolumeReply reply) {
  // Only the item is used; the name and directory passed in are ignored.
  dispatch([this, item, reply] {
    if (readOnly_) return reply(EROFS);
    MutexLock lock(mu_);
    const std::uint64_t id = nodeIdOf(item);
    // The root, or an item not from this volume, cannot be removed.
    if (id == kRootId || id == 0) return reply(EINVAL);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return reply(ENOENT);
    if (!childrenOf(id).empty()) return reply(ENOTEMPTY);
    // The items_ entry stays until the item is reclaimed.
    nodes_.erase(it);
    reply({});
  });
}

void MemoryVolume::renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem>,
                              const FSFileName&, const FSFileName& destinationName,
                              std::shared_ptr<FSItem> destinationDirectory,
                              std::shared_ptr<FSItem> overItem, FSNameReply reply) {
  dispatch([this, item, destinationName, destinationDirectory, overItem, reply] {
    if (readOnly_) return reply(std::nullopt, EROFS);
    if (const int code = checkName(destinationName)) return reply(std::nullopt, code);
    MutexLock lock(mu_);
    const auto moved = nodes_.find(nodeIdOf(item));
    if (moved == nodes_.end() || moved->first == kRootId) return reply(std::nullopt, EINVAL);
    const std::uint64_t destination = nodeIdOf(destinationDirectory);
    // A replaced item must have no children; it is erased and the moved node keeps its own id.
    if (overItem) {
      const std::uint64_t overId = nodeIdOf(overItem);
      if (!childrenOf(overId).empty()) return reply(std::nullopt, ENOTEMPTY);
      nodes_.erase(overId);
    } else if (childNamed(destination, destinationName.data()) != nullptr) {
      return reply(std::nullopt, EEXIST);
    }
    // The source directory and name are not consulted; the node is simply re-parented and renamed.
    moved->second.parent = destination;
    moved->second.name = destinationName.data();
    reply(destinationName, {});
  });
}

// These three link requests always fail at once, even with replyLater.
void MemoryVolume::readSymbolicLink(std::shared_ptr<FSItem>, FSNameReply reply) {
  reply(std::nullopt, EINVAL);
}

void MemoryVolume::createSymbolicLink(const FSFileName&, std::shared_ptr<FSItem>,
                                      const FSItemSetAttributesRequest&, const FSFileName&,
                                      FSItemAndNameReply reply) {
  reply(nullptr, std::nullopt, EOPNOTSUPP);
}

void MemoryVolume::createLink(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>,
                              FSNameReply reply) {
  reply(std::nullopt, EOPNOTSUPP);
}

void MemoryVolume::getXattr(const FSFileName& name, std::shared_ptr<FSItem> item,
                            FSXattrValueReply reply) {
  dispatch([this, name, item, reply] {
    if (name.empty()) return reply(std::nullopt, EINVAL);
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    if (it == nodes_.end()) return reply(std::nullopt, ENOENT);
    const auto value = it->second.xattrs.find(name.data());
    // A node without this attribute gives ENODATA.
    if (value == it->second.xattrs.end()) return reply(std::nullopt, ENODATA);
    reply(value->second, {});
  });
}

void MemoryVolume::setXattr(const FSFileName& name, std::optional<FSData> value,
                            std::shared_ptr<FSItem> item, FSSetXattrPolicy policy,
                            FSVolumeReply reply) {
  dispatch([this, name, value, item, policy, reply] {
    if (readOnly_) return reply(EROFS);
    if (name.empty()) return reply(EINVAL);
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    if (it == nodes_.end()) return reply(ENOENT);
    auto& xattrs = it->second.xattrs;
    const bool exists = xattrs.contains(name.data());
    switch (policy) {
      // Removal ignores value; the other policies check existence, and only then is a missing
      // value EINVAL.
      case FSSetXattrPolicy::remove:
        if (!exists) return reply(ENODATA);
        xattrs.erase(name.data());
        return reply({});
      case FSSetXattrPolicy::mustCreate:
        if (exists) return reply(EEXIST);
        break;
      case FSSetXattrPolicy::mustReplace:
        if (!exists) return reply(ENODATA);
        break;
      case FSSetXattrPolicy::alwaysSet: break;
    }
    if (!value) return reply(EINVAL);
    xattrs[name.data()] = *value;
    reply({});
  });
}

void MemoryVolume::listXattrs(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) {
  dispatch([this, item, reply] {
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    if (it == nodes_.end()) return reply(std::nullopt, ENOENT);
    std::vector<FSFileName> names;
    for (const auto& [name, value] : it->second.xattrs) names.emplace_back(name);
    reply(names, {});
  });
}

void MemoryVolume::openItem(std::shared_ptr<FSItem>, FSVolumeOpenModes modes, FSVolumeReply reply) {
  dispatch([this, modes, reply] {
    // openError takes precedence, so it fails every open, read-only or not.
    if (options_.openError != 0) return reply(options_.openError);
    if ((modes & kFSVolumeOpenModeWrite) && readOnly_) return reply(EROFS);
    reply({});
  });
}

void MemoryVolume::closeItem(std::shared_ptr<FSItem>, FSVolumeOpenModes keptModes,
                             FSVolumeReply reply) {
  dispatch([this, keptModes, reply] {
    {
      MutexLock lock(mu_);
      // Records the modes other opens still keep, for tests to read through closes().
      closes_.push_back(keptModes);
    }
    reply({});
  });
}

void MemoryVolume::read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
                        std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) {
  // Negative offsets or lengths are refused before dispatch and without counting a read.
  if (offset < 0 || length < 0) return reply(0, EINVAL);
  ++reads_;
  dispatch([this, item, offset, length, buffer, reply] {
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    if (it == nodes_.end()) return reply(0, ENOENT);
    const FSData& contents = it->second.contents;
    const auto start = static_cast<std::size_t>(offset);
    if (start >= contents.size()) return reply(0, {});
    // For 10 bytes of contents, offset 4 and length 100 give count 6; an offset at or past the end
    // gives 0 bytes and success.
    const std::size_t count = std::min(static_cast<std::size_t>(length), contents.size() - start);
    // Replies with what copyIn reports, which the buffer may make smaller than count.
    reply(static_cast<std::int64_t>(buffer->copyIn(contents.data() + start, count)), {});
  });
}

void MemoryVolume::write(FSData contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                         FSByteCountReply reply) {
  if (offset < 0) return reply(0, EINVAL);
  dispatch([this, contents = std::move(contents), item, offset, reply] {
    if (readOnly_) return reply(0, EROFS);
    MutexLock lock(mu_);
    const auto it = nodes_.find(nodeIdOf(item));
    if (it == nodes_.end()) return reply(0, ENOENT);
    FSData& data = it->second.contents;
    const auto start = static_cast<std::size_t>(offset);
    // Writing past the end extends the file: 3 bytes of contents with 2 bytes written at offset 5
    // give a size of 7.
    if (data.size() < start + contents.size()) data.resize(start + contents.size());
    std::copy(contents.begin(), contents.end(), data.begin() + static_cast<std::ptrdiff_t>(start));
    it->second.modified = now();
    // Replies with the whole length written.
    reply(static_cast<std::int64_t>(contents.size()), {});
  });
}

}  // namespace varnel::testing
