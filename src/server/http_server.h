#pragma once

// The loopback HTTP server: one task per connection, 10 seconds to read a request's header
// (counted from when the connection was accepted, or from the end of the previous reply on a
// kept-alive connection), no other time limit. The handler runs on a thread of its own for every
// request, so a handler that waits on the portal never holds up other connections.

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace agent {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10000};
  size_t bodyLimit = 1 << 20;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Claims 127.0.0.1:port (0: any free port). Fails when the port cannot be had.
  Result<void> listen(int port);
  int port() const;

  // Serves connections until stop(); returns only then or when accepting fails for good.
  void serve(Handler handler, ServerOptions opts = {});
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
