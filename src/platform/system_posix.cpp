#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "platform/system.h"

namespace agent {

std::vector<std::string> platArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::filesystem::path platExePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path platUserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  return {};
}

std::filesystem::path platTempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

int64_t platProcessId() { return static_cast<int64_t>(::getpid()); }

std::optional<size_t> platDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(l.rlim_cur);
}

void platRaiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == l.rlim_max) return;
  // The soft limit of 1,024 exists for programs that use select(), which cannot watch a higher
  // descriptor; the agent waits with epoll and poll only (Asio, libcurl, libcups).
  l.rlim_cur = l.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &l);
}

namespace {

// A process that has ended but whose parent has not collected it yet still answers kill(pid, 0).
bool zombie(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

bool platWaitProcessEnd(int64_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  auto p = static_cast<pid_t>(pid);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if ((::kill(p, 0) != 0 && errno == ESRCH) || zombie(p)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool platMakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Create each missing level with 0700, as mkdir -p -m 700 would for the last one.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(dir, ec);
}

Result<void> platPrivateDir(const std::filesystem::path& dir) {
  auto name = [&] { return "the folder " + dir.string() + " "; };
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(name() + "cannot be used: " + std::strerror(errno));
    if (!platMakeDirs(dir)) return fail(name() + "cannot be created: " + std::strerror(errno));
    if (::lstat(dir.c_str(), &st) != 0) return fail(name() + "cannot be used: " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(name() + "is a link, not a folder of the agent's own");
  if (!S_ISDIR(st.st_mode)) return fail(name() + "is not a folder");
  if (st.st_uid != ::geteuid()) return fail(name() + "belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(name() + "is open to other users and cannot be closed: " + std::strerror(errno));
  return {};
}

namespace {
void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
sigset_t& caughtSignals() {
  static sigset_t s;
  return s;
}
}  // namespace

void platWriteStdout(std::string_view text) { writeFd(1, text); }
void platWriteStderr(std::string_view text) { writeFd(2, text); }

void platCatchSignals(const PlatformTiming&) {
  sigset_t& s = caughtSignals();
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  // Threads started after this inherit the mask, so only sigwait sees the two signals.
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  // A closed pipe on a socket must come back as an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void platWaitForSignal() {
  int sig = 0;
  while (sigwait(&caughtSignals(), &sig) != 0) {
  }
}

// A signal does not wait for an answer: nothing to hold.
void platShutdownDone() {}

void platExit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace agent
