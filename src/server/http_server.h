#pragma once

// The loopback HTTP server: asynchronous connections on a couple of threads, so hundreds of idle
// connections cost no thread each.
//
// A request is judged on its header before any of its body is read: the server's own checks
// (RequestReader) and then the service's header check, so a refused request never holds its
// connection waiting for a body. Everything that is not body (the header block, each chunk line,
// the trailer) must fit in the header limit. Bodies are read up to a limit and the rest is never
// read; such a connection is closed after its reply.
//
// Time limits, each closing the connection when it runs out: a request's header must arrive
// within 10 seconds (counted from when the connection was accepted, or from the end of the
// previous reply on a kept-alive connection), its body within 10 seconds after the header, and a
// reply may go 10 seconds without any of its bytes being taken by the client. Handlers are not
// timed.
//
// At most 1,000 connections are open, and fewer when the process's descriptor limit leaves less
// room (a reserve stays for the rest of the agent). At the cap a new connection closes those that
// have made no progress for longest: idle ones, replies that the client does not read, requests
// that did not prove to be the window's. A request of the window's own (HeaderVerdict::trusted) is
// never cut while it is read, answered or held, and the window's next request gets in whatever
// other programs hold.
//
// A request held for a while (a long poll). A handler may keep its Reply, return at once, and
// answer later from any thread. While a request is held:
//   - it takes no thread, neither of the server nor of the request pool;
//   - no time limit of the connection runs: the write limit starts with the reply, and the header
//     limit of the next request after it;
//   - a trusted request is never cut at the connection cap;
//   - the connection is watched: a client that goes away (or ends its side) has its connection
//     closed at once, and nothing the server kept for it stays; the Reply then does nothing.
// A Reply given after its client went away, or after the server stopped, is dropped; one that is
// destroyed without being given closes the connection. A kept Reply holds the event loop of its
// connection (not the connection) until it is given or dropped. A held request has no limit of
// the server's: the handler answers within its own (the state poll's 25 seconds).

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
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "server/task_pool.h"

namespace agent {

namespace http = boost::beast::http;
// A reply's body: a text of its own, or a text that lives as long as the program (a page file)
// shared with every reply that sends it, so that a thousand replies of one file that their
// clients do not read hold it once. The text of its own is the std::string, with all of its
// operations; share() sets the shared one, and assigning or clearing the body drops it again.
class ReplyText : public std::string {
 public:
  ReplyText() = default;
  ReplyText(const ReplyText&) = default;
  ReplyText(ReplyText&&) = default;
  ReplyText& operator=(const ReplyText&) = default;
  ReplyText& operator=(ReplyText&&) = default;
  template <class T>
  requires std::is_assignable_v<std::string&, T&&>
  ReplyText& operator=(T&& text) {
    shared_ = nullptr;
    std::string::operator=(std::forward<T>(text));
    return *this;
  }
  // `text` must outlive every reply that sends it.
  void share(const std::string& text) {
    std::string::clear();
    shared_ = &text;
  }
  void clear() noexcept {
    shared_ = nullptr;
    std::string::clear();
  }
  // What is sent: the shared text when there is one.
  std::string_view view() const noexcept { return shared_ ? std::string_view(*shared_) : own(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  operator std::string_view() const noexcept { return view(); }

 private:
  std::string_view own() const noexcept { return static_cast<const std::string&>(*this); }
  const std::string* shared_ = nullptr;
};

// The body type of a reply, for Beast to measure and send.
struct ReplyBody {
  using value_type = ReplyText;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      std::string_view text = body_.view();
      return {{const_buffers_type(text.data(), text.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<ReplyBody>;
using HttpHeader = http::request_header<>;

// Beast's own string view, as the standard one.
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Sends the reply; may be called from any thread, once (a second call does nothing). Copies share
// the one reply; when the last goes without having been called, the connection is closed.
using Reply = std::function<void(HttpResponse)>;
// Answers a request, at once or later through the reply.
using AsyncHandler = std::function<void(std::shared_ptr<const HttpRequest>, Reply)>;

// What the service makes of a request header.
struct HeaderVerdict {
  // Set: the request is refused with this reply, and the connection closes after it.
  std::optional<HttpResponse> refusal;
  // The request proved that it is the window's own (it carried the access token): the connection
  // cap never cuts it while it is read, answered or held. Any other request may be cut when room
  // is needed, as an idle connection is.
  bool trusted = false;
};
// Sees a request's header before any byte of its body is read and before "100 Continue" is sent.
using HeaderCheck = std::function<HeaderVerdict(const HttpHeader&)>;

// What the server runs for each request: the header check, then the handler of the whole
// request. Without a header check every request goes on, and every one is trusted.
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
  // The longest a reply may go without the client taking any of its bytes.
  std::chrono::milliseconds writeTimeout{10000};
  size_t headerLimit = 64 * 1024;
  size_t bodyLimit = 1 << 20;
  size_t maxConnections = 1000;
  // What the system may hold of a connection's replies that its client has not read yet. Left to
  // itself it grows to megabytes per connection, so clients that never read could take the
  // machine's network memory.
  int sendBuffer = 128 * 1024;
  // Descriptors the connections leave to the rest of the process (the portal client, print jobs,
  // files, child programs) where the system limits them: the cap is lowered to stay below.
  size_t descriptorReserve = 64;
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
  // The cap in force now: the one of the options, or lower at the process's descriptor limit.
  size_t connectionCap() const;

  // The threads of the requests that must wait; stopped and joined when serve() returns.
  TaskPool& tasks() { return tasks_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  TaskPool tasks_{kWaitingThreads, kWaitingQueue};
};

}  // namespace agent
