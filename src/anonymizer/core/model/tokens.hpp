// Token numbering: equal group keys share one token; numbers only grow.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "anonymizer/core/model/finding.hpp"

namespace anonymizer {

// Group key (UTF-8) -> token text.
using TokenRegistry = std::map<std::string, std::string>;

// The link group when set, else the kind code, "|" and the normal form.
std::string group_key(const Finding& finding);

// Gives tokens to the findings in place, numbering in (file_id, sheet, cell, start, id) order.
// With a registry, existing entries win and new keys are merged into it.
void assign_tokens(std::vector<Finding>& findings, TokenRegistry* registry);

// Recomputes norm from entity_type and surface and clears the link group.
void renorm(Finding& finding);

}  // namespace anonymizer
