// The dictionary database of one operation: an in-memory SQLite database with the tables
// meta, occurrences, aliases and snapshots, kept in the secret store as an SQL text dump.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/records.hpp"

struct sqlite3;

namespace anonymizer {

// One open in-memory database; closed when the object goes.
class Database {
 public:
  explicit Database(sqlite3* handle) : db_(handle) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ~Database();

  sqlite3* handle() const { return db_; }
  // Runs SQL text (one or more statements) without parameters.
  void exec(const std::string& sql);
  // Runs one statement with text parameters bound in order; returns the rows (NULL: absent).
  using Row = std::vector<std::optional<std::string>>;
  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  sqlite3* db_;
};

// A new in-memory database with the four empty tables.
Database empty_db();

// The standard SQL dump: BEGIN TRANSACTION, each table in name order with its CREATE TABLE
// and one INSERT per row (values as SQL literals), COMMIT; statements joined by line feeds.
Bytes dump_db(Database& db);

// A new database built by running the dump, with older dictionaries migrated (missing
// `original_raw` and `value_type` columns added). A dump cannot attach or create files.
Database load_db(const Bytes& dump);

// The dictionary of an operation, as stored: one snapshot per payload (sorted-key JSON),
// every record, and one alias per token (the first payload's surface wins).
Bytes dictionary_dump(const std::vector<Payload>& payloads);

}  // namespace anonymizer
