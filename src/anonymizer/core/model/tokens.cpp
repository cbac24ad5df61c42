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
  return f.entity_type.str() + "|" + u32_to_utf8(f.norm.view());
}

namespace {

// Sorts finding indexes into numbering order: (file_id, sheet, cell, start, id).
void sort_for_numbering(const std::vector<Finding>& findings, std::vector<size_t>& order) {
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Finding& x = findings[a];
    const Finding& y = findings[b];
    return std::tie(x.file_id, x.sheet, x.cell, x.start, x.id) <
           std::tie(y.file_id, y.sheet, y.cell, y.start, y.id);
  });
}

// The reserved token a finding brings back for `key`, or null.
const std::string* usable_reserved(const Finding& f, const std::string& key,
                                   const TokenFloors& floors) {
  if (f.reserved_token.empty() || f.reserved_key != key ||
      at_or_below_floor(floors, f.reserved_token)) {
    return nullptr;
  }
  return &f.reserved_token.str();
}

}  // namespace

void assign_tokens(std::vector<Finding>& findings, TokenRegistry* registry,
                   const TokenFloors& floors) {
  std::vector<size_t> order(findings.size());
  std::iota(order.begin(), order.end(), 0);
  sort_for_numbering(findings, order);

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
    const std::string* reserved = usable_reserved(f, key, floors);
    if (!reserved) continue;
    working.try_emplace(key, *reserved);
    const long long n = token_number(inner_text(*reserved));
    if (n >= 0) raise(counters, f.entity_type, n);
  }

  // Unselected findings met before their key got its number learn it at the end, so that
  // every finding of a key knows its token (and numbering only the changed findings can match).
  std::vector<std::pair<size_t, std::string>> late;
  for (size_t i : order) {
    Finding& f = findings[i];
    std::string key = group_key(f);
    auto it = working.find(key);
    if (it == working.end() && f.selected) {
      const long long n = ++counters[f.entity_type];
      it = working.emplace(key, make_token(f.entity_type, n)).first;
    }
    if (it != working.end()) {
      f.reserved_key = key;
      f.reserved_token = it->second;
    } else {
      late.emplace_back(i, std::move(key));
    }
    f.token = (f.selected && it != working.end()) ? it->second : std::string();
  }
  for (auto& [i, key] : late) {
    const auto it = working.find(key);
    if (it == working.end()) continue;
    findings[i].reserved_key = std::move(key);
    findings[i].reserved_token = it->second;
  }

  if (registry) {
    std::erase_if(*registry,
                  [&](const auto& entry) { return at_or_below_floor(floors, entry.second); });
    for (auto& [key, token] : working)
      (*registry)[key] = token;
  }
}

bool assign_tokens_to(std::vector<Finding>& findings, const std::vector<size_t>& members,
                      TokenRegistry& registry, const TokenFloors& floors) {
  if (!floors.empty()) {
    for (const auto& [key, token] : registry) {
      if (at_or_below_floor(floors, token)) return false;
    }
  }
  std::vector<size_t> order = members;
  sort_for_numbering(findings, order);
  std::vector<std::string> keys;
  keys.reserve(order.size());
  for (size_t i : order)
    keys.push_back(group_key(findings[i]));

  TokenRegistry added;
  const auto known = [&](const std::string& key) -> const std::string* {
    if (const auto it = registry.find(key); it != registry.end()) return &it->second;
    if (const auto it = added.find(key); it != added.end()) return &it->second;
    return nullptr;
  };
  // As in assign_tokens: reserved tokens first, then new numbers in order.
  std::map<std::string, long long> counters;
  bool counted = false;
  for (size_t k = 0; k < order.size(); ++k) {
    const Finding& f = findings[order[k]];
    if (known(keys[k])) continue;
    if (const std::string* reserved = usable_reserved(f, keys[k], floors)) {
      added.emplace(keys[k], *reserved);
      const long long n = token_number(inner_text(*reserved));
      if (n >= 0) raise(counters, f.entity_type, n);
    }
  }
  for (size_t k = 0; k < order.size(); ++k) {
    Finding& f = findings[order[k]];
    const std::string* token = known(keys[k]);
    if (!token && f.selected) {
      if (!counted) {
        // The highest numbers so far, as assign_tokens starts from them.
        for (const auto& [kind, n] : floors)
          raise(counters, kind, n);
        for (const auto& [key, existing] : registry) {
          const auto [kind, n] = kind_and_number(existing);
          if (!kind.empty() && n >= 0) raise(counters, kind, n);
        }
        counted = true;
      }
      const long long n = ++counters[f.entity_type];
      token = &added.emplace(keys[k], make_token(f.entity_type, n)).first->second;
    }
    if (token) {
      f.reserved_key = keys[k];
      f.reserved_token = *token;
    }
    f.token = (f.selected && token) ? *token : std::string();
  }
  if (!added.empty()) {
    // Every other finding of a new key learns its token too, as assign_tokens teaches all.
    // Those are unselected: a selected one would have had the key already.
    std::vector<const Finding*> sources;  // one member for each new key
    for (const auto& [key, token] : added) {
      for (size_t k = 0; k < order.size(); ++k) {
        if (keys[k] != key) continue;
        sources.push_back(&findings[order[k]]);
        break;
      }
    }
    for (Finding& g : findings) {
      for (const Finding* f : sources) {
        const bool same = g.group.empty() ? f->group.empty() && g.entity_type == f->entity_type &&
                                                g.norm == f->norm
                                          : g.group == f->group;
        if (!same || &g == f) continue;
        g.reserved_key = f->reserved_key;
        g.reserved_token = f->reserved_token;
        break;
      }
    }
  }
  registry.merge(added);
  return true;
}

void renorm(Finding& f) {
  f.norm = norm_for(f.entity_type, f.surface.view());
  f.group = {};
}

}  // namespace anonymizer
