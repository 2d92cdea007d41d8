// The local server under floods: connections held open, requests that never finish, and parts of
// a request that are not body and never end. The process's descriptors and memory must stay
// bounded and the window's polls must still get through. Client and server share this process,
// so its descriptor count and resident memory are the server's plus what the test holds itself.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "local_server.h"
#include "support/proc_self.h"
#include "support/raw_http.h"
#include "support/subprocess.h"

using namespace agent;
using namespace std::chrono_literals;
using procself::openDescriptors;
using procself::residentKiB;

namespace {

#ifdef KPA_SANITIZED
// The sanitizers hold freed memory back (the address sanitizer's quarantine alone keeps 256 MB),
// so there resident memory tells nothing about what the server keeps.
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// Sets this process's descriptor limit for one test, and puts it back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = soft;
    ok_ = soft <= saved_.rlim_max && setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Connections that send a row of pipelined requests and never read a byte of the replies. Their
// small receive buffers make the server's writes stall after a reply or two.
class NonReaders {
 public:
  explicit NonReaders(int port) : port_(port) {}
  bool add(const std::string& requests) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    s.open(asio::ip::tcp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (!ec) asio::write(s, asio::buffer(requests), ec);
    if (ec) return false;
    socks_.push_back(std::move(s));
    return true;
  }

 private:
  int port_;
  boost::asio::io_context io_;
  std::vector<boost::asio::ip::tcp::socket> socks_;
};

// The process's open sockets: the server's and the test's clients'.
size_t openSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

std::string pipelined(const LocalServer& s, const std::string& target, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "GET " + target + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n";
  return out;
}

}  // namespace

// Clients that ask for file after file and never read the replies: each holds a reply that
// cannot go out. At the cap they make room for the window as idle connections do, and each is
// closed once its reply has made no progress for 10 seconds.
TEST(ServerLimits, RepliesThatNobodyReadsMakeRoomAndAreCutAfterTenSeconds) {
  constexpr size_t kCap = 200, kClients = 300;
  LocalServer s(ServerOptions{.maxConnections = kCap});
  NonReaders crowd(s.port());
  const size_t sockets = openSockets();
  const long resident = residentKiB();
  const std::string requests = pipelined(s, "/static/qrcode.js", 128);
  for (size_t i = 0; i < kClients; ++i) ASSERT_TRUE(crowd.add(requests)) << "could not open connection " << i;
  ASSERT_TRUE(waitFor([&] { return s.server.connections() == kCap; }, 10s)) << s.server.connections();
  const auto stuck = std::chrono::steady_clock::now();
  // Time for the replies to fill every buffer on their way and stall.
  std::this_thread::sleep_for(2s);
  // The replies under way share the file they send rather than hold a copy each.
  if (kMemoryTells) {
    EXPECT_LT(residentKiB() - resident, 6 * 1024)
        << "KiB grown with " << kCap << " replies of " << embeddedFile("qrcode.js")->size() << " bytes stuck";
  }

  // The window gets in, on a kept-alive connection and on a new one.
  {
    rawhttp::Connection window(s.port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(window.roundTrip(s.start("GET /api/state?ui=1") + "\r\n").status, 200) << i;
  }
  EXPECT_EQ(rawhttp::get(s.port(), "/api/state?ui=1", s.host(), {{"X-Token", kTestToken}}).status, 200);

  // Not cut before their time: all but those that made room for the window are still open.
  std::this_thread::sleep_until(stuck + 8s);
  EXPECT_GE(s.server.connections(), kCap - 2);
  // Then closed, each 10 seconds after its reply last moved.
  EXPECT_TRUE(waitFor([&] { return s.server.connections() == 0; }, 5s)) << s.server.connections() << " open";
  EXPECT_LE(std::chrono::steady_clock::now() - stuck, 12s);
  // The sockets left open are the clients' own.
  EXPECT_LE(openSockets(), sockets + kClients);
}

// A flood of connections that never read their replies, from another process, while this one is
// at a low descriptor limit. The server keeps a reserve of descriptors for the rest of the agent,
// and the window's poll gets in. When the rest of the process takes the reserve too, the
// connection that has made no progress for longest gives its descriptor to the next one at once,
// so the window's poll is not left behind every connection queued before it.
TEST(ServerLimits, TheWindowGetsInAtTheDescriptorLimit) {
  namespace asio = boost::asio;
  constexpr int kFirst = 400, kMore = 300;
  LocalServer s;
  // The flood opens its connections in one go, then more on a signal; it is ended by its id.
  const char* flood = R"(
import signal, socket, sys, time
port, first, more = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ask = ("GET /static/qrcode.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode() * 128
go = []
signal.signal(signal.SIGUSR1, lambda *_: go.append(1))
held = []
def crowd(n):
    for _ in range(n):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", port))
        c.sendall(ask)
        held.append(c)
crowd(first)
print("ready", flush=True)
end = time.time() + 60
while not go and time.time() < end:
    time.sleep(0.01)
crowd(more)
print("more", flush=True)
time.sleep(60)
)";
  // The test's own window, its event loop made now: at the limit it could make none.
  asio::io_context io;
  asio::ip::tcp::socket window(io);
  window.open(asio::ip::tcp::v4());
  const size_t descriptors = openDescriptors() + 200;
  // The flood keeps the limit it starts with; this process's is lowered at once.
  Subprocess crowd({"python3", "-c", flood, std::to_string(s.port()), std::to_string(kFirst), std::to_string(kMore)},
                   {.outPipe = true});
  ASSERT_TRUE(crowd.started());
  DescriptorLimit limit(descriptors);
  if (!limit.ok()) GTEST_SKIP() << "the descriptor limit cannot be set";
  ASSERT_EQ(crowd.readLine(30s), "ready");
  const size_t cap = s.server.connectionCap();
  EXPECT_EQ(cap, descriptors - ServerOptions{}.descriptorReserve);
  // More were offered than the cap: it is reached, and never passed but by those on their way out.
  ASSERT_TRUE(waitFor([&] { return s.server.connections() >= cap; }, 10s)) << s.server.connections() << " of " << cap;

  // The reserve is there for the rest of the agent, and the window's poll gets in.
  std::vector<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> files;
  auto takeDescriptor = [&] {
    std::FILE* f = std::fopen("/dev/null", "r");
    if (f) files.emplace_back(f, &std::fclose);
    return f != nullptr;
  };
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(takeDescriptor()) << "descriptor " << i << " of the reserve";
  files.clear();
  EXPECT_EQ(rawhttp::get(s.port(), "/api/state?ui=1", s.host(), {{"X-Token", kTestToken}}).status, 200);

  // Now the process takes every descriptor left, and more connections come before the window's.
  while (takeDescriptor()) {
  }
  crowd.signal(SIGUSR1);
  ASSERT_EQ(crowd.readLine(30s), "more");
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::string_body> reply;
  const std::string ask = s.start("GET /api/state?ui=1") + "Connection: close\r\n\r\n";
  window.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())},
                       [&](boost::system::error_code ec) {
                         if (ec) return;
                         asio::async_write(window, asio::buffer(ask), [&](boost::system::error_code ec, size_t) {
                           if (!ec) boost::beast::http::async_read(window, buf, reply, [&](auto, size_t) {});
                         });
                       });
  io.run_for(5s);
  files.clear();
  EXPECT_TRUE(reply.is_done()) << "the window's poll was not answered within 5 s";
  if (reply.is_done()) {
    EXPECT_EQ(reply.get().result_int(), 200u);
  }
}

TEST(ServerLimits, WindowPollsGetThroughAtTheConnectionCap) {
  constexpr size_t kCap = 1000, kIdle = 1300;
  LocalServer s;
  // Enough descriptors for the test's connections and the server's cap, not for the server to
  // keep every connection the test opens.
  DescriptorLimit limit(openDescriptors() + kIdle + kCap + 150);
  if (!limit.ok()) GTEST_SKIP() << "the hard descriptor limit is too low for this test";

  // A request in progress: its header has passed, its body is still to come.
  rawhttp::Connection busy(s.port());
  busy.send(s.start("POST /api/test-echo") + "Content-Length: 7\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(busy.read(5s).status, 100);

  rawhttp::Crowd idle(s.port());
  for (size_t i = 0; i < kIdle; ++i) ASSERT_TRUE(idle.add()) << "could not open connection " << i;

  rawhttp::Connection window(s.port());
  window.send(s.start("GET /api/state?ui=1") + "\r\n");
  auto poll = window.read(5s);
  EXPECT_EQ(poll.status, 200);
  EXPECT_NE(poll.body.find("\"version\""), std::string::npos);
  // Room was made from the connections that had waited longest.
  EXPECT_TRUE(idle.closedByPeer(0, 5s));
  EXPECT_FALSE(idle.closedByPeer(kIdle - 1, 200ms));
  // The request in progress was not cut.
  busy.send("{\"a\":1}");
  EXPECT_EQ(busy.read(5s).body, "{\"a\":1}\n");
}

TEST(ServerLimits, HalfSentRequestsWithAForeignHostLeaveNothingBehind) {
  LocalServer s;
  const std::string half =
      "POST /api/save HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"slots\":";
  // 200 at a time, each answered and closed on its header while its body never comes.
  auto wave = [&]() -> testing::AssertionResult {
    rawhttp::Crowd crowd(s.port());
    for (int i = 0; i < 200; ++i)
      if (!crowd.add(half)) return testing::AssertionFailure() << "could not open connection " << i;
    for (const auto& r : crowd.replies(5s))
      if (r.status != 403)
        return testing::AssertionFailure() << "a half-sent request got "
                                           << (r.timedOut ? "no answer"
                                               : r.closed ? "a close"
                                                          : "the wrong status");
    return testing::AssertionSuccess();
  };
  // The first wave lets the allocator and the server's own structures grow once.
  ASSERT_TRUE(wave());
  size_t descriptors = openDescriptors();
  long resident = residentKiB();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(wave()) << "wave " << i;
  // The server closes each connection just after its answer; give the last few a moment.
  for (int i = 0; i < 50 && openDescriptors() > descriptors; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(openDescriptors(), descriptors);
  if (kMemoryTells) {
    EXPECT_LT(residentKiB() - resident, 32 * 1024) << "KiB grown over 20,000 refused requests";
  }
}

TEST(ServerLimits, EndlessPartsThatAreNotBodyAreCutOff) {
  LocalServer s;
  const std::string chunked = s.start("POST /api/test-echo") + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start;
    char filler;
  } cases[] = {
      {"chunk-size line", chunked + "1", '0'},
      {"chunk extension", chunked + "5;ext=", 'x'},
      {"trailer", chunked + "2\r\n{}\r\n0\r\nX-Pad: ", 'x'},
      {"header", "GET /static/app.css HTTP/1.1\r\nX-Pad: ", 'x'},
  };
  constexpr size_t kPiece = 1 << 20, kEnough = 64 << 20;
  for (const auto& c : cases) {
    const std::string piece(kPiece, c.filler);
    long before = residentKiB();
    rawhttp::Connection conn(s.port());
    conn.send(c.start);
    // Kernel buffers take a few MiB after the server stopped reading; then the writes fail.
    size_t sent = 0;
    boost::system::error_code ec;
    while (!ec && sent < kEnough) sent += boost::asio::write(conn.socket(), boost::asio::buffer(piece), ec);
    EXPECT_TRUE(ec) << c.name << ": the server took all " << sent << " bytes";
    if (kMemoryTells) {
      EXPECT_LT(residentKiB() - before, 32 * 1024) << c.name << ": KiB grown";
    }
  }
}
