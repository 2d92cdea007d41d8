#pragma once

// The real routes behind the real guard on a free loopback port, with a test endpoint that
// echoes what readJSON made of the body, and any routes of the test's own.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "server/server.h"
#include "worker/app.h"

namespace agent {

inline const std::string kTestToken = std::string(48, 'a');

class LocalServer {
 public:
  // `more` registers the test's own routes, before the server starts.
  explicit LocalServer(ServerOptions opts = {}, const std::function<void(Router&)>& more = {}) : app(cfg, Timing{}) {
    EXPECT_TRUE(server.listen(0));
    app.port = server.port();
    app.token = kTestToken;
    routes(app, router);
    router.runWaitingOn(server.tasks());
    router.handle("/api/test-echo", [](const HttpRequest& req, HttpResponse& res) {
      auto j = readFirstJSON(req.body());
      if (!j) return jsonError(res, j.error().text);
      jsonOut(res, *j);
    });
    if (more) more(router);
    thread = std::thread([this, opts] { server.serve(guard(app, router), opts); });
  }
  ~LocalServer() {
    server.stop();
    thread.join();
  }
  int port() const { return app.port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(app.port); }
  // The start of a request that passes the guard, up to its own header lines.
  std::string start(const std::string& line) const {
    return line + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Token: " + kTestToken + "\r\n";
  }

  Config cfg;
  App app;
  Router router;
  HttpServer server;
  std::thread thread;
};

}  // namespace agent
