// SHA-256 digests and standard Base64 with strict decoding.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace anonymizer {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Standard alphabet with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict: only the standard alphabet, length a multiple of four, padding only at the end.
// White space (line breaks included) is invalid. Throws Base64Error.
std::string base64_decode(std::string_view text);

}  // namespace anonymizer
