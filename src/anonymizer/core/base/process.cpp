/*
 * Runs a child program with given input and collects its output, exit code and failures under a
 * deadline. run_process puts the input in an anonymous file, connects two pipes, spawns the child,
 * then alternates between polling the pipes and checking whether the child has ended. Descriptors
 * and the child are held by guards, so an exception on the way closes and reaps them. The other
 * functions find programs, test whether a process exists and prepare the environment a child gets.
 */
#include "anonymizer/core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held before taking the new one, so passing the one already held would
  // leave a closed descriptor here. Without an argument it just closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void start_failed(const std::string& what, int err) {
  throw ProcessStartError(what + ": " + std::strerror(err));
}

// An anonymous file with no name; on Linux it lives in memory only, so a secret passed to a
// child never reaches the disk.
int anonymous_file() {
#if defined(__linux__)
  const int memfd = ::memfd_create("anonymizer-input", MFD_CLOEXEC);
  // Where memfd_create fails, the code goes on to a temporary file.
  if (memfd >= 0) return memfd;
#endif
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/.anonymizer-in-XXXXXX";
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) start_failed("временный файл", errno);
  ::unlink(templ.c_str());
  // The name is already removed, but the file lives on until its last descriptor is closed.
  return fd;
}

// The input goes through an anonymous file, so the child reads it at its own pace while we
// read its output, and nothing is left behind.
int input_file(std::string_view input) {
  const int fd = anonymous_file();
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      start_failed("временный файл", err);
    }
    done += static_cast<size_t>(n);
  }
  // The child's descriptor shares this file offset. Without the rewind the child would start at
  // the end and read nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    start_failed("временный файл", err);
  }
  return fd;
}

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) start_failed("канал", errno);
  // Only the read end is made non-blocking, so drain() can empty it and return; the child's end
  // keeps ordinary blocking writes.
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
}

// Reads what is available; false once the writer has closed the pipe.
bool drain(Fd& fd, Bytes& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      fd.reset();
      return false;
    }
    if (errno == EINTR) continue;
    // Empty for now, but a writer still holds the other end, so the pipe stays open for the next
    // round.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    fd.reset();
    return false;
  }
}

// Kills and reaps the child unless it was reaped already, whatever ends the wait.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { kill(); }
  // Non-blocking: true once the child has ended; its status is then in `status`.
  bool ended(int& status) {
    if (pid_ < 0) return true;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once reaped, the pid may be given to another process. Forgetting it keeps kill() from
        // signalling a stranger.
        pid_ = -1;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
  void kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait is expected to be short; it also keeps the child from
    // staying a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

std::string env_name(const std::string& entry) {
  // An entry without "=" gives npos, and so the whole entry is its name.
  return entry.substr(0, entry.find('='));
}

}  // namespace

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          std::string_view input, const ProcessOptions& options) {
  Fd in(input_file(input));
  Fd out_r, out_w, err_r, err_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps 0, 1 and 2 while the O_CLOEXEC
  // originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

  const std::string path = program.string();
  // The pointers refer to strings in `path`, `args` and the options, which must outlive the spawn
  // call. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& e : *options.environment)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(),
                               options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) start_failed(program.filename().string(), rc);
  // From here on, whatever leaves the function early kills and reaps the child.
  ChildGuard child(pid);
  in.reset();
  // The parent must drop its copies of the write ends. While one is open, the pipes never report
  // end of file.
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  int status = 0;
  bool ended = false;
  // A child may close its output and run on, or end with output still unread, so the loop waits
  // for its end and for both pipes.
  while (!ended || out_r.get() >= 0 || err_r.get() >= 0) {
    check_cancel(options.cancelled);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Whole milliseconds are counted, so a remainder under one counts as expired.
    if (left.count() <= 0) {
      child.kill();
      throw ProcessTimeout(program.filename().string() + ": превышено время ожидания");
    }
    pollfd fds[2];
    int count = 0;
    if (out_r.get() >= 0) fds[count++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[count++] = {err_r.get(), POLLIN, 0};
    // Waiting no longer than options.poll brings the loop back to the cancellation check even when
    // the child is silent.
    const auto wait = std::min(left, options.poll);
    // With both pipes closed there is nothing to poll, so the loop sleeps up to 20 ms between
    // checks for the child's end.
    if (count > 0) {
      if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count())) < 0 &&
          errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
      }
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(wait.count(), 20) * 1000));
    }
    if (out_r.get() >= 0) drain(out_r, result.out);
    if (err_r.get() >= 0) drain(err_r, result.err);
    // The child may have written between the drains above and its end, so the pipes are drained
    // once more after it is reaped.
    if (!ended && child.ended(status)) {
      ended = true;
      // A descendant may still hold the pipes; what the child wrote is already in them.
      if (out_r.get() >= 0) drain(out_r, result.out);
      if (err_r.get() >= 0) drain(err_r, result.err);
      out_r.reset();
      err_r.reset();
    }
  }
  // A child killed by a signal yields the negated signal number: SIGKILL, 9, gives -9.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const std::string dirs = path;
  size_t begin = 0;
  // With "/bin:/usr/bin" the last piece ends at 13, the length, and begin becomes 14, which stops
  // the loop.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(begin, end - begin);
    // Empty entries, as in "a::b", are skipped and not taken as the current folder.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    begin = end + 1;
  }
  return std::nullopt;
}

bool process_running(long long pid) {
  // kill() gives zero and negative pids a group meaning, and a value above INT_MAX would change in
  // the cast to pid_t.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means that the process exists but may not be signalled by this user.
  return errno == EPERM;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    env.emplace_back(*e);
  return env;
}

bool running_packaged() {
  const char* marker = std::getenv(kPackagedMarker);
  return marker && *marker;
}

std::vector<std::string> child_environment(const std::vector<std::string>& env, bool packaged) {
  if (!packaged) return env;
  std::optional<std::string> original;
  for (const std::string& e : env) {
    // The value starts after the first "=" and may contain more of them. If the name occurs twice,
    // the last one counts.
    if (env_name(e) == "LD_LIBRARY_PATH_ORIG") original = e.substr(e.find('=') + 1);
  }
  std::vector<std::string> out;
  for (const std::string& e : env) {
    // Names are compared whole, so LD_LIBRARY_PATH_ORIG itself is passed on.
    if (env_name(e) != "LD_LIBRARY_PATH") out.push_back(e);
  }
  // With LD_LIBRARY_PATH=/app/lib and LD_LIBRARY_PATH_ORIG=/opt/lib, the child gets
  // LD_LIBRARY_PATH=/opt/lib. Without a saved value the variable is left out.
  if (original) out.push_back("LD_LIBRARY_PATH=" + *original);
  return out;
}

}  // namespace anonymizer
