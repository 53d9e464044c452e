// Cost of the scheduler on the path of every block download: admitting and
// retiring at once, parking behind a full limit, and cancelling parked
// read-ahead when thousands of runs wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "Varnel_Extension/BlockCache/DownloadScheduler.h"

namespace varnel {
namespace {

using Admission = DownloadScheduler::Admission;
using Urgency = DownloadScheduler::Urgency;

void BM_BlockingAdmitAndFinish(benchmark::State& state) {
  DownloadScheduler scheduler;
  for (auto _ : state) {
    DownloadId id = DownloadId::make();
    scheduler.startOrPark(id, Urgency::blocking(), {});
    scheduler.finish(id, 1 << 20);
  }
}
BENCHMARK(BM_BlockingAdmitAndFinish);

// With `range(0)` read-ahead downloads parked behind a full limit, one more
// parks and a finish admits the earliest.
void BM_ParkThenAdmitEarliest(benchmark::State& state) {
  DownloadScheduler scheduler;
  const auto base = std::chrono::steady_clock::now();
  std::vector<DownloadId> running;
  for (int i = 0; i < 16; ++i) {
    running.push_back(DownloadId::make());
    scheduler.startOrPark(running.back(), Urgency::readAhead(base), {});
  }
  int admitted = 0;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    scheduler.startOrPark(
        DownloadId::make(),
        Urgency::readAhead(base + std::chrono::hours(1) + std::chrono::milliseconds(i)),
        [](Admission) {});
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    DownloadId id = DownloadId::make();
    scheduler.startOrPark(id, Urgency::readAhead(base + std::chrono::milliseconds(n++)),
                          [&](Admission) { ++admitted; });
    scheduler.finish(running[0], 1 << 20);
    running[0] = id;
  }
  benchmark::DoNotOptimize(admitted);
}
BENCHMARK(BM_ParkThenAdmitEarliest)->Arg(0)->Arg(1000)->Arg(10000);

// Parks `range(0)` read-ahead downloads with stop tokens and cancels them all.
void BM_ParkAndCancelMany(benchmark::State& state) {
  DownloadScheduler scheduler;
  const auto base = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i)
    scheduler.startOrPark(DownloadId::make(), Urgency::readAhead(base), {});
  for (auto _ : state) {
    std::vector<std::stop_source> stops(static_cast<std::size_t>(state.range(0)));
    for (std::stop_source& stop : stops) {
      scheduler.startOrPark(
          DownloadId::make(), Urgency::readAhead(base), [](Admission) {}, stop.get_token());
    }
    for (std::stop_source& stop : stops) stop.request_stop();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParkAndCancelMany)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace varnel

BENCHMARK_MAIN();
