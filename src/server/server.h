#pragma once

#include <map>
#include <string>

#include "server/http_server.h"

namespace agent {

struct App;

// Dispatches a request by its path: exact entries first, then the longest registered prefix
// ending in "/" (an entry "/" takes whatever no other entry takes).
class Router {
 public:
  void handle(const std::string& pattern, Handler h) { routes_[pattern] = std::move(h); }
  void serve(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::map<std::string, Handler> routes_;
};

// Registers every path of the local control server.
void routes(App& app, Router& router);
// Wraps the router in the access guard; the result serves every request.
Handler guard(App& app, const Router& router);

void textError(HttpResponse& res, http::status status, const std::string& message);

}  // namespace agent
