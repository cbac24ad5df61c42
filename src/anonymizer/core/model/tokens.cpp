#include "anonymizer/core/model/tokens.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <tuple>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

// The number after the last underscore of a token's inner text; -1 when there is none.
long long token_number(std::string_view inner) {
  const size_t us = inner.rfind('_');
  if (us == std::string_view::npos) return -1;
  const std::string_view digits = inner.substr(us + 1);
  long long n = -1;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return -1;
  return n;
}

std::string_view inner_text(std::string_view token) {
  if (token.size() < 4) return {};
  return token.substr(2, token.size() - 4);
}

void raise(std::map<std::string, long long>& counters, const std::string& kind, long long n) {
  auto [it, inserted] = counters.try_emplace(kind, n);
  if (!inserted && n > it->second) it->second = n;
}

// The kind code and number of a token; an empty kind when it has none.
std::pair<std::string, long long> kind_and_number(std::string_view token) {
  const std::string_view inner = inner_text(token);
  const size_t us = inner.rfind('_');
  if (us == std::string_view::npos) return {"", -1};
  return {std::string(inner.substr(0, us)), token_number(inner)};
}

bool at_or_below_floor(const TokenFloors& floors, std::string_view token) {
  if (floors.empty()) return false;
  const auto [kind, n] = kind_and_number(token);
  const auto it = floors.find(kind);
  return it != floors.end() && n >= 0 && n <= it->second;
}

}  // namespace

void note_literal_tokens(std::u32string_view text, TokenFloors& floors) {
  if (text.find(U"[[") == std::u32string_view::npos) return;
  token_regex().for_each(text, [&](const Match& m) {
    const std::string digits = u32_to_utf8(m.str(2));
    long long n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too long for the counter leaves no room above it; such text is no token of ours.
    if (ec == std::errc() && p == digits.data() + digits.size())
      raise(floors, u32_to_utf8(m.str(1)), n);
    return true;
  });
}

std::string group_key(const Finding& f) {
  if (!f.group.empty()) return f.group;
  return f.entity_type + "|" + u32_to_utf8(f.norm);
}

void assign_tokens(std::vector<Finding>& findings, TokenRegistry* registry,
                   const TokenFloors& floors) {
  std::vector<size_t> order(findings.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Finding& x = findings[a];
    const Finding& y = findings[b];
    return std::tie(x.file_id, x.sheet, x.cell, x.start, x.id) <
           std::tie(y.file_id, y.sheet, y.cell, y.start, y.id);
  });

  TokenRegistry working = registry ? *registry : TokenRegistry{};
  std::erase_if(working,
                [&](const auto& entry) { return at_or_below_floor(floors, entry.second); });
  std::map<std::string, long long> counters(floors.begin(), floors.end());
  for (const auto& [key, token] : working) {
    const auto [kind, n] = kind_and_number(token);
    if (!kind.empty() && n >= 0) raise(counters, kind, n);
  }

  // Reserved tokens come back first, so a reselected value gets its old token.
  for (size_t i : order) {
    const Finding& f = findings[i];
    if (f.reserved_token.empty()) continue;
    const std::string key = group_key(f);
    if (f.reserved_key != key || at_or_below_floor(floors, f.reserved_token)) continue;
    working.try_emplace(key, f.reserved_token);
    const long long n = token_number(inner_text(f.reserved_token));
    if (n >= 0) raise(counters, f.entity_type, n);
  }

  for (size_t i : order) {
    Finding& f = findings[i];
    const std::string key = group_key(f);
    auto it = working.find(key);
    if (it == working.end() && f.selected) {
      const long long n = ++counters[f.entity_type];
      it = working.emplace(key, make_token(f.entity_type, n)).first;
    }
    if (it != working.end()) {
      f.reserved_key = key;
      f.reserved_token = it->second;
    }
    f.token = (f.selected && it != working.end()) ? it->second : std::string();
  }

  if (registry) {
    std::erase_if(*registry,
                  [&](const auto& entry) { return at_or_below_floor(floors, entry.second); });
    for (auto& [key, token] : working)
      (*registry)[key] = token;
  }
}

void renorm(Finding& f) {
  f.norm = norm_for(f.entity_type, f.surface);
  f.group.clear();
}

}  // namespace anonymizer
