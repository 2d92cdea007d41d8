// A busy day against an empty one: the agent program itself (this build's, paired over https with
// the in-process portal simulator, printing through the stand-in print program) with a window
// open, once on a day whose list already holds DAY orders and once on an empty day.
//
//   day_bench DAY ORDERS IDLE_SECONDS
//
// The window is a client that asks for the state exactly as the page does (ui/poll.js): one
// request at a time, naming the revision and the day's list it has once the agent numbers its
// snapshots (the agent then holds the request until something changes), otherwise asking again
// after a second while orders are in work and after two seconds when none are. For each day:
//   - ORDERS orders arrive at the portal one a second; the agent's CPU time (all its threads, from
//     the scheduler's nanosecond counters) from the first order's arrival to the last one's report,
//     divided by ORDERS;
//   - another ORDERS orders the same way, while a second client asks for the state as the page's
//     own extra requests do (after a control is pressed) every 200 ms: the time to the whole
//     answer of each, its p99;
//   - then nothing happens for IDLE_SECONDS with the window open: the agent's CPU time over it,
//     and its private memory (RssAnon) at the end.
//
// Prints table rows (see bench_util.h); exits 1 only when it could not run.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/http_client.h"
#include "base/json_record.h"
#include "bench_util.h"
#include "config/config.h"
#include "portal_sim.h"

using namespace std::chrono_literals;
using namespace agent;

namespace {

constexpr auto kOrderEvery = 1000ms;
constexpr auto kProbeEvery = 200ms;

int die(const std::string& text) {
  bench::note("day_bench: %s", text.c_str());
  return 1;
}

// What the page takes for "orders in work": its poll comes every second then, else every two.
bool hasWork(const json::Json& s) {
  auto some = [&](const char* key) {
    auto it = s.find(key);
    return it != s.end() && ((it->is_array() && !it->empty()) || it->is_object());
  };
  return some("approvals") || some("active_order") || some("printing") || some("queued") || some("incoming");
}

std::optional<int64_t> numberAt(const json::Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The window's state requests, as ui/poll.js makes them, on a thread of their own.
class Window {
 public:
  Window(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Window() { stop(); }
  // Ends at the next answer (the agent's end answers a held request at once).
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The query the page's extra request (refresh) sends now: the day's list it has, when it has one.
  std::string refreshQuery() {
    std::lock_guard lock(mu_);
    return "ui=1" + (todayRev_ ? "&today=" + std::to_string(*todayRev_) : std::string());
  }
  uint64_t answers() const { return answers_; }
  size_t lastBytes() const { return lastBytes_; }

 private:
  void run() {
    bool held = false;
    std::optional<int64_t> rev;
    while (!stopping_) {
      std::string q = refreshQuery();
      if (held && rev) q += "&since=" + std::to_string(*rev);
      auto r =
          httpClient().request({.method = "GET", .url = base_ + "/api/state?" + q, .headers = {{"X-Token", token_}}});
      if (stopping_) return;
      std::optional<json::Json> s;
      if (r && r->status == 200) s = json::parse(r->body);
      if (!s || !s->is_object()) {
        held = false;
        sleep(2000ms);
        continue;
      }
      ++answers_;
      lastBytes_ = r->body.size();
      auto now = numberAt(*s, "state_rev");
      bool spun = held && rev && now == rev;
      {
        std::lock_guard lock(mu_);
        if (auto t = numberAt(*s, "today_rev"); t && s->contains("today")) todayRev_ = t;
      }
      held = now.has_value();
      rev = now;
      if (held && !spun) continue;
      sleep(hasWork(*s) ? 1000ms : 2000ms);
    }
  }
  void sleep(std::chrono::milliseconds d) {
    auto end = bench::Steady::now() + d;
    while (!stopping_ && bench::Steady::now() < end) std::this_thread::sleep_for(10ms);
  }

  std::string base_, token_;
  std::mutex mu_;
  std::optional<int64_t> todayRev_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> answers_{0};
  std::atomic<size_t> lastBytes_{0};
  std::thread thread_;
};

// The CPU time of a process so far. The scheduler's nanosecond counters of its threads when the
// same threads live at both ends of a measurement; a thread that ended (a printer's lane ends after
// a minute without orders) takes its counter with it, so then the clock ticks of the whole process.
struct Cpu {
  double sched = 0, ticks = 0;
  std::set<std::string> threads;
  static Cpu of(pid_t pid) {
    Cpu c{bench::procSchedSeconds(pid), bench::procCpuSeconds(pid), {}};
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      c.threads.insert(it->path().filename().string());
    return c;
  }
  // Seconds from `before` to this.
  double since(const Cpu& before) const {
    return threads == before.threads ? sched - before.sched : ticks - before.ticks;
  }
};

struct DayFigures {
  double cpuPerOrderMs = 0;
  double p99Ms = 0, medianMs = 0;
  double idleCpuPct = 0, idleCpuMs = 0;
  double anonMB = 0;
  size_t fullBytes = 0, windowBytes = 0;
  uint64_t idleAnswers = 0;
};

class Day {
 public:
  Result<DayFigures> run(const std::filesystem::path& dir, int dayOrders, int orders, int idleSeconds) {
    std::filesystem::create_directories(dir / "certs");
    auto certs = sim::makeTestCerts(dir / "certs");
    if (!certs) return std::unexpected(certs.error());
    setenv("SSL_CERT_FILE", certs->caFile.c_str(), 1);
    sim::PortalSim portal;
    if (auto p = portal.start(0, sim::TlsFiles{certs->certFile, certs->keyFile}); !p) return std::unexpected(p.error());
    portal.addShop({.ShopCode = "BENCH", .Name = "Bench Print"});
    for (int i = 0; i < dayOrders; ++i)
      portal.addJob({.ShopCode = "BENCH",
                     .Copies = 1 + i % 3,
                     .PrinterType = i % 4 ? "bw" : "color",
                     .Pages = 1 + i % 17,
                     .Price = 2.0 + i % 9,
                     .Status = i % 41 ? "printed" : "failed"});

    auto dataDir = dir / "data-dir";
    std::filesystem::create_directories(dataDir);
    setDataDir(dataDir);
    Config cfg;
    portal.pair(cfg, "BENCH");
    cfg.ShopName = "Bench Print";
    cfg.ShopCode = "BENCH";
    cfg.ShortcutDone = true;
    cfg.normalize();
    for (const char* t : {"bw", "color"}) {
      cfg.slots()[t].Enabled = true;
      cfg.slots()[t].Printer = "Office Laser";
    }
    if (auto r = saveConfig(cfg); !r) return std::unexpected(r.error());
    setenv("KPA_PRINT_PROGRAM", KPA_FAKE_PRINT, 1);
    setenv("KPA_FAKE_PRINT_LOG", (dir / "print.log").c_str(), 1);

    bench::Child agent({KPA_AGENT_EXE, "-port", "0", "-data-dir", dataDir.string(), "-no-browser"}, dir / "agent.err");
    if (!agent.started()) return fail("could not start " + std::string(KPA_AGENT_EXE));
    auto banner = agent.readLine(10s);
    int port = banner ? bench::bannerPort(*banner) : 0;
    if (!port) return fail("the agent printed no banner: " + bench::slurp(dir / "agent.err"));
    auto lock = json::parse(bench::slurp(dataDir / "agent.lock"));
    if (!lock || !lock->contains("token")) return fail("no lock file");
    std::string base = "http://127.0.0.1:" + std::to_string(port), token = (*lock)["token"].get<std::string>();
    // The first shop refresh has brought the day's list.
    DayFigures f;
    bool ready = waitFor(
        [&] {
          auto r = httpClient().request({.method = "GET", .url = base + "/api/state", .headers = {{"X-Token", token}}});
          auto s = r && r->status == 200 ? json::parse(r->body) : std::nullopt;
          if (!s || !s->is_object() || !(*s)["rates"].is_object() || (*s)["today"].size() != size_t(dayOrders))
            return false;
          f.fullBytes = r->body.size();
          return true;
        },
        20s);
    if (!ready) return fail("the agent never showed the day's list");

    Window window(base, token);
    std::this_thread::sleep_for(3s);

    // Orders one a second; the agent's CPU from the first one's arrival to the last one's report.
    auto stream = [&](const std::function<void()>& beside) -> Result<double> {
      std::atomic<bool> done{false};
      std::thread side([&] {
        if (beside)
          while (!done) beside();
      });
      Cpu cpu0 = Cpu::of(agent.pid());
      std::vector<int64_t> ids;
      auto next = bench::Steady::now();
      for (int i = 0; i < orders; ++i) {
        std::this_thread::sleep_until(next);
        next += kOrderEvery;
        ids.push_back(portal.addJob({.ShopCode = "BENCH", .OriginalFilename = "Order.pdf"}).JobID);
      }
      bool printed = waitFor(
          [&] {
            for (int64_t id : ids)
              if (auto j = portal.job(id); !j || j->Status != "printed") return false;
            return true;
          },
          60s);
      double cpu = Cpu::of(agent.pid()).since(cpu0);
      done = true;
      side.join();
      if (!printed) return fail("the agent did not print the orders in time");
      return cpu * 1000 / orders;
    };

    auto perOrder = stream({});
    if (!perOrder) return std::unexpected(perOrder.error());
    f.cpuPerOrderMs = *perOrder;

    std::vector<double> took;
    std::mutex tookMu;
    auto probed = stream([&] {
      auto t = bench::Steady::now();
      auto r = httpClient().request(
          {.method = "GET", .url = base + "/api/state?" + window.refreshQuery(), .headers = {{"X-Token", token}}});
      double ms = bench::msSince(t);
      if (r && r->status == 200) {
        std::lock_guard lock(tookMu);
        took.push_back(ms);
      }
      std::this_thread::sleep_until(t + kProbeEvery);
    });
    if (!probed) return std::unexpected(probed.error());
    if (took.size() < 10) return fail("too few state answers");
    std::sort(took.begin(), took.end());
    f.p99Ms = took[std::min(took.size() - 1, took.size() * 99 / 100)];
    f.medianMs = bench::median(took);

    // The day goes quiet with the window open; the shop refresh after the last report settles first.
    std::this_thread::sleep_for(5s);
    uint64_t answers0 = window.answers();
    Cpu cpu0 = Cpu::of(agent.pid());
    auto t0 = bench::Steady::now();
    if (!bench::sleepUnlessStopped(std::chrono::seconds(idleSeconds))) return fail("stopped");
    double cpu = Cpu::of(agent.pid()).since(cpu0);
    double wall = bench::msSince(t0) / 1000;
    f.idleCpuMs = cpu * 1000;
    f.idleCpuPct = cpu / wall * 100;
    f.idleAnswers = window.answers() - answers0;
    f.anonMB = bench::mb(static_cast<double>(bench::procStatusBytes(agent.pid(), "RssAnon")));
    f.windowBytes = window.lastBytes();

    agent.signal(SIGTERM);
    window.stop();
    agent.wait(10s);
    unsetenv("SSL_CERT_FILE");
    return f;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: day_bench DAY ORDERS IDLE_SECONDS\n");
    return 2;
  }
  int dayOrders = std::max(1, std::atoi(argv[1]));
  int orders = std::max(5, std::atoi(argv[2]));
  int idleSeconds = std::max(5, std::atoi(argv[3]));
  bench::catchStopSignals();

  bench::TempDir dir;
  bench::privateHome(dir.path());
  auto empty = Day().run(dir / "empty", 0, orders, idleSeconds);
  if (!empty) return die("empty day: " + empty.error().text);
  auto busy = Day().run(dir / "busy", dayOrders, orders, idleSeconds);
  if (!busy) return die(std::to_string(dayOrders) + "-order day: " + busy.error().text);

  std::string day = bench::fmt("%.0f", dayOrders);
  if (dayOrders >= 1000) day = std::to_string(dayOrders / 1000) + "," + bench::fmt("%03.0f", dayOrders % 1000);
  double p99 = busy->p99Ms / empty->p99Ms, cpu = busy->cpuPerOrderMs / empty->cpuPerOrderMs;
  bench::row("state as the window asks, during orders: p99, " + day + "-order day / empty",
             bench::fmt("%.2f", busy->p99Ms) + bench::fmt(" / %.2f ms", empty->p99Ms) + bench::fmt(" = %.2fx", p99),
             "<= 1.5x", p99 <= 1.5);
  bench::row("agent CPU per order, window open: " + day + "-order day / empty",
             bench::fmt("%.1f", busy->cpuPerOrderMs) + bench::fmt(" / %.1f ms", empty->cpuPerOrderMs) +
                 bench::fmt(" = %.2fx", cpu),
             "<= 1.5x", cpu <= 1.5);
  bench::row("idle agent, window open, " + day + "-order day, " + std::to_string(idleSeconds) + " s: CPU",
             bench::fmt("%.3f %%", busy->idleCpuPct) + bench::fmt(" (%.0f ms)", busy->idleCpuMs), "<= 0.1 %",
             busy->idleCpuPct <= 0.1);
  bench::row("the same: private memory (RssAnon), " + day + "-order day / empty",
             bench::fmt("%.2f", busy->anonMB) + bench::fmt(" / %.2f MB", empty->anonMB), "(no goal)", std::nullopt);
  for (const auto& [name, f] : {std::pair{day + "-order day", *busy}, std::pair{std::string("empty day"), *empty}})
    bench::note(
        "day: %s: state p99 %.2f ms (median %.2f), CPU per order %.1f ms, idle CPU %.3f %% (%.0f ms) with %llu window "
        "answers, RssAnon %.2f MB; a plain GET /api/state is %zu B, the window's last answer %zu B",
        name.c_str(), f.p99Ms, f.medianMs, f.cpuPerOrderMs, f.idleCpuPct, f.idleCpuMs,
        static_cast<unsigned long long>(f.idleAnswers), f.anonMB, f.fullBytes, f.windowBytes);
  return 0;
}
