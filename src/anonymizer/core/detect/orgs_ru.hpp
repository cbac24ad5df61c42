// Organizations beyond the common legal forms: every short form of the classifier of legal
// forms before a quoted or capitalised name, and whole values of organization columns.
// Internal to detect/.
#pragma once

#include <vector>

#include "anonymizer/core/detect/candidates.hpp"

namespace anonymizer {

// Spans of the short legal forms of the lexicon that the common patterns do not know, each
// followed by a quoted name or by capitalised name words.
std::vector<Span> more_legal_form_spans(std::u32string_view text, StartIndex& starts);

// The whole value of an organization column (role "id:ORG") when it reads as a name.
void organization_column_rule(const Preparation& prep, std::vector<Candidate>& out);

}  // namespace anonymizer
