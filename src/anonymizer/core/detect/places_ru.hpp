// Russian addresses as people write them: settlement and street types of the address
// classifier, abbreviated with a full stop or written out, in either order with the postal code
// before or after, and labelled addresses that run past such abbreviations. Internal to detect/.
#pragma once

#include <string_view>
#include <vector>

#include "anonymizer/core/detect/candidates.hpp"

namespace anonymizer {

// Address candidates: labelled values that the labelled-address rule cut at an abbreviation's
// full stop, and unlabelled settlement–street–house sequences. `starts` is the text's index.
std::vector<AddressSpan> typed_address_spans(std::u32string_view text, StartIndex& starts);

// The preparation's typed addresses as ADDRESS candidates.
void typed_address_rule(const Preparation& prep, std::vector<Candidate>& out);

}  // namespace anonymizer
