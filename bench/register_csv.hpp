// The generated register of counterparties that the analysis and build benchmarks read: one
// row per payment with a company, its tax number, a person, a phone, an amount and a free-text
// purpose that mentions the company again. The same seed gives the same rows; the register is
// written as a CSV text or as a workbook.
#pragma once

#include <array>
#include <random>
#include <string>
#include <vector>

namespace bench_support {

using RegisterRow = std::array<std::string, 6>;

inline const RegisterRow kRegisterHeader = {"Контрагент", "ИНН",   "Ответственный",
                                            "Телефон",    "Сумма", "Назначение платежа"};

inline std::vector<RegisterRow> register_rows(int rows) {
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
  std::vector<RegisterRow> out;
  out.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const std::string name = kNames[static_cast<size_t>(number(0, 7))];
    RegisterRow row;
    row[0] = "ООО «" + name + "»";
    row[1] = digits(10);
    row[2] = std::string(kSurnames[static_cast<size_t>(number(0, 5))]) + " И.И.";
    row[3] = "+7 9" + digits(2) + " " + digits(3) + "-" + digits(2) + "-" + digits(2);
    row[4] = std::to_string(number(1, 999999)) + ",00";
    row[5] = "Оплата " + name + " по счёту № " + std::to_string(number(1, 9999)) + " за услуги";
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string register_csv(int rows) {
  auto line = [](const RegisterRow& row) {
    std::string s;
    for (size_t i = 0; i < row.size(); ++i)
      s += (i ? ";" : "") + row[i];
    return s + "\n";
  };
  std::string out = line(kRegisterHeader);
  for (const auto& row : register_rows(rows))
    out += line(row);
  return out;
}

}  // namespace bench_support
