// The window's JSON endpoints and the state snapshot, over real loopback sockets, with the worker
// running against the simulated portal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/worker_fixture.h"
#include "server/server.h"
#include "support/raw_http.h"

using namespace worker_test;

namespace {

// Sends real HTTP requests to the agent's routes and checks the answers against the state
// snapshot, the settings file and the requests the simulated portal has recorded. serve() builds
// the app if need be, binds a port, registers the routes and runs the guarded router on its own
// thread; call() then goes through that port with the right token. Settings in cfg, and routes
// that a test adds itself, have to be in place before serve(). start() comes after it, in the
// tests that need the worker's loop. App fields are shared with the server's thread, so tests
// touch them under App::Edit or App::Read once requests are running.
class EndpointsTest : public WorkerTest {
 protected:
  // Leaves an app that the test has already made as it is. Port 0 lets the system pick a free
  // port, so the real number has to be read back into app->port before call() can build its
  // address and Host header.
  void serve() {
    if (!app) makeApp();
    ASSERT_TRUE(server.listen(0));
    app->port = server.port();
    app->token = std::string(48, 'c');
    app->exePath = dir / "KovraPrintAgent";
    routes(*app, router);
    router.runWaitingOn(server.tasks());
    // Requests pass through guard() as well as the router, so the token is checked here too: the
    // wrong one gets a 403.
    serverThread = std::thread([this] { server.serve(guard(*app, router)); });
    setDataDir(dir / "data");
    std::filesystem::create_directories(dir / "data");
    // Keeps the autostart entry that pairing writes inside the test's own folder. The 1 replaces a
    // value already set, so the user's real configuration folder is not used.
    setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  }
  // stop() has to come before join(), which waits for serve() to return, and both before the base
  // class cleans up what the handlers use. A test that never called serve(), such as VersionNewer,
  // has no thread, and join() on it would throw.
  void TearDown() override {
    server.stop();
    if (serverThread.joinable()) serverThread.join();
    WorkerTest::TearDown();
  }
  // Refusals come as status 200 with "ok": false, so the checks here hold for them as well; a test
  // that expects another status must use rawhttp::get itself. A body that cannot be parsed fails
  // no check here but comes back as a null value, which the caller's comparison then meets.
  json::Json call(const std::string& path, const std::string& body = "", const std::string& method = "POST") {
    auto r = rawhttp::get(app->port, path, "127.0.0.1:" + std::to_string(app->port), {{"X-Token", app->token}}, method,
                          body);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "application/json") << path;
    auto j = json::parse(r.body);
    return j ? *j : json::Json();
  }
  static json::Json ok() { return json::Json{{"ok", true}}; }
  static json::Json err(const std::string& e) { return json::Json{{"ok", false}, {"error", e}}; }
  json::Json state() { return call("/api/state", "", "GET"); }
  // Gives the names in the order the object holds them, so comparing the result with a list checks
  // the order of the fields as well as their presence.
  std::vector<std::string> keys(const json::Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  // Declared before the server and so destroyed after it. It is a member rather than a local of
  // serve() so that a test can add its own routes first.
  Router router;
  HttpServer server;
  std::thread serverThread;
};

// The full list of the snapshot's fields, in order. A field added, removed or moved in the
// snapshot has to be changed here too, or both snapshot tests fail.
const std::vector<std::string> kStateKeys = {"version",
                                             "configured",
                                             "server",
                                             "default_server",
                                             "shop_name",
                                             "shop_code",
                                             "online",
                                             "last_sync",
                                             "last_err",
                                             "last_err_code",
                                             "err_code",
                                             "journal_err",
                                             "journal_err_code",
                                             "printers",
                                             "default_printer",
                                             "printer_states",
                                             "print_path",
                                             "slots",
                                             "slots_rev",
                                             "types",
                                             "autostart",
                                             "rates",
                                             "counter_approval",
                                             "shop_open",
                                             "supply",
                                             "upload_url",
                                             "announcement",
                                             "brand",
                                             "latest_version",
                                             "release_notes",
                                             "download_url",
                                             "update_available",
                                             "today",
                                             "today_rev",
                                             "approvals",
                                             "queued",
                                             "incoming",
                                             "active_order",
                                             "printing",
                                             "recent",
                                             "state_rev"};

}  // namespace

TEST_F(EndpointsTest, SnapshotOfAFreshAgent) {
  // Replaces the fixture's paired settings with blank ones, before serve() makes the app from
  // them.
  cfg = Config{};
  cfg.normalize();
  cfg.Server = "http://127.0.0.1:9";  // as -server gives it
  serve();
  auto s = state();
  EXPECT_EQ(keys(s), kStateKeys);
  EXPECT_EQ(s["version"], "v5.2");
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["server"], "http://127.0.0.1:9");
  EXPECT_EQ(s["default_server"], defaultPortal());
  EXPECT_EQ(s["shop_name"], "");
  EXPECT_EQ(s["rates"], nullptr);
  // A list not yet known is null, while today's list is an empty array from the start; the window
  // has to cope with both forms.
  EXPECT_EQ(s["printers"], nullptr);
  EXPECT_EQ(s["today"], json::Json::array());
  EXPECT_EQ(s["update_available"], false);
  EXPECT_EQ(s["last_sync"], "");
  EXPECT_EQ(s["types"], json::Json({"bw", "color", "duplex", "a3", "photo"}));
  EXPECT_EQ(s["active_order"], nullptr);
  EXPECT_EQ(keys(s["slots"]), (std::vector<std::string>{"bw", "color", "duplex", "a3", "photo"}));
  EXPECT_EQ(keys(s["slots"]["bw"]), (std::vector<std::string>{"enabled", "printer", "printer_high", "duplex_mode"}));
}

TEST_F(EndpointsTest, SnapshotOfABusyAgentAndTheHeartbeat) {
  // v5.10 counts as newer than the running v5.2 because the parts are compared as numbers, 10
  // against 2. Compared as text it would be older, and update_available below would be false.
  sim.addShop(
      {.ShopCode = "S1", .Name = "Corner Print", .LatestVersion = "v5.10", .DownloadURL = "https://dl.example/a"});
  auto waiting = sim.addJob({.ShopCode = "S1", .Pages = std::nullopt, .Price = std::nullopt, .NeedsApproval = true});
  // The checks on active_order need an order that is still printing when the snapshot is taken, so
  // the print must not end at once.
  setenv("KPA_FAKE_PRINT_SLEEP_MS", "400", 1);
  auto printing = sim.addJob({.ShopCode = "S1", .Price = 12.5});
  serve();
  start();
  ASSERT_TRUE(waitStatus(waiting.JobID, "waiting"));
  ASSERT_TRUE(waitStatus(printing.JobID, "printing"));
  // The shop's details arrive independently of the orders, so both orders can have reached their
  // status before the name is known.
  ASSERT_TRUE(waitFor([&] { return state()["shop_name"] == "Corner Print"; }, 5s));
  // One snapshot serves all the checks that follow, so they speak of the same moment even though
  // the print goes on.
  auto s = state();
  EXPECT_EQ(keys(s), kStateKeys);
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["online"], true);
  EXPECT_NE(s["last_sync"], "");
  EXPECT_EQ(s["update_available"], true);
  EXPECT_EQ(s["download_url"], "https://dl.example/a");
  EXPECT_EQ(s["printers"], json::Json({"Office Laser", "Photo Jet"}));
  ASSERT_EQ(s["approvals"].size(), 1u);
  auto& o = s["approvals"][0];
  EXPECT_EQ(keys(o),
            (std::vector<std::string>{"job_id", "label", "filename", "type", "pages", "copies", "price", "mobile",
                                      "color", "steps", "status", "message", "message_code", "received"}));
  // Pages and price that the portal did not give stay null rather than turning into 0, which would
  // read as a free or empty order.
  EXPECT_EQ(o["pages"], nullptr);
  EXPECT_EQ(o["price"], nullptr);
  EXPECT_EQ(o["steps"].size(), 6u);
  EXPECT_EQ(s["active_order"]["job_id"], printing.JobID);
  EXPECT_EQ(s["active_order"]["price"], 12.5);
  EXPECT_FALSE(s["today"].empty());

  {
    // The block ends the lock before the next request, which is answered on another thread.
    App::Edit lock(*app);
    app->winBeat.reset();
  }
  // Only a first ui value of exactly "1" counts as the window's heartbeat: "ui=2&ui=1" does not
  // set it, while "ui=1&ui=0" further down does.
  for (const char* q : {"/api/state", "/api/state?ui=0", "/api/state?ui=true", "/api/state?ui=2&ui=1"}) {
    call(q, "", "GET");
    App::Read lock(*app);
    EXPECT_FALSE(app->winBeat.has_value()) << q;
  }
  call("/api/state?ui=1&ui=0", "", "GET");
  App::Read lock(*app);
  EXPECT_TRUE(app->winBeat.has_value());
}

// Parts are compared as numbers and missing ones count as zero, so 5.2.0 and 005.02 equal v5.2 and
// are not newer. Spaces around the version and a leading v, even a doubled one, are ignored. A
// version with a suffix is not offered: v5.3-beta gives false although 5.3 alone would be newer.
TEST_F(EndpointsTest, VersionNewer) {
  struct Case {
    const char* offered;
    bool want;
  } cases[] = {{"v5.3", true},    {"5.10", true},       {"V6", true},     {" v5.2.1 ", true}, {"5.2.0", false},
               {"v5.1.9", false}, {"v5.3-beta", false}, {"", false},      {"5..3", false},    {"vv5.3", true},
               {"+6", true},      {"5.-1", false},      {"005.02", false}};
  for (const auto& c : cases) EXPECT_EQ(versionNewer(c.offered, "v5.2"), c.want) << c.offered;
}

TEST_F(EndpointsTest, Pairing) {
  cfg = Config{};
  cfg.normalize();
  serve();
  start();
  std::string server = sim.baseUrl();
  // Each refusal is decided by one thing in the body: a Shop ID of spaces only, an address with no
  // scheme, the wrong scheme, no host or plain http to a named host, a shop the portal does not
  // know, and an ID that is a number instead of a string.
  struct Case {
    std::string body;
    json::Json want;
  } refusals[] = {
      {R"({"shop_id":"   ","server":")" + server + "\"}", err("Please enter your Shop ID.")},
      {R"({"shop_id":"S1","server":"portal.example"})", err("The server address must start with https://")},
      {R"({"shop_id":"S1","server":"ftp://portal.example"})", err("The server address must start with https://")},
      {R"({"shop_id":"S1","server":"https://"})", err("The server address must start with https://")},
      {R"({"shop_id":"S1","server":"http://portal.example"})", err("The server address must start with https://")},
      {R"({"shop_id":"NOPE","server":")" + server + "\"}",
       err("Activation failed. Please check the Shop ID and try again.")},
      {R"({"shop_id":1})", err("bad request")},
  };
  for (const auto& c : refusals) {
    auto got = call("/api/activate", c.body);
    if (c.want["error"] == "Activation failed. Please check the Shop ID and try again.") {
      EXPECT_EQ(got["ok"], false) << c.body;  // the simulator words its own refusal
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
  }
  EXPECT_EQ(call("/api/activate", "", "GET"), err("bad request"));
  EXPECT_EQ(state()["configured"], false);

  // Spaces around the Shop ID and slashes at the end of the address are dropped. The "//" sent
  // here must not reach the saved settings, or APIBase would become the address followed by
  // "///api".
  EXPECT_EQ(call("/api/activate", R"({"shop_id":"  S1  ","server":")" + server + "//\"}"), ok());
  auto act = sim.requests("activate.php");
  EXPECT_EQ(act.back().Form.at("shop_id"), "S1");
  auto saved = loadConfig();
  EXPECT_TRUE(saved.Configured());
  EXPECT_EQ(saved.Server, server);
  EXPECT_EQ(saved.APIBase, server + "/api");
  EXPECT_TRUE(saved.AutoStart);
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / ".config" / "autostart" / "kovra-print-agent.desktop"));
  // The loop reports on its own too; the pairing's report is the one with the print types.
  std::string types;
  for (const auto& r : sim.requests("agent_report.php"))
    if (r.Form.count("print_types")) types = r.Form.at("print_types");
  EXPECT_EQ(types, "bw,color");
  EXPECT_EQ(state()["shop_name"], "Corner Print");

  // A second pairing leaves autostart as the shop keeper set it.
  EXPECT_EQ(call("/api/save", R"({"slots":{"bw":{"enabled":true}},"autostart":false})"), ok());
  EXPECT_EQ(call("/api/activate", R"({"shop_id":"S1","server":")" + server + "\"}"), ok());
  EXPECT_FALSE(loadConfig().AutoStart);

  EXPECT_EQ(call("/api/unpair", "", "GET"), ok());
  auto s = state();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["shop_name"], "");
  // Unpairing forgets the shop but keeps the server address.
  EXPECT_EQ(s["server"], server);
  EXPECT_FALSE(loadConfig().Configured());
}

TEST_F(EndpointsTest, AShopAnswerThatArrivesAfterUnpairingIsDropped) {
  serve();  // no sync loop: the one shop refresh is the window's
  sim.addFault({.Script = "shop_info.php", .DelayMs = 600});
  size_t before = sim.requests("shop_info.php").size();
  std::thread sync([&] { EXPECT_EQ(call("/api/sync", "", "GET"), ok()); });
  // The unpairing has to fall between the request and its answer. Once the portal has recorded the
  // request, the 600 ms delay leaves time for that; without this wait the unpairing could come
  // first and the test would prove nothing.
  ASSERT_TRUE(waitFor([&] { return sim.requests("shop_info.php").size() > before; }, 5s));
  EXPECT_EQ(call("/api/unpair", "", "GET"), ok());
  sync.join();
  auto s = state();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["shop_name"], "") << "the old shop's answer came in after the unpairing";
  EXPECT_EQ(s["shop_open"], false);
}

TEST_F(EndpointsTest, SaveChecksAndEffects) {
  serve();
  // One name at the limit and one just over it. Both are sent with spaces around them, which shows
  // that the length is taken after trimming: the 200 letters pass although the text sent has 202
  // characters.
  std::string name200(200, 'p'), name201(201, 'p');
  struct Case {
    std::string body;
    json::Json want;
  } cases[] = {
      {R"({"slots":{"bw":{"enabled":true,"printer":"  )" + name201 + R"(  "}}})", err("A printer name is too long.")},
      {R"({"slots":{"bw":{"enabled":false},"color":{"enabled":false},"photo":{"enabled":true}}})",
       err("Keep Black & White or Colour switched on - customers need at least one of them.")},
      {R"({"autostart":true})", err("Keep Black & White or Colour switched on - customers need at least one of them.")},
      {R"({"slots":"x"})", err("bad request")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("/api/save", c.body), c.want) << c.body;
  EXPECT_EQ(call("/api/save", "{}", "GET"), err("bad request"));
  EXPECT_EQ(state()["slots_rev"], 0) << "refused saves change nothing";

  // Mixes what is kept with what is put right: the spaces around the name go, "Manual" with a
  // capital becomes "auto" while "manual" stays, the unknown slot x is dropped, and colour, which
  // is not mentioned, ends switched off.
  std::string body =
      R"({"slots":{"bw":{"enabled":true,"printer":" )" + name200 +
      R"( ","duplex_mode":"Manual"},"duplex":{"enabled":true,"duplex_mode":"manual"},"x":{"enabled":true}},"autostart":true})";
  EXPECT_EQ(call("/api/save", body), ok());
  auto s = state();
  EXPECT_EQ(s["slots_rev"], 1);
  EXPECT_EQ(s["slots"]["bw"]["printer"], name200);
  EXPECT_EQ(s["slots"]["bw"]["duplex_mode"], "auto");
  EXPECT_EQ(s["slots"]["duplex"]["duplex_mode"], "manual");
  EXPECT_EQ(s["slots"]["color"]["enabled"], false);
  EXPECT_FALSE(s["slots"].contains("x"));
  EXPECT_EQ(s["autostart"], true);
  EXPECT_EQ(loadConfig().slots().at("bw").Printer, name200);
  // The save may answer before its report has reached the portal, hence the wait. The report names
  // the slots that are switched on, here "bw,duplex".
  EXPECT_TRUE(waitFor([&] { return !sim.requests("agent_report.php").empty(); }, 2s));
  EXPECT_EQ(sim.requests("agent_report.php").back().Form.at("print_types"), "bw,duplex");

  // A save that cannot be written still counts as a new revision, and says why.
  setDataDir(dir / "no" / "such" / "folder");
  auto failed = call("/api/save", R"({"slots":{"color":{"enabled":true}}})");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Could not save the settings: ")) << failed;
  EXPECT_EQ(state()["slots_rev"], 2);
}

TEST_F(EndpointsTest, SaveWhileUnpairedSendsNoReport) {
  // Without a secret the agent counts as unpaired. start() is left out, so there is no loop whose
  // own requests could be mistaken for a report from the save.
  cfg.Secret.clear();
  serve();
  EXPECT_EQ(call("/api/save", R"({"slots":{"bw":{"enabled":true}}})"), ok());
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(EndpointsTest, CounterApprovalDecisionContinueAndOthers) {
  serve();
  start();
  EXPECT_EQ(call("/api/counter-approval", R"({"on":true})"), ok());
  std::string sent;
  // Takes the last report that carries the switch, since the loop's own reports may stand between.
  // There is no wait: the portal must have been told by the time the call answers.
  for (const auto& r : sim.requests("agent_report.php"))
    if (r.Form.count("counter_approval")) sent = r.Form.at("counter_approval");
  EXPECT_EQ(sent, "1");
  EXPECT_EQ(state()["counter_approval"], true);
  // The loop's own first report must not take the fault meant for the switch.
  ASSERT_TRUE(waitFor([&] { return sim.requests("agent_report.php").size() >= 2; }, 5s));
  // The portal's own words have to reach the window behind the "Could not change it: " prefix.
  sim.addFault({.Script = "agent_report.php", .Body = std::string(R"({"success":false,"error":"Not allowed now"})")});
  EXPECT_EQ(call("/api/counter-approval", R"({"on":false})"), err("Could not change it: Not allowed now"));

  // The decision must be the exact word, so "approved" and "Approve" are refused as unreadable. A
  // well-formed decision on an unknown order, just below, gets a different answer, which tells the
  // user that the order has gone.
  for (const char* bad : {R"({"job_id":1,"decision":"approved"})", R"({"job_id":1,"decision":"Approve"})", "[]"})
    EXPECT_EQ(call("/api/decision", bad), err("bad request")) << bad;
  EXPECT_EQ(call("/api/decision", R"({"job_id":999,"decision":"approve"})"), err("this order is no longer waiting"));
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  ASSERT_TRUE(waitStatus(j.JobID, "waiting"));
  EXPECT_EQ(call("/api/decision", R"({"job_id":)" + std::to_string(j.JobID) + R"(,"decision":"reject"})"), ok());
  // Read without waiting: the order has to be rejected by the time the call answers.
  EXPECT_EQ(find(j.JobID)->status, "rejected");

  EXPECT_EQ(call("/api/continue", R"({"job_id":12345})"), err(kNotFlipping));
  EXPECT_EQ(call("/api/continue", R"({"job_id":1})", "GET"), err("bad request"));
  EXPECT_EQ(call("/api/sync", "", "GET"), ok());
  EXPECT_EQ(call("/api/refresh-printers", "", "GET"), ok());
  EXPECT_EQ(call("/api/printer-prefs", R"({"printer":"Office Laser"})"), ok());
  EXPECT_EQ(call("/api/shortcut", "", "GET"), err("bad request"));
}

TEST_F(EndpointsTest, ContinueReachesOnlyTheActiveOrder) {
  // Manual duplex makes the order stop at "flip" until somebody turns the paper, which is the
  // state that /api/continue acts on.
  cfg.slots()["duplex"] = Slot{true, "", "", "manual"};
  auto j = sim.addJob({.ShopCode = "S1", .PrinterType = "duplex"});
  serve();
  start();
  ASSERT_TRUE(waitStatus(j.JobID, "flip"));
  // A continue for another order's number must not release the one that is waiting, so its status
  // is checked again before the real click.
  EXPECT_EQ(call("/api/continue", R"({"job_id":)" + std::to_string(j.JobID + 1) + "}"), err(kNotFlipping));
  EXPECT_EQ(find(j.JobID)->status, "flip");
  EXPECT_EQ(call("/api/continue", R"({"job_id":)" + std::to_string(j.JobID) + "}"), ok());
  EXPECT_EQ(call("/api/continue", R"({"job_id":)" + std::to_string(j.JobID) + "}"), err(kNotFlipping))
      << "a second click is refused";
  EXPECT_TRUE(waitStatus(j.JobID, "done"));
}

TEST_F(EndpointsTest, DeeplyNestedBodiesAreUnreadableBodies) {
  serve();
  // 20000 brackets deep is enough to exhaust the stack of a parser or a destructor that recurses
  // without a limit, and that would end the whole process instead of failing one request.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  for (const char* path : {"/api/save", "/api/activate", "/api/decision", "/api/continue"})
    for (const char* key : {"slots", "shop_id", "job_id"}) {
      // The value sits under a key that one of the endpoints reads, and each body is sent twice,
      // once complete and once without its closing brace, so that both a finished and a broken
      // document are tried.
      std::string body = std::string("{\"") + key + "\":" + deep;
      EXPECT_EQ(call(path, body + "}"), err("bad request")) << path << " " << key;
      EXPECT_EQ(call(path, body), err("bad request")) << path << " " << key << " without the end";
    }
  EXPECT_EQ(state()["version"], "v5.2") << "still serving";
}

TEST_F(EndpointsTest, AHandlerThatFailsUnexpectedlyStillAnswers) {
  // The three routes cover a plain handler, a blocking one and a page outside /api/. The first two
  // must give a JSON error with status 200, which call() checks, and the page a plain 500.
  router.handle("/api/test-throw", [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("boom"); });
  router.handleBlocking("/api/test-throw-wait", [](const HttpRequest&, HttpResponse&) { throw std::bad_alloc(); });
  router.handle("/test-throw-page", [](const HttpRequest&, HttpResponse&) { throw std::logic_error("page"); });
  serve();
  for (const char* path : {"/api/test-throw", "/api/test-throw-wait"})
    EXPECT_EQ(call(path), err("The agent met an unexpected error; please try again.")) << path;
  auto page = rawhttp::get(app->port, "/test-throw-page", "127.0.0.1:" + std::to_string(app->port));
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(state()["version"], "v5.2") << "still serving";
}

TEST_F(EndpointsTest, WrongTokenOnQuitLeavesTheAgentRunning) {
  serve();
  // The token has the right length, 48 characters, but the wrong content, so the length alone
  // cannot be what refuses it.
  auto r = rawhttp::get(app->port, "/api/quit", "127.0.0.1:" + std::to_string(app->port),
                        {{"X-Token", std::string(48, 'd')}}, "POST");
  EXPECT_EQ(r.status, 403);
  // Gives a quit that was wrongly accepted the time to take effect; asked at once, the server
  // might still answer on its way out.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(state()["version"], "v5.2") << "still serving";
}

namespace {

// Holds the settings file's lock as a slow disk would: a load waits on a named pipe in the place of
// the settings file until release() (or the end of the scope) lets it go on.
class SlowSettingsFile {
 public:
  // Opening a named pipe for reading blocks until somebody opens it for writing, so loadConfig()
  // stays inside its lock. The old file has to go first because mkfifo() fails on a name that
  // exists.
  SlowSettingsFile() {
    ::unlink(settingsPath().c_str());
    EXPECT_EQ(::mkfifo(settingsPath().c_str(), 0600), 0);
    loader_ = std::thread([] { (void)loadConfig(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the file's lock
  }
  // Lets the load go on when a test leaves early; destroying a thread that has not been joined
  // would end the program.
  ~SlowSettingsFile() { release(); }
  // May be called twice: after the first join() the thread is no longer joinable, so the
  // destructor's call does nothing. Opening the pipe for writing wakes the waiting load, and
  // closing it with nothing written gives that load an empty file, whose result is thrown away.
  void release() {
    if (!loader_.joinable()) return;
    int fd = ::open(settingsPath().c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    loader_.join();
  }

 private:
  std::thread loader_;
};

}  // namespace

TEST_F(EndpointsTest, SettingsChangesLandInTheFileAndInMemoryInOneOrder) {
  serve();
  start();
  std::string server = sim.baseUrl();
  auto bw = [](const std::string& printer) {
    return R"({"slots":{"bw":{"enabled":true,"printer":")" + printer + R"("}},"autostart":false})";
  };
  struct Case {
    const char* name;
    std::string firstPath, firstBody;  // waits for the settings file
    std::string thenPath, thenBody;    // comes while it waits
  } cases[] = {
      {"two saves", "/api/save", bw("Office Laser"), "/api/save", bw("Photo Jet")},
      {"an activate and a quick save", "/api/activate", R"({"shop_id":"S1","server":")" + server + "\"}", "/api/save",
       bw("Photo Jet")},
      {"a save and an unpairing", "/api/save", bw("Office Laser"), "/api/unpair", ""},
  };
  for (const auto& c : cases) {
    // Which of two waiting saves gets the file first is up to the system, so each case runs a few
    // times; in every round the file must end as memory is.
    for (int round = 0; round < 6; ++round) {
      // Copies the settings under the lock, so the comparisons work on a fixed value and hold no
      // lock while requests run.
      auto live = [&] {
        App::Read lock(*app);
        return app->cfg;
      };
      Config before = live();
      SlowSettingsFile slow;
      json::Json first, then;
      std::thread a([&] { first = call(c.firstPath, c.firstBody); });
      // Gives the first request time to reach the held file before the second one is sent; the
      // next pause does the same for the second.
      std::this_thread::sleep_for(200ms);
      std::thread b([&] { then = call(c.thenPath, c.thenBody); });
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(live(), before) << c.name << ": memory took a change that the file does not hold yet";
      // Must come before the joins, since both requests wait for the file and would not return
      // while the pipe holds it.
      slow.release();
      a.join();
      b.join();
      EXPECT_EQ(first, ok()) << c.name;
      EXPECT_EQ(then, ok()) << c.name;
      // Either change may win. What counts is that the file and the memory name the same winner,
      // for otherwise a restart would bring back settings the user no longer saw.
      Config saved = loadConfig(), now = live();
      EXPECT_EQ(saved, now) << c.name << ", round " << round << ": the file holds " << configJSON(saved)
                            << " while memory has " << configJSON(now);
    }
  }
}

TEST_F(EndpointsTest, ASettingsChangeThatCannotBeSavedChangesNothing) {
  cfg.slots()["bw"] = Slot{true, "Office Laser", "", ""};
  serve();
  // Written while the data folder is still good, so that the file holds Office Laser for the
  // comparison at the end.
  ASSERT_TRUE(saveConfig(cfg));
  // A folder in whose place a file stands cannot be written, whoever runs the test.
  std::ofstream(dir / "blocked") << "x";
  setDataDir(dir / "blocked");
  int64_t kiosk = cfg.KioskID;

  auto failed = call("/api/save", R"({"slots":{"bw":{"enabled":true,"printer":"Photo Jet"}}})");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Could not save the settings: ")) << failed;
  auto s = state();
  EXPECT_EQ(s["slots"]["bw"]["printer"], "Office Laser");
  EXPECT_EQ(s["slots_rev"], 1) << "the window reads the slots again, and sees the old ones";

  failed = call("/api/unpair", "", "GET");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Could not save the settings: ")) << failed;
  EXPECT_EQ(state()["configured"], true);

  failed = call("/api/activate", R"({"shop_id":"S1","server":")" + sim.baseUrl() + "\"}");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Could not save the settings: ")) << failed;
  {
    App::Read lock(*app);
    // The failed pairing must not leave a new pairing in memory that the file knows nothing of.
    EXPECT_EQ(app->cfg.KioskID, kiosk);
  }

  // The next black and white order prints where the settings file says.
  start();
  auto j = sim.addJob({.ShopCode = "S1"});
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  auto runs = printRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The printer's name has to follow its option directly in the recorded command, so Office Laser
  // standing elsewhere in it would not pass.
  EXPECT_NE(runs[0].find("\"-print-to\",\"Office Laser\""), std::string::npos) << runs[0];
  // Back to the good folder, or loadConfig() would look under the blocked path instead of reading
  // the file saved at the start.
  setDataDir(dir / "data");
  EXPECT_EQ(loadConfig().slots().at("bw").Printer, "Office Laser");
}

TEST_F(EndpointsTest, PrinterNamesWithControlCharactersAreRefused) {
  serve();
  // Raw strings, so the escapes reach the agent as JSON and become characters only in its parser.
  // They cover a zero character, a line break, a tab, DEL (7f) and a control character from the
  // upper range (85).
  const char* names[] = {R"(A\u0000B)", R"(Line\nBreak)", R"(Tab\tbed)", R"(Del\u007f)", R"(C1\u0085)"};
  for (const char* name : names)
    for (const char* key : {"printer", "printer_high"}) {
      std::string body = R"({"slots":{"bw":{"enabled":true,")" + std::string(key) + R"(":")" + name + R"("}}})";
      EXPECT_EQ(call("/api/save", body),
                err("A printer name holds an invisible control character. Choose the printer from the list again."))
          << body;
    }
  EXPECT_EQ(state()["slots_rev"], 0) << "nothing changed";
  // The check has to look at characters, not bytes: the dash U+2013 is E2 80 93 in UTF-8, and its
  // last two bytes would look like upper-range control characters if taken singly.
  EXPECT_EQ(call("/api/save", R"({"slots":{"bw":{"enabled":true,"printer":"Caf\u00e9 Laser \u2013 2"}}})"), ok());
  EXPECT_EQ(state()["slots"]["bw"]["printer"], "Café Laser – 2");
}

TEST_F(EndpointsTest, OrdersShowWhileTheirFilesDownload) {
  // Stretches the download so that the order can be seen in "incoming" before it moves on.
  sim.addFault({.Script = "files", .SlowMs = 3000});
  auto j = sim.addJob({.ShopCode = "S1", .OrderLabel = "#A-7", .FileSize = 100000, .PrinterType = "bw"});
  serve();
  start();
  // The field is null, not an empty array, while nothing is being downloaded, and is null again
  // once the order is done.
  ASSERT_TRUE(waitFor([&] { return state()["incoming"].is_array(); }, 5s));
  auto s = state();
  auto k = keys(s);
  auto queued = std::find(k.begin(), k.end(), "queued");
  ASSERT_NE(queued, k.end());
  EXPECT_EQ(*(queued + 1), "incoming");
  ASSERT_EQ(s["incoming"].size(), 1u);
  auto& in = s["incoming"][0];
  EXPECT_EQ(keys(in), (std::vector<std::string>{"job_id", "order_label", "printer_type", "bytes", "total"}));
  EXPECT_EQ(in["job_id"], j.JobID);
  EXPECT_EQ(in["order_label"], "#A-7");
  EXPECT_EQ(in["printer_type"], "bw");
  // An order whose file is still on its way stands in "incoming" alone, neither queued nor among
  // the recent ones.
  EXPECT_EQ(s["queued"], nullptr);
  EXPECT_EQ(s["recent"], nullptr);
  ASSERT_TRUE(waitStatus(j.JobID, "done"));
  EXPECT_EQ(state()["incoming"], nullptr);
}

TEST_F(EndpointsTest, ADownloadsProgressShowsInTheSnapshot) {
  serve();
  // An order taken by hand, with the watch a download of it gets; the test plays the HTTP client.
  OrderPtr o;
  {
    App::Edit lock(*app);
    PendingJob job;
    job.JobID = 41;
    job.OrderLabel = "#41";
    job.PrinterType = "color";
    o = app->newOrder(job);
    app->incoming.push_back(o);
  }
  auto watch = app->progressOf(o);
  // Asks for a new snapshot each time. The lambda returns a copy of the entry, which matters
  // because the snapshot it is taken from is gone when the lambda ends.
  auto seen = [&] { return state()["incoming"][0]; };
  EXPECT_EQ(seen()["bytes"], 0);
  EXPECT_EQ(seen()["total"], 0);
  watch.progress(65536, 0);
  EXPECT_EQ(seen()["bytes"], 65536) << "a size the server did not say stays 0";
  EXPECT_EQ(seen()["total"], 0);
  // Both sizes lie above 4,294,967,295, the largest unsigned 32-bit number, so a narrower type
  // anywhere between the download and the JSON would show a wrong value.
  watch.progress(5'000'000'000, 40'000'000'000);
  EXPECT_EQ(seen()["bytes"], 5'000'000'000);
  EXPECT_EQ(seen()["total"], 40'000'000'000);
  EXPECT_EQ(seen()["printer_type"], "color");
}
