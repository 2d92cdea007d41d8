// A backlog of jobs with 100 KB files waiting at the portal: the agent's worker (the sync loop and
// the print thread of an in-process App) against a sequential baseline that polls, downloads,
// runs the print program and marks printed, one job after another, with the same portal calls,
// the same HTTP client and the same platRunSumatra. Both against one in-process portal
// simulator that holds every reply (files too) back by the same delay, since a portal on the
// internet answers in tens of milliseconds rather than loopback's microseconds. The print
// program is the stand-in, which records its arguments and exits.
//
//   backlog_bench JOBS DELAY_MS
//
// Prints one table row (see bench_util.h); exits 1 only when it could not run.

#include <thread>

#include "base/http_client.h"
#include "bench_util.h"
#include "platform/platform.h"
#include "portal_sim.h"
#include "printing/print_settings.h"
#include "worker/app.h"

using namespace std::chrono_literals;
using namespace agent;

namespace {

constexpr int64_t kFileBytes = 100 * 1000;
constexpr int kWarmup = 3;

int die(const std::string& text) {
  bench::note("backlog_bench: %s", text.c_str());
  return 1;
}

std::vector<int64_t> addJobs(sim::PortalSim& portal, int n) {
  std::vector<int64_t> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back(portal
                      .addJob({.ShopCode = "BENCH",
                               .FileKind = "pdf",
                               .FileSize = kFileBytes,
                               .OriginalFilename = "Backlog " + std::to_string(i + 1) + ".pdf"})
                      .JobID);
  return ids;
}

// The baseline: one job after another. Returns the jobs printed, or an error.
Result<int> sequential(const Config& cfg, const std::string& machineID, const std::filesystem::path& tempDir,
                       const std::filesystem::path& printFolder, bench::Steady::time_point* lastDone) {
  int printed = 0;
  PlatformTiming timing;
  for (;;) {
    auto job = fetchPending(pairingOf(cfg), machineID);
    if (!job) return std::unexpected(job.error());
    if (!job->Error.empty()) return agent::fail("the portal refused the poll: " + job->Error);
    if (job->JobID < 1) return printed;
    auto file = tempDir / ("job_" + std::to_string(job->JobID) + ".pdf");
    auto status = httpClient().download({.method = "GET", .url = job->FileURL, .headers = {{"User-Agent", kUserAgent}}},
                                        file, 200);
    bool ok = status && *status == 200;
    if (ok) {
      auto opts = printOptionsOf(*job);
      auto choice = slotFor(cfg.slots(), opts);
      ok = choice.has_value();
      if (ok) {
        auto settings =
            buildSettingsForPath(opts, choice->type, file, "", std::max<int64_t>(job->Copies, 1), choice->slot);
        ok = platRunSumatra(choice->slot.Printer, settings, file.string(), timing, printFolder).has_value();
      }
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    markPrinted(pairingOf(cfg), job->JobID, ok);
    printed += ok;
    *lastDone = bench::Steady::now();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backlog_bench JOBS DELAY_MS\n");
    return 2;
  }
  int jobs = std::max(1, std::atoi(argv[1]));
  int delayMs = std::max(0, std::atoi(argv[2]));

  bench::TempDir dir;
  bench::privateHome(dir.path());
  // No print server: the printer list is empty at once, whatever the machine has installed.
  setenv("CUPS_SERVER", (dir / "no-print-server.sock").c_str(), 1);
  auto printFolder = dir / "print";
  std::filesystem::create_directories(printFolder);
  std::filesystem::copy_file(KPA_FAKE_PRINT, printFolder / kSumatraFileName);
  auto printLog = dir / "print.log";
  setenv("KPA_FAKE_PRINT_LOG", printLog.c_str(), 1);
  for (const char* v : {"KPA_FAKE_PRINT_SLEEP_MS", "KPA_FAKE_PRINT_EXIT", "KPA_FAKE_PRINT_STDERR",
                        "KPA_FAKE_PRINT_STDOUT", "KPA_FAKE_PRINT_SPAWN", "KPA_FAKE_PRINT_DONE"})
    unsetenv(v);

  sim::PortalSim portal;
  if (auto p = portal.start(0); !p) return die(p.error().text);
  portal.addShop({.ShopCode = "BENCH"});
  Config cfg;
  portal.pair(cfg, "BENCH");
  cfg.normalize();
  cfg.slots()["bw"].Enabled = true;
  cfg.slots()["bw"].Printer = "Office Laser";
  if (delayMs) portal.addFault({.Script = "*", .Times = 0, .DelayMs = delayMs});

  auto app = newApp(cfg);
  app->printProgramFolder = printFolder;
  app->port = 1;
  app->token = "bench";
  auto tempDir = app->tempDir;

  // Warm-up: the connection pool, the print program's pages in the cache.
  bench::Steady::time_point lastDone;
  addJobs(portal, kWarmup);
  if (auto r = sequential(cfg, app->machineID, tempDir, printFolder, &lastDone); !r || *r != kWarmup)
    return die(r ? "the warm-up jobs were not printed" : r.error().text);

  addJobs(portal, jobs);
  auto t0 = bench::Steady::now();
  auto printed = sequential(cfg, app->machineID, tempDir, printFolder, &lastDone);
  if (!printed) return die(printed.error().text);
  if (*printed != jobs) return die("the baseline printed " + std::to_string(*printed) + " jobs");
  double seqMs = std::chrono::duration<double, std::milli>(lastDone - t0).count();

  auto ids = addJobs(portal, jobs);
  int64_t lastId = ids.back();
  t0 = bench::Steady::now();
  std::thread loop([&] { app->loop(); });
  std::thread print([&] { app->printLoop(); });
  double agentMs = -1;
  auto limit = t0 + std::chrono::milliseconds(static_cast<int64_t>(seqMs) * 3 + 30000);
  while (bench::Steady::now() < limit) {
    {
      App::Read lock(*app);
      // The print thread takes the queue in order, so the last job's end is the backlog's end.
      if (!app->recent.empty() && app->recent.front()->JobID == lastId) {
        agentMs = bench::msSince(t0);
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  app->stop();
  loop.join();
  print.join();
  if (agentMs < 0) return die("the agent did not finish the backlog in time");

  int agentPrinted = 0;
  for (int64_t id : ids)
    if (auto j = portal.job(id); j && j->Status == "printed") ++agentPrinted;
  if (agentPrinted != jobs) return die("the agent printed " + std::to_string(agentPrinted) + " jobs");
  size_t runs = 0;
  {
    std::ifstream in(printLog);
    for (std::string line; std::getline(in, line);) ++runs;
  }
  if (runs != static_cast<size_t>(kWarmup + 2 * jobs))
    return die("the print program ran " + std::to_string(runs) + " times");
  size_t left = 0;
  for (auto it = std::filesystem::directory_iterator(tempDir); it != std::filesystem::directory_iterator(); ++it)
    ++left;
  if (left) return die(std::to_string(left) + " temp files were left behind");

  double ratio = seqMs / agentMs;
  bench::row("backlog " + std::to_string(jobs) + " x 100 KB, portal " + std::to_string(delayMs) +
                 " ms/request: worker vs sequential",
             bench::fmt("%.1f", agentMs / 1000) + bench::fmt(" / %.1f s", seqMs / 1000) + bench::fmt(" = %.2fx", ratio),
             ">= 1.5x", ratio >= 1.5);
  bench::note("backlog: worker %.1f ms/job, sequential %.1f ms/job", agentMs / jobs, seqMs / jobs);
  return 0;
}
