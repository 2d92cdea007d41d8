// /api/state throughput of the local control server against nginx serving a static file of the
// same size, both under the same wrk load, alternating in one run.
//
//   state_bench NGINX WRK SECONDS
//
// The agent side is in-process: an App filled through the real worker steps' data (the jobs are
// handed out by the in-process portal simulator, 15 of them marked printed and kept as recent
// orders, 20 queued, the shop refreshed so that today's list holds all 35), served by the real
// HttpServer with the real routes behind the real guard. Its print thread and sync loop are not
// running, so the snapshot does not change while it is measured.
//
// Prints one table row (see bench_util.h); exits 1 only when it could not run.

#include <thread>

#include "base/http_client.h"
#include "base/text.h"
#include "bench_util.h"
#include "portal_sim.h"
#include "server/http_server.h"
#include "server/server.h"
#include "startup/startup.h"
#include "worker/app.h"

using namespace std::chrono_literals;
using namespace agent;

namespace {

constexpr int kRecent = 15;
constexpr int kQueued = 20;
constexpr int kThreads = 2;       // wrk threads
constexpr int kConnections = 8;   // concurrent clients
constexpr int kNginxWorkers = 2;  // the agent's server runs on two threads

const char* const kNames[] = {"Assignment chapter 4 final.pdf", "Boarding pass.pdf",        "IMG_20240611_101523.jpg",
                              "Resume - Priya S.pdf",           "Lab record (physics).pdf", "Rent agreement scan.png"};

int die(const std::string& text) {
  bench::note("state_bench: %s", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: state_bench NGINX WRK SECONDS\n");
    return 2;
  }
  std::string nginxBin = argv[1], wrk = argv[2];
  int seconds = std::max(1, std::atoi(argv[3]));

  bench::TempDir dir;
  bench::privateHome(dir.path());

  sim::PortalSim portal;
  if (auto p = portal.start(0); !p) return die(p.error().text);
  portal.addShop({.ShopCode = "BENCH",
                  .Name = "Bench Print & Copy",
                  .CustomerMessage = "Scan the code, upload your file, pay at the counter.",
                  .Announcement = "Closed on Sunday 14th for maintenance."});
  for (int i = 0; i < kRecent + kQueued; ++i) {
    std::string name = kNames[i % std::size(kNames)];
    bool color = i % 3 == 0;
    portal.addJob({.ShopCode = "BENCH",
                   .FileKind = endsWith(name, ".jpg")   ? "jpg"
                               : endsWith(name, ".png") ? "png"
                                                        : "pdf",
                   .CustomerMobile = "98765" + std::to_string(43210 + i),
                   .Copies = 1 + i % 3,
                   .OriginalFilename = name,
                   .ColorMode = color ? "color" : "bw",
                   .PrinterType = color ? "color" : "bw",
                   .Sides = i % 4 == 0 ? "double" : "single",
                   .Pages = 1 + (i * 7) % 23,
                   .Price = (1 + (i * 7) % 23) * (color ? 10.0 : 2.0)});
  }

  Config cfg;
  portal.pair(cfg, "BENCH");
  cfg.ShopName = "Bench Print & Copy";
  cfg.ShopCode = "BENCH";
  cfg.normalize();
  cfg.slots()["bw"] = {.Enabled = true, .Printer = "Office Laser", .PrinterHigh = "", .DuplexMode = "auto"};
  cfg.slots()["color"] = {.Enabled = true, .Printer = "Photo Jet", .PrinterHigh = "", .DuplexMode = "auto"};
  cfg.slots()["duplex"] = {.Enabled = true, .Printer = "Office Laser", .PrinterHigh = "", .DuplexMode = "auto"};

  auto app = newApp(cfg);
  std::vector<OrderPtr> orders;
  for (int i = 0; i < kRecent + kQueued; ++i) {
    auto job = fetchPending(app->pairing(), app->machineID);
    if (!job || job->JobID < 1) return die("the simulated portal handed out no job");
    OrderPtr o;
    {
      App::Edit lock(*app);
      o = app->newOrder(*job);
      o->step(0, "done");
      o->step(1, "done");
      if (i < kRecent) {
        for (int s = 2; s < 6; ++s) o->step(s, "done");
        o->Status = "done";
      }
    }
    if (i < kRecent) markPrinted(app->pairing(), job->JobID, true);
    orders.push_back(o);
  }
  {
    App::Edit lock(*app);
    for (int i = 0; i < kRecent; ++i) app->recent.insert(app->recent.begin(), orders[static_cast<size_t>(i)]);
    for (int i = kRecent; i < kRecent + kQueued; ++i) app->queued.push_back(orders[static_cast<size_t>(i)]);
    app->printers = {"Office Laser", "Photo Jet", "Microsoft Print to PDF"};
    app->defPrint = "Office Laser";
    app->online = true;
    app->lastSync = Clock::now();
  }
  app->refreshInfo();
  {
    App::Read lock(*app);
    // The day's list is kept as the text the snapshot sends.
    auto today = app->todayText ? json::parse(*app->todayText) : std::nullopt;
    if (!app->info || !today || today->size() != static_cast<size_t>(kRecent + kQueued))
      return die("the shop refresh did not bring today's orders");
  }

  HttpServer server;
  if (auto r = server.listen(0); !r) return die(r.error().text);
  app->port = server.port();
  app->token = newToken();
  Router router;
  routes(*app, router);
  router.runWaitingOn(server.tasks());
  Service handler = guard(*app, router);
  std::thread serving([&] { server.serve(handler); });

  std::string url = app->baseURL() + "/api/state";
  auto reply = httpClient().request({.method = "GET", .url = url, .headers = {{"X-Token", app->token}}});
  if (!reply || reply->status != 200) {
    server.stop();
    serving.join();
    return die("GET /api/state did not answer 200");
  }
  const std::string& body = reply->body;

  auto www = dir / "www";
  std::filesystem::create_directories(www);
  std::ofstream(www / "state.json", std::ios::binary) << body;
  bench::Nginx nginx(nginxBin, dir / "nginx", www, kNginxWorkers);
  if (!nginx.port()) {
    server.stop();
    serving.join();
    return die("nginx did not start: " + nginx.errorLog());
  }
  std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/state.json";
  auto check = httpClient().request({.method = "GET", .url = nginxUrl});
  if (!check || check->status != 200 || check->body.size() != body.size()) {
    server.stop();
    serving.join();
    return die("nginx did not serve the file");
  }

  // Two rounds each, alternating, after a short warm-up of both.
  std::vector<std::string> tokenHeader = {"X-Token: " + app->token};
  auto err = dir / "wrk.err";
  bench::runWrk(wrk, url, tokenHeader, kThreads, kConnections, 1, err);
  bench::runWrk(wrk, nginxUrl, {}, kThreads, kConnections, 1, err);
  std::vector<double> agentRps, nginxRps;
  long long bad = 0;
  bool ok = true;
  for (int round = 0; round < 2 && ok; ++round) {
    auto a = bench::runWrk(wrk, url, tokenHeader, kThreads, kConnections, seconds, err);
    auto n = bench::runWrk(wrk, nginxUrl, {}, kThreads, kConnections, seconds, err);
    ok = a.ok && n.ok;
    bad += a.bad + n.bad;
    agentRps.push_back(a.rps);
    nginxRps.push_back(n.rps);
    bench::note("state: round %d: agent %.0f req/s (%lld), nginx %.0f req/s (%lld)", round + 1, a.rps, a.requests,
                n.rps, n.requests);
  }
  server.stop();
  serving.join();
  if (!ok) return die("wrk did not run: " + bench::slurp(err));
  if (bad) return die(std::to_string(bad) + " requests failed or got an error status");

  double a = (agentRps[0] + agentRps[1]) / 2, n = (nginxRps[0] + nginxRps[1]) / 2, ratio = a / n;

  // Where an /api/state request goes: building the snapshot and writing it as text, timed alone,
  // and the same server and load with the finished text handed out as it is.
  {
    constexpr int kTimes = 300;
    double buildUs = 0, dumpUs = 0;
    for (int i = 0; i < kTimes; ++i) {
      auto t = bench::Steady::now();
      json::Json j = stateJSON(*app);
      buildUs += bench::msSince(t) * 1000;
      t = bench::Steady::now();
      std::string text = json::dump(j);
      dumpUs += bench::msSince(t) * 1000;
    }
    bench::note("state: per request, stateJSON %.0f us and json::dump %.0f us (mean of %d, one thread)",
                buildUs / kTimes, dumpUs / kTimes, kTimes);
  }
  {
    // The real guard in front of a router whose /api/state hands out the text built above.
    HttpServer cachedServer;
    if (cachedServer.listen(0)) {
      int realPort = app->port;
      {
        App::Edit lock(*app);
        app->port = cachedServer.port();  // the guard checks the Host header against it
      }
      Router cachedRouter;
      cachedRouter.handle("/api/state", [&body](const HttpRequest&, HttpResponse& res) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = body;
      });
      Service cachedHandler = guard(*app, cachedRouter);
      std::thread t([&] { cachedServer.serve(cachedHandler); });
      auto r = bench::runWrk(wrk, "http://127.0.0.1:" + std::to_string(cachedServer.port()) + "/api/state", tokenHeader,
                             kThreads, kConnections, seconds, err);
      cachedServer.stop();
      t.join();
      app->port = realPort;
      bench::note(
          "state: the same server, guard and router with the snapshot text made once: %.0f req/s = %.2fx "
          "nginx",
          r.rps, r.rps / n);
    }
  }
  bench::row("/api/state (15 recent, 20 queued: " + std::to_string(body.size()) + " B), 8 clients, vs nginx",
             bench::fmt("%.0f", a) + bench::fmt(" / %.0f/s", n) + bench::fmt(" = %.2fx", ratio), ">= 0.5x",
             ratio >= 0.5);
  return 0;
}
