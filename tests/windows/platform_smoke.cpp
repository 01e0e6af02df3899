// The Windows host layer for real: files with names outside the ANSI code
// page, the host facts, HTTP against a local server, the DNS-SD fallback and
// the interrupt watch. Run under Wine by tests/windows/run-smoke, which starts
// the HTTP server on 127.0.0.1 and passes its port in VANTRO_SMOKE_HTTP_PORT.
#include "platform/wide_windows.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/http_client.h"
#include "platform/mdns.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls cond until it holds or a generous deadline passes.
template <typename F>
bool waitFor(F cond, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, base), 0u);
    unsigned char r[6];
    randomBytes(r, sizeof r);
    std::string name = "vantro-smoke-";
    for (unsigned char c : r) name += "0123456789abcdef"[c & 15];
    dir_ = joinPath(win::narrow(base), name);
    ASSERT_EQ(makeDirs(dir_), "");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(win::widen(dir_)), ec);
  }
  std::string path(std::string_view name) const { return joinPath(dir_, name); }

  std::string dir_;
};

bool exists(const std::string& p) { return GetFileAttributesW(win::widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string slurp(const std::string& p) {
  std::string out;
  EXPECT_TRUE(readFile(p, out)) << p;
  return out;
}

// ---- files -------------------------------------------------------------------

TEST(JoinPath, UsesBackslashAndKeepsATrailingSeparator) {
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "a.json", "a.json"},
      {"C:\\Users\\x", "a.json", "C:\\Users\\x\\a.json"},
      {"C:\\Users\\x\\", "a.json", "C:\\Users\\x\\a.json"},
      {"C:/Users/x/", "a.json", "C:/Users/x/a.json"},
      {"C:\\", "Vantro", "C:\\Vantro"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST_F(TempDir, AtomicReplaceUnderANonAsciiFolder) {
  const std::string folder = path("M\xC3\xBCsik");  // "Müsik"
  ASSERT_EQ(makeDirs(folder), "");
  const std::string file = joinPath(folder, "config.json");
  ASSERT_EQ(writeFileAtomic(file, "{\"v\":1}", 0600), "");
  ASSERT_EQ(writeFileAtomic(file, "{\"v\":2} caf\xC3\xA9", 0600), "");
  EXPECT_EQ(slurp(file), "{\"v\":2} caf\xC3\xA9");
  EXPECT_FALSE(exists(file + ".tmp"));

  // The name on disk is the real UTF-16 one, not the UTF-8 bytes read as ANSI.
  EXPECT_TRUE(fs::is_regular_file(fs::path(win::widen(dir_)) / L"M\u00fcsik" / L"config.json"));
}

TEST_F(TempDir, AtomicWriteReplacesALeftoverTemporaryFile) {
  const std::string file = path("roon.json");
  ASSERT_EQ(writeFileAtomic(file + ".tmp", "half of an old write", 0600), "");
  ASSERT_EQ(writeFileAtomic(file, "whole", 0600), "");
  EXPECT_EQ(slurp(file), "whole");
  EXPECT_FALSE(exists(file + ".tmp"));
}

TEST_F(TempDir, FailedAtomicWriteKeepsTheTargetAndNamesIt) {
  // A folder in the way of the rename: the write fails and says where.
  const std::string target = path("history.json");
  ASSERT_EQ(makeDirs(joinPath(target, "inside")), "");
  const std::string err = writeFileAtomic(target, "new", 0600);
  EXPECT_NE(err, "");
  EXPECT_EQ(err.rfind("rename " + target + ": ", 0), 0u) << err;
  EXPECT_TRUE(fs::is_directory(fs::path(win::widen(target))));
  EXPECT_FALSE(exists(target + ".tmp"));

  // No folder to write into at all: nothing is created.
  const std::string nowhere = path("missing\\config.json");
  const std::string err2 = writeFileAtomic(nowhere, "x", 0600);
  EXPECT_EQ(err2.rfind("open " + nowhere + ": ", 0), 0u) << err2;
}

TEST_F(TempDir, MakeDirsCreatesEveryLevelAndRefusesAFileInTheWay) {
  EXPECT_EQ(makeDirs(path("a\\b/c\\")), "");
  EXPECT_TRUE(fs::is_directory(fs::path(win::widen(path("a\\b\\c")))));
  EXPECT_EQ(makeDirs(path("a\\b\\c")), "") << "an existing folder is fine";

  // The long-path form of an absolute path.
  EXPECT_EQ(makeDirs("\\\\?\\" + path("long\\form")), "");
  EXPECT_TRUE(fs::is_directory(fs::path(win::widen(path("long\\form")))));

  ASSERT_EQ(writeFileAtomic(path("plain"), "x", 0600), "");
  const std::string err = makeDirs(path("plain\\sub"));
  EXPECT_EQ(err.rfind("mkdir ", 0), 0u) << err;
  const std::string err2 = makeDirs(path("plain"));
  EXPECT_EQ(err2.rfind("mkdir " + path("plain") + ": ", 0), 0u) << err2;
}

TEST_F(TempDir, ReadFileRefusesWhatIsNotASmallRegularFile) {
  ASSERT_EQ(makeDirs(path("folder")), "");
  ASSERT_EQ(writeFileAtomic(path("eleven"), "01234567890", 0600), "");
  const struct {
    std::string path;
    size_t max;
    int wantErrno;
    const char* wantWhy;  // null: only that there is a text
  } cases[] = {
      {path("folder"), kMaxReadFile, EINVAL, "not a regular file"},
      {"NUL", kMaxReadFile, EINVAL, "not a regular file"},
      {path("eleven"), 10, EFBIG, "larger than 10 bytes"},
      {path("missing.json"), kMaxReadFile, ENOENT, nullptr},
      {path("no-folder\\missing.json"), kMaxReadFile, ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    int err = 0;
    std::string why;
    EXPECT_FALSE(readFile(c.path, out, &err, &why, c.max)) << c.path;
    EXPECT_EQ(err, c.wantErrno) << c.path;
    if (c.wantWhy) {
      EXPECT_EQ(why, c.wantWhy) << c.path;
    } else {
      EXPECT_NE(why, "") << c.path;
    }
  }
  std::string out;
  EXPECT_TRUE(readFile(path("eleven"), out, nullptr, nullptr, 11));
  EXPECT_EQ(out, "01234567890");
}

TEST_F(TempDir, AppendFileFollowsARenameAndAppendsWhole) {
  const std::string log = path("vantro-server.log");
  const std::string old = path("vantro-server.old.log");
  auto first = openAppend(log);
  ASSERT_NE(first, nullptr);
  first->write("one\n");
  // The file can be read while it is open for appending.
  EXPECT_EQ(slurp(log), "one\n");

  // Rotation: the open file is renamed over an older one.
  ASSERT_EQ(writeFileAtomic(old, "older run\n", 0600), "");
  ASSERT_EQ(renameFile(log, old), "");
  first->write("two\n");  // the handle follows the file to its new name
  EXPECT_EQ(slurp(old), "one\ntwo\n");
  EXPECT_FALSE(exists(log));

  auto second = openAppend(log);
  ASSERT_NE(second, nullptr);
  auto third = openAppend(log);
  ASSERT_NE(third, nullptr);
  second->write("three\n");
  third->write("four\n");
  second->write("five\n");
  EXPECT_EQ(slurp(log), "three\nfour\nfive\n") << "each write lands at the end, whoever appends";

  EXPECT_EQ(fileSize(log), std::optional<uint64_t>(16));
  EXPECT_EQ(fileSize(path("missing")), std::nullopt);
  EXPECT_EQ(openAppend(path("no-folder\\x.log")), nullptr);
  EXPECT_EQ(renameFile(path("missing"), path("other")).rfind("rename " + path("missing") + ": ", 0), 0u);
}

TEST(WriteStd, PassesUtf8BytesToARedirectedHandleUnchanged) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  writeStd(StdStream::err, "Z\xC3\xBCrich \xE2\x99\xAB\n");
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(writeEnd);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(readEnd);
  EXPECT_EQ(got, "Z\xC3\xBCrich \xE2\x99\xAB\n");

  // No handle at all: dropped without harm.
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  writeStd(StdStream::err, "nowhere\n");
  SetStdHandle(STD_ERROR_HANDLE, saved);
}

TEST(PrepareProcess, KeepsRedirectedOutput) {
  // Started with standard output and error redirected (run-smoke sends them
  // to a file), the process keeps writing there after its set-up; run-smoke
  // looks for both lines in that file.
  HANDLE outBefore = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE errBefore = GetStdHandle(STD_ERROR_HANDLE);
  prepareProcess();
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), outBefore);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), errBefore);
  std::fflush(stdout);
  writeStd(StdStream::out, "smoke-marker out Z\xC3\xBCrich\n");
  writeStd(StdStream::err, "smoke-marker err\n");
}

// ---- host --------------------------------------------------------------------

TEST(DefaultDataDir, VantroDataThenAppDataThenHere) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    const char* want;
  } cases[] = {
      {{{"VANTRO_DATA", "D:\\data"}, {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}}, "D:\\data"},
      {{{"VANTRO_DATA", ""}, {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}}, "C:\\Users\\u\\AppData\\Roaming\\Vantro"},
      {{{"APPDATA", "C:\\Users\\J\xC3\xBCrgen\\AppData\\Roaming"}}, "C:\\Users\\J\xC3\xBCrgen\\AppData\\Roaming\\Vantro"},
      {{{"APPDATA", ""}}, "."},
      {{{"HOME", "C:\\Users\\u"}, {"XDG_CONFIG_HOME", "C:\\cfg"}}, "."},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(defaultDataDir(env), c.want);
  }
}

TEST(ProcessEnv, TellsUnsetFromEmptyAndConvertsToUtf8) {
  SetEnvironmentVariableW(L"VANTRO_SMOKE_VAR", nullptr);
  EXPECT_EQ(processEnv("VANTRO_SMOKE_VAR"), std::nullopt);
  SetEnvironmentVariableW(L"VANTRO_SMOKE_VAR", L"");
  EXPECT_EQ(processEnv("VANTRO_SMOKE_VAR"), std::optional<std::string>(""));
  SetEnvironmentVariableW(L"VANTRO_SMOKE_VAR", L"Z\u00fcrich \u266b");
  EXPECT_EQ(processEnv("VANTRO_SMOKE_VAR"), std::optional<std::string>("Z\xC3\xBCrich \xE2\x99\xAB"));
  const std::wstring longValue(1000, L'x');
  SetEnvironmentVariableW(L"VANTRO_SMOKE_VAR", longValue.c_str());
  EXPECT_EQ(processEnv("VANTRO_SMOKE_VAR"), std::optional<std::string>(std::string(1000, 'x')));
  SetEnvironmentVariableW(L"VANTRO_SMOKE_VAR", nullptr);
}

TEST(PlatformName, WindowsUnlessOverridden) {
  SetEnvironmentVariableW(L"VANTRO_PLATFORM", nullptr);
  EXPECT_EQ(platformName(), "Windows");
  SetEnvironmentVariableW(L"VANTRO_PLATFORM", L"");
  EXPECT_EQ(platformName(), "Windows");
  SetEnvironmentVariableW(L"VANTRO_PLATFORM", L"Test");
  EXPECT_EQ(platformName(), "Test");
  SetEnvironmentVariableW(L"VANTRO_PLATFORM", nullptr);
}

TEST(Host, NamesAddressesRandomBytesAndTime) {
  EXPECT_NE(hostName(), "");

  for (const auto& li : lanInterfaces()) {
    EXPECT_FALSE(li.addr.is_loopback()) << li.name;
    EXPECT_NE(li.index, 0u) << li.name;
    if (li.broadcast) {
      // The broadcast address lies in the address's own subnet, above it.
      EXPECT_GT(li.broadcast->to_uint(), li.addr.to_uint()) << li.name;
      EXPECT_EQ(li.broadcast->to_uint() & 0xFF000000u, li.addr.to_uint() & 0xFF000000u) << li.name;
    }
  }

  std::set<std::vector<unsigned char>> seen;
  for (int i = 0; i < 4; ++i) {
    std::vector<unsigned char> b(32);
    randomBytes(b.data(), b.size());
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 4u);

  const std::tm tm = localTime(std::time(nullptr));
  EXPECT_GE(tm.tm_year, 124);
}

// ---- interrupt watch -------------------------------------------------------------

TEST(InterruptWatch, DestroyedWithoutAnInterruptRunsNothing) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    InterruptWatch w([&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

// Asks run-smoke for a console interrupt: it sends SIGINT to the Wine
// process, which Wine hands to the console control handlers as Ctrl+C.
// (Wine's GenerateConsoleCtrlEvent does not reach them.)
void requestConsoleInterrupt() {
  HANDLE f = CreateFileW(L"send-sigint", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
}

TEST(InterruptWatch, ConsoleInterruptRunsEachWatchOnceOnItsOwnThread) {
  if (!processEnv("VANTRO_SMOKE_SIGINT")) GTEST_SKIP() << "no one to send the interrupt (run through tests/windows/run-smoke)";
  std::atomic<int> runsA{0}, runsB{0};
  std::atomic<DWORD> thread{0};
  {
    InterruptWatch a([&] {
      thread = GetCurrentThreadId();
      ++runsA;
    });
    requestConsoleInterrupt();
    ASSERT_TRUE(waitFor([&] { return runsA.load() == 1; }));
    EXPECT_NE(thread.load(), GetCurrentThreadId());

    // A second interrupt is handled (the process lives on): it runs the watch
    // made since, and not the one that has fired already.
    InterruptWatch b([&] { ++runsB; });
    requestConsoleInterrupt();
    ASSERT_TRUE(waitFor([&] { return runsB.load() == 1; }));
  }
  EXPECT_EQ(runsA.load(), 1);
  EXPECT_EQ(runsB.load(), 1);
}

TEST(InterruptWatch, SessionEndRunsOnInterruptAndWaitsForTheWatchToEnd) {
  std::atomic<int> runs{0};
  auto w = std::make_unique<InterruptWatch>([&runs] { ++runs; });
  HWND found = nullptr;
  for (HWND h = nullptr; (h = FindWindowExW(nullptr, h, L"VantroSessionWatch", nullptr)) != nullptr;) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId()) found = h;
  }
  if (!found) GTEST_SKIP() << "no window station to make the hidden window in";
  EXPECT_FALSE(IsWindowVisible(found));
  EXPECT_EQ(GetParent(found), nullptr);

  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(found, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 10000, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_EQ(runs.load(), 0) << "asking is not ending";

  // The window holds the session's end until the watch is destroyed.
  ASSERT_TRUE(PostMessageW(found, WM_ENDSESSION, TRUE, 0));
  EXPECT_TRUE(waitFor([&] { return runs.load() == 1; }));
  w.reset();
  EXPECT_EQ(runs.load(), 1);
}

// ---- HTTP --------------------------------------------------------------------

std::string base() {
  auto port = processEnv("VANTRO_SMOKE_HTTP_PORT");
  return port ? "http://127.0.0.1:" + *port : std::string();
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base().empty()) GTEST_SKIP() << "VANTRO_SMOKE_HTTP_PORT is not set (run through tests/windows/run-smoke)";
  }
};

TEST_F(Http, AnswersWithStatusBodyAndType) {
  auto r = httpGet(base() + "/ok?x=1", {{"X-Test", "plain"}}, 10s, 1000);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "hello /ok?x=1 X-Test=plain");
  EXPECT_FALSE(r.truncated);

  auto missing = httpGet(base() + "/missing", {}, 10s, 1000);
  EXPECT_EQ(missing.error, "") << "an answer arrived";
  EXPECT_EQ(missing.status, 404);
}

TEST_F(Http, BodyIsCappedAndMarkedTruncated) {
  const struct {
    size_t max;
    size_t want;
    bool truncated;
  } cases[] = {{100, 100, true}, {99999, 99999, true}, {100000, 100000, false}, {200000, 100000, false}};
  for (const auto& c : cases) {
    auto r = httpGet(base() + "/big", {}, 20s, c.max);
    EXPECT_EQ(r.error, "") << c.max;
    EXPECT_EQ(r.status, 200) << c.max;
    EXPECT_EQ(r.body.size(), c.want) << c.max;
    EXPECT_EQ(r.truncated, c.truncated) << c.max;
    EXPECT_EQ(r.body.find_first_not_of('v'), std::string::npos) << c.max;
  }
}

TEST_F(Http, RedirectIsReturnedNotFollowed) {
  auto r = httpGet(base() + "/redirect", {}, 10s, 1000);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");
}

TEST_F(Http, OverallTimeLimitEndsASilentServer) {
  // The server holds back for 30 s and then answers in full, so a limit that
  // was not kept shows as a status or as the rest of the body.
  auto head = httpGet(base() + "/slow-head", {}, 1500ms, 1000);
  EXPECT_NE(head.error, "");
  EXPECT_EQ(head.status, 0) << "the answer's head came only after the limit";

  auto body = httpGet(base() + "/slow-body", {}, 1500ms, 1000);
  EXPECT_NE(body.error, "");
  EXPECT_EQ(body.status, 200) << "the answer had begun";
  EXPECT_EQ(body.body, "start");
}

TEST_F(Http, HttpsGoesThroughTlsAndRefusesAnUntrustedCertificate) {
  auto port = processEnv("VANTRO_SMOKE_HTTPS_PORT");
  ASSERT_TRUE(port) << "run-smoke serves TLS too";
  auto r = httpGet("https://127.0.0.1:" + *port + "/ok", {}, 10s, 1000);
  EXPECT_EQ(r.status, 0);
  // Windows reports the refused certificate as a security error; Wine, which
  // refuses it too, as a failed secure channel.
  EXPECT_NE(r.error.find("secur"), std::string::npos) << r.error;
}

TEST_F(Http, TransportErrorsHaveText) {
  // A port that was free a moment ago: nothing listens there.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  closesocket(s);
  WSACleanup();

  auto refused = httpGet("http://127.0.0.1:" + std::to_string(port) + "/", {}, 10s, 1000);
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(refused.status, 0);

  for (const char* url : {"ftp://127.0.0.1/x", "not a url", ""}) {
    auto r = httpGet(url, {}, 10s, 1000);
    EXPECT_NE(r.error, "") << url;
    EXPECT_EQ(r.status, 0) << url;
  }
}

// ---- mDNS --------------------------------------------------------------------

bool dnsSdPresent() {
  HMODULE lib = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return lib && GetProcAddress(lib, "DnsServiceRegister") != nullptr;
}

TEST(Announce, FailsCleanlyWithoutTheSystemsDnsSd) {
  if (dnsSdPresent()) GTEST_SKIP() << "this system has DNS-SD; announcing would reach the network";
  MdnsService svc{"smoke", "_vantro._tcp", "local.", 8765, {"app=Vantro Server", "path=/now"}};
  std::string error = "stale";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(announce(svc, error), nullptr);
    EXPECT_NE(error.find("DNS-SD API is not available"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vantro
