#include "anonymizer/core/model/tokens.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <tuple>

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

}  // namespace

std::string group_key(const Finding& f) {
  if (!f.group.empty()) return f.group;
  return f.entity_type + "|" + u32_to_utf8(f.norm);
}

void assign_tokens(std::vector<Finding>& findings, TokenRegistry* registry) {
  std::vector<size_t> order(findings.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Finding& x = findings[a];
    const Finding& y = findings[b];
    return std::tie(x.file_id, x.sheet, x.cell, x.start, x.id) <
           std::tie(y.file_id, y.sheet, y.cell, y.start, y.id);
  });

  TokenRegistry working = registry ? *registry : TokenRegistry{};
  std::map<std::string, long long> counters;
  for (const auto& [key, token] : working) {
    const std::string_view inner = inner_text(token);
    const size_t us = inner.rfind('_');
    if (us == std::string_view::npos) continue;
    const long long n = token_number(inner);
    if (n >= 0) raise(counters, std::string(inner.substr(0, us)), n);
  }

  // Reserved tokens come back first, so a reselected value gets its old token.
  for (size_t i : order) {
    const Finding& f = findings[i];
    if (f.reserved_token.empty()) continue;
    const std::string key = group_key(f);
    if (f.reserved_key != key) continue;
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
    for (auto& [key, token] : working)
      (*registry)[key] = token;
  }
}

void renorm(Finding& f) {
  f.norm = norm_for(f.entity_type, f.surface);
  f.group.clear();
}

}  // namespace anonymizer
