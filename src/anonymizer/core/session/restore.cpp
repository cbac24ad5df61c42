// Session operations that check a returned anonymized copy and write its restored original.
#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/formats/office/package_bundle.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/staged_commit.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// Works out which operation a returned copy came from, checks the copy against that operation's
// dictionary, and writes the restored document as a new file. The steps are tied together by the
// dictionary read for the operation id and by the one snapshot picked in it, by source name or by
// match. Restoring runs the check again, compares digests, rebuilds the document in memory and
// only then stages and places the file. The operation lock is held for the whole restoration,
// while the guess and the check alone run without it.
constexpr const char* kPartialName = "restored.partial";

// compare and rebuild are given only these rows; the package rows are picked out by records_of in
// _rebuild_returned. The guess, the check and the rebuild must filter alike, or the check would
// judge other rows than the rebuild uses.
std::vector<Occurrence> text_records(const std::vector<Occurrence>& rows) {
  std::vector<Occurrence> out;
  for (const Occurrence& r : rows) {
    if (!is_package_token(r.token)) out.push_back(r);
  }
  return out;
}

// The whole token is compared, so "package" does not pick up "package-objects". Row order is kept,
// and an empty result tells the caller to skip that step.
std::vector<Occurrence> records_of(const std::vector<Occurrence>& rows, std::string_view token) {
  std::vector<Occurrence> out;
  for (const Occurrence& r : rows) {
    if (r.token == token) out.push_back(r);
  }
  return out;
}

// The file's name as text: its bytes when they are UTF-8, else the escaped display form.
std::string file_name_of(const fs::path& path) {
  const std::string raw = path.filename().string();
  // The name goes on into case folding, UTF-32 conversion and messages, so bytes that are not
  // UTF-8 are replaced here first.
  return is_valid_utf8(raw) ? raw : decode_file_name(path);
}

// Truncates whatever is at the path, so it is meant for a path in a staging folder. A failed open
// is not tested by itself: the stream stays failed and the test at the end reports it.
void write_new_file(const fs::path& path, const Bytes& bytes) {
  faults::at(faults::Step::create);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  faults::at(faults::Step::write);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may fail only when they are pushed out, and the destructor would swallow that
  // error, so the flush comes before the test.
  out.flush();
  if (!out) throw std::system_error(EIO, std::generic_category(), "restored file");
}

// Case-folded names of everything in the folder.
std::set<std::string> used_names(const fs::path& folder) {
  std::set<std::string> used;
  // Subfolders are listed as well as files. The iterator throws when the folder does not exist, so
  // _write_restored creates it first.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (is_valid_utf8(name)) used.insert(case_fold_utf8(name));
  }
  return used;
}

// The returned file's bytes; a file that cannot be read is named in the message.
Bytes read_returned(const fs::path& path) {
  // Both failures leave as std::runtime_error with the file's name. find_operation calls this
  // outside its handlers, so an unreadable file ends the search instead of counting as "no match".
  try {
    return read_whole_file(path);
  } catch (const NotRegularFile& e) {
    throw std::runtime_error("Не удалось прочитать файл " + file_name_of(path) + ": " + e.what());
  } catch (const std::system_error& e) {
    throw std::runtime_error("Не удалось прочитать файл " + file_name_of(path) + ": " +
                             e.code().message());
  }
}

// The scale is fixed at three steps: restore reports 0, 1, 2 and, once the file is saved, 3. An
// empty callback is allowed.
void report_progress(const Progress& progress, int done, const std::string& label) {
  if (progress) progress(done, 3, label);
}

// The snapshot of the source the user chose, or of the one the returned file matches.
std::pair<std::string, Json> matched_snapshot(const StoredDictionary& dictionary,
                                              const std::optional<std::string>& source_name,
                                              const std::string& file_name, const Bytes& bytes,
                                              const char* missing_message) {
  // Without a chosen name the snapshot is matched by file name and contents; with one, only an
  // exactly equal name will do. The pair is returned as a copy, so callers can keep references
  // into it.
  if (!source_name) return _match_snapshot(file_name, dictionary.snapshots, bytes);
  const auto it = std::find_if(dictionary.snapshots.begin(), dictionary.snapshots.end(),
                               [&](const auto& s) { return s.first == *source_name; });
  if (it == dictionary.snapshots.end()) throw AnonymizerError(missing_message, errc::kMatchSource);
  return *it;
}

// The operation ids a file name carries ("QZ-2026-000001__Письмо__обезличено.txt").
std::vector<std::string> operation_ids_in(const std::string& file_name) {
  static const Regex operation_id(U"QZ-\\d{4}-\\d{6}");
  const std::u32string text = utf8_to_u32(file_name);  // the matches view into it
  std::vector<std::string> ids;
  // The pattern is not anchored, so an id is found anywhere in the name. Several ids are returned
  // in the order they stand.
  for (const Match& m : operation_id.find_all(text))
    ids.push_back(u32_to_utf8(m.str()));
  return ids;
}

}  // namespace

// Tries three signs, cheapest first: an id in the name, a recorded copy name, then the tokens in
// the contents. The first sign that gives a candidate ends the search, so the file is read only
// when its name says nothing.
OperationGuess Session::find_operation(const fs::path& path, const CancelCheck& cancelled) {
  std::vector<std::string> ids;  // newest first
  std::map<std::string, std::vector<std::string>> outputs;
  for (const Json& op : operations()) {
    // A malformed registry entry is skipped, so it cannot stop the search among the others.
    if (!op.is_object() || !op.contains("id") || !op.at("id").is_string()) continue;
    const std::string id = op.at("id").get<std::string>();
    // _remember appends, so inserting at the front turns registry order A, B, C into C, B, A. The
    // choice of the latest operation rests on this order.
    ids.insert(ids.begin(), id);
    // An operation without recorded names stays in ids and can still be found by its tokens.
    if (op.contains("outputs") && op.at("outputs").is_array()) {
      for (const Json& name : op.at("outputs")) {
        if (name.is_string()) outputs[id].push_back(case_fold_utf8(name.get<std::string>()));
      }
    }
  }
  const std::string file_name = file_name_of(path);
  OperationGuess guess;
  // Needs at least one candidate. With candidates C and A it picks C, the newer one, and names A
  // in the reason.
  const auto chosen = [&](std::string why) {
    guess.operation_id = guess.candidates.front();
    guess.reason = std::move(why);
    if (guess.candidates.size() > 1) {
      std::string others;
      for (size_t i = 1; i < guess.candidates.size(); ++i)
        others += (others.empty() ? "" : ", ") + guess.candidates[i];
      guess.reason += "; подходят также " + others + ", выбрана последняя";
    }
    return guess;
  };
  // An id that this registry does not hold is passed over, and the search goes on to the other
  // signs.
  for (const std::string& id : operation_ids_in(file_name)) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      guess.candidates = {id};
      return chosen("номер операции в имени файла");
    }
  }
  const std::string folded = case_fold_utf8(file_name);
  // The same copy name can belong to several operations; all of them become candidates, newest
  // first.
  for (const std::string& id : ids) {
    const auto names = outputs.find(id);
    if (names != outputs.end() &&
        std::find(names->second.begin(), names->second.end(), folded) != names->second.end()) {
      guess.candidates.push_back(id);
    }
  }
  if (!guess.candidates.empty()) return chosen("копия с этим именем создана этой операцией");
  // Renamed: compared with every snapshot of every operation, each dictionary read once.
  const Bytes bytes = read_returned(path);
  for (const std::string& id : ids) {
    check_cancel(cancelled);
    try {
      StoredDictionary dictionary = _read_dictionary(id);
      for (const auto& [name, snapshot] : dictionary.snapshots) {
        check_cancel(cancelled);
        try {
          const Diff diff = compare(snapshot, bytes, text_records(dictionary.rows(name))).diff;
          // Needs at least one token found and no extra ones. Tokens missing from the file are not
          // tested here, so a shortened copy can still match, while a file without any tokens
          // matches nothing.
          if (diff.tokens_found > 0 && diff.tokens_extra.empty()) {
            guess.candidates.push_back(id);
            // One matching snapshot is enough, and stopping here lists the operation only once.
            break;
          }
        } catch (const AnonymizerError& e) {
          // Cancellation is an AnonymizerError too, so both handlers must let it through;
          // otherwise it would pass for a mismatch and the search would go on.
          if (e.code() == errc::kCancelled) throw;  // a file of another kind: the next snapshot
        }
      }
    } catch (const AnonymizerError& e) {
      if (e.code() == errc::kCancelled) throw;  // a dictionary that cannot be read: the next one
    }
  }
  if (!guess.candidates.empty()) return chosen("токены файла совпадают со снимком этой операции");
  guess.reason =
      "Не удалось определить операцию: ни имя файла, ни его токены не подходят ни к "
      "одной операции. Выберите операцию вручную.";
  return guess;
}

// Writes nothing. The name is checked before the file and the dictionary are read, so a copy of
// another operation is refused early.
ValidationResult Session::validate_restoration(const std::string& operation_id,
                                               const fs::path& path,
                                               const std::optional<std::string>& source_name,
                                               const CancelCheck& cancelled) {
  check_cancel(cancelled);
  const std::string file_name = file_name_of(path);
  ValidationResult result;
  for (const std::string& id : operation_ids_in(file_name)) {
    // One foreign id is enough to refuse: a name with both QZ-2026-000001 and QZ-2026-000002 fails
    // for either operation. A name without ids passes, and identity_verified keeps its default.
    if (id != operation_id) {
      throw AnonymizerError("Файл относится к другой операции. Выберите соответствующий словарь.",
                            errc::kWrongOperation);
    }
    result.identity_verified = true;
  }

  const Bytes bytes = read_returned(path);
  StoredDictionary dictionary = _read_dictionary(operation_id);
  const std::pair<std::string, Json> matched =
      matched_snapshot(dictionary, source_name, file_name, bytes, "Файл отсутствует в операции");
  const auto& [name, snapshot] = matched;
  const RestoredContent checked = compare(snapshot, bytes, text_records(dictionary.rows(name)));

  result.diff = checked.diff;
  result.report = checked.report;
  result.source_name = name;
  // Taken from the very bytes that were compared, so that restore can tell whether the file has
  // changed since.
  result.file_digest = sha256_hex(bytes);
  const auto financial = snapshot.find("financial");
  // The number of entries in the snapshot's "financial" array: four entries give 4, and a missing
  // or differently typed field gives 0.
  result.financial_checked =
      financial != snapshot.end() && financial->is_array() ? financial->size() : 0;
  const auto output_name = snapshot.find("output_name");
  result.output_name = output_name != snapshot.end() && output_name->is_string()
                           ? output_name->get<std::string>()
                           : name;
  check_cancel(cancelled);
  return result;
}

RestoreResult Session::restore(const std::string& operation_id, const fs::path& path,
                               const fs::path& output, bool acknowledge,
                               const std::optional<std::string>& source_name,
                               const std::optional<std::string>& validated_digest,
                               const CancelCheck& cancelled, const Progress& progress) {
  // Taken before the check and held until return, so the journal and registry changes of
  // _write_restored happen under it.
  const OperationLock lock = operation_lock(root);
  check_cancel(cancelled);
  report_progress(progress, 0, "Проверка файла");
  const ValidationResult validation =
      validate_restoration(operation_id, path, source_name, cancelled);

  Bytes bytes = read_returned(path);
  const std::string digest = sha256_hex(bytes);
  // The first test catches a change between the check's read and this one, the second a change
  // since the digest the caller passed in. From here on only the bytes in memory count, not the
  // file.
  if (digest != validation.file_digest || (validated_digest && digest != *validated_digest)) {
    throw AnonymizerError(
        "Файл изменился после проверки. Выполните проверку заново перед восстановлением.",
        errc::kFileChanged);
  }

  check_cancel(cancelled);
  report_progress(progress, 1, "Возвращаем исходные значения");
  const RestoredContent rebuilt = _rebuild_returned(
      operation_id, file_name_of(path), std::move(bytes), source_name, acknowledge, cancelled);
  // No bytes means the rebuild was refused: the report says why, and no restored file has been
  // written.
  if (!rebuilt.bytes) return {false, rebuilt.report, std::nullopt};

  check_cancel(cancelled);
  report_progress(progress, 2, "Сохраняем отдельную копию");
  const fs::path final_path =
      _write_restored(operation_id, file_name_of(path), output, *rebuilt.bytes, cancelled);
  log.write_done({{"operation_id", operation_id},
                  {"file_id", "-"},
                  {"sheet", "-"},
                  {"cell", "-"},
                  {"entity_type", "-"},
                  {"action", "restore"},
                  {"confidence", "-"}});
  report_progress(progress, 3, "Восстановленная копия сохранена");
  return {true, acknowledge ? acknowledged_report(rebuilt.report) : rebuilt.report, final_path};
}

// Takes the bytes by value so that they can be released half way. The snapshot is matched again
// from the same inputs as in the check.
RestoredContent Session::_rebuild_returned(const std::string& operation_id,
                                           const std::string& file_name, Bytes bytes,
                                           const std::optional<std::string>& source_name,
                                           bool acknowledge, const CancelCheck& cancelled) {
  StoredDictionary dictionary = _read_dictionary(operation_id);
  const std::pair<std::string, Json> matched =
      matched_snapshot(dictionary, source_name, file_name, bytes,
                       "Выбранный исходный файл не найден в этой операции");
  const auto& [name, snapshot] = matched;
  const std::vector<Occurrence> rows = dictionary.rows(name);
  RestoredContent rebuilt =
      rebuild(snapshot, bytes, text_records(rows), dictionary.aliases, acknowledge, cancelled);
  if (!rebuilt.bytes) return rebuilt;
  // The temporary takes over the buffer and frees it at the end of the statement, which clear()
  // need not do. Nothing below may read bytes.
  Bytes().swap(bytes);  // a large document is not held three times while its properties go back

  // Objects first: their bundles were taken after the revision clean-up had run.
  const std::pair<const char*, const char*> bundles[] = {
      {"package-objects",
       "Документ изменён: удалённые рисунки, вложения и коды полей не возвращены, чтобы "
       "сохранить внешние правки. Исходные значения токенов восстановлены."},
      {"docx-cleanup",
       "Документ изменён: удалённые комментарии, история и скрытый текст не возвращены, чтобы "
       "сохранить внешние правки. Исходные значения токенов восстановлены."}};
  for (const auto& [token, message] : bundles) {
    const std::vector<Occurrence> records = records_of(rows, token);
    if (records.empty()) continue;  // nothing to put back: the bytes stay as they are
    // Each bundle is applied to the result of the step before, so the order of the array is the
    // order of the changes.
    RestoredBundle put_back = restore_docx_cleanup(*rebuilt.bytes, records);
    rebuilt.bytes = std::move(put_back.package);
    // A mismatch does not fail the restoration: the text is already restored, and the report gains
    // a line about what was left out.
    if (put_back.mismatch) rebuilt.report += std::string("\n") + message;
  }

  const std::vector<Occurrence> metadata = records_of(rows, "package");
  const std::optional<SourceKind> kind = kind_named(json_text(snapshot, "kind"));
  // The kind comes from the snapshot, not from the file's extension. An unknown kind, or a format
  // without this function, leaves the package as it is.
  const auto put_back_metadata = kind ? format_of(*kind).restore_metadata : nullptr;
  if (!metadata.empty() && put_back_metadata) {
    RestoredMetadata put_back = put_back_metadata(*rebuilt.bytes, metadata);
    rebuilt.bytes = std::move(put_back.package);
    if (!put_back.changed.empty()) {
      rebuilt.report +=
          "\nИзменённые или удалённые метаданные не перезаписаны: " + join(put_back.changed);
    }
  }
  return rebuilt;
}

fs::path Session::_write_restored(const std::string& operation_id, const std::string& file_name,
                                  const fs::path& output, const Bytes& restored,
                                  const CancelCheck& cancelled) {
  // Must come first: used_names lists this folder, and the stage is set up for it.
  fs::create_directories(output);
  const fs::path folder = fs::absolute(output);
  const fs::path final_path =
      folder / _unique_filename(restored_name(file_name), used_names(folder));

  // delete_operation finds pending restorations by the prefix "<operation id>-restore-", so this
  // form must stay the same in both places. The random part keeps repeated restorations of one
  // operation apart.
  const std::string restoration_id = operation_id + "-restore-" + random_hex(32);
  StagedCommit commit(root, _journal, restoration_id, folder, random_hex(8),
                      "Не удалось очистить прерванное восстановление. Очистка будет повторена "
                      "при следующем запуске.");
  try {
    const fs::path partial = commit.stage() / kPartialName;
    write_new_file(partial, restored);
    set_document_mode(partial);
    // The last point where cancelling is honoured; after it the file is placed and committed.
    check_cancel(cancelled);
    commit.prepare({{partial, final_path}});
    commit.place();
    // The registry entry is made only after the file has been placed, so prepare, place and commit
    // must keep this order.
    commit.commit([&] { add_to_index_list(root, "committed_pending", restoration_id); });
  } catch (...) {
    // Captured before rolling back, so the caller gets the first failure, cancellation included,
    // and not one met during the clean-up.
    const std::exception_ptr failure = std::current_exception();
    commit.roll_back();
    std::rethrow_exception(failure);
  }
  // Outside the try on purpose: a failure here must not roll back a copy that is already
  // committed.
  commit.finish();
  return final_path;
}

}  // namespace anonymizer
