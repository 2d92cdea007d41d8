// Jobs left at a print server that cannot be asked how they ended, on a real private print server:
// the agent starts while the server is stopped (as at a log-in before CUPS is up), and the portal
// hears of each job only once the server answers: printed when it printed meanwhile, not printed
// once it has been taken out of the queue. A server that stays away for the whole limit gets the
// job reported not printed, with a sentence, and cancelled should it come back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <future>

#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "portal_sim.h"
#include "print_test_support.h"
#include "support/print_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "worker/app.h"

using namespace agent;
using namespace print_test;
using namespace std::chrono_literals;

namespace {

class UnsettledJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(dir.path() / "cups");
    if (!server->available()) GTEST_SKIP() << server->why();
    std::filesystem::create_directories(dir / "tmp");
    if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    std::ofstream(dir / "two.pdf", std::ios::binary) << makePdf(2, 595, 842, "0 g");
    ASSERT_TRUE(sim.start(0));
    sim.addShop({.ShopCode = "S1"});
    sim.pair(cfg, "S1");
    cfg.normalize();
    timing.idleWait = 20ms;
    timing.refreshAfter = 60s;
    timing.unsettledPause = 200ms;
    timing.platform.printerQuery = 5s;
  }
  void TearDown() override {
    if (oldTmp) setenv("TMPDIR", oldTmp->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // A job left waiting in a paused printer's queue by a print run that was stopped, as a killed
  // agent leaves it.
  PrintJobRef leaveJob(const std::string& printer) {
    std::atomic<bool> stop{false};
    std::promise<PrintJobRef> made;
    bool told = false;
    PrintWatch w;
    w.created = [&](const PrintJobRef& r) {
      if (!std::exchange(told, true)) made.set_value(r);
    };
    w.stop = &stop;
    PlatformTiming t;
    t.print = 600s;
    auto run = std::async(std::launch::async, [&] {
      return platPrint(printer, "fit,simplex", (dir / "two.pdf").string(), t, none.path(), w);
    });
    auto ref = made.get_future();
    EXPECT_EQ(ref.wait_for(30s), std::future_status::ready);
    // The document is in the queue once the server says why the job waits.
    waitFor([&] { return !jobsOf(server->socket(), printer, false).empty(); }, 10s);
    std::this_thread::sleep_for(300ms);
    stop = true;
    run.get();
    return ref.get();
  }
  // The jobs-in-hand list a killed agent leaves: each job with its print server's job.
  void leaveJournal(const std::vector<std::pair<int64_t, PrintJobRef>>& jobs) {
    Journal j(journalFile());
    j.open();
    for (const auto& [id, ref] : jobs) {
      j.add(pairingOf(cfg), id);
      j.setPrintJob(cfg.KioskID, id, ref);
    }
  }
  std::filesystem::path journalFile() const { return dir / "jobs-in-hand.json"; }

  // The agent as it starts: the list is read and its jobs settled (the questions counted).
  void startAgent() {
    app = newApp(cfg, timing);
    app->printProgramFolder = none.path();
    app->settleJob = [this](const PrintJobRef& job) {
      ++asked;
      return platSettleJob(job, timing.platform);
    };
    app->openJournal(journalFile());
  }
  // Cycles of the sync loop for a while, or until the condition holds.
  bool cycles(std::chrono::milliseconds d, const std::function<bool()>& until = {}) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      app->syncOnce(lastRefresh, lastReport);
      if (until && until()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> marks(int64_t jobID) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(jobID)) out.push_back(r.Form.at("success"));
    return out;
  }
  std::string stateOf(const PrintJobRef& job) {
    return jobAttributes(server->socket(), static_cast<int>(job.id))["job-state"];
  }

  TempDir dir{"kpa-un-"}, none;
  std::optional<PrintServer> server;
  std::optional<std::string> oldTmp;
  sim::PortalSim sim;
  Config cfg;
  Timing timing;
  std::unique_ptr<App> app;
  std::atomic<int> asked{0};
  std::optional<SteadyClock::time_point> lastRefresh, lastReport;
};

}  // namespace

TEST_F(UnsettledJobs, AskedAgainOnceThePrintServerIsBack) {
  ASSERT_TRUE(server->add("Later"));
  ASSERT_TRUE(server->add("Never"));
  ASSERT_TRUE(server->tool({"cupsdisable", "Later"}));
  ASSERT_TRUE(server->tool({"cupsdisable", "Never"}));
  auto printed = sim.addJob({.ShopCode = "S1"}), waiting = sim.addJob({.ShopCode = "S1"});
  auto printedJob = leaveJob("Later"), waitingJob = leaveJob("Never");
  leaveJournal({{printed.JobID, printedJob}, {waiting.JobID, waitingJob}});
  server->stop();

  startAgent();
  // Nothing is known of either job: both stay in hand, with their jobs, and the portal hears
  // nothing while the server is away, however often it is asked.
  auto inHand = app->journal->entries();
  ASSERT_EQ(inHand.size(), 2u);
  for (const auto& e : inHand) {
    EXPECT_EQ(e.Outcome, "") << e.JobID;
    EXPECT_TRUE(e.PrintJob) << e.JobID;
  }
  cycles(1500ms);
  EXPECT_GE(asked.load(), 4) << "asked again, a pause apart";
  EXPECT_EQ(marks(printed.JobID), std::vector<std::string>{});
  EXPECT_EQ(marks(waiting.JobID), std::vector<std::string>{});

  // The server is back. One printer prints its job before the agent asks again; the other stays
  // paused, and its job is taken out of the queue before the portal is told it did not print.
  ASSERT_TRUE(server->restart()) << server->why();
  ASSERT_TRUE(server->tool({"cupsenable", "Later"}));
  ASSERT_TRUE(waitFor([&] { return stateOf(printedJob) == "completed"; }, 30s)) << stateOf(printedJob);
  EXPECT_TRUE(server->outputOf(static_cast<int>(printedJob.id)));
  ASSERT_TRUE(cycles(10s, [&] { return !marks(printed.JobID).empty() && !marks(waiting.JobID).empty(); }));
  EXPECT_EQ(marks(printed.JobID), std::vector<std::string>{"1"});
  EXPECT_EQ(marks(waiting.JobID), std::vector<std::string>{"0"});
  EXPECT_EQ(stateOf(waitingJob), "canceled");
  ASSERT_TRUE(server->tool({"cupsenable", "Never"}));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server->outputOf(static_cast<int>(waitingJob.id))) << "a job reported not printed came out";
  EXPECT_TRUE(app->journal->entries().empty());
}

TEST_F(UnsettledJobs, ReportedNotPrintedAfterTheLimitAndCancelledWhenTheServerIsBack) {
  ASSERT_TRUE(server->add("Away"));
  ASSERT_TRUE(server->tool({"cupsdisable", "Away"}));
  auto order = sim.addJob({.ShopCode = "S1"});
  auto job = leaveJob("Away");
  leaveJournal({{order.JobID, job}});
  server->stop();

  timing.unsettledLimit = 2s;
  // What the agent says on standard error, into a file for the length of the test.
  auto errFile = dir / "stderr.txt";
  int saved = dup(2), file = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  ::close(file);
  auto begun = std::chrono::steady_clock::now();
  startAgent();
  bool told = cycles(10s, [&] { return !marks(order.JobID).empty(); });
  auto after = std::chrono::steady_clock::now() - begun;
  cycles(500ms);  // and said once
  dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(told);
  EXPECT_GE(after, 2s) << "reported before the limit";
  EXPECT_EQ(marks(order.JobID), std::vector<std::string>{"0"});
  EXPECT_EQ(Subprocess::slurp(errFile), unsettledGivenUpText(order.JobID, 2s) + "\n");
  EXPECT_EQ(unsettledGivenUpText(7, 600s),
            "Job 7 was reported to the portal as not printed: the print server did not answer about it for 10 "
            "minutes. It is taken out of the printer's queue if the print server comes back while the agent runs; "
            "should it print all the same, its pages are that order's.");

  // Back while the agent runs: the job is taken out of the queue, so the paper agrees after all.
  ASSERT_TRUE(server->restart()) << server->why();
  ASSERT_TRUE(cycles(10s, [&] { return stateOf(job) == "canceled"; })) << stateOf(job);
  ASSERT_TRUE(server->tool({"cupsenable", "Away"}));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server->outputOf(static_cast<int>(job.id)));
  EXPECT_EQ(marks(order.JobID), std::vector<std::string>{"0"});
}

// A print run whose print server stops answering while its job waits gives the order up after the
// limit, but cannot take the job out of the queue: the portal hears of it once the server answers.
TEST_F(UnsettledJobs, APrintRunThatLosesItsServerLeavesTheOutcomeToIt) {
  ASSERT_TRUE(server->add("Later"));
  ASSERT_TRUE(server->add("Never"));
  ASSERT_TRUE(server->tool({"cupsdisable", "Later"}));
  ASSERT_TRUE(server->tool({"cupsdisable", "Never"}));
  cfg.slots()["bw"] = Slot{true, "Later", "", ""};
  cfg.slots()["color"] = Slot{true, "Never", "", ""};
  // A job may wait without progress for 6 s: the server is stopped well before, so the runs give
  // their jobs up as ones whose server went silent.
  timing.platform.print = 6s;
  timing.platform.printerLook = 200ms;
  timing.platform.printerQuery = 2s;
  auto printed = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  auto waiting = sim.addJob({.ShopCode = "S1", .ColorMode = "color", .PrinterType = "color"});
  startAgent();
  std::thread lanes([&] { app->printLoop(); });
  auto shown = [&](int64_t id) {
    App::Read lock(*app);
    for (const auto* list : {&app->printing, &app->recent})
      for (const auto& o : *list)
        if (o->JobID == id) return o->Status + "|" + o->Message;
    return std::string();
  };
  auto codeOf = [&](int64_t id) {
    App::Read lock(*app);
    for (const auto* list : {&app->printing, &app->recent})
      for (const auto& o : *list)
        if (o->JobID == id) return o->view().MessageCode;
    return std::string();
  };
  // Why the day's list says the order failed.
  auto noted = [&](int64_t id) {
    for (const auto& n : app->journal->failures(app->pairing().KioskID, dateText(Clock::now())))
      if (n.JobID == id) return n.Code + "|" + n.Reason;
    return std::string();
  };
  const std::string paused = "printing|Waiting: the printer is paused";
  EXPECT_TRUE(cycles(20s, [&] { return shown(printed.JobID) == paused && shown(waiting.JobID) == paused; }))
      << shown(printed.JobID) << " / " << shown(waiting.JobID);
  auto jobs = [&](const std::string& printer) {
    auto ids = jobsOf(server->socket(), printer, false);
    return ids.empty() ? PrintJobRef{} : PrintJobRef{printer, ids[0], ""};
  };
  auto printedJob = jobs("Later"), waitingJob = jobs("Never");
  ASSERT_GT(printedJob.id, 0);
  ASSERT_GT(waitingJob.id, 0);
  server->stop();

  const std::string failure = "Printer error: " + serverGoneText(6s);
  for (const auto& j : {printed, waiting}) {
    EXPECT_TRUE(waitFor([&] { return shown(j.JobID).starts_with("failed|"); }, 20s)) << shown(j.JobID);
    EXPECT_EQ(shown(j.JobID), "failed|" + failure + ". " + kAwaitingServerNote);
    EXPECT_EQ(codeOf(j.JobID), "print.awaiting_server");
  }
  EXPECT_EQ(marks(printed.JobID), std::vector<std::string>{}) << "told before the print server could say";
  EXPECT_EQ(marks(waiting.JobID), std::vector<std::string>{});

  // Back: one printer prints its job before the agent asks; the other's job is taken out of the
  // queue before the portal is told it did not print. The window shows what the portal was told.
  ASSERT_TRUE(server->restart()) << server->why();
  ASSERT_TRUE(server->tool({"cupsenable", "Later"}));
  ASSERT_TRUE(waitFor([&] { return stateOf(printedJob) == "completed"; }, 30s)) << stateOf(printedJob);
  ASSERT_TRUE(cycles(10s, [&] { return !marks(printed.JobID).empty() && !marks(waiting.JobID).empty(); }));
  EXPECT_EQ(marks(printed.JobID), std::vector<std::string>{"1"});
  EXPECT_EQ(marks(waiting.JobID), std::vector<std::string>{"0"});
  EXPECT_EQ(shown(printed.JobID), std::string("done|") + kPrintedAfterAll);
  EXPECT_EQ(shown(waiting.JobID), "failed|" + failure + ". " + kCancelledAfterAll);
  EXPECT_EQ(codeOf(printed.JobID), "print.printed_after_all");
  EXPECT_EQ(codeOf(waiting.JobID), "print.cancelled_after_all");
  EXPECT_EQ(noted(waiting.JobID), "print.cancelled_after_all|" + failure + ". " + kCancelledAfterAll);
  EXPECT_EQ(stateOf(waitingJob), "canceled");
  ASSERT_TRUE(server->tool({"cupsenable", "Never"}));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server->outputOf(static_cast<int>(waitingJob.id))) << "a job reported not printed came out";
  app->stop();
  lanes.join();
}
