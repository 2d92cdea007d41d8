// The agent program itself, started as a shop would run it (paired, no window) against the
// in-process portal simulator:
//
//   agent_bench idle SECONDS   private memory and CPU of the idle agent over SECONDS, with the
//                              portal on https as a shop's is (the agent trusts the test
//                              authority through OpenSSL's SSL_CERT_FILE). Private memory is
//                              RssAnon, what the process costs the machine of its own; the pages
//                              of the program and its shared libraries (RssFile) are shared with
//                              every other process that maps them, so VmRSS is shown as
//                              information only, and Pss beside it.
//   agent_bench startup N      time from exec to the banner line and to the first answer of the
//                              port, median of N starts (after one start that is not counted)
//
// Prints table rows (see bench_util.h); exits 1 only when it could not run.

#include <string>

#include "bench_util.h"
#include "config/config.h"
#include "portal_sim.h"

using namespace std::chrono_literals;

namespace {

struct Scene {
  bench::TempDir dir;
  agent::sim::PortalSim portal;
  std::filesystem::path dataDir;

  bool start(bool tls) {
    bench::privateHome(dir.path());
    std::optional<agent::sim::TlsFiles> files;
    if (tls) {
      std::filesystem::create_directories(dir / "certs");
      auto certs = agent::sim::makeTestCerts(dir / "certs");
      if (!certs) {
        bench::note("agent_bench: %s", certs.error().text.c_str());
        return false;
      }
      setenv("SSL_CERT_FILE", certs->caFile.c_str(), 1);
      files = agent::sim::TlsFiles{certs->certFile, certs->keyFile};
    }
    auto port = portal.start(0, files);
    if (!port) {
      bench::note("agent_bench: %s", port.error().text.c_str());
      return false;
    }
    portal.addShop({.ShopCode = "BENCH", .Name = "Bench Print"});
    // The settings a paired agent finds at every start after its first.
    dataDir = dir / "data-dir";
    std::filesystem::create_directories(dataDir);
    agent::setDataDir(dataDir);
    agent::Config cfg;
    portal.pair(cfg, "BENCH");
    cfg.ShopName = "Bench Print";
    cfg.ShopCode = "BENCH";
    cfg.ShortcutDone = true;
    cfg.normalize();
    cfg.slots()["bw"].Enabled = true;
    cfg.slots()["bw"].Printer = "Office Laser";
    if (auto r = agent::saveConfig(cfg); !r) {
      bench::note("agent_bench: %s", r.error().text.c_str());
      return false;
    }
    return true;
  }

  std::vector<std::string> argv() const {
    return {KPA_AGENT_EXE, "-port", "0", "-data-dir", dataDir.string(), "-no-browser"};
  }
};

int idle(int seconds) {
  bench::catchStopSignals();
  Scene s;
  if (!s.start(true)) return 1;
  bench::Child agent(s.argv(), s.dir / "agent.err");
  if (!agent.started()) {
    bench::note("agent_bench: could not start %s", KPA_AGENT_EXE);
    return 1;
  }
  auto banner = agent.readLine(10s);
  if (!banner || !bench::bannerPort(*banner)) {
    bench::note("agent_bench: the agent printed no banner");
    return 1;
  }
  // The first idle cycle polls, refreshes the shop and reports; the measurement starts after it.
  if (!s.portal.waitForRequest("agent_report.php", 0, 10s)) {
    bench::note("agent_bench: the agent never reported to the simulated portal");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  int64_t since = s.portal.lastSeq();
  double cpu0 = bench::procCpuSeconds(agent.pid()), sched0 = bench::procSchedSeconds(agent.pid());
  auto t0 = bench::Steady::now();
  if (!bench::sleepUnlessStopped(std::chrono::seconds(seconds))) return 1;
  double cpu1 = bench::procCpuSeconds(agent.pid()), sched1 = bench::procSchedSeconds(agent.pid());
  double wall = bench::msSince(t0) / 1000;
  long long rss = bench::procStatusBytes(agent.pid(), "VmRSS");
  long long hwm = bench::procStatusBytes(agent.pid(), "VmHWM");
  long long anon = bench::procStatusBytes(agent.pid(), "RssAnon");
  long long file = bench::procStatusBytes(agent.pid(), "RssFile");
  long long pss = bench::procPssBytes(agent.pid());
  auto seen = s.portal.requests("", since);
  size_t polls = 0, infos = 0;
  for (const auto& r : seen) {
    polls += r.Script == "get_pending_job.php";
    infos += r.Script == "shop_info.php";
  }
  agent.signal(SIGTERM);
  agent.wait(5s);
  if (cpu0 < 0 || cpu1 < 0 || rss < 0 || hwm < 0 || anon < 0 || pss < 0) {
    bench::note("agent_bench: could not read /proc for the agent");
    return 1;
  }

  double pct = (cpu1 - cpu0) / wall * 100;
  double schedMs = sched0 >= 0 && sched1 >= 0 ? (sched1 - sched0) * 1000 : -1;
  std::string label = "idle agent, paired, https, " + std::to_string(seconds) + " s: ";
  bench::row(label + "private memory (RssAnon; Pss)",
             bench::fmt("%.2f MB", bench::mb(static_cast<double>(anon))) +
                 bench::fmt(" (Pss %.2f MB)", bench::mb(static_cast<double>(pss))),
             "<= 4 MB", bench::mb(static_cast<double>(anon)) <= 4);
  bench::row(label + "memory (VmRSS end / VmHWM)",
             bench::fmt("%.1f", bench::mb(static_cast<double>(rss))) +
                 bench::fmt(" / %.1f MB", bench::mb(static_cast<double>(hwm))),
             "(no goal)", std::nullopt);
  // utime+stime count whole clock ticks (10 ms); the scheduler's nanosecond figure is the finer one.
  bench::row(label + "CPU of one core (utime+stime)",
             bench::fmt("%.3f %%", pct) + bench::fmt(" (%.0f ms", (cpu1 - cpu0) * 1000) +
                 bench::fmt("; %.1f ms sched)", schedMs),
             "<= 0.2 %", pct <= 0.2);
  bench::note(
      "idle: %.1f s with %zu polls and %zu shop refreshes at the portal; of the resident memory %.1f MB is "
      "the process's own (RssAnon) and %.1f MB pages of the program and its shared libraries (RssFile)",
      wall, polls, infos, bench::mb(static_cast<double>(anon)), bench::mb(static_cast<double>(file)));
  bench::note("idle: the C++ runtime is linked %s", KPA_AGENT_STATIC_RUNTIME ? "statically" : "as a shared library");
  return 0;
}

int startup(int starts) {
  Scene s;
  if (!s.start(false)) return 1;
  std::vector<double> toBanner, toAnswer;
  for (int i = 0; i <= starts; ++i) {
    bench::Child agent(s.argv(), s.dir / "agent.err");
    if (!agent.started()) {
      bench::note("agent_bench: could not start %s", KPA_AGENT_EXE);
      return 1;
    }
    auto banner = agent.readLine(10s);
    double bannerMs = bench::msSince(agent.startedAt());
    int port = banner ? bench::bannerPort(*banner) : 0;
    if (!port) {
      bench::note("agent_bench: start %d printed no banner", i);
      return 1;
    }
    std::string req = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string status;
    while (status.empty() && bench::msSince(agent.startedAt()) < 10000) status = bench::rawStatusLine(port, req, 2s);
    double answerMs = bench::msSince(agent.startedAt());
    if (status.empty()) {
      bench::note("agent_bench: start %d: the port never answered", i);
      return 1;
    }
    agent.signal(SIGTERM);
    if (!agent.wait(5s)) {
      bench::note("agent_bench: start %d: the agent did not end on SIGTERM", i);
      return 1;
    }
    if (i == 0) continue;  // the first start warms the page cache
    toBanner.push_back(bannerMs);
    toAnswer.push_back(answerMs);
  }
  double b = bench::median(toBanner), a = bench::median(toAnswer);
  bench::row("start-up to listening, median of " + std::to_string(starts) + " (to banner / first answer)",
             bench::fmt("%.1f", b) + bench::fmt(" / %.1f ms", a), "(no goal)", std::nullopt);
  bench::note("startup: banner %.1f..%.1f ms, first answer %.1f..%.1f ms",
              *std::min_element(toBanner.begin(), toBanner.end()), *std::max_element(toBanner.begin(), toBanner.end()),
              *std::min_element(toAnswer.begin(), toAnswer.end()), *std::max_element(toAnswer.begin(), toAnswer.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "idle" && n > 0) return idle(n);
  if (mode == "startup" && n > 0) return startup(n);
  std::fprintf(stderr, "usage: agent_bench idle SECONDS | startup STARTS\n");
  return 2;
}
