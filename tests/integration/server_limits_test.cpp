// The local server under floods: connections held open, requests that never finish, and parts of
// a request that are not body and never end. The process's descriptors and memory must stay
// bounded and the window's polls must still get through. Client and server share this process,
// so its descriptor count and resident memory are the server's plus what the test holds itself.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "local_server.h"
#include "support/proc_self.h"
#include "support/raw_http.h"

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

}  // namespace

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
