// The simulator's faults for downloads: the portal away for a while, a file cut midway, and byte
// ranges on its files.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "base/json_record.h"
#include "portal_sim.h"
#include "support/raw_http.h"

using namespace agent;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The whole answer to one request, up to the end of the connection; nothing when no connection
// could be made.
std::optional<std::string> talk(int port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(rawhttp::detail::loopback(port), ec);
  if (ec) return std::nullopt;
  asio::write(sock, asio::buffer(request), ec);
  std::string all;
  char buf[65536];
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  return all;
}

std::string getFile(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class SimFaults : public ::testing::Test {
 protected:
  void SetUp() override { port = *sim.start(0); }
  sim::PortalSim sim;
  int port = 0;
};

}  // namespace

TEST_F(SimFaults, AFileCutAfterSomeBytes) {
  auto whole = bodyOf(*talk(port, getFile("/files/x.pdf?size=5000")));
  ASSERT_EQ(whole.size(), 5000u);
  sim.addFault({.Script = "files", .CutAfter = 1234});
  auto cut = *talk(port, getFile("/files/x.pdf?size=5000"));
  EXPECT_NE(cut.find("Content-Length: 5000\r\n"), std::string::npos) << "the header promises the whole file";
  EXPECT_EQ(bodyOf(cut), whole.substr(0, 1234));
}

TEST_F(SimFaults, ByteRangesWhenSwitchedOn) {
  auto whole = bodyOf(*talk(port, getFile("/files/x.pdf?size=3000")));
  ASSERT_EQ(whole.size(), 3000u);
  auto off = *talk(port, getFile("/files/x.pdf?size=3000", "Range: bytes=1000-\r\n"));
  EXPECT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off.substr(0, 80);
  EXPECT_EQ(bodyOf(off), whole) << "off by default: the whole file";

  sim.setRanges(true);
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=1000-", 206, "bytes 1000-2999/3000", whole.substr(1000)},
      {"bytes=10-19", 206, "bytes 10-19/3000", whole.substr(10, 10)},
      {"bytes=2990-5000", 206, "bytes 2990-2999/3000", whole.substr(2990)},
      {"bytes=3000-", 416, "bytes */3000", ""},
      {"bytes=0-1,5-6", 200, "", whole},
      {"pages=1-", 200, "", whole},
  };
  for (const auto& c : cases) {
    auto r = rawhttp::get(port, "/files/x.pdf?size=3000", "127.0.0.1", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
    EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  // A range of a cut reply is cut in its turn, so a download can resume twice.
  sim.addFault({.Script = "files", .CutAfter = 100});
  EXPECT_EQ(bodyOf(*talk(port, getFile("/files/x.pdf?size=3000", "Range: bytes=1000-\r\n"))), whole.substr(1000, 100));
}

TEST_F(SimFaults, AnOutageClosesThePortalForAWhile) {
  // A kept-alive connection that is open when the portal goes away is closed too.
  asio::io_context io;
  asio::ip::tcp::socket kept(io);
  kept.connect(rawhttp::detail::loopback(port));
  ASSERT_TRUE(talk(port, getFile("/files/x.pdf?size=100")));

  auto began = std::chrono::steady_clock::now();
  // Over the admin API: its answer comes before it goes away with the rest.
  auto r =
      rawhttp::get(port, "/sim/outage", "127.0.0.1", {{"Content-Type", "application/json"}}, "POST", R"({"ms":1500})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(rawhttp::detail::closedWithin(io, kept, 1000ms)) << "an open connection stays open";
  EXPECT_FALSE(talk(port, getFile("/files/x.pdf?size=100"))) << "the port still takes connections";
  EXPECT_FALSE(talk(port, getFile("/sim/state"))) << "the admin API goes away too";

  std::optional<std::string> back;
  while (!back && std::chrono::steady_clock::now() - began < 10s) {
    std::this_thread::sleep_for(50ms);
    back = talk(port, getFile("/files/x.pdf?size=100"));
  }
  ASSERT_TRUE(back);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1400ms);
  EXPECT_TRUE(bodyOf(*back).starts_with("%PDF"));

  // In-process too, and a second outage while one lasts takes its place.
  sim.outage(5s);
  sim.outage(300ms);
  EXPECT_FALSE(talk(port, getFile("/files/x.pdf?size=100")));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(talk(port, getFile("/files/x.pdf?size=100")));
  for (const auto& j : {R"({"ms":-1})", R"({"ms":"1000"})", "{}"}) {
    auto bad = rawhttp::get(port, "/sim/outage", "127.0.0.1", {}, "POST", j);
    EXPECT_EQ(bad.status, 400) << j;
  }
}
