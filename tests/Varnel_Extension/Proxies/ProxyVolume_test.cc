// The proxies volume's operations called directly (no kernel in between),
// over a real replica file and the stand-in over HTTPS: enumeration pages,
// cookies and verifiers, attributes, the refresh marker, revocation, reads
// at the edges, items and the lifecycle.
#include "Varnel_Extension/Proxies/ProxyVolume.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Process/ItemIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test {
namespace {

namespace fs = std::filesystem;

using std::chrono::seconds;

// One entry as the packer received it: the name as text, the item id, the cookie to resume after
// it, and whether attributes came with it.
struct Packed {
  std::string name;
  FSItemIdentifier id = 0;
  FSDirectoryCookie next = 0;
  bool withAttributes = false;
};

// Accepts entries until `room_` is full, then refuses by returning false, which is how a test
// makes a page stop early. For example, a room of 3 keeps three entries and refuses the fourth.
class RecordingPacker final : public FSDirectoryEntryPacker {
 public:
  explicit RecordingPacker(std::size_t room = 1000) : room_(room) {}
  bool packEntry(const FSFileName& name, FSItemType, FSItemIdentifier id, FSDirectoryCookie next,
                 const FSItemAttributes* attributes, std::shared_ptr<FSItem>) override {
    // The check comes before the push, so exactly `room_` entries are kept.
    if (entries.size() == room_) return false;
    entries.push_back({name.data(), id, next, attributes != nullptr});
    return true;
  }
  std::vector<Packed> entries;

 private:
  const std::size_t room_;
};

// A reply handler whose answer the test waits for (a watchdog of 60 s).
template <typename... Args>
class Awaited {
 public:
  // The success branch stores the values with code 0. The error branch stores default-constructed
  // values with the code. Either way get() returns a full tuple. A promise takes one value, so
  // each Awaited serves one reply.
  FSReplyHandler<Args...> handler() {
    return FSReplyHandler<Args...>(
        [this](Args... args) {
          promise_.set_value({std::move(args)..., 0});
        },
        [this](int code) {
          promise_.set_value({Args{}..., code});
        });
  }
  // The values and the error code (0 for none) of the reply.
  std::tuple<Args..., int> get() {
    // A promise hands out its future only once, so get() may be called once per Awaited.
    auto future = promise_.get_future();
    if (future.wait_for(seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within 60 s";
      // On timeout the tuple is value-initialized, so its code reads 0; the failure is reported
      // through ADD_FAILURE instead.
      return {};
    }
    return future.get();
  }

 private:
  std::promise<std::tuple<Args..., int>> promise_;
};

class ProxyVolumeTest : public ::testing::Test {
 protected:
  // The bundle information is read once per process: it must name the
  // stand-in before anything reads it, the app-group container included.
  void SetUp() override {
    drive_.service.start();
    const fs::path info = drive_.home.path() / "Info.json";
    writeFileAtomically(info, Json{{"TWServiceBaseURL", drive_.service.baseURL()},
                                   {"TWExtraCAFile", drive_.service.caFile().string()}}
                                  .dump());
    ::setenv("VARNEL_BUNDLE_INFO", info.c_str(), 1);
    drive_.container = appGroupContainerURL();
    const service::TokenGrant grant = drive_.service.model().issueTokens();
    TarnWorksCredentialFile(drive_.container / "auth.json", false)
        .save({"expired", grant.refreshToken, Date::fromSecondsSince1970(0)});
    store_ = std::make_unique<ReplicaStore>(drive_.container / "replica.sqlite");
    // The seeds are a Clips folder with One (a 1-byte proxy) and Page (a 4096-byte proxy). Reads
    // and allocation sizes can then be checked at a single byte and at exactly 4096.
    node("fld_clips", "Clips", std::nullopt, StorageNodeKind::folder);
    video("fil_one", "One.mov", "one", 1);
    video("fil_page", "Page.mov", "page", 4096);
    MountDescriptor descriptor{drive_.sample.driveId, drive_.sample.organizationId,
                               "Studio (Proxies)", DrivePermission::edit,
                               MountDescriptor::Kind::proxies};
    volume_ = std::make_shared<ProxyVolume>(descriptor);
    std::shared_ptr<FSItem> root;
    // An error reply is ignored, which leaves `root_` null.
    volume_->activate(
        {}, FSItemReply([&](std::shared_ptr<FSItem> item, FSError) { root = item; }, [](int) {}));
    root_ = root;
    clips_ = lookup(root_, "Clips");
  }

  // UpsertCondition::always overwrites an existing row. The attributes test relies on this to give
  // fil_one a new content version under the same id.
  void node(const std::string& id, const std::string& name,
            const std::optional<std::string>& parent, StorageNodeKind kind,
            std::optional<std::string> version = std::nullopt) {
    StorageNode n;
    n.id = id;
    n.driveId = drive_.sample.driveId;
    n.parentId = parent;
    n.kind = kind;
    n.name = name;
    n.metadataVersion = 1;
    n.contentVersionId = std::move(version);
    // Folders get no size; every file gets 10 bytes here, whatever its proxy's size.
    n.sizeBytes = kind == StorageNodeKind::file ? std::optional<std::int64_t>(10) : std::nullopt;
    // The fractional seconds let the attributes test check what happens to them: 1'700'000'100.9
    // comes back as tv_sec 1'700'000'100 with tv_nsec 0.
    n.createdAt = Date::fromSecondsSince1970(1'700'000'000.5);
    n.updatedAt = Date::fromSecondsSince1970(1'700'000'100.9);
    store_->nodes().upsertNode(n, ReplicaNamespace::NodeTable::node,
                               ReplicaNamespace::UpsertCondition::always);
  }

  // The source is "ver_<key>" and its proxy manifest is "pxm_<key>". The script sets only the
  // manifest and byte size; its other fields keep their defaults.
  void video(const std::string& id, const std::string& name, const std::string& key,
             std::int64_t proxyBytes) {
    node(id, name, std::string("fld_clips"), StorageNodeKind::file, "ver_" + key);
    drive_.service.model().putGeneratedContentVersion("pxm_" + key, proxyBytes);
    service::ProxyCatalogModel::Script script;
    script.manifestId = "pxm_" + key;
    script.byteSize = proxyBytes;
    drive_.service.model().proxies().script("ver_" + key, script);
  }

  // Returns the found item or null. `error` gets the handler's error code if it replied with one,
  // otherwise the code of the FSError it delivered.
  std::shared_ptr<FSItem> lookup(std::shared_ptr<FSItem> folder, const std::string& name,
                                 int* error = nullptr) {
    Awaited<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> reply;
    volume_->lookupItem(FSFileName::fromString(name), folder, reply.handler());
    auto [item, found, fsError, code] = reply.get();
    if (error) *error = code ? code : fsError.code();
    return item;
  }

  // The enumeration's verifier and error; the entries go into `packer`.
  std::pair<FSDirectoryVerifier, int> enumerate(std::shared_ptr<FSItem> folder,
                                                FSDirectoryCookie cookie,
                                                FSDirectoryVerifier verifier, bool attributes,
                                                std::shared_ptr<RecordingPacker> packer) {
    Awaited<FSDirectoryVerifier, FSError> reply;
    // With an attributes request, the listing leaves out "." and "..", as the enumeration test
    // shows.
    volume_->enumerateDirectory(
        folder, cookie, verifier,
        attributes ? std::optional<FSItemGetAttributesRequest>(FSItemGetAttributesRequest{})
                   : std::nullopt,
        packer, reply.handler());
    auto [result, fsError, code] = reply.get();
    return {result, code ? code : fsError.code()};
  }

  std::pair<std::optional<FSItemAttributes>, int> attributes(std::shared_ptr<FSItem> item) {
    Awaited<std::optional<FSItemAttributes>, FSError> reply;
    volume_->getAttributes({}, item, reply.handler());
    auto [result, fsError, code] = reply.get();
    return {result, code ? code : fsError.code()};
  }

  std::pair<std::int64_t, int> read(std::shared_ptr<FSItem> item, std::int64_t offset,
                                    std::int64_t length) {
    Awaited<std::int64_t, FSError> reply;
    // The buffer is sized to the requested length, clamped at zero, so a negative length does not
    // become a huge size_t.
    volume_->read(item, offset, length,
                  std::make_shared<FSMutableFileDataBuffer>(
                      static_cast<std::size_t>(std::max<std::int64_t>(length, 0))),
                  reply.handler());
    auto [count, fsError, code] = reply.get();
    return {count, code ? code : fsError.code()};
  }

  // Collapses the reply's two error channels into one code, with 0 meaning success.
  int simple(const std::function<void(FSVolumeReply)>& call) {
    Awaited<FSError> reply;
    call(reply.handler());
    auto [fsError, code] = reply.get();
    return code ? code : fsError.code();
  }

  // The stand-in and its sample organization, in a private home.
  struct {
    TempHome home;
    service::LocalService service;
    // The sample is seeded from `service`'s model during initialization, so `service` must be
    // declared above it.
    service::SampleOrganization sample = service::seedSampleOrganization(service.model());
    fs::path container;
  } drive_;
  std::unique_ptr<ReplicaStore> store_;
  std::shared_ptr<ProxyVolume> volume_;
  std::shared_ptr<FSItem> root_;
  std::shared_ptr<FSItem> clips_;
};

TEST_F(ProxyVolumeTest, EnumerationPagesCookiesAndVerifiers) {
  ASSERT_NE(clips_, nullptr);
  auto plain = std::make_shared<RecordingPacker>();
  // Cookie 0 with verifier 0 starts a fresh listing.
  auto [verifier, error] = enumerate(clips_, 0, 0, false, plain);
  ASSERT_EQ(error, 0);
  // There are four entries: ".", "..", One.mp4 and Page.mp4. Each next cookie is one past its
  // index, so cookie n resumes at entry n.
  ASSERT_EQ(plain->entries.size(), 4u);
  EXPECT_EQ(plain->entries[0].name, ".");
  EXPECT_EQ(plain->entries[0].id, itemIdentifier("fld_clips"));
  EXPECT_EQ(plain->entries[1].name, "..");
  // The ".." of a top-level folder is the root identifier.
  EXPECT_EQ(plain->entries[1].id, kFSItemIdentifierRootDirectory);
  EXPECT_EQ(plain->entries[2].name, "One.mp4");
  EXPECT_EQ(plain->entries[2].id, itemIdentifier("fil_one"));
  EXPECT_EQ(plain->entries[3].name, "Page.mp4");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(plain->entries[i].next, i + 1);

  // With attributes: no dots, the first entry's next cookie is 1.
  auto rich = std::make_shared<RecordingPacker>();
  EXPECT_EQ(enumerate(clips_, 0, verifier, true, rich).second, 0);
  ASSERT_EQ(rich->entries.size(), 2u);
  EXPECT_EQ(rich->entries[0].next, 1u);
  EXPECT_TRUE(rich->entries[0].withAttributes);

  // A page that stops early goes on at its cookie; the end packs nothing;
  // past the end is refused.
  auto small = std::make_shared<RecordingPacker>(3);
  EXPECT_EQ(enumerate(clips_, 0, verifier, false, small).second, 0);
  ASSERT_EQ(small->entries.size(), 3u);
  auto rest = std::make_shared<RecordingPacker>();
  EXPECT_EQ(enumerate(clips_, 3, verifier, false, rest).second, 0);
  ASSERT_EQ(rest->entries.size(), 1u);
  EXPECT_EQ(rest->entries[0].name, "Page.mp4");
  auto none = std::make_shared<RecordingPacker>();
  EXPECT_EQ(enumerate(clips_, 4, verifier, false, none).second, 0);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(enumerate(clips_, 5, verifier, false, none).second, EINVAL);

  // The root's dots both carry 2.
  auto top = std::make_shared<RecordingPacker>();
  // The root has no parent inside the volume, so both of its dots carry the root identifier.
  EXPECT_EQ(enumerate(root_, 0, 0, false, top).second, 0);
  ASSERT_GE(top->entries.size(), 2u);
  EXPECT_EQ(top->entries[0].id, kFSItemIdentifierRootDirectory);
  EXPECT_EQ(top->entries[1].id, kFSItemIdentifierRootDirectory);

  // A new ready proxy changes the listing: the old verifier is stale.
  video("fil_two", "Two.mkv", "two", 10);
  auto changed = std::make_shared<RecordingPacker>();
  // The old verifier is refused with ESTALE, and the reply carries a fresh one. The retry at
  // cookie 2 yields One.mp4, Page.mp4 and Two.mp4. The count of 3 also shows that the stale call
  // packed nothing.
  auto [fresh, staleError] = enumerate(clips_, 2, verifier, false, changed);
  EXPECT_EQ(staleError, ESTALE);
  EXPECT_NE(fresh, verifier);
  EXPECT_EQ(enumerate(clips_, 2, fresh, false, changed).second, 0);
  ASSERT_EQ(changed->entries.size(), 3u);
  EXPECT_EQ(changed->entries[2].name, "Two.mp4");
}

TEST_F(ProxyVolumeTest, AttributesOfTheRootFoldersAndProxies) {
  auto [root, rootError] = attributes(root_);
  ASSERT_TRUE(root) << rootError;
  EXPECT_EQ(root->fileID, kFSItemIdentifierRootDirectory);
  EXPECT_EQ(root->parentID, kFSItemIdentifierParentOfRoot);
  // The root gets 0700 and a proxy gets 0600, even though every change is refused.
  EXPECT_EQ(root->mode, 0700u);

  const std::shared_ptr<FSItem> one = lookup(clips_, "One.mp4");
  ASSERT_NE(one, nullptr);
  auto [proxy, error] = attributes(one);
  ASSERT_TRUE(proxy) << error;
  EXPECT_EQ(proxy->type, FSItemType::file);
  EXPECT_EQ(proxy->mode, 0600u);
  // A 1-byte proxy reports allocSize 4096. Page's 4096 bytes also report 4096 below, so the
  // allocation is a multiple of 4096 that fits the size.
  EXPECT_EQ(proxy->size, 1u);
  EXPECT_EQ(proxy->allocSize, 4096u);
  EXPECT_EQ(proxy->fileID, itemIdentifier("fil_one"));
  EXPECT_EQ(proxy->parentID, itemIdentifier("fld_clips"));
  // Both times come from the replica node's timestamps, not from the proxy.
  EXPECT_EQ(proxy->modifyTime.tv_sec, 1'700'000'100);
  EXPECT_EQ(proxy->modifyTime.tv_nsec, 0);
  EXPECT_EQ(proxy->birthTime.tv_sec, 1'700'000'000);
  const std::shared_ptr<FSItem> page = lookup(clips_, "Page.mp4");
  EXPECT_EQ(attributes(page).first->allocSize, 4096u);

  // The same node's item is handed out again; a late reclaim of an item
  // dropped earlier leaves the newer one registered.
  EXPECT_EQ(lookup(clips_, "One.mp4"), one);
  // The first reclaim drops `one`, so the next lookup builds a new item. Reclaiming the old item
  // again still answers 0 but leaves `again` registered.
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->reclaimItem(one, r); }), 0);
  const std::shared_ptr<FSItem> again = lookup(clips_, "One.mp4");
  EXPECT_NE(again, one);
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->reclaimItem(one, r); }), 0);
  EXPECT_EQ(lookup(clips_, "One.mp4"), again);

  // The source's new content version has no ready proxy: gone, and a read of
  // the item handed out earlier is stale.
  node("fil_one", "One.mov", std::string("fld_clips"), StorageNodeKind::file, "ver_unknown");
  // The proxy is looked up anew: attributes report it gone, while a read through the kept item
  // reports it stale.
  EXPECT_EQ(attributes(again).second, ENOENT);
  EXPECT_EQ(read(again, 0, 10).second, ESTALE);
}

TEST_F(ProxyVolumeTest, ReadsAtTheEdges) {
  const std::shared_ptr<FSItem> page = lookup(clips_, "Page.mp4");
  ASSERT_NE(page, nullptr);
  using Result = std::pair<std::int64_t, int>;
  // The read covers the whole 4096-byte proxy.
  EXPECT_EQ(read(page, 0, 4096), Result(4096, 0));
  EXPECT_EQ(read(page, 4096, 10), Result(0, 0)) << "at the end";
  EXPECT_EQ(read(page, 10, 0), Result(0, 0)) << "nothing asked";
  EXPECT_EQ(read(page, -1, 10).second, EINVAL);
  // The root is a folder, and reading a folder is invalid.
  EXPECT_EQ(read(root_, 0, 10).second, EINVAL);
}

TEST_F(ProxyVolumeTest, TheRefreshMarkerAndARevokedDrive) {
  Awaited<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> created;
  // In this read-only volume, creating the refresh marker is the one creation that succeeds.
  volume_->createItem(FSFileName::fromString(".tw-finder-refresh-123"), FSItemType::file, root_, {},
                      created.handler());
  const auto made = created.get();
  const std::shared_ptr<FSItem> marker = std::get<0>(made);
  ASSERT_NE(marker, nullptr) << std::get<3>(made);
  EXPECT_EQ(attributes(marker).first->parentID, kFSItemIdentifierRootDirectory);
  int error = 0;
  // The marker is never found by lookup.
  EXPECT_EQ(lookup(root_, ".tw-finder-refresh-123", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // The marker may be opened for writing, but a proxy opened for writing gets EROFS.
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->openItem(marker, kFSVolumeOpenModeWrite, r); }),
            0);
  const std::shared_ptr<FSItem> one = lookup(clips_, "One.mp4");
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->openItem(one, kFSVolumeOpenModeWrite, r); }),
            EROFS);
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->openItem(one, kFSVolumeOpenModeRead, r); }), 0);

  // Every following call is checked against the Drive's revocation.
  store_->queue().markDriveRevoked(drive_.sample.driveId, drive_.sample.organizationId);
  // The marker still comes and goes on a revoked Drive; nothing else works.
  Awaited<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> revokedMarker;
  volume_->createItem(FSFileName::fromString(".tw-finder-refresh-9"), FSItemType::file, root_, {},
                      revokedMarker.handler());
  EXPECT_NE(std::get<0>(revokedMarker.get()), nullptr);
  EXPECT_EQ(simple([&](FSVolumeReply r) {
              volume_->removeItem(marker, FSFileName::fromString("x"), root_, r);
            }),
            0);
  Awaited<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> folder;
  // After revocation, a marker-named directory is refused with EACCES; the mount test, without
  // revocation, gets EROFS.
  volume_->createItem(FSFileName::fromString(".tw-finder-refresh-dir"), FSItemType::directory,
                      root_, {}, folder.handler());
  const auto refused = folder.get();
  EXPECT_EQ(std::get<0>(refused), nullptr);
  EXPECT_EQ(std::get<2>(refused).code(), EACCES);
  // Attributes, reads, lookups, listings and removals of real items all fail with EACCES.
  EXPECT_EQ(attributes(one).second, EACCES);
  EXPECT_EQ(read(one, 0, 1).second, EACCES);
  EXPECT_EQ(lookup(clips_, "One.mp4", &error), nullptr);
  EXPECT_EQ(error, EACCES);
  auto packer = std::make_shared<RecordingPacker>();
  EXPECT_EQ(enumerate(clips_, 0, 0, false, packer).second, EACCES);
  EXPECT_EQ(simple([&](FSVolumeReply r) {
              volume_->removeItem(one, FSFileName::fromString("One.mp4"), clips_, r);
            }),
            EACCES);
}

TEST_F(ProxyVolumeTest, LifecycleAndStatistics) {
  // Unmount and deactivation without a mount reply no error.
  Awaited<> unmounted;
  // Neither call has seen a mount, yet both must still answer.
  volume_->unmount(unmounted.handler());
  unmounted.get();
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->deactivate({}, r); }), 0);

  // Two mounts keep one polling task; unmount ends it.
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->mount({}, r); }), 0);
  EXPECT_EQ(simple([&](FSVolumeReply r) { volume_->mount({}, r); }), 0);
  EXPECT_TRUE(volume_->isPolling());
  Awaited<> done;
  volume_->unmount(done.handler());
  done.get();
  EXPECT_FALSE(volume_->isPolling());

  // Before any storage usage is recorded, the statistics are all zero.
  const FSStatFSResult none = volume_->volumeStatistics();
  EXPECT_EQ(none.totalBytes, 0u);
  EXPECT_EQ(none.usedBytes, 0u);
  // Of the two figures, only 12345 shows, as both total and used; 99999 appears in none of the
  // fields checked.
  store_->health().setStorageUsage(drive_.sample.organizationId, 12345, 99999);
  const FSStatFSResult some = volume_->volumeStatistics();
  EXPECT_EQ(some.totalBytes, 12345u);
  EXPECT_EQ(some.usedBytes, 12345u);
  EXPECT_EQ(some.availableBytes, 0u);
  EXPECT_EQ(some.freeFiles, 0u);
}

}  // namespace
}  // namespace varnel::volume_test
