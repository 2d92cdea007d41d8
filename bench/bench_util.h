#pragma once

#include "support/subprocess.h"
#include "support/temp_dir.h"

// Helpers shared by the benchmark programs (Linux only): table rows, a self-removing folder,
// a private HOME/TMPDIR for everything the benchmarks start, figures from /proc, and a child
// process whose standard output is a pipe, so that the moment a line appears can be timed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Steady = std::chrono::steady_clock;

inline double msSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// One row of the table run.sh prints: benchmark | measured | goal | result. A row without a goal
// says "info". Notes go to standard error, which run.sh keeps in its log.
inline void row(const std::string& name, const std::string& measured, const std::string& goal,
                std::optional<bool> passed) {
  std::printf("| %-66s | %-30s | %-10s | %-6s |\n", name.c_str(), measured.c_str(), goal.c_str(),
              !passed   ? "info"
              : *passed ? "passed"
                        : "FAILED");
  std::fflush(stdout);
}

template <class... A>
void note(const char* fmt, A... args) {
  if constexpr (sizeof...(A) == 0) std::fputs(fmt, stderr);
  else std::fprintf(stderr, fmt, args...);
  std::fputc('\n', stderr);
}

inline std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Megabytes as 10^6 bytes, the unit of the goals.
inline double mb(double bytes) { return bytes / 1e6; }

inline std::string slurp(const std::filesystem::path& p) { return Subprocess::slurp(p); }

// Set by SIGINT or SIGTERM once catchStopSignals() ran, so that a long wait can end early and
// the destructors still end the programs the benchmark started.
inline volatile std::sig_atomic_t stopRequested = 0;
inline void catchStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = [](int) { stopRequested = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
// Sleeps the given time, or less when a stop signal arrives; false then.
inline bool sleepUnlessStopped(std::chrono::milliseconds d) {
  auto end = Steady::now() + d;
  while (!stopRequested && Steady::now() < end)
    std::this_thread::sleep_for(std::min<Steady::duration>(std::chrono::milliseconds(100), end - Steady::now()));
  return !stopRequested;
}

// A self-removing folder, the one the tests use.
struct TempDir : ::TempDir {
  TempDir() : ::TempDir("kpa-bench-") {}
};

// Points HOME, the XDG folders and TMPDIR of this process (and so of whatever it starts) into
// dir, so that nothing a benchmark runs touches the real home folder, and puts only system
// folders on PATH, so that no window tool or browser is found.
inline void privateHome(const std::filesystem::path& dir) {
  for (const char* sub : {"home", "config", "data", "desktop", "cache", "tmp"})
    std::filesystem::create_directories(dir / sub);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "DISPLAY", "WAYLAND_DISPLAY"})
    unsetenv(v);
}

// A "Field:  N kB" line of a /proc/PID file in bytes, or -1.
inline long long procKbField(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream s(line.substr(field.size() + 1));
    long long kb = -1;
    s >> kb;
    return kb < 0 ? -1 : kb * 1024;
  }
  return -1;
}

// A field of /proc/PID/status in bytes (VmRSS, VmHWM, RssAnon, ...), or -1.
inline long long procStatusBytes(pid_t pid, const std::string& field) { return procKbField(pid, "status", field); }

// The proportional share of a process's resident pages (Pss of /proc/PID/smaps_rollup): each
// shared page counted once per process that maps it. In bytes, or -1.
inline long long procPssBytes(pid_t pid) { return procKbField(pid, "smaps_rollup", "Pss"); }

// utime + stime of a process from /proc/PID/stat, in seconds, or -1.
inline double procCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in brackets may hold blanks; the fields after it are blank-separated.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream s(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; s >> w;) f.push_back(w);
  // After the name: state(0) ... utime is field 14 of the whole line, i.e. index 11 here.
  if (f.size() < 13) return -1;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on a CPU of every live thread of a process, in seconds, from /proc/PID/task/*/schedstat
// (nanoseconds, unlike the clock ticks of /proc/PID/stat), or -1.
inline double procSchedSeconds(pid_t pid) {
  std::error_code ec;
  double total = 0;
  bool any = false;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    double ns = 0;
    if (in >> ns) {
      total += ns / 1e9;
      any = true;
    }
  }
  return any ? total : -1;
}

// A program started with its standard output on a pipe (read with readLine) and its standard
// error added to a file. It is ended by its own process id, never by name.
class Child : public Subprocess {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& errFile)
      : Subprocess(argv, {.errFile = errFile, .outPipe = true, .appendErr = true}) {}
};

// The port of a banner line "... listening on http://127.0.0.1:PORT ...", or 0.
inline int bannerPort(const std::string& line) {
  const std::string marker = "listening on http://127.0.0.1:";
  auto at = line.find(marker);
  if (at == std::string::npos) return 0;
  return std::atoi(line.c_str() + at + marker.size());
}

// Sends one raw request to 127.0.0.1:port and returns the status line of the reply, or empty text.
inline std::string rawStatusLine(int port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto end = Steady::now() + limit;
    while (got.find("\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto eol = got.find("\r\n");
  return eol == std::string::npos ? "" : got.substr(0, eol);
}

// A free loopback port, found by letting the system pick one and letting it go again.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// nginx as a plain child process on a loopback port, from a config folder of its own (never the
// system service): `workers` worker processes serving the files under `root`, no logging.
class Nginx {
 public:
  Nginx(const std::filesystem::path& nginxBin, const std::filesystem::path& prefix, const std::filesystem::path& root,
        int workers)
      : prefix_(prefix) {
    namespace fs = std::filesystem;
    fs::create_directories(prefix / "tmp");
    // Run as root, nginx's workers become "nobody", who must be able to reach the files: the
    // root and the folders above it get read and search bits for others, up to the shared temp
    // folder (the one with the sticky bit).
    for (fs::path p = root; geteuid() == 0 && !p.empty() && p != p.root_path(); p = p.parent_path()) {
      std::error_code ec;
      auto perms = fs::status(p, ec).permissions();
      if (ec || (perms & fs::perms::sticky_bit) != fs::perms::none) break;
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
    }
    for (int tries = 0; tries < 5 && !port_; ++tries) {
      int port = freePort();
      std::string p = prefix.string();
      std::ofstream(prefix / "nginx.conf")
          << "worker_processes " << workers << ";\n"
          << "pid " << p << "/nginx.pid;\n"
          << "error_log " << p << "/error.log warn;\n"
          << "events { worker_connections 1024; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  sendfile on;\n  tcp_nopush on;\n"
          << "  keepalive_requests 100000000;\n"
          << "  default_type application/octet-stream;\n"
          << "  types { application/json json; application/pdf pdf; }\n"
          << "  client_body_temp_path " << p << "/tmp/body;\n"
          << "  proxy_temp_path " << p << "/tmp/proxy;\n"
          << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
          << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
          << "  scgi_temp_path " << p << "/tmp/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n"
          << "}\n";
      child_ = std::make_unique<Child>(std::vector<std::string>{nginxBin.string(), "-p", p, "-e", p + "/error.log",
                                                                "-c", p + "/nginx.conf", "-g", "daemon off;"},
                                       prefix / "nginx.err");
      auto end = Steady::now() + std::chrono::seconds(5);
      while (Steady::now() < end) {
        if (child_->wait(std::chrono::milliseconds(0))) break;  // it ended: the port was taken
        if (!rawStatusLine(port, "GET / HTTP/1.0\r\n\r\n", std::chrono::milliseconds(500)).empty()) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!port_) child_.reset();
    }
  }
  ~Nginx() {
    if (!child_) return;
    child_->signal(SIGTERM);  // fast shutdown; the master ends its workers
    child_->wait(std::chrono::seconds(5));
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  std::string errorLog() const { return slurp(prefix_ / "error.log"); }

 private:
  std::filesystem::path prefix_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Runs a program to its end with standard output captured; nothing when it could not run or
// failed.
inline std::optional<std::string> runCapture(const std::vector<std::string>& argv, const std::filesystem::path& errFile,
                                             std::chrono::milliseconds limit) {
  Child c(argv, errFile);
  if (!c.started()) return std::nullopt;
  std::string out;
  auto end = Steady::now() + limit;
  while (auto line = c.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now())))
    out += *line + "\n";
  auto st = c.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(Steady::duration(0), end - Steady::now()) + std::chrono::seconds(1)));
  if (!st || *st != 0) return std::nullopt;
  return out;
}

struct WrkResult {
  double rps = 0;
  long long requests = 0;
  long long bad = 0;  // non-2xx replies and socket errors
  bool ok = false;
};

// wrk with `threads` threads and `connections` connections for `seconds` against a URL.
inline WrkResult runWrk(const std::string& wrk, const std::string& url, const std::vector<std::string>& headers,
                        int threads, int connections, int seconds, const std::filesystem::path& errFile) {
  std::vector<std::string> argv = {wrk, "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  WrkResult r;
  auto out = runCapture(argv, errFile, std::chrono::seconds(seconds + 20));
  if (!out) return r;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    auto after = [&](const std::string& key) -> std::optional<std::string> {
      auto at = line.find(key);
      if (at == std::string::npos) return std::nullopt;
      return line.substr(at + key.size());
    };
    if (auto v = after("Requests/sec:")) {
      r.rps = std::atof(v->c_str());
      r.ok = true;
    }
    if (auto v = after("requests in")) {
      std::istringstream s(line);
      s >> r.requests;
    }
    if (auto v = after("Non-2xx or 3xx responses:")) r.bad += std::atoll(v->c_str());
    if (auto v = after("Socket errors:")) {
      // "connect 0, read 0, write 0, timeout 0"
      std::istringstream s(*v);
      for (std::string w; s >> w;)
        if (std::isdigit(static_cast<unsigned char>(w[0]))) r.bad += std::atoll(w.c_str());
    }
  }
  return r;
}

}  // namespace bench
