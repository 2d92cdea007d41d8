#pragma once

// A deliberately plain HTTP client for tests: exact bytes out, one parsed reply back.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace rawhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection without a reply
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Connection {
 public:
  explicit Connection(int port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }
  Reply read() {
    Reply r;
    beast::error_code ec;
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    http::read(sock_, buf_, p, ec);
    if (ec) {
      r.closed = true;
      return r;
    }
    auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    for (const auto& f : m) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = m.body();
    return r;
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
  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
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
