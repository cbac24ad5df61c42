// The internal steps of a Session that tests call directly. The Session keeps them private and
// names this class its friend, so the public surface stays what the window and the CLI use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "anonymizer/core/session/session.hpp"

namespace anonymizer {

class SessionInternals {
 public:
  explicit SessionInternals(Session& session) : s_(session) {}

  Source& _source(const std::string& file_id) { return s_._source(file_id); }
  RenderedCopy _render(const Source& source, const std::filesystem::path& folder) {
    return s_._render(source, folder);
  }
  std::vector<RemainingItem> _scan_copy(const Source& source, std::string_view copy) const {
    return s_._scan_copy(source, copy);
  }
  bool _formula_is_editable(const Finding& finding) const {
    return s_._formula_is_editable(finding);
  }
  static JoinedPlaces _joined_places(const std::vector<Place>& places) {
    return Session::_joined_places(places);
  }

  Json _index() { return s_._index(); }
  void _write_index(const Json& index) { s_._write_index(index); }
  std::string _next_operation() { return s_._next_operation(); }
  void _remember(const std::string& operation_id, int files, int tokens) {
    s_._remember(operation_id, files, tokens);
  }
  void _store(const std::string& operation_id, const std::vector<Payload>& payloads) {
    s_._store(operation_id, payloads);
  }

 private:
  Session& s_;
};

// The internals of `session`, for one call or a few.
inline SessionInternals internals(Session& session) {
  return SessionInternals(session);
}

}  // namespace anonymizer
