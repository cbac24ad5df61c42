/*
 * Creates, dumps and reloads the in-memory dictionary database. The dump text has two writers that
 * must agree: dump_db reads a live database, while dictionary_dump writes straight from payloads;
 * load_db runs such text as a script and adds columns it lacks. The kSchema statements serve both
 * empty_db and dictionary_dump, so a change there reaches both. SQLite errors surface as
 * std::runtime_error, through Statement for single statements and through Database::exec for
 * scripts.
 */
#include "anonymizer/core/store/dictionary.hpp"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "anonymizer/core/base/faults.hpp"

namespace anonymizer {

namespace {

// Column types are TEXT throughout; the layout of these statements reaches every dump.
constexpr const char* kSchema[] = {
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE occurrences (file_name TEXT, sheet TEXT, cell TEXT, original TEXT, "
    "anonymized TEXT, token TEXT, original_raw TEXT NOT NULL DEFAULT '', "
    "value_type TEXT NOT NULL DEFAULT 'text')",
    "CREATE TABLE aliases (token TEXT, surface TEXT)",
    "CREATE TABLE snapshots (file_name TEXT, payload TEXT)",
};

// Columns that dictionaries of earlier versions lack, added on load.
struct Migration {
  // Looked up among the columns of occurrences; the definition runs only if the name is absent.
  const char* column;
  const char* definition;
};
// Kept in the order the columns have at the end of kSchema. Dumped INSERT statements name no
// columns, so values are matched by position. SQLite adds a NOT NULL column only with a default
// that is not NULL, which also fills the old rows.
constexpr Migration kMigrations[] = {
    {"original_raw", "ALTER TABLE occurrences ADD COLUMN original_raw TEXT NOT NULL DEFAULT ''"},
    {"value_type", "ALTER TABLE occurrences ADD COLUMN value_type TEXT NOT NULL DEFAULT 'text'"},
};

// Call it right after the failing call: sqlite3_errmsg describes the latest call on the handle, so
// another one in between could change the message.
[[noreturn]] void sql_failed(sqlite3* db, const std::string& what) {
  throw std::runtime_error("Ошибка базы словаря (" + what + "): " + sqlite3_errmsg(db));
}

Database open_memory() {
  faults::at(faults::Step::database);
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before the result is checked, because SQLite may hand out a handle even when
  // opening fails, and that handle must be closed too.
  Database db(handle);
  if (rc != SQLITE_OK) sql_failed(handle, "open");
  // A dump is executed as a script; it must not reach any file through ATTACH or VACUUM INTO,
  // nor alter the engine's own schema tables.
  sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return db;
}

// Doubles inner quotes, so a"b becomes "a""b". Table and column names in a loaded dump can be
// arbitrary, so they go through here before they enter SQL text.
std::string quoted_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The same rule with single quotes. dump_db uses it to place a piece of SQL inside another
// statement as plain text.
std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Owns one prepared statement and finalizes it at the end of its scope. It must go before its
// Database does, since sqlite3_close refuses to close a connection with open statements.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    faults::at(faults::Step::database);
    // No tail pointer is passed, so only the first statement of the text is compiled. If this
    // fails, stmt_ stays null and there is nothing to finalize.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      sql_failed(db, "prepare");
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  // Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need
  // not outlive the call.
  void bind(int index, const std::string& text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      sql_failed(db_, "bind");
    }
  }
  // True while rows come.
  bool step() {
    faults::at(faults::Step::database);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sql_failed(db_, "step");
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::optional<std::string> column(int i) {
    // The type is asked first, as reading a value as text may convert it. This keeps NULL apart
    // from an empty string.
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The length is asked after the text, so it counts the bytes of the UTF-8 form; taking it from
    // SQLite also keeps any NUL inside the value.
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  int columns() { return sqlite3_column_count(stmt_); }
  // The column's text without a copy, empty for NULL; valid until the next step.
  std::string_view text(int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
                : std::string_view();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::vector<std::string> column_names(Database& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : db.query("PRAGMA table_info(" + quoted_identifier(table) + ")")) {
    // The second field of a table_info row is the column name. An unknown table gives no rows and
    // so an empty list, not an error.
    names.push_back(row.at(1).value_or(""));
  }
  return names;
}

}  // namespace

Database::~Database() {
  // A moved-from object holds null and closes nothing, so each handle is closed once.
  if (db_) sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
  faults::at(faults::Step::database);
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied and then freed before the throw.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    throw std::runtime_error("Ошибка базы словаря: " + message);
  }
}

std::vector<Database::Row> Database::query(const std::string& sql,
                                           const std::vector<std::string>& params) {
  Statement stmt(db_, sql);
  // Parameter 0 goes to SQL index 1, and so on.
  for (size_t i = 0; i < params.size(); ++i)
    stmt.bind(static_cast<int>(i + 1), params[i]);
  std::vector<Row> rows;
  while (stmt.step()) {
    Row row;
    for (int i = 0; i < stmt.columns(); ++i)
      row.push_back(stmt.column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

Database empty_db() {
  Database db = open_memory();
  for (const char* sql : kSchema)
    db.exec(sql);
  return db;
}

Bytes dump_db(Database& db) {
  // Rows go straight into the text: a dictionary holds a line per replaced value.
  Bytes out = "BEGIN TRANSACTION;";
  auto line = [&](std::string_view text) {
    out += '\n';
    out += text;
    out += ';';
  };
  const auto tables = db.query(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql IS NOT NULL "
      "ORDER BY name");
  for (const auto& table : tables) {
    const std::string name = table[0].value_or("");
    // Names starting with sqlite_ belong to the engine, which makes those tables itself; a script
    // may not create them.
    if (name.rfind("sqlite_", 0) == 0) continue;
    line(*table[1]);
    // Builds a query whose single column is a finished INSERT. For aliases it is SELECT 'INSERT
    // INTO "aliases" VALUES(' || quote("token") || ',' || quote("surface") || ')' FROM "aliases".
    // Since quote() turns NULL into the word NULL, a missing value does not make the whole line
    // NULL.
    std::string select =
        "SELECT " + sql_literal("INSERT INTO " + quoted_identifier(name) + " VALUES(");
    const std::vector<std::string> columns = column_names(db, name);
    for (size_t i = 0; i < columns.size(); ++i) {
      select += i ? " || ',' || " : " || ";
      select += "quote(" + quoted_identifier(columns[i]) + ")";
    }
    select += " || ')' FROM " + quoted_identifier(name);
    Statement rows(db.handle(), select);
    while (rows.step())
      line(rows.text(0));
  }
  // Written after all rows, so that triggers do not fire while a reload inserts them.
  const auto others = db.query(
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND type IN ('index', 'trigger', "
      "'view')");
  for (const auto& row : others)
    line(*row[0]);
  out += "\nCOMMIT;";
  return out;
}

Database load_db(const Bytes& dump) {
  Database db = open_memory();
  // A script that fails throws here, and the half-built database is closed on the way out.
  db.exec(dump);
  std::vector<std::string> present = column_names(db, "occurrences");
  const std::set<std::string> have(present.begin(), present.end());
  for (const Migration& m : kMigrations) {
    // A dump with original_raw but no value_type gets just the second column. With no occurrences
    // table at all, the ALTER fails and so does the load.
    if (!have.contains(m.column)) db.exec(m.definition);
  }
  return db;
}

Bytes dictionary_dump(const std::vector<Payload>& payloads) {
  // Written as dump_db prints the database these payloads make (kSchema, then the rows), with
  // no database in between: a register of a million values is not inserted to be read back.
  // Tables come in name order, each statement as created and its rows in insertion order;
  // values are literals as SQL's quote() makes them: up to a first NUL, quotes doubled.
  auto literal = [](Bytes& out, std::string_view text) {
    // With no NUL, find gives npos and the whole text is kept. For example, it's is written as
    // 'it''s'.
    text = text.substr(0, text.find('\0'));
    out += '\'';
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    out += '\'';
  };
  // Values are matched to columns by position, so each call below must list them in the order
  // kSchema declares.
  auto row = [&](Bytes& out, const char* table, std::initializer_list<std::string_view> values) {
    out += "\nINSERT INTO \"";
    out += table;
    out += "\" VALUES(";
    bool first = true;
    for (std::string_view v : values) {
      if (!first) out += ',';
      first = false;
      literal(out, v);
    }
    out += ");";
  };
  JsonStyle snapshot_style;
  snapshot_style.sort_keys = true;
  // Each table's rows are written where its statement stands, straight into the dump, which is
  // reserved at about its size: a large register's rows are not held twice.
  size_t estimate = 4096;
  for (const Payload& p : payloads) {
    for (const Occurrence& r : p.records) {
      estimate += 64 + r.file_name.size() + r.sheet.size() + r.cell.size() + r.original.size() +
                  r.anonymized.size() + r.token.size() + r.original_raw.size() +
                  r.value_type.size();
    }
    for (const auto& [token, surface] : p.aliases)
      estimate += 32 + token.size() + surface.size();
  }
  // Keys must equal the table names in kSchema. The meta table has no entry, so only its CREATE
  // statement is written.
  const std::map<std::string_view, std::function<void(Bytes&)>> rows_of = {
      {"aliases",
       [&](Bytes& out) {
         // One set for all payloads, so a token met again in a later payload is skipped and its
         // first surface stays.
         std::set<std::string> tokens;
         for (const Payload& p : payloads) {
           for (const auto& [token, surface] : p.aliases) {
             if (tokens.insert(token).second) row(out, "aliases", {token, surface});
           }
         }
       }},
      {"occurrences",
       [&](Bytes& out) {
         for (const Payload& p : payloads) {
           faults::at(faults::Step::database);
           for (const Occurrence& r : p.records) {
             row(out, "occurrences",
                 {r.file_name, r.sheet, r.cell, r.original, r.anonymized, r.token, r.original_raw,
                  r.value_type});
           }
         }
       }},
      {"snapshots", [&](Bytes& out) {
         for (const Payload& p : payloads)
           row(out, "snapshots", {p.name, dumps(p.snapshot, snapshot_style)});
       }}};
  std::map<std::string, std::string_view> tables;  // name -> its statement, in name order
  for (const char* sql : kSchema) {
    const std::string_view statement(sql);
    const size_t from = std::string_view("CREATE TABLE ").size();
    // The name runs from offset 13 to the next space: "CREATE TABLE aliases (" gives "aliases".
    // The statement views point into kSchema, which lives as long as the program.
    tables.emplace(std::string(statement.substr(from, statement.find(' ', from) - from)),
                   statement);
  }
  Bytes out;
  out.reserve(estimate);
  out += "BEGIN TRANSACTION;";
  // The map's order gives aliases, meta, occurrences, snapshots, the same as ORDER BY name in
  // dump_db.
  for (const auto& [name, statement] : tables) {
    out += '\n';
    out += statement;
    out += ';';
    if (const auto it = rows_of.find(name); it != rows_of.end()) it->second(out);
  }
  out += "\nCOMMIT;";
  return out;
}

}  // namespace anonymizer
