// vistrel: reads scans and PDFs for the anonymizer. One run reads standard input to its end,
// does one job, writes one result and exits; see dispatch.hpp.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "failure.hpp"
#include "platform.hpp"

namespace {

// The whole input, keeping only one byte past the limit: the run fails on size anyway, and the
// rest is drained so the writer on the other side is never left blocked.
std::optional<std::string> readInput() {
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const size_t room = vistrel::kMaxInput + 1 - data.size();
    data.append(buffer, std::min(static_cast<size_t>(n), room));
  }
  return data;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::optional<std::string> input = readInput();
  vistrel::Outcome outcome;
  try {
    if (!input) throw vistrel::Failure(vistrel::Domain::Vistrel, 1);
    auto backend = vistrel::makePlatformBackend(argc, argv);
    outcome = vistrel::run(args, *input, *backend);
  } catch (const std::exception&) {
    outcome = {1, {}, std::string(vistrel::kFailureMessage) + "\n"};
  }
  if (outcome.exitCode == 0 && !writeAll(1, outcome.out)) return 1;
  if (outcome.exitCode != 0) writeAll(2, outcome.err);
  return outcome.exitCode;
}
