// Elements of an XML part found by plain searches, without parsing the part: fast on parts of
// hundreds of megabytes, where a pattern with a lazy body would run out of its match budget.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// One element found by "<name\b[^>]*>" and its content up to the first "</name>", or a
// self-closing "<name .../>", which never takes the content of a later element.
struct ElementHit {
  size_t start = 0;
  size_t attrs_start = 0;  // attribute text, without the "/" of a self-closing tag
  size_t attrs_end = 0;
  size_t content_start = 0;
  size_t content_end = 0;
  size_t end = 0;
  bool self_closing = false;
};

// Calls fn for each element `name` in [from, to) in document order; fn returns false to stop.
template <class Fn>
void scan_elements(std::u32string_view text, std::u32string_view name, size_t from, size_t to,
                   Fn&& fn) {
  std::u32string open = U"<";
  open += name;
  std::u32string close = U"</";
  close += name;
  close += U'>';
  text = text.substr(0, to);  // searches never run past the enclosing element
  size_t pos = from;
  while (pos < to) {
    const size_t at = text.find(open, pos);
    if (at == std::u32string_view::npos || at >= to) return;
    const size_t after = at + open.size();
    if (after < to && is_word(text[after])) {
      pos = after;
      continue;
    }
    const size_t gt = text.find(U'>', after);
    if (gt == std::u32string_view::npos || gt >= to) return;
    ElementHit hit;
    hit.start = at;
    hit.attrs_start = after;
    if (gt > after && text[gt - 1] == U'/') {
      hit.self_closing = true;
      hit.attrs_end = gt - 1;
      hit.content_start = hit.content_end = hit.end = gt + 1;
    } else {
      const size_t end_tag = text.find(close, gt + 1);
      if (end_tag == std::u32string_view::npos || end_tag + close.size() > to) {
        pos = gt + 1;  // no content form here; a later self-closing element may still follow
        continue;
      }
      hit.attrs_end = gt;
      hit.content_start = gt + 1;
      hit.content_end = end_tag;
      hit.end = end_tag + close.size();
    }
    if (!fn(hit)) return;
    pos = hit.end;
  }
}

// The first element `name` that has content (not self-closing), if any.
inline std::optional<ElementHit> first_element(std::u32string_view text, std::u32string_view name) {
  std::optional<ElementHit> found;
  scan_elements(text, name, 0, text.size(), [&](const ElementHit& hit) {
    if (hit.self_closing) return true;
    found = hit;
    return false;
  });
  return found;
}

}  // namespace anonymizer
