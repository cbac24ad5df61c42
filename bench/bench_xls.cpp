// A legacy workbook of 200 000 cells (the counterparty register, written by an independent
// writer through tests/fixtures/xls/make_xls.py) through the session: analysis and build report
// cells/s. ROWS (default 40 000 rows of five cells) changes the size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "anonymizer/core/formats/xls/xls.hpp"
#include "anonymizer/core/session/session.hpp"

namespace {

namespace fs = std::filesystem;

// A folder holding the generated "bench.xls"; removed with the object.
struct Workbook {
  fs::path dir;
  // The two benchmarks pass different names, so their folders stay apart. Clearing the folder
  // first drops what an interrupted run left behind.
  explicit Workbook(const std::string& name) {
    dir = fs::temp_directory_path() / ("anonymizer-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // SOURCE_DIR is a string literal joined at compile time, and the single quotes keep a path
    // with spaces as one argument. The child process inherits the environment, so a ROWS setting
    // reaches the script.
    const std::string cmd = "/usr/bin/python3 '" SOURCE_DIR "/tests/fixtures/xls/make_xls.py' '" +
                            dir.string() + "' bench.xls";
    // When this throws, the destructor does not run, and the folder stays until the next run with
    // the same name clears it.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python3-xlwt is needed");
  }
  ~Workbook() { fs::remove_all(dir); }
  fs::path path() const { return dir / "bench.xls"; }
};

// Needs a session that has already loaded the workbook, because front() on an empty list is
// undefined.
double cell_count(const anonymizer::Session& session) {
  return static_cast<double>(session.sources.front().xls->units.size());
}

void BM_AnalyzeXls(benchmark::State& state) {
  Workbook book("xls-analysis");
  // Declared after the workbook, so the session is destroyed before its folder is removed.
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), book.dir / "data");
  session.add_paths({book.path()});
  for (auto _ : state) {
    session.analyze();
    benchmark::DoNotOptimize(session.findings.data());
  }
  // The count is multiplied by the iterations and divided by the elapsed time: 200 000 cells over
  // 4 iterations in 2 s give 400 000 cells/s.
  state.counters["cells/s"] =
      benchmark::Counter(cell_count(session), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["findings"] = static_cast<double>(session.findings.size());
}
BENCHMARK(BM_AnalyzeXls)->Unit(benchmark::kMillisecond);

void BM_BuildXlsCopy(benchmark::State& state) {
  Workbook book("xls-build");
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), book.dir / "data");
  session.add_paths({book.path()});
  session.analyze();
  int run = 0;
  for (auto _ : state) {
    // Each iteration writes to a new folder (out-1, out-2), so no copy meets the output of an
    // earlier one.
    const auto result = session.build_copy(book.dir / ("out-" + std::to_string(++run)),
                                           [](const auto&) { return true; });
    benchmark::DoNotOptimize(result.outputs.data());
  }
  state.counters["cells/s"] =
      benchmark::Counter(cell_count(session), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildXlsCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
