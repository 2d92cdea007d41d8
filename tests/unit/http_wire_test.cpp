// The Linux HTTP client against servers and proxies that answer with exact bytes: the reply forms
// servers really send (chunked, up to the close, interim replies, compressed bodies in every
// framing), broken replies, and https through a proxy tunnel.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "portal_sim.h"
#include "support/temp_dir.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// Listens on 127.0.0.1 and hands each connection to `serve` on a thread of its own.
class Listener {
 public:
  template <class Serve>
  explicit Listener(Serve serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++connections_;
        std::lock_guard lock(mu_);
        served_.emplace_back([serve, c] {
          serve(c);
          ::close(c);
        });
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

// Reads up to the end of a request head.
std::string readHead(int fd) {
  std::string in;
  char ch;
  while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) in.push_back(ch);
  return in;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until the client closes its end (or two seconds pass).
void drain(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

std::string deflated(std::string_view text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string zlibFramed(std::string_view t) { return deflated(t, 15); }
std::string rawDeflate(std::string_view t) { return deflated(t, -15); }
std::string gzipped(std::string_view t) { return deflated(t, 15 + 16); }

std::string reply(std::string_view headers, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

ClientRequest request(const std::string& url, const char* method = "GET") {
  ClientRequest r;
  r.method = method;
  r.url = url;
  return r;
}

}  // namespace

TEST(HttpWire, ReadsRepliesAsServersSendThem) {
  std::string text = "The quick brown fox. ";
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i) + " of a long compressible text\n";
  std::string damaged = gzipped(text);
  damaged[0] = 'X';
  std::string cut = gzipped(big);
  cut.resize(cut.size() / 2);

  struct Case {
    const char* name;
    std::string bytes;
    std::string body;         // the body expected, when `error` is null
    const char* error;        // a part of the error expected
    const char* method = "GET";
    bool holdOpen = false;    // the server keeps the connection open after its reply
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world", nullptr},
      {"body up to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the close", "until the close", nullptr},
      {"interim reply first", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + reply("", "ok"), "ok", nullptr},
      {"deflate with zlib framing", reply("Content-Encoding: deflate\r\n", zlibFramed(text)), text, nullptr},
      {"deflate without framing", reply("Content-Encoding: deflate\r\n", rawDeflate(text)), text, nullptr},
      {"two gzip members", reply("Content-Encoding: gzip\r\n", gzipped("one ") + gzipped("two")), "one two", nullptr},
      {"a megabyte of gzip", reply("Content-Encoding: GZIP\r\n", gzipped(big)), big, nullptr},
      {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", nullptr, "HEAD", true},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "ended before the whole reply"},
      {"gzip cut short", reply("Content-Encoding: gzip\r\n", cut), "", "compressed body ended early"},
      {"gzip damaged", reply("Content-Encoding: gzip\r\n", damaged), "", "compressed body is damaged"},
      {"unknown encoding", reply("Content-Encoding: br\r\n", "xyz"), "", "cannot read (br)"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", "not valid HTTP"},
      {"closed without a word", "", "", "closed the connection without a reply"},
  };
  for (const auto& c : cases) {
    Listener server([&](int fd) {
      readHead(fd);
      sendAll(fd, c.bytes);
      if (c.holdOpen) drain(fd);
    });
    HttpClient client(ClientOptions{.timeLimit = 3000ms});
    auto r = client.request(request("http://127.0.0.1:" + std::to_string(server.port()) + "/x", c.method));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
      EXPECT_EQ(r.error().text.rfind("127.0.0.1:", 0), 0u) << c.name << ": " << r.error().text;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body.size(), c.body.size()) << c.name;
      EXPECT_TRUE(r->body == c.body) << c.name;
    }
  }
}

TEST(HttpWire, ARedirectWhoseBodyIsCutStillLeads) {
  Listener target([](int fd) {
    readHead(fd);
    sendAll(fd, reply("", "arrived"));
  });
  std::string hop = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.port()) +
                    "/y\r\nContent-Length: 100\r\n\r\nshort";
  Listener redirecting([&](int fd) {
    readHead(fd);
    sendAll(fd, hop);
  });
  auto r = HttpClient().request(request("http://127.0.0.1:" + std::to_string(redirecting.port()) + "/x"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "arrived");
}

TEST(HttpWire, RefusesHeadersThatWouldSplitTheRequest) {
  int heads = 0;
  Listener server([&](int fd) {
    readHead(fd);
    ++heads;
    sendAll(fd, reply("", "ok"));
  });
  std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Evil", "a\r\nInjected: yes"}, {"Bad Name", "v"}, {"X-Nul", std::string("a\0b", 3)}};
  for (const auto& header : bad) {
    ClientRequest r = request("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
    r.headers.push_back(header);
    auto got = HttpClient().request(r);
    ASSERT_FALSE(got) << header.first;
    EXPECT_NE(got.error().text.find("cannot carry"), std::string::npos) << got.error().text;
  }
  EXPECT_EQ(heads, 0);
}

class HttpsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sim::makeTestCerts(dir.path());
    ASSERT_TRUE(c) << c.error().text;
    certs = *c;
    ASSERT_TRUE(portal.start(0, sim::TlsFiles{certs.certFile, certs.keyFile}));
    portal.addFault({.Script = "x", .Times = 0, .Body = "through the tunnel"});
  }
  void TearDown() override { unsetenv("HTTPS_PROXY"); }

  // A proxy that opens a tunnel to the simulator whatever host it is asked for (portal.test
  // resolves nowhere else), or refuses with `refusal` when that is set.
  std::unique_ptr<Listener> proxy(std::string refusal = "") {
    return std::make_unique<Listener>([this, refusal](int fd) {
      std::string head = readHead(fd);
      {
        std::lock_guard lock(mu);
        asked.push_back(head.substr(0, head.find("\r\n")));
      }
      if (!refusal.empty()) {
        sendAll(fd, refusal);
        return;
      }
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(portal.port()));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        return;
      }
      sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open && ::poll(p, 2, 5000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0) open = false;
          else sendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      ::close(up);
    });
  }
  void useProxy(const Listener& l) { setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(l.port())).c_str(), 1); }

  TempDir dir;
  sim::TestCerts certs;
  sim::PortalSim portal;
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST_F(HttpsProxyTest, TunnelsThroughConnectAndVerifiesTheRealHost) {
  auto tunnel = proxy();
  useProxy(*tunnel);
  HttpClient client(ClientOptions{.caFile = certs.caFile});
  std::string url = "https://portal.test:" + std::to_string(portal.port()) + "/api/x";
  for (int i = 0; i < 3; ++i) {
    auto r = client.request(request(url));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "through the tunnel");
  }
  EXPECT_EQ(tunnel->connections(), 1) << "the tunnel is kept alive";
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "CONNECT portal.test:" + std::to_string(portal.port()) + " HTTP/1.1");

  // The name asked for is the one checked against the certificate, not the proxy's.
  auto wrong = client.request(request("https://elsewhere.test:" + std::to_string(portal.port()) + "/api/x"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("certificate was not accepted"), std::string::npos) << wrong.error().text;
  EXPECT_EQ(wrong.error().text.rfind("elsewhere.test:", 0), 0u) << wrong.error().text;
}

TEST_F(HttpsProxyTest, AProxyThatRefusesIsNamed) {
  auto refusing = proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  useProxy(*refusing);
  HttpClient client(ClientOptions{.caFile = certs.caFile});
  auto r = client.request(request("https://portal.test:" + std::to_string(portal.port()) + "/api/x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("refused the connection (status 407)"), std::string::npos) << r.error().text;
  EXPECT_TRUE(portal.requests().empty());
}
