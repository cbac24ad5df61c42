#include "anonymizer/core/formats/byte_leaks.hpp"

#include <optional>
#include <set>
#include <utility>

#include "anonymizer/core/base/multi_search.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xls/biff.hpp"
#include "anonymizer/core/package/compound.hpp"
#include "anonymizer/core/package/xmltext.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
const std::string kSharedStrings = "строка общих строк книги";
const std::string kProperties = "свойства документа";

MultiSearch searcher(const std::vector<std::u32string>& values) {
  MultiSearch search;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string utf8 = u32_to_utf8(values[i]);
    search.add(utf8, i);
    const std::string escaped = u32_to_utf8(xml_escape(values[i]));
    if (escaped != utf8) search.add(escaped, i);
    for (std::string_view encoding : {"utf-16-le", "cp1251"}) {
      try {
        Bytes encoded = encode_text(values[i], encoding);
        if (encoding == "utf-16-le") encoded.erase(0, 2);  // a value inside a text has no mark
        if (encoded != utf8) search.add(encoded, i);
      } catch (const std::exception&) {
        // Not every value can be written in Windows-1251; those bytes cannot hold it either.
      }
    }
  }
  return search;
}

// Whether `at` lies inside a deleted-text element of a Word part.
bool in_deleted_text(std::string_view part, size_t at) {
  const size_t last = part.rfind("delText", at);
  return last != std::string_view::npos && last > 0 && part[last - 1] != '/';
}

std::string zip_place(const std::string& name, std::string_view content, size_t at) {
  if (name == "xl/sharedStrings.xml") return kSharedStrings;
  if (name.starts_with("docProps/")) return kProperties;
  if (name.starts_with("word/") && in_deleted_text(content, at)) return "удалённый текст правки";
  return "часть " + name;
}

// The ranges of a workbook stream its shared string table takes, CONTINUE records included.
std::vector<std::pair<size_t, size_t>> string_table_ranges(std::string_view stream) {
  std::vector<std::pair<size_t, size_t>> out;
  try {
    bool in_table = false;
    for (const biff::Record& r : biff::records_of(stream)) {
      const size_t end = size_t{r.pos} + 4 + r.data.size();
      if (r.type == 0x00FC) {
        out.push_back({r.pos, end});
        in_table = true;
      } else if (in_table && r.type == 0x003C) {
        out.back().second = end;
      } else {
        in_table = false;
      }
    }
  } catch (const std::exception&) {
    // A stream that is no record stream has no table; its hits are named by the stream.
  }
  return out;
}

class Places {
 public:
  explicit Places(std::vector<ByteLeak>& out) : out_(out) {}
  void add(size_t value, std::string place) {
    if (seen_.emplace(value, place).second) out_.push_back({value, std::move(place)});
  }

 private:
  std::vector<ByteLeak>& out_;
  std::set<std::pair<size_t, std::string>> seen_;
};

void search_zip(std::string_view copy, const MultiSearch& search, Places& places,
                const ReadDone& done) {
  for (const ZipEntry& entry : read_zip_entries(copy)) {
    // A document part names its place by where in the text a hit is.
    if (entry.name.starts_with("word/") && entry.name.ends_with(".xml")) {
      const Bytes content = member_content(entry, copy);
      search.find(content, [&](size_t at, size_t value) {
        places.add(value, zip_place(entry.name, content, at));
      });
      if (done) done(entry.local_slice);
      continue;
    }
    // Other members (pictures, embedded files, sheets) are looked through piece by piece, each
    // with the end of the one before, so that a value across two pieces is found too; a hit
    // found twice names one place.
    const std::string place = zip_place(entry.name, {}, 0);
    const size_t overlap = search.longest() - 1;
    Bytes window;
    member_pieces(
        entry, copy,
        [&](std::string_view piece) {
          window.append(piece);
          search.find(window, [&](size_t, size_t value) { places.add(value, place); });
          window.erase(0, window.size() > overlap ? window.size() - overlap : 0);
        },
        done);
  }
}

void search_compound(std::string_view copy, const MultiSearch& search, Places& places) {
  const CompoundFile file = read_compound(copy);
  for (const CompoundEntry& entry : file.entries) {
    if (entry.type != CompoundType::stream) continue;
    const std::string name = entry_display_name(entry.name);
    const bool workbook = name == "Workbook" || name == "Book";
    const bool properties = name.ends_with("SummaryInformation");
    std::optional<std::vector<std::pair<size_t, size_t>>> table;
    search.find(entry.data, [&](size_t at, size_t value) {
      if (properties) return places.add(value, kProperties);
      if (!workbook) return places.add(value, "поток " + name);
      if (!table) table = string_table_ranges(entry.data);
      for (const auto& [from, to] : *table) {
        if (at >= from && at < to) return places.add(value, kSharedStrings);
      }
      places.add(value, "поток книги");
    });
  }
}

}  // namespace

std::vector<ByteLeak> byte_leaks(std::string_view copy, const std::vector<std::u32string>& values,
                                 const ReadDone& done) {
  std::vector<ByteLeak> out;
  const MultiSearch search = searcher(values);
  if (search.empty()) return out;
  Places places(out);
  if (copy.starts_with(kZipMagic)) {
    search_zip(copy, search, places, done);
  } else if (copy.starts_with(kCompoundMagic)) {
    search_compound(copy, search, places);
  } else {
    search.find(copy,
                [&](size_t, size_t value) { places.add(value, std::string(kFileTextPlace)); });
  }
  return out;
}

}  // namespace anonymizer
