// The Linux desktop: helpers are found on PATH only in a desktop session,
// started without a shell and with a clean signal state. PATH holds only a
// folder of fake helpers that record how they were started.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop.h"
#include "support/tempdir.h"
#include "desktop/tray.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LinuxDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(dir / "bin");
    setenv("PATH", (dir / "bin").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    for (auto& [name, v] : saved) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    if (leakedFd >= 0) ::close(leakedFd);
  }

  void script(const std::string& name, const std::string& body) {
    fs::path p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // A fake xdg-open that records its arguments and how it was started. The
  // shell blocks every signal while it starts a command and then clears its
  // mask, so the masks are read first, by builtins alone, before any command.
  void fakeOpener() {
    leakedFd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
    const std::string log = (dir / "opened").string();
    script("xdg-open", "while IFS= read -r l; do case $l in SigBlk:*) blk=$l;; SigIgn:*) ign=$l;; esac; "
                       "done < /proc/$$/status\n"
                       "so=$(readlink /proc/$$/fd/1)\n"
                       "{ printf 'arg %s\\n' \"$@\"\n"
                       "  printf '%s\\n' \"$blk\" \"$ign\"\n"
                       "  echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\"\n"
                       "  echo \"stdout $so\"\n"
                       "  [ -e /proc/$$/fd/" + std::to_string(leakedFd) + " ] && echo leaked\n"
                       "  echo end; } >> '" + log + "'");
  }

  // Waits until the recorded text holds `lines` complete records.
  std::string waitOpened(size_t records) {
    for (int i = 0; i < 500; ++i) {
      std::string s = slurp(dir / "opened");
      size_t n = 0;
      for (size_t at = s.find("end\n"); at != std::string::npos; at = s.find("end\n", at + 1)) ++n;
      if (n >= records) return s;
      std::this_thread::sleep_for(10ms);
    }
    return slurp(dir / "opened");
  }

  fixtures::TempDir tmp{"vantro-desktop-"};
  const fs::path dir = tmp.path();
  int leakedFd = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(LinuxDesktop, OpensWithXdgOpenInACleanChild) {
  fakeOpener();
  setenv("DISPLAY", ":99", 1);
  // As in the server, which blocks SIGINT and SIGTERM and ignores SIGPIPE;
  // the helper must inherit neither.
  sigset_t quit, oldMask;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, &oldMask);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  openURL("http://127.0.0.1:8765/settings");
  const std::string rec = waitOpened(1);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_NE(rec.find("arg http://127.0.0.1:8765/settings\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("arg ", rec.find("arg ") + 1), std::string::npos) << "one argument only: " << rec;
  // SIGINT and SIGTERM are neither blocked nor ignored, SIGPIPE is not ignored
  // (signal n is bit n - 1 of the masks).
  const unsigned long long quitBits = (1ull << 1) | (1ull << 14);
  size_t blk = rec.find("SigBlk:\t");
  size_t ign = rec.find("SigIgn:\t");
  ASSERT_NE(blk, std::string::npos) << rec;
  ASSERT_NE(ign, std::string::npos) << rec;
  EXPECT_EQ(std::stoull(rec.substr(blk + 8, 16), nullptr, 16) & quitBits, 0u) << rec;
  EXPECT_EQ(std::stoull(rec.substr(ign + 8, 16), nullptr, 16) & (quitBits | (1ull << 12)), 0u) << rec;
  size_t sid = rec.find("sid ");
  ASSERT_NE(sid, std::string::npos);
  std::istringstream ids(rec.substr(sid));
  std::string w1, w2, s, p;
  ids >> w1 >> s >> w2 >> p;
  EXPECT_EQ(s, p) << "a session of its own";
  EXPECT_NE(rec.find("stdout /dev/null\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("leaked"), std::string::npos) << "descriptors must not reach the helper";
}

TEST_F(LinuxDesktop, SilentWithoutADesktopSession) {
  fakeOpener();
  script("xclip", "cat > '" + (dir / "clip").string() + "'");
  openURL("http://a/");
  systemDesktop().showFile("/tmp/a.log");
  copyText("a");
  systemDesktop().showError("nothing to show it on");

  // The next call in a session proves the helper works: only it was recorded.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  systemDesktop().showFile("/data/vantro-server.log");
  const std::string rec = waitOpened(1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slurp(dir / "opened"), rec);
  EXPECT_NE(rec.find("arg /data/vantro-server.log\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("http://a/"), std::string::npos) << rec;
  EXPECT_FALSE(fs::exists(dir / "clip"));
}

TEST_F(LinuxDesktop, NoHelperOnPathIsNotAnError) {
  setenv("DISPLAY", ":99", 1);
  openURL("http://a/");
  copyText("a");
  SUCCEED();
}

TEST_F(LinuxDesktop, CopiesThroughTheClipboardHelperAndWaits) {
  const std::string text = "http://192.168.1.20:8765/now \u00b7 \u2026\n";
  script("xclip", "printf '%s\\n' \"$@\" > '" + (dir / "xclip.args").string() + "'\ncat > '" +
                      (dir / "xclip.data").string() + "'");
  script("wl-copy", "printf '%s\\n' \"$@\" > '" + (dir / "wl.args").string() + "'\ncat > '" +
                        (dir / "wl.data").string() + "'");

  setenv("DISPLAY", ":99", 1);
  copyText(text);  // returns once the helper has ended
  EXPECT_EQ(slurp(dir / "xclip.args"), "-selection\nclipboard\n");
  EXPECT_EQ(slurp(dir / "xclip.data"), text);

  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  copyText("second");
  EXPECT_EQ(slurp(dir / "wl.data"), "second") << "a Wayland session prefers wl-copy";
  EXPECT_EQ(slurp(dir / "wl.args"), "\n");
}

TEST_F(LinuxDesktop, AHelperThatStopsReadingDoesNotHurt) {
  // The test process does not ignore SIGPIPE: a write to a closed pipe would end it.
  script("xclip", "exit 0");
  setenv("DISPLAY", ":99", 1);
  copyText(std::string(4 << 20, 'x'));
  SUCCEED();
}

TEST(LinuxDesktopPath, ProgramPathIsThisProgram) {
  std::string path;
  EXPECT_EQ(systemDesktop().programPath(path), "");
  EXPECT_EQ(fs::path(path).filename(), "test_platform");
  EXPECT_TRUE(fs::path(path).is_absolute());
}

}  // namespace
}  // namespace vantro
