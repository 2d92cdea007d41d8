#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

HttpResponse plainError(http::status status, const char* text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::connection, "close");
  res.keep_alive(false);
  res.body() = text;
  res.prepare_payload();
  return res;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, std::shared_ptr<const AsyncHandler> h, const ServerOptions& o)
      : stream_(std::move(sock)), handler_(std::move(h)), opts_(o) {}

  void start() { readHeader(); }

 private:
  void readHeader() {
    body_.emplace();
    body_->header_limit(64 * 1024);
    body_->body_limit(std::numeric_limits<std::uint64_t>::max());  // read below in pieces, up to our own limit
    stream_.expires_after(opts_.headerTimeout);
    // The header block is gathered first so it can be checked for folded lines, which the parser
    // below would quietly accept.
    // Bytes of a pipelined request may already wait in the parser's buffer.
    head_.assign(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    asio::async_read_until(stream_, asio::dynamic_buffer(head_, kHeaderLimit), "\r\n\r\n",
                           [self = shared_from_this()](beast::error_code ec, size_t n) { self->onHeaderBytes(ec, n); });
  }

  void onHeaderBytes(beast::error_code ec, size_t n) {
    if (ec) return close();
    std::string_view head(head_.data(), n);
    if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos)
      return send(plainError(http::status::bad_request, "400 Bad Request"), true);
    buf_.commit(asio::buffer_copy(buf_.prepare(head_.size()), asio::buffer(head_)));
    head_.clear();
    http::async_read_header(stream_, buf_, *body_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec) {
      // A malformed header gets a plain refusal; a closed or timed-out connection just ends.
      if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        return send(plainError(http::status::bad_request, "400 Bad Request"), true);
      return close();
    }
    const auto& h = body_->get();
    if (h.count(http::field::host) > 1) return send(plainError(http::status::bad_request, "400 Bad Request"), true);
    bodyText_.clear();
    overLimit_ = false;
    if (body_->is_done()) return onRequest();
    readBody();
  }

  void readBody() {
    chunk_.resize(64 * 1024);
    body_->get().body().data = chunk_.data();
    body_->get().body().size = chunk_.size();
    http::async_read_some(stream_, buf_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onBody(ec);
    });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return close();
    size_t got = chunk_.size() - body_->get().body().size;
    bodyText_.append(chunk_.data(), got);
    if (bodyText_.size() > opts_.bodyLimit) {
      // Keep one byte past the limit so readers can tell the body went on; the rest stays unread.
      bodyText_.resize(opts_.bodyLimit + 1);
      overLimit_ = true;
      return onRequest();
    }
    if (body_->is_done()) return onRequest();
    readBody();
  }

  void onRequest() {
    auto& src = body_->get();
    auto req = std::make_shared<HttpRequest>();
    req->base() = src.base();
    req->body() = std::move(bodyText_);
    bool keepAlive = src.keep_alive() && !overLimit_;
    unsigned version = src.version();
    bool head = src.method() == http::verb::head;
    body_.reset();
    auto exec = stream_.get_executor();
    // The reply holds the session until it has been sent; one that is never sent lets it go.
    (*handler_)(req, [self = shared_from_this(), exec, keepAlive, version, head](HttpResponse res) {
      res.version(version);
      res.keep_alive(keepAlive && res.keep_alive());
      // A reply to HEAD gives the length a GET would get, and no body: bytes after its header
      // would be read as the start of the next reply on a kept-alive connection.
      if (!head || !res.has_content_length()) res.prepare_payload();
      if (head) res.body().clear();
      asio::post(exec, [self, r = std::make_shared<HttpResponse>(std::move(res))]() mutable {
        self->send(std::move(*r), !r->keep_alive());
      });
    });
  }

  void send(HttpResponse res, bool closeAfter) {
    auto r = std::make_shared<HttpResponse>(std::move(res));
    http::async_write(stream_, *r, [self = shared_from_this(), r, closeAfter](beast::error_code ec, size_t) {
      if (ec || closeAfter || r->need_eof()) return self->close();
      self->readHeader();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  static constexpr size_t kHeaderLimit = 64 * 1024;
  std::string head_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> body_;
  std::vector<char> chunk_;
  std::string bodyText_;
  bool overLimit_ = false;
  std::shared_ptr<const AsyncHandler> handler_;
  const ServerOptions& opts_;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<const AsyncHandler> handler;
  ServerOptions opts;

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Running out of descriptors or a client that gave up passes; try again shortly.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
          auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
          t->async_wait([this, t](beast::error_code) { accept(); });
          return;
        }
        io.stop();
        return;
      }
      beast::error_code nd;
      sock.set_option(tcp::no_delay(true), nd);
      std::make_shared<Session>(std::move(sock), handler, opts)->start();
      accept();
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

void HttpServer::serve(AsyncHandler handler, ServerOptions opts) {
  impl_->handler = std::make_shared<const AsyncHandler>(std::move(handler));
  impl_->opts = opts;
  impl_->accept();
  std::vector<std::thread> extra;
  for (int i = 1; i < opts.threads; ++i) extra.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : extra) t.join();
}

void HttpServer::stop() { impl_->io.stop(); }

}  // namespace agent
