// Throughput of Session::build_copy over a generated CSV register (the analysis benchmark's
// register): rendering, the second scan, the dictionary and the commit of one copy, end to end
// from an analyzed session. MB/s counts the source file's bytes. Set ANONYMIZER_BENCH_MB to
// change the size (default 50 MB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "anonymizer/core/session/session.hpp"
#include "register_csv.hpp"

namespace {

namespace fs = std::filesystem;

void BM_BuildCsvCopy(benchmark::State& state) {
  const char* env = std::getenv("ANONYMIZER_BENCH_MB");
  const double megabytes = env ? std::atof(env) : 50.0;
  // About 160 bytes per generated row (most letters take two bytes).
  const int rows = static_cast<int>(megabytes * 1024 * 1024 / 160);
  const fs::path dir =
      fs::temp_directory_path() / ("anonymizer-build-bench-" + std::to_string(rows));
  fs::create_directories(dir);
  const std::string csv = bench_support::register_csv(rows);
  { std::ofstream(dir / "register.csv", std::ios::binary) << csv; }
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), dir / "data");
  session.add_paths({dir / "register.csv"});
  session.analyze();
  int run = 0;
  for (auto _ : state) {
    const auto result = session.build_copy(dir / ("out-" + std::to_string(++run)),
                                           [](const auto&) { return true; });
    benchmark::DoNotOptimize(result.outputs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(csv.size()));
  state.counters["MB"] = static_cast<double>(csv.size()) / (1024 * 1024);
  fs::remove_all(dir);
}
BENCHMARK(BM_BuildCsvCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
