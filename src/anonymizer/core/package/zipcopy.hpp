// Byte-preserving ZIP rewriting for XLSX and DOCX packages: members that are not replaced
// keep their local record (header, extra field, compressed data, data descriptor) byte for
// byte. No ZIP64. Also an ordinary reader that inflates members.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// One member as read from the central directory.
struct ZipEntry {
  std::string name;  // name bytes decoded as UTF-8
  Bytes name_bytes;
  uint16_t method = 0;
  uint16_t flag = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint32_t comp_size = 0;
  uint32_t uncomp_size = 0;
  uint16_t ver_made = 20;
  uint16_t ver_need = 20;
  uint16_t internal_attr = 0;
  uint32_t external_attr = 0;
  Bytes extra;    // central directory extra field
  Bytes comment;  // member comment
  // The complete local record: header, name, extra, data, then the data descriptor if any.
  std::string_view local_slice;
  // Offset of the compressed data in the package and the local header's own lengths.
  size_t data_offset = 0;
};

// Members in central directory order; slices point into `package`.
// Raises "xlsx-zip" / "xlsx-zip64"; a name that is not UTF-8 throws Utf8Error.
std::vector<ZipEntry> read_zip_entries(std::string_view package);

// The archive comment of the end record (empty when there is none). Raises "xlsx-zip".
Bytes archive_comment(std::string_view package);

// Member name -> its local record bytes, for comparing members of two packages.
std::map<std::string, Bytes> local_slices(std::string_view package);

using ZipAdditions = std::vector<std::pair<std::string, Bytes>>;

// A new package: untouched members copied byte for byte, replaced and added members
// deflated at level 9, removed members dropped, additions appended in order.
Bytes rebuild_zip(std::string_view package, const std::map<std::string, Bytes>& replacements,
                  const std::set<std::string>& removed = {}, const ZipAdditions& additions = {});

// The same rebuild given to `write` piece by piece: untouched members straight from `package`,
// never gathered into one buffer.
void rebuild_zip_into(const ByteSink& write, std::string_view package,
                      const std::map<std::string, Bytes>& replacements);

// A new package of the members in order, each deflated at level 9 and dated `when` in local
// time (MS-DOS date and time: years 1980 to 2107, two-second steps).
Bytes new_zip(const ZipAdditions& members, std::time_t when);

// Largest uncompressed member the reader accepts; a package member claiming or inflating to
// more is refused ("package-too-large") instead of exhausting memory.
inline constexpr size_t kMaxMemberSize = size_t{256} << 20;

// Largest total of the members a document model reads as text, by their declared sizes before
// any is inflated: their text is held at four bytes a character. Raises TooLargeError above it.
inline constexpr size_t kMaxModelText = size_t{128} << 20;
void check_model_text(const std::vector<const ZipEntry*>& members);

// Ordinary reading: the uncompressed content of every member, in central directory order.
// Unknown compression, a CRC mismatch or data longer than declared throws std::runtime_error.
std::vector<std::pair<std::string, Bytes>> read_zip(std::string_view package);
// The uncompressed content of one member read by read_zip_entries from `package`.
Bytes member_content(const ZipEntry& entry, std::string_view package);
// The uncompressed content of one member, or false when there is no such member.
bool read_zip_member(std::string_view package, const std::string& name, Bytes& out);

// Raw DEFLATE (no zlib header) at level 9.
Bytes deflate_raw(std::string_view data);
// A member's content in pieces of at most a megabyte, in order, never held whole: for reading
// large members (pictures, embedded files) that are only looked through. Throws like
// member_content, the checksum included. `done` is told of the stretches of `package` read.
void member_pieces(const ZipEntry& entry, std::string_view package,
                   const std::function<void(std::string_view)>& piece, const ReadDone& done = {});
uint32_t crc32_of(std::string_view data);

}  // namespace anonymizer
