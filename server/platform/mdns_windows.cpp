// The DNS-SD announcement on Windows, through the system's own mDNS responder
// (dnsapi.dll, Windows 10 1809 and later). The functions are looked up when
// first needed, so the program still starts where they are missing and only
// the announcement fails.
#include "platform/wide_windows.h"

#include <windns.h>

#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/mdns.h"

namespace vantro {
namespace {

#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

// How long registration and withdrawal may take before they count as failed.
// Probing the name on the network takes about a second.
constexpr DWORD kCompletionWaitMs = 5000;

struct DnsSd {
  decltype(&::DnsServiceConstructInstance) construct = nullptr;
  decltype(&::DnsServiceFreeInstance) freeInstance = nullptr;
  decltype(&::DnsServiceRegister) registerService = nullptr;
  decltype(&::DnsServiceDeRegister) deregister = nullptr;
  decltype(&::DnsServiceRegisterCancel) cancel = nullptr;  // may be missing; only used on a stuck registration
  bool ok() const { return construct && freeInstance && registerService && deregister; }
};

template <typename F>
void bind(HMODULE lib, F& fn, const char* name) {
  // GetProcAddress answers with a generic function pointer; the real type is F.
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

const DnsSd& dnsSd() {
  static const DnsSd api = [] {
    DnsSd a;
    // From the system folder only, never a dnsapi.dll beside the program.
    HMODULE lib = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return a;
    // Kept loaded for the life of the process: callbacks may still come in.
    bind(lib, a.construct, "DnsServiceConstructInstance");
    bind(lib, a.freeInstance, "DnsServiceFreeInstance");
    bind(lib, a.registerService, "DnsServiceRegister");
    bind(lib, a.deregister, "DnsServiceDeRegister");
    bind(lib, a.cancel, "DnsServiceRegisterCancel");
    return a;
  }();
  return api;
}

// One registration: the instance handed to the system, the request, and the
// completion of whatever operation is outstanding. Heap-held and left behind
// (never freed) when the system did not report completion in time, since its
// callback may still arrive.
struct Registration {
  PDNS_SERVICE_INSTANCE instance = nullptr;
  DNS_SERVICE_REGISTER_REQUEST request{};
  DNS_SERVICE_CANCEL cancelHandle{};
  HANDLE done = nullptr;
  DWORD status = ERROR_SUCCESS;

  ~Registration() {
    if (instance) dnsSd().freeInstance(instance);
    if (done) CloseHandle(done);
  }

  // Starts op with this request and waits for its completion. Returns the
  // status, or WAIT_TIMEOUT when no completion came in time.
  DWORD run(decltype(&::DnsServiceRegister) op, PDNS_SERVICE_CANCEL cancel) {
    ResetEvent(done);
    const DWORD rc = op(&request, cancel);
    if (rc != static_cast<DWORD>(DNS_REQUEST_PENDING)) return rc == ERROR_SUCCESS ? ERROR_GEN_FAILURE : rc;
    if (WaitForSingleObject(done, kCompletionWaitMs) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    return status;
  }
};

VOID WINAPI onCompletion(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE copy) {
  // The system hands over a copy of the instance for the callback to free.
  if (copy) dnsSd().freeInstance(copy);
  auto* r = static_cast<Registration*>(context);
  r->status = status;
  SetEvent(r->done);
}

class WinAnnouncement final : public MdnsAnnouncement {
 public:
  explicit WinAnnouncement(Registration* r) : r_(r) {}
  ~WinAnnouncement() override {
    if (r_->run(dnsSd().deregister, nullptr) == WAIT_TIMEOUT) return;  // left behind, see Registration
    delete r_;
  }

 private:
  Registration* r_;
};

// A label of a DNS name with its dots and backslashes escaped, so that an
// instance name with a dot stays one label.
std::string escapeLabel(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string checkService(const MdnsService& s) {
  if (s.instance.empty() || s.instance.size() > 63) return "invalid service name";
  if (s.type.empty()) return "invalid service type";
  if (s.port == 0) return "invalid port";
  for (const auto& t : s.txt) {
    // A TXT string carries a one-byte length; longer ones would be cut on the wire.
    if (t.empty() || t.size() > 255) return "invalid TXT record \"" + t.substr(0, 40) + "\"";
  }
  return {};
}

}  // namespace

std::unique_ptr<MdnsAnnouncement> announce(const MdnsService& service, std::string& error) {
  error.clear();
  const DnsSd& api = dnsSd();
  if (!api.ok()) {
    error = "the Windows DNS-SD API is not available (needs Windows 10 1809 or later)";
    return nullptr;
  }
  if (error = checkService(service); !error.empty()) return nullptr;
  const std::string host = hostName();
  if (host.empty()) {
    error = "the computer's name could not be read";
    return nullptr;
  }

  std::string domain = service.domain.empty() ? "local" : service.domain;
  if (domain.back() == '.') domain.pop_back();
  const std::wstring name = win::widen(escapeLabel(service.instance) + "." + service.type + "." + domain);
  const std::wstring target = win::widen(host + "." + domain);

  // TXT strings in order, as key=value split at the first '='.
  std::vector<std::wstring> keys, values;
  for (const auto& t : service.txt) {
    const size_t eq = t.find('=');
    keys.push_back(win::widen(t.substr(0, eq)));
    values.push_back(eq == std::string::npos ? std::wstring() : win::widen(t.substr(eq + 1)));
  }
  std::vector<PCWSTR> keyPtrs, valuePtrs;
  for (size_t i = 0; i < keys.size(); ++i) {
    keyPtrs.push_back(keys[i].c_str());
    valuePtrs.push_back(values[i].c_str());
  }

  auto r = std::make_unique<Registration>();
  r->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!r->done) {
    error = win::systemError(GetLastError());
    return nullptr;
  }
  r->instance = api.construct(name.c_str(), target.c_str(), nullptr, nullptr, service.port, 0, 0,
                              static_cast<DWORD>(keyPtrs.size()), keyPtrs.empty() ? nullptr : keyPtrs.data(),
                              valuePtrs.empty() ? nullptr : valuePtrs.data());
  if (!r->instance) {
    error = "the service record could not be made";
    return nullptr;
  }
  r->request.Version = DNS_QUERY_REQUEST_VERSION1;
  r->request.InterfaceIndex = 0;  // every interface
  r->request.pServiceInstance = r->instance;
  r->request.pRegisterCompletionCallback = onCompletion;
  r->request.pQueryContext = r.get();
  r->request.unicastEnabled = FALSE;

  const DWORD status = r->run(api.registerService, &r->cancelHandle);
  if (status == WAIT_TIMEOUT) {
    if (api.cancel) api.cancel(&r->cancelHandle);
    r.release();  // the callback may still come: left behind
    error = "the registration did not complete within " + std::to_string(kCompletionWaitMs / 1000) + " s";
    return nullptr;
  }
  if (status != ERROR_SUCCESS) {
    error = win::systemError(status);
    return nullptr;
  }
  return std::make_unique<WinAnnouncement>(r.release());
}

}  // namespace vantro
