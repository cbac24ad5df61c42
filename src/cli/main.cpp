// anonymizer-cli: the headless front end over Session. Every command is a few engine calls
// and a JSON printer; no logic of its own.
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "anonymizer/core/errors.hpp"
#include "anonymizer/core/json_writer.hpp"
#include "anonymizer/core/normalize.hpp"
#include "anonymizer/core/session.hpp"
#include "anonymizer/core/utf.hpp"
#include "anonymizer/core/vault.hpp"

namespace {

using anonymizer::Json;
namespace fs = std::filesystem;

struct Options {
  std::string command;
  std::vector<std::string> args;  // positional arguments after the command
  std::map<std::string, std::string> values;  // --name value
  std::map<std::string, bool> flags;          // --name
};

// Options that take a value; every other "--name" is a flag.
const std::set<std::string> kValued = {"--data-dir", "--mode", "--role", "--kinds", "--left-label",
                                       "--out", "--operation", "--source"};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (kValued.contains(a)) {
        if (i + 1 >= argc) throw UsageError("после " + a + " нужно значение");
        o.values[a] = argv[++i];
      } else {
        o.flags[a] = true;
      }
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

void print(const Json& doc) { std::cout << anonymizer::dumps(doc) << "\n"; }

anonymizer::Progress progress_printer(const Options& o) {
  if (!o.flags.contains("--progress")) return {};
  return [](int done, int total, const std::string& label) {
    std::cerr << done << "/" << total << " " << label << "\n";
  };
}

std::unique_ptr<anonymizer::Session> open_session(const Options& o) {
  const fs::path root =
      o.values.contains("--data-dir") ? fs::path(o.values.at("--data-dir")) : anonymizer::default_root();
  fs::create_directories(root);
  std::shared_ptr<anonymizer::Vault> vault;
  if (o.flags.contains("--memory-vault")) {
    vault = std::make_shared<anonymizer::MemoryVault>();
  } else {
    vault = anonymizer::open_vault(root);
  }
  const std::string mode = o.values.contains("--mode") ? o.values.at("--mode") : "standard";
  auto session = std::make_unique<anonymizer::Session>(vault, root, mode);
  for (const std::string& message : session->recovery_messages) {
    std::cerr << message << "\n";
  }
  return session;
}

Json sources_json(const anonymizer::Session& session) {
  Json list = Json::array();
  for (const auto& s : session.sources) {
    list.push_back({{"file_id", s.file_id},
                    {"name", s.name},
                    {"kind", s.kind},
                    {"encoding", s.encoding},
                    {"newline", s.newline}});
  }
  return list;
}

int cmd_import(const Options& o) {
  if (o.args.empty()) throw UsageError("import: укажите файлы");
  auto session = open_session(o);
  std::vector<fs::path> paths(o.args.begin(), o.args.end());
  const auto results = session->import_files(paths, progress_printer(o));
  Json list = Json::array();
  for (const auto& r : results) {
    list.push_back({{"path", r.path.string()}, {"status", r.status}, {"error", r.error}});
  }
  print({{"results", list}, {"sources", sources_json(*session)}});
  return 0;
}

// Runs fn on every JSON line of standard input and prints one JSON line per input line.
int each_jsonl_line(const std::function<Json(const Json&)>& fn) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    print(fn(Json::parse(line)));
  }
  return 0;
}

int cmd_norm(const Options& o) {
  if (!o.flags.contains("--jsonl")) throw UsageError("norm: нужен флаг --jsonl");
  return each_jsonl_line([](const Json& in) {
    const std::u32string surface = anonymizer::utf8_to_u32(in.at("surface").get<std::string>());
    const std::string kind = in.at("kind").get<std::string>();
    return Json{{"norm", anonymizer::u32_to_utf8(anonymizer::norm_for(kind, surface))}};
  });
}

int cmd_operations(const Options& o) {
  auto session = open_session(o);
  print(session->operations());
  return 0;
}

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
  print({{"deleted", id}});
  return 0;
}

const std::map<std::string, std::function<int(const Options&)>> kCommands = {
    {"delete", cmd_delete},
    {"details", cmd_details},
    {"import", cmd_import},
    {"norm", cmd_norm},
    {"operations", cmd_operations},
};

void usage(std::ostream& out) {
  out << "usage: anonymizer-cli [--data-dir DIR] [--memory-vault] [--mode M] [--progress] "
         "COMMAND ...\ncommands:";
  for (const auto& [name, fn] : kCommands) out << " " << name;
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.command.empty() || o.flags.contains("--help")) {
      usage(o.command.empty() ? std::cerr : std::cout);
      return o.command.empty() ? 1 : 0;
    }
    const auto it = kCommands.find(o.command);
    if (it == kCommands.end()) throw UsageError("неизвестная команда " + o.command);
    return it->second(o);
  } catch (const anonymizer::AnonymizerError& e) {
    std::cerr << "error: " << e.code() << ": " << e.message() << "\n";
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "error: " << e.what() << "\n";
    usage(std::cerr);
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
