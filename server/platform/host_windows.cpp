// Host facts on Windows: names and addresses through the IP helper, random
// bytes from the system's generator, the console of a windowed program, and
// the interrupts of the console and of the session.
#include "platform/wide_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"

namespace vantro {

namespace asio = boost::asio;

std::string platformName() {
  if (auto env = processEnv("VANTRO_PLATFORM"); env && !env->empty()) return *env;
  return "Windows";
}

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring name(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &n)) return {};
  name.resize(n);
  return win::narrow(name);
}

// flags carries the adapter's IfType (IF_TYPE_ETHERNET_CSMACD, IF_TYPE_IEEE80211, ...),
// which is what Windows has in place of the interface flags of other systems.
std::vector<lanIface> lanInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  std::vector<lanIface> out;
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    const bool pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      lanIface li;
      li.index = a->IfIndex;
      li.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string();
      li.flags = a->IfType;
      li.addr = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
      if (li.addr.is_loopback()) continue;
      const unsigned prefix = u->OnLinkPrefixLength;
      // /31 and /32 subnets have no directed broadcast address.
      if (!pointToPoint && prefix > 0 && prefix < 31) {
        const uint32_t hostBits = 0xFFFFFFFFu >> prefix;
        li.broadcast = asio::ip::address_v4(li.addr.to_uint() | hostBits);
      }
      out.push_back(std::move(li));
    }
  }
  return out;
}

void claimPort(asio::ip::tcp::acceptor& acc, boost::system::error_code& ec) {
  // Windows' SO_REUSEADDR would let a second program bind a port this one
  // listens on (and a second instance skip its hand-over); lingering
  // connections never block a bind here, so exclusive use costs nothing.
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acc.set_option(ExclusiveAddressUse(true), ec);
}

void multicastThrough(asio::ip::udp::socket& sock, const lanIface& li) noexcept {
  // Windows reads a DWORD here: an interface index in 0.0.0.x form (network
  // order, first byte zero), or else an address of the interface.
  DWORD which = 0;
  if (li.index != 0 && li.index < 0x01000000u) {
    which = htonl(li.index);
  } else {
    which = htonl(li.addr.to_uint());
  }
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&which), sizeof which);
}

void randomBytes(unsigned char* p, size_t n) noexcept {
  while (n > 0) {
    const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // Not expected on any supported Windows; the standard device asks the
      // C runtime's generator, which draws from the same source.
      std::random_device dev;
      for (size_t i = 0; i < chunk; ++i) p[i] = static_cast<unsigned char>(dev());
    }
    p += chunk;
    n -= chunk;
  }
}

std::optional<std::string> processEnv(const std::string& name) {
  const std::wstring wname = win::widen(name);
  if (wname.empty()) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to nothing"; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::string defaultDataDir(const EnvLookup& env) {
  if (auto v = env("VANTRO_DATA"); v && !v->empty()) return *v;
  if (auto appData = env("APPDATA"); appData && !appData->empty()) return joinPath(*appData, "Vantro");
  return ".";
}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

namespace {

// A standard handle that is set and refers to something writable that exists:
// a console, a pipe or a file that the starter handed over.
bool usableStdHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  SetLastError(ERROR_SUCCESS);
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == ERROR_SUCCESS;
}

// Points standard output or error at the attached console, for our own
// writes (GetStdHandle) and for the C runtime's stream.
void bindToConsole(DWORD which, FILE* stream) {
  if (stream) {
    FILE* ignored = nullptr;
    _wfreopen_s(&ignored, L"CONOUT$", L"w", stream);
  }
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) SetStdHandle(which, h);  // held for the life of the process
}

}  // namespace

// Sockets are kernel handles without a per-process count; what bounds them
// is memory, far beyond this.
size_t openDescriptorLimit() noexcept { return size_t(1) << 16; }

void prepareProcess() noexcept {
  // DLLs loaded from here on (the delay-loaded imports among them, see
  // cmake/windows.cmake) come from System32 only, never from the program's
  // folder or the current one, where a file of the same name could be anyone's.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  // A missing disk or a file that cannot be opened must come back as an error
  // to the caller, not as a dialog that a program in the notification area
  // would wait on unseen. The crash dialog stays: the process is gone by then
  // and the report is the user's only sign of it.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

  // Standard handles that refer to nothing are cleared first, so that a file
  // opened later under the same handle value never receives console text.
  holdStandardDescriptors();

  // A windowed program gets no console. Started from one, it writes its
  // console lines to its starter's console; output that was redirected to a
  // file or pipe is what the handles already hold, and stays.
  const bool outSet = usableStdHandle(STD_OUTPUT_HANDLE);
  const bool errSet = usableStdHandle(STD_ERROR_HANDLE);
  if ((!outSet || !errSet) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!outSet) bindToConsole(STD_OUTPUT_HANDLE, stdout);
    if (!errSet) bindToConsole(STD_ERROR_HANDLE, stderr);
  }
  // A starter that made this process a new process group disabled Ctrl+C for
  // it; the interrupt watch wants it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
}

// ---- InterruptWatch -----------------------------------------------------------
//
// Two sources of interrupts. The console's (Ctrl+C, Ctrl+Break, the console
// closed) arrive through a console control handler, registered once for the
// process, on a thread the system starts for each event. The session's end
// arrives as WM_QUERYENDSESSION / WM_ENDSESSION at top-level windows only, so
// each watch runs a hidden top-level window on a thread of its own (a process
// that has loaded user32 no longer gets the console's logoff and shutdown events).
//
// Either source sets the watch's trigger; a waiter thread of the watch then
// runs onInterrupt, unless the watch is being destroyed.

struct InterruptWatch::Impl {
  std::function<void()> onInterrupt;
  std::mutex mu;
  bool fired = false;     // an interrupt came
  bool stopping = false;  // the destructor has begun
  bool sessionEnding = false;  // the window waits in WM_ENDSESSION for the program's stop
  HANDLE trigger = nullptr;  // set by an interrupt or by the destructor
  HWND window = nullptr;
  std::thread waiter;
  std::thread windowThread;

  // Marks the interrupt; true when this call was the first.
  bool fire() {
    std::lock_guard lock(mu);
    if (fired || stopping) return false;
    fired = true;
    SetEvent(trigger);
    return true;
  }
};

namespace {

// The watches alive, for the console handler, which is process-wide.
std::mutex watchesMu;
std::vector<InterruptWatch::Impl*> watches;

// How long the end of the session is held up waiting for the program to stop.
// Windows shows its "waiting for programs to close" screen meanwhile.
constexpr DWORD kEndSessionWaitMs = 10000;

// Set by processStopped: the server is closed and the announcement withdrawn.
HANDLE stoppedEvent() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// A session's end is under way: a window waits in WM_ENDSESSION.
std::atomic<bool> sessionEnding{false};

// How long a stopped program waits for the system to end it once the
// session's end has been answered; the system does so at once.
constexpr DWORD kAfterSessionWaitMs = 5000;

// The watch's own request to close its window; WM_CLOSE comes from outside.
constexpr UINT kCloseWatch = WM_APP + 1;

BOOL WINAPI onConsoleEvent(DWORD type) {
  bool watched = false;
  {
    std::lock_guard lock(watchesMu);
    for (auto* w : watches) {
      w->fire();
      watched = true;
    }
  }
  // With no watch the default applies: the process ends.
  if (!watched) return FALSE;
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this handler returns, and also
      // when it has not returned after a few seconds. So it never returns:
      // the program's own shutdown ends the process, or the system's deadline
      // does, whichever comes first.
      Sleep(INFINITE);
      return TRUE;
    default:
      return TRUE;  // Ctrl+C, Ctrl+Break: handled, the process goes on to stop itself
  }
}

constexpr wchar_t kWindowClass[] = L"VantroSessionWatch";

LRESULT CALLBACK sessionWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* impl = reinterpret_cast<InterruptWatch::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // nothing to save that asks the user first
    case WM_ENDSESSION:
      if (wp && impl) {
        {
          std::lock_guard lock(impl->mu);
          impl->sessionEnding = true;
        }
        sessionEnding = true;
        impl->fire();
        // The process may be ended as soon as this returns, so it returns
        // once the program has stopped (server closed, announcement
        // withdrawn: processStopped), or after a bounded wait. The watch may
        // be destroyed meanwhile; it leaves itself to this thread then.
        WaitForSingleObject(stoppedEvent(), kEndSessionWaitMs);
      }
      return 0;
    case WM_CLOSE:
      // Another program asks this one to close (taskkill without /F): an
      // interrupt, which ends the program as Quit does. The window stays.
      if (impl) impl->fire();
      return 0;
    case kCloseWatch:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool registerWindowClass() {
  static const bool ok = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->onInterrupt = std::move(onInterrupt);
  impl->trigger = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  static std::once_flag handlerOnce;
  std::call_once(handlerOnce, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
  {
    std::lock_guard lock(watchesMu);
    watches.push_back(impl);
  }

  impl->waiter = std::thread([impl] {
    WaitForSingleObject(impl->trigger, INFINITE);
    bool run = false;
    {
      std::lock_guard lock(impl->mu);
      run = impl->fired && !impl->stopping;
    }
    if (run && impl->onInterrupt) impl->onInterrupt();
  });

  // The constructor returns once the window exists (or could not be made),
  // so the destructor always knows whether there is one to close.
  std::promise<void> ready;
  std::future<void> created = ready.get_future();
  impl->windowThread = std::thread([impl, ready = std::move(ready)]() mutable {
    HWND hwnd = nullptr;
    if (registerWindowClass()) {
      // Top-level and never shown: message-only windows get no session messages.
      hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Vantro", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    }
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    impl->window = hwnd;
    ready.set_value();
    if (!hwnd) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  created.wait();
}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(watchesMu);
    std::erase(watches, impl_.get());
  }
  bool sessionEnding = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    sessionEnding = impl_->sessionEnding;
  }
  SetEvent(impl_->trigger);
  impl_->waiter.join();
  if (sessionEnding) {
    // The window's thread holds the session's end open until the program has
    // stopped, which comes after this: it is left running, with what it
    // reads, until the process ends.
    impl_->windowThread.detach();
    (void)impl_.release();
    return;
  }
  if (impl_->window) PostMessageW(impl_->window, kCloseWatch, 0, 0);
  impl_->windowThread.join();
  CloseHandle(impl_->trigger);
}

void processStopped() noexcept {
  SetEvent(stoppedEvent());
  // Exiting now could come before the session window's answer reaches the
  // system, which would then count the program as hung. The system ends the
  // process once it has the answer; the wait only bounds that.
  if (sessionEnding) Sleep(kAfterSessionWaitMs);
}

}  // namespace vantro
