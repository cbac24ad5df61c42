#include "anonymizer/core/package/xml_spans.hpp"

#include <expat.h>

#include <algorithm>
#include <exception>
#include <tuple>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {
namespace {

AnonymizerError broken_xml() {
  return AnonymizerError("Повреждена XML-часть документа", errc::kDocxXml);
}

// Byte offset just after the first ">" at or after `from` that is outside quoted values.
size_t tag_end(std::string_view bytes, size_t from) {
  char quote = 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  throw AnonymizerError("Незавершённый XML-тег документа", errc::kDocxXml);
}

struct Builder {
  XML_Parser parser = nullptr;
  std::string_view bytes;
  std::vector<ElementSpan> spans;
  std::vector<std::string> texts;  // UTF-8 character data per element, converted at the end
  std::vector<size_t> open;
  std::optional<AnonymizerError> failure;

  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(self);
    try {
      ElementSpan s;
      s.name = name;
      for (const XML_Char** a = atts; *a; a += 2)
        s.attrs[a[0]] = a[1];
      s.start = static_cast<size_t>(XML_GetCurrentByteIndex(b->parser));
      s.open_end = tag_end(b->bytes, s.start);
      s.empty = s.open_end >= s.start + 2 && b->bytes[s.open_end - 2] == '/';
      s.close_start = s.end = s.open_end;
      const size_t index = b->spans.size();
      if (!b->open.empty()) {
        s.parent = b->open.back();
        b->spans[b->open.back()].children.push_back(index);
      }
      b->spans.push_back(std::move(s));
      b->texts.emplace_back();
      b->open.push_back(index);
    } catch (const AnonymizerError& e) {
      b->stop(e);
    }
  }

  static void on_end(void* self, const XML_Char*) {
    auto* b = static_cast<Builder*>(self);
    if (b->open.empty()) return;
    ElementSpan& s = b->spans[b->open.back()];
    b->open.pop_back();
    if (s.empty) return;
    try {
      s.close_start = static_cast<size_t>(XML_GetCurrentByteIndex(b->parser));
      s.end = tag_end(b->bytes, s.close_start);
    } catch (const AnonymizerError& e) {
      b->stop(e);
    }
  }

  static void on_text(void* self, const XML_Char* data, int len) {
    auto* b = static_cast<Builder*>(self);
    if (!b->open.empty()) b->texts[b->open.back()].append(data, static_cast<size_t>(len));
  }

  void stop(const AnonymizerError& e) {
    if (!failure) failure = e;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Converts byte offsets into code-point offsets in one pass over the text.
void to_code_points(std::string_view bytes, std::vector<ElementSpan>& spans) {
  std::vector<size_t*> offsets;
  offsets.reserve(spans.size() * 4);
  for (ElementSpan& s : spans) {
    offsets.insert(offsets.end(), {&s.start, &s.open_end, &s.close_start, &s.end});
  }
  std::sort(offsets.begin(), offsets.end(), [](size_t* a, size_t* b) { return *a < *b; });
  size_t byte = 0;
  size_t chars = 0;
  for (size_t* p : offsets) {
    while (byte < *p) {
      if ((static_cast<unsigned char>(bytes[byte]) & 0xC0) != 0x80) ++chars;
      ++byte;
    }
    // Offsets always sit on a character boundary ("<" or just after ">").
    *p = chars;
  }
}

// Runs Expat over the bytes with the handlers of `State` (which has `parser`, `failure` and
// `stop`); a document type declaration or malformed XML raises.
template <typename State>
void parse_with(std::string_view bytes, State& state, XML_StartElementHandler on_start,
                XML_EndElementHandler on_end, XML_CharacterDataHandler on_text) {
  state.parser = XML_ParserCreateNS("UTF-8", '}');
  if (!state.parser) throw std::bad_alloc();
  XML_SetUserData(state.parser, &state);
  XML_SetElementHandler(state.parser, on_start, on_end);
  if (on_text) XML_SetCharacterDataHandler(state.parser, on_text);
  XML_SetStartDoctypeDeclHandler(
      state.parser, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<State*>(self)->stop(
            AnonymizerError("Объявления DTD в документе не поддерживаются", errc::kDocxDtd));
      });
  const XML_Status status =
      XML_Parse(state.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  XML_ParserFree(state.parser);
  if (state.failure) throw *state.failure;
  if (status != XML_STATUS_OK) throw broken_xml();
}

struct TagVisitor {
  XML_Parser parser = nullptr;
  const std::function<void(const ElementSpan&)>* visit = nullptr;
  ElementSpan span;  // reused: only name and attributes are filled
  std::optional<AnonymizerError> failure;
  std::exception_ptr thrown;  // by the visitor; it must not unwind through the parser

  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* v = static_cast<TagVisitor*>(self);
    try {
      v->span.name = name;
      v->span.attrs.clear();
      for (const XML_Char** a = atts; *a; a += 2)
        v->span.attrs[a[0]] = a[1];
      (*v->visit)(v->span);
    } catch (...) {
      v->thrown = std::current_exception();
      XML_StopParser(v->parser, XML_FALSE);
    }
  }
  static void on_end(void*, const XML_Char*) {}

  void stop(const AnonymizerError& e) {
    if (!failure) failure = e;
    XML_StopParser(parser, XML_FALSE);
  }
};

}  // namespace

void for_each_start_tag(std::string_view utf8_xml,
                        const std::function<void(const ElementSpan&)>& visit) {
  TagVisitor v;
  v.visit = &visit;
  try {
    parse_with(utf8_xml, v, TagVisitor::on_start, TagVisitor::on_end, nullptr);
  } catch (...) {
    if (v.thrown) std::rethrow_exception(v.thrown);
    throw;
  }
}

std::vector<ElementSpan> element_spans(std::u32string_view xml) {
  const std::string bytes = u32_to_utf8(xml);
  Builder b;
  b.bytes = bytes;
  parse_with(bytes, b, Builder::on_start, Builder::on_end, Builder::on_text);
  for (size_t i = 0; i < b.spans.size(); ++i)
    b.spans[i].text = utf8_to_u32(b.texts[i]);
  to_code_points(bytes, b.spans);
  return std::move(b.spans);
}

std::u32string apply_edits(std::u32string_view xml, std::vector<XmlEdit> edits) {
  // Ties in (start, end) go in reverse listing order, so of two insertions at one place the
  // one listed later ends up first.
  std::vector<size_t> order(edits.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::make_tuple(edits[a].start, edits[a].end, b) <
           std::make_tuple(edits[b].start, edits[b].end, a);
  });
  size_t bound = xml.size() + 1;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const XmlEdit& e = edits[*it];
    if (!(e.start <= e.end && e.end <= bound && e.end <= xml.size())) {
      throw AnonymizerError("Пересекающиеся изменения XML документа", errc::kDocxEdit);
    }
    bound = e.start;
  }
  std::u32string out;
  out.reserve(xml.size());
  size_t pos = 0;
  // Applying last-first equals writing first-to-last: pieces between edits stay in place.
  for (size_t i : order) {
    const XmlEdit& e = edits[i];
    out.append(xml.substr(pos, e.start - pos));
    out.append(e.text);
    pos = e.end;
  }
  out.append(xml.substr(pos));
  return out;
}

std::u32string rewrite_elements(std::u32string_view xml, const std::vector<ElementSpan>& spans,
                                const std::set<size_t>& remove, const std::set<size_t>& unwrap,
                                const std::map<size_t, std::u32string>& open_tags) {
  if (spans.empty()) return std::u32string(xml);
  // Only elements on a path to a changed one need rendering; the rest are copied.
  std::vector<bool> affected(spans.size(), false);
  for (size_t i = spans.size(); i-- > 0;) {
    if (remove.contains(i) || unwrap.contains(i) || open_tags.contains(i)) affected[i] = true;
    if (affected[i] && spans[i].parent) affected[*spans[i].parent] = true;
  }
  std::vector<std::u32string> rendered(spans.size());
  for (size_t i = spans.size(); i-- > 0;) {
    const ElementSpan& s = spans[i];
    if (!affected[i] || remove.contains(i)) continue;
    const auto tag = open_tags.find(i);
    if (s.empty) {
      // An unwrapped empty element leaves nothing; one with a new start tag is only that tag.
      if (tag != open_tags.end() && !unwrap.contains(i)) rendered[i] = tag->second;
      continue;
    }
    std::u32string body;
    size_t pos = s.open_end;
    for (size_t c : s.children) {
      const ElementSpan& child = spans[c];
      body.append(xml.substr(pos, child.start - pos));
      if (affected[c]) {
        body.append(rendered[c]);
      } else {
        body.append(xml.substr(child.start, child.end - child.start));
      }
      pos = child.end;
    }
    body.append(xml.substr(pos, s.close_start - pos));
    if (unwrap.contains(i)) {
      rendered[i] = std::move(body);
    } else {
      rendered[i] =
          (tag != open_tags.end() ? tag->second
                                  : std::u32string(xml.substr(s.start, s.open_end - s.start))) +
          body + std::u32string(xml.substr(s.close_start, s.end - s.close_start));
    }
  }
  if (!affected[0]) return std::u32string(xml);
  return apply_edits(xml, {{spans[0].start, spans[0].end, rendered[0]}});
}

}  // namespace anonymizer
