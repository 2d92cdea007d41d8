#include "server/server.h"

#include "worker/app.h"

namespace agent {

void textError(HttpResponse& res, http::status status, const std::string& message) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = message + "\n";
}

void Router::serve(const HttpRequest& req, HttpResponse& res) const {
  std::string path(req.target());
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (auto it = routes_.find(path); it != routes_.end() && !path.ends_with('/')) return it->second(req, res);
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (best) return (*best)(req, res);
  textError(res, http::status::not_found, "404 page not found");
}

void routes(App&, Router&) {}

Handler guard(App&, const Router& router) {
  return [&router](const HttpRequest& req, HttpResponse& res) { router.serve(req, res); };
}

}  // namespace agent
