#include "anonymizer/core/base/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support.hpp"

namespace anonymizer {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

const std::filesystem::path kSh = "/bin/sh";

TEST(Process, InputReachesTheChildAndBothStreamsComeBack) {
  const ProcessResult r =
      run_process(kSh, {"-c", "cat; echo ошибка >&2; exit 3"}, "ввод\nбез конца строки");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "ввод\nбез конца строки");
  EXPECT_EQ(r.err, "ошибка\n");
}

TEST(Process, EmptyInputIsAnEmptyStreamNotATerminal) {
  const ProcessResult r = run_process(kSh, {"-c", "wc -c"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0\n");
}

// Output larger than a pipe buffer on both streams at once must not dead-lock.
TEST(Process, LargeOutputOnBothStreams) {
  const std::string input(3 << 20, 'z');
  const ProcessResult r =
      run_process(kSh, {"-c", "cat; cat /dev/null; head -c 1000000 /dev/zero >&2"}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err.size(), 1000000u);
}

// Secrets go to secret-tool on standard input: that input must have no place on disk.
TEST(Process, InputLivesInMemoryOnly) {
  const ProcessResult r = run_process(kSh, {"-c", "readlink /proc/self/fd/0"}, "секрет");
  EXPECT_EQ(r.out.rfind("/memfd:", 0), 0u) << r.out;
}

TEST(Process, TimeOutKillsTheChild) {
  TempDir dir;
  const auto marker = dir / "survived";
  ProcessOptions options;
  options.timeout = 300ms;
  options.poll = 50ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process(kSh, {"-c", "sleep 2; touch '" + marker.string() + "'"}, "", options),
               ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The shell was killed, not left running: the marker never appears.
  ::usleep(2200 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, CancellationKillsTheChild) {
  ProcessOptions options;
  options.poll = 20ms;
  int polls = 0;
  options.cancelled = [&] { return ++polls > 3; };
  try {
    run_process(kSh, {"-c", "sleep 5"}, "", options);
    FAIL() << "not cancelled";
  } catch (const AnonymizerError& e) {
    EXPECT_EQ(e.code(), "cancelled");
  }
}

TEST(Process, MissingProgramFailsToStart) {
  EXPECT_THROW(run_process("/nonexistent/secret-tool", {"lookup"}, ""), ProcessStartError);
}

TEST(Process, KilledBySignalIsANonZeroExit) {
  EXPECT_EQ(run_process(kSh, {"-c", "kill -9 $$"}, "").exit_code, -9);
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
  ProcessOptions options;
  options.environment = std::vector<std::string>{"ONLY=1"};
  EXPECT_EQ(run_process(kSh, {"-c", "env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_='"},
                        "", options)
                .out,
            "ONLY=1\n");
}

TEST(Process, FindProgramSearchesPath) {
  TempDir dir;
  test_support::write_script(dir / "tool", "exit 0\n");
  test_support::write_file(dir / "plain", "not executable");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
  EXPECT_EQ(find_program("tool"), dir / "tool");
  EXPECT_EQ(find_program("plain"), std::nullopt);
  EXPECT_EQ(find_program("absent"), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(Process, ProcessRunning) {
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_FALSE(process_running(test_support::dead_pid()));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(-5));
  EXPECT_FALSE(process_running(1LL << 40));
}

TEST(Process, ChildEnvironmentDropsTheLauncherLibraryPath) {
  struct Case {
    std::vector<std::string> env;
    bool packaged;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"A=1", "LD_LIBRARY_PATH=/app/lib", "LD_LIBRARY_PATH_ORIG=/usr/local/lib"},
       true,
       {"A=1", "LD_LIBRARY_PATH_ORIG=/usr/local/lib", "LD_LIBRARY_PATH=/usr/local/lib"}},
      {{"A=1", "LD_LIBRARY_PATH=/app/lib"}, true, {"A=1"}},
      {{"LD_LIBRARY_PATH_ORIG="}, true, {"LD_LIBRARY_PATH_ORIG=", "LD_LIBRARY_PATH="}},
      {{"A=1", "LD_LIBRARY_PATH=/mine"}, false, {"A=1", "LD_LIBRARY_PATH=/mine"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(child_environment(c.env, c.packaged), c.expected);
}

}  // namespace
}  // namespace anonymizer
