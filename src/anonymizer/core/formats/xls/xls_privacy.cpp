/*
 * Takes private metadata out of an XLS compound file, puts it back, and warns of content outside
 * the cells. sanitize_xls_metadata cleans the two property sets and blanks the user name record,
 * keeping the bytes before and after in records. restore_xls_metadata takes those records and puts
 * an original back only where the cleaned bytes are still in place. xls_metadata_cleaning wraps
 * the cleaning for the table of formats, while xls_warnings walks the workbook records and the
 * top-level entries without changing anything.
 */
#include "anonymizer/core/formats/xls/xls_privacy.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/xls/biff.hpp"
#include "anonymizer/core/package/compound.hpp"
#include "anonymizer/core/package/little_endian.hpp"

namespace anonymizer {
namespace {

// ---- property sets ----

constexpr std::u16string_view kSummary = u"\x05SummaryInformation";
// The literal is split because D is a hex digit: in one piece, "\x05D" would be read as the single
// character 0x5D.
constexpr std::u16string_view kDocumentSummary =
    u"\x05"
    u"DocumentSummaryInformation";
constexpr std::u16string_view kPropertySets[] = {kSummary, kDocumentSummary};
// The format id holds zero bytes: its length is given.
constexpr std::string_view kDocumentSummaryId{
    "\x02\xD5\xCD\xD5\x9C\x2E\x1B\x10\x93\x97\x08\x00\x2B\x2C\xF9\xAE", 16};

constexpr uint32_t kCodePage = 1;
// These three ids have this meaning only in the document summary section; in the summary, id 2 is
// the title. That is why kept looks at the section id first.
constexpr uint32_t kCategory = 2;
constexpr uint32_t kManager = 14;
constexpr uint32_t kCompany = 15;

AnonymizerError unreadable_properties() {
  return AnonymizerError("Не удалось прочитать служебные метаданные документа",
                         errc::kPackageMetadata);
}

// For offsets taken from the stream itself; the property set code reads without it only where an
// earlier check has covered the range.
uint32_t get32_checked(std::string_view b, size_t at) {
  if (at + 4 > b.size()) throw unreadable_properties();
  return le::get32(b, at);
}

// One section of a property set: its properties as (id, value bytes as stored).
struct Section {
  std::string id;  // the 16-byte format id
  // The values are views into the stream, which must stay unchanged until write_section has copied
  // them.
  std::vector<std::pair<uint32_t, std::string_view>> properties;
};

Section read_section(std::string_view stream, std::string_view id, uint32_t offset) {
  const uint32_t size = get32_checked(stream, offset);
  const uint32_t count = get32_checked(stream, offset + 4);
  // The size includes the 8 bytes of size and count. The count is checked by division, so a huge
  // one cannot overflow: a size of 48 has room for 5 entries. The offset is widened for the same
  // reason.
  if (size < 8 || size_t{offset} + size > stream.size() || count > (size - 8) / 8) {
    throw unreadable_properties();
  }
  const std::string_view body = stream.substr(offset, size);
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (id, offset in the section)
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = le::get32(body, 12 + i * 8);
    // A value may not start inside the table of entries: with two properties, any offset below 24
    // is refused. One equal to the size is allowed and gives an empty value.
    if (at < 8 + count * 8 || at > size) throw unreadable_properties();
    entries.push_back({le::get32(body, 8 + i * 8), at});
  }
  // A value runs to the next value that starts after it, or to the end of the section.
  std::vector<uint32_t> starts;
  for (const auto& [pid, at] : entries)
    starts.push_back(at);
  std::sort(starts.begin(), starts.end());
  Section section{std::string(id), {}};
  for (const auto& [pid, at] : entries) {
    // upper_bound passes over equal offsets, so properties that share a value each get all of it.
    // With starts 24, 24, 40 and size 60, the first two run from 24 to 40 and the last from 40 to
    // 60.
    const auto next = std::upper_bound(starts.begin(), starts.end(), at);
    const uint32_t end = next == starts.end() ? size : *next;
    section.properties.push_back({pid, body.substr(at, end - at)});
  }
  return section;
}

// Lays the section out anew, with offsets counted from its start. Two values of 5 and 4 bytes give
// a table end of 24, offsets 24 and 32 after padding, and a size of 36.
std::string write_section(const Section& section) {
  std::string head;
  std::string values;
  const uint32_t table = 8 + static_cast<uint32_t>(section.properties.size()) * 8;
  for (const auto& [pid, value] : section.properties) {
    le::add32(head, pid);
    le::add32(head, table + static_cast<uint32_t>(values.size()));
    values.append(value);
    // Padding keeps the next value on a 4-byte boundary; the outer remainder turns a padding of 4
    // into 0 when the length already fits.
    values.append((4 - values.size() % 4) % 4, '\0');
  }
  std::string out;
  le::add32(out, table + static_cast<uint32_t>(values.size()));
  le::add32(out, static_cast<uint32_t>(section.properties.size()));
  return out + head + values;
}

// What a property set keeps: of the summary only its code page, of the document summary all
// but category, manager and company, of any further section (user-defined properties) nothing.
bool kept(const Section& section, bool first, uint32_t pid) {
  if (pid >= 0x80000000u) return true;  // locale and behaviour of the set itself
  if (!first) return false;
  if (section.id == kDocumentSummaryId) {
    return pid != kCategory && pid != kManager && pid != kCompany;
  }
  return pid == kCodePage;
}

// The property set without its private properties; nothing when it had none.
std::optional<Bytes> cleaned_properties(std::string_view stream) {
  // The fixed header is 28 bytes with the byte order mark first and the section count at 24.
  if (stream.size() < 28 || le::get16(stream, 0) != 0xFFFE) throw unreadable_properties();
  const uint32_t count = le::get32(stream, 24);
  // Each list entry takes 20 bytes, a 16-byte id and a 4-byte offset, so a stream of 68 bytes can
  // list at most 2 sections.
  if (count == 0 || count > (stream.size() - 28) / 20) throw unreadable_properties();
  std::vector<Section> sections;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 28 + i * 20;
    sections.push_back(read_section(stream, stream.substr(at, 16), get32_checked(stream, at + 16)));
  }
  // Only the first section is written back, so having more than one is a change in itself.
  bool changed = sections.size() > 1;
  for (Section& s : sections) {
    const bool first = &s == &sections.front();
    const size_t before = s.properties.size();
    std::erase_if(s.properties, [&](const auto& p) { return !kept(s, first, p.first); });
    changed = changed || s.properties.size() != before;
  }
  // Returning nothing lets the caller leave the stream byte for byte as it was, with no new
  // offsets or padding.
  if (!changed) return std::nullopt;

  const std::string body = write_section(sections.front());
  // The header is kept up to the section count, which becomes 1. The only section then starts at
  // 48, right after the 28-byte header and its one 20-byte list entry.
  std::string out(stream.substr(0, 24));
  le::add32(out, 1);
  out.append(sections.front().id);
  le::add32(out, 28 + 20);
  return out + body;
}

// Reuses the fields of a cell record: sheet holds the name of the stream or record, and both byte
// strings are stored as base64 because they are binary. restore_xls_metadata reads the same fields
// back.
Occurrence record(std::string name, const Bytes& original, const Bytes& cleaned,
                  std::string value_type) {
  Occurrence r;
  r.sheet = std::move(name);
  r.anonymized = base64_encode(cleaned);
  r.token = "package";
  r.original_raw = base64_encode(original);
  r.value_type = std::move(value_type);
  return r;
}

// ---- WRITEACCESS ----

constexpr uint16_t kWriteAccess = 0x005C;
constexpr std::string_view kWriteAccessName = "WRITEACCESS";

// Where the first WRITEACCESS record's body lies in the workbook stream.
std::optional<std::pair<size_t, size_t>> write_access(std::string_view stream) {
  for (const biff::Record& r : biff::records_of(stream)) {
    if (r.type == 0x000A) break;  // end of the globals
    // The body starts after the 4 bytes of type and length, so a record at 20 has its body at 24.
    // The pair is offset and length.
    if (r.type == kWriteAccess) return std::pair{size_t{r.pos} + 4, r.data.size()};
  }
  return std::nullopt;
}

// The user name emptied; the record keeps its length, so no stream position moves.
Bytes blank_user(std::string_view data) {
  // Three zero bytes, the character count and the flags, make an empty string, and spaces fill the
  // rest. The minimum below covers a body shorter than three bytes.
  Bytes out(data.size(), ' ');
  for (size_t i = 0; i < std::min<size_t>(3, out.size()); ++i)
    out[i] = '\0';
  return out;
}

// Does not look for formulas, so metadata can be cleaned and restored in workbooks that load_xls
// refuses.
biff::Book read_workbook(std::string_view bytes) {
  try {
    return biff::read_book(bytes);
  } catch (const std::exception&) {
    throw AnonymizerError("Не удалось прочитать XLS. Возможно, файл повреждён или защищён паролем.",
                          errc::kXlsRead);
  }
}

// ---- warnings ----

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kHeader = 0x0014;
constexpr uint16_t kFooter = 0x0015;
constexpr uint16_t kName = 0x0018;
constexpr uint16_t kNote = 0x001C;
constexpr uint16_t kObj = 0x005D;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kDrawingGroup = 0x00EB;
constexpr uint16_t kSupBook = 0x01AE;
constexpr uint16_t kTxo = 0x01B6;
constexpr uint16_t kHyperlink = 0x01B8;
constexpr uint16_t kHeaderFooter = 0x089C;

// The place named in warnings that concern the workbook as a whole and not one sheet.
const std::string kGlobals = "Книга";

// The message an object of this type is named with; empty for shapes without content.
std::string_view object_message(uint16_t type) {
  switch (type) {
    case 0x05:
      return warning_text::kChart;
    case 0x08:
      return warning_text::kImage;
    case 0x19:
      return warning_text::kSheetNotes;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x14:
      return warning_text::kAttachment;
    // Also takes 0xFFFF, which record_warnings uses for an object whose type could not be read.
    default:
      return {};
  }
}

// Whether the drawing group stores pictures (a blip store container among its children).
bool stores_pictures(std::string_view group) {
  if (group.size() < 8) return false;
  // Starts after the header of the group itself.
  size_t at = 8;
  while (at + 8 <= group.size()) {
    const uint16_t type = le::get16(group, at + 2);
    const uint32_t length = le::get32(group, at + 4);
    if (type == 0xF001 && length > 0) return true;
    // Each step moves on by at least the 8-byte header, so the walk ends even on zero lengths. A
    // child at 8 with 16 bytes of content is followed by one at 32.
    at += 8 + size_t{length};
  }
  return false;
}

// Goes over the records twice: first through the globals, to learn which sheet starts at which
// position, then through the whole stream, to report each find under the sheet it lies in.
void record_warnings(std::string_view stream, PackageWarnings& warnings) {
  const std::vector<biff::Record> records = biff::records_of(stream);
  std::map<uint32_t, std::string> sheet_at;  // BOF position → sheet name
  for (const biff::Record& r : records) {
    if (r.type == kEof) break;
    if (r.type == kBoundSheet && r.data.size() >= 8) {
      const size_t count = static_cast<unsigned char>(r.data[6]);
      const bool wide = (static_cast<unsigned char>(r.data[7]) & 1) != 0;
      std::u32string name;
      // Characters start at byte 8 and take one or two bytes each. The loop also stops at the end
      // of the record, so a count larger than the data gives a shortened name.
      for (size_t i = 0; i < count && 8 + (i + 1) * (wide ? 2 : 1) <= r.data.size(); ++i) {
        name += wide ? char32_t{le::get16(r.data, 8 + i * 2)}
                     : char32_t{static_cast<unsigned char>(r.data[8 + i])};
      }
      sheet_at[le::get32(r.data, 0)] = u32_to_utf8(name);
    }
  }
  std::string place = kGlobals;
  int depth = 0;
  std::string group;
  bool in_group = false;
  uint16_t last_object = 0xFFFF;
  for (const biff::Record& r : records) {
    const std::string_view d = r.data;
    // Only an outermost BOF changes the place. A nested one, such as a chart inside a sheet, just
    // raises the depth, so its finds are reported under that sheet.
    if (r.type == kBof && depth++ == 0) {
      const auto it = sheet_at.find(r.pos);
      // An unlisted position keeps the current place, except 0, where the globals begin.
      place = it == sheet_at.end() ? (r.pos == 0 ? kGlobals : place) : it->second;
    }
    if (r.type == kEof) --depth;
    // The drawing group may go on in further records of its own or in CONTINUE records.
    if (r.type == kDrawingGroup || (in_group && r.type == 0x003C)) {
      // The parts are joined before the search, because the header of a child may be split between
      // two records.
      group.append(d);
      in_group = true;
      continue;
    }
    // The first record of another type closes the group, so it is examined here; the check after
    // the loop serves a stream that ends inside a group.
    if (in_group && stores_pictures(group)) warnings.add(kGlobals, warning_text::kImage);
    in_group = false;
    group.clear();
    switch (r.type) {
      case kHeader:
      case kFooter:
        // A record with a character count of zero is an empty header or footer and gives no
        // warning.
        if (d.size() >= 3 && le::get16(d, 0) > 0) warnings.add(place, warning_text::kSheetNotes);
        break;
      case kHeaderFooter:
        if (d.size() > 38) warnings.add(place, warning_text::kSheetNotes);
        break;
      case kName:
        // The bit 0x0020 marks built-in names such as the print area; only the others are
        // reported.
        if (d.size() >= 2 && (le::get16(d, 0) & 0x0020) == 0) {
          warnings.add(kGlobals, warning_text::kSheetNotes);
        }
        break;
      case kNote:
        warnings.add(place, warning_text::kSheetNotes);
        break;
      case kObj:
        // Remembered for the text record that may follow, which does not tell the type of its
        // object.
        last_object = d.size() >= 6 && le::get16(d, 0) == 0x0015 ? le::get16(d, 4) : 0xFFFF;
        if (!object_message(last_object).empty()) {
          warnings.add(place, object_message(last_object));
        }
        break;
      case kTxo:
        // Text of a note object is skipped because the object itself was already reported as a
        // note.
        if (last_object != 0x19 && d.size() >= 12 && le::get16(d, 10) > 0) {
          warnings.add(place, warning_text::kDrawingText);
        }
        break;
      case kSupBook:
        // The two values mark references to the workbook itself and to add-in functions, which are
        // not links to other files.
        if (d.size() >= 4 && le::get16(d, 2) != 0x0401 && le::get16(d, 2) != 0x3A01) {
          warnings.add(kGlobals, warning_text::kExternalLink);
        }
        break;
      case kHyperlink:
        warnings.add(place, warning_text::kExternalLink);
        break;
      default:
        break;
    }
  }
  if (in_group && stores_pictures(group)) warnings.add(kGlobals, warning_text::kImage);
}

// The entries directly under the root. A directory is outside input: walked without recursion,
// each entry once.
std::vector<size_t> top_level_entries(const CompoundFile& file) {
  std::vector<size_t> out;
  if (file.entries.empty()) return out;
  std::vector<bool> seen(file.entries.size(), false);
  // Entry 0 is the root, and its children form a tree through left and right. Their own children
  // are not visited, so a storage counts as one entry.
  std::vector<uint32_t> pending{file.entries[0].child};
  while (!pending.empty()) {
    const uint32_t at = pending.back();
    pending.pop_back();
    // The range check also stops at the marker for no sibling, and seen stops links that lead in a
    // circle.
    if (at >= file.entries.size() || seen[at]) continue;
    seen[at] = true;
    out.push_back(at);
    pending.push_back(file.entries[at].left);
    pending.push_back(file.entries[at].right);
  }
  return out;
}

}  // namespace

// All changes are made in the parsed file and written once at the end. Each one leaves a record
// with the bytes before and after.
SanitizedPackage sanitize_xls_metadata(std::string_view workbook) {
  biff::Book book = read_workbook(workbook);
  CompoundFile& file = book.file;
  SanitizedPackage result;
  for (std::u16string_view name : kPropertySets) {
    const std::optional<size_t> at = file.top_level(name);
    if (!at || file.entries[*at].type != CompoundType::stream) continue;
    Bytes& data = file.entries[*at].data;
    std::optional<Bytes> cleaned = cleaned_properties(data);
    if (!cleaned) continue;
    // The record has to be made before the next line overwrites the old bytes.
    result.records.push_back(record(entry_display_name(name), data, *cleaned, "ole-properties"));
    data = std::move(*cleaned);
  }
  Bytes& stream = file.entries[book.stream].data;
  if (const auto user = write_access(stream)) {
    const std::string_view original = std::string_view(stream).substr(user->first, user->second);
    const Bytes blank = blank_user(original);
    // A name that is already blank gives no record, so cleaning a cleaned workbook again changes
    // nothing here.
    if (original != blank) {
      result.records.push_back(
          record(std::string(kWriteAccessName), Bytes(original), blank, "xls-record"));
      stream.replace(user->first, user->second, blank);
    }
  }
  // Without records the input is returned as it came instead of being written anew.
  result.package = result.records.empty() ? Bytes(workbook) : write_compound(file);
  return result;
}

// Each record is applied only if its place still holds the cleaned bytes, so a later edit is not
// overwritten. What cannot be put back is listed by name in changed.
RestoredMetadata restore_xls_metadata(std::string_view workbook,
                                      const std::vector<Occurrence>& records) {
  biff::Book book = read_workbook(workbook);
  CompoundFile& file = book.file;
  RestoredMetadata result;
  bool replaced = false;
  for (const Occurrence& r : records) {
    const Bytes cleaned = base64_decode(r.anonymized);
    const Bytes original = base64_decode(r.original_raw);
    if (r.value_type == "xls-record" && r.sheet == kWriteAccessName) {
      Bytes& stream = file.entries[book.stream].data;
      const auto user = write_access(stream);
      // The lengths must be equal because the sheets are found by their position in this stream,
      // and a longer or shorter body would move them.
      if (user && user->second == original.size() &&
          std::string_view(stream).substr(user->first, user->second) == cleaned) {
        stream.replace(user->first, user->second, original);
        replaced = true;
        continue;
      }
    } else if (r.value_type == "ole-properties") {
      std::optional<size_t> at;
      for (std::u16string_view name : kPropertySets) {
        // The record holds the display name, so the stream is found by comparing names in that
        // form. With no match, at stays empty.
        if (entry_display_name(name) == r.sheet) at = file.top_level(name);
      }
      if (at && file.entries[*at].type == CompoundType::stream &&
          file.entries[*at].data == cleaned) {
        file.entries[*at].data = original;
        replaced = true;
        continue;
      }
    }
    // Reached by each record that was not put back: its place is missing or was edited, or its
    // kind is unknown.
    result.changed.push_back(r.sheet);
  }
  result.package = replaced ? write_compound(file) : Bytes(workbook);
  return result;
}

MetadataCleaning xls_metadata_cleaning(std::string_view workbook) {
  SanitizedPackage clean = sanitize_xls_metadata(workbook);
  MetadataCleaning out;
  out.records = std::move(clean.records);
  if (!out.records.empty()) {
    // A compound file is rewritten whole; its streams are held anyway.
    auto bytes = std::make_shared<const Bytes>(std::move(clean.package));
    // Set only when something was cleaned. Copies of the callback share one buffer, which lives as
    // long as any of them.
    out.write = [bytes](const ByteSink& write) { write(*bytes); };
  }
  return out;
}

std::vector<PackageWarning> xls_warnings(std::string_view workbook) {
  const biff::Book book = read_workbook(workbook);
  PackageWarnings warnings;
  record_warnings(book.stream_bytes(), warnings);
  for (size_t at : top_level_entries(book.file)) {
    const CompoundEntry& e = book.file.entries[at];
    // The workbook stream is covered by record_warnings and the property sets by the cleaning. Any
    // other top-level entry, such as a storage with an embedded object, is reported as an
    // attachment.
    if (at == book.stream || e.name == kSummary || e.name == kDocumentSummary ||
        e.name ==
            u"\x01"
            u"CompObj")
      continue;
    warnings.add(entry_display_name(e.name), warning_text::kAttachment);
  }
  return warnings.take();
}

}  // namespace anonymizer
