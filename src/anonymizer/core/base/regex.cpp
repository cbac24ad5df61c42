/*
 * Compiles patterns with PCRE2 and turns its results into Match objects over UTF-32 text. The
 * constructor compiles the plain code, and all matching goes through Regex::run, which picks the
 * code, matches into a buffer owned by the thread and copies the offsets out. Because of that
 * copy, a callback may start another match on the same thread without disturbing the one it holds.
 * find_all and replace are built on for_each, while for_each_at tries listed positions only.
 */
#include "anonymizer/core/base/regex.hpp"

// Must come before pcre2.h: it makes the unsuffixed PCRE2 names mean the 32-bit library, whose
// code units have the width of char32_t.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace anonymizer {
namespace {

// Match data is per thread and reused: no allocation per match call.
constexpr uint32_t kMaxPairs = 256;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

// The contents last only until the next match on this thread, so callers copy what they need; the
// buffer is freed when the thread ends.
pcre2_match_data* scratch() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create(kMaxPairs, nullptr));
  return md.get();
}

pcre2_code* as_code(void* p) {
  return static_cast<pcre2_code*>(p);
}

PCRE2_SPTR32 ptr(std::u32string_view s) {
  return reinterpret_cast<PCRE2_SPTR32>(s.data());
}

}  // namespace

bool Match::matched(int group) const {
  // The range is tested first because start() indexes the offsets unchecked; the -1 that
  // group_index gives for an unknown name therefore ends here as false.
  return group >= 0 && group <= group_count() && start(group) != npos;
}

std::u32string_view Match::str(int group) const {
  if (!matched(group)) return {};
  return subject_.substr(start(group), end(group) - start(group));
}

std::u32string_view Match::str(std::string_view name) const {
  return str(re_->group_index(name));
}
size_t Match::start(std::string_view name) const {
  return start(re_->group_index(name));
}
size_t Match::end(std::string_view name) const {
  return end(re_->group_index(name));
}
bool Match::matched(std::string_view name) const {
  return matched(re_->group_index(name));
}

// Compiles and JIT-compiles; throws std::logic_error with the position when it does not compile.
pcre2_code* compile(std::u32string_view pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(ptr(pattern), pattern.size(), options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, 256);
    std::string message;
    // The message is plain ASCII in 32-bit units, so each unit narrows to one char.
    for (const PCRE2_UCHAR* p = buffer; *p; ++p)
      message += static_cast<char>(*p);
    throw std::logic_error("regex does not compile at " + std::to_string(offset) + ": " + message);
  }
  // JIT is an optimisation: an interpreter fallback is correct when it is unavailable.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

bool has_jit(const pcre2_code* code) {
  size_t size = 0;
  // The size stays 0 when JIT compilation was unavailable or failed, and run then uses the
  // interpreter.
  return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
}

Regex::Regex(std::u32string_view pattern, uint32_t flags) : pattern_(pattern) {
  // UTF and UCP are set for each pattern, so \w, \d and \b follow Unicode properties, not ASCII.
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;
  options_ = options;
  pcre2_code* code = compile(pattern, options);
  jit_ = has_jit(code);
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  // The extra pair is group 0, the whole match: 255 groups still fit the shared match data, 256 do
  // not.
  if (count + 1 > kMaxPairs) {
    // Freed by hand, since the destructor does not run when the constructor throws.
    pcre2_code_free(code);
    throw std::logic_error("regex has too many groups");
  }
  code_ = code;
  capture_count_ = static_cast<int>(count);
}

Regex::~Regex() {
  pcre2_code_free(as_code(code_));
  // A variant that was never needed is still null, which pcre2_code_free accepts.
  for (void* v : variants_)
    pcre2_code_free(as_code(v));
}

void* Regex::variant(size_t index, uint32_t anchoring, bool& jit) const {
  // Threads sharing one Regex may arrive here together: one compiles, the others wait and then
  // read the finished entries. If compile throws, the flag stays unset and the next call tries
  // again.
  std::call_once(variant_once_[index], [&] {
    pcre2_code* code = compile(pattern_, options_ | anchoring);
    variant_jit_[index] = has_jit(code);
    variants_[index] = code;
  });
  jit = variant_jit_[index];
  return variants_[index];
}

std::u32string Regex::escape(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    if (c < 0x80 &&
        !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
      out += U'\\';
    }
    out += c;
  }
  return out;
}

int Regex::group_index(std::string_view name) const {
  // PCRE2 expects a zero-terminated name, which a string_view does not promise; the widened string
  // supplies the terminator.
  std::u32string wide(name.begin(), name.end());
  const int n = pcre2_substring_number_from_name(as_code(code_), ptr(wide));
  return n > 0 ? n : -1;
}

std::optional<Match> Regex::run(std::u32string_view subject, size_t from, uint32_t options) const {
  pcre2_match_data* md = scratch();
  // Anchoring given at match time would bypass the JIT: the anchored variants carry it instead.
  void* code = code_;
  bool jit = jit_;
  // Tested before the start-only case, because full_match sets both bits.
  if (options & PCRE2_ENDANCHORED) {
    code = variant(1, PCRE2_ANCHORED | PCRE2_ENDANCHORED, jit);
  } else if (options & PCRE2_ANCHORED) {
    code = variant(0, PCRE2_ANCHORED, jit);
  }
  // The chosen code already carries the anchoring, so the bits must not reach the match call.
  options &= ~(PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  // A subject that needs no validation goes to the JIT code directly.
  const bool direct = (options & PCRE2_NO_UTF_CHECK) && jit;
  const int rc =
      direct ? pcre2_jit_match(as_code(code), ptr(subject), subject.size(), from,
                               options & ~PCRE2_NO_UTF_CHECK, md, nullptr)
             : pcre2_match(as_code(code), ptr(subject), subject.size(), from, options, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Errors such as invalid UTF or an exceeded match limit are raised, so they cannot pass for "no
  // match".
  if (rc < 0) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(rc, buffer, 256);
    std::string message;
    for (const PCRE2_UCHAR* p = buffer; *p; ++p)
      message += static_cast<char>(*p);
    throw std::runtime_error("regex match failed: " + message);
  }
  Match m(this, subject);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  const size_t pairs = static_cast<size_t>(capture_count_) + 1;
  // Set before offsets() is called, since the size decides between inline and heap storage.
  // Sixteen inline slots hold the whole match and seven groups.
  m.size_ = 2 * pairs;
  if (m.size_ > Match::kInline) m.heap_.resize(m.size_);
  size_t* out = m.offsets();
  // rc is the highest group that took part plus one. With two groups of which only the first
  // matched, rc is 2, so slots 4 and 5 become npos and group_count() still says 2.
  for (size_t i = 0; i < 2 * pairs; ++i) {
    // Groups beyond rc did not participate; PCRE2 leaves them unset.
    out[i] = (i / 2 < static_cast<size_t>(rc)) ? ov[i] : Match::npos;
    if (out[i] == PCRE2_UNSET) out[i] = Match::npos;
  }
  return m;
}

std::optional<Match> Regex::search(std::u32string_view subject, size_t from) const {
  // A start equal to the size is allowed, since an empty match can sit at the end.
  if (from > subject.size()) return std::nullopt;
  return run(subject, from, 0);
}

std::optional<Match> Regex::match_at(std::u32string_view subject, size_t at) const {
  if (at > subject.size()) return std::nullopt;
  return run(subject, at, PCRE2_ANCHORED);
}

bool Regex::full_match(std::u32string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
}

// Walks the subject from match to match. Pattern `a*` on "ba" gives an empty match at 0, finds
// nothing longer there, steps to 1, matches 1-2, then gives an empty match at 2 and stops.
void Regex::for_each(std::u32string_view subject,
                     const std::function<bool(const Match&)>& fn) const {
  size_t pos = 0;
  uint32_t check = 0;  // the subject is validated on the first call only
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<Match> m;
    if (after_empty) {
      // Try a non-empty match at the same place before stepping over one character.
      m = run(subject, pos, check | PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= subject.size()) break;
        ++pos;
        after_empty = false;
        continue;
      }
    } else {
      m = run(subject, pos, check);
      if (!m) break;
    }
    // Later calls skip validation, so the callback must not change the text behind the subject.
    check = PCRE2_NO_UTF_CHECK;
    if (!fn(*m)) return;
    after_empty = m->end() == m->start();
    pos = m->end();
  }
}

void Regex::for_each_at(std::u32string_view subject, const std::vector<uint32_t>& starts,
                        const std::function<bool(const Match&)>& fn) const {
#ifndef NDEBUG
  // The full search is the reference (and validates the subject).
  std::vector<std::pair<size_t, size_t>> expected;
  for_each(subject, [&](const Match& m) {
    expected.emplace_back(m.start(), m.end());
    return true;
  });
  size_t seen = 0;
  auto differs = [&](const Match* m) {
    throw std::logic_error("for_each_at differs from for_each at match " + std::to_string(seen) +
                           (m ? " starting at " + std::to_string(m->start()) : std::string()));
  };
#endif
  size_t pos = 0;
  bool after_match = false;
  // This iterator only moves forward, which is why the starts must ascend.
  auto it = starts.begin();
  while (true) {
    // The next candidate: the end of the previous match, then the listed positions.
    while (it != starts.end() && *it < pos)
      ++it;
    size_t at = 0;
    // The end of the previous match is tried only if it is not listed itself, so no place is tried
    // twice. With starts 0 and 5 and a match 0-3, the tries are at 0, 3 and 5.
    if (after_match && pos <= subject.size() && (it == starts.end() || *it != pos)) {
      at = pos;
    } else if (it != starts.end() && *it <= subject.size()) {
      at = *it++;
    } else {
      break;
    }
    after_match = false;
    std::optional<Match> m = run(subject, at, PCRE2_NO_UTF_CHECK | PCRE2_ANCHORED);
    if (!m) {
      pos = at + 1;
      continue;
    }
#ifndef NDEBUG
    // Compared before the callback runs, so a deviating match is never handed out.
    if (seen >= expected.size() || expected[seen] != std::pair(m->start(), m->end())) differs(&*m);
    ++seen;
#endif
    if (!fn(*m)) return;
    // An empty match moves on by one, otherwise the loop would stay in place.
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
    after_match = true;
  }
#ifndef NDEBUG
  // Catches matches that for_each found and this walk missed; a callback that stops early returns
  // before this test.
  if (seen != expected.size()) differs(nullptr);
#endif
}

// Each Match keeps a view of the subject and a pointer to this Regex, so both must outlive the
// list.
std::vector<Match> Regex::find_all(std::u32string_view subject) const {
  std::vector<Match> out;
  for_each(subject, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::u32string Regex::replace(std::u32string_view subject,
                              const std::function<std::u32string(const Match&)>& fn,
                              size_t count) const {
  std::u32string out;
  out.reserve(subject.size());
  size_t last = 0;
  size_t done = 0;
  for_each(subject, [&](const Match& m) {
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    // With count 1, done becomes 1 after the first replacement and the walk stops; the rest is
    // then copied unchanged.
    return count == 0 || ++done < count;
  });
  out.append(subject.substr(last));
  return out;
}

std::u32string Regex::replace(std::u32string_view subject, std::u32string_view literal,
                              size_t count) const {
  // The literal is inserted as it stands; group references in it are not expanded.
  return replace(
      subject, [&](const Match&) { return std::u32string(literal); }, count);
}

}  // namespace anonymizer
