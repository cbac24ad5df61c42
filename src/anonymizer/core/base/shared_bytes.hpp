// The bytes of a file that several holders read and none changes: the source as read, the
// version prepared for its model, the model's own reference. Copies share one buffer, so a large
// file is held once however many of them refer to it.
#pragma once

#include <memory>
#include <string_view>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}

  const Bytes& get() const { return bytes_ ? *bytes_ : none(); }
  operator const Bytes&() const { return get(); }  // NOLINT: read wherever bytes are read
  operator std::string_view() const { return get(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.bytes_ == b.bytes_ || a.get() == b.get();
  }
  friend bool operator==(const SharedBytes& a, std::string_view b) {
    return std::string_view(a.get()) == b;
  }

 private:
  static const Bytes& none() {
    static const Bytes empty;
    return empty;
  }
  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace anonymizer
