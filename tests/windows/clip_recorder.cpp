// A stand-in for Windows' clip.exe where the system has none (Wine): it
// records the bytes it is given on standard input, as they came, in
// clip-input.bin beside itself, so a test can see what a program put on
// the clipboard through it.
#include <windows.h>

#include <string>

int main() {
  std::string in;
  char buf[4096];
  DWORD n = 0;
  HANDLE stdinHandle = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(stdinHandle, buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);

  wchar_t path[MAX_PATH] = {};
  DWORD len = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring out(path, len);
  out.resize(out.find_last_of(L'\\') + 1);
  HANDLE f = CreateFileW((out + L"clip-input.tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, in.data(), static_cast<DWORD>(in.size()), &written, nullptr);
  CloseHandle(f);
  // Renamed into place, so the test never reads half a recording.
  if (!ok || !MoveFileExW((out + L"clip-input.tmp").c_str(), (out + L"clip-input.bin").c_str(),
                          MOVEFILE_REPLACE_EXISTING)) {
    return 1;
  }
  return 0;
}
