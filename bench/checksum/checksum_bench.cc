// CRC-64/NVME runs over every uploaded byte; memcpy of the same buffer in the
// same run gives the machine's memory bandwidth to compare against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "Varnel_Extension/Checksum/CRC64NVME.h"

namespace {

// A deterministic buffer, built before timing starts.
std::string buffer(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

void BM_CRC64NVME(benchmark::State& state) {
  const std::string data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The register is reset in every iteration, so each iteration is one full checksum of the
    // buffer.
    std::uint64_t reg = varnel::CRC64NVME::kInitialRegister;
    varnel::CRC64NVME::update(data, reg);
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CRC64NVMESlicedBy8(benchmark::State& state) {
  const std::string data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t reg = varnel::CRC64NVME::kInitialRegister;
    varnel::CRC64NVME::updateSlicedBy8(data, reg);
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string data = buffer(static_cast<std::size_t>(state.range(0)));
  std::string out(data.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    // Forces the copy to count as observable, so the compiler cannot drop it.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Each result is fed into the next call. No byte count is set, so only the time per call is
// reported.
void BM_ShiftByZeros(benchmark::State& state) {
  std::uint64_t v = 0x1234;
  for (auto _ : state) {
    v = varnel::CRC64NVME::shifted(v, state.range(0));
    benchmark::DoNotOptimize(v);
  }
}

}  // namespace

BENCHMARK(BM_CRC64NVME)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_CRC64NVMESlicedBy8)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(64 << 20);
// The second argument is 2^40 + 3; it needs int64_t because 1 << 40 overflows int.
BENCHMARK(BM_ShiftByZeros)->Arg(1 << 20)->Arg((int64_t{1} << 40) + 3);
