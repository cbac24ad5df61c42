// Small Word packages built from XML strings, shared by the document and analysis tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer::testing {

inline const std::string kW =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

inline std::string body(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document " + kW +
         "><w:body>" + inner + "</w:body></w:document>";
}

// A paragraph with one bold run per text.
inline std::string para(const std::vector<std::string>& runs) {
  std::string out = "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>";
  for (const auto& r : runs)
    out += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + r + "</w:t></w:r>";
  return out + "</w:p>";
}

inline std::string cell(const std::string& text) {
  return "<w:tc>" + para({text}) + "</w:tc>";
}

inline std::string row(const std::vector<std::string>& cells) {
  std::string out = "<w:tr>";
  for (const auto& c : cells)
    out += cell(c);
  return out + "</w:tr>";
}

// A package with the document, styles, a header part holding "Колонтитул" and the extras.
inline Bytes package(const std::string& document,
                     const std::vector<std::pair<std::string, Bytes>>& extra = {}) {
  ZipAdditions parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"word/document.xml", document},
      {"word/styles.xml", "<w:styles " + kW + "><w:style w:styleId=\"a\"/></w:styles>"},
      {"word/header1.xml", "<w:hdr " + kW + ">" + para({"Колонтитул"}) + "</w:hdr>"},
      {"word/_rels/document.xml.rels", "<Relationships/>"},
  };
  parts.insert(parts.end(), extra.begin(), extra.end());
  return rebuild_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {}, parts);
}

}  // namespace anonymizer::testing
