// Writes the inputs of the end-to-end runs of scripts/bench into a folder: "register.csv" (the
// counterparty register, about CSV_MB megabytes), "register.xlsx" (the same register as a
// workbook of CELLS cells) and "documents.txt" (contracts, requisites and payment purposes,
// about TEXT_MB megabytes).
//
//   make_inputs DIR [CSV_MB=50] [CELLS=200000] [TEXT_MB=20]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "corpus.hpp"
#include "register_csv.hpp"
#include "register_xlsx.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_inputs DIR [CSV_MB] [CELLS] [TEXT_MB]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const double csv_mb = argc > 2 ? std::atof(argv[2]) : 50;
  const int cells = argc > 3 ? std::atoi(argv[3]) : 200000;
  const double text_mb = argc > 4 ? std::atof(argv[4]) : 20;
  std::filesystem::create_directories(dir);

  // About 160 bytes per register row (most letters take two bytes).
  const int rows = static_cast<int>(csv_mb * 1024 * 1024 / 160);
  std::ofstream(dir / "register.csv", std::ios::binary) << bench_support::register_csv(rows);
  std::ofstream(dir / "register.xlsx", std::ios::binary) << bench_support::register_xlsx(cells);

  bench_support::Corpus corpus(13);
  std::string text;
  const auto limit = static_cast<size_t>(text_mb * 1024 * 1024);
  while (text.size() < limit) {
    text += corpus.requisites() + "\n\n" + corpus.contract() + "\n\n" + corpus.purpose() + "\n\n";
  }
  std::ofstream(dir / "documents.txt", std::ios::binary) << text;
  return 0;
}
