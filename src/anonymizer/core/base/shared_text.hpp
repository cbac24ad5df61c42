// An immutable string whose copies share one allocation. Records that repeat a text many
// times over (each cell of a column carries the column's title, each cell of a sheet its part
// name) hold a pointer instead of a copy each.
#pragma once

#include <compare>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

namespace anonymizer {

template <class String>
class SharedText;

// Hands out one shared copy per distinct text, so that records repeating a value (every finding
// of one organization, every finding's reason) share it.
template <class String>
class TextPool {
 public:
  SharedText<String> get(std::basic_string_view<typename String::value_type> text);
  void clear() { texts_.clear(); }

 private:
  using View = std::basic_string_view<typename String::value_type>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(View text) const { return std::hash<View>{}(text); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(View a, View b) const { return a == b; }
  };
  std::unordered_set<SharedText<String>, Hash, Equal> texts_;
};

template <class String>
class SharedText {
 public:
  SharedText() = default;
  SharedText(String text)  // NOLINT(google-explicit-constructor): assigning a text still works
      : text_(text.empty() ? nullptr : std::make_shared<const String>(std::move(text))) {}
  SharedText(const typename String::value_type* text)  // NOLINT(google-explicit-constructor)
      : SharedText(String(text)) {}

  const String& str() const { return text_ ? *text_ : empty_text(); }
  operator const String&() const { return str(); }  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(google-explicit-constructor): read wherever a text view is
  operator std::basic_string_view<typename String::value_type>() const { return str(); }
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  auto begin() const { return str().begin(); }
  auto end() const { return str().end(); }
  auto view() const { return std::basic_string_view<typename String::value_type>(str()); }
  bool starts_with(std::basic_string_view<typename String::value_type> prefix) const {
    return view().starts_with(prefix);
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, const String& b) { return a.str() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
  friend auto operator<=>(const SharedText& a, const String& b) { return a.str() <=> b; }
  // Printed as its text (test messages, logs).
  template <class Stream>
  requires std::is_same_v<typename String::value_type, char> &&
      std::is_base_of_v<std::ostream, Stream>
  friend Stream& operator<<(Stream& out, const SharedText& text) {
    out << text.str();
    return out;
  }
  friend bool operator==(const SharedText& a, const typename String::value_type* b) {
    return a.str() == b;
  }

 private:
  static const String& empty_text() {
    static const String empty;
    return empty;
  }
  std::shared_ptr<const String> text_;
};

template <class String>
SharedText<String> TextPool<String>::get(std::basic_string_view<typename String::value_type> text) {
  const auto it = texts_.find(text);
  if (it != texts_.end()) return *it;
  return *texts_.insert(SharedText<String>(String(text))).first;
}

}  // namespace anonymizer
