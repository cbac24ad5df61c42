// An immutable string whose copies share one allocation. Records that repeat a text many
// times over (each cell of a column carries the column's title, each cell of a sheet its part
// name) hold a pointer instead of a copy each.
#pragma once

#include <compare>
#include <memory>
#include <string>

namespace anonymizer {

template <class String>
class SharedText {
 public:
  SharedText() = default;
  SharedText(String text)  // NOLINT(google-explicit-constructor): assigning a text still works
      : text_(text.empty() ? nullptr : std::make_shared<const String>(std::move(text))) {}

  const String& str() const { return text_ ? *text_ : empty_text(); }
  operator const String&() const { return str(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return str().empty(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, const String& b) { return a.str() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
  friend auto operator<=>(const SharedText& a, const String& b) { return a.str() <=> b; }

 private:
  static const String& empty_text() {
    static const String empty;
    return empty;
  }
  std::shared_ptr<const String> text_;
};

}  // namespace anonymizer
