// The desktop on Linux: the freedesktop helpers when a graphical session
// exists (DISPLAY or WAYLAND_DISPLAY), and silence otherwise, so that a
// headless server never fails over a missing browser or clipboard.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop.h"

extern char** environ;

namespace vantro {
namespace {

bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool desktopSession() { return hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY"); }

// The full path of an executable regular file called name in one of PATH's
// folders, or "" when there is none. Empty PATH entries are skipped: the
// current folder is never searched.
std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string full(dir);
    full.append("/").append(name);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// Starts program with args (no shell). The child gets a clean signal state,
// a session of its own (so a Ctrl+C meant for the server does not reach the
// browser), no inherited descriptors, /dev/null for its output, and for
// standard input either /dev/null or stdinFd. Returns the child's id, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int stdinFd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The server blocks SIGINT and SIGTERM in every thread and ignores SIGPIPE;
  // both would otherwise be inherited by the child.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void waitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts a program and leaves it running; a thread of its own collects its
// exit so that no zombie is left behind.
void startDetached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = spawn(program, args, -1);
  if (pid <= 0) return;
  std::thread([pid] { waitFor(pid); }).detach();
}

class LinuxDesktop final : public Desktop {
 public:
  void openURL(const std::string& url) override { openWithDesktop(url); }

  void showFile(const std::string& path) override { openWithDesktop(path); }

  void copyText(const std::string& text) override {
    std::string program;
    std::vector<std::string> args;
    if (hasEnv("WAYLAND_DISPLAY")) program = findProgram("wl-copy");
    if (program.empty() && hasEnv("DISPLAY")) {
      program = findProgram("xclip");
      args = {"-selection", "clipboard"};
    }
    if (program.empty()) return;

    // A socket rather than a pipe: a helper that exits early must not kill
    // the server with SIGPIPE, and send() can refuse that signal per call.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_t pid = spawn(program, args, fds[1]);
    ::close(fds[1]);
    if (pid > 0) {
      std::string_view rest(text);
      while (!rest.empty()) {
        ssize_t n = ::send(fds[0], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(fds[0]);
    if (pid > 0) waitFor(pid);
  }

  // The "Error:" line already went to standard error or the log; a headless
  // machine has nothing more to show.
  void showError(const std::string&) override {}

  std::string programPath(std::string& out) override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string("readlink /proc/self/exe: ") + std::strerror(errno);
    if (static_cast<size_t>(n) >= buf.size()) return "readlink /proc/self/exe: path too long";
    buf.resize(static_cast<size_t>(n));
    out = std::move(buf);
    return {};
  }

 private:
  static void openWithDesktop(const std::string& target) {
    if (!desktopSession()) return;
    std::string program = findProgram("xdg-open");
    if (program.empty()) return;
    startDetached(program, {target});
  }
};

}  // namespace

Desktop& systemDesktop() {
  static LinuxDesktop desktop;
  return desktop;
}

}  // namespace vantro
