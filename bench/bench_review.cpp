// How the window copes with large files: the generated register of counterparties
// (register_csv.hpp) analyzed once, about 100 000 findings, then in the real window on the
// offscreen platform: opening the review step (grouping, filling the pickers, the counts and the
// first paint of the table) and toggling one value's check box (the model, the counts and the
// repaint). Set ANONYMIZER_BENCH_ROWS to change the size (default 20000 rows). And the full
// preview of the register as a workbook of 200 000 cells (register_xlsx.hpp;
// ANONYMIZER_BENCH_CELLS changes it): from the loaded file to the window's first paint.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "anonymizer/ui/findings.hpp"
#include "anonymizer/ui/full_preview.hpp"
#include "anonymizer/ui/window.hpp"
#include "register_csv.hpp"
#include "register_xlsx.hpp"

namespace {

namespace fs = std::filesystem;
using anonymizer::ui::SaasWindow;

// The application on the offscreen platform, made once and, like the window below, never
// destroyed: at exit Qt's own statics may already be gone, and tearing widgets down then
// crashes the program after its results are out.
QApplication& app() {
  static QApplication& made = *[] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_review";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return made;
}

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("anonymizer-bench-review-" + name);
  fs::create_directories(dir);
  return dir;
}

struct Batch {
  fs::path dir;
  std::unique_ptr<SaasWindow> window;
};

Batch& batch() {
  static Batch& b = *new Batch([] {
    app();
    Batch made;
    const char* env = std::getenv("ANONYMIZER_BENCH_ROWS");
    const int rows = env ? std::atoi(env) : 20000;
    made.dir = scratch(std::to_string(rows));
    {
      std::ofstream(made.dir / "register.csv", std::ios::binary)
          << bench_support::register_csv(rows);
    }
    auto session = std::make_unique<anonymizer::Session>(
        std::make_shared<anonymizer::MemoryVault>(), made.dir / "data");
    session->add_paths({made.dir / "register.csv"});
    session->analyze();
    made.window = std::make_unique<SaasWindow>(std::move(session));
    made.window->analyzed = true;
    made.window->maximum_step = 3;
    made.window->show();
    QApplication::processEvents();
    return made;
  }());
  return b;
}

void BM_OpenReview(benchmark::State& state) {
  SaasWindow& window = *batch().window;
  for (auto _ : state) {
    state.PauseTiming();
    window.go_step(2);
    QApplication::processEvents();
    state.ResumeTiming();
    window.go_step(3);
    window.repaint();
  }
  state.counters["findings"] = static_cast<double>(window.session->findings.size());
  state.counters["values"] = static_cast<double>(window.findings_model->rowCount());
}
BENCHMARK(BM_OpenReview)->Unit(benchmark::kMillisecond);

void BM_ToggleValue(benchmark::State& state) {
  SaasWindow& window = *batch().window;
  window.go_step(3);
  QApplication::processEvents();
  const QModelIndex box = window.findings_filter->index(0, 0);
  bool checked = box.data(Qt::CheckStateRole).toInt() == Qt::Checked;
  for (auto _ : state) {
    checked = !checked;
    window.findings_filter->setData(box, checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    window.findings_table->viewport()->repaint();
  }
  state.counters["findings"] = static_cast<double>(window.session->findings.size());
}
BENCHMARK(BM_ToggleValue)->Unit(benchmark::kMillisecond);

void BM_FullPreviewWorkbook(benchmark::State& state) {
  app();
  const char* env = std::getenv("ANONYMIZER_BENCH_CELLS");
  const int cells = env ? std::atoi(env) : 200000;
  const fs::path dir = scratch("xlsx-" + std::to_string(cells));
  const fs::path path = dir / "register.xlsx";
  { std::ofstream(path, std::ios::binary) << bench_support::register_xlsx(cells); }
  anonymizer::Session session(std::make_shared<anonymizer::MemoryVault>(), dir / "data");
  const auto source = std::make_shared<const anonymizer::Source>(session.load_for_preview(path));
  for (auto _ : state) {
    auto* shown = new anonymizer::ui::FullPreview(source, nullptr);
    shown->show();
    shown->repaint();
    state.PauseTiming();
    delete shown;
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["cells"] = cells;
}
BENCHMARK(BM_FullPreviewWorkbook)->Unit(benchmark::kMillisecond);

}  // namespace
