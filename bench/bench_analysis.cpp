// Throughput of Session::analyze over a generated CSV register of counterparties: one row per
// payment with a company, its tax number, a person, a phone, an amount and a free-text purpose
// that mentions the company again. cells/s counts the table's units (header row included).
// Set ANONYMIZER_BENCH_ROWS to change the size (default 20000 rows, about 2.5 MB).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "anonymizer/core/session.hpp"
#include "anonymizer/core/textio.hpp"

namespace {

namespace fs = std::filesystem;

std::string register_csv(int rows) {
  static constexpr std::array<const char*, 8> kNames = {"Ромашка",     "Вектор", "Северная звезда",
                                                        "Альфа-Строй", "Гранит", "Меридиан",
                                                        "Прогресс",    "Лотос"};
  static constexpr std::array<const char*, 6> kSurnames = {"Иванов",   "Петров",   "Сидоров",
                                                           "Кузнецов", "Смирнова", "Попова"};
  std::mt19937 rng(7);
  auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += static_cast<char>('0' + number(0, 9));
    return s;
  };
  std::string out = "Контрагент;ИНН;Ответственный;Телефон;Сумма;Назначение платежа\n";
  for (int r = 0; r < rows; ++r) {
    const std::string name = kNames[static_cast<size_t>(number(0, 7))];
    out += "ООО «" + name + "»;" + digits(10) + ";" + kSurnames[static_cast<size_t>(number(0, 5))] +
           " И.И.;+7 9" + digits(2) + " " + digits(3) + "-" + digits(2) + "-" + digits(2) + ";" +
           std::to_string(number(1, 999999)) + ",00;Оплата " + name + " по счёту № " +
           std::to_string(number(1, 9999)) + " за услуги\n";
  }
  return out;
}

void BM_AnalyzeCsv(benchmark::State& state) {
  const char* env = std::getenv("ANONYMIZER_BENCH_ROWS");
  const int rows = env ? std::atoi(env) : 20000;
  const fs::path dir = fs::temp_directory_path() / ("anonymizer-bench-" + std::to_string(rows));
  fs::create_directories(dir);
  const std::string csv = register_csv(rows);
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
