#pragma once
// Files that hold the user's data are replaced whole: the new content goes to
// a temporary file beside the target, is flushed to disk and renamed over it,
// so a crash leaves either the old or the new file, never half of one.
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

// Reads a whole file. Returns false (with errnoOut set) when it cannot be read.
bool readFile(const std::string& path, std::string& out, int* errnoOut = nullptr);

}  // namespace vantro
