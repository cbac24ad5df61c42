/*
 * Pins down the SQL text in which an operation's dictionary is stored, and its way back into a
 * database. dictionary_dump writes that text straight from payloads, dump_db prints it from a live
 * database, and load_db runs it and adds columns that older dumps lack. The tests hold the two
 * writers to the same bytes, since a dump that is loaded and printed again must not change. They
 * also cover which alias wins and which dumps load_db refuses.
 */
#include "anonymizer/core/store/dictionary.hpp"

#include <gtest/gtest.h>

#include <random>

#include "anonymizer/core/base/digest.hpp"

namespace anonymizer {
namespace {

std::vector<Database::Row> rows(Database& db, const std::string& sql) {
  return db.query(sql);
}

// Fixes the schema text that each dump repeats, including the line breaks inside it and the
// missing one after COMMIT. The last two columns of occurrences carry defaults, which lets rows
// from older dumps go without them.
TEST(Dictionary, EmptyDatabaseDumpLayout) {
  Database db = empty_db();
  EXPECT_EQ(dump_db(db),
            "BEGIN TRANSACTION;\n"
            "CREATE TABLE aliases (token TEXT, surface TEXT);\n"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);\n"
            "CREATE TABLE occurrences (file_name TEXT, sheet TEXT, cell TEXT, original TEXT, "
            "anonymized TEXT, token TEXT, original_raw TEXT NOT NULL DEFAULT '', value_type TEXT "
            "NOT NULL DEFAULT 'text');\n"
            "CREATE TABLE snapshots (file_name TEXT, payload TEXT);\n"
            "COMMIT;");
}

// The stored layout, byte for byte: values as SQL literals with doubled quotes, line breaks
// left as they are, tables in name order, snapshots as sorted-key JSON.
TEST(Dictionary, OperationDumpLayout) {
  Payload p;
  p.name = "Договор.txt";
  // The keys are given out of order on purpose: the stored payload must list kind, output_name,
  // sha256. The apostrophe in the name passes through two layers: JSON leaves it alone, then the
  // SQL literal doubles it.
  p.snapshot = Json{{"sha256", "ab"}, {"kind", "txt"}, {"output_name", "Д'оговор__обезличено.txt"}};
  p.records.push_back({"Договор.txt", "", "line-1", "ООО 'Ромашка'\nИванов",
                       "[[ORG_001]]\n[[PERSON_001]]", "", "", "text"});
  p.aliases = {{"[[ORG_001]]", "ООО 'Ромашка'"}, {"[[PERSON_001]]", "Иванов"}};
  EXPECT_EQ(dictionary_dump({p}),
            "BEGIN TRANSACTION;\n"
            "CREATE TABLE aliases (token TEXT, surface TEXT);\n"
            "INSERT INTO \"aliases\" VALUES('[[ORG_001]]','ООО ''Ромашка''');\n"
            "INSERT INTO \"aliases\" VALUES('[[PERSON_001]]','Иванов');\n"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);\n"
            "CREATE TABLE occurrences (file_name TEXT, sheet TEXT, cell TEXT, original TEXT, "
            "anonymized TEXT, token TEXT, original_raw TEXT NOT NULL DEFAULT '', value_type TEXT "
            "NOT NULL DEFAULT 'text');\n"
            "INSERT INTO \"occurrences\" VALUES('Договор.txt','','line-1','ООО ''Ромашка''\n"
            "Иванов','[[ORG_001]]\n[[PERSON_001]]','','','text');\n"
            "CREATE TABLE snapshots (file_name TEXT, payload TEXT);\n"
            "INSERT INTO \"snapshots\" VALUES('Договор.txt','{\"kind\": \"txt\", \"output_name\": "
            "\"Д''оговор__обезличено.txt\", \"sha256\": \"ab\"}');\n"
            "COMMIT;");
}

// The dump is written without a database: it must read as the database itself prints the same
// rows, whatever the values hold (quotes, line breaks, NUL, bytes that are no UTF-8).
TEST(Dictionary, DumpEqualsTheDatabasePrintingTheSameRows) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(4);
  // The piece with a NUL needs its explicit length of 3, as a plain literal would end after "a".
  // Single and doubled quotes are both present, so that joined pieces also form longer runs of
  // quotes.
  const std::vector<std::string> pieces = {
      "'",        "''",          "\n", "\r\n", "Ромашка", "\"", ",", ");", std::string("a\0b", 3),
      "\xff\xfe", "[[ORG_001]]", ""};
  // Joins zero to three pieces, so empty values occur too.
  auto value = [&] {
    std::string v;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n)
      v += pieces[rng() % pieces.size()];
    return v;
  };
  std::vector<Payload> payloads(3);
  Database db = empty_db();
  for (Payload& p : payloads) {
    p.name = value() + ".xlsx";
    p.snapshot = Json{{"kind", "xlsx"}, {"note", "O'Reilly"}};
    // The JSON is spelled out by hand, with a space after each colon and comma, because the
    // database stores it as plain text. dictionary_dump has to produce exactly this form from the
    // Json object.
    db.query("INSERT INTO snapshots (file_name, payload) VALUES (?, ?)",
             {p.name, "{\"kind\": \"xlsx\", \"note\": \"O'Reilly\"}"});
    for (int i = 0; i < 40; ++i) {
      Occurrence r{value(), value(), value(), value(), value(), value(), value(), value()};
      db.query(
          "INSERT INTO occurrences (file_name, sheet, cell, original, anonymized, token, "
          "original_raw, value_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {r.file_name, r.sheet, r.cell, r.original, r.anonymized, r.token, r.original_raw,
           r.value_type});
      // Moved only after the insert above has used the fields; the other way round the database
      // would get emptied strings.
      p.records.push_back(std::move(r));
    }
    // Three payloads draw 30 tokens out of 12 possible ones, so repeats are certain. The payload
    // keeps each pair, while the database takes a token only once, which leaves dictionary_dump to
    // drop the later ones itself.
    for (int i = 0; i < 10; ++i) {
      // Tokens repeat across payloads: the first surface stays.
      const std::string token = "[[ORG_" + std::to_string(rng() % 12) + "]]";
      const std::string surface = value();
      p.aliases.emplace_back(token, surface);
      if (db.query("SELECT 1 FROM aliases WHERE token = ?", {token}).empty()) {
        db.query("INSERT INTO aliases (token, surface) VALUES (?, ?)", {token, surface});
      }
    }
  }
  EXPECT_EQ(dictionary_dump(payloads), dump_db(db));
}

TEST(Dictionary, RoundTripKeepsEveryValue) {
  // The seven raw bytes hold a NUL and bytes that are not UTF-8, so they travel as base64 text and
  // are decoded again after loading.
  const std::string binary_b64 = base64_encode(std::string("\x00\x01\xff\xfe'\n\r", 7));
  const std::vector<std::string> values = {"строка 1\nстрока 2\r\nстрока 3",
                                           "O'Reilly ''двойные'' \"кавычки\"",
                                           "Ёлка — «Ель»",
                                           binary_b64,
                                           "",
                                           "--; DROP TABLE aliases; --",
                                           "\t ведущий пробел "};
  Payload p;
  p.name = "Файл.xlsx";
  for (const std::string& v : values) {
    p.records.push_back({"Файл.xlsx", "Лист 1", "B7", v, v + "!", "", v, "number"});
    // The token number is the list size plus one, so it equals the position of the value counted
    // from 1. The base64 text is the fourth value and is therefore found under [[ORG_4]] below.
    p.aliases.push_back({"[[ORG_" + std::to_string(p.aliases.size() + 1) + "]]", v});
  }
  const Bytes dump = dictionary_dump({p});
  Database db = load_db(dump);
  // Row order is the only link between a row and its expected value, hence the sort by rowid.
  const auto occurrences = rows(db,
                                "SELECT original, anonymized, original_raw, value_type "
                                "FROM occurrences ORDER BY rowid");
  ASSERT_EQ(occurrences.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(occurrences[i][0], values[i]);
    EXPECT_EQ(occurrences[i][1], values[i] + "!");
    EXPECT_EQ(occurrences[i][2], values[i]);
    EXPECT_EQ(occurrences[i][3], "number");
  }
  EXPECT_EQ(base64_decode(*rows(db, "SELECT surface FROM aliases WHERE token = '[[ORG_4]]'")[0][0]),
            std::string("\x00\x01\xff\xfe'\n\r", 7));
  // Dumping what was loaded gives the same bytes.
  EXPECT_EQ(dump_db(db), dump);
}

// This occurrences table has six columns, and its INSERT names none of them, so SQLite accepts it
// only while the table has exactly six. The two newer columns must therefore be added after the
// dump has run; the old row then reads '' and 'text' from their defaults.
TEST(Dictionary, OlderDumpMigrates) {
  const Bytes old =
      "BEGIN TRANSACTION;\n"
      "CREATE TABLE aliases (token TEXT, surface TEXT);\n"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);\n"
      "CREATE TABLE occurrences (file_name TEXT, sheet TEXT, cell TEXT, original TEXT, "
      "anonymized TEXT, token TEXT);\n"
      "INSERT INTO \"occurrences\" VALUES('a.csv','','A1','Иванов\n"
      "Пётр','[[PERSON_001]]','');\n"
      "CREATE TABLE snapshots (file_name TEXT, payload TEXT);\n"
      "COMMIT;";
  Database db = load_db(old);
  const auto r = rows(db, "SELECT original, original_raw, value_type FROM occurrences");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "Иванов\nПётр");
  EXPECT_EQ(r[0][1], "");
  EXPECT_EQ(r[0][2], "text");
  // New rows get the defaults too, and a migrated dictionary dumps like a current one.
  db.exec("INSERT INTO occurrences (file_name) VALUES ('b.csv')");
  EXPECT_EQ(
      rows(db, "SELECT original_raw, value_type FROM occurrences WHERE file_name = 'b.csv'")[0],
      (Database::Row{"", "text"}));
  EXPECT_NE(dump_db(db).find("original_raw TEXT NOT NULL DEFAULT ''"), std::string::npos);
}

// Each column has to be checked by itself: original_raw is already there, and adding it a second
// time would be an error in SQLite. The stored 'raw' must survive while value_type is filled with
// 'text'.
TEST(Dictionary, OneMissingColumnMigratesAlone) {
  const Bytes old =
      "BEGIN TRANSACTION;\n"
      "CREATE TABLE occurrences (file_name TEXT, sheet TEXT, cell TEXT, original TEXT, "
      "anonymized TEXT, token TEXT, original_raw TEXT NOT NULL DEFAULT '');\n"
      "INSERT INTO \"occurrences\" VALUES('a','','A1','x','y','','raw');\n"
      "COMMIT;";
  Database db = load_db(old);
  EXPECT_EQ(rows(db, "SELECT original_raw, value_type FROM occurrences")[0],
            (Database::Row{"raw", "text"}));
}

// Both payloads use [[ORG_001]] with a different spelling, and the one from the earlier payload
// stays. The order in which payloads are passed therefore decides which surface is stored.
// Snapshots are not merged: each payload gets its own row.
TEST(Dictionary, FirstPayloadWinsAnAlias) {
  Payload a;
  a.name = "a.txt";
  a.aliases = {{"[[ORG_001]]", "Ромашка"}};
  Payload b;
  b.name = "b.txt";
  b.aliases = {{"[[ORG_001]]", "РОМАШКА"}, {"[[ORG_002]]", "Лютик"}};
  Database db = load_db(dictionary_dump({a, b}));
  EXPECT_EQ(rows(db, "SELECT token, surface FROM aliases ORDER BY rowid"),
            (std::vector<Database::Row>{{"[[ORG_001]]", "Ромашка"}, {"[[ORG_002]]", "Лютик"}}));
  EXPECT_EQ(rows(db, "SELECT file_name FROM snapshots ORDER BY rowid"),
            (std::vector<Database::Row>{{"a.txt"}, {"b.txt"}}));
}

// A dump comes from the secret store; it may build tables but must not reach any file.
TEST(Dictionary, DumpCannotReachFiles) {
  const std::string path = ::testing::TempDir() + "/anonymizer-attached.db";
  // SQLite creates an attached file only when something is written to it, so the CREATE TABLE is
  // needed to make the check below meaningful. The throw alone would not show that the disk was
  // left untouched.
  EXPECT_THROW(load_db("ATTACH DATABASE '" + path + "' AS x; CREATE TABLE x.t (a);"),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Dictionary, BrokenDumpIsAnError) {
  // The text stops in the middle of a statement inside an open transaction; this must surface as
  // an exception and not as a partly filled database.
  EXPECT_THROW(load_db("BEGIN TRANSACTION;\nCREATE TABLE occurrences (a TEXT"), std::runtime_error);
  EXPECT_THROW(load_db(""), std::runtime_error);  // no occurrences table to migrate
}

}  // namespace
}  // namespace anonymizer
