#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "platform/platform_common.h"
#include "platform/process.h"

extern char** environ;

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::generic_category().message(e); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors 0 to 2 are about to be replaced in the child; one of ours there (when the agent
// was started with a standard stream closed) would be overwritten before it is copied.
int liftFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

bool executableFile(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

struct Stdio {
  int in = -1, out = -1, err = -1;
};

// Starts the program with the given standard streams and nothing else open. A detached program
// gets a session of its own, a waited-for one a process group of its own so that the time limit
// reaches everything it started.
Result<pid_t> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const Stdio& io, bool detached) {
  std::vector<std::string> argvStrings;
  argvStrings.push_back(exe.string());
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& s : envCopy) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, io.in, 0);
  posix_spawn_file_actions_adddup2(&fa, io.out, 1);
  posix_spawn_file_actions_adddup2(&fa, io.err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Other threads' descriptors (the listening socket among them) must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks its termination signals and ignores SIGPIPE; the child starts clean.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("could not start " + exe.string() + ": " + errnoText(rc));
  return pid;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// One output stream as it is kept: at most `keep` bytes, the rest only counted.
struct Kept {
  std::string& text;
  size_t& dropped;
  size_t keep;

  void add(const char* data, size_t n) {
    size_t room = text.size() < keep ? keep - text.size() : 0;
    text.append(data, std::min(n, room));
    dropped += n - std::min(n, room);
  }
};

void drainFd(int& fd, Kept into) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.add(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);  // end of the output, or an error that ends it just as well
    return;
  }
}

// The program to start: found, and with arguments (and environment) free of zero bytes, which
// no argument vector can carry.
Result<std::filesystem::path> startable(const std::string& program, const std::vector<std::string>& args,
                                        const RunOptions* options) {
  auto exe = findProgram(program);
  if (!exe) return exe;
  if (holdsZeroByte(args, options)) return fail("could not start " + exe->string() + ": an argument holds a zero byte");
  return exe;
}

// A started program: its process and the agent's ends of its output pipes.
struct Child {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  int pidFd = -1;  // readable once the program ended; -1 where the system has none
};

// Starts a program waited for: no input, the output the options capture, /dev/null for the rest.
Result<Child> startChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const RunOptions& options) {
  int devNull = liftFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  bool wantOut = options.capture != Capture::None;
  bool wantErr = options.capture == Capture::Apart;
  if ((wantOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || (wantErr && ::pipe2(errPipe, O_CLOEXEC) != 0) || devNull < 0) {
    int e = errno;
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &devNull}) closeFd(*fd);
    return fail("could not start " + exe.string() + ": " + errnoText(e));
  }
  for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) *fd = liftFd(*fd);

  Stdio io;
  io.in = devNull;
  io.out = wantOut ? outPipe[1] : devNull;
  io.err = wantErr ? errPipe[1] : options.capture == Capture::Together ? outPipe[1] : devNull;
  auto started = spawn(exe, args, mergedEnv(options.env), io, false);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(devNull);
  if (!started) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return std::unexpected(started.error());
  }
  Child c{*started, outPipe[0], errPipe[0]};
  for (int fd : {c.outFd, c.errFd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  c.pidFd = openPidFd(c.pid);
  return c;
}

// How a program ended.
struct Ending {
  int wstatus = 0;
  bool lost = false;  // collected by someone else: its status is unknown
  bool timedOut = false;
  bool stopped = false;
};

// Whether the program has ended; its status is collected when it has.
bool reaped(const Child& c, Ending& e) {
  pid_t w = ::waitpid(c.pid, &e.wstatus, WNOHANG);
  if (w != c.pid && !(w < 0 && errno == ECHILD)) return false;
  e.lost = w < 0;
  return true;
}

// The time limit has passed (or the caller wants it to end): the program ends, with everything it
// started.
void endGroup(const Child& c, Ending& e) {
  // The whole process group: a shell's children would otherwise keep the output open.
  ::kill(-c.pid, SIGKILL);
  ::kill(c.pid, SIGKILL);
  while (::waitpid(c.pid, &e.wstatus, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to timeoutMs (-1: no limit) for output or the program's end, and reads what arrived.
// false: waiting failed, and the output is read no longer.
bool readOutput(Child& c, bool exited, int timeoutMs, Kept out, Kept err) {
  pollfd fds[3];
  nfds_t n = 0;
  for (int fd : {c.outFd, c.errFd, exited ? -1 : c.pidFd})
    if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  int rc = ::poll(fds, n, timeoutMs);
  if (rc < 0 && errno != EINTR) return false;
  if (rc <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == c.outFd) drainFd(c.outFd, out);
    if (fds[i].fd == c.errFd) drainFd(c.errFd, err);
  }
  return true;
}

// Reads the output while the program runs, ends it when the time limit passes, and goes on
// reading for the drain time after its end or until the output closes.
Ending watch(Child& c, const RunOptions& options, RunResult& r) {
  Kept out{r.out, r.outDropped, options.keep}, err{r.err, r.errDropped, options.keep};
  const auto start = Clock::now();
  auto nextAsk = start + options.every;
  Ending e;
  bool exited = false;
  Clock::time_point exitedAt;
  auto ended = [&] {
    exited = true;
    exitedAt = Clock::now();
    closeFd(c.pidFd);
  };
  for (;;) {
    if (!exited && reaped(c, e)) ended();
    if (exited && c.outFd < 0 && c.errFd < 0) break;
    auto now = Clock::now();
    if (exited && now - exitedAt >= options.drain) break;
    if (!exited && options.limit.count() > 0 && now - start >= options.limit) {
      endGroup(c, e);
      e.timedOut = true;
      ended();
      continue;
    }
    if (!exited && options.whileRunning && now >= nextAsk) {
      nextAsk = now + options.every;
      if (!options.whileRunning()) {
        endGroup(c, e);
        e.stopped = true;
        ended();
        continue;
      }
    }

    Clock::duration wait = Clock::duration::max();
    if (exited) {
      wait = options.drain - (now - exitedAt);
    } else if (options.limit.count() > 0) {
      wait = options.limit - (now - start);
    }
    // Without a process descriptor the end of the program is only seen by looking again.
    if (!exited && c.pidFd < 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(20));
    if (!exited && options.whileRunning)
      wait = std::min<Clock::duration>(wait, std::max(nextAsk - now, Clock::duration{}));
    int timeoutMs = -1;
    if (wait != Clock::duration::max())
      timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1);
    if (!readOutput(c, exited, timeoutMs, out, err)) break;
  }
  return e;
}

Result<void> statusOf(const Ending& e, const RunOptions& options) {
  if (e.timedOut) return fail(timedOutText(options.limit));
  if (e.stopped) return fail(kStoppedText);
  if (e.lost) return fail("the end of the program could not be seen");
  if (WIFEXITED(e.wstatus)) {
    if (WEXITSTATUS(e.wstatus) != 0) return fail(exitStatusText(WEXITSTATUS(e.wstatus)));
  } else if (WIFSIGNALED(e.wstatus)) {
    return fail("the program was ended by signal " + std::to_string(WTERMSIG(e.wstatus)));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> findProgram(const std::string& name) {
  if (name.empty()) return fail("no program was named");
  if (name.find('/') != std::string::npos) {
    // Taken as it is; a file that cannot be run gets the system's reason when it is started.
    std::error_code ec;
    if (std::filesystem::exists(name, ec)) return std::filesystem::path(name);
    return fail("could not find the program " + quote(name));
  }
  const char* pathVar = std::getenv("PATH");
  std::string_view rest = pathVar ? pathVar : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current folder, which is no place to take programs from.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(std::string(dir)) / name;
      if (executableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("could not find the program " + quote(name) + " on PATH");
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult r;
  auto exe = startable(program, args, &options);
  if (!exe) {
    r.status = std::unexpected(exe.error());
    return r;
  }
  auto child = startChild(*exe, args, options);
  if (!child) {
    r.status = std::unexpected(child.error());
    return r;
  }
  Ending e = watch(*child, options, r);
  closeFd(child->outFd);
  closeFd(child->errFd);
  closeFd(child->pidFd);
  r.timedOut = e.timedOut;
  r.stopped = e.stopped;
  r.status = statusOf(e, options);
  return r;
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto exe = startable(program, args, nullptr);
  if (!exe) return std::unexpected(exe.error());
  int devNull = liftFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) return fail("could not start " + exe->string() + ": " + errnoText(errno));
  auto started = spawn(*exe, args, mergedEnv({}), Stdio{devNull, devNull, devNull}, true);
  closeFd(devNull);
  if (!started) return std::unexpected(started.error());
  // Nobody waits for it, but its exit must still be collected or it stays as a zombie.
  std::thread([pid = *started] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace agent
