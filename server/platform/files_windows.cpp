// Files on Windows. Paths are UTF-8 inside the program and UTF-16 wherever
// they meet the system, so folder and file names outside the ANSI code page
// work; error texts are the system's own, in UTF-8.
#include "platform/wide_windows.h"

#include <cerrno>

#include "platform/files.h"

namespace vantro {
namespace {

std::string sysError(std::string_view op, const std::string& path, DWORD code) {
  return std::string(op) + " " + path + ": " + win::systemError(code);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The cause of a failed open as the errno value the callers know.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (ok()) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

bool writeAll(HANDLE h, std::string_view data) noexcept {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// The length of the root of a path, which is not a folder to create: "C:\",
// "C:", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\" or a leading "\".
size_t rootLength(const std::string& p) {
  auto skipPart = [&](size_t from) {  // past one name and its separator
    size_t i = from;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    return i < p.size() ? i + 1 : i;
  };
  size_t i = 0;
  if (p.size() >= 4 && isSeparator(p[0]) && isSeparator(p[1]) && (p[2] == '?' || p[2] == '.') && isSeparator(p[3])) {
    i = 4;
    if (p.compare(i, 4, "UNC\\") == 0 || p.compare(i, 4, "UNC/") == 0) return skipPart(skipPart(i + 4));
    if (p.size() >= i + 2 && p[i + 1] == ':') return p.size() > i + 2 && isSeparator(p[i + 2]) ? i + 3 : i + 2;
    return skipPart(i);  // a device or volume name
  }
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return skipPart(skipPart(2));
  if (p.size() >= 2 && p[1] == ':') return p.size() > 2 && isSeparator(p[2]) ? 3 : 2;
  if (!p.empty() && isSeparator(p[0])) return 1;
  return 0;
}

bool isFolder(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Renames over an existing file. A virus scanner or indexer that has the
// target open for a moment makes the rename fail; a few retries ride that out.
bool moveReplacing(const std::wstring& from, const std::wstring& to, DWORD flags, DWORD& err) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 5) return false;
    Sleep(20u << attempt);
  }
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSeparator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

// There are no modes: folders take the permissions their parent passes on.
std::string makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  size_t pos = rootLength(dir);
  while (pos < dir.size()) {
    size_t end = pos;
    while (end < dir.size() && !isSeparator(dir[end])) ++end;
    if (end > pos) {
      const std::string partial = dir.substr(0, end);
      const std::wstring wpartial = win::widen(partial);
      if (!CreateDirectoryW(wpartial.c_str(), nullptr)) {
        const DWORD err = GetLastError();
        // An existing folder can also answer "access denied" (a drive's
        // protected root, a share's top); what counts is that it is a folder.
        if (!isFolder(wpartial)) {
          return sysError("mkdir", partial, err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
        }
      }
    }
    pos = end + 1;
  }
  if (!isFolder(win::widen(dir))) {
    const DWORD err = GetFileAttributesW(win::widen(dir).c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError()
                                                                                             : ERROR_DIRECTORY;
    return sysError("mkdir", dir, err);
  }
  return {};
}

// The new content goes to path + ".tmp" and is renamed over path with
// MoveFileExW, a single rename within the folder. ReplaceFileW would carry
// over the old file's security descriptor and attributes, but it needs the
// target to exist, takes several steps of which a failure in the middle can
// leave the target renamed away, and fails on more sharing conflicts; files
// in the data folder inherit the folder's permissions anyway. A read-only
// target is refused (access denied) rather than silently made writable.
std::string writeFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = win::widen(tmp);
  const std::wstring wpath = win::widen(path);
  // A leftover of a crashed write is removed, and what is found at that name
  // (a link) is never written through: the file is made new.
  DeleteFileW(wtmp.c_str());
  {
    Handle f(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return sysError("open", path, GetLastError());
    if (!writeAll(f.h, data) || !FlushFileBuffers(f.h)) {
      const DWORD err = GetLastError();
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(wtmp.c_str());
      return sysError("write", path, err);
    }
  }
  DWORD err = 0;
  if (!moveReplacing(wtmp, wpath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, err)) {
    DeleteFileW(wtmp.c_str());
    return sysError("rename", path, err);
  }
  return {};
}

bool readFile(const std::string& path, std::string& out, int* errnoOut, std::string* whyOut, size_t maxBytes) {
  const auto fail = [&](int err, std::string why) {
    if (errnoOut) *errnoOut = err;
    if (whyOut) *whyOut = std::move(why);
    return false;
  };
  const auto failWin = [&](DWORD code) { return fail(errnoOf(code), win::systemError(code)); };
  // Backup semantics let a folder be opened too, so that it is refused as
  // "not a regular file" like any other non-file instead of as "access denied".
  // Opening never blocks: a named pipe without a free instance fails at once.
  Handle f(CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.ok()) return failWin(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(f.h) != FILE_TYPE_DISK) return fail(EINVAL, "not a regular file");
  if (!GetFileInformationByHandle(f.h, &info)) return failWin(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(EINVAL, "not a regular file");
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
  if (size > maxBytes) return fail(EFBIG, tooLarge);
  out.clear();
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      out.clear();
      return failWin(err);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + n > maxBytes) {
      out.clear();
      return fail(EFBIG, tooLarge);
    }
    out.append(buf, n);
  }
  return true;
}

// Windows hands a process handles, not small numbers that the next opened
// file would take, so there is nothing to hold open. What can happen is a
// starter passing handle values that are not open in this process: those are
// cleared, since a file opened later could be given the same value and would
// then receive what is written to standard output or error.
void holdStandardDescriptors() noexcept {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    SetLastError(ERROR_SUCCESS);
    if (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE) SetStdHandle(which, nullptr);
  }
}

std::optional<uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string renameFile(const std::string& from, const std::string& to) {
  DWORD err = 0;
  if (!moveReplacing(win::widen(from), win::widen(to), MOVEFILE_REPLACE_EXISTING, err)) {
    return sysError("rename", from, err);
  }
  return {};
}

void writeStd(StdStream stream, std::string_view data) noexcept {
  if (data.empty()) return;
  HANDLE h = GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) {
    writeAll(h, data);  // a file or pipe takes the UTF-8 bytes as they are
    return;
  }
  // A console shows UTF-16 text right whatever its code page.
  try {
    const std::wstring text = win::widen(data);
    std::wstring_view rest(text);
    while (!rest.empty()) {
      size_t chunk = rest.size() > 8192 ? 8192 : rest.size();
      // A pair of surrogates is never split between two writes.
      if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;
      DWORD written = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(chunk), &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
  } catch (...) {
    // Out of memory for the conversion: the line is dropped.
  }
}

namespace {

class HandleAppendFile final : public AppendFile {
 public:
  explicit HandleAppendFile(HANDLE h) : h_(h) {}
  ~HandleAppendFile() override { CloseHandle(h_); }
  // Opened with append access only, each WriteFile lands whole at the
  // current end of the file, whoever else appends.
  void write(std::string_view data) noexcept override { writeAll(h_, data); }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path, std::string* why) {
  // Sharing delete lets the file be renamed (rotated) while it is open, and
  // sharing read and write lets the user open it in an editor meanwhile.
  HANDLE h = CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (why != nullptr) *why = sysError("open", path, GetLastError());
    return nullptr;
  }
  return std::make_unique<HandleAppendFile>(h);
}

}  // namespace vantro
