// Throughput of Session::analyze over a generated CSV register of counterparties: one row per
// payment with a company, its tax number, a person, a phone, an amount and a free-text purpose
// that mentions the company again. cells/s counts the table's units (header row included).
// Set ANONYMIZER_BENCH_ROWS to change the size (default 20000 rows, about 2.5 MB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/session/session.hpp"
#include "register_csv.hpp"

namespace {

namespace fs = std::filesystem;

void BM_AnalyzeCsv(benchmark::State& state) {
  const char* env = std::getenv("ANONYMIZER_BENCH_ROWS");
  const int rows = env ? std::atoi(env) : 20000;
  const fs::path dir = fs::temp_directory_path() / ("anonymizer-bench-" + std::to_string(rows));
  fs::create_directories(dir);
  const std::string csv = bench_support::register_csv(rows);
  { std::ofstream(dir / "register.csv", std::ios::binary) << csv; }
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), dir / "data");
  session.add_paths({dir / "register.csv"});
  const size_t cells = session.sources.front().table->units.size();
  for (auto _ : state) {
    session.analyze();
    benchmark::DoNotOptimize(session.findings.data());
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["findings"] = static_cast<double>(session.findings.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(csv.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_AnalyzeCsv)->Unit(benchmark::kMillisecond);

}  // namespace
