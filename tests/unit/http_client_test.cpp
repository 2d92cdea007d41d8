// The shared HTTP client against the portal simulator. The same tests run with libcurl on Linux
// and with WinHTTP under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "sim_fixture.h"
#include "support/temp_dir.h"

using namespace agent;
using namespace std::chrono_literals;
using json::Json;

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  r.headers.emplace_back("User-Agent", "kpa-test");
  return r;
}

ClientRequest post(const std::string& url, const std::string& body) {
  ClientRequest r = get(url);
  r.method = "POST";
  r.body = body;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

using Clock = std::chrono::steady_clock;

}  // namespace

class HttpClientTest : public SimTest {};

TEST_F(HttpClientTest, SendsOnlyTheGivenHeadersAndTheBody) {
  sim().fault({{"script", "echo"}, {"body", "fine"}});
  auto reply = httpClient().request(post(url("/echo"), "a=1&b=two+words"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "fine");

  Json r = sim().requests("echo")[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["body"], "a=1&b=two+words");
  EXPECT_EQ(r["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r["headers"]["user-agent"], "kpa-test");
  EXPECT_EQ(r["headers"]["content-length"], "15");
  EXPECT_FALSE(r["headers"].contains("accept")) << r["headers"].dump();
  EXPECT_FALSE(r["headers"].contains("cookie"));
  EXPECT_FALSE(r["headers"].contains("expect"));
}

TEST_F(HttpClientTest, AGetCarriesNoBodyHeaders) {
  sim().fault({{"script", "plain"}, {"body", "x"}});
  auto reply = httpClient().request(get(url("/plain?q=1")));
  ASSERT_TRUE(reply) << reply.error().text;
  Json r = sim().requests("plain")[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["query"], "q=1");
  EXPECT_FALSE(r["headers"].contains("content-type")) << r["headers"].dump();
  EXPECT_FALSE(r["headers"].contains("accept")) << r["headers"].dump();
}

TEST_F(HttpClientTest, AnyStatusWithABodyIsAReply) {
  for (int status : {201, 404, 500, 503}) {
    sim().fault({{"script", "s"}, {"status", status}, {"body", "{\"error\":\"down\"}"}});
    auto reply = httpClient().request(get(url("/s")));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, "{\"error\":\"down\"}");
  }
}

TEST_F(HttpClientTest, RedirectsChangeMethodAsBrowsersDo) {
  struct Case {
    int status;
    const char* location;
    const char* wantMethod;
    const char* wantBody;
  } cases[] = {
      {301, "/api/target", "GET", ""},     {302, "target", "GET", ""},  // relative to /api/
      {303, "/api/target?x=1", "GET", ""}, {307, "/api/target", "POST", "k=v"}, {308, "./target", "POST", "k=v"},
  };
  for (const auto& c : cases) {
    sim().reset();
    sim().fault({{"script", "hop"}, {"status", c.status}, {"location", c.location}, {"body", "moved"}});
    sim().fault({{"script", "target"}, {"body", "arrived"}});
    ClientRequest req = post(url("/api/hop"), "k=v");
    req.sameHostOnly = true;
    auto reply = httpClient().request(req);
    ASSERT_TRUE(reply) << c.status << ": " << reply.error().text;
    EXPECT_EQ(reply->body, "arrived") << c.status;
    Json t = sim().requests("target");
    ASSERT_EQ(t.size(), 1u) << c.status;
    EXPECT_EQ(t[0]["method"], c.wantMethod) << c.status;
    EXPECT_EQ(t[0]["body"], c.wantBody) << c.status;
    EXPECT_EQ(t[0]["headers"].contains("content-type"), std::string(c.wantBody) != "") << c.status;
  }
}

TEST_F(HttpClientTest, ARequestMarkedSameHostNeverFollowsToAnotherServer) {
  // localhost is the same machine, but another name: a secret must not go there.
  std::string other = "http://localhost:" + url("").substr(url("").rfind(':') + 1) + "/api/target";
  for (int status : {302, 307}) {
    sim().reset();
    sim().fault({{"script", "hop"}, {"status", status}, {"location", other}});
    ClientRequest req = post(url("/api/hop"), "secret=s3cr3t");
    req.sameHostOnly = true;
    auto reply = httpClient().request(req);
    ASSERT_FALSE(reply) << status;
    EXPECT_NE(reply.error().text.find("another server"), std::string::npos) << reply.error().text;
    EXPECT_EQ(reply.error().text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(sim().requests("target").size(), 0u);
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  sim().fault({{"script", "loop"}, {"times", 10}, {"status", 302}, {"location", "/loop"}});
  sim().fault({{"script", "loop"}, {"body", "done"}});
  auto reply = httpClient().request(get(url("/loop")));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "done");

  sim().reset();
  sim().fault({{"script", "loop"}, {"times", 0}, {"status", 302}, {"location", "/loop"}});
  reply = httpClient().request(get(url("/loop")));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("stopped after 10 redirects"), std::string::npos) << reply.error().text;
  EXPECT_EQ(sim().requests("loop").size(), 11u);
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheWholeExchange) {
  HttpClient client(ClientOptions{.timeLimit = 1500ms});
  struct Case {
    const char* name;
    Json fault;
  } cases[] = {
      {"slow body", {{"script", "t"}, {"slow_ms", 3000}, {"body", std::string(2000, 'x')}}},
      {"late headers", {{"script", "t"}, {"delay_ms", 3000}, {"body", "x"}}},
  };
  for (const auto& c : cases) {
    sim().fault(c.fault);
    auto start = Clock::now();
    auto reply = client.request(get(url("/t")));
    auto took = Clock::now() - start;
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().text.find("timed out"), std::string::npos) << c.name << ": " << reply.error().text;
    EXPECT_NE(reply.error().text.find("127.0.0.1"), std::string::npos) << reply.error().text;
    EXPECT_LT(took, 2800ms) << c.name;
    EXPECT_GE(took, 1400ms) << c.name;
  }
  // A slow body that ends within the limit is fine.
  sim().fault({{"script", "t"}, {"slow_ms", 400}, {"body", "slow but on time"}});
  auto reply = client.request(get(url("/t")));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "slow but on time");
}

TEST_F(HttpClientTest, ALostConnectionIsAnError) {
  // Every attempt is dropped: the client tries once more on a fresh connection when a kept-alive
  // one dies before the reply, as it should for a connection the server closed while idle.
  for (const char* drop : {"before_reply", "mid_body"}) {
    sim().reset();
    sim().fault({{"script", "d"}, {"times", 0}, {"drop", drop}, {"body", std::string(5000, 'y')}});
    auto reply = httpClient().request(get(url("/d")));
    ASSERT_FALSE(reply) << drop;
    EXPECT_NE(reply.error().text.find("127.0.0.1"), std::string::npos) << reply.error().text;
  }
  // The client recovers: the next request on a fresh connection works.
  sim().reset();
  sim().fault({{"script", "d"}, {"body", "ok"}});
  auto reply = httpClient().request(get(url("/d")));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "ok");
}

TEST_F(HttpClientTest, NamesTheHostWhenNothingListens) {
  auto reply = httpClient().request(get("http://127.0.0.1:1/api/x"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text.rfind("127.0.0.1:1: ", 0), 0u) << reply.error().text;
}

TEST_F(HttpClientTest, KeepsTheConnectionAliveWhereItCanBeLookedAt) {
  for (int i = 0; i < 4; ++i) {
    auto reply = httpClient().request(get(url("/files/a.pdf")));
    ASSERT_TRUE(reply) << reply.error().text;
  }
  Json r = sim().requests("files");
  ASSERT_EQ(r.size(), 4u);
#ifdef _WIN32
  // WinHTTP gives no way to see a reply nobody asked for waiting on a kept-alive connection, so on
  // Windows every exchange has a connection of its own.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_NE(r[i]["connection"], r[i - 1]["connection"]);
#else
  for (const auto& x : r) EXPECT_EQ(x["connection"], r[0]["connection"]);
#endif
}

TEST_F(HttpClientTest, ManyThreadsShareTheClient) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        size_t size = 3000 + static_cast<size_t>(t * 100 + i);
        auto reply = httpClient().request(get(url("/files/c.pdf?size=" + std::to_string(size))));
        if (!reply || reply->body.size() != size) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpClientTest, DecompressesGzipReplies) {
  std::string text(3000, 'z');
  sim().fault({{"script", "g"}, {"gzip", true}, {"body", text}});
  auto reply = httpClient().request(get(url("/g")));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, text);
#ifndef _WIN32
  // WinHTTP asks for compression only where the system offers it.
  EXPECT_NE(sim().requests("g")[0]["headers"].value("accept-encoding", "").find("gzip"), std::string::npos);
#endif
}

TEST_F(HttpClientTest, AReplyTooLargeForMemoryFails) {
  HttpClient client(ClientOptions{.bodyLimit = 100000});
  auto reply = client.request(get(url("/files/big.pdf?size=300000")));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("larger than 100000 bytes"), std::string::npos) << reply.error().text;
}

TEST_F(HttpClientTest, ABadAddressSendsNothing) {
  for (const char* bad : {"127.0.0.1/x", "ftp://127.0.0.1/x.pdf", "http://user:pw@127.0.0.1/", "http:///x"}) {
    auto reply = httpClient().request(get(bad));
    EXPECT_FALSE(reply) << bad;
  }
  EXPECT_EQ(sim().requests().size(), 0u);
}

TEST(ProxyChoice, VariablesWinOverTheSystemAndLoopbackGoesDirect) {
  using K = ProxyChoice::Kind;
  struct Case {
    const char* url;
    ProxyEnv env;
    ProxyChoice want;
  } cases[] = {
      {"https://portal.example/api", {}, {K::system}},
      {"https://portal.example/api", {.https = "proxy.lan:3128"}, {K::named, "http://proxy.lan:3128"}},
      {"https://portal.example/api", {.http = "proxy.lan:3128"}, {K::system}},  // the other scheme's
      {"http://files.example/a.pdf", {.http = "http://u:p@proxy.lan:8080"}, {K::named, "http://u:p@proxy.lan:8080"}},
      {"https://portal.example/api", {.https = "proxy.lan:3128", .noProxy = "portal.example"}, {K::direct}},
      {"https://portal.example/api", {.noProxy = ".example"}, {K::direct}},  // also past the system's
      {"https://shop.example/api", {.noProxy = "portal.example"}, {K::system}},
      {"http://127.0.0.1:8080/api", {.http = "proxy.lan:3128"}, {K::direct}},
      {"https://localhost/api", {}, {K::direct}},
      {"http://[::1]/api", {}, {K::direct}},
  };
  for (const auto& c : cases) {
    auto got = chooseProxy(parseUrl(c.url).value(), c.env);
    EXPECT_EQ(got.kind, c.want.kind) << c.url << " with " << c.env.https << "|" << c.env.http << "|" << c.env.noProxy;
    EXPECT_EQ(got.proxy, c.want.proxy) << c.url;
  }
}

class DownloadTest : public SimTest {
 protected:
  TempDir dir;
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFile) {
  // Larger than the in-memory limit: the body goes to the file as it arrives.
  HttpClient client(ClientOptions{.bodyLimit = 1u << 20});
  std::string u = url("/files/7.pdf?size=5000000");
  auto status = client.download(get(u), dir / "job_7.pdf");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(std::filesystem::file_size(dir / "job_7.pdf"), 5000000u);
  EXPECT_EQ(readAll(dir / "job_7.pdf").substr(0, 5), "%PDF-");

  Json r = sim().requests("files")[0];
  EXPECT_EQ(r["headers"]["user-agent"], "kpa-test");
  EXPECT_FALSE(r["headers"].contains("accept")) << r["headers"].dump();
  // The file is stored as sent, so no compression is asked for.
  EXPECT_FALSE(r["headers"].contains("accept-encoding")) << r["headers"].dump();
}

TEST_F(DownloadTest, AnotherStatusLeavesTheFileAlone) {
  std::ofstream(dir / "job_1.pdf") << "earlier";
  auto status = httpClient().download(get(url("/files/x.docx")), dir / "job_1.pdf");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(readAll(dir / "job_1.pdf"), "earlier");

  status = httpClient().download(get(url("/files/x.docx")), dir / "job_2.pdf");
  ASSERT_TRUE(status);
  EXPECT_FALSE(std::filesystem::exists(dir / "job_2.pdf"));
}

TEST_F(DownloadTest, APartialFileIsDeleted) {
  HttpClient client(ClientOptions{.download = {.whole = 1500ms}});
  struct Case {
    const char* name;
    Json fault;
  } cases[] = {
      {"dropped", {{"script", "files"}, {"drop", "mid_body"}}},
      {"too slow", {{"script", "files"}, {"slow_ms", 3000}}},
  };
  for (const auto& c : cases) {
    sim().fault(c.fault);
    auto status = client.download(get(url("/files/x.pdf?size=200000")), dir / "job_3.pdf");
    EXPECT_FALSE(status) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "job_3.pdf")) << c.name;
  }
}

TEST_F(DownloadTest, TakesAsLongAsTheFileKeepsComing) {
  // A short stall limit and a whole-file limit far away; the portal calls' limit is shorter than
  // every download here and does not count for them. One try only: trying again has tests of its own.
  // The stall limit is 2 s: libcurl counts a stall from the start of the transfer, so the time to
  // the first piece of the body counts too, and a busy machine (sanitizers, other tests) can hold
  // a piece for most of a second.
  HttpClient client(
      ClientOptions{.timeLimit = 500ms, .download = {.stall = 2000ms, .whole = 60000ms, .retryFor = 0ms}});
#ifdef _WIN32
  constexpr auto kStallNoticed = 0ms;
#else
  // libcurl tells a stall by the speed of the last five seconds: a body that stops after bytes
  // came is given up on up to six seconds after the limit.
  constexpr auto kStallNoticed = 6000ms;
#endif
  struct Case {
    const char* name;
    Json fault;
    const char* error;                      // null: the whole file arrives
    std::chrono::milliseconds later = 0ms;  // how much later than the limit the stall may be noticed
  } cases[] = {
      {"slow but steady, three times the stall limit", {{"script", "files"}, {"slow_ms", 6000}}, nullptr},
      {"stalls halfway",
       {{"script", "files"}, {"stall_ms", 12000}},
       "timed out: nothing arrived for 2 s",
       kStallNoticed},
      {"no reply headers", {{"script", "files"}, {"delay_ms", 5000}}, "timed out: nothing arrived for 2 s"},
  };
  for (const auto& c : cases) {
    sim().fault(c.fault);
    auto start = Clock::now();
    auto status = client.download(get(url("/files/x.pdf?size=200000")), dir / "job_5.pdf");
    auto took = Clock::now() - start;
    if (!c.error) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().text;
      EXPECT_EQ(std::filesystem::file_size(dir / "job_5.pdf"), 200000u) << c.name;
      EXPECT_GE(took, 5900ms) << c.name;
      continue;
    }
    ASSERT_FALSE(status) << c.name;
    EXPECT_NE(status.error().text.find(c.error), std::string::npos) << c.name << ": " << status.error().text;
    EXPECT_EQ(status.error().text.rfind("127.0.0.1:", 0), 0u) << status.error().text;
    EXPECT_FALSE(std::filesystem::exists(dir / "job_5.pdf")) << c.name;
    // Checked about once a second while nothing moves.
    EXPECT_GE(took, 1950ms) << c.name;
    EXPECT_LT(took, 4500ms + c.later) << c.name;
  }
}

TEST_F(DownloadTest, AFileLargerThanTheLimitIsRefusedBeforeItIsWritten) {
  HttpClient client(ClientOptions{.download = {.maxBytes = 100000}});
  auto status = client.download(get(url("/files/x.pdf?size=100001")), dir / "job_6.pdf");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "the file is larger than 100000 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "job_6.pdf"));
  // At the limit is fine; and the system's limit reads in MB.
  status = client.download(get(url("/files/x.pdf?size=100000")), dir / "job_6.pdf");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(std::filesystem::file_size(dir / "job_6.pdf"), 100000u);
  EXPECT_EQ(ClientOptions{}.download.maxBytes, 512'000'000u);
}

TEST_F(DownloadTest, AFileThatCannotBeMadeIsAnError) {
  auto path = dir / "missing-folder" / "job_4.pdf";
  auto status = httpClient().download(get(url("/files/x.pdf")), path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text.rfind("open ", 0), 0u) << status.error().text;
  EXPECT_NE(status.error().text.find("job_4.pdf"), std::string::npos) << status.error().text;
}
