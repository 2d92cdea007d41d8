// Every thread that talks to the portal at once, over TLS, for a few seconds: the sync loop with
// its intake and printing, two downloads of their own, and the window pairing, saving, deciding,
// switching counter approval and asking for a sync through the real local endpoints. Built with
// ThreadSanitizer (the linux-tsan preset) a data race anywhere on the way fails the run; in every
// build each reply must be the one its request asked for.

#include <atomic>
#include <cstdlib>
#include <random>

#include "integration/worker_fixture.h"
#include "server/server.h"
#include "support/raw_http.h"

using namespace worker_test;

namespace {

class PortalThreadsTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    std::filesystem::create_directories(dir / "certs");
    auto certs = sim::makeTestCerts(dir / "certs");
    ASSERT_TRUE(certs) << certs.error().text;
    ASSERT_TRUE(portal.start(0, sim::TlsFiles{certs->certFile, certs->keyFile}));
    portal.addShop({.ShopCode = "S1", .Name = "Corner Print"});
    portal.pair(cfg, "S1");
    cfg.normalize();
    httpClient().setOptions(ClientOptions{.timeLimit = 20s, .caFile = certs->caFile});
    setDataDir(dir / "data");
    std::filesystem::create_directories(dir / "data");
    setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  }
  void TearDown() override {
    server.stop();
    if (serverThread.joinable()) serverThread.join();
    WorkerTest::TearDown();
    httpClient().setOptions({});
  }

  void serve() {
    makeApp();
    ASSERT_TRUE(server.listen(0));
    app->port = server.port();
    app->token = std::string(48, 'd');
    app->exePath = dir / "KovraPrintAgent";
    routes(*app, router);
    router.runWaitingOn(server.tasks());
    serverThread = std::thread([this] { server.serve(guard(*app, router)); });
  }

  // One call of the window; the reply must be the endpoint's JSON answer.
  json::Json call(const std::string& path, const std::string& body = "", const std::string& method = "POST") {
    auto r = rawhttp::get(app->port, path, "127.0.0.1:" + std::to_string(app->port), {{"X-Token", app->token}}, method,
                          body);
    auto j = json::parse(r.body);
    if (r.status != 200 || !j || !j->is_object() || (path != "/api/state" && !j->contains("ok"))) {
      ADD_FAILURE() << path << " answered " << r.status << ": " << r.body;
      return {};
    }
    return *j;
  }

  sim::PortalSim portal;
  Router router;
  HttpServer server;
  std::thread serverThread;
};

}  // namespace

TEST_F(PortalThreadsTest, EveryCallerAtOnce) {
  const char* envMs = std::getenv("KPA_PORTAL_THREADS_MS");
  const auto runFor = std::chrono::milliseconds(envMs ? std::atoi(envMs) : 8000);
  cfg.slots()["bw"].Enabled = true;
  cfg.slots()["bw"].Printer = "Office Laser";
  serve();
  start();

  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  auto untilDone = [&](std::chrono::milliseconds pause, auto body) {
    callers.emplace_back([&done, pause, body]() mutable {
      for (int i = 0; !done; ++i) {
        body(i);
        std::this_thread::sleep_for(pause);
      }
    });
  };

  // The website: orders keep coming, some for the counter to approve.
  untilDone(150ms, [&](int i) {
    portal.addJob({.ShopCode = "S1", .FileSize = 60000 + i * 101, .NeedsApproval = i % 3 == 0});
  });
  // Two downloads besides the intake's, each of a size that tells its reply from any other.
  std::atomic<int> downloads{0};
  for (int d = 0; d < 2; ++d) {
    untilDone(0ms, [&, d](int i) {
      size_t size = 200000 + static_cast<size_t>(d * 50000 + i);
      auto file = dir / ("extra_" + std::to_string(d) + ".pdf");
      ClientRequest req{.url = portal.baseUrl() + "/files/x.pdf?size=" + std::to_string(size)};
      auto status = httpClient().download(req, file);
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_EQ(*status, 200);
      EXPECT_EQ(std::filesystem::file_size(file), size);
      ++downloads;
    });
  }
  // The window: pairing again, saving, deciding, counter approval, a sync.
  std::string activate = R"({"shop_id":"S1","server":")" + portal.baseUrl() + "\"}";
  untilDone(400ms, [&](int) { EXPECT_EQ(call("/api/activate", activate)["ok"], true); });
  untilDone(100ms, [&](int i) {
    std::string printer = i % 2 ? "Office Laser" : "Photo Jet";
    EXPECT_EQ(call("/api/save", R"({"slots":{"bw":{"enabled":true,"printer":")" + printer + R"("}}})")["ok"], true);
  });
  untilDone(50ms, [&](int i) {
    auto s = call("/api/state", "", "GET");
    if (!s.contains("approvals") || !s["approvals"].is_array()) return;
    for (const auto& o : s["approvals"]) {
      std::string d = i % 4 ? "approve" : "reject";
      call("/api/decision",
           R"({"job_id":)" + std::to_string(o["job_id"].get<int64_t>()) + R"(,"decision":")" + d + "\"}");
    }
  });
  untilDone(200ms, [&](int i) { call("/api/counter-approval", i % 2 ? R"({"on":true})" : R"({"on":false})"); });
  // Syncs asked for by the window, several at once: each is a shop refresh on a thread of the server.
  for (int n = 0; n < 3; ++n) untilDone(0ms, [&](int) { EXPECT_EQ(call("/api/sync", "", "GET")["ok"], true); });

  std::this_thread::sleep_for(runFor);
  done = true;
  for (auto& t : callers) t.join();
  stopAgent();

  EXPECT_GE(downloads.load(), 2);
  size_t decided = 0;
  for (const auto& j : portal.jobs()) decided += j.Printed.has_value() || j.Status == "rejected";
  EXPECT_GT(decided, 0u) << "no order got through while everything ran at once";
  RecordProperty("downloads", downloads.load());
  RecordProperty("portal_requests", static_cast<int>(portal.requests().size()));
}
