#pragma once
// Values of the current user's registry (HKEY_CURRENT_USER on Windows).
// Each operation opens the key, does its one thing and closes the key again,
// so no handle outlives a call. Where there is no registry, every operation
// fails with an error text, which callers treat as "not set".
#include <cstdint>
#include <string>
#include <string_view>

namespace vantro {

enum class RegType {
  Text,        // REG_SZ
  ExpandText,  // REG_EXPAND_SZ
  Dword,       // REG_DWORD
  Qword,       // REG_QWORD
  Other,       // any other type; its data is not read
};

struct RegValue {
  RegType type = RegType::Other;
  std::string text;     // UTF-8, for Text and ExpandText
  uint64_t number = 0;  // for Dword and Qword
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Reads value name of key (a path below the user's root, "\"-separated).
  // Returns the error text of opening the key for reading or of the read, empty on success.
  virtual std::string read(std::string_view key, std::string_view name, RegValue& out) = 0;

  // Writes value name of an existing key as text (REG_SZ), replacing any
  // value of that name whatever its type. Returns the error text, empty on success.
  virtual std::string writeText(std::string_view key, std::string_view name, std::string_view data) = 0;

  // Deletes value name of an existing key; a missing value is an error.
  // Returns the error text, empty on success.
  virtual std::string remove(std::string_view key, std::string_view name) = 0;
};

// The registry of this system: the Win32 registry on Windows; elsewhere one
// that has no keys and refuses every write. Lives for the whole process.
Registry& systemRegistry();

}  // namespace vantro
