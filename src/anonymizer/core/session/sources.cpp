/*
 * Fills and edits the session's list of sources, from reading a file to choosing tokens for its
 * findings. A path goes through import_files and add_paths to _load, which reads the bytes,
 * prepares the package if the format has such a step, has the format parse it and hands back a
 * Source to append. Sheet selection and clean-up options derive new bytes from those already read,
 * reload a copy and swap it in after that succeeds. Findings and numeric factors point to sources
 * by file id, so dropping sheets or sources drops their entries too.
 */
#include "anonymizer/core/session/session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <typeinfo>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/docx_cleanup.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// File names on Linux are bytes: bytes that are not UTF-8 are shown as percent escapes,
// so that every display name is valid text and still tells the bytes apart.
std::string name_as_text(const std::string& bytes) {
  // Valid names pass unchanged; the loop below runs just for names with at least one bad byte.
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = 1;
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells how long the character should be; a stray continuation byte (0x80 to
    // 0xBF) keeps length 1 and fails the check below.
    if (lead >= 0xC0) len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead >= 0x80 && (i + len > bytes.size() || !is_valid_utf8(bytes.substr(i, len)))) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[lead >> 4];
      out += kHex[lead & 0xF];
      // Steps over one byte, not the whole expected length, so the next byte is tried as a lead of
      // its own: bytes 61 FF 62 give "a%FFb".
      ++i;
      continue;
    }
    out.append(bytes, i, len);
    i += len;
  }
  return out;
}

// Expects a hex digit and checks nothing: any other character falls through to the last line and
// gives a meaningless number. The regex in decode_file_name lets only hex digits get here.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// Turns read failures into Russian messages that name the file. Because the text is not ASCII,
// error_text later recognises it as the program's own and shows it as it is.
Bytes read_file(const fs::path& path) {
  const std::string name = name_as_text(path.filename().string());
  try {
    return read_whole_file(path);
  } catch (const NotRegularFile& e) {
    throw std::runtime_error("Не удалось открыть файл " + name + ": " + e.what());
  } catch (const std::system_error& e) {
    // The start of the exception text tells a failed open from a failed read; the system's reason
    // is added for a failed open only.
    if (std::string_view(e.what()).starts_with("open")) {
      throw std::runtime_error("Не удалось открыть файл " + name + ": " +
                               std::strerror(e.code().value()));
    }
    throw std::runtime_error("Не удалось прочитать файл " + name);
  }
}

// A file's import error in the program's own words: its messages are Russian; what a library or
// the allocator says ("std::bad_alloc", "inflateInit2 failed") is never shown raw.
std::string error_text(const fs::path& path, const std::exception& e) {
  const std::string message = e.what();
  // Tested before the general check below, so that the message is put after the file name and not
  // returned bare.
  if (dynamic_cast<const TooLargeError*>(&e)) {
    return "Файл " + name_as_text(path.filename().string()) +
           " слишком велик или повреждён: " + message;
  }
  // A message counts as the program's own if it has an AnonymizerError type or holds any byte
  // outside ASCII. Plain English library text fails both tests and is replaced by a general
  // sentence.
  const bool own = dynamic_cast<const AnonymizerError*>(&e) != nullptr ||
                   std::any_of(message.begin(), message.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (own) return message;
  const std::string name = name_as_text(path.filename().string());
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    return "Файл " + name + " слишком велик или повреждён: для его чтения не хватает памяти";
  }
  return "Файл " + name + " слишком велик или повреждён: его не удалось прочитать";
}

// The prepared bytes and clean-up records taken over by the source.
void adopt(Source& source, PreparedPackage prepared) {
  // All three fields are overwritten, even with empty lists, so records of an earlier preparation
  // do not outlive the bytes they described.
  source.prepared_raw = std::move(prepared.bytes);
  source.cleanup_records = std::move(prepared.cleanup_records);
  source.export_records = std::move(prepared.export_records);
}

}  // namespace

// Picks the data folder by platform and creates it as a side effect. On Linux with HOME=/home/u
// and no XDG_DATA_HOME it gives /home/u/.local/share/local.anonymizer.
fs::path default_root() {
  fs::path base;
  const char* home = std::getenv("HOME");
  const fs::path home_dir = home ? fs::path(home) : fs::current_path();
#if defined(__APPLE__)
  base = home_dir / "Library" / "Application Support";
#elif defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  base = local ? fs::path(local) : home_dir;
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An XDG_DATA_HOME that is set but empty counts as unset; otherwise the folder would become
  // relative to the working directory.
  base = (xdg && *xdg) ? fs::path(xdg) : home_dir / ".local" / "share";
#endif
  fs::path root = base / "local.anonymizer";
  make_private_folder(root);
  return root;
}

// Makes a readable display name from percent escapes: "%D0%90.txt" becomes "А.txt". The result is
// for showing; the path itself is not changed.
std::string decode_file_name(const fs::path& path) {
  const std::string original = name_as_text(path.filename().string());
  // Matches a whole run of escapes at once, since one character may take several of them and is
  // valid UTF-8 only when its bytes are joined.
  static const Regex escapes(U"(?:%[0-9A-Fa-f]{2})+");
  const std::u32string name = utf8_to_u32(original);
  const std::u32string decoded = escapes.replace(name, [](const Match& m) {
    const std::u32string_view run = m.str();
    std::string bytes;
    // Each escape takes three characters, the percent sign and two digits: "%41" gives 4 * 16 + 1
    // = 65, the letter A.
    for (size_t i = 0; i < run.size(); i += 3) {
      bytes += static_cast<char>(hex_value(run[i + 1]) * 16 + hex_value(run[i + 2]));
    }
    // A run that does not decode to valid text stays escaped, so a name_as_text result such as
    // "%FF" survives.
    return is_valid_utf8(bytes) ? utf8_to_u32(bytes) : std::u32string(run);
  });
  // Decoding may bring in a separator, a control character or a dot name, as "%2F" does; the still
  // escaped name is returned then, so the result cannot act as a path.
  if (decoded == U"." || decoded == U"..") return original;
  for (char32_t c : decoded) {
    if (c == U'/' || c == U'\\' || c < 32) return original;
  }
  return u32_to_utf8(decoded);
}

// The set must hold case-folded names, since the candidate is folded before the lookup. With
// "a.txt" taken, "A.txt" becomes "A (2).txt", then "A (3).txt" if that is taken too.
std::string _unique_filename(const std::string& name, const std::set<std::string>& used_folded) {
  if (!used_folded.contains(case_fold_utf8(name))) return name;
  const size_t dot = name.rfind('.');
  // A leading or trailing dot does not start an extension: ".profile" becomes ".profile (2)".
  const bool has_ext = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!used_folded.contains(case_fold_utf8(candidate))) return candidate;
  }
}

// An unknown mode falls back to "standard". Recovery of pending work runs here, before the session
// can be used.
Session::Session(std::shared_ptr<Vault> vault_, fs::path root_, std::string mode_)
    : vault(std::move(vault_)),
      root(std::move(root_)),
      log(root / "app.log"),
      _journal(vault, root) {
  make_private_folder(root);
  mode = is_mode(mode_) ? mode_ : "standard";
  try {
    recovery_messages = recover_pending();
  } catch (const AnonymizerError& e) {
    // Only a busy operation is tolerated and turned into a message; any other error makes the
    // construction fail.
    if (e.code() != errc::kOperationBusy) throw;
    recovery_messages = {"В другом экземпляре выполняется операция. Очистка отложена."};
  }
}

// The reference points into the sources vector, so it must not be kept across a call that adds or
// removes sources. An unknown id throws.
Source& Session::_source(const std::string& file_id) {
  for (Source& s : sources) {
    if (s.file_id == file_id) return s;
  }
  throw AnonymizerError("Файл не найден", errc::kFile);
}

Source Session::_load(const fs::path& path) {
  // Every attempt uses up a number, so ids are never reused even for refused files.
  const long long n = ++_seq;
  Source source;
  source.file_id = "file-" + std::to_string(n);
  source.path = path;
  source.name = name_as_text(path.filename().string());
  const Format* format = format_for_extension(path.extension().string());
  // Checked before the file is read, so an unsupported extension costs no reading.
  if (!format || !format->load) {
    throw AnonymizerError("Поддерживаются XLS, XLSX, CSV, DOCX и TXT", errc::kFormat);
  }
  source.kind = format->kind;
  source.raw = SharedBytes(read_file(path));
  if (format->prepare_package) {
    adopt(source, _prepare_package(source.raw, source.kind, clean_docx, export_options));
  }
  // Runs after the preparation, so the format finds prepared_raw already filled. The cancel check
  // is the one import_files has set for the current file.
  format->load(source, _cancel_import);
  return source;
}

// Runs up to three stages, each on the bytes the former left: the format's own preparation, the
// DOCX clean-up, the export clean-up. It changes nothing in the session, so options can be tried
// here before they are stored.
PreparedPackage Session::_prepare_package(const SharedBytes& raw, SourceKind kind, bool clean,
                                          const ExportOptions& options) const {
  const Format& format = format_of(kind);
  PreparedPackage prepared;
  prepared.bytes = format.prepare_package ? format.prepare_package(raw) : raw;
  // A clean-up that changes nothing gives no record; its bytes are dropped and the ones before
  // stay shared, so a large package is not held twice.
  if (kind == SourceKind::docx && clean) {
    CleanedPackage cleaned = prepare_docx_cleanup(prepared.bytes);
    if (!cleaned.records.empty()) prepared.bytes = SharedBytes(std::move(cleaned.package));
    prepared.cleanup_records = std::move(cleaned.records);
  }
  if (!export_cleanup_applies(kind, options)) return prepared;
  CleanedPackage cleaned = prepare_export_cleanup(prepared.bytes, kind, options);
  if (!cleaned.records.empty()) prepared.bytes = SharedBytes(std::move(cleaned.package));
  prepared.export_records = std::move(cleaned.records);
  return prepared;
}

int Session::set_docx_cleanup(bool clean) {
  return _set_package_options(clean, export_options);
}

int Session::set_export_options(const ExportOptions& options) {
  return _set_package_options(clean_docx, options);
}

// Returns how many manual findings were dropped, 0 if the options are the same as before.
int Session::_set_package_options(bool clean, const ExportOptions& options) {
  if (clean == clean_docx && options == export_options) return 0;
  // Every source is prepared and loaded aside first: a refusal leaves the session as it was.
  std::vector<std::pair<Source*, Source>> prepared;
  for (Source& source : sources) {
    const Format& format = format_of(source.kind);
    if (!format.prepare_package) continue;
    Source next = source;
    // Starts from the reduced workbook if sheets were chosen, so a change of options does not
    // bring back sheets left out.
    adopt(next, _prepare_package(source.sheet_raw ? *source.sheet_raw : source.raw, source.kind,
                                 clean, options));
    format.load(next, {});
    // The pointer stays valid because nothing is added to or removed from sources before the
    // second loop.
    prepared.emplace_back(&source, std::move(next));
  }
  int dropped = 0;
  for (auto& [source, next] : prepared) {
    // Manual fragments of a document are placed by paragraph text, which the clean-up may
    // change; cells of a workbook stay where they were.
    if (source->kind == SourceKind::docx && source->prepared_raw != next.prepared_raw) {
      const std::string& file_id = source->file_id;
      dropped += static_cast<int>(std::erase_if(
          findings, [&](const Finding& f) { return f.manual && f.file_id == file_id; }));
    }
    *source = std::move(next);
  }
  clean_docx = clean;
  export_options = options;
  // Runs last, when both the sources and the stored options are the new ones.
  if (!sources.empty()) analyze();
  return dropped;
}

std::vector<std::string> Session::sheet_names(const std::string& file_id) {
  const Source& source = _source(file_id);
  const Format& format = format_of(source.kind);
  return format.sheet_names ? format.sheet_names(source) : std::vector<std::string>();
}

void Session::set_sheets(const std::string& file_id, const std::vector<std::string>& names,
                         bool freeze_dependencies) {
  Source& source = _source(file_id);
  const Format& format = format_of(source.kind);
  if (!format.select_sheets) {
    throw AnonymizerError("Выбор листов доступен для Excel", errc::kSheetSelection);
  }
  // Everything is computed on a copy, so a refusal leaves the source as it was.
  Source reduced = source;
  // Selects from the bytes as first read, not from the last selection, so a sheet left out before
  // can be chosen again.
  reduced.sheet_raw = SharedBytes(format.select_sheets(source.raw, names, freeze_dependencies));
  if (format.prepare_package) {
    adopt(reduced, _prepare_package(*reduced.sheet_raw, source.kind, clean_docx, export_options));
  }
  format.load(reduced, {});
  reduced.selected_sheets = std::set<std::string>(names.begin(), names.end());
  source = std::move(reduced);
  // Taken from the source after the move, since reduced no longer holds the set.
  const std::set<std::string>& kept = *source.selected_sheets;
  std::erase_if(findings,
                [&](const Finding& f) { return f.file_id == file_id && !kept.contains(f.sheet); });
  std::erase_if(numeric_factors, [&](const auto& entry) {
    return std::get<0>(entry.first) == file_id && !kept.contains(std::get<1>(entry.first));
  });
}

// Pads the number to at least four digits: 7 gives "f0007", while 12345 gives "f12345".
std::string Session::_next_finding_id() {
  std::string number = std::to_string(++_seq);
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return "f" + number;
}

// The first refused file throws and ends the loop; files added before it stay in the list.
void Session::add_paths(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    Source source = _load(path);
    // Built anew for each path, so files added in this same call count as taken names as well.
    std::set<std::string> used;
    for (const Source& s : sources)
      used.insert(case_fold_utf8(s.name));
    source.name = _unique_filename(decode_file_name(path), used);
    sources.push_back(std::move(source));
  }
}

// Each path gives one result, and a refused file does not stop the rest. Cancelling does: the
// exception leaves without results, while files already added remain in the session.
std::vector<ImportResult> Session::import_files(const std::vector<fs::path>& paths,
                                                const Progress& progress,
                                                const CancelCheck& cancelled) {
  std::set<fs::path> present;
  for (const Source& s : sources)
    present.insert(resolved_path(s.path));
  std::vector<ImportResult> results;
  const int total = static_cast<int>(paths.size());
  for (const fs::path& path : paths) {
    check_cancel(cancelled);
    const fs::path key = resolved_path(path);
    if (present.contains(key)) {
      results.push_back({path, "duplicate", "Файл уже в списке"});
    } else {
      _cancel_import = cancelled;
      try {
        add_paths({path});
        results.push_back({path, "ready", ""});
        // Entered only after success, so a path repeated in one call is a duplicate, but one that
        // failed is tried again.
        present.insert(key);
      } catch (const AnonymizerError& e) {
        // Cancelling arrives as an AnonymizerError as well, so it has to be told apart here or it
        // would be listed as a failed file.
        if (e.code() == errc::kCancelled) {
          _cancel_import = nullptr;
          throw;
        }
        results.push_back({path, "error", error_text(path, e)});
      } catch (const std::exception& e) {
        results.push_back({path, "error", error_text(path, e)});
      }
      _cancel_import = nullptr;
    }
    if (progress) {
      // Counts results, so duplicates and failures also move the progress on towards the total.
      progress(static_cast<int>(results.size()), total, name_as_text(path.filename().string()));
    }
  }
  return results;
}

void Session::remove_sources(const std::set<std::string>& file_ids) {
  std::erase_if(numeric_factors,
                [&](const auto& entry) { return file_ids.contains(std::get<0>(entry.first)); });
  std::erase_if(sources, [&](const Source& s) { return file_ids.contains(s.file_id); });
  std::erase_if(findings, [&](const Finding& f) { return file_ids.contains(f.file_id); });
}

// The id counter is left alone, so ids given after a clear do not repeat earlier ones.
void Session::clear() {
  numeric_factors.clear();
  sources.clear();
  findings.clear();
  _token_registry.clear();
  _selection_registry.clear();
  _kept_apart.clear();
  _chosen_over_rules.clear();
}

void Session::assign_tokens() {
  for (Finding& f : findings) {
    // Overridden findings are deselected before tokens are given out, so the assignment sees the
    // final selection.
    if (f.overridden) f.selected = false;
  }
  anonymizer::assign_tokens(findings, &_token_registry, _literal_tokens);
  // Cleared after the assignment, which may have given a token to a continuation too.
  for (Finding& f : findings) {
    if (f.continuation) f.token.clear();
  }
}

// An index out of range throws from at(); choices made for the indexes before it stay.
void Session::select_findings(const std::vector<size_t>& indexes, bool selected) {
  for (size_t i : indexes) {
    findings.at(i).selected = selected && !findings[i].overridden;
    // Notes the choice as it took effect: selecting an overridden finding is noted as not
    // selected.
    _note_choice(findings[i], findings[i].selected);
  }
  // Tries to update the listed findings alone; if that is refused, the tokens of all findings are
  // assigned again.
  if (!assign_tokens_to(findings, indexes, _token_registry, _literal_tokens)) {
    assign_tokens();
    return;
  }
  for (size_t i : indexes) {
    if (findings[i].continuation) findings[i].token.clear();
  }
}

}  // namespace anonymizer
