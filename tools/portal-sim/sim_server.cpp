// clang-format off
#include <utility>  // before Asio: its awaitable needs std::exchange
// clang-format on

#include "sim_server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "sim_admin.h"

namespace agent::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string head(const Plan& p, size_t length, bool keepAlive) {
  std::string h = "HTTP/1.1 " + std::to_string(p.status) + " " +
                  str(http::obsolete_reason(static_cast<http::status>(p.status))) + "\r\n";
  h += "Server: portal-sim\r\n";
  if (!p.contentType.empty()) h += "Content-Type: " + p.contentType + "\r\n";
  for (const auto& [n, v] : p.headers) h += n + ": " + v + "\r\n";
  if (p.cors) {
    h += "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n";
  }
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return h + "\r\n";
}

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(ms);
  beast::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<std::optional<Incoming>> readRequest(Stream& stream, beast::flat_buffer& buf) {
  beast::error_code ec;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  auto& req = parser.get();
  Incoming in;
  in.method = str(req.method_string());
  in.target = str(req.target());
  size_t q = in.target.find('?');
  in.path = in.target.substr(0, q);
  in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
  in.body = req.body();
  in.keepAlive = req.keep_alive();
  for (const auto& f : req) in.headers.emplace_back(str(f.name_string()), str(f.value()));
  co_return in;
}

// The reply as the plan has it travel; false when the connection is to end.
template <class Stream>
asio::awaitable<bool> sendReply(Stream& stream, const Plan& p, bool keepAlive) {
  beast::error_code ec;
  std::string h = head(p, p.body.size(), keepAlive);
  bool cut = p.drop == "mid_body" || p.cutAfter;
  std::string_view body = p.body;
  if (p.drop == "mid_body") body = body.substr(0, body.size() / 2);
  if (p.cutAfter) body = body.substr(0, static_cast<size_t>(std::clamp<int64_t>(*p.cutAfter, 0, body.size())));
  if (p.slowMs <= 0) {
    size_t first = p.stallMs > 0 ? body.size() / 2 : body.size();
    std::string all = h + std::string(body.substr(0, first));
    co_await asio::async_write(stream, asio::buffer(all), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && first < body.size()) {
      co_await pause(std::chrono::milliseconds(p.stallMs));
      co_await asio::async_write(stream, asio::buffer(body.data() + first, body.size() - first),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  } else {
    co_await asio::async_write(stream, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
    // The last byte goes out when slow_ms has passed, not before.
    size_t pieces = std::clamp<size_t>(body.size(), 1, 20);
    auto gap = std::chrono::milliseconds(p.slowMs / static_cast<int64_t>(pieces));
    size_t sent = 0;
    for (size_t i = 1; !ec && i <= pieces; ++i) {
      co_await pause(gap);
      size_t end = body.size() * i / pieces;
      std::string_view piece = body.substr(sent, end - sent);
      sent = end;
      if (!piece.empty())
        co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return !ec && !cut && keepAlive;
}

}  // namespace

struct SimServer::Io {
  Io(PortalSim::Impl& s, bool withTls) : sim(s), tls(withTls) {}

  PortalSim::Impl& sim;
  bool tls;
  // The io_context goes last, taking the sessions' coroutine frames with it.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<ssl::context> sslCtx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int64_t conn) {
    beast::flat_buffer buf;
    for (;;) {
      std::optional<Incoming> in = co_await readRequest(stream, buf);
      if (!in) co_return;
      auto until = std::chrono::steady_clock::now() + adminWait(*in);
      while (std::chrono::steady_clock::now() < until && !adminWaitOver(sim, *in))
        co_await pause(std::chrono::milliseconds(10));

      Plan p = sim.dispatch(*in, conn);
      if (p.delayMs > 0) co_await pause(std::chrono::milliseconds(p.delayMs));
      if (p.drop == "before_reply") co_return;
      bool more = co_await sendReply(stream, p, in->keepAlive);
      if (p.then) p.then();
      if (!more) co_return;
    }
  }

  // Every open session, by its connection number, with what closes its socket; on the io thread.
  std::map<int64_t, std::function<void()>> closers;
  std::unique_ptr<asio::steady_timer> outageEnd;

  struct Closer {
    Io& io;
    int64_t conn;
    Closer(Io& i, int64_t c, std::function<void()> close) : io(i), conn(c) { io.closers[c] = std::move(close); }
    ~Closer() { io.closers.erase(conn); }
  };

  bool listen(int port) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor->close(ec);
    return acceptor->is_open();
  }

  // On the io thread: the port closed, every connection with it, until the time is up.
  void beginOutage(std::chrono::milliseconds length) {
    beast::error_code ec;
    acceptor->close(ec);
    auto open = std::move(closers);
    for (auto& [conn, close] : open) close();
    if (!outageEnd) outageEnd = std::make_unique<asio::steady_timer>(*ioc);
    outageEnd->expires_after(length);
    outageEnd->async_wait([this](beast::error_code e) {
      if (e) return;  // a longer outage took its place
      reopen();
    });
  }

  void reopen() {
    int port;
    {
      std::lock_guard lock(sim.mu);
      port = sim.scene.port;
    }
    if (!listen(port)) {
      // Someone took the port meanwhile; try again shortly.
      outageEnd->expires_after(std::chrono::milliseconds(100));
      outageEnd->async_wait([this](beast::error_code e) {
        if (!e) reopen();
      });
      return;
    }
    asio::co_spawn(*ioc, acceptLoop(), [](std::exception_ptr) {});
  }

  struct OpenGuard {
    PortalSim::Impl& sim;
    explicit OpenGuard(PortalSim::Impl& s) : sim(s) {
      std::lock_guard lock(sim.mu);
      ++sim.st.OpenConnections;
    }
    ~OpenGuard() {
      std::lock_guard lock(sim.mu);
      --sim.st.OpenConnections;
    }
  };

  asio::awaitable<void> plainSession(tcp::socket sock, int64_t conn) {
    OpenGuard guard(sim);
    beast::tcp_stream stream(std::move(sock));
    Closer closer(*this, conn, [&stream] {
      beast::error_code ec;
      stream.socket().close(ec);
    });
    co_await serve(stream, conn);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> tlsSession(tcp::socket sock, int64_t conn) {
    OpenGuard guard(sim);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *sslCtx);
    Closer closer(*this, conn, [&stream] {
      beast::error_code ec;
      beast::get_lowest_layer(stream).socket().close(ec);
    });
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    co_await serve(stream, conn);
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor->is_open()) co_return;
        co_await pause(std::chrono::milliseconds(10));
        continue;
      }
      int64_t conn;
      {
        std::lock_guard lock(sim.mu);
        conn = ++sim.st.Connections;
      }
      auto done = [](std::exception_ptr) {};
      if (tls) asio::co_spawn(*ioc, tlsSession(std::move(sock), conn), done);
      else asio::co_spawn(*ioc, plainSession(std::move(sock), conn), done);
    }
  }
};

SimServer::SimServer(PortalSim::Impl& sim) : sim_(sim) {}
SimServer::~SimServer() { stop(); }

Result<int> SimServer::start(int port, const std::optional<TlsFiles>& tls) {
  if (io_) return fail("the simulator is running already");
  auto io = std::make_unique<Io>(sim_, tls.has_value());
  io->ioc = std::make_unique<asio::io_context>(1);
  if (tls) {
    io->sslCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    io->sslCtx->use_certificate_chain_file(tls->certFile.string(), ec);
    if (!ec) io->sslCtx->use_private_key_file(tls->keyFile.string(), ssl::context::pem, ec);
    if (ec) return fail("could not load the TLS certificate or key: " + ec.message());
  }
  io->acceptor = std::make_unique<tcp::acceptor>(*io->ioc);
  if (!io->listen(port)) return fail("could not listen on 127.0.0.1:" + std::to_string(port));
  int bound = io->acceptor->local_endpoint().port();
  {
    std::lock_guard lock(sim_.mu);
    sim_.scene.port = bound;
    sim_.scene.tls = io->tls;
  }
  io_ = std::move(io);
  asio::co_spawn(*io_->ioc, io_->acceptLoop(), [](std::exception_ptr) {});
  io_->thread = std::thread([ioc = io_->ioc.get()] { ioc->run(); });
  return bound;
}

void SimServer::outage(std::chrono::milliseconds length) {
  if (!io_) return;
  if (io_->ioc->get_executor().running_in_this_thread()) return io_->beginOutage(length);
  std::promise<void> begun;
  asio::post(*io_->ioc, [&] {
    io_->beginOutage(length);
    begun.set_value();
  });
  begun.get_future().wait();
}

void SimServer::stop() {
  if (!io_) return;
  io_->ioc->stop();
  if (io_->thread.joinable()) io_->thread.join();
  io_->acceptor.reset();
  io_->outageEnd.reset();
  // Destroying the io_context closes every connection and ends every session.
  io_->ioc.reset();
  io_->sslCtx.reset();
  io_.reset();
}

}  // namespace agent::sim
