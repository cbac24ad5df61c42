// anonymizer-cli: the headless front end over Session. Every command is a few engine calls
// and a JSON printer; no logic of its own.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/base/version.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/formats/folders.hpp"
#include "anonymizer/core/model/normalize.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace {

using anonymizer::Json;
namespace fs = std::filesystem;

// The command line after parsing, as every command reads it. Both maps are keyed by the option
// name with its dashes, and global and command options share them. An option that was not given
// has no entry, so commands test with contains() and fall back to their own default.
struct Options {
  std::string command;
  std::vector<std::string> args;              // positional arguments after the command
  std::map<std::string, std::string> values;  // --name value
  // Only flags that were given are entered, with the value true; presence of the key is what the
  // commands look at.
  std::map<std::string, bool> flags;          // --name
};

// A mistake in how the program was called. main prints it together with the usage line and exits
// with 2, while a plain runtime_error ends with 1 and no usage line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each command with the options it accepts (the global ones come on top); anything else on the
// command line is refused, so a mistyped option never goes unnoticed.
struct CommandSpec {
  // Must also be a key of kCommands: a name listed only here would be parsed and then refused by
  // main as unknown.
  const char* name;
  const char* help;
  std::vector<std::pair<const char*, const char*>> values;  // --name, what it holds
  std::vector<std::pair<const char*, const char*>> flags;
  const char* positional;  // what the positional arguments are; null: none
};

// The sheet choice of import, findings and anonymize: one list for every workbook among the
// files, so that a script never gets a copy with sheets it did not ask for.
constexpr std::pair<const char*, const char*> kSheetsOption = {
    "--sheets",
    "sheets to keep in every workbook among the files, names separated by commas, as written in "
    "the workbook; a workbook that lacks one of them is refused and nothing is done"};
constexpr std::pair<const char*, const char*> kFreezeOption = {
    "--freeze-dependencies",
    "with --sheets: formulas of kept sheets that read a left-out sheet keep their last values"};

constexpr std::pair<const char*, const char*> kRecursiveOption = {
    "--recursive", "a folder among the files: also the files of its subfolders"};

// The clean-ups of hidden content, applied to documents and workbooks as they are imported.
const std::vector<std::pair<const char*, const char*>> kCleanupFlags = {
    {"--docx-cleanup",
     "DOCX: accept tracked changes, remove comments, hidden text and author names"},
    {"--remove-images", "DOCX and XLSX: remove pictures, drawings, charts and diagrams"},
    {"--remove-attachments",
     "DOCX and XLSX: remove embedded files, controls, custom XML data and macros"},
    {"--freeze-fields", "DOCX: replace fields other than page numbers by their shown result"}};

// Takes the command's own flags by value, so the list can be extended in place and returned; the
// clean-up flags come last in the command's help.
std::vector<std::pair<const char*, const char*>> with_cleanup(
    std::vector<std::pair<const char*, const char*>> flags) {
  flags.insert(flags.end(), kCleanupFlags.begin(), kCleanupFlags.end());
  return flags;
}

// The table parse() builds the subcommands from. It is a function-local static, filled on the
// first call, by which time kCleanupFlags, a namespace-scope object that with_cleanup() copies
// from, has been initialized.
const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = {
      {"import",
       "imports the files (a folder: every supported file in it): one result per file and the "
       "imported sources",
       {kSheetsOption},
       {kFreezeOption, kRecursiveOption},
       "FILE"},
      {"findings",
       "imports and analyzes the files (a folder: every supported file in it): sources, "
       "findings and the summary",
       {kSheetsOption},
       with_cleanup({kFreezeOption, kRecursiveOption}),
       "FILE"},
      {"detect",
       "hits of the detector in standard input",
       {{"--role", "column role of the text"},
        {"--kinds", "kinds to report, separated by commas"},
        {"--left-label", "label left of the value"}},
       {{"--jsonl", "one JSON record per input line"}},
       nullptr},
      {"norm",
       "normal forms of {\"kind\", \"surface\"} lines",
       {},
       {{"--jsonl", "required"}},
       nullptr},
      {"role", "column roles of {\"header\"} lines", {}, {{"--jsonl", "required"}}, nullptr},
      {"anonymize",
       "imports, analyzes and writes anonymized copies (of a folder: in the same layout under "
       "--out)",
       {{"--out", "folder of the copies"}, kSheetsOption},
       with_cleanup({{"--yes", "accept the items the second scan still finds"},
                     {"--pages-reviewed",
                      "PDF files and images: their recognized pages were checked (without it a "
                      "scan is refused, as the window asks to look at its pages first)"},
                     {"--operation-names", "prefix the copies' names with the operation id"},
                     kFreezeOption,
                     kRecursiveOption}),
       "FILE"},
      {"check",
       "compares a returned copy with its snapshot",
       {{"--operation", "operation id (found from the file when not given)"},
        {"--source", "source name in the operation"}},
       {},
       "FILE"},
      {"restore",
       "restores a returned copy into a folder",
       {{"--operation", "operation id (found from the file when not given)"},
        {"--out", "folder of the restored file"},
        {"--source", "source name in the operation"}},
       {{"--acknowledge", "restore even when the copy differs from its snapshot"}},
       "FILE"},
      {"operations", "the registry's operations", {}, {}, nullptr},
      {"details",
       "files and aliases of an operation",
       {},
       {{"--no-aliases", "leave out the aliases"}},
       "ID"},
      {"delete", "deletes an operation's dictionary and registry entry", {}, {}, "ID"},
  };
  return specs;
}

// Parses the command line; returns absent when help or the version was asked for and printed.
std::optional<Options> parse(int argc, char** argv) {
  CLI::App app{"anonymizer-cli: the headless front end of the anonymizer", "anonymizer-cli"};
  // Lets a global option stand after the command too, as in "detect --mode full": what the
  // subcommand does not know is offered to the program. Subcommands take this setting over when
  // they are created, so it has to come before add_subcommand.
  app.fallthrough();
  // Zero commands are allowed so that "--version" works alone and main can print its own usage
  // line; a second command is not.
  app.require_subcommand(0, 1);
  // (option name, the value it was bound to, the option): one entry per command it is on.
  std::vector<std::tuple<std::string, std::string*, CLI::Option*>> values;
  std::vector<std::pair<std::string, CLI::Option*>> flags;
  // Storage the options write into during app.parse. It has to be a map: its elements stay where
  // they are as more are added, so the pointers kept in values and inside the options remain
  // valid, which a growing vector would not give.
  std::map<std::string, std::string> bound;
  const auto add_value = [&](CLI::App& on, const std::string& name, const std::string& help) {
    // The command name is part of the key, so "check--source" and "restore--source" are separate
    // strings although both options are called --source.
    std::string* value = &bound[on.get_name() + name];
    values.emplace_back(name, value, on.add_option(name, *value, help));
  };
  // A flag needs no bound variable; only its count is read after parsing.
  const auto add_flag = [&](CLI::App& on, const std::string& name, const std::string& help) {
    flags.emplace_back(name, on.add_flag(name, help));
  };
  add_value(app, "--data-dir", "data folder");
  add_value(app, "--mode", "quick, standard or full");
  add_flag(app, "--memory-vault", "keep dictionaries in memory only");
  add_flag(app, "--progress", "progress lines on standard error");
  add_flag(app, "--version", "print the version and exit");

  // Declared before the subcommands because their positional options are bound directly to o.args.
  // All commands can share that one vector, since at most one of them is chosen.
  Options o;
  std::map<std::string, CLI::App*> commands;
  for (const CommandSpec& spec : command_specs()) {
    CLI::App* sub = app.add_subcommand(spec.name, spec.help);
    commands[spec.name] = sub;
    for (const auto& [name, help] : spec.values)
      add_value(*sub, name, help);
    for (const auto& [name, help] : spec.flags)
      add_flag(*sub, name, help);
    // The positional arguments are not marked as required, so each command checks their number
    // itself and words its own message. A command with null here gets no such option, and a stray
    // argument ends in the ExtrasError branch below.
    if (spec.positional) sub->add_option(spec.positional, o.args, spec.positional);
  }

  // The handlers go from the special to the general: the first three types all derive from
  // ParseError, which would swallow them if it stood first.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // "COMMAND --help" describes the command, "--help" alone the program.
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    // get_subcommands() holds the commands seen on the command line, so an empty list means that
    // help was asked for without one.
    std::cout << (chosen.empty() ? app.help() : chosen.front()->help());
    return std::nullopt;
  } catch (const CLI::ExtrasError& e) {
    const std::string what = e.what();
    // Keeps only the arguments from the library's sentence: "The following argument was not
    // expected: --foo" leaves "--foo".
    throw UsageError("usage: лишний или неизвестный аргумент: " + what.substr(what.find(": ") + 2));
  } catch (const CLI::ArgumentMismatch& e) {
    const std::string what = e.what();
    // Here the option name stands before the first colon: "--out: 1 required TEXT missing" leaves
    // "--out".
    throw UsageError("usage: после " + what.substr(0, what.find(':')) + " нужно значение");
  } catch (const CLI::ParseError& e) {
    throw UsageError(std::string("usage: ") + e.what());
  }
  // If no subcommand was parsed, o.command stays empty, and main answers with the usage line.
  for (const auto& [name, sub] : commands) {
    if (sub->parsed()) o.command = name;
  }
  // Moves the given values under the plain option name, without the command in front. The same
  // name can occur for several commands, but those not chosen have a count of 0 and so cannot
  // overwrite the chosen one's value.
  for (const auto& [name, value, option] : values) {
    if (option->count() > 0) o.values[name] = *value;
  }
  for (const auto& [name, option] : flags) {
    if (option->count() > 0) o.flags[name] = true;
  }
  // Looked at only after a successful parse: an unknown option next to --version is still refused,
  // and a command next to it is not run.
  if (o.flags.contains("--version")) {
    std::cout << "anonymizer-cli " << anonymizer::version() << "\n";
    return std::nullopt;
  }
  return o;
}

void print(const Json& doc) {
  std::cout << anonymizer::dumps(doc) << "\n";
}

// Without --progress the callback is empty. With it, lines such as "3/10 label" go to standard
// error, so that standard output holds nothing but JSON.
anonymizer::Progress progress_printer(const Options& o) {
  if (!o.flags.contains("--progress")) return {};
  return [](int done, int total, const std::string& label) {
    std::cerr << done << "/" << total << " " << label << "\n";
  };
}

// Prepares the data folder, the vault and the session, in that order, since the later ones are
// given the folder. Commands check their arguments before calling this, so a wrong call leaves no
// new folder behind.
std::unique_ptr<anonymizer::Session> open_session(const Options& o) {
  const fs::path root = o.values.contains("--data-dir") ? fs::path(o.values.at("--data-dir"))
                                                        : anonymizer::default_root();
  // An existing folder is fine; a failure throws and reaches main as a std::exception, exit code
  // 1.
  fs::create_directories(root);
  std::shared_ptr<anonymizer::Vault> vault;
  // Only the vault changes with this flag: the data folder is still created and handed to the
  // session.
  if (o.flags.contains("--memory-vault")) {
    vault = std::make_shared<anonymizer::MemoryVault>();
  } else {
    vault = anonymizer::open_vault(root);
  }
  const std::string mode = o.values.contains("--mode") ? o.values.at("--mode") : "standard";
  auto session = std::make_unique<anonymizer::Session>(vault, root, mode);
  // Sent to standard error, so a recovery notice does not break the JSON a script reads.
  for (const std::string& message : session->recovery_messages) {
    std::cerr << message << "\n";
  }
  return session;
}

// A workbook restricted to some sheets lists them, in workbook order, as "sheets".
Json sources_json(anonymizer::Session& session) {
  Json list = Json::array();
  for (const auto& s : session.sources) {
    Json item = {{"file_id", s.file_id},
                 {"name", s.name},
                 {"kind", std::string(kind_name(s.kind))},
                 {"encoding", s.encoding},
                 {"newline", s.newline}};
    // Only sources with recognition data get a "recognition" object; a count missing from that
    // data is printed as 0 and a missing "reviewed" as false.
    if (s.ocr_info) {
      item["recognition"] = {{"pages", s.ocr_info->value("pages", 0)},
                             {"fragments", s.ocr_info->value("fragments", 0)},
                             {"low_confidence", s.ocr_info->value("low_confidence", 0)},
                             {"reviewed", s.ocr_info->value("reviewed", false)}};
    }
    if (s.selected_sheets) {
      Json sheets = Json::array();
      // Walks the workbook's own list and filters it by the selection, because the selection's
      // order is not the one wanted: with sheets A, B, C and the selection C, A, the result is
      // ["A", "C"].
      for (const std::string& name : session.sheet_names(s.file_id)) {
        if (s.selected_sheets->contains(name)) sheets.push_back(name);
      }
      item["sheets"] = sheets;
    }
    list.push_back(std::move(item));
  }
  return list;
}

// Splits without trimming or dropping anything: "A, B" gives "A" and " B", "A,,B" has an empty
// middle part, and an empty text gives one empty part. parse_kinds() skips empty parts;
// apply_sheets() passes the list on as it is.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  // The comparison includes the end so that a trailing comma yields a last empty part. For "A,"
  // (size 2) the first round takes "A" and sets from to 2, the second adds "" and sets it to 3,
  // which ends the loop.
  while (from <= text.size()) {
    // With no further comma, find() returns npos, which min() turns into the end of the text; the
    // last part then runs to the end, and from becomes size + 1.
    const size_t comma = std::min(text.find(',', from), text.size());
    parts.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return parts;
}

// The clean-up switches, set before the import so that every file is prepared once.
void apply_cleanup(const Options& o, anonymizer::Session& session) {
  anonymizer::ExportOptions options;
  options.images = o.flags.contains("--remove-images");
  options.attachments = o.flags.contains("--remove-attachments");
  options.fields = o.flags.contains("--freeze-fields");
  // Called even when none of the switches was given; all four settings are then false.
  session._set_package_options(o.flags.contains("--docx-cleanup"), options);
}

// With --sheets, every imported workbook is reduced to those sheets. A refusal names the file
// on standard error and ends the command: nothing is analyzed or written.
void apply_sheets(const Options& o, anonymizer::Session& session) {
  if (!o.values.contains("--sheets")) return;
  const std::vector<std::string> names = split_commas(o.values.at("--sheets"));
  for (const auto& source : session.sources) {
    // A source without sheets is not a workbook, so it is passed over instead of being refused for
    // lacking the named sheets.
    if (session.sheet_names(source.file_id).empty()) continue;
    try {
      session.set_sheets(source.file_id, names, o.flags.contains("--freeze-dependencies"));
    } catch (const anonymizer::AnonymizerError& e) {
      std::cerr << source.path.string() << ": " << e.message() << "\n";
      // Rethrown so that main prints the error code and exits with 2. Workbooks earlier in the
      // list are already restricted by then, but only in a session that ends with the command.
      throw;
    }
  }
}

// The files of the command line: a file as it is, a folder as its readable files (with
// --recursive, also those of its subfolders). With each file of a folder, the folder its copy
// goes to under --out: its place under the folder named.
struct Inputs {
  // In the order of the command line, with each folder replaced on the spot by its files.
  std::vector<fs::path> paths;
  // The key is the same path value that goes into paths; cmd_anonymize looks a source up here by
  // its path. A file named directly has no entry.
  std::map<fs::path, fs::path> subfolders;  // path -> relative folder, for files of folders
};

Inputs inputs_of(const Options& o) {
  Inputs in;
  const bool recursive = o.flags.contains("--recursive");
  for (const std::string& arg : o.args) {
    const fs::path given(arg);
    std::error_code error;
    // The overload with an error code does not throw: a path that is missing or cannot be examined
    // counts as a file and goes to the import with the others, instead of stopping the command
    // here.
    if (!fs::is_directory(given, error)) {
      in.paths.push_back(given);
      continue;
    }
    const std::vector<fs::path> found = anonymizer::readable_files_in(given, recursive);
    for (const fs::path& path : found) {
      // Works on the text of the paths alone: for the folder "in", the file "in/2024/a.docx" gets
      // "2024" and "in/a.docx" gets ".". If two folder arguments yield the same path, the later
      // one's place is kept.
      in.subfolders[path] = path.parent_path().lexically_relative(given);
      in.paths.push_back(path);
    }
  }
  return in;
}

// Imports the inputs; a file that cannot be read is named on standard error and the others go
// on. Returns whether every file was read (a duplicate counts as read).
bool import_inputs(const Options& o, anonymizer::Session& session, const Inputs& in,
                   std::vector<anonymizer::ImportResult>* results = nullptr) {
  bool all = true;
  for (auto& r : session.import_files(in.paths, progress_printer(o))) {
    if (r.status == "error") {
      std::cerr << r.path.string() << ": " << r.error << "\n";
      all = false;
    }
    // Last step for r, since moving it out takes away the path and error text printed above.
    // Callers that need only the verdict pass no vector.
    if (results) results->push_back(std::move(r));
  }
  return all;
}

// Prints the results of all files even when some failed; the exit code 1 then tells a script that
// the list is not complete. A refused --sheets throws before the printing, so standard output
// stays empty.
int cmd_import(const Options& o) {
  if (o.args.empty()) throw UsageError("import: укажите файлы");
  auto session = open_session(o);
  std::vector<anonymizer::ImportResult> results;
  const bool all = import_inputs(o, *session, inputs_of(o), &results);
  // Possible only after the import, when the sources are known, and needed before sources_json(),
  // which reports the restriction.
  apply_sheets(o, *session);
  Json list = Json::array();
  for (const auto& r : results) {
    list.push_back({{"path", r.path.string()}, {"status", r.status}, {"error", r.error}});
  }
  print({{"results", list}, {"sources", sources_json(*session)}});
  return all ? 0 : 1;
}

// Runs fn on every JSON line of standard input and prints one JSON line per input line.
int each_jsonl_line(const std::function<Json(const Json&)>& fn) {
  std::string line;
  int number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    // getline removes only the '\n'; the '\r' of Windows line ends has to go too, or a blank line
    // would not be seen as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    Json out;
    // fn runs inside the try as well, so a missing key or a value of the wrong type is reported
    // with its line number just like malformed JSON. Exceptions of other kinds, such as a
    // UsageError from parse_kinds(), pass through unchanged.
    try {
      out = fn(Json::parse(line));
    } catch (const Json::exception& e) {
      throw std::runtime_error("строка " + std::to_string(number) + ": неверная запись JSON (" +
                               e.what() + ")");
    }
    print(out);
  }
  return 0;
}

// Needs no session, so neither the data folder nor the vault is touched. The text is converted to
// UTF-32 for norm_for() and back to UTF-8 for the output.
int cmd_norm(const Options& o) {
  if (!o.flags.contains("--jsonl")) throw UsageError("norm: нужен флаг --jsonl");
  return each_jsonl_line([](const Json& in) {
    const std::u32string surface = anonymizer::utf8_to_u32(in.at("surface").get<std::string>());
    const std::string kind = in.at("kind").get<std::string>();
    return Json{{"norm", anonymizer::u32_to_utf8(anonymizer::norm_for(kind, surface))}};
  });
}

int cmd_role(const Options& o) {
  if (!o.flags.contains("--jsonl")) throw UsageError("role: нужен флаг --jsonl");
  return each_jsonl_line([](const Json& in) {
    const std::u32string header = anonymizer::utf8_to_u32(in.at("header").get<std::string>());
    return Json{{"role", anonymizer::column_role(header)}};
  });
}

int cmd_operations(const Options& o) {
  auto session = open_session(o);
  print(session->operations());
  return 0;
}

// Returns a reference into o.args, so it is valid as long as the options are; main keeps them
// until the command has returned.
const std::string& operation_argument(const Options& o) {
  if (o.args.size() != 1) throw UsageError(o.command + ": укажите номер операции");
  return o.args.front();
}

int cmd_details(const Options& o) {
  const std::string& id = operation_argument(o);
  auto session = open_session(o);
  print(session->operation_details(id, !o.flags.contains("--no-aliases")));
  return 0;
}

int cmd_delete(const Options& o) {
  const std::string& id = operation_argument(o);
  auto session = open_session(o);
  session->delete_operation(id);
  // Reached only when the deletion did not throw, so a script can rely on this line as the
  // confirmation.
  print({{"deleted", id}});
  return 0;
}

// Absent, not an empty name, when --source was not given, so that validate_restoration() can tell
// the two apart.
std::optional<std::string> source_option(const Options& o) {
  if (!o.values.contains("--source")) return std::nullopt;
  return o.values.at("--source");
}

// The returned file and the operation of check and restore.
// The operation and the returned file. Without --operation, the operation is found from the
// file (its name, the registry's copy names, the tokens it holds); the choice and its reason go
// to standard error.
std::pair<std::string, fs::path> restoration_arguments(const Options& o,
                                                       anonymizer::Session& session) {
  // Relies on require_one_file() having run: front() on an empty list is undefined behavior.
  const fs::path file = o.args.front();
  // An operation given by the user is taken as it is, without a search and without a note on
  // standard error.
  if (o.values.contains("--operation")) return {o.values.at("--operation"), file};
  const anonymizer::OperationGuess guess = session.find_operation(file);
  // An empty id means that no operation was settled on; the reason for that becomes the error
  // message, and the exit code is 2.
  if (guess.operation_id.empty()) {
    throw anonymizer::AnonymizerError(guess.reason, anonymizer::errc::kMatch);
  }
  std::cerr << "operation: " << guess.operation_id << " (" << guess.reason << ")\n";
  return {guess.operation_id, file};
}

void require_one_file(const Options& o) {
  if (o.args.size() != 1) throw UsageError(o.command + ": укажите один файл");
}

// The exit code is 0 whenever the comparison could be made, even if the copy differs; a script has
// to read "critical" and "diff" to learn the outcome.
int cmd_check(const Options& o) {
  require_one_file(o);
  auto session = open_session(o);
  const auto [operation, file] = restoration_arguments(o, *session);
  const auto v = session->validate_restoration(operation, file, source_option(o));
  print({{"diff", anonymizer::diff_json(v.diff)},
         {"critical", anonymizer::critical(v.diff)},
         {"report", v.report},
         {"source_name", v.source_name},
         {"identity_verified", v.identity_verified},
         {"file_digest", v.file_digest},
         {"financial_checked", v.financial_checked},
         {"output_name", v.output_name}});
  return 0;
}

int cmd_restore(const Options& o) {
  require_one_file(o);
  if (!o.values.contains("--out")) throw UsageError("restore: укажите --out");
  auto session = open_session(o);
  const auto [operation, file] = restoration_arguments(o, *session);
  // The validation comes first because restore() is given its findings: the source name, which is
  // thereby settled even without --source, and the digest of the file that was compared.
  const auto v = session->validate_restoration(operation, file, source_option(o));
  const auto r =
      session->restore(operation, file, o.values.at("--out"), o.flags.contains("--acknowledge"),
                       v.source_name, v.file_digest, {}, progress_printer(o));
  Json out = {{"written", r.written}, {"report", r.report}};
  // "path" appears only when there is a written file to name, so its absence goes with a refusal.
  if (r.path) out["path"] = r.path->string();
  print(out);
  if (r.written) return 0;
  // Refused to write: a script must not take this for a restored file.
  std::cerr << "error: " << anonymizer::errc::kAcknowledge
            << ": Копия отличается от снимка; восстановление без подтверждения не выполняется "
               "(--acknowledge)\n";
  return 2;
}

// Imports the files and analyzes them; files that cannot be read are reported on standard
// error and left out, as the window leaves them out of its list.
int cmd_findings(const Options& o) {
  if (o.args.empty()) throw UsageError("findings: укажите файлы");
  auto session = open_session(o);
  apply_cleanup(o, *session);
  const bool all = import_inputs(o, *session, inputs_of(o));
  if (session->sources.empty()) {
    throw anonymizer::AnonymizerError(
        "Ни один из файлов не загружен; причины названы выше. Исправьте файлы и повторите.",
        anonymizer::errc::kEmpty);
  }
  apply_sheets(o, *session);
  // Standard output is still empty up to here, so an error in the import, the sheet choice or the
  // analysis leaves no half-written document.
  session->analyze(progress_printer(o));
  // Printed finding by finding, as the whole document would print: the list of a large register
  // is never held as one JSON value.
  std::cout << "{\"sources\": " << anonymizer::dumps(sources_json(*session)) << ", \"findings\": [";
  // The separator goes in front of each item but the first, which leaves no trailing comma and
  // prints an empty list as [].
  bool first = true;
  for (const auto& f : session->findings) {
    Json item{{"id", f.id},
              {"entity_type", f.entity_type},
              {"surface", anonymizer::u32_to_utf8(f.surface)},
              {"norm", anonymizer::u32_to_utf8(f.norm)},
              {"file_name", f.file_name},
              {"sheet", f.sheet},
              {"cell", f.cell},
              {"start", f.start},
              {"end", f.end},
              {"reason", f.reason},
              {"confidence", f.confidence},
              {"selected", f.selected},
              {"token", f.token},
              {"origin", f.origin},
              {"manual", f.manual},
              {"continuation", f.continuation},
              {"overridden", f.overridden}};
    // Findings without a region have no "region" key at all, rather than a null one.
    if (f.region) {
      item["region"] = {{"x", f.region->x},
                        {"y", f.region->y},
                        {"width", f.region->width},
                        {"height", f.region->height}};
    }
    std::cout << (first ? "" : ", ") << anonymizer::dumps(item);
    first = false;
  }
  std::cout << "], \"summary\": " << anonymizer::dumps(Json(session->summary())) << "}\n";
  return all ? 0 : 1;
}

// One line per remaining item on standard error, as the window's pre-save review lists them.
void print_remaining(const std::vector<anonymizer::RemainingItem>& items) {
  for (const auto& item : items) {
    std::cerr << "review: "
              << anonymizer::dumps(Json{{"entity_type", item.entity_type},
                                        {"surface", anonymizer::u32_to_utf8(item.surface)},
                                        {"start", item.start},
                                        {"end", item.end},
                                        {"reason", item.reason},
                                        {"confidence", item.confidence},
                                        {"file_name", item.file_name},
                                        {"sheet", item.sheet},
                                        {"cell", item.cell},
                                        {"excluded", item.excluded},
                                        {"package_warning", item.package_warning}})
              << "\n";
  }
}

// Imports, analyzes and builds the copies. What the second scan leaves is listed on standard
// error; the build goes on with it only when --yes was given.
int cmd_anonymize(const Options& o) {
  if (o.args.empty()) throw UsageError("anonymize: укажите файлы");
  if (!o.values.contains("--out")) throw UsageError("anonymize: укажите папку --out");
  auto session = open_session(o);
  apply_cleanup(o, *session);
  const Inputs in = inputs_of(o);
  const bool all = import_inputs(o, *session, in);
  if (session->sources.empty()) {
    throw anonymizer::AnonymizerError(
        "Ни один из файлов не загружен; причины названы выше. Исправьте файлы и повторите.",
        anonymizer::errc::kEmpty);
  }
  apply_sheets(o, *session);
  // Set before the analysis and the build, and only on sources with recognition data; for others
  // the flag has no effect. The loop takes references because the session's own sources have to
  // change.
  if (o.flags.contains("--pages-reviewed")) {
    for (auto& source : session->sources) {
      if (source.ocr_info) (*source.ocr_info)["reviewed"] = true;
    }
  }
  session->analyze(progress_printer(o));
  const bool yes = o.flags.contains("--yes");
  // Answers whether the build may go on: with nothing left it is true, with three items left it is
  // true only under --yes. The items are listed in either case, so --yes does not hide what was
  // accepted.
  const auto review = [yes](const std::vector<anonymizer::RemainingItem>& items) {
    print_remaining(items);
    return items.empty() || yes;
  };
  // inputs_of() knows files by path, build_copy() by file id; this loop carries the relative
  // folders over. Sources that were named directly, not through a folder, get no entry.
  std::map<std::string, fs::path> subfolders;
  for (const auto& source : session->sources) {
    const auto folder = in.subfolders.find(source.path);
    if (folder != in.subfolders.end()) subfolders[source.file_id] = folder->second;
  }
  const auto result =
      session->build_copy(fs::path(o.values.at("--out")), review, progress_printer(o), {},
                          o.flags.contains("--operation-names"), subfolders);
  Json outputs = Json::array();
  for (const auto& path : result.outputs)
    outputs.push_back(path.string());
  print({{"operation_id", result.operation_id}, {"outputs", outputs}, {"summary", result.summary}});
  // The copies of the readable files exist even when this is 1; the code says that at least one
  // input was left out.
  return all ? 0 : 1;
}

Json hits_json(const std::vector<anonymizer::Hit>& hits) {
  Json list = Json::array();
  for (const auto& h : hits) {
    Json item = {{"start", h.start},
                 {"end", h.end},
                 {"surface", anonymizer::u32_to_utf8(h.surface)},
                 {"entity_type", h.entity_type},
                 {"reason", h.reason},
                 {"confidence", h.confidence},
                 {"priority", h.priority}};
    // "norm" is printed only for hits that carry a normal form of their own.
    if (h.norm) item["norm"] = anonymizer::u32_to_utf8(*h.norm);
    list.push_back(std::move(item));
  }
  return list;
}

// Kind codes given as "A,B" or as a JSON list; every code must be a kind.
anonymizer::KindSet parse_kinds(const std::vector<std::string>& codes) {
  anonymizer::KindSet kinds;
  for (const auto& code : codes) {
    // Skips the empty parts split_commas() leaves, so "A,,B" means A and B, and an empty text
    // gives an empty set.
    if (code.empty()) continue;
    if (!anonymizer::is_type(code)) throw UsageError("неизвестный тип данных " + code);
    kinds.insert(code);
  }
  return kinds;
}

// Two forms: with --jsonl each input line is a text of its own with its own role, kinds and label,
// read from the record and not from the command line; otherwise the whole input is one text.
// Neither opens a session.
int cmd_detect(const Options& o) {
  if (o.flags.contains("--jsonl")) {
    return each_jsonl_line([](const Json& in) {
      const std::string role = in.value("role", std::string("unknown"));
      // The default for a record without "kinds"; a record that has them replaces the whole set
      // and adds nothing to it.
      anonymizer::KindSet kinds = anonymizer::mode_kinds("standard");
      if (in.contains("kinds")) {
        const Json& k = in.at("kinds");
        kinds = parse_kinds(k.is_string() ? split_commas(k.get<std::string>())
                                          : k.get<std::vector<std::string>>());
      }
      const auto text = anonymizer::utf8_to_u32(in.at("text").get<std::string>());
      const auto label = anonymizer::utf8_to_u32(in.value("left_label", std::string()));
      return hits_json(anonymizer::detect_text(text, role, kinds, label));
    });
  }
  // Both options choose the set of kinds, so giving both is refused instead of letting one
  // silently win.
  if (o.values.contains("--mode") && o.values.contains("--kinds")) {
    throw UsageError("detect: укажите либо --mode, либо --kinds");
  }
  const anonymizer::KindSet kinds =
      o.values.contains("--kinds")
          ? parse_kinds(split_commas(o.values.at("--kinds")))
          : anonymizer::mode_kinds(o.values.contains("--mode") ? o.values.at("--mode")
                                                               : "standard");
  const std::string role = o.values.contains("--role") ? o.values.at("--role") : "unknown";
  const std::u32string label = anonymizer::utf8_to_u32(
      o.values.contains("--left-label") ? o.values.at("--left-label") : std::string());
  // Reads everything up to the end of the input with its line breaks, so the text searched is
  // exactly what was piped in.
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  print(hits_json(anonymizer::detect_text(anonymizer::utf8_to_u32(input), role, kinds, label)));
  return 0;
}

// Has to name the same commands as command_specs(), which decides what the parser accepts. Being a
// map, it gives the usage line its alphabetical order.
const std::map<std::string, std::function<int(const Options&)>> kCommands = {
    {"anonymize", cmd_anonymize}, {"check", cmd_check},   {"delete", cmd_delete},
    {"details", cmd_details},     {"detect", cmd_detect}, {"findings", cmd_findings},
    {"import", cmd_import},       {"norm", cmd_norm},     {"operations", cmd_operations},
    {"restore", cmd_restore},     {"role", cmd_role},
};

void usage(std::ostream& out) {
  out << "usage: anonymizer-cli [--data-dir DIR] [--memory-vault] [--mode M] [--progress] "
         "COMMAND ...\ncommands:";
  for (const auto& [name, fn] : kCommands)
    out << " " << name;
  out << "\n";
}

}  // namespace

// Turns every outcome into an exit code: 0 or the command's own result, 2 for a wrong call or an
// error of the engine, 1 for lack of memory and other exceptions. UsageError and bad_alloc are
// caught before std::exception, from which both derive; behind it their handlers would never run.
int main(int argc, char** argv) {
  try {
    const std::optional<Options> parsed = parse(argc, argv);
    // Help or the version has been printed, which counts as success.
    if (!parsed) return 0;
    const Options& o = *parsed;
    if (o.command.empty()) {
      usage(std::cerr);
      return 2;
    }
    // Checked here once for all commands that accept the flag, and before any of them has opened a
    // session or read a file.
    if (o.flags.contains("--freeze-dependencies") && !o.values.contains("--sheets"))
      throw UsageError(o.command + ": --freeze-dependencies действует только с --sheets");
    const auto it = kCommands.find(o.command);
    if (it == kCommands.end()) throw UsageError("неизвестная команда " + o.command);
    return it->second(o);
  } catch (const anonymizer::AnonymizerError& e) {
    std::cerr << "error: " << e.code() << ": " << e.message() << "\n";
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "error: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  } catch (const std::bad_alloc&) {
    std::cerr << "error: Не хватило памяти: файлы слишком велики или повреждены. Исходные файлы "
                 "не изменены.\n";
    return 1;
  } catch (const std::exception& e) {
    // Also the way out for a malformed JSON line and for a data folder that cannot be created.
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
