#include "anonymizer/core/package/xml_doc.hpp"

#include <expat.h>

#include <new>

namespace anonymizer {
namespace {

// Separates namespace, local name and prefix in the names Expat reports; it cannot occur in
// an XML 1.0 name or namespace.
constexpr char kSeparator = '\x01';
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

struct Split {
  std::string ns, local, prefix;
};

Split split_name(std::string_view name) {
  Split s;
  const size_t first = name.find(kSeparator);
  if (first == std::string_view::npos) {
    s.local = name;
    return s;
  }
  s.ns = name.substr(0, first);
  const size_t second = name.find(kSeparator, first + 1);
  if (second == std::string_view::npos) {
    s.local = name.substr(first + 1);
  } else {
    s.local = name.substr(first + 1, second - first - 1);
    s.prefix = name.substr(second + 1);
  }
  return s;
}

struct DocBuilder {
  XML_Parser parser = nullptr;
  XmlNode root;
  std::vector<XmlNode*> open;
  std::vector<std::pair<std::string, std::string>> pending;  // declarations of the next element
  bool doctype = false;

  std::string* slot() {
    if (open.empty()) return nullptr;
    XmlNode* e = open.back();
    return e->children.empty() ? &e->text : &e->children.back().tail;
  }

  static void on_declaration(void* self, const XML_Char* prefix, const XML_Char* uri) {
    auto* b = static_cast<DocBuilder*>(self);
    b->pending.emplace_back(prefix ? prefix : "", uri ? uri : "");
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<DocBuilder*>(self);
    XmlNode e;
    Split n = split_name(name);
    e.ns = std::move(n.ns);
    e.local = std::move(n.local);
    e.prefix = std::move(n.prefix);
    e.declarations = std::move(b->pending);
    b->pending.clear();
    for (const XML_Char** a = atts; *a; a += 2) {
      Split an = split_name(a[0]);
      e.attrs.push_back({std::move(an.ns), std::move(an.local), std::move(an.prefix), a[1]});
    }
    if (b->open.empty()) {
      b->root = std::move(e);
      b->open.push_back(&b->root);
    } else {
      XmlNode* parent = b->open.back();
      parent->children.push_back(std::move(e));
      b->open.push_back(&parent->children.back());
    }
  }

  static void on_end(void* self, const XML_Char*) {
    auto* b = static_cast<DocBuilder*>(self);
    if (!b->open.empty()) b->open.pop_back();
  }

  static void on_text(void* self, const XML_Char* data, int len) {
    auto* b = static_cast<DocBuilder*>(self);
    if (std::string* s = b->slot()) s->append(data, static_cast<size_t>(len));
  }

  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* b = static_cast<DocBuilder*>(self);
    b->doctype = true;
    XML_StopParser(b->parser, XML_FALSE);
  }
};

// Line ends and tabs in attribute values are written as references, since a reader
// normalizes them to spaces; a carriage return in text likewise, since a reader drops it.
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
        } else {
          out += c;
        }
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        if (attribute) {
          out += "&#10;";
        } else {
          out += c;
        }
        break;
      case '\t':
        if (attribute) {
          out += "&#9;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

class Writer {
 public:
  std::string out;

  void element(const XmlNode& e) {
    const size_t mark = scope_.size();
    std::vector<std::pair<std::string, std::string>> declared = e.declarations;
    for (const auto& d : declared)
      scope_.push_back(d);
    const std::string prefix = bind(e.prefix, e.ns, false, declared);
    std::vector<std::string> attr_prefixes;
    for (const XmlAttr& a : e.attrs)
      attr_prefixes.push_back(a.ns.empty() ? std::string() : bind(a.prefix, a.ns, true, declared));

    out += '<';
    const size_t name_at = out.size();
    if (!prefix.empty()) {
      out += prefix;
      out += ':';
    }
    out += e.local;
    const std::string qname = out.substr(name_at);
    for (const auto& [p, uri] : declared) {
      out += p.empty() ? " xmlns" : " xmlns:" + p;
      out += "=\"";
      put_escaped(out, uri, true);
      out += '"';
    }
    for (size_t i = 0; i < e.attrs.size(); ++i) {
      out += ' ';
      if (!attr_prefixes[i].empty()) {
        out += attr_prefixes[i];
        out += ':';
      }
      out += e.attrs[i].local;
      out += "=\"";
      put_escaped(out, e.attrs[i].value, true);
      out += '"';
    }
    if (e.text.empty() && e.children.empty()) {
      out += "/>";
    } else {
      out += '>';
      put_escaped(out, e.text, false);
      for (const XmlNode& child : e.children)
        element(child);
      out += "</";
      out += qname;
      out += '>';
    }
    put_escaped(out, e.tail, false);
    scope_.resize(mark);
  }

 private:
  std::vector<std::pair<std::string, std::string>> scope_ = {{"xml", std::string(kXmlNs)},
                                                             {"", ""}};

  const std::string* lookup(const std::string& prefix) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == prefix) return &it->second;
    }
    return nullptr;
  }

  // The prefix to write for (prefix, ns) on the element whose declarations are `declared`;
  // adds a declaration when the prefix is not bound to the namespace there.
  std::string bind(std::string prefix, const std::string& ns, bool attribute,
                   std::vector<std::pair<std::string, std::string>>& declared) {
    if (ns == kXmlNs) return "xml";
    if (ns.empty()) prefix.clear();
    // An attribute in a namespace needs a prefix: the default namespace does not apply to it.
    const bool needs_prefix = attribute && prefix.empty();
    if (!needs_prefix) {
      const std::string* bound = lookup(prefix);
      if (bound && *bound == ns) return prefix;
    }
    const auto taken_here = [&](const std::string& p) {
      for (const auto& d : declared) {
        if (d.first == p) return true;
      }
      return false;
    };
    // A prefix already declared on this element for another namespace cannot be declared again.
    if (needs_prefix || taken_here(prefix)) {
      for (int n = 0;; ++n) {
        std::string fresh = "ns" + std::to_string(n);
        if (!lookup(fresh) && !taken_here(fresh)) {
          prefix = std::move(fresh);
          break;
        }
      }
    }
    declared.emplace_back(prefix, ns);
    scope_.emplace_back(prefix, ns);
    return prefix;
  }
};

}  // namespace

const std::string* XmlNode::attr(std::string_view local_, std::string_view ns_) const {
  for (const XmlAttr& a : attrs) {
    if (a.local == local_ && a.ns == ns_) return &a.value;
  }
  return nullptr;
}

void XmlNode::set_attr(std::string_view local_, std::string value) {
  for (XmlAttr& a : attrs) {
    if (a.local == local_ && a.ns.empty()) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({"", std::string(local_), "", std::move(value)});
}

bool XmlNode::erase_attr(std::string_view local_, std::string_view ns_) {
  return std::erase_if(attrs, [&](const XmlAttr& a) { return a.local == local_ && a.ns == ns_; }) >
         0;
}

XmlNode& XmlNode::append_child(std::string local_) {
  XmlNode child;
  child.ns = ns;
  child.prefix = prefix;
  child.local = std::move(local_);
  children.push_back(std::move(child));
  return children.back();
}

XmlNode parse_xml_doc(std::string_view utf8) {
  DocBuilder b;
  b.parser = XML_ParserCreateNS("UTF-8", kSeparator);
  if (!b.parser) throw std::bad_alloc();
  XML_SetReturnNSTriplet(b.parser, XML_TRUE);
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, DocBuilder::on_start, DocBuilder::on_end);
  XML_SetCharacterDataHandler(b.parser, DocBuilder::on_text);
  XML_SetNamespaceDeclHandler(b.parser, DocBuilder::on_declaration, nullptr);
  XML_SetStartDoctypeDeclHandler(b.parser, DocBuilder::on_doctype);
  const XML_Status status =
      XML_Parse(b.parser, utf8.data(), static_cast<int>(utf8.size()), XML_TRUE);
  std::string error;
  if (status != XML_STATUS_OK && !b.doctype) {
    error = std::string("Повреждённый XML (строка ") +
            std::to_string(XML_GetCurrentLineNumber(b.parser)) +
            "): " + XML_ErrorString(XML_GetErrorCode(b.parser));
  }
  XML_ParserFree(b.parser);
  if (b.doctype) throw XmlParseError("Объявления DTD в XML не поддерживаются");
  if (!error.empty()) throw XmlParseError(error);
  return std::move(b.root);
}

std::string write_xml_doc(const XmlNode& root) {
  Writer w;
  w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  w.element(root);
  return std::move(w.out);
}

}  // namespace anonymizer
