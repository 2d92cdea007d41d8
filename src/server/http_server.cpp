#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <optional>
#include <thread>

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, const Handler& h, const ServerOptions& o)
      : stream_(std::move(sock)), handler_(h), opts_(o) {}

  void start() { readHeader(); }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->body_limit(opts_.bodyLimit);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(opts_.headerTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close();
    stream_.expires_never();
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return close();
    auto req = std::make_shared<HttpRequest>(parser_->release());
    // The handler may wait on the portal for up to half a minute; it gets a thread of its own.
    std::thread([self = shared_from_this(), req] {
      auto res = std::make_shared<HttpResponse>();
      res->version(req->version());
      res->keep_alive(req->keep_alive());
      try {
        self->handler_(*req, *res);
      } catch (...) {
        res->result(http::status::internal_server_error);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "internal error\n";
      }
      res->prepare_payload();
      asio::post(self->stream_.get_executor(), [self, res] { self->write(res); });
    }).detach();
  }

  void write(std::shared_ptr<HttpResponse> res) {
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) return self->close();
      self->readHeader();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Handler& handler_;
  const ServerOptions& opts_;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> failed{false};

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        // Running out of descriptors passes; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
          accept();
          return;
        }
        failed = true;
        io.stop();
        return;
      }
      std::make_shared<Session>(std::move(sock), handler, opts)->start();
      accept();
    });
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

Result<void> HttpServer::listen(int port) {
  if (port < 0 || port > 65535) return fail("invalid port " + std::to_string(port));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
#ifndef _WIN32
  // On Windows this flag would let a second agent take the same port; there the default is right.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  return {};
}

int HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::serve(Handler handler, ServerOptions opts) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->accept();
  impl_->io.run();
}

void HttpServer::stop() { impl_->io.stop(); }

}  // namespace agent
