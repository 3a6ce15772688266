// Inner loops of the conversion, per record: decoding a record's fields
// from a log in memory and formatting a CSV line.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "convert.hpp"

namespace {

std::vector<keldro::Sounding> track(std::size_t count) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> step(-40, 40);
  std::vector<keldro::Sounding> fixes;
  std::int32_t lat = 2'107'407, lon = 8'372'593;
  for (std::size_t i = 0; i < count; ++i) {
    lat += step(rng);
    lon += step(rng);
    fixes.push_back({lat, lon, static_cast<std::uint16_t>(100 + i % 900)});
  }
  return fixes;
}

void format_line(benchmark::State& state) {
  const auto fixes = track(4096);
  char line[keldro::max_line_size];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keldro::format_line(fixes[i++ & 4095], line));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(format_line);

// The same loop writing a fixed line: what the loop itself costs.
void copy_fixed_line(benchmark::State& state) {
  const auto fixes = track(4096);
  char line[keldro::max_line_size];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixes[i++ & 4095]);
    std::memcpy(line, "35.12345,139.54322,12.3\r\n", 25);
    benchmark::DoNotOptimize(line);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(copy_fixed_line);

}  // namespace

BENCHMARK_MAIN();
