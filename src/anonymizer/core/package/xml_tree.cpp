#include "anonymizer/core/package/xml_tree.hpp"

#include <expat.h>

#include <algorithm>

namespace anonymizer {
namespace {

struct TreeBuilder {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool has_root = false;
  std::vector<XmlElement*> open;
  bool doctype = false;
  bool too_deep = false;

  // Character data goes to the open element's text until it has a child, then to that
  // child's tail.
  std::string* slot() {
    if (open.empty()) return nullptr;
    XmlElement* e = open.back();
    return e->children.empty() ? &e->text : &e->children.back().tail;
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<TreeBuilder*>(self);
    if (b->open.size() >= kMaxXmlDepth) {
      b->too_deep = true;
      XML_StopParser(b->parser, XML_FALSE);
      return;
    }
    XmlElement e;
    e.tag = name;
    for (const XML_Char** a = atts; *a; a += 2)
      e.attrs.emplace_back(a[0], a[1]);
    if (b->open.empty()) {
      b->root = std::move(e);
      b->has_root = true;
      b->open.push_back(&b->root);
    } else {
      XmlElement* parent = b->open.back();
      parent->children.push_back(std::move(e));
      b->open.push_back(&parent->children.back());
    }
  }

  static void on_end(void* self, const XML_Char*) {
    auto* b = static_cast<TreeBuilder*>(self);
    if (!b->open.empty()) b->open.pop_back();
  }

  static void on_text(void* self, const XML_Char* data, int len) {
    auto* b = static_cast<TreeBuilder*>(self);
    if (std::string* s = b->slot()) s->append(data, static_cast<size_t>(len));
  }

  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* b = static_cast<TreeBuilder*>(self);
    b->doctype = true;
    XML_StopParser(b->parser, XML_FALSE);
  }
};

std::vector<std::pair<std::string, std::string>> sorted(
    std::vector<std::pair<std::string, std::string>> attrs) {
  std::sort(attrs.begin(), attrs.end());
  return attrs;
}

}  // namespace

XmlElement parse_xml_tree(std::string_view utf8) {
  TreeBuilder b;
  b.parser = XML_ParserCreateNS("UTF-8", '}');
  if (!b.parser) throw std::bad_alloc();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, TreeBuilder::on_start, TreeBuilder::on_end);
  XML_SetCharacterDataHandler(b.parser, TreeBuilder::on_text);
  XML_SetStartDoctypeDeclHandler(b.parser, TreeBuilder::on_doctype);
  const XML_Status status =
      XML_Parse(b.parser, utf8.data(), static_cast<int>(utf8.size()), XML_TRUE);
  std::string error;
  if (b.too_deep) {
    error = "В XML больше " + std::to_string(kMaxXmlDepth) + " уровней вложенности элементов";
  } else if (status != XML_STATUS_OK && !b.doctype) {
    error = std::string("Повреждённый XML (строка ") +
            std::to_string(XML_GetCurrentLineNumber(b.parser)) +
            "): " + XML_ErrorString(XML_GetErrorCode(b.parser));
  }
  XML_ParserFree(b.parser);
  if (b.doctype) throw XmlParseError("Объявления DTD в XML не поддерживаются");
  if (!error.empty()) throw XmlParseError(error);
  return std::move(b.root);
}

bool same_tree(const XmlElement& a, const XmlElement& b) {
  if (a.tag != b.tag || a.text != b.text || a.tail != b.tail ||
      a.children.size() != b.children.size() || sorted(a.attrs) != sorted(b.attrs)) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!same_tree(a.children[i], b.children[i])) return false;
  }
  return true;
}

namespace {

void put_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

void put_canonical(std::string& out, const XmlElement& e,
                   const std::function<bool(const std::string&)>& hide_text) {
  out += '<';
  out += e.tag;
  for (const auto& [name, value] : sorted(e.attrs)) {
    out += ' ';
    out += name;
    out += "=\"";
    put_escaped(out, value, true);
    out += '"';
  }
  out += '>';
  if (hide_text && !e.text.empty() && hide_text(e.tag)) {
    out += "TEXT";
  } else {
    put_escaped(out, e.text, false);
  }
  for (const XmlElement& child : e.children)
    put_canonical(out, child, hide_text);
  out += "</";
  out += e.tag;
  out += '>';
  put_escaped(out, e.tail, false);
}

}  // namespace

std::string canonical_form(const XmlElement& root,
                           const std::function<bool(const std::string& tag)>& hide_text) {
  std::string out;
  put_canonical(out, root, hide_text);
  return out;
}

}  // namespace anonymizer
