// Many byte strings searched for in one pass over a text: each pattern is filed under four or
// eight of its bytes, so a position costs one filter lookup whatever the number of patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace anonymizer {

class MultiSearch {
 public:
  // Patterns shorter than this many bytes are not searched for: they match too much to mean
  // anything.
  static constexpr size_t kMinLength = 4;

  // Adds a pattern reported with `id`; a repeated pattern is reported once per id.
  void add(std::string_view pattern, size_t id);
  bool empty() const { return patterns_.empty(); }
  size_t longest() const { return longest_; }

  // Calls `hit` with (offset, id) for every occurrence of every pattern, overlapping ones
  // included; in order of where they end for patterns of eight bytes or more.
  void find(std::string_view text, const std::function<void(size_t, size_t)>& hit) const;

 private:
  struct Pattern {
    std::string bytes;
    size_t id;
  };
  // Bit filters over a hash of the anchor (1 MB each): most positions end at one test.
  static constexpr size_t kFilterBits = size_t{1} << 23;
  static size_t slot(uint64_t anchor) { return (anchor * 0x9E3779B97F4A7C15ull) >> 41; }

  std::vector<Pattern> patterns_;
  size_t longest_ = 0;
  std::unordered_map<uint32_t, std::vector<size_t>> short_;  // by first 4 bytes: length < 8
  std::unordered_map<uint64_t, std::vector<size_t>> long_;   // by last 8 bytes
  std::vector<uint64_t> short_filter_ = std::vector<uint64_t>(kFilterBits / 64);
  std::vector<uint64_t> long_filter_ = std::vector<uint64_t>(kFilterBits / 64);
};

}  // namespace anonymizer
