// File-system steps shared by the stores and the registry: whole-file reads, mapped files, atomic
// replacement after flushing to disk, and file identity (device and inode).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// Receives bytes piece by piece, in order: a file written without gathering it in memory.
using ByteSink = std::function<void(std::string_view)>;

// A path that names a folder, a pipe, a socket or a device where a file was expected.
class NotRegularFile : public std::runtime_error {
 public:
  explicit NotRegularFile(bool folder)
      : std::runtime_error(folder ? "это папка, а не файл" : "это не обычный файл"),
        folder_(folder) {}
  bool folder() const { return folder_; }

 private:
  bool folder_;
};

// The whole regular file; throws NotRegularFile for anything else (without waiting on a
// pipe), std::system_error (errno) when it cannot be read.
Bytes read_whole_file(const std::filesystem::path& path);

// A regular file mapped read-only, for reading a large file without holding it: its pages come
// from the file as they are touched, and `release` gives back those a reader is done with (read
// again from the file if touched once more). The file must not change while it is mapped.
class MappedFile {
 public:
  // Throws NotRegularFile and std::system_error like read_whole_file.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // An empty file reads as an empty text (never a null pointer).
  std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : ""; }
  // Gives back the pages holding `part` (whole pages: the ones it begins and ends in too); a
  // part outside the mapping is ignored.
  void release(std::string_view part) const;

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Told of the stretches of its input a reader is done with, in order (MappedFile::release).
using ReadDone = std::function<void(std::string_view)>;

// Writes `bytes` to a new temporary file in the target's folder whose name begins with
// `temp_prefix`, flushes it to disk and renames it over `target`. Readers see the old or the
// new file, never a part. The temporary file never survives the call. Throws std::system_error.
void replace_file_atomically(const std::filesystem::path& target, const Bytes& bytes,
                             const std::string& temp_prefix);
// The same with the contents written piece by piece by `produce`.
void replace_file_atomically(const std::filesystem::path& target,
                             const std::function<void(const ByteSink&)>& produce,
                             const std::string& temp_prefix);

// Writes `bytes` like replace_file_atomically but links the file to `target` instead of
// renaming it, so an existing `target` is never replaced: that fails with EEXIST. Readers
// never see a part; the temporary name never survives the call. Throws std::system_error.
void write_new_file(const std::filesystem::path& target, const Bytes& bytes,
                    const std::string& temp_prefix);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Device and inode of the path itself (a symbolic link is not followed); absent when the
// path does not exist. Throws std::system_error on other failures.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The absolute path with links and relative parts resolved as far as it exists; the plain
// absolute path when that fails.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Creates the folder (and its parents) when missing and makes it private to the user (0700).
void make_private_folder(const std::filesystem::path& folder);

// Gives a written document the mode a new file of the user gets (0666 without the umask), so
// that copies and restored files look alike whatever way their format wrote them.
void set_document_mode(const std::filesystem::path& path);

}  // namespace anonymizer
