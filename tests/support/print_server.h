#pragma once

// Print servers for the tests (POSIX only), both reached through CUPS_SERVER, never the
// machine's own CUPS service:
//
// - FakeScheduler: tools/print-server/fake_scheduler.py, which only lists printers (with their
//   state) from lines the test writes, names with blanks allowed. For tests about everything but
//   pages.
// - PrintServer: a private CUPS scheduler from tools/print-server/print-server.sh with virtual PDF
//   printers whose pages land as PDF files in its folder. It may be unavailable on a machine
//   (not root, no cups-pdf): available() is false then, and why() says why, for GTEST_SKIP.
//
// Both are stopped by their own process id at the end.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace print_test {

inline std::filesystem::path sourceDir() {
  const char* s = std::getenv("KPA_SOURCE_DIR");
  return s && *s ? std::filesystem::path(s) : std::filesystem::path(KPA_SOURCE_DIR_DEFAULT);
}

// A tool by its usual place, so a test whose PATH holds only its own stand-ins still finds it.
inline std::string program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return dir + name;
  return name;
}

inline std::filesystem::path printServerTool(const char* name) { return sourceDir() / "tools" / "print-server" / name; }

// Sets CUPS_SERVER for the life of the object and puts the old value back.
class CupsServerVar {
 public:
  explicit CupsServerVar(const std::filesystem::path& socket) {
    if (const char* v = std::getenv("CUPS_SERVER")) old_ = v;
    setenv("CUPS_SERVER", socket.c_str(), 1);
  }
  ~CupsServerVar() {
    if (old_) setenv("CUPS_SERVER", old_->c_str(), 1);
    else unsetenv("CUPS_SERVER");
  }
  CupsServerVar(const CupsServerVar&) = delete;
  CupsServerVar& operator=(const CupsServerVar&) = delete;

 private:
  std::optional<std::string> old_;
};

inline bool waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!std::filesystem::exists(p, ec)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class FakeScheduler {
 public:
  // One line per printer: "NAME", or "NAME\tSTATE\tREASONS\trejecting" (see fake_scheduler.py).
  // The first is the default printer.
  FakeScheduler(const std::filesystem::path& dir, const std::vector<std::string>& printers)
      : socket_(dir / "fake-cups.sock"), file_(dir / "fake-cups-printers.txt"), var_(socket_) {
    setPrinters(printers);
    proc_.emplace(std::vector<std::string>{program("python3"), printServerTool("fake_scheduler.py").string(),
                                           socket_.string(), file_.string()},
                  Subprocess::Options{.errFile = dir / "fake-cups.log"});
    ready_ = proc_->started() && waitForFile(socket_, std::chrono::seconds(10));
  }
  ~FakeScheduler() {
    if (proc_) {
      proc_->signal(SIGTERM);
      if (!proc_->wait(std::chrono::seconds(5))) proc_->signal(SIGKILL);
    }
  }
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& socket() const { return socket_; }
  void setPrinters(const std::vector<std::string>& printers) {
    auto tmp = file_;
    tmp += ".tmp";
    {
      std::ofstream out(tmp);
      for (const auto& p : printers) out << p << "\n";
    }
    std::filesystem::rename(tmp, file_);
  }

 private:
  std::filesystem::path socket_, file_;
  CupsServerVar var_;
  std::optional<Subprocess> proc_;
  bool ready_ = false;
};

class PrintServer {
 public:
  struct Options {
    bool history = true;  // false: the scheduler forgets each job as it ends (PreserveJobHistory No)
  };
  explicit PrintServer(const std::filesystem::path& dir) : PrintServer(dir, Options{}) {}
  PrintServer(const std::filesystem::path& dir, Options options) : dir_(dir), options_(options) { launch(); }
  ~PrintServer() {
    if (var_) stop();
  }
  // Stops the scheduler by its process id; CUPS_SERVER still names its socket, which is gone.
  void stop() const {
    Subprocess stop({program("bash"), printServerTool("print-server.sh").string(), "stop", dir_.string()}, {});
    stop.wait(std::chrono::seconds(20));
  }
  // Starts a stopped scheduler again in its folder: its printers, their states and the jobs still
  // queued are as they were.
  bool restart() {
    var_.reset();
    launch();
    return available();
  }
  PrintServer(const PrintServer&) = delete;
  PrintServer& operator=(const PrintServer&) = delete;

  bool available() const { return var_.has_value(); }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path socket() const { return dir_ / "cups.sock"; }

  // Runs one of the CUPS admin tools against this server; true on exit status 0.
  bool tool(std::vector<std::string> argv) const {
    argv[0] = program(argv[0]);
    Subprocess p(
        argv, {.env = {{"CUPS_SERVER", socket().string()}}, .errFile = dir_ / "log" / "tools.log", .appendErr = true});
    return p.wait(std::chrono::seconds(30)) == 0;
  }
  // A virtual PDF printer; with a pace, a slow one that takes that many seconds for each page, or
  // with "stall" one that never prints a page.
  bool add(const std::string& name, const std::string& pace = "") const {
    std::vector<std::string> argv = {program("bash"), printServerTool("print-server.sh").string(), "add", dir_.string(),
                                     name};
    if (!pace.empty()) argv.push_back(pace);
    return tool(argv);
  }

  // The PDF files the virtual printers wrote, whoever printed them.
  std::vector<std::filesystem::path> outputs() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ / "out", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".pdf") out.push_back(it->path());
    return out;
  }
  // The PDF of one job: cups-pdf puts "job_ID" into the file name.
  std::optional<std::filesystem::path> outputOf(int job) const {
    std::string mark = "job_" + std::to_string(job) + ".pdf";
    for (const auto& p : outputs()) {
      std::string n = p.filename().string();
      if (n.size() >= mark.size() && n.compare(n.size() - mark.size(), mark.size(), mark) == 0) return p;
    }
    return std::nullopt;
  }
  // Files of jobs still in the spool folder (d* data files; the c* control files are history).
  size_t spooledDocuments() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "spool", ec))
      if (e.is_regular_file() && e.path().filename().string().starts_with("d")) ++n;
    return n;
  }

 private:
  void launch() {
    auto out = dir_.parent_path() / (dir_.filename().string() + "-start.out");
    auto err = dir_.parent_path() / (dir_.filename().string() + "-start.err");
    std::vector<std::string> argv = {program("bash"), printServerTool("print-server.sh").string(), "start",
                                     dir_.string()};
    if (!options_.history) argv.push_back("--no-history");
    Subprocess start(argv, {.outFile = out, .errFile = err});
    auto st = start.wait(std::chrono::seconds(60));
    std::string all, line;
    for (const auto& f : {out, err}) {
      std::ifstream in(f);
      while (std::getline(in, line)) all += line + "\n";
      std::error_code ec;
      std::filesystem::remove(f, ec);
    }
    if (st == 0 && all.find("CUPS_SERVER=") != std::string::npos) {
      var_.emplace(dir_ / "cups.sock");
      return;
    }
    why_ = all.empty() ? "the print server script did not start" : all;
    while (!why_.empty() && why_.back() == '\n') why_.pop_back();
    if (st != 77) why_ = "the print server failed to start (status " + std::to_string(st.value_or(-1)) + "): " + why_;
  }

  std::filesystem::path dir_;
  Options options_;
  std::string why_;
  std::optional<CupsServerVar> var_;
};

}  // namespace print_test
