// The desktop on Windows: the shell's URL handler through rundll32, the
// clipboard through clip.exe, the log in Notepad and the message box.
//
// The helpers are started by their full path in the system folder: a bare
// name is looked for in the program's own folder and the current folder
// first, where a file of that name could be anyone's.
#include "platform/wide_windows.h"

#include <string>
#include <vector>

#include "platform/desktop.h"

namespace vantro {
namespace {

// Starts a command line, never through a shell. stdinData, when given, is fed
// to the program's standard input through a pipe that is the only handle it
// inherits. Waits for the end when wait. Every failure is ignored.
void start(std::wstring cmdline, bool wait, const std::string* stdinData) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  std::vector<char> attrBuf;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  DWORD flags = 0;
  BOOL inherit = FALSE;

  if (stdinData != nullptr) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return;
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &readEnd, sizeof readEnd, nullptr,
                                   nullptr)) {
      CloseHandle(readEnd);
      CloseHandle(writeEnd);
      return;
    }
    si.lpAttributeList = attrs;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = readEnd;
    si.StartupInfo.hStdOutput = nullptr;
    si.StartupInfo.hStdError = nullptr;
    flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
    inherit = TRUE;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  if (attrs != nullptr) DeleteProcThreadAttributeList(attrs);
  if (readEnd != nullptr) CloseHandle(readEnd);

  if (ok && writeEnd != nullptr && stdinData != nullptr) {
    const char* p = stdinData->data();
    size_t left = stdinData->size();
    while (left > 0) {
      DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteFile(writeEnd, p, chunk, &written, nullptr) || written == 0) break;
      p += written;
      left -= written;
    }
  }
  if (writeEnd != nullptr) CloseHandle(writeEnd);
  if (!ok) return;
  if (wait) WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// The quoted full path of a program in the system folder (System32).
std::wstring systemProgram(const wchar_t* name) {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n >= dir.size()) {
    dir.resize(n);
    n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  dir.resize(n < dir.size() ? n : 0);
  if (dir.empty()) dir = L"C:\\Windows\\System32";
  return win::quoteArg(dir + L"\\" + name);
}

class WinDesktop final : public Desktop {
 public:
  void openURL(const std::string& url) override {
    start(systemProgram(L"rundll32.exe") + L" url.dll,FileProtocolHandler " + win::quoteArg(win::widen(url)), false,
          nullptr);
  }

  void copyText(const std::string& text) override { start(systemProgram(L"clip.exe"), true, &text); }

  void showFile(const std::string& path) override {
    start(systemProgram(L"notepad.exe") + L" " + win::quoteArg(win::widen(path)), false, nullptr);
  }

  void showError(const std::string& message) override {
    // 16: the error icon with a single OK button.
    MessageBoxW(nullptr, win::widen(message).c_str(), L"Vantro Server", 16);
  }

  std::string programPath(std::string& out) override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return win::systemError(GetLastError());
      if (n < buf.size()) {
        buf.resize(n);
        out = win::narrow(buf);
        return {};
      }
      if (buf.size() >= 32768) return win::systemError(ERROR_INSUFFICIENT_BUFFER);
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

Desktop& systemDesktop() {
  static WinDesktop desktop;
  return desktop;
}

}  // namespace vantro
