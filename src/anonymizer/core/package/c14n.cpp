#include "anonymizer/core/package/c14n.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace anonymizer {
namespace {

// Separates the namespace from the local name in the names Expat reports; it cannot occur in an
// XML 1.0 document, not even as a character reference.
constexpr char kSeparator = '\x01';
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

struct Name {
  std::string_view ns;  // empty: no namespace
  std::string_view local;
};

Name split_name(std::string_view name) {
  // A local name cannot hold the separator, so the last one ends the namespace.
  const size_t sep = name.rfind(kSeparator);
  if (sep == std::string_view::npos) return {{}, name};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

// Text keeps '>' escaped and carriage returns visible; attribute values also keep double quotes,
// tabs and line feeds as references, since reading them back would otherwise change them.
void append_escaped(std::string& out, std::string_view s, bool attribute) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* replacement = nullptr;
    switch (s[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        if (!attribute) replacement = "&gt;";
        break;
      case '"':
        if (attribute) replacement = "&quot;";
        break;
      case '\t':
        if (attribute) replacement = "&#x9;";
        break;
      case '\n':
        if (attribute) replacement = "&#xA;";
        break;
      case '\r':
        replacement = "&#xD;";
        break;
      default:
        break;
    }
    if (!replacement) continue;
    out.append(s.data() + run, i - run);
    out += replacement;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Canonicalizer {
 public:
  Canonicalizer(XML_Parser parser, size_t input_size) : parser_(parser) {
    out.reserve(input_size + input_size / 8);
  }

  std::string out;
  bool doctype = false;
  std::exception_ptr failure;

  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    guarded(self, [&](Canonicalizer& c) { c.start(name, atts); });
  }
  static void on_end(void* self, const XML_Char*) {
    guarded(self, [](Canonicalizer& c) { c.end(); });
  }
  static void on_text(void* self, const XML_Char* data, int len) {
    guarded(self, [&](Canonicalizer& c) {
      append_escaped(c.out, std::string_view(data, static_cast<size_t>(len)), false);
    });
  }
  static void on_comment(void* self, const XML_Char* data) {
    guarded(self, [&](Canonicalizer& c) {
      c.before_node();
      c.out += "<!--";
      c.out += data;
      c.out += "-->";
      c.after_node();
    });
  }
  static void on_pi(void* self, const XML_Char* target, const XML_Char* data) {
    guarded(self, [&](Canonicalizer& c) {
      c.before_node();
      c.out += "<?";
      c.out += target;
      if (*data) {
        c.out += ' ';
        c.out += data;
      }
      c.out += "?>";
      c.after_node();
    });
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* c = static_cast<Canonicalizer*>(self);
    c->doctype = true;
    XML_StopParser(c->parser_, XML_FALSE);
  }

 private:
  struct Attr {
    Name name;
    std::string_view value;
  };

  // Expat is C: an exception must not unwind through it, so it is kept until parsing stops.
  template <typename F>
  static void guarded(void* self, F&& f) {
    auto* c = static_cast<Canonicalizer*>(self);
    if (c->failure || c->doctype) return;
    try {
      f(*c);
    } catch (...) {
      c->failure = std::current_exception();
      XML_StopParser(c->parser_, XML_FALSE);
    }
  }

  // Comments and processing instructions outside the document element each get a line of
  // their own: the line break goes after those before it and before those after it.
  void before_node() {
    if (depth_ == 0 && after_root_) out += '\n';
  }
  void after_node() {
    if (depth_ == 0 && !after_root_) out += '\n';
  }

  uint32_t index_of(std::string_view ns) {
    if (auto it = ns_index_.find(ns); it != ns_index_.end()) return it->second;
    const auto index = static_cast<uint32_t>(prefixes_.size());
    const auto added = ns_index_.emplace(std::string(ns), index).first;
    ns_names_.push_back(added->first);  // map keys stay where they are
    prefixes_.push_back("n" + std::to_string(index));
    declared_.push_back(0);
    return index;
  }

  void append_name(const Name& name) {
    if (name.ns.empty()) {
      // No namespace: never prefixed, and no default namespace is ever declared to undo.
    } else if (name.ns == kXmlNs) {
      out += "xml:";
    } else {
      out += prefixes_[ns_index_.find(name.ns)->second];
      out += ':';
    }
    out += name.local;
  }

  void start(const XML_Char* raw_name, const XML_Char** atts) {
    const Name element = split_name(raw_name);
    attrs_.clear();
    used_.clear();
    if (!element.ns.empty() && element.ns != kXmlNs) used_.push_back(element.ns);
    for (const XML_Char** a = atts; *a; a += 2) {
      const Attr attr{split_name(a[0]), a[1]};
      if (!attr.name.ns.empty() && attr.name.ns != kXmlNs) used_.push_back(attr.name.ns);
      attrs_.push_back(attr);
    }

    // Namespaces new to the document are numbered in the order of their names; a namespace is
    // declared where it is used unless a written ancestor already declared it.
    std::sort(used_.begin(), used_.end());
    used_.erase(std::unique(used_.begin(), used_.end()), used_.end());
    frames_.push_back(declarations_.size());
    for (std::string_view ns : used_) {
      const uint32_t index = index_of(ns);
      if (declared_[index]) continue;
      declared_[index] = 1;
      declarations_.push_back(index);
    }
    const auto fresh = declarations_.begin() + static_cast<std::ptrdiff_t>(frames_.back());
    std::sort(fresh, declarations_.end(),
              [this](uint32_t a, uint32_t b) { return prefixes_[a] < prefixes_[b]; });

    out += '<';
    const size_t name_begin = out.size();
    append_name(element);
    tag_starts_.push_back(tags_.size());
    tags_.append(out, name_begin, std::string::npos);
    for (auto it = fresh; it != declarations_.end(); ++it) {
      out += " xmlns:";
      out += prefixes_[*it];
      out += "=\"";
      append_escaped(out, ns_names_[*it], true);
      out += '"';
    }
    std::sort(attrs_.begin(), attrs_.end(), [](const Attr& a, const Attr& b) {
      return a.name.ns != b.name.ns ? a.name.ns < b.name.ns : a.name.local < b.name.local;
    });
    for (const Attr& attr : attrs_) {
      out += ' ';
      append_name(attr.name);
      out += "=\"";
      append_escaped(out, attr.value, true);
      out += '"';
    }
    out += '>';
    ++depth_;
  }

  void end() {
    out += "</";
    out.append(tags_, tag_starts_.back(), std::string::npos);
    out += '>';
    tags_.resize(tag_starts_.back());
    tag_starts_.pop_back();
    for (size_t i = frames_.back(); i < declarations_.size(); ++i)
      declared_[declarations_[i]] = 0;
    declarations_.resize(frames_.back());
    frames_.pop_back();
    if (--depth_ == 0) after_root_ = true;
  }

  XML_Parser parser_;
  int depth_ = 0;
  bool after_root_ = false;

  // Namespace name -> its index; the prefix of index i is "n<i>" for the whole document.
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ns_index_;
  std::vector<std::string_view> ns_names_;  // by index, pointing into ns_index_
  std::vector<std::string> prefixes_;       // by index
  std::vector<char> declared_;              // by index: declared by an open element
  std::vector<uint32_t> declarations_;      // indexes declared by open elements, innermost last
  std::vector<size_t> frames_;              // per open element: where its declarations begin
  std::string tags_;                        // written names of the open elements, run together
  std::vector<size_t> tag_starts_;

  // Per start tag, kept to reuse their storage.
  std::vector<Attr> attrs_;
  std::vector<std::string_view> used_;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string canonical_xml(std::string_view utf8) {
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(
      XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) throw std::bad_alloc();
  Canonicalizer c(parser.get(), utf8.size());
  XML_SetUserData(parser.get(), &c);
  XML_SetElementHandler(parser.get(), Canonicalizer::on_start, Canonicalizer::on_end);
  XML_SetCharacterDataHandler(parser.get(), Canonicalizer::on_text);
  XML_SetCommentHandler(parser.get(), Canonicalizer::on_comment);
  XML_SetProcessingInstructionHandler(parser.get(), Canonicalizer::on_pi);
  XML_SetStartDoctypeDeclHandler(parser.get(), Canonicalizer::on_doctype);

  // Expat takes an int length, so a very large part goes in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  static_assert(kPiece <= INT_MAX);
  XML_Status status = XML_STATUS_OK;
  size_t done = 0;
  do {
    const size_t n = std::min(kPiece, utf8.size() - done);
    const bool last = done + n == utf8.size();
    status = XML_Parse(parser.get(), utf8.data() + done, static_cast<int>(n),
                       last ? XML_TRUE : XML_FALSE);
    done += n;
  } while (status == XML_STATUS_OK && done < utf8.size());

  if (c.failure) std::rethrow_exception(c.failure);
  if (c.doctype) throw XmlParseError("Объявления DTD в XML не поддерживаются");
  if (status != XML_STATUS_OK) {
    throw XmlParseError(std::string("Повреждённый XML (строка ") +
                        std::to_string(XML_GetCurrentLineNumber(parser.get())) +
                        "): " + XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  return std::move(c.out);
}

}  // namespace anonymizer
