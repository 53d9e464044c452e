// Write and re-read throughput of a Drive volume through a real FUSE mount,
// next to the same pattern on the local disk (plain, and with the same
// per-write synchronization the volume gives). Prints MB/s per case and the
// ratio of each mount case to its local counterparts.
//
// VARNEL_BENCH_MIB sets the sequential size (default 256); random writes
// cover a sixteenth of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "Shared/Replica/ReplicaStore.h"
#include "Shared/Support/SyncPoint.h"
#include "Varnel_Extension/Volume/TarnWorksVolume.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/Varnel_Extension/Volume/RunningFlag.h"
#include "tests/Varnel_Extension/Volume/TarnWorksVolumeTestAccess.h"

namespace varnel {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// Size of remote.bin in the replica and of its local counterpart; random offsets stay inside it.
constexpr std::int64_t kRemoteSize = 64 * kMiB;

// Size in MiB from VARNEL_BENCH_MIB, defaulting to 256 (268,435,456 bytes); atoll reads a
// non-number as 0.
std::int64_t totalBytes() {
  const char* mib = std::getenv("VARNEL_BENCH_MIB");
  return (mib != nullptr ? std::atoll(mib) : 256) * kMiB;
}

// Serves zeros for the one remote version the benchmark edits.
class ZeroCache final : public VolumeContentCache {
 public:
  using VolumeContentCache::read;
  // Returns zeros cut off at the end of the file. For example, fileSize 100 with offset 90 and
  // length 4096 gives 10 bytes; a negative offset, a non-positive length or an offset at or past
  // the end gives an empty string.
  std::string read(const std::string&, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length, bool) override {
    if (offset < 0 || length <= 0 || offset >= fileSize) return {};
    return std::string(static_cast<std::size_t>(std::min(length, fileSize - offset)), '\0');
  }
};

// Runs isolated bodies inline and does nothing on start-up; run hands its stop token to the
// running flag, and stop clears that flag.
class IdleEngine final : public VolumeSyncEngine {
 public:
  void isolated(const std::function<void()>& body) override { body(); }
  void startUp() override {}
  void run(std::stop_token stop) override { running_.runUntilStopped(stop); }
  void stop() override { running_.clear(); }

 private:
  volume_test::RunningFlag running_;
};

// Everything lives under root: the mount point and the local directory sit side by side so both
// targets share a disk.
struct Environment {
  std::filesystem::path root;
  std::filesystem::path mountPoint;
  std::filesystem::path local;
  std::shared_ptr<TarnWorksVolume> volume;
  std::unique_ptr<InProcessMount> mount;
};

// Set by main before any benchmark runs; folderOf reads it.
Environment* env = nullptr;
// Counts calls of the volume's synchronized write through the sync-point callback; reset at the
// start of each sequential write case.
std::atomic<std::int64_t> volumeWrites{0};

// localSync uses the local directory but calls fdatasync after every write.
enum class Target { mount, local, localSync };

std::string folderOf(Target target) {
  return (target == Target::mount ? env->mountPoint : env->local).string();
}

int openFile(const std::string& path, int flags) {
  // O_CLOEXEC is always added; mode 0644 matters only when O_CREAT is passed.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

// Writes the block at an explicit offset; a partial write or a failed fdatasync throws and aborts
// the whole run through main.
void writeAll(int fd, const std::string& block, std::int64_t offset, bool sync) {
  if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
    throw std::runtime_error("short write");
  }
  if (sync && ::fdatasync(fd) != 0) throw std::runtime_error("fdatasync failed");
}

void sequentialWrite(benchmark::State& state, Target target) {
  // range(0) is the block size: 1 MiB or 128 KiB.
  const std::int64_t blockSize = state.range(0);
  const std::string block(static_cast<std::size_t>(blockSize), 'w');
  const std::int64_t total = totalBytes();
  int round = 0;
  volumeWrites = 0;
  // Armed only here, so the other cases run as a shipped program does.
  if (target == Target::mount) {
    // Only the mount case installs the counter; the callback is cleared once the case ends.
    SyncPoint::instance().setCallback("TarnWorksVolume::writeSynchronized", [] { ++volumeWrites; });
  }
  for (auto _ : state) {
    const std::string path = folderOf(target) + "/seq-" + std::to_string(round++) + ".bin";
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    // For example, 256 MiB in 128 KiB blocks takes 2,048 writes.
    for (std::int64_t offset = 0; offset < total; offset += blockSize) {
      writeAll(fd, block, offset, target == Target::localSync);
    }
    ::close(fd);
    // Deleting the file is kept out of the timing.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * total);
  // Average KiB per volume write. For example, 256 MiB in one iteration with 2,048 volume writes
  // gives 128 KiB each; the value is 0 when nothing was counted.
  if (target == Target::mount) {
    SyncPoint::instance().clearCallback("TarnWorksVolume::writeSynchronized");
    // How the kernel split the program's writes: what each volume write
    // (and its synchronization) carried.
    state.counters["KiB_per_volume_write"] =
        volumeWrites == 0 ? 0.0
                          : static_cast<double>(state.iterations() * total) / 1024.0 /
                                static_cast<double>(volumeWrites.load());
  }
}

// 4 KiB writes at random aligned offsets of a 64 MiB file: a file made on
// the volume (a whole copy), or an edit of a remote file (a sparse copy,
// whose every new range is recorded in the replica).
void randomWrite(benchmark::State& state, Target target, bool remote) {
  // A sixteenth of the total in 4 KiB writes: 256 MiB gives 4,096 writes, or 16 MiB.
  const std::int64_t count = totalBytes() / 16 / 4096;
  const std::string block(4096, 'r');
  // The seed is fixed, so every target writes the same offsets.
  std::mt19937_64 random(42);
  for (auto _ : state) {
    std::string path = folderOf(target) + (remote ? "/remote.bin" : "/random.bin");
    // On the mount, remote.bin already exists from the seeded replica. Locally it is recreated
    // each iteration as a 64 MiB file by ftruncate.
    if (remote && target != Target::mount) {
      // The local counterpart of an existing 64 MiB file.
      const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
      if (::ftruncate(fd, kRemoteSize) != 0) throw std::runtime_error("ftruncate failed");
      ::close(fd);
    }
    // The edit case opens without O_CREAT or O_TRUNC so the existing file is kept; the new-file
    // case starts empty.
    const int fd = openFile(path, remote ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC);
    for (std::int64_t i = 0; i < count; ++i) {
      // Offsets are whole 4 KiB blocks among the 16,384 in 64 MiB, so writes can repeat a block.
      const auto offset = static_cast<std::int64_t>(random() % (kRemoteSize / 4096)) * 4096;
      writeAll(fd, block, offset, target == Target::localSync);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * count * 4096);
}

void sequentialReread(benchmark::State& state, Target target) {
  const std::int64_t total = totalBytes();
  // The file is written once in 1 MiB blocks, before and outside the timed loop.
  const std::string path = folderOf(target) + "/reread.bin";
  {
    const std::string block(static_cast<std::size_t>(kMiB), 's');
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    for (std::int64_t offset = 0; offset < total; offset += kMiB)
      writeAll(fd, block, offset, false);
    ::close(fd);
  }
  // range(0) is the read size.
  std::string buffer(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    const int fd = openFile(path, O_RDONLY);
    std::int64_t read = 0;
    for (;;) {
      // Stops at end of file or on an error; an error then shows up as a short read.
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      read += n;
    }
    ::close(fd);
    if (read != total) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * total);
  ::unlink(path.c_str());
}

// Collects MB/s by case so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then records each run's bytes_per_second as MB/s (divided by 1e6) under its
  // benchmark name.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) mbps_[run.benchmark_name()] = found->second.value / 1e6;
    }
  }
  void printRatios() const {
    std::printf("\n%-48s %10s %12s %14s\n", "case (through the mount)", "MB/s", "vs local",
                "vs local+sync");
    for (const auto& entry : mbps_) {
      // Named copies, not a structured binding: clang 14 cannot capture one.
      const std::string& name = entry.first;
      const double value = entry.second;
      // Only mount cases get a row; their counterparts are found by replacing "/mount" (6
      // characters) with "/local" or "/localSync" in the name.
      if (name.find("/mount") == std::string::npos) continue;
      std::string local = name;
      local.replace(local.find("/mount"), 6, "/local");
      std::string localSync = name;
      localSync.replace(localSync.find("/mount"), 6, "/localSync");
      // Gives 0 when the counterpart is missing or zero; seq_reread has no localSync case, so that
      // column shows 0 for it.
      const auto ratio = [&](const std::string& other) {
        auto found = mbps_.find(other);
        return found == mbps_.end() || found->second == 0 ? 0.0 : value / found->second;
      };
      std::printf("%-48s %10.1f %12.3f %14.3f\n", name.c_str(), value, ratio(local),
                  ratio(localSync));
    }
  }

 private:
  // Ordered by benchmark name, which sets the order of the ratio rows.
  std::map<std::string, double> mbps_;
};

// What a sync point costs a shipped program on its hot paths (every write,
// join and park) while no test waits on any point.
void syncPointWithNothingWaiting(benchmark::State& state) {
  // Runs with no callback installed for this point.
  for (auto _ : state) {
    TEST_SYNC_POINT("VolumeBench::nothingWaits");
  }
}

void registerAll() {
  // Runs at 1 and 4 threads in real time, to show the cost with and without contention.
  benchmark::RegisterBenchmark("sync_point/nothing_waiting", syncPointWithNothingWaiting)
      ->Threads(1)
      ->Threads(4)
      ->UseRealTime();
  const std::pair<const char*, Target> targets[] = {
      {"mount", Target::mount}, {"local", Target::local}, {"localSync", Target::localSync}};
  for (const auto& [name, target] : targets) {
    // Copied into a plain variable so the lambdas can capture it by value.
    const Target t = target;
    benchmark::RegisterBenchmark((std::string("seq_write/") + name).c_str(),
                                 [t](benchmark::State& s) { sequentialWrite(s, t); })
        ->Arg(kMiB)
        ->Arg(128 * 1024)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("rand_write_4k_new/") + name).c_str(),
                                 [t](benchmark::State& s) { randomWrite(s, t, false); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("rand_write_4k_edit/") + name).c_str(),
                                 [t](benchmark::State& s) { randomWrite(s, t, true); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // Rereading ignores the sync option and uses the local directory, so a localSync case would
    // repeat the local one.
    if (t != Target::localSync) {
      benchmark::RegisterBenchmark((std::string("seq_reread/") + name).c_str(),
                                   [t](benchmark::State& s) { sequentialReread(s, t); })
          ->Arg(kMiB)
          ->Arg(128 * 1024)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Points HOME and XDG_DATA_HOME into the temporary root, so anything resolved from them stays
// inside the tree that main removes.
void setUp(Environment& e) {
  std::string pattern = (std::filesystem::temp_directory_path() / "volume-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  e.root = pattern;
  ::setenv("HOME", e.root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (e.root / "data").c_str(), 1);
  e.mountPoint = e.root / "mnt";
  e.local = e.root / "local";
  std::filesystem::create_directories(e.mountPoint);
  std::filesystem::create_directories(e.local);

  MountDescriptor descriptor;
  descriptor.driveId = "drv_01hzx3q4c5v6b7n8m9k0j1h2g3";
  descriptor.organizationId = "org_01hzx3q4c5v6b7n8m9k0j1h2g3";
  descriptor.mountName = "Bench";
  descriptor.permission = DrivePermission::edit;
  VolumeServices services;
  services.makeContentCache = [](const VolumeCacheInputs&) {
    return std::make_shared<ZeroCache>();
  };
  services.makeSyncEngine = [](const VolumeEngineInputs&) {
    return std::make_shared<IdleEngine>();
  };
  e.volume = std::make_shared<TarnWorksVolume>(descriptor, std::move(services));
  // Seeds remote.bin in both tables; the edit benchmark on the mount opens it without O_CREAT and
  // so depends on this row.
  StorageNode remote;
  remote.id = "nod_remote";
  remote.driveId = descriptor.driveId;
  remote.kind = StorageNodeKind::file;
  remote.name = "remote.bin";
  remote.metadataVersion = 1;
  remote.contentVersionId = "ver_remote";
  remote.sizeBytes = kRemoteSize;
  remote.createdAt = Date::fromSecondsSince1970(1000);
  remote.updatedAt = Date::fromSecondsSince1970(2000);
  ReplicaStore& store = TarnWorksVolumeTestAccess(*e.volume).store();
  store.connection().transaction([&] {
    store.nodes().upsertNode(remote, ReplicaNamespace::NodeTable::confirmedNode,
                             ReplicaNamespace::UpsertCondition::always);
    store.nodes().upsertNode(remote, ReplicaNamespace::NodeTable::node,
                             ReplicaNamespace::UpsertCondition::always);
  });
  // Mounted last, once the replica row exists.
  e.mount = std::make_unique<InProcessMount>(e.volume, e.mountPoint.string());
}

}  // namespace
}  // namespace varnel

// Initialize runs first and consumes benchmark flags. A failure in set-up or in a run is printed
// and yields status 1, and cleanup still runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::Environment environment;
  varnel::env = &environment;
  int status = 0;
  try {
    varnel::setUp(environment);
    varnel::registerAll();
    varnel::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
  } catch (const std::exception& e) {
    std::cerr << "volume_bench: " << e.what() << "\n";
    status = 1;
  }
  // Unmounts before releasing the volume, and both happen before the root directory is deleted.
  if (environment.mount) environment.mount->unmount();
  environment.volume.reset();
  std::error_code ignored;
  if (!environment.root.empty()) std::filesystem::remove_all(environment.root, ignored);
  benchmark::Shutdown();
  return status;
}
