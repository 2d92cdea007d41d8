// The print lanes and the settling of print-server jobs on a real private print server (CUPS with
// virtual PDF printers): a paused printer holds only its own orders, and an agent killed or stopped
// at random moments while orders flow never tells the portal "not printed" for an order whose
// pages then come out.
//
// Both need a print path that reports its jobs as they are made (PrintWatch): on a platform layer
// that does not yet, they are skipped with that reason.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "config/config.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "portal_sim.h"
#include "print_test_support.h"
#include "process/agent_process.h"
#include "server/server.h"
#include "support/print_server.h"
#include "support/temp_dir.h"
#include "worker/app.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// One page, small enough for the virtual printer to turn out at once.
const char kOnePage[] =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> "
    "endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\ntrailer << /Root 1 0 R "
    ">>\n%%EOF\n";

// The print server's jobs by the document's name (the temp file name, "job_ID.pdf"): their states.
std::map<std::string, std::vector<int>> jobsByTitle(const std::filesystem::path& socket, const std::string& printer) {
  http_t* http = httpConnect2(socket.c_str(), 631, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  std::map<std::string, std::vector<int>> out;
  if (!http) return out;
  cups_job_t* jobs = nullptr;
  int n = cupsGetJobs2(http, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
  for (int i = 0; i < n; ++i) out[jobs[i].title ? jobs[i].title : ""].push_back(jobs[i].state);
  cupsFreeJobs(n, jobs);
  httpClose(http);
  return out;
}

class LanesOnPrintServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("kpa-lanes-");
    server_ = new print_test::PrintServer(dir_->path() / "cups");
    if (!server_->available()) return;
    // Does the print path say when a job exists? The stand-in of the platform layer does not.
    if (!server_->add("Probe")) return;
    std::ofstream(dir_->path() / "probe.pdf", std::ios::binary) << kOnePage;
    bool told = false;
    PrintWatch watch;
    watch.created = [&](const PrintJobRef& job) { told = told || job.id > 0; };
    PlatformTiming t;
    t.print = 60s;
    TempDir none;
    (void)platPrint("Probe", "fit,simplex", (dir_->path() / "probe.pdf").string(), t, none.path(), watch);
    reportsJobs_ = told;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << server_->why();
    if (!reportsJobs_)
      GTEST_SKIP() << "the platform's print path does not report the print server's job as it is made "
                      "(PrintWatch::created); this runs once it does";
  }
  static print_test::PrintServer& server() { return *server_; }

  static TempDir* dir_;
  static print_test::PrintServer* server_;
  static bool reportsJobs_;
};
TempDir* LanesOnPrintServer::dir_ = nullptr;
print_test::PrintServer* LanesOnPrintServer::server_ = nullptr;
bool LanesOnPrintServer::reportsJobs_ = false;

}  // namespace

// A paused printer and a working one: the working printer's colour order is done while the order
// before it waits on the paused one, which the snapshot says; resumed, the paused printer prints;
// deleted while an order waits on it, that order fails at once with a plain sentence.
TEST_F(LanesOnPrintServer, APausedPrinterDoesNotHoldAnotherPrinter) {
  ASSERT_TRUE(server().add("Held"));
  ASSERT_TRUE(server().add("Good"));
  ASSERT_TRUE(server().tool({"cupsdisable", "Held"}));
  TempDir scratch, noPrintProgram;
  std::filesystem::create_directories(scratch / "tmp");
  setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  sim::PortalSim sim;
  ASSERT_TRUE(sim.start(0));
  sim.addShop({.ShopCode = "S1"});
  Config cfg;
  sim.pair(cfg, "S1");
  cfg.normalize();
  cfg.slots()["bw"] = Slot{true, "Held", "", ""};
  cfg.slots()["color"] = Slot{true, "Good", "", ""};
  Timing t;
  t.idleWait = 50ms;
  t.refreshAfter = 300ms;
  // Long enough that an order failing on its own printer's deletion did not wait for it.
  t.platform.print = 120s;
  auto held = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  auto good = sim.addJob({.ShopCode = "S1", .ColorMode = "color", .PrinterType = "color"});
  auto app = newApp(cfg, t);
  app->printProgramFolder = noPrintProgram.path();
  app->port = 1;
  app->token = "t";
  std::thread loop([&] { app->loop(); }), lanes([&] { app->printLoop(); });
  // An order's status and message as the window's snapshot shows it, from whichever list holds it.
  auto shown = [&](int64_t id) {
    auto s = stateJSON(*app);
    for (const char* list : {"printing", "recent", "queued"})
      if (s[list].is_array())
        for (const auto& o : s[list])
          if (o["job_id"] == id) return o["status"].get<std::string>() + "|" + o["message"].get<std::string>();
    return std::string();
  };
  // The portal's clock: when the poll handed the job out (the last poll before its file was
  // fetched) and when the agent said it printed.
  auto handedOut = [&](int64_t id) -> std::optional<int64_t> {
    std::optional<int64_t> file, poll;
    for (const auto& r : sim.requests())
      if (r.Script == "files" && r.Path.find("/" + std::to_string(id) + ".") != std::string::npos && !file)
        file = r.Seq;
    for (const auto& r : sim.requests("get_pending_job.php"))
      if (file && r.Seq < *file) poll = r.TimeMs;
    return poll;
  };
  auto toldPrinted = [&](int64_t id) -> std::optional<int64_t> {
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id") && r.Form.at("job_id") == std::to_string(id)) return r.TimeMs;
    return std::nullopt;
  };

  EXPECT_TRUE(waitFor([&] { return shown(good.JobID).starts_with("done|"); }, 50s)) << shown(good.JobID);
  auto from = handedOut(good.JobID), to = toldPrinted(good.JobID);
  ASSERT_TRUE(from && to);
  std::printf(
      "[ figure   ] the working printer's colour order: %lld ms from hand-out to done, while the order before it "
      "waited on the paused printer\n",
      static_cast<long long>(*to - *from));
  RecordProperty("good_printer_delay_ms", static_cast<int>(*to - *from));
  EXPECT_TRUE(waitFor([&] { return shown(held.JobID) == "printing|Waiting: the printer is paused"; }, 10s))
      << shown(held.JobID);

  // Resumed: its order prints.
  auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(server().tool({"cupsenable", "Held"}));
  EXPECT_TRUE(waitFor([&] { return shown(held.JobID) == "done|"; }, 50s)) << shown(held.JobID);
  std::printf(
      "[ figure   ] resumed, the paused printer's order was done %lld ms later\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count()));

  // Paused again with an order waiting, then deleted: the order fails at once, the portal is told
  // it did not print, and the working printer goes on.
  ASSERT_TRUE(server().tool({"cupsdisable", "Held"}));
  auto doomed = sim.addJob({.ShopCode = "S1", .ColorMode = "bw", .PrinterType = "bw"});
  ASSERT_TRUE(waitFor([&] { return shown(doomed.JobID) == "printing|Waiting: the printer is paused"; }, 20s))
      << shown(doomed.JobID);
  auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(server().tool({"lpadmin", "-x", "Held"}));
  EXPECT_TRUE(waitFor([&] { return shown(doomed.JobID).starts_with("failed|"); }, 30s)) << shown(doomed.JobID);
  auto failedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deleted);
  EXPECT_EQ(shown(doomed.JobID), "failed|Printer error: " + printerRemovedText("Held"));
  EXPECT_TRUE(waitFor(
      [&] {
        auto r = sim.job(doomed.JobID);
        return r && r->Printed == false;
      },
      10s));
  std::printf("[ figure   ] deleted while its order waited, that order failed %lld ms later\n",
              static_cast<long long>(failedAfter.count()));
  auto after = sim.addJob({.ShopCode = "S1", .ColorMode = "color", .PrinterType = "color"});
  EXPECT_TRUE(waitFor([&] { return shown(after.JobID).starts_with("done|"); }, 50s)) << shown(after.JobID);
  app->stop();
  loop.join();
  lanes.join();
  unsetenv("TMPDIR");
}

TEST_F(LanesOnPrintServer, KilledAtRandomWhileThirtyOrdersFlow) {
  ASSERT_TRUE(server().add("Counter"));
  AgentSandbox box;
  // Run from a folder of its own, without the stand-in print program: orders go to the print server.
  auto exe = box.dir / "app" / "kovra-print-agent";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(KPA_AGENT_EXE, exe);
  sim::PortalSim sim;
  ASSERT_TRUE(sim.start(0));
  sim.addShop({.ShopCode = "S1"});
  const int kOrders = 30;
  setDataDir(box.dataDir());
  std::filesystem::create_directories(box.dataDir());
  Config cfg = loadConfig();
  sim.pair(cfg, "S1");
  cfg.ShortcutDone = true;
  cfg.slots()["bw"] = Slot{true, "Counter", "", ""};
  ASSERT_TRUE(saveConfig(cfg));
  auto opts = box.options("agent");
  opts.env["CUPS_SERVER"] = server().socket().string();
  std::vector<std::string> args = {exe.string(), "-port", "0", "-data-dir", box.dataDir().string(), "-no-browser"};

  auto outcomes = [&] {
    std::map<int64_t, std::set<std::string>> out;
    for (const auto& r : sim.requests("mark_printed.php"))
      if (r.Form.count("job_id")) out[std::stoll(r.Form.at("job_id"))].insert(r.Form.at("success"));
    return out;
  };
  // The printer stops and starts again now and then, so kills find jobs waiting in its queue. The
  // schedule follows the seed (KPA_KILL_SEED gives another one, to run it more than one way).
  const char* seedText = std::getenv("KPA_KILL_SEED");
  const unsigned seed = seedText && *seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 20u;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> life(200, 1500);
  int kills = 0, terms = 0, endsWithQueue = 0;
  // The orders come two at a time, a round of the agent's life apart, so kills meet them at every
  // step: downloading, queued, waiting in the printer's queue, printing, being reported.
  int added = 0;
  const int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2 && added < kOrders; ++i, ++added) sim.addJob({.ShopCode = "S1", .Pages = 1});
    bool paused = rng() % 2 == 0;
    ASSERT_TRUE(server().tool({paused ? "cupsdisable" : "cupsenable", "Counter"}));
    Subprocess agentProc(args, opts);
    ASSERT_TRUE(agentProc.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
    bool plainStop = rng() % 3 == 0;
    // The moments that matter most: a job of the agent's waiting in the printer's queue.
    if (!print_test::jobsOf(server().socket(), "Counter", false).empty()) ++endsWithQueue;
    agentProc.signal(plainStop ? SIGTERM : SIGKILL);
    (plainStop ? terms : kills)++;
    ASSERT_TRUE(agentProc.wait(30s));
  }
  while (added < kOrders) {
    sim.addJob({.ShopCode = "S1", .Pages = 1});
    ++added;
  }
  // The last run with a working printer, left alone until every order has its outcome.
  ASSERT_TRUE(server().tool({"cupsenable", "Counter"}));
  Subprocess last(args, opts);
  bool settled = waitFor([&] { return outcomes().size() >= static_cast<size_t>(kOrders); }, 120s);
  std::this_thread::sleep_for(3s);  // anything still queued would come out now
  last.signal(SIGTERM);
  last.wait(30s);
  ASSERT_TRUE(settled) << outcomes().size() << " of " << kOrders << " orders reported";

  // What the portal was told of each order against what the print server turned out.
  int printed = 0, notPrinted = 0, outAnyway = 0, noPaper = 0, twice = 0, bothWays = 0, never = 0;
  auto jobs = jobsByTitle(server().socket(), "Counter");
  auto told = outcomes();
  for (const auto& j : sim.jobs()) {
    auto it = told.find(j.JobID);
    if (it == told.end()) {
      ++never;
      ADD_FAILURE() << "job " << j.JobID << " was never reported";
      continue;
    }
    int completed = 0;
    for (int state : jobs["job_" + std::to_string(j.JobID) + ".pdf"]) completed += state == IPP_JSTATE_COMPLETED;
    twice += completed > 1;
    EXPECT_LE(completed, 1) << "job " << j.JobID << " printed twice";
    if (it->second.size() > 1) {
      ++bothWays;
      ADD_FAILURE() << "job " << j.JobID << " reported both ways";
      continue;
    }
    if (it->second.count("1")) {
      ++printed;
      noPaper += completed == 0;
      EXPECT_EQ(completed, 1) << "job " << j.JobID << " reported printed, but no pages came out";
    } else {
      ++notPrinted;
      outAnyway += completed > 0;
    }
  }
  std::printf(
      "[ figure   ] seed %u: %d orders, %d kills and %d plain stops (%d of them with a job in the printer's queue): "
      "%d reported printed, %d reported not printed; %d of those came out on paper; %d reported printed without "
      "paper, %d printed twice, %d reported both ways, %d never reported\n",
      seed, kOrders, kills, terms, endsWithQueue, printed, notPrinted, outAnyway, noPaper, twice, bothWays, never);
  RecordProperty("kills", kills + terms);
  RecordProperty("kills_with_queue", endsWithQueue);
  RecordProperty("printed", printed);
  RecordProperty("not_printed", notPrinted);
  RecordProperty("out_anyway", outAnyway);
  EXPECT_EQ(outAnyway, 0) << "orders reported not printed whose pages came out";
  // A run whose ends never met a job in the queue would prove little.
  EXPECT_GT(endsWithQueue, 0) << "no kill found a job waiting in the printer's queue";
}
