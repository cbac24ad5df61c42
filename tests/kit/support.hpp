// Small helpers shared by the engine tests: scratch folders, files, other processes, the CLI.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "anonymizer/core/base/errors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("anonymizer-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Writes the bytes, creating missing folders; returns the path.
inline fs::path write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted; none when the folder does not exist.
inline std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// The id of a process that has ended (and was reaped), as a crashed program leaves it.
inline long long dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Another process that runs `hold` and then waits until released; `hold` has done its work
// by the time the constructor returns.
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<void()>& hold) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      hold();
      const char ok = 'x';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
      char c;
      while (::read(release[0], &c, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~OtherProcess() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// True when LibreOffice is there to open copies the way a recipient would.
inline bool has_soffice() {
  return std::system("command -v soffice > /dev/null 2>&1") == 0;
}

// True when the tests run against the private, throw-away Secret Service of the test command;
// never against the user's own keyring.
inline bool private_secret_service() {
  return std::getenv("ANONYMIZER_PRIVATE_BUS") != nullptr;
}

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs anonymizer-cli with the arguments (a shell-quoted string) and the given standard input.
inline CliResult run_cli(const std::string& args, const std::string& input = "") {
  TempDir scratch;
  const auto in = write_file(scratch / "stdin", input);
  const auto err = scratch / "stderr";
  const std::string command = std::string("'") + CLI_PATH + "' " + args + " < '" + in.string() +
                              "' 2> '" + err.string() + "'";
  CliResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
    r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = read_file(err);
  return r;
}

// "code: message" of the AnonymizerError that fn raises, or "ok" when it raises none.
inline std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const anonymizer::AnonymizerError& e) {
    return e.code() + ": " + e.message();
  }
  return "ok";
}

// The code alone of the AnonymizerError that fn raises, or "none" when it raises none.
inline std::string error_code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const anonymizer::AnonymizerError& e) {
    return e.code();
  }
  return "none";
}

}  // namespace test_support
