#include "anonymizer/core/package/compound.hpp"

#include <algorithm>
#include <cstring>

#include "anonymizer/core/package/little_endian.hpp"

namespace anonymizer {
namespace {

constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr size_t kHeaderDifat = 109;
constexpr size_t kEntrySize = 128;
constexpr size_t kMiniCutoff = 4096;
constexpr size_t kMiniSector = 64;

// Every read below is checked against the file's or sector's size first.
constexpr auto u16 = le::get16;
constexpr auto u32 = le::get32;
constexpr auto put16 = le::set16;
constexpr auto put32 = le::set32;

// Sectors of the file with the allocation table that chains them.
class SectorReader {
 public:
  SectorReader(std::string_view bytes, size_t sector_size)
      : bytes_(bytes),
        size_(sector_size),
        count_(bytes.size() > sector_size
                   ? (bytes.size() - sector_size + sector_size - 1) / sector_size
                   : 0) {}

  size_t sector_size() const { return size_; }
  size_t count() const { return count_; }

  // The sector's bytes; the last sector of a file may be cut short and reads as zeros after.
  std::string sector(uint32_t id) const {
    if (id >= count_) throw CompoundError("sector outside the file");
    const size_t at = (static_cast<size_t>(id) + 1) * size_;
    std::string out(bytes_.substr(at, size_));
    out.resize(size_, '\0');
    return out;
  }

  void set_fat(std::vector<uint32_t> fat) { fat_ = std::move(fat); }

  // The sectors of a chain in order. A chain longer than the table or reaching outside it is
  // damaged (a loop would otherwise never end).
  std::vector<uint32_t> chain(uint32_t first) const {
    std::vector<uint32_t> out;
    for (uint32_t id = first; id != kEnd;) {
      if (id >= fat_.size() || id >= count_ || out.size() > fat_.size()) {
        throw CompoundError("broken sector chain");
      }
      out.push_back(id);
      id = fat_[id];
    }
    return out;
  }

  std::string read_chain(uint32_t first, std::optional<size_t> size) const {
    std::string out;
    for (uint32_t id : chain(first)) {
      if (size && out.size() >= *size) break;
      out += sector(id);
    }
    if (size) {
      if (out.size() < *size) throw CompoundError("stream shorter than its size");
      out.resize(*size);
    }
    return out;
  }

 private:
  std::string_view bytes_;
  size_t size_;
  size_t count_;
  std::vector<uint32_t> fat_;
};

std::vector<uint32_t> read_table(const std::string& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = u32(bytes, i * 4);
  return out;
}

}  // namespace

std::optional<size_t> CompoundFile::top_level(std::u16string_view name) const {
  if (entries.empty()) return std::nullopt;
  const auto folded = [](std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
  };
  const std::u16string wanted = folded(name);
  // The children of a storage form a tree through their left and right links.
  std::vector<uint32_t> pending{entries[0].child};
  size_t visited = 0;
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id >= entries.size() || ++visited > entries.size()) continue;
    const CompoundEntry& e = entries[id];
    if (folded(e.name) == wanted) return id;
    pending.push_back(e.left);
    pending.push_back(e.right);
  }
  return std::nullopt;
}

CompoundFile read_compound(std::string_view bytes) {
  if (bytes.size() < 512 || !bytes.starts_with(kCompoundMagic)) {
    throw CompoundError("not a compound file");
  }
  const uint16_t major = u16(bytes, 0x1A);
  const uint16_t shift = u16(bytes, 0x1E);
  if (u16(bytes, 0x1C) != 0xFFFE || !((major == 3 && shift == 9) || (major == 4 && shift == 12)) ||
      u16(bytes, 0x20) != 6) {
    throw CompoundError("unsupported compound header");
  }
  SectorReader sectors(bytes, size_t{1} << shift);
  const size_t per_sector = sectors.sector_size() / 4;

  // The allocation table's own sectors: 109 in the header, the rest in DIFAT sectors.
  const uint32_t fat_count = u32(bytes, 0x2C);
  if (fat_count > sectors.count()) throw CompoundError("allocation table larger than the file");
  std::vector<uint32_t> fat_sectors;
  for (size_t i = 0; i < kHeaderDifat && fat_sectors.size() < fat_count; ++i)
    fat_sectors.push_back(u32(bytes, 0x4C + i * 4));
  uint32_t difat = u32(bytes, 0x44);
  for (size_t guard = 0; fat_sectors.size() < fat_count; ++guard) {
    if (difat > kMaxRegular || guard > sectors.count()) throw CompoundError("broken DIFAT chain");
    const std::string s = sectors.sector(difat);
    for (size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i)
      fat_sectors.push_back(u32(s, i * 4));
    difat = u32(s, (per_sector - 1) * 4);
  }
  std::string fat_bytes;
  for (uint32_t id : fat_sectors) {
    if (id > kMaxRegular) throw CompoundError("allocation table sector missing");
    fat_bytes += sectors.sector(id);
  }
  sectors.set_fat(read_table(fat_bytes));

  const std::string directory = sectors.read_chain(u32(bytes, 0x30), std::nullopt);
  CompoundFile file;
  for (size_t at = 0; at + kEntrySize <= directory.size(); at += kEntrySize) {
    CompoundEntry e;
    e.raw = directory.substr(at, kEntrySize);
    const size_t name_bytes = std::min<size_t>(u16(e.raw, 0x40), 64);
    for (size_t i = 0; i + 1 < name_bytes; i += 2) {
      const char16_t c = u16(e.raw, i);
      if (c == 0) break;
      e.name += c;
    }
    const uint8_t type = static_cast<uint8_t>(e.raw[0x42]);
    e.type = type == 1 || type == 2 || type == 5 ? static_cast<CompoundType>(type)
                                                 : CompoundType::unused;
    e.left = u32(e.raw, 0x44);
    e.right = u32(e.raw, 0x48);
    e.child = u32(e.raw, 0x4C);
    file.entries.push_back(std::move(e));
  }
  if (file.entries.empty() || file.entries[0].type != CompoundType::root) {
    throw CompoundError("no root entry");
  }

  const auto size_of = [&](const CompoundEntry& e) -> size_t {
    // Version 3 files may hold anything in the size's high half.
    return major == 3 ? u32(e.raw, 0x78)
                      : static_cast<size_t>(u32(e.raw, 0x78)) |
                            static_cast<size_t>(u32(e.raw, 0x7C)) << 32;
  };
  const CompoundEntry& root = file.entries[0];
  const size_t mini_size = size_of(root);
  if (mini_size > bytes.size()) throw CompoundError("mini stream larger than the file");
  const std::string mini_stream =
      mini_size ? sectors.read_chain(u32(root.raw, 0x74), mini_size) : std::string();
  const uint32_t mini_fat_first = u32(bytes, 0x3C);
  const std::vector<uint32_t> mini_fat =
      mini_fat_first == kEnd || mini_fat_first == kFree
          ? std::vector<uint32_t>()
          : read_table(sectors.read_chain(mini_fat_first, std::nullopt));

  for (CompoundEntry& e : file.entries) {
    if (e.type != CompoundType::stream) continue;
    const size_t size = size_of(e);
    const uint32_t first = u32(e.raw, 0x74);
    if (size == 0) continue;
    if (size > bytes.size()) throw CompoundError("stream larger than the file");
    if (size >= kMiniCutoff) {
      e.data = sectors.read_chain(first, size);
      continue;
    }
    for (uint32_t id = first; id != kEnd && e.data.size() < size;) {
      if (id >= mini_fat.size() ||
          (static_cast<size_t>(id) + 1) * kMiniSector > mini_stream.size() ||
          e.data.size() > mini_stream.size()) {
        throw CompoundError("broken mini stream chain");
      }
      e.data.append(mini_stream, static_cast<size_t>(id) * kMiniSector, kMiniSector);
      id = mini_fat[id];
    }
    if (e.data.size() < size) throw CompoundError("stream shorter than its size");
    e.data.resize(size);
  }
  return file;
}

namespace {

// Sectors being laid out: contents and the allocation table that chains them.
struct Layout {
  std::vector<std::string> sectors;
  std::vector<uint32_t> fat;

  // Appends `data` as a chain of whole sectors; returns its first sector (kEnd when empty).
  uint32_t add_chain(std::string_view data, size_t sector_size) {
    if (data.empty()) return kEnd;
    const uint32_t first = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += sector_size) {
      std::string s(data.substr(at, sector_size));
      s.resize(sector_size, '\0');
      sectors.push_back(std::move(s));
      fat.push_back(static_cast<uint32_t>(sectors.size()));
    }
    fat.back() = kEnd;
    return first;
  }
};

}  // namespace

Bytes write_compound(const CompoundFile& file) {
  constexpr size_t kSector = 512;
  constexpr size_t kPerSector = kSector / 4;
  Layout layout;

  // Small streams share the mini stream, chained by the mini allocation table.
  std::string mini_stream;
  std::vector<uint32_t> mini_fat;
  std::vector<uint32_t> starts(file.entries.size(), kEnd);
  for (size_t i = 0; i < file.entries.size(); ++i) {
    const CompoundEntry& e = file.entries[i];
    if (e.type != CompoundType::stream || e.data.empty() || e.data.size() >= kMiniCutoff) continue;
    starts[i] = static_cast<uint32_t>(mini_fat.size());
    for (size_t at = 0; at < e.data.size(); at += kMiniSector) {
      std::string piece = e.data.substr(at, kMiniSector);
      piece.resize(kMiniSector, '\0');
      mini_stream += piece;
      mini_fat.push_back(static_cast<uint32_t>(mini_fat.size() + 1));
    }
    mini_fat.back() = kEnd;
  }
  const uint32_t mini_start = layout.add_chain(mini_stream, kSector);
  for (size_t i = 0; i < file.entries.size(); ++i) {
    const CompoundEntry& e = file.entries[i];
    if (e.type == CompoundType::stream && e.data.size() >= kMiniCutoff) {
      starts[i] = layout.add_chain(e.data, kSector);
    }
  }
  std::string mini_fat_bytes(mini_fat.size() * 4, '\0');
  for (size_t i = 0; i < mini_fat.size(); ++i)
    put32(mini_fat_bytes, i * 4, mini_fat[i]);
  const uint32_t mini_fat_start = layout.add_chain(mini_fat_bytes, kSector);
  const size_t mini_fat_sectors = (mini_fat_bytes.size() + kSector - 1) / kSector;

  // The directory as read, with each entry's new start and size; padded to whole sectors
  // with unused entries.
  std::string directory;
  for (size_t i = 0; i < file.entries.size(); ++i) {
    const CompoundEntry& e = file.entries[i];
    std::string raw = e.raw;
    raw.resize(kEntrySize, '\0');
    uint32_t start = 0;
    uint32_t size = 0;
    if (e.type == CompoundType::root) {
      start = mini_start;
      size = static_cast<uint32_t>(mini_stream.size());
    } else if (e.type == CompoundType::stream) {
      start = starts[i];
      size = static_cast<uint32_t>(e.data.size());
    }
    put32(raw, 0x74, start);
    put32(raw, 0x78, size);
    put32(raw, 0x7C, 0);
    directory += raw;
  }
  while (directory.size() % kSector != 0) {
    std::string unused(kEntrySize, '\0');
    put32(unused, 0x44, kFree);
    put32(unused, 0x48, kFree);
    put32(unused, 0x4C, kFree);
    directory += unused;
  }
  const uint32_t directory_start = layout.add_chain(directory, kSector);

  // The allocation table covers every sector, its own and the DIFAT's included.
  const size_t data_sectors = layout.sectors.size();
  size_t fat_sectors = 0;
  size_t difat_sectors = 0;
  for (;;) {
    const size_t total = data_sectors + fat_sectors + difat_sectors;
    const size_t need_fat = (total + kPerSector - 1) / kPerSector;
    const size_t need_difat =
        need_fat > kHeaderDifat ? (need_fat - kHeaderDifat + kPerSector - 2) / (kPerSector - 1) : 0;
    if (need_fat == fat_sectors && need_difat == difat_sectors) break;
    fat_sectors = need_fat;
    difat_sectors = need_difat;
  }
  if (data_sectors + fat_sectors + difat_sectors >= kMaxRegular) {
    throw CompoundError("file too large for a compound file");
  }
  std::vector<uint32_t> fat = layout.fat;
  const uint32_t fat_first = static_cast<uint32_t>(fat.size());
  fat.insert(fat.end(), fat_sectors, kFatSector);
  const uint32_t difat_first = static_cast<uint32_t>(fat.size());
  fat.insert(fat.end(), difat_sectors, kDifatSector);
  fat.resize(fat_sectors * kPerSector, kFree);

  std::string header(512, '\0');
  header.replace(0, 8, kCompoundMagic);
  put16(header, 0x18, 0x003E);
  put16(header, 0x1A, 3);
  put16(header, 0x1C, 0xFFFE);
  put16(header, 0x1E, 9);
  put16(header, 0x20, 6);
  put32(header, 0x2C, static_cast<uint32_t>(fat_sectors));
  put32(header, 0x30, directory_start);
  put32(header, 0x38, kMiniCutoff);
  put32(header, 0x3C, mini_fat_start);
  put32(header, 0x40, static_cast<uint32_t>(mini_fat_sectors));
  put32(header, 0x44, difat_sectors ? difat_first : kEnd);
  put32(header, 0x48, static_cast<uint32_t>(difat_sectors));
  for (size_t i = 0; i < kHeaderDifat; ++i)
    put32(header, 0x4C + i * 4, i < fat_sectors ? fat_first + static_cast<uint32_t>(i) : kFree);

  Bytes out = header;
  out.reserve(512 + (data_sectors + fat_sectors + difat_sectors) * kSector);
  for (const std::string& s : layout.sectors)
    out += s;
  std::string table(fat.size() * 4, '\0');
  for (size_t i = 0; i < fat.size(); ++i)
    put32(table, i * 4, fat[i]);
  out += table;
  // Each DIFAT sector lists 127 more table sectors and links to the next.
  size_t listed = kHeaderDifat;
  for (size_t d = 0; d < difat_sectors; ++d) {
    std::string s(kSector, '\0');
    for (size_t i = 0; i + 1 < kPerSector; ++i, ++listed)
      put32(s, i * 4, listed < fat_sectors ? fat_first + static_cast<uint32_t>(listed) : kFree);
    put32(s, (kPerSector - 1) * 4,
          d + 1 < difat_sectors ? difat_first + static_cast<uint32_t>(d + 1) : kEnd);
    out += s;
  }
  return out;
}

std::string entry_display_name(std::u16string_view name) {
  std::u32string text = utf16_to_u32(name);
  std::erase_if(text, [](char32_t ch) { return ch < 0x20; });
  return u32_to_utf8(text);
}

}  // namespace anonymizer
