#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/system.h"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

size_t fieldCount(const HttpHeader& h) { return static_cast<size_t>(std::distance(h.begin(), h.end())); }

HttpResponse badRequest() {
  HttpResponse res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = "400 Bad Request";
  res.prepare_payload();
  return res;
}

}  // namespace

bool requestHeadAcceptable(std::string_view block, const HttpHeader& h) {
  if (block.find("\r\n ") != std::string_view::npos || block.find("\r\n\t") != std::string_view::npos) return false;
  if (h.count(http::field::host) > 1) return false;
  if (size_t te = h.count(http::field::transfer_encoding)) {
    // Compared as a whole: the parser's own list reading is lenient ("chunked chunked").
    if (te > 1 || h.version() < 11 || lower(trim(sv(h[http::field::transfer_encoding]))) != "chunked") return false;
  }
  return sv(h.target()).starts_with('/');
}

void finishReply(HttpResponse& res, const HttpHeader& req, bool keepAlive) {
  bool head = req.method() == http::verb::head;
  res.version(req.version());
  res.keep_alive(keepAlive && res.keep_alive());
  // A reply to HEAD gives the length a GET would get, and no body: bytes after its header would be
  // read as the start of the next reply on a kept-alive connection.
  if (!head || !res.has_content_length()) res.prepare_payload();
  if (head) res.body().clear();
}

RequestReader::RequestReader(size_t headerLimit, size_t bodyLimit)
    : buf_(headerLimit), headerLimit_(headerLimit), bodyLimit_(bodyLimit) {}

asio::mutable_buffer RequestReader::prepare() {
  size_t room = buf_.max_size() - buf_.size();
  // A header starts small and doubles as it grows, so a waiting connection holds little; a body
  // takes all the room there is.
  size_t n = std::min(room, phase_ == Phase::Body ? room : std::max<size_t>(4096, buf_.size()));
  if (n == 0) return {};
  return buf_.prepare(n);
}

void RequestReader::commit(size_t n) { buf_.commit(n); }
void RequestReader::end() { ended_ = true; }

RequestReader::Step RequestReader::next() { return phase_ == Phase::Header ? readHeader() : readBody(); }

RequestReader::Step RequestReader::readHeader() {
  std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buf_.size() >= buf_.max_size()) return Step::Refused;
    return ended_ ? Step::Closed : Step::More;
  }
  // The whole block is at hand before the parser sees it, so it can be checked for folded lines.
  std::string_view block = data.substr(0, end + 4);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(headerLimit_));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // CappedBody keeps the limit
  parser_->get().body().limit = bodyLimit_;
  beast::error_code ec;
  size_t used = parser_->put(asio::buffer(block.data(), block.size()), ec);
  if (ec || !parser_->is_header_done() || !requestHeadAcceptable(block, parser_->get())) return Step::Refused;
  buf_.consume(used);
  headerFields_ = fieldCount(parser_->get());
  cut_ = false;
  phase_ = Phase::Body;
  return Step::Header;
}

RequestReader::Step RequestReader::readBody() {
  auto& p = *parser_;
  p.eager(true);
  while (!p.is_done()) {
    // Beast's parser asserts on fewer than five bytes once it has seen the last chunk. The end of
    // a chunked body ("0\r\n\r\n") always stays unread until it is whole, so waiting for five
    // never stalls a request that is complete.
    if (p.chunked() && buf_.size() < 5) return ended_ ? Step::Closed : Step::More;
    beast::error_code ec;
    size_t used = p.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::body_limit) {
      // One byte past the limit is in the body; the rest of the connection stays unread.
      cut_ = true;
      return Step::Request;
    }
    if (ec && ec != http::error::need_more) return Step::Refused;
    if (ec || used == 0) {
      // A chunk line or a trailer that does not fit in the buffer never ends here.
      if (buf_.size() >= buf_.max_size()) return Step::Refused;
      return ended_ ? Step::Closed : Step::More;
    }
  }
  // The parser adds trailer fields to the header's; the agent takes none.
  if (fieldCount(p.get()) != headerFields_) return Step::Refused;
  return Step::Request;
}

const HttpHeader& RequestReader::header() const { return parser_->get(); }

bool RequestReader::wantsContinue() const {
  const auto& h = parser_->get();
  return h.version() >= 11 && !parser_->is_done() && beast::iequals(h[http::field::expect], "100-continue");
}

std::shared_ptr<HttpRequest> RequestReader::take() {
  auto& m = parser_->get();
  auto req = std::make_shared<HttpRequest>();
  req->base() = std::move(m.base());
  req->body() = std::move(m.body().text);
  parser_.reset();
  phase_ = Phase::Header;
  if (buf_.size() == 0) buf_.shrink_to_fit();
  return req;
}

namespace {

class Session;

// The open connections, and those waiting for a request in the order they began to wait: at the
// cap, the one that has waited longest makes room for a new one.
struct Connections {
  explicit Connections(size_t c) : cap(c) {}
  std::mutex mu;
  size_t cap;
  size_t open = 0;
  std::list<Session*> waiting;

  // Room for one more connection; false when every open one has a request in progress.
  bool admit();
  // Closes the connection that has waited longest, if one waits.
  void closeOldestWaiting();

 private:
  bool takeOldestLocked(std::shared_ptr<Session>& victim);
  static void cut(std::shared_ptr<Session> victim);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // How long, and how much, a closing connection reads and throws away after its last reply.
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr size_t kLingerBytes = 2 << 20;

  Session(tcp::socket sock, std::shared_ptr<const Service> s, const ServerOptions& o, std::shared_ptr<Connections> c)
      : stream_(std::move(sock)),
        reader_(o.headerLimit, o.bodyLimit),
        service_(std::move(s)),
        opts_(o),
        conns_(std::move(c)) {}

  ~Session() {
    std::lock_guard lock(conns_->mu);
    if (waiting_) conns_->waiting.erase(at_);
    --conns_->open;
  }

  void start() { awaitRequest(); }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  auto executor() { return stream_.get_executor(); }

 private:
  friend struct Connections;
  using Step = RequestReader::Step;

  void awaitRequest() {
    // Idle time before a request counts as header time.
    stream_.expires_after(opts_.headerTimeout);
    if (!setWaiting(true)) return close();
    process();
  }

  void process() {
    for (;;) {
      switch (reader_.next()) {
        case Step::More: return readMore();
        case Step::Header:
          if (!onHeader()) return;
          continue;
        case Step::Request: return dispatch();
        case Step::Refused: return send(badRequest(), true);
        case Step::Closed: return close();
      }
    }
  }

  void readMore() {
    auto room = reader_.prepare();
    if (room.size() == 0) return send(badRequest(), true);
    stream_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec == asio::error::eof) {
        self->reader_.end();
      } else if (ec) {
        return self->close();
      }
      self->reader_.commit(n);
      self->process();
    });
  }

  // False when the session goes on elsewhere (a refusal, "100 Continue") or ends.
  bool onHeader() {
    if (!setWaiting(false)) {
      close();
      return false;
    }
    const HttpHeader& h = reader_.header();
    if (service_->header) {
      if (auto refusal = service_->header(h)) {
        finishReply(*refusal, h, false);
        send(std::move(*refusal), true);
        return false;
      }
    }
    stream_.expires_after(opts_.bodyTimeout);
    if (reader_.wantsContinue()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->process();
      });
      return false;
    }
    return true;
  }

  void dispatch() {
    stream_.expires_never();
    std::shared_ptr<const HttpRequest> req = reader_.take();
    bool keepAlive = req->keep_alive() && reader_.reusable();
    auto exec = stream_.get_executor();
    // The reply holds the session until it has been sent; one that is never sent lets it go.
    service_->handler(req, [self = shared_from_this(), exec, keepAlive, req](HttpResponse res) {
      finishReply(res, *req, keepAlive);
      // On the session's own strand (a reply given at once) this sends straight away; from another
      // thread (a request that waited) it goes to the strand.
      asio::dispatch(exec, [self, r = std::make_shared<HttpResponse>(std::move(res))]() mutable {
        self->send(std::move(*r), !r->keep_alive());
      });
    });
  }

  void send(HttpResponse res, bool closeAfter) {
    auto r = std::make_shared<HttpResponse>(std::move(res));
    http::async_write(stream_, *r, [self = shared_from_this(), r, closeAfter](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (closeAfter || r->need_eof()) return self->closeAfterReply();
      self->awaitRequest();
    });
  }

  // A connection that ends after its reply may still have request bytes on the way (a refused
  // body, the rest of an oversized one). Closed at once, the unread bytes would make the system
  // reset the connection, and the client would get the reset in place of the reply, or fail its
  // own write. So the sending side is shut, which the client reads as the end of the reply, and
  // what still comes is read and thrown away for a moment, up to a limit, before the close.
  void closeAfterReply() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // On the waiting list it can still be closed to make room at the connection cap.
    if (ec || !setWaiting(true)) return close();
    stream_.expires_after(kLingerTime);
    drain(std::make_shared<std::array<char, 16 * 1024>>(), 0);
  }

  void drain(std::shared_ptr<std::array<char, 16 * 1024>> buf, size_t taken) {
    if (taken >= kLingerBytes) return close();
    stream_.async_read_some(asio::buffer(*buf),
                            [self = shared_from_this(), buf, taken](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->drain(buf, taken + n);
                            });
  }

  // Joins or leaves the waiting list; false once the session was chosen to make room.
  bool setWaiting(bool on) {
    std::lock_guard lock(conns_->mu);
    if (cut_) return false;
    if (on && !waiting_) at_ = conns_->waiting.insert(conns_->waiting.end(), this);
    if (!on && waiting_) conns_->waiting.erase(at_);
    waiting_ = on;
    return true;
  }

  beast::tcp_stream stream_;
  RequestReader reader_;
  std::shared_ptr<const Service> service_;
  const ServerOptions& opts_;
  std::shared_ptr<Connections> conns_;
  // Guarded by the mutex of Connections.
  bool waiting_ = false;
  bool cut_ = false;
  std::list<Session*>::iterator at_;
};

bool Connections::takeOldestLocked(std::shared_ptr<Session>& victim) {
  if (waiting.empty()) return false;
  Session* s = waiting.front();
  waiting.pop_front();
  s->waiting_ = false;
  s->cut_ = true;
  // Empty when the session is already on its way out; its place frees all the same.
  victim = s->weak_from_this().lock();
  return true;
}

bool Connections::admit() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    if (open >= cap && !takeOldestLocked(victim)) return false;
    ++open;
  }
  cut(std::move(victim));
  return true;
}

void Connections::closeOldestWaiting() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    takeOldestLocked(victim);
  }
  cut(std::move(victim));
}

void Connections::cut(std::shared_ptr<Session> victim) {
  // Closed on its own strand; the last reference may go there too, outside the lock.
  if (victim) asio::post(victim->executor(), [victim] { victim->close(); });
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // One event loop for each thread of the server, each run by its thread alone: a connection
  // lives on one of them from start to end, so its work needs no strand and no thread has to wake
  // another to go on with it. The first also holds the listener.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  tcp::acceptor acceptor;
  size_t nextLoop = 0;
  std::shared_ptr<const Service> service;
  ServerOptions opts;
  std::shared_ptr<Connections> conns = std::make_shared<Connections>(ServerOptions{}.maxConnections);

  Impl() : ios(first()), acceptor(*ios.front()) {}
  static std::vector<std::unique_ptr<asio::io_context>> first() {
    std::vector<std::unique_ptr<asio::io_context>> v;
    v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  asio::io_context& listener() { return *ios.front(); }

  // The loops are added before serving and stopped from any thread.
  std::mutex loopsMu;
  bool stopped = false;

  void loops(int threads) {
    std::lock_guard lock(loopsMu);
    while (ios.size() < static_cast<size_t>(std::max(threads, 1))) ios.push_back(std::make_unique<asio::io_context>(1));
    for (auto& io : ios) {
      keepRunning.push_back(asio::make_work_guard(*io));
      if (stopped) io->stop();  // a stop that came before the serving
    }
  }
  void stopLoops() {
    std::lock_guard lock(loopsMu);
    stopped = true;
    for (auto& io : ios) io->stop();
  }

  void accept() {
    asio::io_context& home = *ios[nextLoop++ % ios.size()];
    acceptor.async_accept(home, [this, &home](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors: the connection that has waited longest gives up its own. That, or a
        // client that gave up, passes; try again shortly.
        if (ec == asio::error::no_descriptors) conns->closeOldestWaiting();
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
          auto t = std::make_shared<asio::steady_timer>(listener(), std::chrono::milliseconds(50));
          t->async_wait([this, t](beast::error_code) { accept(); });
          return;
        }
        stopLoops();
        return;
      }
      if (!conns->admit()) {
        // Every open connection has a request in progress: this one waits for none of them.
        beast::error_code ignored;
        sock.close(ignored);
        return accept();
      }
      // The next accept is waited for first: whatever happens to this connection, the server
      // goes on taking new ones.
      accept();
      beast::error_code nd;
      sock.set_option(tcp::no_delay(true), nd);
      // Started on its own loop's thread, which alone touches it from now on.
      asio::post(home, [s = std::make_shared<Session>(std::move(sock), service, opts, conns)] { s->start(); });
    });
  }
};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}
HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::listen(int port) {
  if (port < 0 || port > 65535) return fail("invalid port " + std::to_string(port));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
#ifndef _WIN32
  // On Windows this flag would let a second agent share the port; there the default is right.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  return {};
}

int HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::serve(Service service, ServerOptions opts) {
  impl_->service = std::make_shared<const Service>(std::move(service));
  impl_->opts = opts;
  {
    std::lock_guard lock(impl_->conns->mu);
    impl_->conns->cap = opts.maxConnections;
  }
  impl_->loops(opts.threads);
  impl_->accept();
  // The last guard of the server's threads: an error that escapes a handler costs that one
  // connection, and the thread goes back to serving the others at once.
  auto run = [](asio::io_context& io) {
    keepRunning("local server", [&io] { io.run(); }, std::chrono::milliseconds(0));
  };
  std::vector<asio::io_context*> loops;
  {
    std::lock_guard lock(impl_->loopsMu);
    for (auto& io : impl_->ios) loops.push_back(io.get());
  }
  std::vector<std::thread> extra;
  for (size_t i = 1; i < loops.size(); ++i) extra.emplace_back([&run, io = loops[i]] { run(*io); });
  run(*loops.front());
  for (auto& t : extra) t.join();
  // No request task outlives the server (nor the App its handlers use).
  tasks_.stop();
}

void HttpServer::serve(AsyncHandler handler, ServerOptions opts) { serve(Service{{}, std::move(handler)}, opts); }

void HttpServer::stop() { impl_->stopLoops(); }

size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->conns->mu);
  return impl_->conns->open;
}

}  // namespace agent
