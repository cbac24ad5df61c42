/*
 * Finds many byte patterns in one pass by looking up a fixed-size anchor at each position. add()
 * files a pattern under its anchor in a map and sets the matching filter bit; find() tests the
 * bit, then the map, then compares the full bytes. Both must derive the anchor and its slot in the
 * same way, or matches are lost.
 */
#include "anonymizer/core/base/multi_search.hpp"

#include <algorithm>
#include <cstring>

namespace anonymizer {
namespace {

template <typename T>
T load(const char* at) {
  // Copied because `at` may be unaligned for T, where a direct read through a cast pointer would
  // be undefined.
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

bool test(const std::vector<uint64_t>& filter, size_t bit) {
  return (filter[bit / 64] >> (bit % 64)) & 1;
}

void set(std::vector<uint64_t>& filter, size_t bit) {
  filter[bit / 64] |= uint64_t{1} << (bit % 64);
}

}  // namespace

void MultiSearch::add(std::string_view pattern, size_t id) {
  if (pattern.size() < kMinLength) return;
  const size_t index = patterns_.size();
  patterns_.push_back({std::string(pattern), id});
  longest_ = std::max(longest_, pattern.size());
  if (pattern.size() >= 8) {
    // Long patterns are filed under their last eight bytes: values often share how they begin
    // ("ООО «", "+7 (", a region's digits), far less how they end.
    const uint64_t anchor = load<uint64_t>(pattern.data() + pattern.size() - 8);
    long_[anchor].push_back(index);
    set(long_filter_, slot(anchor));
  } else {
    // Four to seven bytes long, so the first four always exist.
    const uint32_t anchor = load<uint32_t>(pattern.data());
    short_[anchor].push_back(index);
    set(short_filter_, slot(anchor));
  }
}

void MultiSearch::find(std::string_view text,
                       const std::function<void(size_t, size_t)>& hit) const {
  if (patterns_.empty() || text.size() < kMinLength) return;
  const char* data = text.data();
  const size_t n = text.size();
  // A long pattern's anchor is its last eight bytes: one found at `at` ends it at at + 8.
  const auto report_long = [&](const std::vector<size_t>& candidates, size_t at) {
    for (size_t index : candidates) {
      const Pattern& p = patterns_[index];
      // The pattern would begin before the text: with 12 bytes and the anchor at 2, the end is 10.
      // At 4 the end is 12 and the start 0.
      if (at + 8 < p.bytes.size()) continue;
      const size_t start = at + 8 - p.bytes.size();
      if (std::memcmp(data + start, p.bytes.data(), p.bytes.size()) == 0) hit(start, p.id);
    }
  };
  const bool any_short = !short_.empty();
  const bool any_long = !long_.empty();
  for (size_t at = 0; at + kMinLength <= n; ++at) {
    if (any_short) {
      const uint32_t anchor = load<uint32_t>(data + at);
      // Different anchors can share a bit, so a set bit only means "perhaps" and the map decides.
      // A clear bit rules the anchor out.
      if (test(short_filter_, slot(anchor))) {
        const auto it = short_.find(anchor);
        if (it != short_.end()) {
          for (size_t index : it->second) {
            const Pattern& p = patterns_[index];
            if (p.bytes.size() <= n - at &&
                std::memcmp(data + at, p.bytes.data(), p.bytes.size()) == 0)
              hit(at, p.id);
          }
        }
      }
    }
    if (any_long && at + 8 <= n) {
      const uint64_t anchor = load<uint64_t>(data + at);
      if (test(long_filter_, slot(anchor))) {
        const auto it = long_.find(anchor);
        if (it != long_.end()) report_long(it->second, at);
      }
    }
  }
}

}  // namespace anonymizer
