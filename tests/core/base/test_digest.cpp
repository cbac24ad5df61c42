#include "anonymizer/core/base/digest.hpp"

#include <gtest/gtest.h>

namespace anonymizer {
namespace {

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Sha256InPiecesEqualsOneCall) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i)
    bytes += static_cast<char>(i * 7);
  for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, bytes.size()}) {
    Sha256 digest;
    for (size_t at = 0; at < bytes.size(); at += piece)
      digest.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(digest.hex(), sha256_hex(bytes)) << piece;
  }
}

TEST(Digest, Base64RoundTripAllTails) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\x10", 3), "AP8Q"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
}

TEST(Digest, Base64DecodeIsStrict) {
  for (const char* bad : {"Zg=", "Zm9v\n", "Zm 9v", "Zm9-", "Z===", "=Zm9", "Zg==Zm9v"}) {
    EXPECT_THROW(base64_decode(bad), Base64Error) << bad;
  }
}

}  // namespace
}  // namespace anonymizer
