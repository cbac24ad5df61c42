// Speed of vistrel's own work: JSON out and in, base64, text-layer grouping, and through the
// Linux backend the recognition of a scanned page and a masked PDF export.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "base64.hpp"
#include "dispatch.hpp"
#include "layout.hpp"
#include "platform.hpp"
#include "records.hpp"

namespace {

using namespace vistrel;

std::unique_ptr<Backend> shared;

std::vector<Page> manyPages() {
  std::vector<Page> pages(50);
  for (auto& page : pages)
    for (int i = 0; i < 60; ++i) {
      Item item{{},
                "Покупатель: Иванов Иван Петрович, ИНН 7707083893, тел. +7 495 123-45-67",
                {0.1, 0.01 * i, 0.8, 0.012},
                0.93f};
      for (int w = 0; w < 8; ++w)
        item.words.push_back({w * 6, w * 6 + 5, {0.1 * w, 0.01 * i, 0.09, 0.012}});
      page.items.push_back(std::move(item));
    }
  return pages;
}

void WritePagesJson(benchmark::State& state) {
  const auto pages = manyPages();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = toJson(pages);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(WritePagesJson);

void ReadVisualCommand(benchmark::State& state) {
  VisualCommand c{"export", encodeBase64(std::string(10'000'000, 'x')), "pdf", 0, {}, 240};
  for (int i = 0; i < 500; ++i)
    c.masks.push_back({i % 10, {0.1, 0.2, 0.3, 0.04}, "ФИО_" + std::to_string(i)});
  const std::string json = toJson(c);
  for (auto _ : state)
    benchmark::DoNotOptimize(visualCommandFromJson(json));
  state.SetBytesProcessed(int64_t(state.iterations() * json.size()));
}
BENCHMARK(ReadVisualCommand);

void DecodeBase64(benchmark::State& state) {
  const std::string text = encodeBase64(std::string(10'000'000, '\x5a'));
  for (auto _ : state)
    benchmark::DoNotOptimize(decodeBase64(text, kMaxInput));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(DecodeBase64);

void GroupTextLayer(benchmark::State& state) {
  std::vector<TextWord> words;
  for (int line = 0; line < 100; ++line)
    for (int w = 0; w < 20; ++w)
      words.push_back({"Слово" + std::to_string(w),
                       {40.0 + 25 * w + (w == 10 ? 40 : 0), 30.0 + 7.5 * line, 22, 7}});
  for (auto _ : state)
    benchmark::DoNotOptimize(textLayerItems(words, {0, 0, 595, 842}, {0, 0, 595, 842}, 0));
  state.SetItemsProcessed(int64_t(state.iterations() * words.size()));
}
BENCHMARK(GroupTextLayer);

std::string scanPng() {
  QImage image(2480, 1200, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(46);
  p.setFont(f);
  const char* lines[] = {"ДОГОВОР ПОСТАВКИ № 15/2024", "г. Москва                12 марта 2024 г.",
                         "ООО «Ромашка», ИНН 7707083893, в лице директора Иванова И. П.,",
                         "и АО «Лютик», ИНН 7736207543, заключили настоящий договор.",
                         "Сумма договора: 1 250 000 (один миллион двести пятьдесят тысяч) руб."};
  int y = 150;
  for (const char* line : lines)
    p.drawText(150, y, QString::fromUtf8(line)), y += 180;
  p.end();
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "png");
  return std::string(out.constData(), size_t(out.size()));
}

void RecognizeScan(benchmark::State& state) {
  const std::string png = scanPng();
  for (auto _ : state)
    benchmark::DoNotOptimize(recognizePages(png, false, *shared));
}
BENCHMARK(RecognizeScan)->Unit(benchmark::kMillisecond);

void MaskedPngExport(benchmark::State& state) {
  VisualCommand c{"export", encodeBase64(scanPng()), "png", 0, {}, {}};
  for (int i = 0; i < 20; ++i)
    c.masks.push_back({0, {0.05 * i, 0.3, 0.04, 0.05}, "ИНН_" + std::to_string(i)});
  for (auto _ : state)
    benchmark::DoNotOptimize(visualOutput(c, *shared));
}
BENCHMARK(MaskedPngExport)->Unit(benchmark::kMillisecond);

// A scanned contract: three A4 pages of pictures only, 200 dpi, as a scanner writes them.
std::string scannedPdf() {
  const std::string png = scanPng();
  auto image = shared->openImage(png);
  RasterPtr page = image->decode(0, 0);
  auto writer = shared->createPdfWriter();
  for (int i = 0; i < 3; ++i)
    writer->addPage(*page, 595.28, 841.89);
  return *writer->finish();
}

// What the program asks for each scan page: the page at 180 dpi, recognized (pages per second).
void RecognizePdfPagesAt180Dpi(benchmark::State& state) {
  const std::string pdf = scannedPdf();
  for (auto _ : state)
    benchmark::DoNotOptimize(recognizeVisual(pdf, "pdf", *shared));
  state.SetItemsProcessed(int64_t(state.iterations() * 3));
}
BENCHMARK(RecognizePdfPagesAt180Dpi)->Unit(benchmark::kMillisecond);

// The masked copy of the same scan at 180 dpi, twenty masks a page (pages per second).
void MaskedPdfExportAt180Dpi(benchmark::State& state) {
  VisualCommand c{"export", encodeBase64(scannedPdf()), "pdf", 0, {}, 180};
  for (int page = 0; page < 3; ++page)
    for (int i = 0; i < 20; ++i)
      c.masks.push_back(
          {page, {0.04 * i, 0.1 + 0.02 * i, 0.04, 0.015}, "ИНН_" + std::to_string(i)});
  for (auto _ : state)
    benchmark::DoNotOptimize(visualOutput(c, *shared));
  state.SetItemsProcessed(int64_t(state.iterations() * 3));
}
BENCHMARK(MaskedPdfExportAt180Dpi)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  shared = makePlatformBackend(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
