#include "records.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "failure.hpp"

namespace vistrel {
namespace {

// A small writer: nlohmann's output of doubles is round-trip but not guaranteed shortest, and
// the confidence is a float whose shortest form differs from the widened double's.
class Writer {
 public:
  void raw(std::string_view s) { out_ += s; }

  void key(std::string_view k) {
    comma();
    quoted(k);
    out_ += ':';
    fresh_ = true;
  }

  void open(char c) {
    comma();
    out_ += c;
    fresh_ = true;
  }
  void close(char c) {
    out_ += c;
    fresh_ = false;
  }

  void number(int64_t v) {
    comma();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  template <typename F>
  void number(F v) {
    if (!std::isfinite(v)) fail(Domain::Json, 1);
    comma();
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  void string(std::string_view s) {
    comma();
    quoted(s);
  }

  std::string take() { return std::move(out_); }

 private:
  void quoted(std::string_view s) {
    checkUtf8(s);
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20) {
            static const char* hex = "0123456789abcdef";
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 15];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  void comma() {
    if (!fresh_ && !out_.empty()) out_ += ',';
    fresh_ = false;
  }

  static void checkUtf8(std::string_view s) {
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = s[i];
      int n;
      uint32_t cp;
      if (c < 0x80)
        n = 0, cp = c;
      else if ((c >> 5) == 6)
        n = 1, cp = c & 0x1f;
      else if ((c >> 4) == 14)
        n = 2, cp = c & 0x0f;
      else if ((c >> 3) == 30)
        n = 3, cp = c & 0x07;
      else
        fail(Domain::Json, 2);
      if (i + n >= s.size()) fail(Domain::Json, 2);
      for (int k = 1; k <= n; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xc0) != 0x80) fail(Domain::Json, 2);
        cp = (cp << 6) | (d & 0x3f);
      }
      if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) fail(Domain::Json, 2);
      i += n + 1;
    }
  }

  std::string out_;
  bool fresh_ = true;
};

void writeBox(Writer& w, const Box& b) {
  w.key("x"), w.number(b.x);
  w.key("y"), w.number(b.y);
  w.key("width"), w.number(b.width);
  w.key("height"), w.number(b.height);
}

void write(Writer& w, const Word& word) {
  w.open('{');
  w.key("start"), w.number(word.start);
  w.key("end"), w.number(word.end);
  writeBox(w, word.box);
  w.close('}');
}

void write(Writer& w, const Item& item) {
  w.open('{');
  w.key("words");
  w.open('[');
  for (const auto& word : item.words)
    write(w, word);
  w.close(']');
  w.key("text"), w.string(item.text);
  writeBox(w, item.box);
  w.key("confidence"), w.number(item.confidence);
  w.close('}');
}

void write(Writer& w, const Page& page) {
  w.open('{');
  w.key("items");
  w.open('[');
  for (const auto& item : page.items)
    write(w, item);
  w.close(']');
  w.close('}');
}

void write(Writer& w, const Mask& mask) {
  w.open('{');
  w.key("page"), w.number(mask.page);
  writeBox(w, mask.box);
  w.key("label"), w.string(mask.label);
  w.close('}');
}

template <typename T>
std::string one(const T& value) {
  Writer w;
  write(w, value);
  return w.take();
}

// ---- reading ----

using Json = nlohmann::json;

Json parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) fail(Domain::Json, 3);
  return j;
}

const Json& field(const Json& object, const char* name) {
  if (!object.is_object()) fail(Domain::Json, 4);
  auto it = object.find(name);
  if (it == object.end()) fail(Domain::Json, 5);
  return *it;
}

int64_t integer(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(Domain::Json, 6);
    return static_cast<int64_t>(v);
  }
  // A number written with fractional digits still counts when it is a whole number (1.0).
  if (j.is_number_float()) {
    double v = j.get<double>();
    if (std::floor(v) == v && std::abs(v) < 9.0e18) return static_cast<int64_t>(v);
  }
  fail(Domain::Json, 6);
}

double real(const Json& j) {
  if (!j.is_number()) fail(Domain::Json, 6);
  return j.get<double>();
}

std::string text(const Json& j) {
  if (!j.is_string()) fail(Domain::Json, 6);
  return j.get<std::string>();
}

const Json& list(const Json& j) {
  if (!j.is_array()) fail(Domain::Json, 6);
  return j;
}

Box readBox(const Json& j) {
  return {real(field(j, "x")), real(field(j, "y")), real(field(j, "width")),
          real(field(j, "height"))};
}

Word readWord(const Json& j) {
  Word w;
  w.start = integer(field(j, "start"));
  w.end = integer(field(j, "end"));
  w.box = readBox(j);
  return w;
}

Item readItem(const Json& j) {
  Item item;
  for (const auto& w : list(field(j, "words")))
    item.words.push_back(readWord(w));
  item.text = text(field(j, "text"));
  item.box = readBox(j);
  item.confidence = static_cast<float>(real(field(j, "confidence")));
  return item;
}

Page readPage(const Json& j) {
  Page page;
  for (const auto& i : list(field(j, "items")))
    page.items.push_back(readItem(i));
  return page;
}

Mask readMask(const Json& j) {
  Mask m;
  m.page = integer(field(j, "page"));
  m.box = readBox(j);
  m.label = text(field(j, "label"));
  return m;
}

}  // namespace

std::string toJson(const std::vector<Page>& pages) {
  Writer w;
  w.open('[');
  for (const auto& page : pages)
    write(w, page);
  w.close(']');
  return w.take();
}
std::string toJson(const Page& page) {
  return one(page);
}
std::string toJson(const Item& item) {
  return one(item);
}
std::string toJson(const Word& word) {
  return one(word);
}
std::string toJson(const Mask& mask) {
  return one(mask);
}

std::string toJson(const VisualCommand& c) {
  Writer w;
  w.open('{');
  w.key("action"), w.string(c.action);
  w.key("data"), w.string(c.data);
  w.key("kind"), w.string(c.kind);
  if (c.page) w.key("page"), w.number(*c.page);
  w.key("masks");
  w.open('[');
  for (const auto& m : c.masks)
    write(w, m);
  w.close(']');
  if (c.dpi) w.key("dpi"), w.number(*c.dpi);
  w.close('}');
  return w.take();
}

std::vector<Page> pagesFromJson(std::string_view json) {
  std::vector<Page> pages;
  const Json j = parse(json);
  for (const auto& p : list(j))
    pages.push_back(readPage(p));
  return pages;
}
Page pageFromJson(std::string_view json) {
  return readPage(parse(json));
}
Item itemFromJson(std::string_view json) {
  return readItem(parse(json));
}
Word wordFromJson(std::string_view json) {
  return readWord(parse(json));
}
Mask maskFromJson(std::string_view json) {
  return readMask(parse(json));
}

VisualCommand visualCommandFromJson(std::string_view json) {
  Json j = parse(json);
  VisualCommand c;
  c.action = text(field(j, "action"));
  c.data = text(field(j, "data"));
  c.kind = text(field(j, "kind"));
  if (auto it = j.find("page"); it != j.end() && !it->is_null()) c.page = integer(*it);
  for (const auto& m : list(field(j, "masks")))
    c.masks.push_back(readMask(m));
  if (auto it = j.find("dpi"); it != j.end() && !it->is_null()) c.dpi = real(*it);
  return c;
}

}  // namespace vistrel
