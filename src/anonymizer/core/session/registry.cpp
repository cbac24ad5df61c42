// Session operations on the operation registry, the journal and the dictionaries.
#include <algorithm>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/staged_commit.hpp"

namespace anonymizer {

namespace {

std::string still_running(const std::string& id) {
  return id + ": операция ещё выполняется в другом экземпляре программы. Очистка отложена.";
}

std::string cleaned(const std::string& id, bool committed) {
  return id + ": временные данные прерванной операции удалены. " +
         (committed ? "Готовые копии и словарь сохранены."
                    : "Незавершённые копии и словарь удалены.");
}

std::string not_cleaned(const std::string& id) {
  return id +
         ": не удалось очистить прерванную операцию. Проверьте доступ к локальному хранилищу и "
         "повторите запуск.";
}

// Registry list of operations whose deletion has begun.
constexpr const char* kDeletingList = "deleting";

std::string deletion_finished(const std::string& id) {
  return id + ": прерванное удаление операции завершено.";
}

std::string deletion_not_finished(const std::string& id) {
  return id +
         ": не удалось завершить прерванное удаление операции. Проверьте доступ к локальному "
         "хранилищу и повторите запуск.";
}

bool is_missing(const AnonymizerError& e) {
  return e.code() == errc::kVaultMissing;
}

}  // namespace

Json Session::_index() {
  return read_index(root);
}

void Session::_write_index(const Json& index) {
  write_index(root, index);
}

bool Session::_id_in_store(const std::string& id) {
  if (_journal.dictionaries().holds(id)) return true;
  try {
    vault->get(OperationJournal::account(id));
    return true;
  } catch (const AnonymizerError& e) {
    if (!is_missing(e)) throw;
  }
  return false;
}

std::string Session::_next_operation() {
  Json index = _index();
  long long number = index.contains("next") ? index.at("next").get<long long>() : 1;
  // Numbers count per data folder, but the store is the user's one for all of them: an id that
  // another data folder (a reinstall, a second profile) already holds there is passed over, so
  // that no build overwrites, or on roll-back deletes, another folder's dictionary.
  std::string id = format_operation_id(utc_year(), number);
  while (_id_in_store(id))
    id = format_operation_id(utc_year(), ++number);
  index["next"] = number + 1;
  _write_index(index);
  return id;
}

void Session::_remember(const std::string& operation_id, int files, int tokens,
                        const std::vector<std::filesystem::path>& outputs) {
  Json index = _index();
  if (!index.contains("operations")) index["operations"] = Json::array();
  // The copies' names let a returned copy find its operation without the id in its name.
  Json names = Json::array();
  for (const std::filesystem::path& output : outputs)
    names.push_back(output.filename().string());
  index["operations"].push_back(Json{{"id", operation_id},
                                     {"created", utc_timestamp()},
                                     {"files", files},
                                     {"tokens", tokens},
                                     {"outputs", names}});
  _write_index(index);
}

void Session::_forget_pending(const std::string& id) {
  forget_pending(root, _journal, id);
}

void Session::_store(const std::string& operation_id, const std::vector<Payload>& payloads) {
  Bytes dump = dictionary_dump(payloads);
  try {
    _journal.dictionaries().put(operation_id, dump);
  } catch (...) {
    wipe(dump);
    throw;
  }
  wipe(dump);
}

StoredDictionary Session::_read_dictionary(const std::string& operation_id) {
  Bytes dump = _journal.dictionaries().get(operation_id);
  try {
    StoredDictionary dictionary = StoredDictionary::parse(dump);
    wipe(dump);
    return dictionary;
  } catch (...) {
    wipe(dump);
    throw;
  }
}

namespace {

// Adds the id to the list of deletions under way or drops it; an empty list goes, so that a
// registry where nothing is being deleted stays as it was.
void mark_deleting(Json& index, const std::string& operation_id, bool marked) {
  std::vector<std::string> deleting = index_list(index, kDeletingList);
  std::erase(deleting, operation_id);
  if (marked) deleting.push_back(operation_id);
  if (deleting.empty()) {
    index.erase(kDeletingList);
  } else {
    index[kDeletingList] = deleting;
  }
}

}  // namespace

void Session::_mark_deleting(const std::string& operation_id, bool marked) {
  Json index = _index();
  mark_deleting(index, operation_id, marked);
  _write_index(index);
}

void Session::_finish_delete(const std::string& operation_id, bool key_removed) {
  if (!key_removed) _journal.dictionaries().remove_key(operation_id);
  _journal.dictionaries().remove_file(operation_id);
  Json index = _index();
  erase_operation(index, operation_id);
  mark_deleting(index, operation_id, false);
  _write_index(index);
}

std::vector<std::string> Session::recover_pending() {
  const OperationLock lock = operation_lock(root);
  std::vector<std::string> messages;
  // Deletions cut short: the key may be gone already, the file and the entry not yet.
  for (const std::string& id : index_list(_index(), kDeletingList)) {
    try {
      _finish_delete(id);
      messages.push_back(deletion_finished(id));
    } catch (const AnonymizerError&) {
      messages.push_back(deletion_not_finished(id));
    } catch (const std::system_error&) {
      messages.push_back(deletion_not_finished(id));
    } catch (const Json::exception&) {
      messages.push_back(deletion_not_finished(id));
    }
  }
  for (const std::string& id : index_list(_index(), "pending")) {
    try {
      const bool committed = is_committed(_index(), id);
      try {
        if (_journal.is_active(id)) {
          messages.push_back(still_running(id));
          continue;
        }
        _journal.cleanup(id, committed);
      } catch (const AnonymizerError& e) {
        if (!is_missing(e)) throw;
        // No journal: the operation never wrote anything that needs cleaning.
        _forget_pending(id);
        continue;
      }
      if (!committed) {
        Json index = _index();
        erase_operation(index, id);
        _write_index(index);
      }
      _forget_pending(id);
      messages.push_back(cleaned(id, committed));
    } catch (const AnonymizerError&) {
      messages.push_back(not_cleaned(id));
    } catch (const std::system_error&) {
      messages.push_back(not_cleaned(id));
    } catch (const Json::exception&) {
      messages.push_back(not_cleaned(id));
    }
  }
  return messages;
}

Json Session::operations() {
  const Json index = _index();
  return index.contains("operations") ? index.at("operations") : Json::array();
}

std::vector<std::string> Session::operation_files(const std::string& operation_id) {
  std::vector<std::string> names;
  for (const auto& [name, snapshot] : _read_dictionary(operation_id).snapshots)
    names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

Json Session::operation_details(const std::string& operation_id, bool include_aliases) {
  StoredDictionary dictionary = _read_dictionary(operation_id);
  Json files = Json::array();
  for (const auto& [name, snapshot] : dictionary.snapshots) {
    Json entry{{"name", name}};
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
      entry[it.key()] = it.value();
    files.push_back(std::move(entry));
  }
  Json aliases = Json::array();
  if (include_aliases) {
    for (const auto& row :
         dictionary.db.query("SELECT token, surface FROM aliases ORDER BY token")) {
      aliases.push_back(Json{{"token", row.at(0).value_or("")}, {"value", row.at(1).value_or("")}});
    }
  }
  return Json{{"files", files}, {"aliases", aliases}};
}

void Session::delete_operation(const std::string& operation_id) {
  const OperationLock lock = operation_lock(root);
  const std::string restore_prefix = operation_id + "-restore-";
  for (const std::string& id : index_list(_index(), "pending")) {
    if (id != operation_id && id.rfind(restore_prefix, 0) != 0) continue;
    _journal.cleanup(id, is_committed(_index(), id));
    _forget_pending(id);
  }
  // Marked first: a deletion cut short after the key went is finished at the next start.
  // A store that refuses (locked, unreachable) removes nothing, and the mark goes again.
  const std::vector<std::string> deleting = index_list(_index(), kDeletingList);
  const bool marked = std::find(deleting.begin(), deleting.end(), operation_id) != deleting.end();
  _mark_deleting(operation_id, true);
  try {
    _journal.dictionaries().remove_key(operation_id);
  } catch (...) {
    if (!marked) _mark_deleting(operation_id, false);
    throw;
  }
  _finish_delete(operation_id, true);
  log.write_done({{"operation_id", operation_id},
                  {"file_id", "-"},
                  {"sheet", "-"},
                  {"cell", "-"},
                  {"entity_type", "-"},
                  {"action", "delete"},
                  {"confidence", "-"}});
}

}  // namespace anonymizer
