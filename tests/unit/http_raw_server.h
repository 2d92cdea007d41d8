#pragma once

// Test servers that answer the HTTP client with exact bytes, on 127.0.0.1, for Linux and for
// Windows (Winsock, under Wine): each connection is handed to a function of the test on a thread
// of its own.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rawserver {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) { closesocket(s); }
inline int pollOne(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms);
}
constexpr int kNoSignal = 0;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
inline void closeSocket(Socket s) { ::close(s); }
inline int pollOne(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

inline void startSockets() {
#ifdef _WIN32
  static bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
#endif
}

// Listens on 127.0.0.1 and hands each connection to `serve` with its number (0, 1, ...). Made
// with `listening` false, the port is taken but refuses connections until listen() is called, as
// a server that is away for a moment does.
class Listener {
 public:
  using Serve = std::function<void(Socket, int)>;

  explicit Listener(Serve serve, bool listening = true) : serve_(std::move(serve)) {
    startSockets();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (listening) listen();
  }
  ~Listener() {
#ifdef _WIN32
    closeSocket(fd_);  // ends a waiting accept on Windows
#else
    ::shutdown(fd_, SHUT_RDWR);
#endif
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> served;
    {
      std::lock_guard lock(mu_);
      served.swap(served_);
    }
    for (auto& t : served) t.join();
#ifndef _WIN32
    closeSocket(fd_);
#endif
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void listen() {
    if (::listen(fd_, 16) != 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        Socket c = ::accept(fd_, nullptr, nullptr);
        if (c == kNoSocket) return;
        int n = connections_++;
        std::lock_guard lock(mu_);
        served_.emplace_back([this, c, n] {
          serve_(c, n);
          closeSocket(c);
        });
      }
    });
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string url(std::string_view path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  Serve serve_;
  Socket fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

// Reads up to the end of a request head; "" when the client closed first.
inline std::string readHead(Socket fd) {
  std::string in;
  char ch;
  while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) in.push_back(ch);
  return in;
}

std::string headerOf(const std::string& head, std::string_view name);

// Reads a whole request, its body by its Content-Length; "" when the client closed first.
inline std::string readRequest(Socket fd) {
  std::string head = readHead(fd);
  std::string length = headerOf(head, "Content-Length");
  size_t want = length.empty() ? 0 : std::stoul(length);
  std::string body(want, '\0');
  for (size_t got = 0; got < want;) {
    int n = ::recv(fd, body.data() + got, static_cast<int>(want - got), 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return head + body;
}

inline void sendAll(Socket fd, std::string_view s) {
  while (!s.empty()) {
    int n = ::send(fd, s.data(), static_cast<int>(s.size()), kNoSignal);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends what the server has and then closes its side, so that the client reads all of it before
// it sees the end.
inline void sendAndClose(Socket fd, std::string_view s) {
  sendAll(fd, s);
#ifdef _WIN32
  ::shutdown(fd, SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
  char buf[256];
  while (pollOne(fd, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// True when the client closed the connection within the time given.
inline bool closedByClient(Socket fd, std::chrono::milliseconds within) {
  char buf[256];
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pollOne(fd, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// A header's value in a request head, by its name in any case; "" when it has none.
inline std::string headerOf(const std::string& head, std::string_view name) {
  auto lowered = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::string h = lowered(head), want = "\r\n" + lowered(name) + ":";
  size_t at = h.find(want);
  if (at == std::string::npos) return "";
  size_t from = at + want.size(), end = head.find("\r\n", from);
  std::string v = head.substr(from, end - from);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// A reply with a length.
inline std::string reply(std::string_view body, std::string_view status = "200 OK", std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace rawserver
