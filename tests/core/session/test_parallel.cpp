// Analysis and the second scan spread their detection over threads and merge in document
// order: the findings and the items left for review must not depend on the number of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <tuple>

#include "anonymizer/core/base/parallel.hpp"
#include "anonymizer/core/session/session.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// A register long enough for several batches of units, with values of every confidence.
std::string register_csv(int rows) {
  // A fixed seed keeps the register the same from one run of the test to the next.
  std::mt19937 rng(3);
  auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(
        list.begin()[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]);
  };
  // Plain random digits; no check digit is worked out for the ИНН column.
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  std::string csv = "Контрагент;ИНН;Ответственный;Телефон;Дата;Назначение платежа\n";
  // The day is 10 + r % 18, from 10 to 27, so it has two digits and exists in May. The order in
  // which the parts of the sum draw from rng is left to the compiler, so compare only runs that
  // read the same generated text.
  for (int r = 0; r < rows; ++r) {
    csv += pick({"ООО «Ромашка»", "АО «Вектор»", "ИП Лютиков", "Acme Trading Ltd"}) + ";" +
           digits(10) + ";" + pick({"Иванов И.И.", "Петрова", "Сидоров Пётр Ильич"}) + ";+7 9" +
           digits(2) + " " + digits(3) + "-" + digits(2) + "-" + digits(2) + ";" +
           std::to_string(10 + r % 18) + ".05.2024;" +
           pick({"Оплата по договору № 12/24 от 01.02.2024, Кузнецов А.А.",
                 "Аванс ООО «Ромашка» за услуги", "Возврат займа, р/с 40702810900000000001"}) +
           "\n";
  }
  return csv;
}

using FindingKey = std::tuple<std::string, std::u32string, std::u32string, std::string, std::string,
                              size_t, size_t, std::string, std::string, bool, std::string>;
using ItemKey = std::tuple<std::string, std::u32string, size_t, size_t, std::string, std::string,
                           std::string, bool>;

// What one run produced, as plain tuples that compare field by field and outlive the session.
struct Outcome {
  std::vector<FindingKey> findings;
  std::vector<ItemKey> remaining;
};

// Each run gets its own vault and data folder, so ids and tokens start afresh and can be compared
// between runs. The files must be added and analyzed before the copy is built.
Outcome run_with(size_t threads, const std::vector<fs::path>& inputs) {
  set_worker_count(threads);
  TempDir dir;
  Session session(std::make_shared<MemoryVault>(), dir / "data");
  session.add_paths(inputs);
  session.analyze();
  Outcome out;
  for (const Finding& f : session.findings) {
    // The vector keeps the session's order, so a merge out of document order shows up even when
    // the same values were found.
    out.findings.emplace_back(f.id, f.surface, f.norm, f.sheet, f.cell, f.start, f.end, f.reason,
                              f.confidence, f.selected, f.token);
  }
  // The review callback is the way to the second scan's items; returning true lets the copy go on.
  session.build_copy(dir / "out", [&](const std::vector<RemainingItem>& items) {
    for (const RemainingItem& i : items) {
      out.remaining.emplace_back(i.entity_type, i.surface, i.start, i.end, i.sheet, i.cell,
                                 i.reason, i.excluded);
    }
    return true;
  });
  // The worker count is not tied to the session, so it is put back to 0 for the tests that follow.
  set_worker_count(0);
  return out;
}

TEST(Parallel, AnalysisAndSecondScanEqualOneThread) {
  TempDir dir;
  const fs::path office = fs::path(FIXTURES_DIR) / "office";
  const std::vector<fs::path> inputs = {write_file(dir / "реестр.csv", register_csv(1200)),
                                        office / "register.xlsx", office / "contract.docx"};
  const Outcome single = run_with(1, inputs);
  // Guards the test itself: if the findings fitted in one batch, equal results would say little
  // about merging.
  ASSERT_GT(single.findings.size(), 4096u);  // more than one batch
  // Two empty lists would be equal as well, so there must be items to compare.
  ASSERT_FALSE(single.remaining.empty());
  for (size_t threads : {2u, 5u}) {
    const Outcome many = run_with(threads, inputs);
    EXPECT_EQ(many.findings, single.findings) << threads << " threads";
    EXPECT_EQ(many.remaining, single.remaining) << threads << " threads";
  }
}

TEST(Parallel, EveryItemRunsOnceAndTheFirstErrorComesBack) {
  set_worker_count(3);
  // The counters start at zero. Atomics cannot be copied or moved, so the vector is given its full
  // size at once.
  std::vector<std::atomic<int>> runs(1000);
  // Each item touches only its own counter, so a skipped item shows as 0 and a repeated one as 2
  // or more.
  parallel_for(runs.size(), [&](size_t i) { ++runs[i]; });
  for (const auto& r : runs)
    EXPECT_EQ(r.load(), 1);

  std::atomic<int> after{0};
  // The error must reach the calling thread with its type kept, whichever thread ran item 40.
  EXPECT_THROW(parallel_for(100000,
                            [&](size_t i) {
                              if (i == 40) throw std::runtime_error("stop");
                              if (i > 50000) ++after;
                            }),
               std::runtime_error);
  // The items not yet started when the error came are skipped.
  EXPECT_LT(after.load(), 50000);
  set_worker_count(0);
}

}  // namespace
}  // namespace anonymizer
