// SHA-256 digests and standard Base64 with strict decoding.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace anonymizer {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The same digest of bytes given piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the object is spent after it.
  std::string hex();

 private:
  evp_md_ctx_st* context_;
};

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
