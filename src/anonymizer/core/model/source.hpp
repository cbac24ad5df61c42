// An imported file and the units of text in it: the records the session, the formats and the
// copies share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/shared_bytes.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/records.hpp"

namespace anonymizer {

// The kinds of file the program knows. Stored and printed as their names ("xlsx", …).
enum class SourceKind { txt, csv, docx, xlsx, xls, pdf, image };

// "txt", "csv", "docx", "xlsx", "xls", "pdf" or "image".
std::string_view kind_name(SourceKind kind);
// The kind a stored name stands for; absent for any other text.
std::optional<SourceKind> kind_named(std::string_view name);

// Format models, owned by their source; each is defined by its format.
struct TableFile;
struct XlsFile;
struct Book;
struct DocxFile;
struct VisualBook;

// One imported file. The loaded model lives in the member of its kind.
struct Source {
  std::string file_id;  // "file-{n}"
  std::filesystem::path path;
  std::string name;  // display name, unique in the session without regard to case
  SourceKind kind = SourceKind::txt;
  SharedBytes raw;                          // the file as read
  std::string encoding = "utf-8";           // csv and txt
  std::string newline = "\n";               // csv and txt
  std::shared_ptr<TableFile> table;         // csv
  std::shared_ptr<XlsFile> xls;             // xls
  std::optional<std::u32string> text;       // txt
  std::shared_ptr<Book> book;               // xlsx
  std::shared_ptr<DocxFile> docx;           // docx
  std::shared_ptr<VisualBook> visual;       // pdf and image
  std::optional<SharedBytes> prepared_raw;  // xlsx and docx: bytes the model was loaded from

  std::vector<Occurrence> cleanup_records;  // docx: revision cleanup
  std::vector<Occurrence> export_records;   // xlsx and docx: object cleanup
  std::optional<Json> ocr_info;             // pdf and image: the recognition summary
  // pdf and image, a preview copy only: the rectangles the copy will cover.
  std::optional<std::vector<Mask>> preview_regions;
  std::optional<std::set<std::string>> selected_sheets;
  std::optional<SharedBytes> sheet_raw;
};

// One unit of text the detector sees: a cell, a table unit, a paragraph or a whole text.
struct Place {
  std::string sheet;
  std::string cell;
  std::u32string text;
  std::string origin = "value";  // "formula" for the formula text of a workbook cell
};

// A place of a written copy as the second scan reads it.
struct ScanPlace {
  std::string sheet;
  std::string cell;
  std::u32string text;
  std::string role;
};

// What the second scan reads of a copy: its places and, for workbooks, its sheet names.
struct CopyView {
  std::vector<ScanPlace> places;
  std::vector<std::string> sheet_names;
};

// A rendered copy: the payload the build stores for it and the written ".partial" file.
struct RenderedCopy {
  Payload payload;
  std::filesystem::path path;
  // What the second scan reads of the written file, when the render has read it back already:
  // the copy is not parsed twice.
  std::optional<CopyView> scan;
};

// One number the numeric factor changes.
struct NumericChange {
  std::string sheet;
  std::string cell;  // A1 reference
  int row = 0;       // zero-based
  int col = 0;
  std::u32string text;  // as it stands
  std::u32string new_text;
  std::string factor;
};

}  // namespace anonymizer
