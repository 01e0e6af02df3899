#pragma once
// The few POSIX functions that otherwise portable tests call (a temporary
// folder, the environment), for the Windows build of the tests only: it is
// included ahead of every test unit there (tests/CMakeLists.txt). Test units
// that need more of POSIX are left out of that build.
#ifdef _WIN32
#include <direct.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

// Replaces the trailing XXXXXX of tmpl and creates that folder, which must
// not exist yet; tmpl holds its name. Null when no folder could be made.
inline char* mkdtemp(char* tmpl) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const size_t n = std::strlen(tmpl);
  if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) tmpl[i] = kChars[rd() % (sizeof kChars - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// _putenv_s changes the C runtime's copy and the process environment alike.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
