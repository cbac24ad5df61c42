// The rows a build stores for each source and that restoration reads back: every place a copy
// changed, and the payload of one source.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"

namespace anonymizer {

// An `occurrences` row: one place that a build changed or cleaned.
struct Occurrence {
  std::string file_name;
  std::string sheet;
  std::string cell;
  std::string original;
  std::string anonymized;
  std::string token;
  std::string original_raw;
  std::string value_type = "text";
};

// What a build stores for one source: its display name, the snapshot of its copy, its
// occurrence rows and its (token, surface) aliases.
struct Payload {
  std::string name;
  Json snapshot = Json::object();
  std::vector<Occurrence> records;
  std::vector<std::pair<std::string, std::string>> aliases;
};

}  // namespace anonymizer
