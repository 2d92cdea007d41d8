// The Linux HTTP client against servers and proxies that answer with exact bytes: the reply forms
// servers really send (chunked, up to the close, interim replies, compressed bodies in every
// framing), broken and endless replies, downloads past the size limit, certificates, and https
// through a proxy tunnel, with and without the proxy's credentials.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "base/text.h"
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
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

ClientRequest request(const std::string& url, const char* method = "GET") {
  ClientRequest r;
  r.method = method;
  r.url = url;
  return r;
}

std::string address(const Listener& l) { return "http://127.0.0.1:" + std::to_string(l.port()) + "/x"; }

// A kB figure of /proc/self/status.
long long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::atoll(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// Starts a new peak of resident memory (VmHWM) at the present size.
bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
    std::string body;   // the body expected, when `error` is null
    const char* error;  // a part of the error expected
    const char* method = "GET";
    bool holdOpen = false;  // the server keeps the connection open after its reply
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

TEST(HttpWire, EndlessFramingFailsInBoundedMemory) {
  // Each reply starts well and then never ends the line it is in; the server sends as fast as the
  // client reads, for longer than the client's time limit.
  auto repeated = [](std::string_view piece) {
    std::string block;
    while (block.size() < 64 * 1024) block += piece;
    return block;
  };
  struct Case {
    const char* name;
    std::string head;
    std::string block;  // sent again and again
  } cases[] = {
      {"header line", "HTTP/1.1 200 OK\r\nX-Long: ", repeated("a")},
      {"chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", repeated("0")},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=", repeated("a")},
      {"trailer line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: ", repeated("a")},
      // Each line is short; only their sum is endless.
      {"header lines", "HTTP/1.1 200 OK\r\n", repeated("X-More: a few words of a header\r\n")},
      {"trailer lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
       repeated("X-Trailer: a few words of a trailer\r\n")},
  };
  for (const auto& c : cases) {
    std::atomic<long long> sent{0};
    Listener server([&](int fd) {
      readHead(fd);
      sendAll(fd, c.head);
      const std::string& block = c.block;
      auto until = std::chrono::steady_clock::now() + 6s;
      while (std::chrono::steady_clock::now() < until) {
        ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    });
    ASSERT_TRUE(resetPeakMemory());
    long long before = statusKb("VmRSS");
    auto r = HttpClient(ClientOptions{.timeLimit = 2000ms}).request(request(address(server)));
    long long rise = statusKb("VmHWM") - before;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text.rfind("127.0.0.1:", 0), 0u) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text.find('\n'), std::string::npos) << c.name;
    EXPECT_LT(rise, 32 * 1024) << c.name << ": " << sent / 1000000 << " MB sent, " << r.error().text;
  }
}

TEST(HttpWire, ADownloadStopsAtTheSizeLimitAndKeepsTheBytesAsSent) {
  TempDir dir;
  auto file = dir / "job_1.pdf";
  std::string chunk = "1000\r\n" + std::string(0x1000, 'p') + "\r\n";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) chunked += chunk;  // 32 KB without a length
  chunked += "0\r\n\r\n";
  std::string packed = gzipped(std::string(100000, 'z'));

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: the download succeeds with `stored` in the file
    std::string stored = "";
  } cases[] = {
      {"announced past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 20001\r\n\r\n" + std::string(20001, 'p'),
       "the file is larger than 20000 bytes"},
      {"growing past the limit", chunked, "the file is larger than 20000 bytes"},
      {"compressed, stored as sent", reply("Content-Encoding: gzip\r\n", packed), nullptr, packed},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::string asked;
    Listener server([&](int fd) {
      std::string head = readHead(fd);
      {
        std::lock_guard lock(mu);
        asked = head;
      }
      sendAll(fd, c.bytes);
    });
    HttpClient client(ClientOptions{.download = {.maxBytes = 20000}});
    auto status = client.download(request(address(server)), file);
    if (c.error) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().text, c.error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    } else {
      ASSERT_TRUE(status) << c.name << ": " << status.error().text;
      EXPECT_TRUE(readFile(file) == c.stored) << c.name;
      std::lock_guard lock(mu);
      EXPECT_EQ(lower(asked).find("accept-encoding"), std::string::npos) << asked;
    }
  }
}

TEST(HttpWire, RefusesACertificateThatNamesTheHostOnlyInItsCommonName) {
  TempDir dir;
  auto certs = sim::makeTestCerts(dir.path());
  ASSERT_TRUE(certs) << certs.error().text;
  sim::PortalSim old, current;
  ASSERT_TRUE(old.start(0, sim::TlsFiles{certs->cnOnlyCertFile, certs->keyFile}));
  ASSERT_TRUE(current.start(0, sim::TlsFiles{certs->certFile, certs->keyFile}));
  HttpClient client(ClientOptions{.caFile = certs->caFile});
  auto r = client.request(request("https://localhost:" + std::to_string(old.port()) + "/files/a.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("localhost:" + std::to_string(old.port()) + ": ", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find("certificate was not accepted"), std::string::npos) << r.error().text;
  EXPECT_TRUE(old.requests().empty());
  // The same name among the alternative names is fine.
  r = client.request(request("https://localhost:" + std::to_string(current.port()) + "/files/a.pdf"));
  EXPECT_TRUE(r) << r.error().text;
}

// A TLS server of the test's own on a raw connection: reads whole requests and writes exact bytes.
class TlsPeer {
 public:
  TlsPeer(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) {
    SSL_set_fd(ssl_, fd);
    ok_ = SSL_accept(ssl_) == 1;
  }
  ~TlsPeer() {
    if (ok_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  bool ok() const { return ok_; }
  // A request head and its body; "" when the client closed first.
  std::string readRequest() {
    std::string in;
    char ch;
    while (in.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &ch, 1) == 1) in.push_back(ch);
    if (in.find("\r\n\r\n") == std::string::npos) return "";
    auto at = lower(in).find("content-length:");
    size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 15));
    for (size_t got = 0; got < want && SSL_read(ssl_, &ch, 1) == 1; ++got) in.push_back(ch);
    return in;
  }
  void write(std::string_view s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }

 private:
  SSL* ssl_;
  bool ok_ = false;
};

TEST(HttpWire, AStrayReplyOverTlsIsNotTakenForTheAnswer) {
  TempDir dir;
  auto certs = sim::makeTestCerts(dir.path());
  ASSERT_TRUE(certs) << certs.error().text;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), certs->certFile.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), certs->keyFile.c_str(), SSL_FILETYPE_PEM), 1);
  auto answer = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  std::atomic<int> connections{0};
  std::atomic<bool> askedOnTheOldOne{false};
  Listener server([&](int fd) {
    TlsPeer peer(ctx.get(), fd);
    if (!peer.ok()) return;
    if (connections++ > 0) {
      while (!peer.readRequest().empty()) peer.write(answer("{\"job_id\":0}"));
      return;
    }
    peer.readRequest();
    peer.write(answer("{\"job_id\":0}"));
    // The stray answer, in a TLS record of its own a moment later.
    std::this_thread::sleep_for(300ms);
    peer.write(answer("{\"job_id\":99}"));
    if (peer.readRequest().empty()) return;
    askedOnTheOldOne = true;
    peer.write(answer("{\"job_id\":0}"));
  });
  HttpClient client(ClientOptions{.caFile = certs->caFile});
  ClientRequest poll{.method = "POST",
                     .url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/get_pending_job.php",
                     .body = "kiosk_id=1"};
  for (int i = 0; i < 3; ++i) {
    auto r = client.request(poll);
    ASSERT_TRUE(r) << i << ": " << r.error().text;
    EXPECT_EQ(r->body, "{\"job_id\":0}") << "request " << i;
    if (i == 0) std::this_thread::sleep_for(700ms);
  }
  EXPECT_FALSE(askedOnTheOldOne);
  // The connection that held the stray reply is given up; the new one is kept.
  EXPECT_EQ(connections.load(), 2);
}

struct ProxyRules {
  std::string refusal{};
  std::string credentials{};
};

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
  // resolves nowhere else), or refuses with `refusal` when that is set. With `credentials`
  // ("user:password") it answers 407 until a CONNECT brings them, as Basic authentication.
  std::unique_ptr<Listener> proxy(ProxyRules rules = {}) {
    return std::make_unique<Listener>([this, rules](int fd) {
      std::string wanted = "\r\nProxy-Authorization: Basic " + base64(rules.credentials) + "\r\n";
      for (;;) {
        std::string head = readHead(fd);
        if (head.empty()) return;
        {
          std::lock_guard lock(mu);
          asked.push_back(head.substr(0, head.find("\r\n")));
        }
        if (!rules.refusal.empty()) {
          sendAll(fd, rules.refusal);
          return;
        }
        if (rules.credentials.empty() || head.find(wanted) != std::string::npos) break;
        sendAll(fd,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"shop\"\r\n"
                "Content-Length: 0\r\n\r\n");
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
  auto refusing = proxy({.refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  useProxy(*refusing);
  HttpClient client(ClientOptions{.caFile = certs.caFile});
  auto r = client.request(request("https://portal.test:" + std::to_string(portal.port()) + "/api/x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("refused the connection (status 407)"), std::string::npos) << r.error().text;
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(HttpsProxyTest, TakesTheProxysCredentialsFromTheVariableAndShowsThemNowhere) {
  auto guarded = proxy({.credentials = "shop:p@ss w0rd"});
  std::string at = "@127.0.0.1:" + std::to_string(guarded->port());
  std::string url = "https://portal.test:" + std::to_string(portal.port()) + "/api/x";
  HttpClient client(ClientOptions{.timeLimit = 5000ms, .caFile = certs.caFile});

  struct Case {
    const char* name;
    std::string proxy;  // HTTPS_PROXY
    std::string url;
    const char* error;  // null: through the tunnel
  } cases[] = {
      {"none given", "http://127.0.0.1:" + std::to_string(guarded->port()), url,
       "the proxy 127.0.0.1:{P} refused the connection (status 407); it asks for a user name and password"},
      {"wrong ones", "http://shop:wr0ng%20s3cret" + at, url,
       "the proxy 127.0.0.1:{P} refused the connection (status 407); it did not accept the user name and password"},
      {"right ones, escaped as an address carries them", "http://shop:p%40ss%20w0rd" + at, url, nullptr},
      {"right ones, a failure past the proxy", "shop:p%40ss%20w0rd" + at,
       "https://elsewhere.test:" + std::to_string(portal.port()) + "/api/x", "certificate was not accepted"},
      {"a proxy that is not there", "http://shop:p%40ss%20w0rd@127.0.0.1:1", url, "the proxy 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
    auto r = client.request(request(c.url));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, "through the tunnel");
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    std::string want = c.error;
    if (auto p = want.find("{P}"); p != std::string::npos) want.replace(p, 3, std::to_string(guarded->port()));
    EXPECT_NE(r.error().text.find(want), std::string::npos) << c.name << ": " << r.error().text;
    for (const char* secret : {"w0rd", "p%40ss", "p@ss", "wr0ng", "s3cret", "shop"})
      EXPECT_EQ(r.error().text.find(secret), std::string::npos) << c.name << ": " << r.error().text;
  }
  EXPECT_EQ(portal.requests().size(), 1u);
}
