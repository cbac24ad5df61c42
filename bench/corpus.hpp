// Generated Russian business text for the benchmarks: requisites blocks, contracts, payment
// purposes and table rows with their column roles. A fixed seed gives the same text every run.
#pragma once

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

// A fixed seed keeps every run on the same corpus.
class Corpus {
 public:
  // The engine's sequence is fixed by the standard but the distributions' algorithm is not, so the
  // same seed can give different text under another standard library.
  explicit Corpus(unsigned seed) : rng_(seed) {}

  // N comes from the array's type, so a longer list needs no change here. The list must not be
  // empty, as N - 1 would wrap around.
  template <size_t N>
  const char* pick(const std::array<const char*, N>& list) {
    return list[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }
  // Both ends are included, and lo must not exceed hi. Every call advances the shared engine, so
  // adding or removing a draw changes the text generated after it.
  int number(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Built as text to keep leading zeros: digits(3) can give "007". No check digits are computed,
  // so a tax or account number made here passes a checksum only by chance.
  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += static_cast<char>('0' + number(0, 9));
    return s;
  }

  // About half the names get a numeric suffix, as in "ООО «Вектор-17»", which gives more distinct
  // companies than the lists alone allow.
  std::string org() {
    std::string name = std::string(pick(kForms)) + " «" + pick(kNames);
    if (number(0, 1)) name.append("-").append(std::to_string(number(1, 99)));
    return name + "»";
  }
  // The three parts are drawn independently, so they need not agree in gender.
  std::string person() {
    return std::string(pick(kSurnames)) + " " + pick(kGiven) + " " + pick(kPatronymics);
  }
  std::string date() {
    char buf[16];
    // Days stop at 28 so that the date exists in any month, February included. The result is ten
    // characters, such as 05.03.2021, and fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%02d.%02d.20%02d", number(1, 28), number(1, 12),
                  number(18, 25));
    return buf;
  }

  // One string of seven lines. The digit counts are the fixed lengths of each number, and the
  // phone has ten digits after +7.
  std::string requisites() {
    return org() + "\nИНН " + digits(10) + " КПП " + digits(9) + "\nОГРН " + digits(13) + "\nр/с " +
           digits(20) + " в " + pick(kBanks) + "\nк/с " + digits(20) + ", БИК " + digits(9) +
           "\nЮридический адрес: " + digits(6) + ", г. " + pick(kCities) + ", ул. " +
           pick(kStreets) + ", д. " + std::to_string(number(1, 120)) + ", офис " +
           std::to_string(number(1, 40)) + "\nТел.: +7 (" + digits(3) + ") " + digits(3) + "-" +
           digits(2) + "-" + digits(2) + ", e-mail: info" + std::to_string(number(1, 999)) +
           "@example.ru";
  }

  std::string contract() {
    // The parties and signatories come from separate draws, so a company, a person or a clause can
    // occur twice in one contract. The sum joins a leading group without padding to a three-digit
    // group that keeps its zeros: 45 and "007" give "45 007,00".
    return "Договор поставки № " + std::to_string(number(1, 999)) + "/" +
           std::to_string(number(2019, 2025)) + " от " + date() + "\n" + org() +
           ", именуемое в дальнейшем «Поставщик», в лице генерального директора " + person() +
           ", действующего на основании Устава, с одной стороны, и " + org() +
           ", именуемое в дальнейшем «Покупатель», в лице " + person() +
           ", с другой стороны, заключили настоящий договор о нижеследующем. " + pick(kClauses) +
           " " + pick(kClauses) + " Стоимость товара составляет " +
           std::to_string(number(10, 999)) + " " + digits(3) + ",00 руб., в том числе НДС 20%. " +
           "Ответственный: " + pick(kSurnames) + " И.И., тел. 8 9" + digits(2) + " " + digits(3) +
           "-" + digits(2) + "-" + digits(2) + ".";
  }

  std::string purpose() {
    return "Оплата по счёту № " + std::to_string(number(1, 9999)) + " от " + date() + " за " +
           pick(kGoods) + " по договору № " + digits(3) + "-П, в т.ч. НДС 20% " +
           std::to_string(number(1, 99)) + " " + digits(3) + "," + digits(2) + " руб. Получатель " +
           org() + " ИНН " + digits(10);
  }

  // One table row: a cell (text, column role) per column role.
  std::vector<std::pair<std::string, std::string>> row() {
    // The braces evaluate the cells from left to right, so reordering them changes the generated
    // values as well as the columns. The purpose cell draws its own company and tax number,
    // unrelated to those in the row's other cells.
    return {
        {org(), "id:ORG"},
        {pick(kSurnames) + std::string(" ") + pick(kGiven), "id:PERSON"},
        {digits(10), "id:INN"},
        {std::to_string(number(1, 999)) + " " + digits(3) + "," + digits(2), "financial"},
        {purpose(), "purpose"},
        {"ivan" + std::to_string(number(1, 999)) + "@example.ru", "id:EMAIL"},
        {date(), "id:DATE"},
        {pick(kNames), "name"},
        {pick(kClauses), "unknown"},
    };
  }

 private:
  // In these lists the count in the type must match the entries. A larger count would leave null
  // pointers at the end, and pick() would pass them on to std::string.
  static constexpr std::array<const char*, 5> kForms = {"ООО", "АО", "ПАО", "ЗАО", "ИП"};
  static constexpr std::array<const char*, 8> kNames = {"Ромашка", "Вектор",      "Северная звезда",
                                                        "Техснаб", "Альфа-Строй", "Горизонт",
                                                        "Лютик",   "Меридиан"};
  static constexpr std::array<const char*, 8> kSurnames = {
      "Иванов", "Петров", "Сидорова", "Кузнецов", "Смирнова", "Волков", "Соколова", "Морозов"};
  static constexpr std::array<const char*, 6> kGiven = {"Иван",  "Пётр", "Анна",
                                                        "Мария", "Олег", "Елена"};
  static constexpr std::array<const char*, 6> kPatronymics = {"Иванович", "Петровна",  "Сергеевич",
                                                              "Олеговна", "Андреевич", "Ильинична"};
  // Each entry carries its own legal form and quotes, so requisites() inserts it unchanged.
  static constexpr std::array<const char*, 4> kBanks = {"ПАО «Сбербанк»", "АО «Альфа-Банк»",
                                                        "Банк ВТБ (ПАО)", "АО «Тинькофф Банк»"};
  static constexpr std::array<const char*, 5> kCities = {"Москва", "Тверь", "Казань", "Тула",
                                                         "Самара"};
  static constexpr std::array<const char*, 5> kStreets = {"Ленина", "Мира", "Советская", "Гагарина",
                                                          "Садовая"};
  // Worded in the accusative, because purpose() puts the entry after "за".
  static constexpr std::array<const char*, 4> kGoods = {
      "услуги связи", "поставку оборудования", "аренду помещения", "консультационные услуги"};
  // The first two literals have no comma between them and form a single entry, which makes five in
  // all.
  static constexpr std::array<const char*, 5> kClauses = {
      "Поставщик обязуется передать товар в собственность Покупателя в срок, указанный в "
      "спецификации.",
      "Покупатель обязуется принять товар и оплатить его в течение десяти рабочих дней.",
      "Стороны руководствуются положениями Гражданского кодекса Российской Федерации.",
      "Приёмка товара по количеству и качеству производится на складе Покупателя.",
      "Все споры разрешаются путём переговоров, а при недостижении согласия — в суде."};

  // Held by value, so a copied Corpus continues with the same sequence as its source.
  std::mt19937 rng_;
};

}  // namespace bench_support
