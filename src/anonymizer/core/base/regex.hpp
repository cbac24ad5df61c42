// The one regular-expression wrapper of the engine: PCRE2 over UTF-32 with Unicode classes.
// Compile once (function-local statics or pattern tables), JIT, then match as often as needed.
// Patterns are written as given (Python-style `(?P<name>…)` works); `\u00a0` is spelled `\x{00A0}`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace anonymizer {

class Regex;

// One match: offsets of the whole match (group 0) and of each numbered group, in code points.
class Match {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t start(int group = 0) const { return offsets()[2 * static_cast<size_t>(group)]; }
  size_t end(int group = 0) const { return offsets()[2 * static_cast<size_t>(group) + 1]; }
  // False for a group that took no part in the match.
  bool matched(int group) const;
  // The group's text, empty when it did not take part.
  std::u32string_view str(int group = 0) const;
  // Named group access; the name must exist in the pattern.
  std::u32string_view str(std::string_view name) const;
  size_t start(std::string_view name) const;
  size_t end(std::string_view name) const;
  bool matched(std::string_view name) const;
  int group_count() const { return static_cast<int>(size_ / 2) - 1; }

 private:
  friend class Regex;
  Match(const Regex* re, std::u32string_view subject) : re_(re), subject_(subject) {}
  const Regex* re_;
  std::u32string_view subject_;
  // Offsets of up to eight groups live inside the match, so that a match costs no allocation.
  static constexpr size_t kInline = 16;
  const size_t* offsets() const { return size_ <= kInline ? inline_.data() : heap_.data(); }
  size_t* offsets() { return size_ <= kInline ? inline_.data() : heap_.data(); }
  size_t size_ = 0;
  std::array<size_t, kInline> inline_{};
  std::vector<size_t> heap_;
};

class Regex {
 public:
  enum Flags : uint32_t {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,
    kDotAll = 1u << 2,
    kVerbose = 1u << 3,
  };

  // Throws std::logic_error with the position when the pattern does not compile.
  explicit Regex(std::u32string_view pattern, uint32_t flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `from`.
  std::optional<Match> search(std::u32string_view subject, size_t from = 0) const;
  // Match that starts exactly at `at` (not necessarily reaching the end).
  std::optional<Match> match_at(std::u32string_view subject, size_t at = 0) const;
  // Match that covers the whole subject.
  bool full_match(std::u32string_view subject) const;
  // Every non-overlapping match left to right; an empty match never repeats at one position.
  std::vector<Match> find_all(std::u32string_view subject) const;
  // Calls fn for each match of find_all without collecting them; fn returns false to stop.
  void for_each(std::u32string_view subject, const std::function<bool(const Match&)>& fn) const;
  // for_each that tries matches only at `starts` (ascending positions) and where the previous
  // match ended: the same matches whenever every other match of the pattern begins at a listed
  // position and none is empty, at a fraction of the cost. The subject must hold Unicode scalar
  // values only (`matchable` makes it so): it is not validated. Debug builds compare the result
  // with for_each and throw on a difference.
  void for_each_at(std::u32string_view subject, const std::vector<uint32_t>& starts,
                   const std::function<bool(const Match&)>& fn) const;
  // Replaces every match (or the first `count` when count > 0) by fn(match).
  std::u32string replace(std::u32string_view subject,
                         const std::function<std::u32string(const Match&)>& fn,
                         size_t count = 0) const;
  // Replaces every match (or the first `count`) by a literal text.
  std::u32string replace(std::u32string_view subject, std::u32string_view literal,
                         size_t count = 0) const;

  // The text as a pattern that matches it literally.
  static std::u32string escape(std::u32string_view text);

  // Number of a named group, or -1.
  int group_index(std::string_view name) const;
  int group_count() const { return capture_count_; }

 private:
  std::optional<Match> run(std::u32string_view subject, size_t from, uint32_t options) const;
  // The compiled code for a match anchored at its start (and its end): compiled on first use,
  // since the JIT serves only the anchoring a pattern was compiled with.
  void* variant(size_t index, uint32_t anchoring, bool& jit) const;

  std::u32string pattern_;
  uint32_t options_ = 0;
  void* code_ = nullptr;  // pcre2_code_32, hidden to keep PCRE2 out of every header
  bool jit_ = false;      // code_ has JIT code
  mutable std::array<void*, 2> variants_{};
  mutable std::array<bool, 2> variant_jit_{};
  mutable std::array<std::once_flag, 2> variant_once_;
  int capture_count_ = 0;
};

}  // namespace anonymizer
