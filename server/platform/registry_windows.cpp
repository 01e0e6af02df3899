// The current user's registry through the Win32 registry functions.
#include "platform/wide_windows.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/registry.h"

namespace vantro {
namespace {

// Closes the key in every case.
class Key {
 public:
  Key(std::string_view path, REGSAM access) {
    // Opens an existing key below HKEY_CURRENT_USER and never creates one, so a missing path ends
    // up in rc as an error.
    rc = RegOpenKeyExW(HKEY_CURRENT_USER, win::widen(path).c_str(), 0, access, &h);
  }
  ~Key() {
    if (rc == ERROR_SUCCESS) RegCloseKey(h);
  }
  // A copy would hold the same handle and close it a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  HKEY h = nullptr;
  // Callers must check this before using h; it also tells the destructor whether there is a handle
  // to close.
  LSTATUS rc = ERROR_SUCCESS;
};

class WinRegistry final : public Registry {
 public:
  std::string read(std::string_view key, std::string_view name, RegValue& out) override {
    Key k(key, KEY_QUERY_VALUE);
    if (k.rc != ERROR_SUCCESS) return win::systemError(static_cast<DWORD>(k.rc));
    const std::wstring wname = win::widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The value may grow between the two calls; ask again then.
    for (int tries = 0; rc == ERROR_SUCCESS && tries < 4; ++tries) {
      // The two spare wide characters keep the buffer non-empty even for a value of 0 bytes, so
      // the next call gets a real pointer.
      data.assign(size + 2 * sizeof(wchar_t), 0);
      DWORD got = size;
      rc = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_MORE_DATA) {
        size = got;
        rc = ERROR_SUCCESS;
        continue;
      }
      size = got;
      break;
    }
    if (rc != ERROR_SUCCESS) return win::systemError(static_cast<DWORD>(rc));

    // Reset only after a successful query, so on an error out keeps what the caller had in it.
    out = RegValue{};
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        out.type = type == REG_SZ ? RegType::Text : RegType::ExpandText;
        // size counts bytes: 8 bytes make 4 wide characters. Stored text may or may not carry its
        // terminator, hence the loop below.
        std::wstring w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        while (!w.empty() && w.back() == L'\0') w.pop_back();
        out.text = win::narrow(w);
        break;
      }
      case REG_DWORD:
        // Data too short for the number leaves out as the default RegValue, still with an empty
        // error text.
        if (size >= sizeof(DWORD)) {
          DWORD v = 0;
          std::memcpy(&v, data.data(), sizeof v);
          out.type = RegType::Dword;
          out.number = v;
        }
        break;
      case REG_QWORD:
        if (size >= sizeof(uint64_t)) {
          uint64_t v = 0;
          std::memcpy(&v, data.data(), sizeof v);
          out.type = RegType::Qword;
          out.number = v;
        }
        break;
      default:
        break;
    }
    return {};
  }

  std::string writeText(std::string_view key, std::string_view name, std::string_view data) override {
    Key k(key, KEY_SET_VALUE);
    if (k.rc != ERROR_SUCCESS) return win::systemError(static_cast<DWORD>(k.rc));
    const std::wstring w = win::widen(data);
    // The byte count includes the terminator: three characters give (3 + 1) * 2 = 8 bytes.
    const DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
    LSTATUS rc = RegSetValueExW(k.h, win::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                bytes);
    return rc == ERROR_SUCCESS ? std::string() : win::systemError(static_cast<DWORD>(rc));
  }

  std::string remove(std::string_view key, std::string_view name) override {
    Key k(key, KEY_SET_VALUE);
    if (k.rc != ERROR_SUCCESS) return win::systemError(static_cast<DWORD>(k.rc));
    // A value that does not exist is an error here, not a quiet success.
    LSTATUS rc = RegDeleteValueW(k.h, win::widen(name).c_str());
    return rc == ERROR_SUCCESS ? std::string() : win::systemError(static_cast<DWORD>(rc));
  }
};

}  // namespace

Registry& systemRegistry() {
  static WinRegistry reg;
  return reg;
}

}  // namespace vantro
