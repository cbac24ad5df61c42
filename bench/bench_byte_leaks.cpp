// The byte-level pass of the second scan on the copies whose building the other benchmarks time:
// the 200 000-cell workbook (every member inflated) and the CSV register (10 MB unless
// ANONYMIZER_BENCH_MB says otherwise), searched for every value the copy replaced. Its share of
// building the copy is the goal: scripts/bench divides it by the build's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "anonymizer/core/formats/byte_leaks.hpp"
#include "anonymizer/core/session/session.hpp"
#include "register_csv.hpp"
#include "register_xlsx.hpp"

namespace {

namespace fs = std::filesystem;

// A built copy and the values its source's selected findings replaced.
struct Built {
  std::string copy;
  std::vector<std::u32string> values;
};

Built build(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / name, std::ios::binary) << bytes; }
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), dir / "data");
  session.add_paths({dir / name});
  session.analyze();
  const auto result = session.build_copy(dir / "out", [](const auto&) { return true; });
  Built out;
  std::ifstream in(result.outputs.at(0), std::ios::binary);
  out.copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::set<std::u32string> seen;
  for (const anonymizer::Finding& f : session.findings) {
    if (f.selected && seen.insert(f.surface).second) out.values.push_back(f.surface);
  }
  fs::remove_all(dir);
  return out;
}

void run(benchmark::State& state, const Built& built) {
  size_t leaks = 0;
  for (auto _ : state) {
    leaks = anonymizer::byte_leaks(built.copy, built.values).size();
    benchmark::DoNotOptimize(leaks);
  }
  state.counters["values"] = static_cast<double>(built.values.size());
  state.counters["leaks"] = static_cast<double>(leaks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(built.copy.size()));
}

void BM_ByteLeaksXlsx(benchmark::State& state) {
  const char* env = std::getenv("ANONYMIZER_BENCH_CELLS");
  const int cells = env ? std::atoi(env) : 200000;
  static const Built built = build(fs::temp_directory_path() / "anonymizer-leaks-xlsx",
                                   "register.xlsx", bench_support::register_xlsx(cells));
  run(state, built);
}
BENCHMARK(BM_ByteLeaksXlsx)->Unit(benchmark::kMillisecond);

void BM_ByteLeaksCsv(benchmark::State& state) {
  const char* env = std::getenv("ANONYMIZER_BENCH_MB");
  const double megabytes = env ? std::atof(env) : 10.0;
  const int rows = static_cast<int>(megabytes * 1024 * 1024 / 160);  // as the build benchmark
  static const Built built = build(fs::temp_directory_path() / "anonymizer-leaks-csv",
                                   "register.csv", bench_support::register_csv(rows));
  run(state, built);
}
BENCHMARK(BM_ByteLeaksCsv)->Unit(benchmark::kMillisecond);

}  // namespace
