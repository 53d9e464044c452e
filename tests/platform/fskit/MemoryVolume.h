#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Base/Mutex.h"
#include "platform/fskit/FSVolume.h"

namespace varnel::testing {

// A small in-memory volume served through the real FUSE layer in tests. It
// answers the way the system's volumes do (names checked, items registered
// by lookup and dropped by reclaim, listings with dots and verifiers) and
// records what the layer asked of it.
class MemoryVolume : public FSVolume {
 public:
  struct Options {
    bool readOnly = false;
    // Every operation replies from the volume's worker thread, after the
    // call has returned.
    bool replyLater = false;
    std::size_t maximumNameLength = 255;
    // The mount replies this error (0: it succeeds).
    int mountError = 0;
    // Every open of a file or folder replies this error (0: it succeeds).
    int openError = 0;
    // How long the kernel may trust names and attributes of the mount.
    double kernelTimeout = 1.0;
  };

  explicit MemoryVolume(Options options);
  ~MemoryVolume() override;

  // Test controls and observations; thread-safe.
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // Names whose lookup fails with this errno (0 removes it).
  void failLookup(const std::string& name, int code);
  std::size_t registeredItemCount() const;
  std::size_t reclaimCount() const { return reclaims_; }
  bool mounted() const { return mounted_; }
  bool unmounted() const { return unmounted_; }
  bool deactivated() const { return deactivated_; }
  // The kept modes of every close, in order.
  std::vector<FSVolumeOpenModes> closes() const;
  std::size_t enumerationCount() const { return enumerations_; }
  // Adds a file directly (no FUSE), for big listings.
  void addFile(const std::string& name, const std::string& contents);
  // Changes a file's contents behind the kernel's back, as a remote change
  // does: a new content generation, the same size and modification time.
  void replaceContents(const std::string& name, const std::string& contents);
  // How many reads reached the volume.
  std::size_t readCount() const { return reads_; }

  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return {}; }
  FSStatFSResult volumeStatistics() override;
  std::int64_t maximumNameLength() const override {
    return static_cast<std::int64_t>(options_.maximumNameLength);
  }

  void activate(const FSTaskOptions&, FSItemReply reply) override;
  void mount(const FSTaskOptions&, FSVolumeReply reply) override;
  void unmount(FSVoidReply reply) override;
  void synchronize(int, FSVolumeReply reply) override;
  void deactivate(const FSTaskOptions&, FSVolumeReply reply) override;
  void getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item,
                     FSAttributesReply reply) override;
  void setAttributes(FSItemSetAttributesRequest request, std::shared_ptr<FSItem> item,
                     FSAttributesReply reply) override;
  void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory,
                  FSItemAndNameReply reply) override;
  void reclaimItem(std::shared_ptr<FSItem> item, FSVolumeReply reply) override;
  void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                          FSDirectoryVerifier verifier,
                          std::optional<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer,
                          FSEnumerateReply reply) override;
  void createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                  const FSItemSetAttributesRequest& attributes, FSItemAndNameReply reply) override;
  void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name,
                  std::shared_ptr<FSItem> directory, FSVolumeReply reply) override;
  void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                  const FSFileName& sourceName, const FSFileName& destinationName,
                  std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                  FSNameReply reply) override;
  void readSymbolicLink(std::shared_ptr<FSItem>, FSNameReply reply) override;
  void createSymbolicLink(const FSFileName&, std::shared_ptr<FSItem>,
                          const FSItemSetAttributesRequest&, const FSFileName&,
                          FSItemAndNameReply reply) override;
  void createLink(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>,
                  FSNameReply reply) override;
  void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item,
                FSXattrValueReply reply) override;
  void setXattr(const FSFileName& name, std::optional<FSData> value, std::shared_ptr<FSItem> item,
                FSSetXattrPolicy policy, FSVolumeReply reply) override;
  void listXattrs(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) override;
  void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes,
                FSVolumeReply reply) override;
  void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keptModes,
                 FSVolumeReply reply) override;
  void read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) override;
  void write(FSData contents, std::shared_ptr<FSItem> item, std::int64_t offset,
             FSByteCountReply reply) override;

 private:
  struct Node {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    FSItemType type = FSItemType::file;
    std::string name;
    FSData contents;
    std::map<std::string, FSData> xattrs;
    timespec modified{};
    std::uint64_t generation = 1;
  };
  class Item;

  // Runs `body` now, or on the worker when replies come later.
  void dispatch(std::function<void()> body);
  void workerLoop(std::stop_token stop);
  std::uint64_t nodeIdOf(const std::shared_ptr<FSItem>& item) const;
  std::shared_ptr<FSItem> itemFor(std::uint64_t nodeId) REQUIRES(mu_);
  FSItemAttributes attributesOf(const Node& node) const;
  const Node* childNamed(std::uint64_t parent, const std::string& name) const REQUIRES(mu_);
  std::vector<const Node*> childrenOf(std::uint64_t parent) const REQUIRES(mu_);
  int checkName(const FSFileName& name) const;

  const Options options_;
  std::atomic<bool> readOnly_;
  std::atomic<bool> mounted_{false};
  std::atomic<bool> unmounted_{false};
  std::atomic<bool> deactivated_{false};
  std::atomic<std::size_t> reclaims_{0};
  std::atomic<std::size_t> enumerations_{0};
  std::atomic<std::size_t> reads_{0};
  std::shared_ptr<FSItem> root_;

  mutable Mutex mu_;
  std::map<std::uint64_t, Node> nodes_ GUARDED_BY(mu_);
  std::map<std::uint64_t, std::shared_ptr<FSItem>> items_ GUARDED_BY(mu_);
  std::map<std::string, int> lookupFailures_ GUARDED_BY(mu_);
  std::vector<FSVolumeOpenModes> closes_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 3;

  Mutex workMu_;
  CondVar workCv_;
  std::deque<std::function<void()>> work_ GUARDED_BY(workMu_);
  std::jthread worker_;
};

}  // namespace varnel::testing
