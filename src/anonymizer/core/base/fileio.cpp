#include "anonymizer/core/base/fileio.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "anonymizer/core/base/faults.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += static_cast<size_t>(n);
  }
}

// A descriptor of the regular file at `path`, opened for reading, and its size.
std::pair<int, size_t> open_regular(const fs::path& path) {
  // Non-blocking, so that a pipe is refused instead of waited on for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("open");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    fail("open");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw NotRegularFile(S_ISDIR(st.st_mode));
  }
  return {fd, static_cast<size_t>(st.st_size)};
}

}  // namespace

Bytes read_whole_file(const fs::path& path) {
  const auto [fd, size] = open_regular(path);
  Bytes data;
  // Read in one buffer of the file's size: growing by doubling would briefly hold a large file
  // nearly three times over. The size is a hint; a file that grows meanwhile is read whole.
  data.reserve(size + 1);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      fail("read");
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

MappedFile::MappedFile(const fs::path& path) {
  const auto [fd, size] = open_regular(path);
  if (size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      errno = err;
      fail("mmap");
    }
    data_ = static_cast<const char*>(mapped);
    size_ = size;
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

void MappedFile::release(std::string_view part) const {
  if (!data_ || part.empty() || part.data() < data_ || part.data() + part.size() > data_ + size_)
    return;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t from = static_cast<size_t>(part.data() - data_) / page * page;
  const size_t to = std::min(size_, static_cast<size_t>(part.data() - data_) + part.size());
  // Clean pages of a private mapping never written: dropped, they are read from the file again.
  ::madvise(const_cast<char*>(data_) + from, to - from, MADV_DONTNEED);
}

namespace {

// Writes `bytes` to a new file in `folder` whose name begins with `temp_prefix` and forces it
// to disk; returns its path. Nothing is left behind when this fails.
std::string write_temporary(const fs::path& folder,
                            const std::function<void(const ByteSink&)>& produce,
                            const std::string& temp_prefix) {
  std::string templ = (folder / (temp_prefix + "XXXXXX")).string();
  faults::at(faults::Step::create);
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) fail("mkstemp");
  try {
    faults::at(faults::Step::write);
    produce([fd](std::string_view piece) { write_all(fd, piece); });
    faults::at(faults::Step::flush);
    if (::fsync(fd) != 0) fail("fsync");
  } catch (...) {
    ::close(fd);
    ::unlink(templ.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(templ.c_str());
    errno = err;
    fail("close");
  }
  return templ;
}

// A new or replaced name reaches the disk with its folder.
void sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

fs::path folder_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

std::string write_temporary(const fs::path& folder, const Bytes& bytes,
                            const std::string& temp_prefix) {
  return write_temporary(
      folder, [&](const ByteSink& write) { write(bytes); }, temp_prefix);
}

}  // namespace

void replace_file_atomically(const fs::path& target, const Bytes& bytes,
                             const std::string& temp_prefix) {
  replace_file_atomically(
      target, [&](const ByteSink& write) { write(bytes); }, temp_prefix);
}

void replace_file_atomically(const fs::path& target,
                             const std::function<void(const ByteSink&)>& produce,
                             const std::string& temp_prefix) {
  const fs::path folder = folder_of(target);
  const std::string temp = write_temporary(folder, produce, temp_prefix);
  try {
    faults::at(faults::Step::rename);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    fail("rename");
  }
  sync_folder(folder);
}

void write_new_file(const fs::path& target, const Bytes& bytes, const std::string& temp_prefix) {
  const fs::path folder = folder_of(target);
  const std::string temp = write_temporary(folder, bytes, temp_prefix);
  int err = 0;
  try {
    faults::at(faults::Step::link);
    if (::link(temp.c_str(), target.c_str()) != 0) err = errno;
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  ::unlink(temp.c_str());
  if (err != 0) {
    errno = err;
    fail("link");
  }
  sync_folder(folder);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("lstat");
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path) : p;
}

void make_private_folder(const fs::path& folder) {
  faults::at(faults::Step::create);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

namespace {

// The process's umask, read without changing it (Linux reports it in /proc/self/status).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

void set_document_mode(const fs::path& path) {
  static const mode_t mode = 0666 & ~current_umask();
  if (::chmod(path.c_str(), mode) != 0) fail("chmod");
}

}  // namespace anonymizer
