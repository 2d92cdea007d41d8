#pragma once

// A deliberately plain HTTP client for tests: exact bytes out, one parsed reply back.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rawhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;    // the server closed the connection without a reply
  bool timedOut = false;  // nothing came within the time allowed
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

namespace detail {

inline tcp::endpoint loopback(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// One reply being read: its parser and the outcome.
struct PendingReply {
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  bool done = false;
  PendingReply() { parser.body_limit(64 << 20); }
  void start(tcp::socket& sock, beast::flat_buffer& buf) {
    http::async_read(sock, buf, parser, [this](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
  }
  Reply result() {
    Reply r;
    if (!done || ec == asio::error::operation_aborted) {
      r.timedOut = true;
      return r;
    }
    if (ec) {
      r.closed = true;
      return r;
    }
    auto& m = parser.get();
    r.status = static_cast<int>(m.result_int());
    for (const auto& f : m) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = m.body();
    return r;
  }
};

// Runs what is pending on `io` for at most `limit`, then cancels what is still open on `socks`.
inline void runFor(asio::io_context& io, std::chrono::milliseconds limit, const std::vector<tcp::socket*>& socks) {
  io.restart();
  io.run_for(limit);
  beast::error_code ignored;
  for (auto* s : socks) s->cancel(ignored);
  io.restart();
  io.run();
}

// Waits up to `limit` for the server to close `sock`: true when it did.
inline bool closedWithin(asio::io_context& io, tcp::socket& sock, std::chrono::milliseconds limit) {
  char c;
  beast::error_code ec = asio::error::would_block;
  sock.async_read_some(asio::buffer(&c, 1), [&](beast::error_code e, size_t) { ec = e; });
  runFor(io, limit, {&sock});
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace detail

class Connection {
 public:
  explicit Connection(int port) : sock_(io_) { sock_.connect(detail::loopback(port)); }
  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }
  Reply read() {
    detail::PendingReply p;
    p.start(sock_, buf_);
    io_.restart();
    io_.run();
    return p.result();
  }
  // The next reply, or timedOut when none came within `limit` (the server may still be waiting).
  Reply read(std::chrono::milliseconds limit) {
    detail::PendingReply p;
    p.start(sock_, buf_);
    detail::runFor(io_, limit, {&sock_});
    return p.result();
  }
  Reply roundTrip(const std::string& bytes) {
    send(bytes);
    return read();
  }
  // True when the server has closed its side (reading gives end of file).
  bool closedByPeer() {
    char c;
    beast::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // The same, waiting at most `limit`.
  bool closedByPeer(std::chrono::milliseconds limit) { return detail::closedWithin(io_, sock_, limit); }
  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// Many plain connections on one io_context: a Connection each costs several descriptors of its
// own, which would swamp a count of the server's.
class Crowd {
 public:
  explicit Crowd(int port) : port_(port) {}
  // One more connection that sends `bytes` (maybe none); false when it could not be opened.
  bool add(const std::string& bytes = "") {
    auto m = std::make_unique<Member>(io_);
    beast::error_code ec;
    m->sock.connect(detail::loopback(port_), ec);
    if (!ec && !bytes.empty()) asio::write(m->sock, asio::buffer(bytes), ec);
    if (ec) return false;
    members_.push_back(std::move(m));
    return true;
  }
  size_t size() const { return members_.size(); }
  // Every connection's reply, all read at once within `limit`.
  std::vector<Reply> replies(std::chrono::milliseconds limit) {
    std::vector<std::unique_ptr<detail::PendingReply>> pending;
    std::vector<tcp::socket*> socks;
    for (auto& m : members_) {
      pending.push_back(std::make_unique<detail::PendingReply>());
      pending.back()->start(m->sock, m->buf);
      socks.push_back(&m->sock);
    }
    detail::runFor(io_, limit, socks);
    std::vector<Reply> out;
    for (auto& p : pending) out.push_back(p->result());
    return out;
  }
  bool closedByPeer(size_t i, std::chrono::milliseconds limit) {
    return detail::closedWithin(io_, members_[i]->sock, limit);
  }

 private:
  struct Member {
    explicit Member(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    beast::flat_buffer buf;
  };
  int port_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Member>> members_;
};

// One GET with the given host and headers, on a connection of its own.
inline Reply get(int port, const std::string& target, const std::string& host,
                 const std::map<std::string, std::string>& headers = {}, const std::string& method = "GET",
                 const std::string& body = "") {
  Connection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return c.roundTrip(req);
}

}  // namespace rawhttp
