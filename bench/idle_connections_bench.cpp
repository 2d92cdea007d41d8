// The local server against connections that are held open or never finish: the window's polls
// while 500 idle connections are open, while more connections are offered than the cap of 1,000
// keeps, and while 1,100 clients ask for files and never read the replies (goal: every poll under
// 50 ms; those replies cut 10 s after they stop moving); 20,000 half-sent requests with a foreign Host,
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

// Connections that ask for a file again and again and never read a byte of the replies; their
// small receive buffers stall the server's writes at once.
class NonReaders {
 public:
  bool add(int port, const std::string& requests) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    s.open(asio::ip::tcp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) return false;
    // What does not fit in the socket's buffer now is never sent: enough is.
    s.write_some(asio::buffer(requests), ec);
    socks_.push_back(std::move(s));
    return true;
  }

 private:
  boost::asio::io_context io_;
  std::vector<boost::asio::ip::tcp::socket> socks_;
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
    std::string requests;
    for (int i = 0; i < 96; ++i) requests += "GET /static/qrcode.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // The connections of the rows before are gone first.
    for (int i = 0; i < 500 && server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    size_t fds = openDescriptors();
    double rss = residentMB();
    NonReaders crowd;
    bool ok = true;
    for (int i = 0; ok && i < 1100; ++i) ok = crowd.add(app.port, requests);
    if (!ok) return 1;
    // Time for every reply to stall.
    std::this_thread::sleep_for(2s);
    size_t held = server.connections();
    long heldFds = static_cast<long>(openDescriptors()) - static_cast<long>(fds) - 1100;
    double heldMB = residentMB() - rss;
    auto t0 = Steady::now();
    pollRow("window polls, 1,100 clients that never read replies (p99 / worst)", poller.polls(200));
    for (int i = 0; i < 1500 && server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    double cutAfter = msSince(t0) / 1000 + 2;
    size_t left = server.connections();
    row("clients that never read: connections left after the write limit", std::to_string(left), "0", left == 0);
    note(
        "clients that never read: the server held %.0f of them (cap 1,000) with %.0f descriptors and %+.1f MB; all "
        "cut %.1f s after they stalled",
        static_cast<double>(held), static_cast<double>(heldFds), heldMB, cutAfter);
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
