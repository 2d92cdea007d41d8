// What only the Linux build can show: TLS with a private certificate authority, the https-to-http
// redirect rule, the proxy variables, and the simulator itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "api/portal.h"
#include "base/http_client.h"
#include "portal_sim.h"
#include "support/temp_dir.h"

using namespace agent;
using namespace agent::sim;
using namespace std::chrono_literals;
using json::Json;

namespace {

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

}  // namespace

// Runs two simulators side by side, one speaking TLS with a certificate from a private authority
// and one speaking plain HTTP, so a test can cross between the schemes.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = makeTestCerts(dir.path());
    ASSERT_TRUE(c) << c.error().text;
    certs = *c;
    // Port 0 lets the system pick a free port, so tests never compete for a fixed one; baseUrl()
    // and port() give the result.
    auto p = secure.start(0, TlsFiles{certs.certFile, certs.keyFile});
    ASSERT_TRUE(p) << p.error().text;
    auto q = plain.start(0);
    ASSERT_TRUE(q) << q.error().text;
  }
  // Members are destroyed in reverse order, so the directory with the certificate files outlives
  // both simulators.
  TempDir dir;
  TestCerts certs;
  PortalSim secure, plain;
};

TEST_F(TlsTest, VerifiesAgainstTheTrustedRootsOnly) {
  HttpClient trusting(ClientOptions{.caFile = certs.caFile});
  auto reply = trusting.request(get(secure.baseUrl() + "/files/a.pdf"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  // The system's roots do not know the test authority: no exceptions.
  HttpClient ordinary;
  reply = ordinary.request(get(secure.baseUrl() + "/files/a.pdf"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("certificate"), std::string::npos) << reply.error().text;
  // rfind with position 0 is a starts-with test: the error text must open with the host and port
  // that were tried.
  EXPECT_EQ(reply.error().text.rfind("127.0.0.1:", 0), 0u) << reply.error().text;

  // localhost is in the certificate too; another name for the machine is not.
  reply = trusting.request(get("https://localhost:" + std::to_string(secure.port()) + "/files/a.pdf"));
  EXPECT_TRUE(reply) << reply.error().text;
}

TEST_F(TlsTest, ARedirectNeverGoesFromHttpsToHttp) {
  HttpClient trusting(ClientOptions{.caFile = certs.caFile});
  secure.addFault({.Script = "hop", .Status = 302, .Location = plain.baseUrl() + "/api/target"});
  auto reply = trusting.request(get(secure.baseUrl() + "/hop"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("from https to http"), std::string::npos) << reply.error().text;
  // The refusal has to come before the hop is made: the plain simulator must not have seen a
  // single request.
  EXPECT_TRUE(plain.requests().empty());

  // Upwards is fine.
  plain.addFault({.Script = "up", .Status = 301, .Location = secure.baseUrl() + "/api/target"});
  secure.addFault({.Script = "target", .Body = "secure now"});
  reply = trusting.request(get(plain.baseUrl() + "/up"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "secure now");
}

TEST_F(TlsTest, PortalCallsWorkOverTls) {
  // activate() takes no client, so the private authority has to be set on the shared httpClient().
  httpClient().setOptions(ClientOptions{.caFile = certs.caFile});
  secure.addShop({.ShopCode = "T1", .Name = "Secure Shop"});
  auto act = activate(secure.baseUrl(), "T1", "m");
  // Restored before the assertion, because a failing ASSERT_TRUE returns at once and would leave
  // the private authority set for later tests in this process.
  httpClient().setOptions(ClientOptions{});
  ASSERT_TRUE(act) << act.error().text;
  EXPECT_EQ(act->ShopName, "Secure Shop");
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy.start(0));
    // The fault answers whatever script is asked for, and Times = 0 keeps it from running out
    // after one reply: the first test below needs it twice.
    proxy.addFault({.Script = "*", .Times = 0, .Body = "via proxy"});
  }
  // The environment belongs to the process, not to the fixture, so a variable left set would leak
  // into later tests. REQUEST_METHOD is not in this list; the test that sets it must unset it
  // itself.
  void TearDown() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "HTTPS_PROXY"}) unsetenv(v);
  }
  PortalSim proxy;
};

TEST_F(ProxyTest, UsesTheProxyTheEnvironmentNames) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    // Clears the name set in the round before, so that each spelling is shown to work alone.
    TearDown();
    setenv(var, ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    // The .invalid domain is reserved and never resolves, so an answer can only have come through
    // the proxy.
    auto reply = httpClient().request(get("http://portal.invalid/api/x.php"));
    ASSERT_TRUE(reply) << var << ": " << reply.error().text;
    EXPECT_EQ(reply->body, "via proxy");
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A proxy is sent the absolute URL as the request target, not just the path, and the simulator
  // records it as it came.
  EXPECT_EQ(seen[0].Path, "http://portal.invalid/api/x.php");
}

TEST_F(ProxyTest, NoProxyAndLoopbackGoDirect) {
  struct Case {
    const char* url;
    const char* noProxy;
    bool proxied;
  } cases[] = {
      {"http://portal.example/x", "", true},
      {"http://portal.example/x", "*", false},
      {"http://portal.example/x", "other.org, portal.example", false},
      {"http://shop.portal.example/x", "portal.example", false},
      {"http://shop.portal.example/x", ".portal.example", false},
      {"http://portal.example/x", ".portal.example", true},  // subdomains only
      {"http://shop.portal.example/x", "*.portal.example", false},
      {"http://notportal.example/x", "portal.example", true},
      {"http://portal.example:8080/x", "portal.example:9090", true},
      {"http://portal.example:8080/x", "portal.example:8080", false},
      {"http://10.1.2.3/x", "10.0.0.0/8", false},
      {"http://11.1.2.3/x", "10.0.0.0/8", true},
      {"http://[2001:db8::5]/x", "2001:db8::/32", false},
      {"http://192.168.0.9/x", "192.168.0.9", false},
      {"http://localhost/x", "", false},
      {"http://127.0.0.5/x", "", false},
      {"http://[::1]/x", "", false},
  };
  // proxyFor() only works out which proxy applies, so this host is never contacted.
  setenv("HTTP_PROXY", "proxy.example:3128", 1);
  for (const auto& c : cases) {
    setenv("no_proxy", c.noProxy, 1);
    auto p = proxyFor(parseUrl(c.url).value());
    EXPECT_EQ(p.has_value(), c.proxied) << c.url << " with NO_PROXY=" << c.noProxy;
    if (p) {
      EXPECT_EQ(*p, "http://proxy.example:3128");
    }
  }
  // HTTPS_PROXY is for https only; HTTP_PROXY is ignored under CGI, where a request header can set it.
  unsetenv("no_proxy");
  // Only HTTP_PROXY has been set by this test, and it must not be used for an https address.
  EXPECT_FALSE(proxyFor(parseUrl("https://portal.example/").value()));
  setenv("HTTPS_PROXY", "https://tls-proxy.example", 1);
  EXPECT_EQ(proxyFor(parseUrl("https://portal.example/").value()), "https://tls-proxy.example");
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_FALSE(proxyFor(parseUrl("http://portal.example/").value()));
  // Has to go before the last part: under the CGI rule HTTP_PROXY is ignored, and the request
  // below would go direct for the wrong reason.
  unsetenv("REQUEST_METHOD");

  // Now with a real request: the proxy is up and named, yet a loopback target must bypass it.
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  PortalSim direct;
  ASSERT_TRUE(direct.start(0));
  direct.addFault({.Script = "x", .Body = "direct"});
  auto reply = httpClient().request(get(direct.baseUrl() + "/x"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

class PortalSimTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so jobs, faults and recorded requests start out
  // empty.
  void SetUp() override { ASSERT_TRUE(sim.start(0)); }
  PortalSim sim;
};

TEST_F(PortalSimTest, ServesFilesOfTheAskedKindAndSize) {
  // Size 0 asks for no particular length, so only the file's start and end are checked. The other
  // two exceed 65535, the most a single JPEG segment length can state.
  for (size_t size : {0u, 70001u, 1234567u}) {
    std::string pdf = makePdf(3, size, "Order (A)");
    std::string png = makePng(size);
    std::string jpg = makeJpeg(size);
    if (size > 0) {
      EXPECT_EQ(pdf.size(), size);
      EXPECT_EQ(png.size(), size);
      EXPECT_EQ(jpg.size(), size);
    }
    EXPECT_EQ(pdf.rfind("%PDF-1.4", 0), 0u);
    EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
    EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
    EXPECT_TRUE(png.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
    EXPECT_EQ(jpg.rfind("\xFF\xD8\xFF\xE0", 0), 0u);
    EXPECT_TRUE(jpg.ends_with("\xFF\xD9"));
  }
  // Every offset of the cross-reference table points at its object.
  std::string pdf = makePdf(2, 9000, "x");
  // "startxref\n" is 10 characters long, so the number begins right after it; stoul stops at the
  // line end.
  size_t xref = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  ASSERT_EQ(pdf.substr(xref, 4), "xref");
  // Each table entry is exactly 20 bytes. The first is the free entry for object 0, so adding 20
  // lands on object 1.
  size_t line = pdf.find("0000000000 65535 f \n", xref) + 20;
  // The walk ends at the "t" of "trailer", which follows the last entry.
  for (int obj = 1; pdf.substr(line, 1) != "t"; ++obj, line += 20) {
    size_t off = std::stoul(pdf.substr(line, 10));
    // The 6 is the length of " 0 obj": for object 3, 7 characters are compared with "3 0 obj".
    EXPECT_EQ(pdf.substr(off, std::to_string(obj).size() + 6), std::to_string(obj) + " 0 obj") << obj;
  }
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos);

  sim.addShop({.ShopCode = "S"});
  auto job = sim.addJob({.FileKind = "PNG", .FileSize = 20000});
  EXPECT_EQ(job.FileKind, "png");
  auto reply = httpClient().request(get(sim.job(job.JobID)->FileURL));
  ASSERT_TRUE(reply) << reply.error().text;
  // The comparison works because makePng() gives the same bytes for the same size.
  EXPECT_EQ(reply->body, makePng(20000));
}

TEST_F(PortalSimTest, AGzippedBodyUnpacks) {
  // The stored-block gzip the simulator sends must be what the client's inflater accepts.
  std::string big(200000, 'q');
  // A stored deflate block holds at most 65535 bytes, so 200000 bytes need at least four blocks
  // and the client has to join them.
  sim.addFault({.Script = "g", .Body = big, .Gzip = true});
  auto reply = httpClient().request(get(sim.baseUrl() + "/g"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, big);
  EXPECT_NE(sim.requests("g")[0].Fault.find("\"gzip\":true"), std::string::npos);
}

TEST_F(PortalSimTest, PlaysThePortalsPartInApproval) {
  sim.addShop({.ShopCode = "S", .CounterApproval = true});
  auto job = sim.addJob({});
  Config cfg;
  sim.pair(cfg, "S");

  auto first = fetchPending(pairingOf(cfg), "m");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->NeedsApproval);
  // A JobID of 0 means that there is nothing to fetch; the call itself still succeeds.
  EXPECT_EQ(fetchPending(pairingOf(cfg), "m")->JobID, 0) << "a waiting job is not handed out again";
  EXPECT_EQ(shopInfo(pairingOf(cfg))->Awaiting.size(), 1u);

  // Approved on the website: handed out once more, now without approval.
  ASSERT_TRUE(sim.approveJob(job.JobID));
  auto again = fetchPending(pairingOf(cfg), "m");
  EXPECT_EQ(again->JobID, job.JobID);
  EXPECT_FALSE(again->NeedsApproval);
  // Counts the handing out for approval and the one after it, but not the empty fetch in between.
  EXPECT_EQ(sim.job(job.JobID)->Handed, 2);

  auto other = sim.addJob({});
  ASSERT_TRUE(fetchPending(pairingOf(cfg), "m"));
  ASSERT_TRUE(sim.cancelJob(other.JobID));
  // Cancelling takes the second job off the waiting list, and the approved first job must not be
  // on it either.
  EXPECT_TRUE(shopInfo(pairingOf(cfg))->Awaiting.empty());
}

TEST_F(PortalSimTest, LetsATestWaitForWhatTheAgentSent) {
  // The 0 is the sequence number to look beyond, so the request counts even if it arrives before
  // this thread starts waiting.
  auto waiting = std::async(std::launch::async, [&] { return sim.waitForRequest("mark_printed.php", 0, 5s); });
  (void)httpClient().request(get(sim.baseUrl() + "/api/mark_printed.php"));
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "GET");
  // Looking beyond the request just seen must not return it again, so this wait runs out after 50
  // ms.
  EXPECT_FALSE(sim.waitForRequest("mark_printed.php", r->Seq, 50ms));

  // The same over HTTP, as browser tests use it.
  auto polling = std::async(std::launch::async, [&] {
    return httpClient().request(
        get(sim.baseUrl() + "/sim/requests?script=shop_info.php&since=" + std::to_string(r->Seq) + "&wait_ms=5000"));
  });
  (void)httpClient().request(get(sim.baseUrl() + "/api/shop_info.php"));
  auto polled = polling.get();
  ASSERT_TRUE(polled);
  auto j = json::parse(polled->body);
  ASSERT_TRUE(j);
  // Just the shop_info.php call: the script filter leaves out both the earlier mark_printed.php
  // call and the poll itself.
  EXPECT_EQ((*j)["requests"].size(), 1u) << polled->body;
}

TEST_F(PortalSimTest, ChaosIsRepeatableBySeed) {
  // Setting the chaos again restarts its sequence from the seed. The requests go out one after
  // another, so fault number n belongs to request number n in both runs.
  auto run = [&](int64_t seed) {
    sim.clearRequests();
    sim.setChaos({.Rate = 0.5, .Seed = seed, .Kinds = {"status", "garbage", "junk", "invalid_credentials"}});
    for (int i = 0; i < 30; ++i) (void)httpClient().request(get(sim.baseUrl() + "/api/shop_info.php"));
    std::vector<std::string> faults;
    // A request that was spared adds an empty string, so the lists also compare where the faults
    // fell.
    for (const auto& r : sim.requests()) faults.push_back(r.Fault);
    return faults;
  };
  auto a = run(7), b = run(7);
  EXPECT_EQ(a, b);
  // With a rate of 0.5, about 15 of 30 requests should fail. The bounds accept 6 to 24, which
  // catches chaos that hardly ever or nearly always strikes.
  EXPECT_GT(std::count_if(a.begin(), a.end(), [](const std::string& f) { return !f.empty(); }), 5);
  EXPECT_LT(std::count_if(a.begin(), a.end(), [](const std::string& f) { return !f.empty(); }), 25);
}

TEST_F(PortalSimTest, SeedsADemoScene) {
  auto scene = json::parse(R"({"shops":[{"shop_code":"DEMO","name":"Demo"}],
      "jobs":[{"file_kind":"jpg"},{"needs_approval":true}],"kiosks":[{"kiosk_id":5,"secret":"s"}]})");
  ASSERT_TRUE(sim.seed(*scene));
  EXPECT_EQ(sim.jobs().size(), 2u);
  // The scene's jobs name no shop and end up with the one it defines.
  EXPECT_EQ(sim.jobs()[0].ShopCode, "DEMO");
  EXPECT_EQ(sim.kiosks()[0].KioskID, 5);
  // A field of the wrong type, here text for a number, makes seed() report failure.
  EXPECT_FALSE(sim.seed(*json::parse(R"({"jobs":[{"copies":"two"}]})")));
}
