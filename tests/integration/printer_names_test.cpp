// The printer names the window sends: a name that Save refuses is refused with the same sentence
// when the window asks for that printer's preferences, and never reaches the system's tools.

#include <fstream>

#include "integration/worker_fixture.h"
#include "server/server.h"
#include "support/raw_http.h"

using namespace worker_test;

namespace {

class PrinterNames : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    makeApp();
    ASSERT_TRUE(server.listen(0));
    app->port = server.port();
    app->token = std::string(48, 'c');
    routes(*app, router);
    router.runWaitingOn(server.tasks());
    serverThread = std::thread([this] { server.serve(guard(*app, router)); });
    setDataDir(dir / "data");
    std::filesystem::create_directories(dir / "data");
  }
  void TearDown() override {
    server.stop();
    if (serverThread.joinable()) serverThread.join();
    WorkerTest::TearDown();
  }
  json::Json call(const std::string& path, const json::Json& body) {
    auto r = rawhttp::get(app->port, path, "127.0.0.1:" + std::to_string(app->port), {{"X-Token", app->token}}, "POST",
                          body.dump());
    auto j = json::parse(r.body);
    return j ? *j : json::Json();
  }
  // What the stand-ins of the system's tools were asked to do.
  std::string toolCalls() const {
    std::ifstream in(dir / "window.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Router router;
  HttpServer server;
  std::thread serverThread;
};

}  // namespace

TEST_F(PrinterNames, PreferencesRefuseTheNamesSaveRefuses) {
  const std::string control =
      "A printer name holds an invisible control character. Choose the printer from the list again.";
  struct Case {
    std::string name, error;
  } cases[] = {
      {std::string("A\0B", 3), control},
      {"Line\nBreak", control},
      {"Tab\tbed", control},
      {"Del\x7f", control},
      {"C1\xc2\x85", control},
      {"Office Laser\x1b[2J", control},
      {std::string(201, 'P'), "A printer name is too long."},
  };
  for (const auto& c : cases) {
    json::Json refused = {{"ok", false}, {"error", c.error}};
    EXPECT_EQ(call("/api/printer-prefs", {{"printer", c.name}}), refused) << json::Json(c.name).dump();
    EXPECT_EQ(call("/api/save", {{"slots", {{"bw", {{"enabled", true}, {"printer", c.name}}}}}}), refused)
        << json::Json(c.name).dump();
  }
  EXPECT_EQ(toolCalls(), "") << "a refused name reached the system's tools";

  // A name from the list still opens that printer's preferences.
  EXPECT_EQ(call("/api/printer-prefs", {{"printer", "Office Laser"}}), (json::Json{{"ok", true}}));
  EXPECT_TRUE(waitFor([&] { return toolCalls() == "xdg-open http://localhost:631/printers/Office%20Laser\n"; }, 5s))
      << toolCalls();
}
