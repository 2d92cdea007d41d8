// The shared HTTP client against the portal simulator. The same tests run with Beast on Linux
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
      {301, "/api/target", "GET", ""},
      {302, "target", "GET", ""},  // relative to /api/
      {303, "/api/target?x=1", "GET", ""},
      {307, "/api/target", "POST", "k=v"},
      {308, "./target", "POST", "k=v"},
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

TEST_F(HttpClientTest, KeepsTheConnectionAlive) {
  for (int i = 0; i < 4; ++i) {
    auto reply = httpClient().request(get(url("/files/a.pdf")));
    ASSERT_TRUE(reply) << reply.error().text;
  }
  Json r = sim().requests("files");
  ASSERT_EQ(r.size(), 4u);
  for (const auto& x : r) EXPECT_EQ(x["connection"], r[0]["connection"]);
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
  HttpClient client(ClientOptions{.timeLimit = 1500ms});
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

TEST_F(DownloadTest, AFileThatCannotBeMadeIsAnError) {
  auto path = dir / "missing-folder" / "job_4.pdf";
  auto status = httpClient().download(get(url("/files/x.pdf")), path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text.rfind("open ", 0), 0u) << status.error().text;
  EXPECT_NE(status.error().text.find("job_4.pdf"), std::string::npos) << status.error().text;
}
