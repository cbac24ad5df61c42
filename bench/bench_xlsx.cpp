// A workbook of 200 000 cells (the counterparty register written as spreadsheet programs
// write it) through the session: analysis and build report cells/s; the memory benchmark runs
// import, analysis and build once and reports the peak resident memory they add, in MB, as a
// multiple of the workbook's file size and of its unpacked parts. Set ANONYMIZER_BENCH_CELLS
// to change the size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/session/session.hpp"
#include "register_xlsx.hpp"

namespace {

namespace fs = std::filesystem;

int bench_cells() {
  const char* env = std::getenv("ANONYMIZER_BENCH_CELLS");
  return env ? std::atoi(env) : 200000;
}

// A folder holding the generated workbook "register.xlsx"; removed with the object.
struct Workbook {
  fs::path dir;
  size_t bytes = 0;
  size_t unpacked = 0;  // uncompressed size of all members
  explicit Workbook(const std::string& name) {
    dir = fs::temp_directory_path() / ("anonymizer-" + name + "-" + std::to_string(bench_cells()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string package = bench_support::register_xlsx(bench_cells());
    bytes = package.size();
    for (const anonymizer::ZipEntry& entry : anonymizer::read_zip_entries(package))
      unpacked += entry.uncomp_size;
    std::ofstream(dir / "register.xlsx", std::ios::binary) << package;
  }
  ~Workbook() { fs::remove_all(dir); }
  fs::path path() const { return dir / "register.xlsx"; }
};

size_t cell_count(const anonymizer::Session& session) {
  return session.sources.front().book->cells.size();
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Writing 5 to clear_refs resets the peak resident size to the current one.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Registered first: memory left fragmented by the other benchmarks would count against it.
void BM_XlsxPeakMemory(benchmark::State& state) {
  Workbook book("xlsx-memory");
  double added_kb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double before = status_kb("VmRSS");
    reset_peak();
    {
      anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), book.dir / "data");
      session.add_paths({book.path()});
      session.analyze();
      const auto result = session.build_copy(book.dir / "out", [](const auto&) { return true; });
      benchmark::DoNotOptimize(result.outputs.data());
    }
    added_kb = status_kb("VmHWM") - before;
  }
  state.counters["peak_MB"] = added_kb / 1024;
  state.counters["file_MB"] = static_cast<double>(book.bytes) / (1024 * 1024);
  state.counters["peak/file"] = added_kb * 1024 / static_cast<double>(book.bytes);
  state.counters["peak/unpacked"] = added_kb * 1024 / static_cast<double>(book.unpacked);
}
BENCHMARK(BM_XlsxPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AnalyzeXlsx(benchmark::State& state) {
  Workbook book("xlsx-analysis");
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), book.dir / "data");
  session.add_paths({book.path()});
  for (auto _ : state) {
    session.analyze();
    benchmark::DoNotOptimize(session.findings.data());
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(cell_count(session)),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["findings"] = static_cast<double>(session.findings.size());
  state.counters["file_MB"] = static_cast<double>(book.bytes) / (1024 * 1024);
}
BENCHMARK(BM_AnalyzeXlsx)->Unit(benchmark::kMillisecond);

void BM_BuildXlsxCopy(benchmark::State& state) {
  Workbook book("xlsx-build");
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), book.dir / "data");
  session.add_paths({book.path()});
  session.analyze();
  int run = 0;
  for (auto _ : state) {
    const auto result = session.build_copy(book.dir / ("out-" + std::to_string(++run)),
                                           [](const auto&) { return true; });
    benchmark::DoNotOptimize(result.outputs.data());
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(cell_count(session)),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildXlsxCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
