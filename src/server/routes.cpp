#include <chrono>
#include <thread>

#include "config/lock_file.h"
#include "platform/system.h"
#include "server/server.h"
#include "worker/app.h"

namespace agent {

namespace {

void pageHandler(const App& app, const HttpRequest& req, HttpResponse& res) {
  const std::string* page = embeddedFile("index.html");
  if (parseTarget(sv(req.target())).path != "/" || !page) {
    textError(res, http::status::not_found, "404 page not found");
    return;
  }
  std::string body = *page;
  const std::string placeholder = "__TOKEN__";
  for (size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at + app.token.size()))
    body.replace(at, placeholder.size(), app.token);
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(body);
}

void staticHandler(const HttpRequest& req, HttpResponse& res) {
  std::string name = parseTarget(sv(req.target())).path.substr(std::string_view("/static/").size());
  const std::string* file = name.empty() ? nullptr : embeddedFile(name);
  // The page is served only at "/" with the token written in, never here with its placeholder.
  if (!file || name == "index.html") {
    textError(res, http::status::not_found, "404 page not found");
    return;
  }
  serveFile(res, name, *file);
}

void quitHandler(App& app, HttpResponse& res) {
  jsonOk(res);
  // The pause lets the reply reach the window before the process goes. The process's own shutdown
  // (start-up sets it) settles the orders in hand first.
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (app.quit) app.quit();
    removeLock();
    platExit(0);
  }).detach();
}

}  // namespace

void routes(App& app, Router& router) {
  router.handle("/static/", staticHandler);
  router.handle("/", [&app](const HttpRequest& req, HttpResponse& res) { pageHandler(app, req, res); });
  router.handle("/api/quit", [&app](const HttpRequest&, HttpResponse& res) { quitHandler(app, res); });
  stateRoute(app, router);
  registerEndpoints(app, router);
}

}  // namespace agent
