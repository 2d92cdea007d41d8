// The local server under floods: requests that never finish, and parts of a request that are not
// body and never end. The process's descriptors and memory must stay bounded. Client and server
// share this process, so its descriptor count and resident memory are the server's plus what the
// test holds itself.

#include <gtest/gtest.h>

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

}  // namespace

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
        return testing::AssertionFailure()
               << "a half-sent request got " << (r.timedOut ? "no answer" : r.closed ? "a close" : "the wrong status");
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
