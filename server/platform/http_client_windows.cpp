// Outgoing HTTP and HTTPS on Windows through WinHTTP. The calls run
// asynchronously under the hood so that the overall time limit holds for every
// step, resolving and connecting included; httpGet itself blocks.
// TLS is the system's, with its certificate store and checks.
#include "platform/wide_windows.h"

#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "platform/http_client.h"

namespace vantro {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// Short texts for the errors met most, for where winhttp.dll carries no
// message table (older systems, Wine).
const char* knownError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred (the server's certificate was not accepted)";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "A secure connection with the server could not be established";
    default:
      return nullptr;
  }
}

// The text of an error of WinHTTP (12000-12999, from winhttp.dll's message
// table) or of the system.
std::string errorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code < WINHTTP_ERROR_BASE + 1000) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n > 0 && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (!text.empty()) return win::narrow(text);
    if (const char* known = knownError(code)) return known;
    return "WinHTTP error " + std::to_string(code);
  }
  return win::systemError(code);
}

// What is left of the overall limit in milliseconds, at least 1 (0 would mean
// "no limit" to WinHTTP); 0 when it is spent.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

// Marks a step that did not complete within the overall limit.
constexpr DWORD kTimedOut = 0xFFFFFFFF;

// What the callbacks of one request report into, and the buffer its reads
// fill. Owned by the request's handle holder: it outlives the handle.
struct Pending {
  HANDLE step = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // one call completed
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the handle is gone; no callback follows
  DWORD error = 0;  // of the call that completed; 0 for success
  DWORD bytes = 0;  // available or read
  std::vector<char> buffer = std::vector<char>(65536);
  ~Pending() {
    if (step) CloseHandle(step);
    if (closed) CloseHandle(closed);
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* p = reinterpret_cast<Pending*>(context);
  if (!p) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p->error = 0;
      SetEvent(p->step);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p->error = 0;
      p->bytes = info ? *static_cast<DWORD*>(info) : 0;
      SetEvent(p->step);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->error = 0;
      p->bytes = length;
      SetEvent(p->step);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const DWORD err = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
      p->error = err ? err : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR);
      SetEvent(p->step);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(p->closed);
      break;
    default:
      break;
  }
}

// The request handle with its callback state. Closing it cancels what is
// still running; the state is freed once the system confirms that no
// callback follows, and left behind (never freed) if that does not come.
struct RequestHandle {
  HINTERNET h = nullptr;
  Pending* pending = nullptr;
  bool watched = false;
  explicit RequestHandle(HINTERNET handle) : h(handle) {}
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  bool watch() {
    pending = new Pending;
    if (!pending->step || !pending->closed) return false;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(pending);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) return false;
    if (WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return false;
    }
    watched = true;
    return true;
  }

  ~RequestHandle() {
    if (!h) {
      delete pending;
      return;
    }
    WinHttpCloseHandle(h);
    if (!watched || WaitForSingleObject(pending->closed, 10000) == WAIT_OBJECT_0) delete pending;
  }
};

std::wstring queryHeader(HINTERNET req, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

HttpGetResult httpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                      std::chrono::milliseconds timeout, size_t maxBytes) {
  HttpGetResult result;
  const auto deadline = Clock::now() + timeout;
  const auto fail = [&](DWORD code) {
    result.error = errorText(code);
    return result;
  };
  const auto timedOut = [&] {
    result.error = "Operation timed out after " + std::to_string(timeout.count()) + " milliseconds with " +
                   std::to_string(result.body.size()) + " bytes received";
    return result;
  };

  const std::wstring wurl = win::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (wurl.empty()) return fail(ERROR_WINHTTP_INVALID_URL);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    const DWORD err = GetLastError();
    return fail(err ? err : ERROR_WINHTTP_INVALID_URL);
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is the client's own; it never goes on the wire.
  if (auto hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty()) path = L"/";

  // Every peer is on the local network: a proxy from the system's settings
  // would carry the Plex token and loopback probes off the machine.
  InternetHandle session(WinHttpOpen(L"Vantro", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session.h) return fail(GetLastError());
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) return fail(GetLastError());
  RequestHandle request(WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request.h) return fail(GetLastError());
  if (!request.watch()) return fail(GetLastError());
  HINTERNET req = request.h;
  Pending* p = request.pending;

  // No redirects: custom headers such as X-Plex-Token would follow them to
  // any host. No cookies, and never the user's Windows credentials in answer
  // to an authentication challenge of a device on the network.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
    return fail(GetLastError());
  }
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
  // Compressed answers are asked for and unpacked where the system can
  // (Windows 8.1 and later); elsewhere none is asked for.
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(req, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);

  std::wstring headerBlock;
  for (const auto& [k, v] : headers) headerBlock += win::widen(k) + L": " + win::widen(v) + L"\r\n";
  if (!headerBlock.empty() &&
      !WinHttpAddRequestHeaders(req, headerBlock.c_str(), static_cast<DWORD>(headerBlock.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail(GetLastError());
  }

  // The overall limit is kept by waiting for each step no longer than what
  // is left of it; a step still running then is abandoned with the request
  // handle. WinHTTP's own timeouts, each set to the whole budget, are a
  // second line where a step itself stalls.
  const int budget = remainingMs(deadline);
  if (budget == 0) return timedOut();
  if (!WinHttpSetTimeouts(req, budget, budget, budget, budget)) return fail(GetLastError());
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, const_cast<int*>(&budget), sizeof budget);

  // Each call either fails at once (no callback follows) or completes later
  // through exactly one callback.
  const auto complete = [&](BOOL started) -> DWORD {
    if (!started) return GetLastError();
    const int left = remainingMs(deadline);
    if (left == 0 || WaitForSingleObject(p->step, static_cast<DWORD>(left)) != WAIT_OBJECT_0) return kTimedOut;
    return p->error;
  };
  const auto failStep = [&](DWORD err) {
    if (err == kTimedOut || err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT) return timedOut();
    return fail(err);
  };

  const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(p);
  if (DWORD err = complete(WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                              context))) {
    return failStep(err);
  }
  if (DWORD err = complete(WinHttpReceiveResponse(req, nullptr))) return failStep(err);

  DWORD status = 0;
  DWORD size = sizeof status;
  if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    result.status = static_cast<long>(status);
  }
  result.contentType = win::narrow(queryHeader(req, WINHTTP_QUERY_CONTENT_TYPE));

  for (;;) {
    // Asking what is there first keeps a read from waiting to fill the whole
    // buffer when the server sends a little and then pauses.
    if (DWORD err = complete(WinHttpQueryDataAvailable(req, nullptr))) return failStep(err);
    const DWORD avail = p->bytes;
    if (avail == 0) break;
    const DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(p->buffer.size()));
    if (DWORD err = complete(WinHttpReadData(req, p->buffer.data(), want, nullptr))) return failStep(err);
    const DWORD got = p->bytes;
    if (got == 0) break;
    const size_t room = maxBytes - std::min(maxBytes, result.body.size());
    if (got > room) {
      // Nothing past the cap is wanted: the rest is not read.
      result.body.append(p->buffer.data(), room);
      result.truncated = true;
      break;
    }
    result.body.append(p->buffer.data(), got);
  }
  return result;
}

}  // namespace vantro
