// The window's polls while 500 idle connections are held open against the local server: the
// polls must stay quick (goal: every one under 50 ms).

#include <algorithm>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "server/server.h"
#include "support/raw_http.h"
#include "worker/app.h"

using namespace agent;
using namespace bench;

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
  std::thread serving([&] { server.serve(guard(app, router)); });

  std::string host = "127.0.0.1:" + std::to_string(app.port);
  std::map<std::string, std::string> tok = {{"X-Token", app.token}};
  std::vector<std::unique_ptr<rawhttp::Connection>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<rawhttp::Connection>(app.port));
    // Half of them have started a request and stopped, as a slow client would.
    if (i % 2) idle.back()->send("GET /static/app.css HTTP/1.1\r\nHost: " + host + "\r\n");
  }
  // The window's own connection, kept alive, polling as it does.
  rawhttp::Connection window(app.port);
  std::string poll = "GET /api/state?ui=1 HTTP/1.1\r\nHost: " + host + "\r\nX-Token: " + app.token + "\r\n\r\n";
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Steady::now();
    auto r = window.roundTrip(poll);
    ms.push_back(msSince(t0));
    if (r.status != 200) return 1;
    // A fresh connection now and then, as a reopened window makes.
    if (i % 20 == 0) {
      auto t1 = Steady::now();
      if (rawhttp::get(app.port, "/api/state", host, tok).status != 200) return 1;
      ms.push_back(msSince(t1));
    }
  }
  std::sort(ms.begin(), ms.end());
  double worst = ms.back(), p99 = ms[ms.size() * 99 / 100];
  row("window polls with 500 idle connections open (p99 / worst)", fmt("%.2f", p99) + " / " + fmt("%.2f ms", worst),
      "< 50 ms", worst < 50);
  server.stop();
  serving.join();
  return 0;
}
