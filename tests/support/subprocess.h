#pragma once

// Starting and ending the programs a test or benchmark runs (POSIX only). Output goes to files
// so a test can read it while the program runs, or standard output to a pipe read line by line;
// every program is ended by its own process id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class Subprocess {
 public:
  struct Options {
    std::map<std::string, std::string> env{};  // added to (or replacing in) the test's environment
    std::filesystem::path outFile{};           // where stdout goes (/dev/null when empty)
    std::filesystem::path errFile{};           // where stderr goes (/dev/null when empty)
    bool outPipe = false;                      // stdout on a pipe instead, read with readLine
    bool appendErr = false;                    // add to errFile instead of emptying it first
  };

  Subprocess(const std::vector<std::string>& argv, const Options& opts) : opts_(opts) {
    int fds[2] = {-1, -1};
    if (opts.outPipe && pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
      envStrings.push_back(kv);
    }
    for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = opts.outFile.empty() ? "/dev/null" : opts.outFile.string();
    std::string err = opts.errFile.empty() ? "/dev/null" : opts.errFile.string();
    if (opts.outPipe) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | (opts.appendErr ? O_APPEND : O_TRUNC),
                                     0600);
    // Nothing else of the test's: a child holding a copy of an in-process simulator's listening
    // socket would keep its port open through an outage.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The agent blocks these two itself; the child starts with nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (opts.outPipe) {
      ::close(fds[1]);
      pipe_ = fds[0];
    }
  }

  ~Subprocess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::chrono::steady_clock::time_point startedAt() const { return started_; }
  // Only a program that was started and has not been waited for: kill(-1) and waitpid(-1) would
  // reach every process of the user and any child.
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status (or 128 + signal), or nothing if the program still runs after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // With outPipe: the next line of standard output, or nothing at its end or after the limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = lines_.find('\n'); nl != std::string::npos) {
        std::string line = lines_.substr(0, nl);
        lines_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || pipe_ < 0) return std::nullopt;
      pollfd p{pipe_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(pipe_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      lines_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string out() const { return slurp(opts_.outFile); }
  std::string err() const { return slurp(opts_.errFile); }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  Options opts_;
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string lines_;
  std::chrono::steady_clock::time_point started_;
  std::optional<int> status_;
};

// Polls a condition until it holds or the limit passes.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
