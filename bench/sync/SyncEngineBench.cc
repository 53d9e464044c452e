// The bootstrap of a 100,000-node Drive (200 snapshot pages) and the pull of
// 100 change pages of 500, each into a real replica file, against the
// stand-in over HTTPS on loopback.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Shared/Base/Logger.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/SyncEngine/SyncEngine.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/service/LocalService.h"

namespace varnel {
namespace {

constexpr const char* kOrg = "org_bench";

// Process-wide harness: runs the local service over HTTPS, stores freshly issued tokens in memory,
// and builds one API client that trusts the service's CA file. Replicas are created under a
// temporary folder.
class Bench {
 public:
  Bench() {
    // Log output is dropped for the harness's lifetime; the destructor restores the sink by
    // passing nullptr.
    Logger::setSinkForTesting([](LogLevel, const std::string&) {});
    std::string pattern = (std::filesystem::temp_directory_path() / "sync-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    service_.start();
    credentials_ = std::make_shared<testing_support::InMemoryCredentialStore>();
    service::TokenGrant grant = service_.model().issueTokens();
    credentials_->save({grant.accessToken, grant.refreshToken, Date::now().adding(36000)});
    SessionConfiguration configuration;
    // Makes the session accept the certificate of the local service.
    configuration.extraCAFile = service_.caFile();
    client_ = std::make_unique<APIClient>(service_.baseURL(), credentials_,
                                          std::make_shared<HttpSession>(configuration));
  }
  // Stops the service before deleting the replica folder.
  ~Bench() {
    service_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    Logger::setSinkForTesting(nullptr);
  }

  service::DriveTree& tree() { return service_.model().driveTree(); }

  // A Drive of `count` nodes: folders of 99 files each.
  void seedDrive(const std::string& driveId, int count) {
    tree().addDrive({driveId, kOrg, driveId, driveId, DrivePermission::edit});
    std::optional<std::string> folder;
    for (int i = 0; i < count; ++i) {
      if (i % 100 == 0) {
        folder = tree().addFolder(driveId, std::nullopt, "Folder " + std::to_string(i)).id;
      } else {
        tree().addFile(driveId, folder, "File " + std::to_string(i) + ".dat",
                       "ver_" + std::to_string(i), i);
      }
    }
  }

  std::filesystem::path replicaPath(const std::string& name) {
    return folder_ / name / "replica.sqlite";
  }

  // The directory must exist before the store opens its file in it.
  std::unique_ptr<ReplicaStore> openReplica(const std::string& name) {
    std::filesystem::create_directories(folder_ / name);
    return std::make_unique<ReplicaStore>(replicaPath(name));
  }

  void removeReplica(const std::string& name) { std::filesystem::remove_all(folder_ / name); }

  // The engine takes the store and the client by reference, so the benchmarks reset the engine
  // before the store.
  std::unique_ptr<SyncEngine> makeEngine(ReplicaStore& store, const std::string& driveId) {
    return std::make_unique<SyncEngine>(store, *client_, kOrg, driveId);
  }

 private:
  service::LocalService service_;
  std::filesystem::path folder_;
  std::shared_ptr<testing_support::InMemoryCredentialStore> credentials_;
  std::unique_ptr<APIClient> client_;
};

Bench& bench() {
  // Both drives are seeded on the first call, which each benchmark makes before its timed loop.
  static Bench* b = [] {
    auto* made = new Bench;
    made->seedDrive("drv_bootstrap", 100'000);
    made->seedDrive("drv_pull", 50'000);
    return made;
  }();
  return *b;
}

void BM_Bootstrap100kNodes(benchmark::State& state) {
  Bench& b = bench();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh name per iteration keeps runs from sharing a replica file.
    const std::string name = "bootstrap-" + std::to_string(run++);
    auto store = b.openReplica(name);
    auto engine = b.makeEngine(*store, "drv_bootstrap");
    state.ResumeTiming();
    engine->bootstrap();
    state.PauseTiming();
    // Verified outside the timing: a bootstrap must leave all 100,000 nodes live.
    if (store->nodes().liveNodeCount("drv_bootstrap") != 100'000) state.SkipWithError("short");
    engine.reset();
    store.reset();
    b.removeReplica(name);
    state.ResumeTiming();
  }
  // The page count is a fixed label, not a measurement; nodes_per_s is divided by elapsed time
  // through kIsRate.
  state.counters["pages"] = 200;
  state.counters["nodes_per_s"] = benchmark::Counter(
      100'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Pull100ChangePages(benchmark::State& state) {
  Bench& b = bench();
  // A replica bootstrapped before 50,000 renames on the service; each run
  // pulls them again from a copy of it.
  static const std::filesystem::path pristine = [&] {
    // Built once per process. The store is bootstrapped and closed first, so the copied file is
    // complete, and the renames then leave it behind the service.
    auto store = b.openReplica("pull-pristine");
    b.makeEngine(*store, "drv_pull")->bootstrap();
    store.reset();
    for (int i = 1; i <= 50'000; ++i) {
      char id[32];
      // For example, i = 1 gives "nod_0000100001" and i = 50,000 gives "nod_0000150000".
      std::snprintf(id, sizeof id, "nod_%010d", 100'000 + i);
      b.tree().rename(id, "Renamed " + std::to_string(i));
    }
    return b.replicaPath("pull-pristine");
  }();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "pull-" + std::to_string(run++);
    std::filesystem::create_directories(b.replicaPath(name).parent_path());
    // Each run starts from an identical pre-pull replica.
    std::filesystem::copy_file(pristine, b.replicaPath(name));
    auto store = b.openReplica(name);
    auto engine = b.makeEngine(*store, "drv_pull");
    state.ResumeTiming();
    engine->pullChanges();
    state.PauseTiming();
    engine.reset();
    store.reset();
    b.removeReplica(name);
    state.ResumeTiming();
  }
  // As with bootstrap, the page count is fixed, and changes_per_s assumes 50,000 changes per run.
  state.counters["pages"] = 100;
  state.counters["changes_per_s"] = benchmark::Counter(
      50'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Three iterations each, because every iteration covers a whole bootstrap or pull.
BENCHMARK(BM_Bootstrap100kNodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Pull100ChangePages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varnel

BENCHMARK_MAIN();
