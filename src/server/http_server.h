#pragma once

// The loopback HTTP server: asynchronous connections on a couple of threads, so hundreds of idle
// connections cost no thread each.
//
// A request is judged on its header before any of its body is read: the server's own checks
// (RequestReader) and then the service's header check, so a refused request never holds its
// connection waiting for a body. A request's header must arrive within 10 seconds (counted from
// when the connection was accepted, or from the end of the previous reply on a kept-alive
// connection), and its body within 10 seconds after the header; handlers and replies are not
// timed. Everything that is not body (the header block, each chunk line, the trailer) must fit
// in the header limit. Bodies are read up to a limit and the rest is never read; such a
// connection is closed after its reply. At most 1,000 connections are open: a new one closes
// the connection that has waited longest for its next request, never one whose request is in
// progress.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/task_pool.h"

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
// Sees a request's header before any byte of its body is read and before "100 Continue" is
// sent: nothing lets the request go on, a reply refuses it and the connection closes after it.
using HeaderCheck = std::function<std::optional<HttpResponse>(const HttpHeader&)>;

// What the server runs for each request: the header check (may be empty), then the handler of
// the whole request.
struct Service {
  HeaderCheck header;
  AsyncHandler handler;
};

// The requests that may wait on the portal or the system at one time, and how many more may queue
// for a thread: the window sends a handful at most.
inline constexpr size_t kWaitingThreads = 4;
inline constexpr size_t kWaitingQueue = 16;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds bodyTimeout{10000};
  size_t headerLimit = 64 * 1024;
  size_t bodyLimit = 1 << 20;
  size_t maxConnections = 1000;
  int threads = 2;
};

// The framing and form rules of a request header, beyond what the parser itself refuses: no
// folded line in the raw block (which the parser would quietly accept), one Host, a
// Transfer-Encoding of exactly "chunked" and only in HTTP/1.1 (any other coding leaves the body's
// end unknown), and a target in origin form (the agent is not a proxy: a host inside the target
// would go unchecked). False: the request gets 400 and the connection is closed.
bool requestHeadAcceptable(std::string_view block, const HttpHeader& header);

// Gives the reply the request's version and connection handling; a reply to HEAD keeps the length
// a GET would get and loses its body.
void finishReply(HttpResponse& res, const HttpHeader& req, bool keepAlive);

// A body kept as text up to one byte past its limit; there the parser stops, so the rest is never
// read while a reader of the text can still tell that the body went on.
struct CappedBody {
  struct value_type {
    std::string text;
    size_t limit = 0;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      size_t used = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        size_t n = std::min(body_.limit + 1 - body_.text.size(), b.size());
        body_.text.append(static_cast<const char*>(b.data()), n);
        used += n;
        if (body_.text.size() > body_.limit) {
          ec = http::error::body_limit;
          break;
        }
      }
      return used;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The requests of one connection, from its bytes: the header block, requestHeadAcceptable, the
// body (cut one byte past the body limit) and the refusal of trailers, whose fields would
// otherwise be read as header fields. Everything that is not body passes through a buffer of the
// header limit, so no chunk line or trailer grows it. Used by the server's connections and by
// the request fuzzer alike.
class RequestReader {
 public:
  enum class Step {
    More,     // needs more bytes (or the end) before it can go on
    Header,   // a header passed the checks: header() holds it; call next() again for the body
    Request,  // a whole request: take() it
    Refused,  // a bad request: answer 400 and close
    Closed,   // the peer ended: close without a reply
  };

  RequestReader(size_t headerLimit, size_t bodyLimit);

  // Room for bytes from the peer; empty when the buffer is full.
  boost::asio::mutable_buffer prepare();
  void commit(size_t n);
  // The peer sent its last byte.
  void end();
  Step next();

  // After Header, until take().
  const HttpHeader& header() const;
  // The header asks for "100 Continue" and the body has not all arrived yet.
  bool wantsContinue() const;
  // After Request; the reader then waits for the next request.
  std::shared_ptr<HttpRequest> take();
  // After take(): false when the body went past the limit, so the rest of the connection is unread.
  bool reusable() const { return !cut_; }
  // Bytes read from the peer and not yet consumed.
  size_t buffered() const { return buf_.size(); }

 private:
  enum class Phase { Header, Body };
  Step readHeader();
  Step readBody();

  boost::beast::flat_buffer buf_;
  size_t headerLimit_;
  size_t bodyLimit_;
  bool ended_ = false;
  bool cut_ = false;
  Phase phase_ = Phase::Header;
  size_t headerFields_ = 0;
  std::optional<http::request_parser<CappedBody>> parser_;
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
  void serve(Service service, ServerOptions opts = {});
  void serve(AsyncHandler handler, ServerOptions opts = {});
  void stop();

  // The connections open now, counted as the cap counts them.
  size_t connections() const;

  // The threads of the requests that must wait; stopped and joined when serve() returns.
  TaskPool& tasks() { return tasks_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  TaskPool tasks_{kWaitingThreads, kWaitingQueue};
};

}  // namespace agent
