// Revision clean-up of Word documents: tracked changes accepted, comments and hidden runs
// removed, author attributes stripped, so that a copy carries no text the analysis never saw.
// Everything removed or changed goes into one bundle record for restoration.
#pragma once

#include <string_view>
#include <vector>

#include "anonymizer/core/formats/office/package_bundle.hpp"

namespace anonymizer {

// The document with its revisions accepted and its comments and hidden text removed; the
// input itself and no record when nothing had to change. Raises "package-duplicate",
// "docx-cleanup-revision" and "docx-cleanup-path"; XML and ZIP errors pass.
CleanedPackage prepare_docx_cleanup(std::string_view package);

// One Word XML part cleaned; the text itself when nothing changed. Raises
// "docx-cleanup-revision" for revisions of cell structure and of paragraph marks.
std::u32string _clean_word_xml(std::u32string_view xml);

}  // namespace anonymizer
