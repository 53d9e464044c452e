// Replica queries on a Drive of about 100,000 nodes, arranged in folders of
// 1, 100 or 10,000 children (the benchmark argument).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Shared/Replica/ReplicaStore.h"

namespace varnel {
namespace {

// Target size of each layout; the folder count is derived from it. For example, 1 child gives
// 50,000 folders plus 50,000 files, 100 gives 990 folders plus 99,000 files, and 10,000 gives 9
// folders plus 90,000 files.
constexpr int kTotalNodes = 100'000;
constexpr const char* kDrive = "drv_bench";

// Owns one seeded replica and the temporary directory holding it; the destructor closes the store
// before deleting the directory.
struct Drive {
  std::filesystem::path dir;
  std::unique_ptr<ReplicaStore> store;
  int folders = 0;
  int childrenPerFolder = 0;
  // Metadata version stamped into nodes made by child(); the batch benchmark raises it before
  // building each page.
  std::int64_t version = 1;
  // Change cursor handed to applyRemoteBatch, pre-incremented so the first page gets 1 and every
  // later page a larger value.
  std::int64_t cursor = 0;

  ~Drive() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Ids and names are derived only from indices, so a benchmark can rebuild the key of any seeded
  // node from random indices. A child name depends on c alone and recurs in every folder, so a
  // lookup by name also needs the parent.
  static std::string folderId(int f) { return "fld_" + std::to_string(f); }
  static std::string childId(int f, int c) {
    return "nod_" + std::to_string(f) + "_" + std::to_string(c);
  }
  static std::string childName(int c) { return "Document " + std::to_string(c) + ".txt"; }

  // Builds child c of folder f at the current version; the content version id embeds that version,
  // so each bump changes it as well.
  StorageNode child(int f, int c) const {
    StorageNode n;
    n.id = childId(f, c);
    n.driveId = kDrive;
    n.parentId = folderId(f);
    n.kind = StorageNodeKind::file;
    n.name = childName(c);
    n.metadataVersion = version;
    n.contentVersionId = "ver_" + n.id + "_" + std::to_string(version);
    n.sizeBytes = 4096;
    n.createdAt = Date::fromSecondsSince1970(1.7e9);
    n.updatedAt = n.createdAt;
    return n;
  }
};

// One filled Drive per layout, built once and kept for the process.
Drive& driveWith(int childrenPerFolder) {
  // Keyed by children per folder and never cleared, so each layout is seeded once per process and
  // its directory is removed at static destruction.
  static std::map<int, std::unique_ptr<Drive>> drives;
  auto& slot = drives[childrenPerFolder];
  if (slot) return *slot;
  slot = std::make_unique<Drive>();
  Drive& d = *slot;
  // mkdtemp fills in the XXXXXX in place, which is why the writable buffer of the string is
  // passed.
  std::string pattern = (std::filesystem::temp_directory_path() / "replica-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  d.dir = pattern;
  d.store = std::make_unique<ReplicaStore>(d.dir / "replica.sqlite");
  d.childrenPerFolder = childrenPerFolder;
  d.folders = std::max(1, kTotalNodes / (childrenPerFolder + 1));
  // Seeds the whole drive in one transaction.
  d.store->connection().transaction([&] {
    for (int f = 0; f < d.folders; ++f) {
      StorageNode folder;
      folder.id = Drive::folderId(f);
      folder.driveId = kDrive;
      folder.kind = StorageNodeKind::folder;
      folder.name = "Folder " + std::to_string(f);
      folder.metadataVersion = 1;
      // Folders and children are written identically to both the node and confirmedNode tables.
      for (auto table :
           {ReplicaNamespace::NodeTable::node, ReplicaNamespace::NodeTable::confirmedNode}) {
        d.store->nodes().upsertNode(folder, table, ReplicaNamespace::UpsertCondition::always);
      }
      for (int c = 0; c < childrenPerFolder; ++c) {
        StorageNode n = d.child(f, c);
        d.store->nodes().upsertNode(n, ReplicaNamespace::NodeTable::node,
                                    ReplicaNamespace::UpsertCondition::always);
        d.store->nodes().upsertNode(n, ReplicaNamespace::NodeTable::confirmedNode,
                                    ReplicaNamespace::UpsertCondition::always);
      }
    }
  });
  return d;
}

void BM_LookupByName(benchmark::State& state) {
  // range(0) chooses the layout; the first benchmark to ask for a layout pays for seeding it here,
  // before the timed loop.
  Drive& d = driveWith(static_cast<int>(state.range(0)));
  // Each benchmark has its own fixed seed, so repeated runs query the same sequence of nodes.
  std::mt19937 random(1);
  for (auto _ : state) {
    const int f = static_cast<int>(random() % static_cast<unsigned>(d.folders));
    const int c = static_cast<int>(random() % static_cast<unsigned>(d.childrenPerFolder));
    auto found = d.store->nodes().liveNodesNamed(kDrive, Drive::folderId(f), Drive::childName(c));
    // Exactly one live node must answer; anything else marks the run as failed.
    if (found.size() != 1) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
}

void BM_LookupById(benchmark::State& state) {
  Drive& d = driveWith(static_cast<int>(state.range(0)));
  std::mt19937 random(2);
  for (auto _ : state) {
    const int f = static_cast<int>(random() % static_cast<unsigned>(d.folders));
    const int c = static_cast<int>(random() % static_cast<unsigned>(d.childrenPerFolder));
    auto found = d.store->nodes().node(Drive::childId(f, c));
    if (!found) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
}

void BM_ListChildren(benchmark::State& state) {
  Drive& d = driveWith(static_cast<int>(state.range(0)));
  std::mt19937 random(3);
  // Counts the children returned, so the items rate is children listed per second rather than
  // queries.
  std::int64_t listed = 0;
  for (auto _ : state) {
    const int f = static_cast<int>(random() % static_cast<unsigned>(d.folders));
    auto children = d.store->nodes().children(kDrive, Drive::folderId(f));
    listed += static_cast<std::int64_t>(children.size());
    benchmark::DoNotOptimize(children);
  }
  state.SetItemsProcessed(listed);
}

// A change page of 500 updated files spread over the Drive's folders.
void BM_ApplyRemoteBatch500(benchmark::State& state) {
  Drive& d = driveWith(static_cast<int>(state.range(0)));
  std::mt19937 random(4);
  for (auto _ : state) {
    // Building the page is left out of the timing; only applyRemoteBatch is measured.
    state.PauseTiming();
    ++d.version;
    std::vector<StorageNode> page;
    page.reserve(500);
    for (int i = 0; i < 500; ++i) {
      // Picks are independent, so one page can name the same child more than once.
      const int f = static_cast<int>(random() % static_cast<unsigned>(d.folders));
      const int c = static_cast<int>(random() % static_cast<unsigned>(d.childrenPerFolder));
      page.push_back(d.child(f, c));
    }
    state.ResumeTiming();
    d.store->remote().applyRemoteBatch(page, ++d.cursor, kDrive, "org_bench");
  }
  // Items are nodes, 500 per page.
  state.SetItemsProcessed(state.iterations() * 500);
}

BENCHMARK(BM_LookupByName)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_LookupById)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ListChildren)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ApplyRemoteBatch500)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel

// Every benchmark registered above runs at 1, 100 and 10,000 children per folder, selected by
// command-line filters; the logger is silenced before any of them runs.
int main(int argc, char** argv) {
  // Every applied page logs a line; keep them out of the figures.
  varnel::Logger::setSinkForTesting([](varnel::LogLevel, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
