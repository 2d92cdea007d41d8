// The local server against connections that are held open or never finish: the window's polls
// while 500 idle connections are open, and while more connections are offered than the cap of
// 1,000 keeps (goal: every poll under 50 ms); 20,000 half-sent requests with a foreign Host,
// refused on their header (goal: no descriptor and under 8 MB of memory left behind); and
// endless chunk lines, refused at the header limit (goal: under 8 MB of memory grown). Client and
// server share this process, so its descriptors and memory are the server's plus the client's.

#include <algorithm>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "server/server.h"
#include "support/proc_self.h"
#include "support/raw_http.h"
#include "worker/app.h"

using namespace agent;
using namespace bench;
using namespace std::chrono_literals;
using procself::openDescriptors;

namespace {

double residentMB() { return mb(static_cast<double>(procStatusBytes(0, "VmRSS"))); }

struct Poller {
  int port;
  std::string host, token;
  // The window's own connection, kept alive, polling as it does, with a fresh connection now and
  // then as a reopened window makes. Milliseconds per poll, sorted; empty when one failed.
  std::vector<double> polls(int n) {
    rawhttp::Connection window(port);
    std::string poll = "GET /api/state?ui=1 HTTP/1.1\r\nHost: " + host + "\r\nX-Token: " + token + "\r\n\r\n";
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      auto t0 = Steady::now();
      auto r = window.roundTrip(poll);
      ms.push_back(msSince(t0));
      if (r.status != 200) return {};
      if (i % 20 == 0) {
        auto t1 = Steady::now();
        if (rawhttp::get(port, "/api/state", host, {{"X-Token", token}}).status != 200) return {};
        ms.push_back(msSince(t1));
      }
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  }
};

void pollRow(const std::string& name, const std::vector<double>& ms) {
  if (ms.empty()) return row(name, "a poll failed", "< 50 ms", false);
  double worst = ms.back(), p99 = ms[ms.size() * 99 / 100];
  row(name, fmt("%.2f", p99) + " / " + fmt("%.2f ms", worst), "< 50 ms", worst < 50);
}

}  // namespace

int main() {
  Config cfg;
  cfg.normalize();
  App app(cfg, Timing{});
  HttpServer server;
  if (!server.listen(0)) return 1;
  app.port = server.port();
  app.token = std::string(48, 'b');
  Router router;
  routes(app, router);
  router.runWaitingOn(server.tasks());
  std::thread serving([&] { server.serve(guard(app, router)); });
  std::string host = "127.0.0.1:" + std::to_string(app.port);
  Poller poller{app.port, host, app.token};

  {
    rawhttp::Crowd idle(app.port);
    for (int i = 0; i < 500; ++i) {
      // Half of them have started a request and stopped, as a slow client would.
      if (!idle.add(i % 2 ? "GET /static/app.css HTTP/1.1\r\nHost: " + host + "\r\n" : "")) return 1;
    }
    pollRow("window polls with 500 idle connections open (p99 / worst)", poller.polls(200));
  }
  {
    rawhttp::Crowd idle(app.port);
    for (int i = 0; i < 1500; ++i)
      if (!idle.add()) return 1;
    auto ms = poller.polls(200);
    size_t held = server.connections();
    pollRow("window polls, 1,500 idle offered to a cap of 1,000 (p99 / worst)", ms);
    note("idle connections: with 1,500 offered the server held %.0f", static_cast<double>(held));
  }

  {
    const std::string half = "POST /api/save HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000\r\n\r\n{\"slots\":";
    auto wave = [&] {
      rawhttp::Crowd crowd(app.port);
      for (int i = 0; i < 200; ++i)
        if (!crowd.add(half)) return false;
      for (const auto& r : crowd.replies(5s))
        if (r.status != 403) return false;
      return true;
    };
    bool ok = wave();
    // Let the last answered connections close before counting.
    for (int i = 0; i < 50 && server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    size_t fds = openDescriptors();
    double rss = residentMB();
    auto t0 = Steady::now();
    for (int i = 0; ok && i < 100; ++i) ok = wave();
    double secs = msSince(t0) / 1000;
    for (int i = 0; i < 50 && server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    long grownFds = static_cast<long>(openDescriptors()) - static_cast<long>(fds);
    double grownMB = residentMB() - rss;
    row("20,000 half-sent requests, foreign Host: descriptors / memory left",
        ok ? std::to_string(grownFds) + " / " + fmt("%+.1f MB", grownMB) : "a request was not refused", "0 / < 8 MB",
        ok && grownFds <= 0 && grownMB < 8);
    note("half-sent requests: 20,000 refused on their header in %.1f s", secs);
  }

  {
    const std::string piece(1 << 20, '0');
    double rss = residentMB();
    size_t sent = 0;
    boost::system::error_code ec;
    {
      rawhttp::Connection c(app.port);
      c.send("POST /api/save HTTP/1.1\r\nHost: " + host + "\r\nX-Token: " + app.token +
             "\r\nTransfer-Encoding: chunked\r\n\r\n1");
      while (!ec && sent < (size_t{256} << 20)) sent += boost::asio::write(c.socket(), boost::asio::buffer(piece), ec);
    }
    double grownMB = residentMB() - rss;
    row("endless chunk-size line: memory grown until the server closes", fmt("%+.1f MB", grownMB), "< 8 MB",
        ec && grownMB < 8);
    note("endless chunk-size line: %.1f MB written before the writes failed (the rest sat in socket buffers)",
         mb(static_cast<double>(sent)));
  }

  server.stop();
  serving.join();
  return 0;
}
