// Little-endian integers in byte strings, as ZIP archives, compound files and workbook records
// store them. Reading does not check bounds: each format refuses short data in its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace anonymizer::le {

inline uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

inline uint32_t get32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

inline void set16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

inline void set32(std::string& b, size_t at, uint32_t v) {
  set16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  set16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

inline void add16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

inline void add32(std::string& b, uint32_t v) {
  add16(b, static_cast<uint16_t>(v & 0xFFFF));
  add16(b, static_cast<uint16_t>(v >> 16));
}

}  // namespace anonymizer::le
