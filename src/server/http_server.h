#pragma once

// The loopback HTTP server: asynchronous connections on a couple of threads, so hundreds of idle
// connections cost no thread each. A request's header must arrive within 10 seconds (counted from
// when the connection was accepted, or from the end of the previous reply on a kept-alive
// connection); nothing else is timed. Bodies are read up to a limit and the rest is never read;
// such a connection is closed after its reply.

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using HttpHeader = http::request_header<>;

// Beast's own string view, as the standard one.
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Sends the reply; may be called from any thread, exactly once.
using Reply = std::function<void(HttpResponse)>;
// Answers a request, at once or later through the reply.
using AsyncHandler = std::function<void(std::shared_ptr<const HttpRequest>, Reply)>;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10000};
  size_t bodyLimit = 1 << 20;
  int threads = 2;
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
  void serve(AsyncHandler handler, ServerOptions opts = {});
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent
