#pragma once
// Files that hold the user's data are replaced whole: the new content goes to
// a temporary file beside the target, is flushed to disk and renamed over it,
// so a crash leaves either the old or the new file, never half of one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantro {

// dir joined with name by the platform's separator; an empty dir gives name.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates dir and any missing parents with mode 0755. Returns an error text,
// empty on success (also when the folder already exists).
std::string makeDirs(const std::string& dir);

// Replaces path with data atomically. mode applies when path does not exist
// yet; an existing file keeps its permissions. Returns an error text naming
// the path, empty on success; on failure the old file is untouched.
std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// The most that readFile takes by default: far above what config.json,
// roon.json or history.json hold.
inline constexpr size_t kMaxReadFile = 1 << 20;

// Reads a whole regular file (a link to one is followed) of at most maxBytes.
// Anything else, such as a FIFO, a device or a folder, and a longer file are
// refused without being read to their end, so a misplaced link can neither
// block the caller nor fill its memory. Returns false when the file cannot be
// read: errnoOut then holds the cause (ENOENT when the file does not exist) and
// whyOut a short text for the user ("not a regular file", "larger than …").
bool readFile(const std::string& path, std::string& out, int* errnoOut = nullptr, std::string* whyOut = nullptr,
              size_t maxBytes = kMaxReadFile);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes one of their numbers and receives what is
// meant for standard output or error. Call it before anything opens a file.
void holdStandardDescriptors() noexcept;

// The size of a file, nothing when it cannot be read.
std::optional<uint64_t> fileSize(const std::string& path);

// Moves a file to another name in the same folder, replacing what is there.
// Returns an error text, empty on success.
std::string renameFile(const std::string& from, const std::string& to);

enum class StdStream { out, err };

// Writes all of data to standard output or error, retrying short writes.
// Errors are dropped: a missing console must never stop the program.
void writeStd(StdStream stream, std::string_view data) noexcept;

// A file opened for appending, which may be renamed while it is open (the
// log's rotation). Each write goes out whole, at the end of the file.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual void write(std::string_view data) noexcept = 0;
};

// Opens or creates path (mode 0644 where modes exist) for appending; null
// when it cannot, with the error text (naming the path) in *why when given.
std::unique_ptr<AppendFile> openAppend(const std::string& path, std::string* why = nullptr);

}  // namespace vantro
