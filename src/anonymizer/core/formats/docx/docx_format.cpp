// The DOCX entry of the table of formats.
#include <memory>
#include <tuple>

#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/entries.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kZipMagic = "PK";

void load_document(Source& source, const CancelCheck&) {
  source.docx = std::make_shared<DocxFile>(load_docx(shared_package_of(source)));
}

void paragraph_units(const Source& source, const UnitVisitor& visit) {
  if (!source.docx) return;
  for (const Paragraph& p : source.docx->paragraphs) {
    if (!p.header_row) visit({&p.part, &p.ref, &p.text, p.role});
  }
}

std::vector<Place> paragraph_places(const Source& source) {
  std::vector<Place> out;
  if (!source.docx) return out;
  out.reserve(source.docx->paragraphs.size());
  for (const Paragraph& p : source.docx->paragraphs)
    out.push_back({p.part, p.ref, p.text, "value"});
  return out;
}

std::vector<Place> paragraph_mention_places(const Source& source) {
  std::vector<Place> out;
  if (!source.docx) return out;
  for (const Paragraph& p : source.docx->paragraphs) {
    if (p.header_row || money_role(p.role)) continue;
    out.push_back({p.part, p.ref, p.text, "value"});
  }
  return out;
}

// (part, table row, table cell): paragraphs that share it may hold one value between them.
using ParagraphGroupKey = std::tuple<std::string, std::optional<size_t>, std::optional<size_t>>;

ParagraphGroupKey group_key_of(const Paragraph& p) {
  return {p.part, p.table_row, p.table_cell};
}

std::vector<std::vector<Place>> paragraph_groups(const Source& source) {
  std::vector<std::vector<Place>> groups;
  std::vector<Place> places = paragraph_places(source);
  if (!source.docx) return groups;
  const std::vector<Paragraph>& paragraphs = source.docx->paragraphs;
  for (size_t i = 0; i < places.size(); ++i) {
    if (i == 0 || group_key_of(paragraphs[i]) != group_key_of(paragraphs[i - 1])) {
      groups.emplace_back();
    }
    groups.back().push_back(std::move(places[i]));
  }
  return groups;
}

CopyView document_view(const Source&, std::string_view copy, const CancelCheck&) {
  CopyView view;
  for (const TextUnit& u : units(read_docx(copy)))
    view.places.push_back({u.sheet, u.ref, u.text, u.role});
  return view;
}

StructureMatcher document_matcher(std::string_view bytes) {
  if (!bytes.starts_with(kZipMagic)) return {};
  std::shared_ptr<const DocxFile> doc;
  try {
    doc = std::make_shared<const DocxFile>(read_docx(bytes));
  } catch (const AnonymizerError&) {
    return {};
  }
  return [doc](const Json& snapshot) { return same_structure(*doc, snapshot); };
}

}  // namespace

const Format& docx_format() {
  static const Format format = [] {
    Format f;
    f.kind = SourceKind::docx;
    f.extensions = {".docx"};
    // A package keeps the bytes its model was read from beside the file as read.
    f.prepare_package = [](const SharedBytes& raw) { return raw; };
    f.load = load_document;
    f.for_each_unit = paragraph_units;
    f.places = paragraph_places;
    f.mention_places = paragraph_mention_places;
    f.place_groups = paragraph_groups;
    f.clean_metadata = metadata_cleaning;
    f.restore_metadata = restore_metadata;
    f.warnings = [](std::string_view copy) { return package_warnings(copy, SourceKind::docx); };
    f.audit_masks = true;
    f.copy_extension = [](const Source&) { return std::string(".docx"); };
    f.render = _render_docx;
    f.scan_view = document_view;
    f.restore = _restore_docx;
    f.compare = compare_docx;
    f.structure_matcher = document_matcher;
    return f;
  }();
  return format;
}

}  // namespace anonymizer
