// The previews show what the copies hold: the copy side of every format equals the copy that
// is written for the same selection (numbers scaled included), and the limits cut as promised.
#include "anonymizer/core/session/preview.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/formats/docx/docx_preview.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "docx_support.hpp"
#include "session_fixture.hpp"

namespace anonymizer {
namespace {

using test_support::SessionFixture;

// Path of the sample office files used below; FIXTURES_DIR is a macro the build has to define.
const std::filesystem::path kOffice = std::filesystem::path(FIXTURES_DIR) / "office";

// The visible text of preview HTML: tags dropped, <br> and paragraph ends as line breaks.
std::string visible(std::string html) {
  // Tags that end a line become line breaks before the remaining tags are dropped. In the other
  // order the general pattern would eat <br> and </p> too, and the text would run together.
  html = std::regex_replace(html, std::regex("<br>|</p>|</td>|</h4>"), "\n");
  html = std::regex_replace(html, std::regex("<[^>]*>"), "");
  // &amp; comes last on purpose. The escaped text &amp;lt; stands for the literal &lt; and must
  // end up as that; with &amp; decoded first, the next round would turn it into a bare <.
  for (const auto& [entity, plain] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    // The search goes on one character after the replacement, so an ampersand just produced is not
    // read again as the start of another entity: &amp;amp; becomes &amp; and stays so.
    for (size_t at = html.find(entity); at != std::string::npos; at = html.find(entity, at + 1))
      html.replace(at, std::string(entity).size(), plain);
  }
  return html;
}

// Each comparison here has the same shape: the copy is really built and loaded back, then its
// plain content is held against the preview's copy side of the source.
class Preview : public SessionFixture<> {
 protected:
  // Builds the copies of the batch and loads the copy of `source` back.
  Source written(const Source& source) {
    // The folder carries the file id, so copies built for different sources do not land in one
    // place. The callback answers true, which lets the build go on when it asks about remaining
    // items.
    const BuildResult result =
        session.build_copy(dir / ("out-" + source.file_id), [](const auto&) { return true; });
    for (size_t i = 0; i < session.sources.size(); ++i) {
      // Outputs are taken to stand in the order of session.sources, so the index of the source is
      // also the index of its copy.
      if (session.sources[i].file_id == source.file_id)
        return session.load_for_preview(result.outputs[i]);
    }
    throw std::logic_error("no copy");
  }

  // The grid of `copy` as it is, against the copy side of `source`, on every sheet.
  void expect_grids_equal(const Source& source, const Source& copy) {
    const preview::SpanIndex spans = preview::span_index(source, session.findings);
    // Spans and scaled numbers are worked out once for the source and serve all its sheets.
    const preview::NumericValues numbers = preview::numeric_values(session.numeric_changes(source));
    for (const preview::SheetChoice& choice : preview::sheet_choices(source)) {
      SCOPED_TRACE(choice.label);
      const preview::Grid shown = preview::grid_preview(source, choice.name, true, spans, numbers);
      // The written copy already holds tokens and scaled numbers, so it is read with the copy side
      // off and with empty spans and values; anything replaced here would hide a difference.
      const preview::Grid actual = preview::grid_preview(copy, choice.name, false, {}, {});
      // Two empty grids would compare equal and prove nothing.
      ASSERT_FALSE(shown.rows.empty());
      EXPECT_EQ(shown.rows, actual.rows);
    }
  }
};

TEST_F(Preview, TheCopySideOfATextIsTheWrittenCopy) {
  std::string text = "Договор с ООО «Ромашка» <срочно> & важно\n";
  for (int i = 2; i <= 450; ++i)
    text += "Строка " + std::to_string(i) + (i == 420 ? ": Иванов Иван Иванович\n" : "\n");
  const Source& source = add("письмо.txt", text);
  session.analyze();
  const Source copy = written(source);
  const HtmlPreview shown = preview::text_preview(source, session.findings, true);
  EXPECT_TRUE(shown.clipped);
  const std::u32string& whole = *copy.text;
  size_t end = 0;
  // Each round moves the end just past the next line break, so the expected part holds kTextLines
  // whole lines including the last break.
  for (int n = 0; n < preview::kTextLines; ++n)
    end = whole.find(U'\n', end) + 1;
  EXPECT_EQ(visible(shown.html), u32_to_utf8(whole.substr(0, end)) + "");
  EXPECT_NE(shown.html.find("<span style=\"color:#6655F5;font-weight:700\">[[ORG_001]]</span>"),
            std::string::npos);

  // The source side marks only what lies in the shown part: the name on line 420 is not there.
  const HtmlPreview original = preview::text_preview(source, session.findings, false);
  EXPECT_NE(original.html.find("background:#FFF0C2;color:#8F4D00\">ООО «Ромашка»"),
            std::string::npos);
  EXPECT_EQ(original.html.find("Иванов"), std::string::npos);
  // Characters special in HTML must arrive escaped, and the line break of the text must arrive as
  // <br>.
  EXPECT_NE(original.html.find("&lt;срочно&gt; &amp; важно<br>Строка 2"), std::string::npos);
}

TEST_F(Preview, TheCopySideOfATableIsTheWrittenCopyWithScaledNumbers) {
  const Source& source = add("реестр.csv",
                             "ФИО;ИНН;Сумма\nИванов Иван Иванович;7707083893;1200\n"
                             "Петров Пётр Петрович;500100732259;2500,50\n");
  session.analyze();
  // A table has no sheet name, hence the empty string, and columns count from 0, so 2 is Сумма.
  // The factor is typed with a decimal comma.
  session.set_numeric_factor(source.file_id, {{"", 2}}, U"1,5");
  ASSERT_EQ(session.numeric_changes(source).size(), 2u);
  expect_grids_equal(source, written(source));
  const preview::Grid shown =
      preview::grid_preview(source, "", true, preview::span_index(source, session.findings),
                            preview::numeric_values(session.numeric_changes(source)));
  // Row 0 is the header, so row 1 is Иванов: 1200 × 1,5 = 1800.
  EXPECT_EQ(shown.rows[1][2], U"1800");
  EXPECT_TRUE(shown.financial[1][2]);
  EXPECT_FALSE(shown.financial[1][0]);
}

TEST_F(Preview, TheCopySideOfAWorkbookIsTheWrittenCopy) {
  const Source& source = add("register.xlsx", read_whole_file(kOffice / "register.xlsx"));
  session.analyze();
  const std::vector<preview::SheetChoice> choices = preview::sheet_choices(source);
  ASSERT_EQ(choices.size(), 2u);
  // The second sheet is hidden in the workbook; it is still offered, with its state added to the
  // label.
  EXPECT_EQ(choices[1].label, choices[1].name + " · скрытый");
  std::vector<std::pair<std::string, int>> columns;
  for (const NumericColumn& c : offered_columns(source)) {
    if (c.recommended) columns.emplace_back(c.sheet, c.col);
  }
  // Without a recommended column nothing would be scaled and the comparison below would miss the
  // numbers.
  ASSERT_FALSE(columns.empty());
  session.set_numeric_factor(source.file_id, columns, U"2");
  ASSERT_FALSE(session.numeric_changes(source).empty());
  expect_grids_equal(source, written(source));
}

TEST_F(Preview, TheCopySideOfADocumentIsTheWrittenCopy) {
  const Source& source = add("contract.docx", read_whole_file(kOffice / "contract.docx"));
  session.analyze();
  const Source copy = written(source);
  // The paragraph count is passed as the limit, so neither side is cut and the whole texts are
  // compared.
  const size_t all = source.docx->paragraphs.size();
  const HtmlPreview shown =
      document_html(*source.docx, selected_of(source, session.findings, "value"), true, all);
  const HtmlPreview actual = document_html(*copy.docx, {}, false, all);
  EXPECT_EQ(visible(shown.html), visible(actual.html));
  EXPECT_NE(shown.html.find("color:#6655F5;background:#EFEAFF;font-weight:600\">[[PERSON_"),
            std::string::npos);
  // The preview renders the copy saving writes, and leaves no folder behind.
  const Source rendered = session.render_preview(source.file_id);
  EXPECT_EQ(rendered.name, "contract.docx");
  EXPECT_EQ(visible(document_html(*rendered.docx, {}, false, all).html), visible(actual.html));
  for (const auto& entry : std::filesystem::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with("preview-"));
}

TEST_F(Preview, DocumentRunsKeepTheirWeightAndTableRowsTheirCells) {
  // A formatting element can also switch its property off: w:b with the value 0 is not bold, and
  // w:u with none is not underlined. Only the first cell may come out bold.
  const std::string body =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Жирный</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:rPr><w:b w:val=\"0\"/><w:i/></w:rPr><w:t>Обычный</w:t></w:r></w:p></w:tc>"
      "</w:tr></w:tbl><w:p><w:r><w:rPr><w:u w:val=\"none\"/></w:rPr><w:t>Текст</w:t></w:r></w:p>";
  const Source& source = add("table.docx", testing::package(testing::body(body)));
  const HtmlPreview html = document_html(*source.docx, {}, false);
  EXPECT_NE(html.html.find("<span style=\"font-weight:700;\">Жирный</span>"), std::string::npos);
  EXPECT_NE(html.html.find("<span style=\"font-style:italic;\">Обычный</span>"), std::string::npos);
  EXPECT_NE(html.html.find("<p style=\"margin:8px 0;line-height:1.35\">Текст</p>"),
            std::string::npos);
  EXPECT_NE(html.html.find("<tr><td"), std::string::npos);
  EXPECT_EQ(html.html.find("</td></tr><tr>"), std::string::npos);  // one table per row
}

TEST_F(Preview, AGridIsCutAt400RowsAnd100Columns) {
  std::string csv;
  // Both sizes go over their limits, 450 rows and 120 columns, and each cell names its own row and
  // column.
  for (int r = 0; r < 450; ++r) {
    for (int c = 0; c < 120; ++c)
      csv += (c ? ";" : "") + std::to_string(r) + "x" + std::to_string(c);
    csv += "\n";
  }
  const Source& source = add("wide.csv", csv);
  const preview::Grid grid = preview::grid_preview(source, "", false, {}, {});
  EXPECT_EQ(grid.rows.size(), 400u);
  EXPECT_EQ(grid.rows.front().size(), 100u);
  EXPECT_TRUE(grid.rows_cut && grid.columns_cut);
  // The last cell kept is row 399, column 99, counted from 0; its text shows that the cut drops
  // the end and shifts nothing.
  EXPECT_EQ(grid.rows[399][99], U"399x99");
}

}  // namespace
}  // namespace anonymizer
