// A small workbook built from XML strings, shared by the workbook and scaling tests. It holds
// shared and inline strings, rich text, a numeric character reference, formulas (one with
// &amp;), a shared formula, dates, a hidden sheet, merged cells, a sheet written with the x:
// prefix and a sheet without a part.
#pragma once

#include <string>
#include <vector>

#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer::testing {

inline const std::string kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const std::string kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

inline std::string worksheet(const std::string& rows, const std::string& tail = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet xmlns=\"" +
         kMainNs + "\" xmlns:r=\"" + kRelNs +
         "\"><dimension ref=\"A1:E4\"/><cols><col min=\"1\" max=\"1\" width=\"30\"/></cols>"
         "<sheetData>" +
         rows + "</sheetData>" + tail + "</worksheet>";
}

inline std::string shared_strings(const std::string& items, int count, int unique) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<sst xmlns=\"" +
         kMainNs + "\" count=\"" + std::to_string(count) + "\" uniqueCount=\"" +
         std::to_string(unique) + "\">" + items + "</sst>";
}

inline const std::string kItems =
    "<si><t>ФИО</t></si>"          // 0
    "<si><t>Телефон</t></si>"      // 1
    "<si><t>Иванов Иван</t></si>"  // 2: used twice
    "<si><r><rPr><b/></rPr><t xml:space=\"preserve\">ООО </t></r><r><t>Ромашка</t></r>"
    "<rPh sb=\"0\" eb=\"1\"><t>ромашка</t></rPh><phoneticPr fontId=\"1\"/></si>"  // 3: rich
    "<si><t>Сумма</t></si>"                                                       // 4
    "<si><t>&#1048;ванов &amp;#1048; &#x41F;</t></si>"                            // 5: references
    "<si><t>Забытый</t></si>"                                                     // 6: unused
    "<si><t>Дата</t></si>";                                                       // 7

inline const std::string kSheet1 = worksheet(
    "<row r=\"1\" spans=\"1:5\">"
    "<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
    "<c r=\"C1\" t=\"s\"><v>4</v></c><c r=\"D1\" t=\"s\"><v>7</v></c>"
    "<c r=\"E1\" t=\"inlineStr\"><is><t>Итог</t></is></c></row>"
    "<row r=\"2\">"
    "<c r=\"A2\" s=\"5\" t=\"s\"><v>2</v></c>"
    "<c r=\"B2\" t=\"inlineStr\"><is><t>+7 999 123-45-67</t></is></c>"
    "<c r=\"C2\" s=\"4\"><v>1000</v></c>"
    "<c r=\"D2\" s=\"1\"><v>45000</v></c>"
    "<c r=\"E2\" s=\"4\"><f>C2*2</f><v>2000</v></c></row>"
    "<row r=\"3\" ht=\"20\" customHeight=\"1\">"
    "<c r=\"A3\" t=\"s\"><v>2</v></c>"
    "<c r=\"B3\" t=\"str\"><v>ООО &quot;Вектор&quot;</v></c>"
    "<c r=\"C3\" s=\"3\"><v>12.50</v></c>"
    "<c r=\"D3\" s=\"2\"><v>46000</v></c>"
    "<c r=\"E3\" t=\"str\"><f t=\"shared\" ref=\"E3:E4\" si=\"0\">A3&amp;\" \"&amp;B3</f>"
    "<v>Иванов Иван ООО &quot;Вектор&quot;</v></c></row>"
    "<row r=\"4\">"
    "<c r=\"A4\" t=\"s\"><v>3</v></c>"
    "<c r=\"B4\" t=\"s\"><v>5</v></c>"
    "<c r=\"C4\" t=\"b\"><v>1</v></c>"
    "<c r=\"D4\" s=\"1\"/>"
    "<c r=\"E4\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>ООО Ромашка &#1048;ванов</v></c></row>"
    "<row r=\"5\"><c r=\"A5\" t=\"inlineStr\"><is><r><t>Петров </t></r><r><t>Пётр</t></r></is></c>"
    "<c r=\"B5\"><f>SUM(C2:C3)</f><v>1012.5</v></c>"
    "<c r=\"C5\"><v>3</v></c></row>",
    "<mergeCells count=\"1\"><mergeCell ref=\"A7:B7\"/></mergeCells>"
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/>");

inline const std::string kSheet2 = worksheet(
    "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Скрыто</t></is></c></row>"
    "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>ИНН</t></is></c>"
    "<c r=\"B2\"><v>7707083893</v></c></row>");

inline const std::string kSheet3 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><x:worksheet xmlns:x=\"" + kMainNs +
    "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>Контрагент</x:t>"
    "</x:is></x:c></x:row><x:row r=\"2\"><x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t>ООО Альфа"
    "</x:t></x:is></x:c><x:c r=\"B2\"><x:v>7</x:v></x:c></x:row></x:sheetData></x:worksheet>";

inline const std::string kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"" + kMainNs +
    "\"><numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"dd.mm.yyyy\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"0.00&quot; days&quot;\"/></numFmts>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"6\"><xf numFmtId=\"0\" xfId=\"0\"/><xf numFmtId=\"14\" xfId=\"0\" "
    "applyNumberFormat=\"1\"/><xf numFmtId=\"164\" xfId=\"0\"/><xf numFmtId=\"165\" "
    "xfId=\"0\"/><xf numFmtId=\"4\" xfId=\"0\"><alignment horizontal=\"right\"/></xf>"
    "<xf xfId=\"0\"/></cellXfs></styleSheet>";

inline const std::string kWorkbookXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" +
    kRelNs +
    "\"><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>"
    "<sheet name=\"Клиенты\" sheetId=\"1\" r:id=\"rId1\"/>"
    "<sheet name=\"Скрытый\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\"/>"
    "<sheet name=\"Префикс\" sheetId=\"3\" r:id=\"rId3\"/>"
    "<sheet name=\"Без части\" sheetId=\"4\" state=\"veryHidden\" r:id=\"rId9\"/>"
    "</sheets><definedNames><definedName name=\"x\">'Клиенты'!$A$1</definedName></definedNames>"
    "</workbook>";

inline const std::string kWorkbookRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"worksheet\" Target=\"worksheets/sheet3.xml?v=1\"/>"
    "<Relationship Id=\"rId4\" Type=\"styles\" Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId5\" Type=\"sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "<Relationship Id=\"rId6\" Type=\"theme\" Target=\"theme/theme1.xml\"/>"
    "</Relationships>";

using Parts = std::vector<std::pair<std::string, Bytes>>;

inline Parts book_parts() {
  return {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels", "<Relationships/>"},
      {"xl/workbook.xml", kWorkbookXml},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/worksheets/sheet1.xml", kSheet1},
      {"xl/worksheets/sheet2.xml", kSheet2},
      {"xl/worksheets/sheet3.xml", kSheet3},
      {"xl/sharedStrings.xml", shared_strings(kItems, 10, 8)},
      {"xl/styles.xml", kStyles},
      {"xl/theme/theme1.xml", "<a:theme xmlns:a=\"urn:a\" name=\"Office\"/>"},
      {"xl/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"docProps/app.xml", "<Properties/>"},
  };
}

// A package made of the parts, in order.
inline Bytes make_package(const Parts& parts) {
  return rebuild_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {}, parts);
}

// The parts with one of them replaced.
inline Parts with_part(Parts parts, const std::string& name, const Bytes& content) {
  for (auto& [n, c] : parts) {
    if (n == name) c = content;
  }
  return parts;
}

inline Parts without_part(Parts parts, const std::string& name) {
  std::erase_if(parts, [&](const auto& p) { return p.first == name; });
  return parts;
}

}  // namespace anonymizer::testing
