// An acknowledged edit stays under the next one while a rename or move of
// the same file waits for the service (refused with 503 for a while), and
// so does a version another client put on the service meanwhile: through a
// real mount against the local service, the next edit reads the newest
// version and the service ends holding both changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Shared/Base/Concat.h"
#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/MountPushSupport.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"
#include "tests/Varnel_Extension/Volume/StepWatchdog.h"

namespace varnel::volume_test {
namespace {

// What comes between the first change of the file and the next edit.
enum class Between {
  rename,      // the user renames the file after an edit
  move,        // the user moves it into another folder after an edit
  remoteEdit,  // the user renames it, and another client edits it on the service
};

struct EditCase {
  const char* name;
  Between between;
};

void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

constexpr EditCase kEditCases[] = {
    {"Rename", Between::rename},
    {"Move", Between::move},
    {"RemoteEdit", Between::remoteEdit},
};

// Each byte tells its offset and its writer, so a stale range shows.
std::string taggedBytes(std::size_t size, unsigned tag) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + tag * 31) & 0xff);
  return bytes;
}

// Where two contents differ, for a failure's message.
std::string difference(const std::string& got, const std::string& wanted) {
  std::size_t first = 0;
  while (first < got.size() && first < wanted.size() && got[first] == wanted[first]) ++first;
  std::size_t end = std::max(got.size(), wanted.size());
  while (end > first && end <= got.size() && end <= wanted.size() &&
         got[end - 1] == wanted[end - 1]) {
    --end;
  }
  return concat(std::to_string(got.size()), " bytes against ", std::to_string(wanted.size()),
                ", differing in [", std::to_string(first), ", ", std::to_string(end), ")");
}

// A step through the mount may take this long; none waits for the service.
constexpr std::chrono::seconds kEditStepBound{60};
// Four refusals cost 2 + 4 + 8 + 16 s of backoff before the fifth try.
constexpr std::chrono::seconds kDrainLimit{120};

class MountEditBehindRename : public MountedDrive<::testing::TestWithParam<EditCase>> {
 protected:
  // The bytes the service holds for the node, or nothing.
  std::optional<std::string> serviceBytes(const std::string& nodeId) {
    const std::optional<StorageNode> node = tree().node(nodeId);
    if (!node || !node->contentVersionId) return std::nullopt;
    auto stored = drive.service.model().contentView(*node->contentVersionId);
    if (!stored) return std::nullopt;
    return stored->bytes(0, stored->size());
  }

  // The node's path through the mount, as the service names and places it.
  fs::path mountPathOf(const std::string& nodeId) {
    std::vector<std::string> names;
    for (std::optional<std::string> at = nodeId; at;) {
      const StorageNode step = *tree().node(*at);
      names.insert(names.begin(), step.name);
      at = step.parentId;
    }
    fs::path path = mountPoint;
    for (const std::string& name : names) path /= name;
    return path;
  }

  // The kinds still queued, in queue order, as one text.
  std::string queuedKinds() {
    ReplicaStore replica(drive.container / "replica.sqlite");
    std::string kinds;
    ReplicaStoreTestAccess(replica).forEachRow(
        "SELECT kind FROM pending_operation ORDER BY created_at, id", {},
        [&](const SQLiteStatement& row) { kinds += (kinds.empty() ? "" : " ") + row.text(0); });
    return kinds;
  }

  std::string confirmedVersion(const std::string& nodeId) {
    ReplicaStore replica(drive.container / "replica.sqlite");
    std::string version;
    ReplicaStoreTestAccess(replica).forEachRow(
        "SELECT content_version_id FROM confirmed_node WHERE id = ?",
        {ReplicaStore::Binding::text(nodeId)},
        [&](const SQLiteStatement& row) { version = row.text(0); });
    return version;
  }
};

TEST_P(MountEditBehindRename, TheNextEditStartsFromTheNewestVersionAndTheServiceKeepsBoth) {
  const Between between = GetParam().between;
  StepWatchdog watch(mountPoint, daemonServing(mountPoint), kEditStepBound);
  const fs::path doc = mountPoint / "doc.bin";
  const std::string original = taggedBytes(16'000, 1);

  bool made = false;
  ASSERT_TRUE(watch.run("the file and the folder made", [&] {
    if (between == Between::move) fs::create_directory(mountPoint / "Other");
    const int fd = ::open(doc.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    made = fd >= 0 &&
           ::write(fd, original.data(), original.size()) == static_cast<ssize_t>(original.size()) &&
           ::fsync(fd) == 0;
    made = ::close(fd) == 0 && made;
  }));
  ASSERT_TRUE(made);
  ASSERT_TRUE(waitFor([&] {
    const std::optional<StorageNode> node = serviceNode(tree(), driveId(), {"doc.bin"});
    return node && serviceBytes(node->id) == original && queuedKinds().empty();
  })) << queuedKinds();
  const std::string nodeId = serviceNode(tree(), driveId(), {"doc.bin"})->id;

  // The rename or move waits: the next four commands are refused.
  drive.service.faults().failNextContaining(4, 503, "", "/storage/desktop/commands");
  const fs::path renamed =
      between == Between::move ? mountPoint / "Other" / "doc.bin" : mountPoint / "renamed.bin";
  std::string read;
  std::string newest;
  if (between == Between::remoteEdit) {
    ASSERT_TRUE(watch.run("the rename", [&] { fs::rename(doc, renamed); }));
    newest = applied(original, 1000, taggedBytes(3000, 2));
    drive.service.model().putContentVersion("ver_remote_edit", newest);
    tree().replaceContent(nodeId, "ver_remote_edit", static_cast<std::int64_t>(newest.size()));
    ASSERT_TRUE(waitFor([&] { return confirmedVersion(nodeId) == "ver_remote_edit"; }))
        << "the change feed never brought the remote edit";
  } else {
    bool edited = false;
    ASSERT_TRUE(watch.run("the first edit and the rename", [&] {
      edited = readModifyWrite(doc, 1000, taggedBytes(3000, 2), read);
      fs::rename(doc, renamed);
    }));
    ASSERT_TRUE(edited);
    ASSERT_TRUE(read == original) << "the first edit read " << difference(read, original);
    newest = applied(original, 1000, taggedBytes(3000, 2));
    ASSERT_TRUE(waitFor([&] {
      return serviceBytes(nodeId) == newest &&
             queuedKinds() == (between == Between::move ? "move" : "rename");
    })) << "queued: "
        << queuedKinds();
  }
  ASSERT_EQ(tree().node(nodeId)->name, "doc.bin") << "the rename went through before the edit";
  ASSERT_EQ(tree().node(nodeId)->parentId, std::nullopt);

  bool edited = false;
  ASSERT_TRUE(watch.run("the second edit", [&] {
    edited = readModifyWrite(renamed, 12'000, taggedBytes(1000, 3), read);
  }));
  ASSERT_TRUE(edited);
  EXPECT_TRUE(read == newest) << "the second edit read " << difference(read, newest);
  const std::string wanted = applied(newest, 12'000, taggedBytes(1000, 3));

  ASSERT_TRUE(waitFor([&] { return queuedKinds().empty(); }, kDrainLimit))
      << "queued: " << queuedKinds();
  const std::string onService = serviceBytes(nodeId).value_or("");
  EXPECT_TRUE(onService == wanted) << "the service holds " << difference(onService, wanted);
  std::string inMount;
  ASSERT_TRUE(watch.run("the file read back", [&] { inMount = contents(mountPathOf(nodeId)); }));
  EXPECT_TRUE(inMount == wanted) << "the mount holds " << difference(inMount, wanted);
  if (between != Between::remoteEdit) {
    EXPECT_EQ(mountPathOf(nodeId), renamed);
  }
  // Both edits are the file's own: nothing of them went into a copy.
  std::string copies;
  ASSERT_TRUE(watch.run("the Drive listed", [&] {
    for (const auto& entry : fs::recursive_directory_iterator(mountPoint)) {
      const std::string name = entry.path().filename().string();
      if (name.find("conflicted copy") != std::string::npos) copies += " " + name;
    }
  }));
  EXPECT_EQ(copies, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MountEditBehindRename, ::testing::ValuesIn(kEditCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace varnel::volume_test
