/*
 * SetUp builds a private folder tree, points PATH, TMPDIR and HOME into it, starts the portal and
 * pairs cfg with shop S1. A test then changes cfg, timing and sim as it needs before start() hands
 * cfg and timing to a new App and runs its poll and print loops on two threads. Results are read
 * back from three sides: the App's lists under its state lock, the requests the portal recorded,
 * and the files and logs on disk. TearDown stops the threads before it restores the environment.
 */
#pragma once

// The order worker in-process against the simulated portal, with the stand-in print program,
// stand-ins for the system tools on PATH and a stand-in print server for the printer list. Every
// pause is short.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/http_client.h"
#include "portal_sim.h"
#include "support/print_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "worker/app.h"

namespace worker_test {

using namespace agent;
using namespace std::chrono_literals;

inline void writeScript(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can unset it
    // again.
    for (const char* name : {"PATH", "TMPDIR", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "print");
    printServer.emplace(dir.path(), std::vector<std::string>{"Office Laser", "Photo Jet"});
    ASSERT_TRUE(printServer->ready());
    for (const char* b : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge", "xdg-open", "xdotool"})
      writeScript(bin / b, "echo \"$(basename \"$0\") $*\" >> '" + (dir / "window.log").string() + "'");
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("KPA_FAKE_PRINT_LOG", printLog().c_str(), 1);
    // TearDown restores PATH, TMPDIR and HOME alone, so what an earlier test in this process set
    // for the print program is cleared here.
    unsetenv("KPA_FAKE_PRINT_EXIT");
    unsetenv("KPA_FAKE_PRINT_STDERR");
    unsetenv("KPA_FAKE_PRINT_SLEEP_MS");
    std::filesystem::copy_file(KPA_FAKE_PRINT, dir / "print" / kSumatraFileName);

    ASSERT_TRUE(sim.start(0));
    sim.addShop({.ShopCode = "S1", .Name = "Corner Print"});
    sim.pair(cfg, "S1");
    cfg.normalize();

    // The pauses are far enough apart to be told by request times: a gap of 250 ms between polls
    // fits refusedPause, not idleWait.
    timing.notPairedPause = 20ms;
    timing.offlinePause = 50ms;
    timing.refusedPause = 300ms;
    timing.refreshAfter = 300ms;
    timing.reportAfter = 60s;
    timing.idleWait = 50ms;
    timing.flipWait = 3s;
    timing.platform.print = 10s;
  }

  void TearDown() override {
    stopAgent();
    // Later fixtures make their folders under the real temp folder again.
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  // Makes the App; start() runs its loops.
  App& makeApp() {
    app = newApp(cfg, timing);
    app->printProgramFolder = dir / "print";
    app->port = 1;
    app->token = "t";
    return *app;
  }
  // Uses the App a test already made and adjusted. Starting again before stopAgent() would assign
  // to a running thread, which ends the process.
  App& start() {
    if (!app) makeApp();
    loopThread = std::thread([this] { app->loop(); });
    printThread = std::thread([this] { app->printLoop(); });
    return *app;
  }
  // Joining is skipped for threads that are not running, so TearDown can call this after a test
  // already did. The App itself stays, and its lists can still be read.
  void stopAgent() {
    if (!app) return;
    app->stop();
    if (loopThread.joinable()) loopThread.join();
    if (printThread.joinable()) printThread.join();
  }

  std::filesystem::path printLog() const { return dir / "print.log"; }
  std::vector<std::string> printRuns() const {
    std::vector<std::string> out;
    std::ifstream in(printLog());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // What the portal heard from mark_printed.php for a job: "1", "0", or "" when nothing.
  std::vector<std::string> marks(int64_t jobID) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) out.push_back(r.Form.at("success"));
    return out;
  }
  std::vector<std::string> decisions(int64_t jobID) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("job_decision.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) out.push_back(r.Form.at("decision"));
    return out;
  }

  // A copy of an order's visible state, taken under the state lock, from whichever list holds it.
  struct Seen {
    std::string where, status, message;
    // By position: 0 is the download, 1 the approval, 2 the print.
    std::vector<std::string> steps;
  };
  // One lock covers the four lookups, so an order that moves between lists is not missed halfway.
  // It is taken here, so the caller must not hold it.
  std::optional<Seen> find(int64_t jobID) {
    App::Read lock(*app);
    auto look = [&](const std::vector<OrderPtr>& list, const char* where)
                    REQUIRES_SHARED(orderState) -> std::optional<Seen> {
      for (const auto& o : list)
        if (o->JobID == jobID) {
          Seen s{where, o->Status, o->Message, {}};
          for (const auto& st : o->Steps) s.steps.push_back(st.State);
          return s;
        }
      return std::nullopt;
    };
    if (auto s = look(app->approvals, "approvals")) return s;
    if (auto s = look(app->queued, "queued")) return s;
    if (auto s = look(app->printing, "printing")) return s;
    return look(app->recent, "recent");
  }
  // Sees a status only if it lasts until a check, so wait for one that stays: an order already
  // past it runs into the limit.
  bool waitStatus(int64_t jobID, const std::string& status, std::chrono::milliseconds limit = 10s) {
    return waitFor(
        [&] {
          auto s = find(jobID);
          return s && s->status == status;
        },
        limit);
  }
  // The error code keeps a folder that was not made yet from throwing; it counts as zero files.
  size_t tempFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir / "tmp" / "KovraPrintAgent", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  // Declared first and so destroyed last, after the servers and the App that use the folder.
  TempDir dir;
  std::optional<print_test::FakeScheduler> printServer;  // the printer list: Office Laser (default), Photo Jet
  sim::PortalSim sim;
  Config cfg;
  Timing timing;
  std::unique_ptr<App> app;
  std::thread loopThread, printThread;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace worker_test
