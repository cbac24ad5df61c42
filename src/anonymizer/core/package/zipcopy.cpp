#include "anonymizer/core/package/zipcopy.hpp"

#include <algorithm>

#include <libdeflate.h>
#include <zlib.h>
#include <memory>

#include <stdexcept>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/little_endian.hpp"

namespace anonymizer {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kMaxField = 0xFFFFFFFFu;

AnonymizerError not_a_package() {
  return AnonymizerError("Файл не является пакетом документа (ZIP)", errc::kXlsxZip);
}

AnonymizerError too_large() {
  return AnonymizerError("Пакет документа этого размера пока не поддерживается", errc::kXlsxZip64);
}

uint16_t u16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) throw not_a_package();
  return le::get16(b, at);
}

uint32_t u32(std::string_view b, size_t at) {
  if (at + 4 > b.size()) throw not_a_package();
  return le::get32(b, at);
}

void put16(Bytes& out, uint32_t v) {
  le::add16(out, static_cast<uint16_t>(v & 0xFFFF));
}

void put32(Bytes& out, uint64_t v) {
  if (v > kMaxField) throw too_large();
  le::add32(out, static_cast<uint32_t>(v));
}

std::string_view slice(std::string_view b, size_t at, size_t len) {
  if (at > b.size() || len > b.size() - at) throw not_a_package();
  return b.substr(at, len);
}

// The fields local and central headers share, from "version needed" to the name length.
void put_common_fields(Bytes& out, const ZipEntry& e) {
  put16(out, e.ver_need);
  put16(out, e.flag);
  put16(out, e.method);
  put16(out, e.time);
  put16(out, e.date);
  put32(out, e.crc);
  put32(out, e.comp_size);
  put32(out, e.uncomp_size);
  put16(out, static_cast<uint32_t>(e.name_bytes.size()));
}

ZipEntry new_entry(const std::string& name) {
  ZipEntry e;
  e.name = name;
  e.name_bytes = name;
  e.flag = 0x0800;
  e.time = 0;
  e.date = 33;  // 1 January 1980
  return e;
}

AnonymizerError parts_error() {
  return AnonymizerError("Не удалось изменить состав документа", errc::kPackageParts);
}

}  // namespace

uint32_t crc32_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t done = 0;
  while (done < data.size()) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(data.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), chunk);
    done += chunk;
  }
  return static_cast<uint32_t>(crc);
}

Bytes deflate_raw(std::string_view data) {
  // libdeflate's level 6 writes smaller members than zlib's level 9, in a tenth of its time.
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  thread_local std::unique_ptr<libdeflate_compressor, Free> compressor(
      libdeflate_alloc_compressor(6));
  if (!compressor) throw std::runtime_error("libdeflate_alloc_compressor failed");
  Bytes out(libdeflate_deflate_compress_bound(compressor.get(), data.size()), '\0');
  const size_t size = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                  out.data(), out.size());
  if (size == 0) throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

std::vector<ZipEntry> read_zip_entries(std::string_view package) {
  const size_t eocd = package.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string_view::npos) throw not_a_package();
  const uint16_t count = u16(package, eocd + 10);
  const uint32_t cd_offset = u32(package, eocd + 16);
  if (count == 0xFFFF || cd_offset == kMaxField) {
    throw too_large();
  }
  std::vector<ZipEntry> entries;
  entries.reserve(count);
  size_t at = cd_offset;
  for (uint16_t i = 0; i < count; ++i) {
    if (u32(package, at) != kCentralSig) throw not_a_package();
    ZipEntry e;
    e.ver_made = u16(package, at + 4);
    e.ver_need = u16(package, at + 6);
    e.flag = u16(package, at + 8);
    e.method = u16(package, at + 10);
    e.time = u16(package, at + 12);
    e.date = u16(package, at + 14);
    e.crc = u32(package, at + 16);
    e.comp_size = u32(package, at + 20);
    e.uncomp_size = u32(package, at + 24);
    const uint16_t name_len = u16(package, at + 28);
    const uint16_t extra_len = u16(package, at + 30);
    const uint16_t comment_len = u16(package, at + 32);
    e.internal_attr = u16(package, at + 36);
    e.external_attr = u32(package, at + 38);
    const uint32_t local = u32(package, at + 42);
    e.name_bytes = Bytes(slice(package, at + 46, name_len));
    e.extra = Bytes(slice(package, at + 46 + name_len, extra_len));
    e.comment = Bytes(slice(package, at + 46 + name_len + extra_len, comment_len));
    at += 46u + name_len + extra_len + comment_len;

    if (local > package.size() || package.size() - local < 30 || u32(package, local) != kLocalSig) {
      throw not_a_package();
    }
    e.data_offset = local + 30u + u16(package, local + 26) + u16(package, local + 28);
    size_t end = e.data_offset + e.comp_size;
    slice(package, e.data_offset, e.comp_size);
    if (e.flag & 8) {
      const bool signed_descriptor = package.substr(end, 4) == std::string_view("PK\x07\x08", 4);
      end += signed_descriptor ? 16 : 12;
    }
    e.local_slice = slice(package, local, end - local);
    e.name = u32_to_utf8(utf8_to_u32(e.name_bytes));
    entries.push_back(std::move(e));
  }
  return entries;
}

Bytes archive_comment(std::string_view package) {
  const size_t eocd = package.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string_view::npos) throw not_a_package();
  return Bytes(slice(package, eocd + 22, u16(package, eocd + 20)));
}

std::map<std::string, Bytes> local_slices(std::string_view package) {
  std::map<std::string, Bytes> out;
  for (const ZipEntry& e : read_zip_entries(package))
    out[e.name] = Bytes(e.local_slice);
  return out;
}

namespace {

// A member of the new package: its entry, and its new content or null to copy the local record
// as it is.
struct Planned {
  ZipEntry entry;
  const Bytes* content;
};

// The members of the new package in order, after checking that every removed and replaced
// member exists and that no addition takes the name of a member that stays.
std::vector<Planned> plan_members(std::vector<ZipEntry> entries,
                                  const std::map<std::string, Bytes>& replacements,
                                  const std::set<std::string>& removed,
                                  const ZipAdditions& additions) {
  std::set<std::string> names;
  for (const ZipEntry& e : entries)
    names.insert(e.name);
  for (const std::string& r : removed) {
    if (!names.contains(r)) throw parts_error();
  }
  for (const auto& [name, content] : additions) {
    if (names.contains(name) && !removed.contains(name)) throw parts_error();
  }
  for (const auto& [name, content] : replacements) {
    if (removed.contains(name)) throw parts_error();
  }
  for (const auto& [name, content] : replacements) {
    if (!names.contains(name)) {
      throw AnonymizerError("Не удалось обновить пакет документа", errc::kXlsxPart);
    }
  }

  std::vector<Planned> plan;
  for (ZipEntry& e : entries) {
    if (removed.contains(e.name)) continue;
    const auto it = replacements.find(e.name);
    plan.push_back({std::move(e), it == replacements.end() ? nullptr : &it->second});
  }
  for (const auto& [name, content] : additions)
    plan.push_back({new_entry(name), &content});
  return plan;
}

// A new local record for changed content: deflated, no extra field, its entry updated to match.
void write_local_record(Bytes& out, ZipEntry& e, const Bytes& content) {
  const Bytes compressed = deflate_raw(content);
  e.method = 8;
  e.flag &= 0x0800;
  e.crc = crc32_of(content);
  if (compressed.size() > kMaxField || content.size() > kMaxField) throw too_large();
  e.comp_size = static_cast<uint32_t>(compressed.size());
  e.uncomp_size = static_cast<uint32_t>(content.size());
  e.extra.clear();
  e.ver_need = 20;
  put32(out, kLocalSig);
  put_common_fields(out, e);
  put16(out, 0);
  out += e.name_bytes;
  out += compressed;
}

void write_central_record(Bytes& out, const ZipEntry& e, size_t local_offset) {
  put32(out, kCentralSig);
  put16(out, e.ver_made);
  put_common_fields(out, e);
  put16(out, static_cast<uint32_t>(e.extra.size()));
  put16(out, static_cast<uint32_t>(e.comment.size()));
  put16(out, 0);
  put16(out, e.internal_attr);
  put32(out, e.external_attr);
  put32(out, local_offset);
  out += e.name_bytes;
  out += e.extra;
  out += e.comment;
}

void write_end_record(Bytes& out, size_t members, size_t cd_start, size_t cd_size) {
  if (members >= 0xFFFF) throw too_large();
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members));
  put16(out, static_cast<uint32_t>(members));
  put32(out, cd_size);
  put32(out, cd_start);
  put16(out, 0);
}

// The package record by record: untouched members go to `write` as they lie in the old one.
void write_plan(std::vector<Planned> plan, const ByteSink& write) {
  size_t written = 0;
  std::vector<size_t> offsets;
  Bytes piece;
  for (Planned& p : plan) {
    offsets.push_back(written);
    if (p.content) {
      piece.clear();
      write_local_record(piece, p.entry, *p.content);
      write(piece);
      written += piece.size();
    } else {
      write(p.entry.local_slice);
      written += p.entry.local_slice.size();
    }
  }
  piece.clear();
  for (size_t i = 0; i < plan.size(); ++i)
    write_central_record(piece, plan[i].entry, offsets[i]);
  write_end_record(piece, plan.size(), written, piece.size());
  write(piece);
}

Bytes write_plan(std::vector<Planned> plan, size_t expected_size) {
  Bytes out;
  out.reserve(expected_size + 1024);
  write_plan(std::move(plan), [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

Bytes rebuild_zip(std::string_view package, const std::map<std::string, Bytes>& replacements,
                  const std::set<std::string>& removed, const ZipAdditions& additions) {
  return write_plan(plan_members(read_zip_entries(package), replacements, removed, additions),
                    package.size());
}

void rebuild_zip_into(const ByteSink& write, std::string_view package,
                      const std::map<std::string, Bytes>& replacements) {
  write_plan(plan_members(read_zip_entries(package), replacements, {}, {}), write);
}

Bytes new_zip(const ZipAdditions& members, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
  const auto time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                          (std::min(local.tm_sec, 59) / 2));
  const auto date =
      static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  std::vector<Planned> plan = plan_members({}, {}, {}, members);
  for (Planned& p : plan) {
    p.entry.time = time;
    p.entry.date = date;
  }
  return write_plan(std::move(plan), 0);
}

void check_model_text(const std::vector<const ZipEntry*>& members) {
  size_t total = 0;
  for (const ZipEntry* e : members)
    total += e->uncomp_size;
  if (total > kMaxModelText)
    throw TooLargeError("его текстовые части вместе больше 128 МБ после распаковки");
}

Bytes member_content(const ZipEntry& e, std::string_view package) {
  Bytes content;
  // Deflate packs at most about a thousand bytes into one: a larger declared size is not
  // reserved on its word.
  content.reserve(std::min<size_t>(e.uncomp_size, size_t{e.comp_size} * 1032 + 64));
  member_pieces(e, package, [&](std::string_view piece) { content.append(piece); });
  return content;
}

void member_pieces(const ZipEntry& e, std::string_view package,
                   const std::function<void(std::string_view)>& piece, const ReadDone& done) {
  if (e.flag & 1) throw std::runtime_error("Зашифрованный элемент пакета: " + e.name);
  const std::string_view data = package.substr(e.data_offset, e.comp_size);
  constexpr size_t kPiece = size_t{1} << 20;
  if (e.method == 0) {
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 0; at < data.size(); at += kPiece) {
      const std::string_view stretch = data.substr(at, kPiece);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(stretch.data()),
                  static_cast<uInt>(stretch.size()));
      piece(stretch);
      if (done) done(stretch);
    }
    if (crc != e.crc) {
      throw std::runtime_error("Контрольная сумма элемента пакета не сходится: " + e.name);
    }
    return;
  }
  if (e.method != 8) throw std::runtime_error("Неподдерживаемый метод сжатия в пакете: " + e.name);
  if (e.uncomp_size > kMaxMemberSize) {
    throw AnonymizerError(
        "Часть документа " + e.name + " слишком велика после распаковки (больше 256 МБ)",
        errc::kPackageTooLarge);
  }
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  Bytes buffer(kPiece, '\0');
  uLong crc = crc32(0, nullptr, 0);
  size_t released = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      throw std::runtime_error("Повреждённые сжатые данные в пакете");
    }
    const size_t produced = buffer.size() - zs.avail_out;
    if (zs.total_out > e.uncomp_size) {
      throw std::runtime_error("Сжатые данные в пакете длиннее заявленного");
    }
    if (produced == 0 && rc != Z_STREAM_END && zs.avail_in == 0) {
      throw std::runtime_error("Повреждённые сжатые данные в пакете");
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(produced));
    if (produced) piece(std::string_view(buffer.data(), produced));
    if (done) {
      const size_t read = data.size() - zs.avail_in;
      done(data.substr(released, read - released));
      released = read;
    }
  }
  if (crc != e.crc) {
    throw std::runtime_error("Контрольная сумма элемента пакета не сходится: " + e.name);
  }
}

std::vector<std::pair<std::string, Bytes>> read_zip(std::string_view package) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const ZipEntry& e : read_zip_entries(package))
    out.emplace_back(e.name, member_content(e, package));
  return out;
}

bool read_zip_member(std::string_view package, const std::string& name, Bytes& out) {
  for (const ZipEntry& e : read_zip_entries(package)) {
    if (e.name == name) {
      out = member_content(e, package);
      return true;
    }
  }
  return false;
}

}  // namespace anonymizer
