// Workbooks of several named sheets with everything a reduction to some of them has to keep
// consistent: content types, package and workbook relationships, application properties that
// list the sheets, sheet relationships and extra parts (calculation chain, pivot caches).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "xlsx_support.hpp"

namespace anonymizer::testing {

struct SheetSpec {
  SheetSpec(std::string name_, std::string rows_ = "", std::string state_ = "",
            std::string rels_ = "")
      : name(std::move(name_)),
        rows(std::move(rows_)),
        state(std::move(state_)),
        rels(std::move(rels_)) {}
  std::string name;
  std::string rows;   // content of sheetData
  std::string state;  // "hidden", "veryHidden" or empty
  std::string rels;   // Relationship elements of the sheet's relationships part, if any
};

inline std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Rows of a sheet whose column "ИНН" holds the number, which analysis finds; `extra` follows
// the number in its row.
inline std::string inn_rows(const std::string& inn, const std::string& extra = "") {
  return "<row r=\"1\">" + inline_cell("A1", "ИНН") + "</row><row r=\"2\"><c r=\"A2\"><v>" + inn +
         "</v></c>" + extra + "</row>";
}

inline const std::string kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline const std::string kDocRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

struct BookExtras {
  std::string workbook_tail;  // after sheets: definedNames, calcPr, pivotCaches
  std::string workbook_rels;  // further Relationship elements of the workbook
  std::string overrides;      // further Override elements of the content types
  Parts parts;                // further members, appended
};

inline Parts sheets_book(const std::vector<SheetSpec>& sheets, const BookExtras& extras = {}) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  const std::string sheet_type =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  std::string overrides =
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
  std::string sheet_list, rels, titles;
  Parts sheet_parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const SheetSpec& s = sheets[i];
    const std::string n = std::to_string(i + 1);
    overrides += "<Override PartName=\"/xl/worksheets/sheet" + n + ".xml\" ContentType=\"" +
                 sheet_type + "\"/>";
    sheet_list += "<sheet name=\"" + s.name + "\" sheetId=\"" + n + "\"" +
                  (s.state.empty() ? "" : " state=\"" + s.state + "\"") + " r:id=\"rId" + n +
                  "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kDocRelType +
            "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    titles += "<vt:lpstr>" + s.name + "</vt:lpstr>";
    sheet_parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                             decl + "<worksheet xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
                                 "\"><sheetData>" + s.rows + "</sheetData></worksheet>");
    if (!s.rels.empty()) {
      sheet_parts.emplace_back(
          "xl/worksheets/_rels/sheet" + n + ".xml.rels",
          decl + "<Relationships xmlns=\"" + kPackageRelNs + "\">" + s.rels + "</Relationships>");
    }
  }
  const std::string count = std::to_string(sheets.size());
  Parts parts = {
      {"[Content_Types].xml",
       decl +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
           overrides + extras.overrides + "</Types>"},
      {"_rels/.rels", decl + "<Relationships xmlns=\"" + kPackageRelNs +
                          "\"><Relationship Id=\"rId1\" Type=\"" + kDocRelType +
                          "officeDocument\" Target=\"xl/workbook.xml\"/><Relationship Id=\"rId2\" "
                          "Type=\"" +
                          kDocRelType +
                          "extended-properties\" Target=\"docProps/app.xml\"/></Relationships>"},
      {"docProps/app.xml",
       decl +
           "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "extended-properties\" xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/"
           "2006/docPropsVTypes\"><Application>Calc</Application><HeadingPairs><vt:vector "
           "size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Листы</vt:lpstr></vt:variant>"
           "<vt:variant><vt:i4>" +
           count +
           "</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts><vt:vector size=\"" +
           count + "\" baseType=\"lpstr\">" + titles + "</vt:vector></TitlesOfParts></Properties>"},
      {"xl/workbook.xml", decl + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
                              "\"><bookViews><workbookView activeTab=\"1\" firstSheet=\"1\"/>"
                              "</bookViews><sheets>" +
                              sheet_list + "</sheets>" + extras.workbook_tail + "</workbook>"},
      {"xl/_rels/workbook.xml.rels", decl + "<Relationships xmlns=\"" + kPackageRelNs + "\">" +
                                         rels + "<Relationship Id=\"rIdS\" Type=\"" + kDocRelType +
                                         "styles\" Target=\"styles.xml\"/>" + extras.workbook_rels +
                                         "</Relationships>"},
      {"xl/styles.xml", kStyles},
  };
  parts.insert(parts.end(), sheet_parts.begin(), sheet_parts.end());
  parts.insert(parts.end(), extras.parts.begin(), extras.parts.end());
  return parts;
}

}  // namespace anonymizer::testing
