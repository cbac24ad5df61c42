// Child processes: start a program with standard input from an anonymous file (in memory on
// Linux, so secrets never reach the disk), capture its standard output and error, wait with a
// time limit, kill it on time-out, cancellation or error. Used for secret-tool and the scan
// companion.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// The program could not be started (missing, not executable, no resources).
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program ran past its time limit and was killed.
class ProcessTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessOptions {
  // "NAME=value" entries; absent: this program's own environment.
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // How often the child and the cancellation predicate are looked at.
  std::chrono::milliseconds poll{200};
  // Polled while waiting; when true the child is killed and "cancelled" is raised.
  CancelCheck cancelled;
};

struct ProcessResult {
  int exit_code = 0;  // the exit status, or minus the signal number when killed by a signal
  Bytes out;
  Bytes err;
};

// Runs `program` with `args` (argv[1..]) and `input` as standard input; returns when the
// child has ended. Throws ProcessStartError, ProcessTimeout or AnonymizerError "cancelled";
// the child never outlives the call.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, std::string_view input,
                          const ProcessOptions& options = {});

// The first executable file called `name` in the folders of PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Whether a process with this id exists (signal 0: a permission refusal counts as running).
bool process_running(long long pid);

// This program's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// The packaged launcher marks the environment with this variable and moves the user's own
// library search path to LD_LIBRARY_PATH_ORIG.
inline constexpr const char* kPackagedMarker = "ANONYMIZER_PACKAGED";
bool running_packaged();

// The environment for a system program: when packaged, LD_LIBRARY_PATH is set back to
// LD_LIBRARY_PATH_ORIG when that exists and removed otherwise; else `env` unchanged.
std::vector<std::string> child_environment(const std::vector<std::string>& env, bool packaged);

}  // namespace anonymizer
