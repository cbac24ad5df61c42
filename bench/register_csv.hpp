// The generated CSV register of counterparties that the analysis and build benchmarks read:
// one row per payment with a company, its tax number, a person, a phone, an amount and a
// free-text purpose that mentions the company again. The same seed gives the same text.
#pragma once

#include <array>
#include <random>
#include <string>

namespace bench_support {

inline std::string register_csv(int rows) {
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

}  // namespace bench_support
