// Printing through a real print server: the time from the portal's job to the job completed at a
// private CUPS scheduler (tools/print-server), for a one-page PDF on a virtual PDF printer, by the
// agent's worker (an in-process App: the poll, the download, the IPP job with the attributes of the
// print-settings string, and following it until it completes), against `lp` of the same file with
// the same options followed by waiting for the job to complete (its state asked every 10 ms).
// Runs alternate between the two; the medians are compared.
//
//   print_server_bench RUNS
//
// Prints one table row (see bench_util.h); exits 1 only when it could not run. A machine where the
// scheduler cannot start gets an "info" row that says why.

#include <cups/cups.h>

#include <thread>

#include "bench_util.h"
#include "platform/platform_common.h"
#include "portal_sim.h"
#include "printing/print_settings.h"
#include "support/print_server.h"
#include "worker/app.h"

using namespace std::chrono_literals;
using namespace agent;

namespace {

constexpr char kRow[] = "portal job to completed at the print server, 1-page PDF (agent / lp)";

int die(const std::string& text) {
  bench::note("print_server_bench: %s", text.c_str());
  return 1;
}

int jobState(http_t* http, int job) {
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
               ("ipp://localhost/jobs/" + std::to_string(job)).c_str());
  ipp_t* resp = cupsDoRequest(http, req, "/");
  auto* a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM);
  int st = a ? ippGetInteger(a, 0) : 0;
  ippDelete(resp);
  return st;
}

// lp with the options, then the job's state until it is completed; milliseconds, or -1.
double lpRun(const std::filesystem::path& socket, const std::string& printer,
             const std::vector<std::pair<std::string, std::string>>& attrs, const std::filesystem::path& file,
             const std::filesystem::path& out) {
  std::vector<std::string> argv = {"/usr/bin/lp", "-d", printer};
  for (const auto& [k, v] : attrs) argv.insert(argv.end(), {"-o", k + "=" + v});
  argv.push_back(file.string());
  auto t0 = bench::Steady::now();
  Subprocess lp(argv, {.env = {{"CUPS_SERVER", socket.string()}}, .outFile = out});
  if (lp.wait(30s) != 0) return -1;
  // "request id is Bench-12 (1 file(s))"
  std::string said = bench::slurp(out);
  auto dash = said.find(printer + "-");
  if (dash == std::string::npos) return -1;
  int job = std::atoi(said.c_str() + dash + printer.size() + 1);
  http_t* http = httpConnect2(socket.c_str(), 631, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  double ms = -1;
  while (bench::msSince(t0) < 60000) {
    int st = jobState(http, job);
    if (st == 9) {
      ms = bench::msSince(t0);
      break;
    }
    if (st >= 6) break;
    std::this_thread::sleep_for(10ms);
  }
  httpClose(http);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: print_server_bench RUNS\n");
    return 2;
  }
  int runs = std::max(1, std::atoi(argv[1]));

  bench::TempDir dir;
  bench::privateHome(dir.path());
  print_test::PrintServer server(dir / "cups");
  if (!server.available()) {
    bench::row(kRow, "not measured", "<= 1.2x", std::nullopt);
    bench::note("print_server_bench: %s", server.why().c_str());
    return 0;
  }
  if (!server.add("Bench")) return die("could not add the virtual printer");

  sim::PortalSim portal;
  if (auto p = portal.start(0); !p) return die(p.error().text);
  portal.addShop({.ShopCode = "BENCH"});
  Config cfg;
  portal.pair(cfg, "BENCH");
  cfg.normalize();
  cfg.slots()["bw"] = {.Enabled = true, .Printer = "Bench", .PrinterHigh = "", .DuplexMode = "auto"};

  // The same file and options for lp: a one-page PDF as the portal serves it, and the attributes
  // of the print-settings string of a black-and-white job.
  auto file = dir / "one-page.pdf";
  std::ofstream(file, std::ios::binary) << sim::makePdf(1, 0, "Bench");
  SlotTable slots = cfg.slots();
  JobPrintOptions opts{"fit", "bw", "bw", "a4", ""};
  auto choice = slotFor(slots, opts);
  if (!choice) return die(choice.error().text);
  auto attrs = ippJobAttributes(buildSettingsForPath(opts, choice->type, file, "", 1, choice->slot));

  Timing timing;
  auto app = newApp(cfg, timing);
  app->printProgramFolder = dir / "no-print-program";
  app->port = 1;
  app->token = "bench";
  std::thread loop([&] { app->loop(); });
  std::thread printing([&] { app->printLoop(); });

  auto printedStep = [&](int64_t id) {
    App::Read lock(*app);
    for (const auto& o : app->recent)
      if (o->JobID == id) return o->Status == "done" ? 1 : -1;
    return 0;
  };
  auto agentRun = [&]() -> double {
    auto t0 = bench::Steady::now();
    auto job = portal.addJob({.ShopCode = "BENCH",
                              .FileKind = "pdf",
                              .Copies = 1,
                              .FitMode = "fit",
                              .ColorMode = "bw",
                              .PrinterType = "bw",
                              .Pages = 1});
    app->triggerSync();
    while (bench::msSince(t0) < 60000) {
      int st = printedStep(job.JobID);
      if (st == 1) return bench::msSince(t0);
      if (st < 0) return -1;
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  };

  // Let the sync loop reach its idle wait, and warm both paths (filters and ghostscript in the cache).
  std::this_thread::sleep_for(300ms);
  agentRun();
  lpRun(server.socket(), "Bench", attrs, file, dir / "lp.out");

  std::vector<double> agentMs, lpMs;
  for (int i = 0; i < runs; ++i) {
    double a = agentRun(), l = lpRun(server.socket(), "Bench", attrs, file, dir / "lp.out");
    if (a < 0 || l < 0) {
      app->stop();
      loop.join();
      printing.join();
      return die("a print did not complete at the print server");
    }
    agentMs.push_back(a);
    lpMs.push_back(l);
    std::this_thread::sleep_for(100ms);
  }
  app->stop();
  loop.join();
  printing.join();

  double a = bench::median(agentMs), l = bench::median(lpMs);
  double ratio = a / l;
  bench::row(kRow, bench::fmt("%.0f", a) + " / " + bench::fmt("%.0f ms", l) + " = " + bench::fmt("%.2fx", ratio),
             "<= 1.2x", ratio <= 1.2);
  std::string each;
  for (size_t i = 0; i < agentMs.size(); ++i)
    each += bench::fmt(" %.0f", agentMs[i]) + "/" + bench::fmt("%.0f", lpMs[i]);
  bench::note("print_server: %d runs, agent/lp ms each:%s; lp options:%s", runs, each.c_str(),
              [&] {
                std::string o;
                for (const auto& [k, v] : attrs) o += " " + k + "=" + v;
                return o;
              }()
                  .c_str());
  return 0;
}
