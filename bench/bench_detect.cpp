// Throughput of detect_text over generated Russian business text: requisites blocks, contract
// paragraphs, payment purposes and table cells with their column roles. MB/s counts the UTF-8
// bytes of the input; cells/s counts units (one detect_text call each).
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "corpus.hpp"

namespace {

using anonymizer::utf8_to_u32;
using bench_support::Corpus;

struct Unit {
  std::u32string text;
  std::string role;
  size_t bytes = 0;
};

std::vector<Unit> finish(std::vector<Unit> units) {
  for (auto& u : units)
    u.bytes = anonymizer::u32_to_utf8(u.text).size();
  return units;
}

// Paragraphs of documents: requisites blocks, contracts and payment purposes, free text.
const std::vector<Unit>& documents() {
  static const std::vector<Unit> units = [] {
    Corpus c(7);
    std::vector<Unit> out;
    for (int i = 0; i < 300; ++i) {
      out.push_back({utf8_to_u32(c.requisites()), "unknown"});
      out.push_back({utf8_to_u32(c.contract()), "unknown"});
      out.push_back({utf8_to_u32(c.purpose()), "purpose"});
    }
    return finish(std::move(out));
  }();
  return units;
}

// Table cells with their column roles.
const std::vector<Unit>& cells() {
  static const std::vector<Unit> units = [] {
    Corpus c(11);
    std::vector<Unit> out;
    for (int i = 0; i < 1000; ++i) {
      for (auto& [text, role] : c.row())
        out.push_back({utf8_to_u32(text), role});
    }
    return finish(std::move(out));
  }();
  return units;
}

void run(benchmark::State& state, const std::vector<Unit>& units) {
  const auto& kinds = anonymizer::mode_kinds("standard");
  size_t bytes = 0;
  for (const auto& u : units)
    bytes += u.bytes;
  for (auto _ : state) {
    for (const auto& u : units) {
      benchmark::DoNotOptimize(anonymizer::detect_text(u.text, u.role, kinds));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(units.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DetectDocuments(benchmark::State& state) {
  run(state, documents());
}
void BM_DetectCells(benchmark::State& state) {
  run(state, cells());
}

void BM_DetectMixed(benchmark::State& state) {
  static const std::vector<Unit> mixed = [] {
    std::vector<Unit> out = documents();
    out.insert(out.end(), cells().begin(), cells().end());
    return out;
  }();
  run(state, mixed);
}

// One whole text file of about 1 MB passed as a single unit.
void BM_DetectWholeFile(benchmark::State& state) {
  static const std::vector<Unit> file = [] {
    std::u32string text;
    for (const auto& u : documents()) {
      text += u.text;
      text += U"\n\n";
    }
    return finish({{text, "unknown"}});
  }();
  run(state, file);
}

BENCHMARK(BM_DetectDocuments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
