/*
 * Turns a source's findings into replacements, change rows and aliases, and writes the copy to
 * disk under a temporary suffix. A renderer picks findings with selected_of, converts them with
 * spans_of and notes each change with text_record. It then either hands finished bytes to
 * finish_copy or calls write_partial_copy and after it written_copy, which builds the payload in
 * both cases. Nothing is kept between calls, but the selected findings are pointers into the
 * caller's vector, which must stay alive and unchanged while they are used.
 */
#include "anonymizer/core/copies/copy.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/normalize.hpp"
#include "anonymizer/core/model/tokens.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCopySuffix = "__обезличено";
constexpr const char* kPartial = ".partial";

// A failed write puts the stream in an error state that later pieces cannot clear, so one check at
// the end covers them all. It has to follow close(), which flushes the buffer and can fail itself.
void write_copy(const fs::path& path, const std::function<void(const ByteSink&)>& produce) {
  faults::at(faults::Step::create);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  faults::at(faults::Step::write);
  produce([&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "write copy");
}

// The extension starts at the last dot and keeps it: "a.tar.gz" gives "a.tar" and ".gz". A dot in
// first place does not start an extension, so ".env" stays whole with an empty one.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// "иванов иван иванович" as a name is written: each word with its capital.
std::u32string title_case(std::u32string_view name) {
  std::u32string out(name);
  bool word_start = true;
  for (char32_t& c : out) {
    if (word_start && c >= U'а' && c <= U'я') c = c - U'а' + U'А';
    // A hyphen starts a word as a space does: "анна-мария" becomes "Анна-Мария".
    word_start = c == U' ' || c == U'-';
  }
  return out;
}

}  // namespace

// Neither selection nor file is looked at, so unselected findings and those of other sources count
// too. A finding without a token gives no pair.
std::vector<std::pair<std::string, std::string>> _aliases(const std::vector<Finding>& findings) {
  std::vector<const Finding*> order;
  order.reserve(findings.size());
  for (const Finding& f : findings)
    order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const Finding* a, const Finding* b) { return a->id < b->id; });
  // A person's token stands for every form of the name (cases, initials): its alias is the
  // name as written in its normal form, the nominative, when a mention has it so; a token joined
  // from several forms without such a mention takes its full name's normal form in capitals.
  std::map<std::string, std::u32string> nominative;
  std::map<std::string, std::u32string> joined;
  // This pass has to finish before an alias is chosen, since the mention in normal form may come
  // after the token's first finding.
  for (const Finding* f : order) {
    if (f->entity_type != "PERSON" || f->token.empty()) continue;
    const bool linked = f->group.starts_with(kPersonLinkPrefix);
    const std::u32string name =
        linked ? utf8_to_u32(f->group.view().substr(kPersonLinkPrefix.size())) : f->norm.str();
    if (linked) joined.try_emplace(f->token, title_case(name));
    if (!nominative.contains(f->token) && norm_for("PERSON", f->surface.view()) == name)
      nominative.emplace(f->token, f->surface);
  }
  std::vector<std::pair<std::string, std::string>> aliases;
  std::set<std::string> seen;
  for (const Finding* f : order) {
    // The insertion doubles as the test for a repeat, so a token gets one pair, at the place of
    // its first finding.
    if (f->token.empty() || !seen.insert(f->token).second) continue;
    const auto named = nominative.find(f->token);
    const auto full = joined.find(f->token);
    // A token that no person finding carries is in neither map and falls through to the surface of
    // its first finding.
    const std::u32string& alias = named != nominative.end() ? named->second
                                  : full != joined.end()    ? full->second
                                                            : f->surface.str();
    aliases.emplace_back(f->token, u32_to_utf8(alias));
  }
  return aliases;
}

std::vector<const Finding*> selected_of(const Source& source, const std::vector<Finding>& findings,
                                        std::string_view origin) {
  std::vector<const Finding*> out;
  for (const Finding& f : findings) {
    if (f.file_id == source.file_id && f.selected && f.origin == origin) out.push_back(&f);
  }
  return out;
}

// Offsets count code points, so the token is decoded to UTF-32 like the text it goes into; invalid
// UTF-8 in a token throws Utf8Error.
std::vector<SpanReplacement> spans_of(const std::vector<const Finding*>& findings) {
  std::vector<SpanReplacement> spans;
  spans.reserve(findings.size());
  for (const Finding* f : findings)
    spans.push_back({f->start, f->end, utf8_to_u32(f->token)});
  return spans;
}

Occurrence text_record(const Source& source, const std::string& sheet, const std::string& cell,
                       std::u32string_view before, std::u32string_view after) {
  Occurrence r;
  r.file_name = source.name;
  r.sheet = sheet;
  r.cell = cell;
  r.original = u32_to_utf8(before);
  r.anonymized = u32_to_utf8(after);
  return r;
}

RenderedCopy finish_copy(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder, const std::string& name, Json snapshot,
                         std::vector<Occurrence> records, const Bytes& bytes) {
  fs::path path = write_partial_copy(folder, name, [&](const ByteSink& write) { write(bytes); });
  return written_copy(source, findings, std::move(path), std::move(snapshot), std::move(records));
}

fs::path write_partial_copy(const fs::path& folder, const std::string& name,
                            const std::function<void(const ByteSink&)>& produce) {
  fs::path path = folder / (name + kPartial);
  write_copy(path, produce);
  return path;
}

RenderedCopy written_copy(const Source& source, const std::vector<Finding>& findings, fs::path path,
                          Json snapshot, std::vector<Occurrence> records) {
  RenderedCopy copy;
  copy.payload.name = source.name;
  copy.payload.snapshot = std::move(snapshot);
  copy.payload.records = std::move(records);
  copy.payload.aliases = _aliases(findings);
  copy.path = std::move(path);
  return copy;
}

void check_financial(bool unchanged) {
  if (!unchanged) throw AnonymizerError("Проверка копии не пройдена", errc::kFinancial);
}

const Bytes& package_of(const Source& source) {
  return shared_package_of(source);
}

// Prepared bytes, when the source has them, take the place of the raw ones. The result refers into
// the source and must not outlive it.
const SharedBytes& shared_package_of(const Source& source) {
  return source.prepared_raw ? *source.prepared_raw : source.raw;
}

std::string copy_file_name(const std::string& display_name, const std::string& extension) {
  const std::string tail = kCopySuffix + extension;
  // In UTF-8 the suffix takes 22 bytes, so with ".xlsx" the tail is 27 and the stem gets the limit
  // less 27. The sizes are unsigned: without the comparison a tail longer than the limit would
  // wrap round to a huge room.
  const size_t room = kMaxMadeNameBytes > tail.size() ? kMaxMadeNameBytes - tail.size() : 0;
  return utf8_prefix(split_extension(display_name).first, room) + tail;
}

std::string name_extension(const std::string& display_name) {
  return split_extension(display_name).second;
}

}  // namespace anonymizer
