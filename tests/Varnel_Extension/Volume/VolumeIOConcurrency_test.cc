// Concurrent writers, to one file and to several: the bytes and the recorded
// dirty ranges come out as a model of the file says, whatever the order.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/Shared/Base/TestSeed.h"
#include "tests/Varnel_Extension/Volume/VolumeIOFixture.h"

namespace varnel::volume_io_testing {
namespace {

// The size of one slot in bytes: every write covers exactly one slot, starting at slot * kSlot.
constexpr std::int64_t kSlot = 4096;

// Byte i of slot s is 'A' + (7s + i) mod 26, so slot 0 starts with 'A' and slot 1 with 'H', and a
// slot written at the wrong offset shows up in a comparison.
std::string slotBytes(int slot) {
  std::string bytes(static_cast<std::size_t>(kSlot), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('A' + (slot * 7 + static_cast<int>(i)) % 26);
  }
  return bytes;
}

// What a file holds after writes of whole slots: written slots, the source
// below its size elsewhere, zeros in the gaps.
struct FileModel {
  std::string source;
  std::set<int> written;

  // Source bytes fill the start, cut to `length` (substr clamps), then each written slot
  // overwrites its span; anything past the source that no slot covers stays zero. `length` must
  // reach the end of the highest written slot.
  std::string bytes(std::int64_t length) const {
    std::string out(static_cast<std::size_t>(length), '\0');
    out.replace(0, std::min(source.size(), out.size()), source.substr(0, out.size()));
    for (int slot : written)
      out.replace(static_cast<std::size_t>(slot * kSlot), kSlot, slotBytes(slot));
    return out;
  }
  // The set is walked in ascending order and touching slots merge: written {0,1,2,4} gives
  // [0,12288) and [16384,20480).
  std::vector<ByteRange> dirtyRanges() const {
    std::vector<ByteRange> ranges;
    for (int slot : written) {
      const ByteRange r{slot * kSlot, (slot + 1) * kSlot};
      if (!ranges.empty() && ranges.back().end == r.start) {
        ranges.back().end = r.end;
      } else {
        ranges.push_back(r);
      }
    }
    return ranges;
  }
};

// Slots 0..count-1 except every fourth, shuffled: the holes leave gaps.
std::vector<int> shuffledSlots(int count, unsigned seed) {
  // For count 8 this keeps {0,1,2,4,5,6}, since 3 and 7 are dropped.
  std::vector<int> slots;
  for (int i = 0; i < count; ++i) {
    if (i % 4 != 3) slots.push_back(i);
  }
  std::shuffle(slots.begin(), slots.end(), std::mt19937(seed));
  return slots;
}

// Threads share one atomic counter, and each post-increment hands out a distinct index, so every
// slot is written exactly once by exactly one thread, in no fixed order.
void runWriters(int threads, const std::vector<int>& slots,
                const std::function<void(int slot)>& writeSlot) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < slots.size(); i = next++) writeSlot(slots[i]);
    });
  }
  for (auto& w : workers) w.join();
}

using VolumeIOConcurrencyTest = VolumeIOTest;

TEST_F(VolumeIOConcurrencyTest, WritersToOneSparseFile) {
  // A 64 KiB source; writes reach out to 512 KiB, many past the current end
  // while others are still growing the file.
  seedNode("nod_shared", "shared.bin", std::nullopt, 16 * kSlot);
  auto item = itemOf("nod_shared");
  // Of 128 slots, 127 is dropped as a hole, so the highest written slot is 126 and the file grows
  // to 127 slots.
  const std::vector<int> slots = shuffledSlots(128, testing::testSeed(7));
  runWriters(8, slots, [&](int slot) {
    auto written = calls().write(item, slot * kSlot, slotBytes(slot));
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.value, kSlot);
  });

  FileModel model{versionBytes("ver_nod_shared", 16 * kSlot), {slots.begin(), slots.end()}};
  const std::int64_t length = (*std::max_element(slots.begin(), slots.end()) + 1) * kSlot;
  // The read asks for 100 bytes past the expected end, so a file that had grown too long would
  // show the extra bytes.
  EXPECT_EQ(calls().read(item, 0, length + 100).value, model.bytes(length));
  const auto staged = store().staging().latestStagedUpload("nod_shared");
  ASSERT_TRUE(staged && staged->overlay);
  EXPECT_EQ(staged->overlay->dirtyRanges, model.dirtyRanges());
  // The source's valid length stays at its 16 slots even though the file grew far beyond it.
  EXPECT_EQ(staged->overlay->sourceValidBytes, 16 * kSlot);
  // All eight writers share the one staging file of this node.
  EXPECT_EQ(stagingFiles().size(), 1u);
}

TEST_F(VolumeIOConcurrencyTest, WritersToSeveralFiles) {
  std::vector<std::shared_ptr<VolumeItem>> files;
  // The first three files are created here and have no remote source; the next three are seeded
  // remote nodes.
  for (int f = 0; f < 3; ++f) {
    auto created = calls().create(calls().root(), "created-" + std::to_string(f) + ".bin");
    ASSERT_EQ(created.error, 0);
    files.push_back(created.value);
  }
  for (int f = 0; f < 3; ++f) {
    seedNode("nod_remote" + std::to_string(f), "remote-" + std::to_string(f), std::nullopt,
             8 * kSlot);
    files.push_back(itemOf("nod_remote" + std::to_string(f)));
  }
  const unsigned seed = testing::testSeed(11);
  const std::vector<int> slots = shuffledSlots(32, seed);
  std::vector<std::pair<std::size_t, int>> work;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (int slot : slots) work.emplace_back(f, slot);
  }
  // The work is shuffled across files as well, so writes to different files interleave.
  std::shuffle(work.begin(), work.end(), std::mt19937(seed + 1));
  // runWriters hands out ints, so the writers get positions in `work` rather than slots.
  std::vector<int> order(work.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  runWriters(12, order, [&](int i) {
    const auto& [f, slot] = work[static_cast<std::size_t>(i)];
    EXPECT_EQ(calls().write(files[f], slot * kSlot, slotBytes(slot)).value, kSlot);
  });

  const std::int64_t length = (*std::max_element(slots.begin(), slots.end()) + 1) * kSlot;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE("file " + std::to_string(f));
    const bool remote = f >= 3;
    FileModel model{
        remote ? versionBytes("ver_nod_remote" + std::to_string(f - 3), 8 * kSlot) : std::string(),
        {slots.begin(), slots.end()}};
    EXPECT_EQ(calls().read(files[f], 0, length + 1).value, model.bytes(length));
    const auto staged = store().staging().latestStagedUpload(*files[f]->storedNodeId());
    ASSERT_TRUE(staged);
    // Only a file with a remote source records an overlay of dirty ranges; a created file has
    // none.
    EXPECT_EQ(staged->overlay.has_value(), remote);
    if (remote) {
      EXPECT_EQ(staged->overlay->dirtyRanges, model.dirtyRanges());
    }
  }
  // Each of the six files has its own staging file.
  EXPECT_EQ(stagingFiles().size(), files.size());
}

TEST_F(VolumeIOConcurrencyTest, WritersThroughTheMount) {
  seedNode("nod_shared", "shared.bin", std::nullopt, 16 * kSlot);
  MountedVolume mount(volume_, home_.path() / "mnt");
  const std::vector<int> slots = shuffledSlots(96, testing::testSeed(5));
  const std::string shared = (mount.path() / "shared.bin").string();
  const std::string created = (mount.path() / "created.bin").string();
  {
    const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  runWriters(6, slots, [&](int slot) {
    // Each slot is written to both files, with a fresh descriptor each time, so opens and closes
    // race with writes as well.
    for (const std::string& path : {shared, created}) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << path;
      const std::string bytes = slotBytes(slot);
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), slot * kSlot), kSlot);
      ::close(fd);
    }
  });
  const std::int64_t length = (*std::max_element(slots.begin(), slots.end()) + 1) * kSlot;
  FileModel remote{versionBytes("ver_nod_shared", 16 * kSlot), {slots.begin(), slots.end()}};
  FileModel local{{}, {slots.begin(), slots.end()}};
  EXPECT_EQ(readWhole(shared), remote.bytes(length));
  EXPECT_EQ(readWhole(created), local.bytes(length));
  const auto staged = store().staging().latestStagedUpload("nod_shared");
  ASSERT_TRUE(staged && staged->overlay);
  EXPECT_EQ(staged->overlay->dirtyRanges, remote.dirtyRanges());
  // Polled rather than checked once; the expected count is one staged upload for each of the two
  // files.
  EXPECT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM upload WHERE state = 'staged'") == 2; }));
}

}  // namespace
}  // namespace varnel::volume_io_testing
