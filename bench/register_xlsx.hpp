// The register of counterparties (register_csv.hpp) as a workbook written the way spreadsheet
// programs write one: a single sheet, every text in the shared string table, tax numbers and
// amounts as number cells, a style on the amounts.
#pragma once

#include <map>
#include <string>

#include "anonymizer/core/package/zipcopy.hpp"
#include "register_csv.hpp"

namespace bench_support {

inline std::string column_letter(size_t col) {
  return std::string(1, static_cast<char>('A' + col));
}

// A workbook of about `cells` cells: the header row and as many register rows as fill it.
inline std::string register_xlsx(int cells) {
  const int rows = std::max(1, cells / static_cast<int>(kRegisterHeader.size()) - 1);
  std::map<std::string, size_t> index;
  std::string items;
  size_t references = 0;
  auto shared = [&](const std::string& text) {
    ++references;
    auto [it, added] = index.emplace(text, index.size());
    if (added) items += "<si><t>" + text + "</t></si>";
    return std::to_string(it->second);
  };
  std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheetData>";
  auto add_row = [&](size_t r, const RegisterRow& row, bool header) {
    const std::string n = std::to_string(r + 1);
    sheet += "<row r=\"" + n + "\" spans=\"1:6\">";
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string ref = column_letter(c) + n;
      if (!header && c == 1) {
        sheet += "<c r=\"" + ref + "\"><v>" + row[c] + "</v></c>";
      } else if (!header && c == 4) {
        sheet +=
            "<c r=\"" + ref + "\" s=\"1\"><v>" + row[c].substr(0, row[c].find(',')) + "</v></c>";
      } else {
        sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + shared(row[c]) + "</v></c>";
      }
    }
    sheet += "</row>";
  };
  add_row(0, kRegisterHeader, true);
  size_t r = 1;
  for (const auto& row : register_rows(rows))
    add_row(r++, row, false);
  sheet +=
      "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
      "header=\"0.3\" footer=\"0.3\"/></worksheet>";

  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string package_rels = "http://schemas.openxmlformats.org/package/2006/relationships";
  const anonymizer::ZipAdditions parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/"
       ">"
       "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
       "<Override PartName=\"/xl/sharedStrings.xml\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
       "</Types>"},
      {"_rels/.rels", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" +
                          package_rels + "\"><Relationship Id=\"rId1\" Type=\"" + rel_ns +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + main_ns +
                              "\" xmlns:r=\"" + rel_ns +
                              "\"><sheets><sheet name=\"Реестр\" sheetId=\"1\" r:id=\"rId1\"/>"
                              "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + package_rels +
           "\"><Relationship Id=\"rId1\" Type=\"" + rel_ns +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
           rel_ns + "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel_ns +
           "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"" + main_ns +
                                   "\" count=\"" + std::to_string(references) +
                                   "\" uniqueCount=\"" + std::to_string(index.size()) + "\">" +
                                   items + "</sst>"},
      {"xl/styles.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"" + main_ns +
                            "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"4\" "
                            "applyNumberFormat=\"1\"/></cellXfs></styleSheet>"},
  };
  return anonymizer::rebuild_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {},
                                 parts);
}

}  // namespace bench_support
