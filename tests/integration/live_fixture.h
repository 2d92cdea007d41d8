#pragma once

// The worker against the simulated portal with the real routes behind the real guard on a loopback
// port, and a window that asks for the state the way the page does.

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/json_record.h"
#include "integration/worker_fixture.h"
#include "server/server.h"
#include "support/raw_http.h"

namespace live_test {

using namespace worker_test;

class LiveTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    timing.statePoll = 1500ms;
    timing.windowAnswer = 1s;
  }
  void serve() {
    if (!app) makeApp();
    server.emplace();
    ASSERT_TRUE(server->listen(0));
    app->port = server->port();
    app->token = std::string(48, 'c');
    routes(*app, router);
    router.runWaitingOn(server->tasks());
    serverThread = std::thread([this] { server->serve(guard(*app, router)); });
  }
  void stopServing() {
    if (server) server->stop();
    if (serverThread.joinable()) serverThread.join();
    // The routes go first, with the requests they still hold, while their server is there, as in
    // the program.
    router = Router();
    server.reset();
  }
  void TearDown() override {
    stopServing();
    WorkerTest::TearDown();
  }

  std::string request(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app->port) +
           "\r\nX-Token: " + app->token + "\r\n\r\n";
  }
  // One state request on a connection of its own, read within the limit.
  rawhttp::Reply ask(const std::string& target, std::chrono::milliseconds limit = 5s) {
    rawhttp::Connection c(app->port);
    c.send(request(target));
    return c.read(limit);
  }
  static json::Json body(const rawhttp::Reply& r) {
    auto j = json::parse(r.body);
    return j ? *j : json::Json();
  }
  int64_t rev() { return body(ask("/api/state"))["state_rev"].get<int64_t>(); }
  // A change of what the snapshot shows.
  void show(const std::string& lastErr) {
    App::Edit lock(*app);
    app->lastErr = lastErr;
  }
  std::string windowLog() const { return Subprocess::slurp(dir / "window.log"); }
  // The portal hands out its next job, and the intake takes it, on this thread.
  void handOut();

  Router router;
  std::optional<HttpServer> server;
  std::thread serverThread;
};

// The page's poll: one state request at a time, each naming the revision it has, on one kept-alive
// connection, until closed; it counts the answers it got.
class PageWindow {
 public:
  PageWindow(int port, std::string token) : conn_(port), port_(port), token_(std::move(token)) {
    fd_ = conn_.socket().native_handle();
    thread_ = std::thread([this] { run(); });
  }
  ~PageWindow() { close(); }
  // The window goes away: its connection ends while its request is held.
  void close() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // the read under way ends at once
    if (thread_.joinable()) thread_.join();
  }
  int answers() const { return answers_; }

 private:
  void run() {
    try {
      poll();
    } catch (const std::exception&) {
      // The connection ended under a write: the window has gone.
    }
  }
  void poll() {
    std::string since;
    while (!stop_) {
      conn_.send("GET /api/state?ui=1" + since + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nX-Token: " + token_ + "\r\n\r\n");
      rawhttp::Reply r = conn_.read(30s);
      if (stop_ || r.status != 200) return;
      auto s = json::parse(r.body);
      if (!s) return;
      since = "&since=" + std::to_string((*s)["state_rev"].get<int64_t>());
      ++answers_;
    }
  }

  rawhttp::Connection conn_;
  int port_;
  std::string token_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace live_test
