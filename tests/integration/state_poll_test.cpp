// The window's state request held until the snapshot changes: answered at once for another
// revision, held through edits that change nothing it shows, answered by a change (a burst of them
// at once, every held request with the same text), after the hold when nothing changes; the day's
// list sent only when the window does not have it; held requests that take no thread of the pool;
// and the held request as the window's heartbeat when an order starts to wait.

#include "integration/live_fixture.h"

using namespace live_test;

namespace {

double msSince(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

}  // namespace

TEST_F(LiveTest, AHeldRequestIsAnsweredByAChangeOfWhatTheSnapshotShowsOnly) {
  serve();
  app->refreshPrinters();
  int64_t r = rev();
  EXPECT_EQ(rev(), r) << "asking changes nothing";

  // Another revision than the agent's: answered at once.
  auto other = ask("/api/state?ui=1&since=" + std::to_string(r + 7), 1s);
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(body(other)["state_rev"], r);

  rawhttp::Connection held(app->port);
  held.send(request("/api/state?ui=1&since=" + std::to_string(r)));
  EXPECT_TRUE(held.read(300ms).timedOut) << "held while the snapshot is the one the window has";
  {
    // A print lane that woke takes the state lock as a writer and changes nothing.
    App::Edit lock(*app);
  }
  app->refreshPrinters();  // the same printers as before
  EXPECT_TRUE(held.read(300ms).timedOut) << "an edit that changes nothing shown wakes no window";
  EXPECT_EQ(rev(), r);

  auto t = SteadyClock::now();
  show("the portal is away");
  auto changed = held.read(2s);
  ASSERT_EQ(changed.status, 200);
  EXPECT_LT(msSince(t), 500);
  auto s = body(changed);
  EXPECT_EQ(s["last_err"], "the portal is away");
  EXPECT_GT(s["state_rev"].get<int64_t>(), r);
  EXPECT_EQ(rev(), s["state_rev"]);

  // Nothing changes: answered after the hold with the revision it named.
  int64_t now = s["state_rev"].get<int64_t>();
  t = SteadyClock::now();
  held.send(request("/api/state?ui=1&since=" + std::to_string(now)));
  auto late = held.read(5s);
  ASSERT_EQ(late.status, 200);
  EXPECT_GE(msSince(t), 1400);
  EXPECT_EQ(body(late)["state_rev"], now);

  // Revisions the agent cannot have are answered at once as well.
  for (const char* since : {"-1", "abc", "", "99999999999999999999999"}) {
    auto r2 = ask(std::string("/api/state?ui=1&since=") + since, 1s);
    EXPECT_EQ(r2.status, 200) << since;
  }
}

TEST_F(LiveTest, ABurstOfChangesIsOneAnswerWithTheSameTextForEveryHeldRequest) {
  timing.changeGather = 300ms;
  serve();
  int64_t r = rev();
  std::vector<std::unique_ptr<rawhttp::Connection>> windows;
  for (int i = 0; i < 3; ++i) {
    windows.push_back(std::make_unique<rawhttp::Connection>(app->port));
    windows.back()->send(request("/api/state?ui=1&since=" + std::to_string(r)));
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) show("change " + std::to_string(i));
  std::vector<std::string> texts;
  for (auto& w : windows) {
    auto a = w->read(3s);
    ASSERT_EQ(a.status, 200);
    texts.push_back(a.body);
  }
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], texts[0]);
  auto s = json::parse(texts[0]);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["last_err"], "change 4");
  EXPECT_EQ((*s)["state_rev"], r + 1) << "one revision for the burst";
}

TEST_F(LiveTest, HeldRequestsTakeNoThreadOfThePool) {
  serve();
  int64_t r = rev();
  std::vector<std::unique_ptr<rawhttp::Connection>> held;
  for (size_t i = 0; i < kWaitingThreads + kWaitingQueue + 4; ++i) {
    held.push_back(std::make_unique<rawhttp::Connection>(app->port));
    held.back()->send(request("/api/state?ui=1&since=" + std::to_string(r)));
  }
  ASSERT_TRUE(waitFor([&] { return app->windowsHeld == static_cast<int>(held.size()); }, 5s));
  EXPECT_EQ(server->tasks().busy(), 0u);
  // A request that waits on the system still gets a thread, and the window's next request an answer.
  auto printers = rawhttp::get(app->port, "/api/refresh-printers", "127.0.0.1:" + std::to_string(app->port),
                               {{"X-Token", app->token}}, "POST");
  EXPECT_EQ(printers.body, "{\"ok\":true}\n");
  EXPECT_EQ(ask("/api/state?ui=1", 1s).status, 200);
  show("now");
  for (auto& h : held) EXPECT_EQ(h->read(3s).status, 200);
  EXPECT_TRUE(waitFor([&] { return app->windowsHeld == 0; }, 2s));
}

TEST_F(LiveTest, TheDaysListIsSentOnlyToAWindowThatDoesNotHaveIt) {
  sim.addJob({.ShopCode = "S1", .OrderLabel = "#earlier", .Status = "printed"});
  makeApp();
  serve();
  app->refreshInfo();
  auto whole = body(ask("/api/state"));
  ASSERT_EQ(whole["today"].size(), 1u);
  int64_t day = whole["today_rev"].get<int64_t>(), r = whole["state_rev"].get<int64_t>();

  auto lean = body(ask("/api/state?ui=1&today=" + std::to_string(day)));
  EXPECT_FALSE(lean.contains("today")) << "the window has this list";
  EXPECT_EQ(lean["today_rev"], day);
  EXPECT_EQ(lean["state_rev"], r);
  EXPECT_EQ(body(ask("/api/state?ui=1&today=" + std::to_string(day + 1)))["today"].size(), 1u) << "another list";
  EXPECT_EQ(body(ask("/api/state"))["today"].size(), 1u) << "a plain request has it whole";

  // A shop refresh with the same list changes nothing; one with another list ends the wait with it.
  app->refreshInfo();
  EXPECT_EQ(rev(), r);
  rawhttp::Connection held(app->port);
  std::string since = "&since=" + std::to_string(r) + "&today=" + std::to_string(day);
  held.send(request("/api/state?ui=1" + since));
  EXPECT_TRUE(held.read(300ms).timedOut);
  sim.addJob({.ShopCode = "S1", .OrderLabel = "#new", .Status = "printed"});
  app->refreshInfo();
  auto moved = body(held.read(2s));
  ASSERT_EQ(moved["today"].size(), 2u);
  EXPECT_EQ(moved["today"][1]["order_label"], "#new");
  EXPECT_GT(moved["today_rev"].get<int64_t>(), day);

  // A change elsewhere: the window that has the new list is not sent it again.
  day = moved["today_rev"].get<int64_t>();
  held.send(request("/api/state?ui=1&since=" + std::to_string(moved["state_rev"].get<int64_t>()) +
                    "&today=" + std::to_string(day)));
  show("elsewhere");
  auto other = body(held.read(2s));
  EXPECT_EQ(other["last_err"], "elsewhere");
  EXPECT_FALSE(other.contains("today"));
  EXPECT_EQ(other["today_rev"], day);

  // Unpaired, the list is gone: a new list revision, and the empty list sent.
  {
    App::Edit lock(*app);
    app->info.reset();
  }
  auto gone = body(ask("/api/state?ui=1&today=" + std::to_string(day)));
  EXPECT_EQ(gone["today"], json::Json::array());
  EXPECT_GT(gone["today_rev"].get<int64_t>(), day);
}

// An order handed out to wait for approval while the window's request is held, and nothing else
// changes: its download ends within the moment the held request waits for the rest of a burst, so
// the window is told of the order only after the intake asks whether a window is open.
void LiveTest::handOut() {
  auto job = fetchPending(app->pairing(), app->machineID);
  ASSERT_TRUE(job && job->JobID >= 1);
  app->handlePending(*job);
}

TEST_F(LiveTest, AWindowWhoseRequestIsHeldIsBroughtForwardForAnApprovalNotOpenedAgain) {
  timing.windowBeat = 300ms;  // the heartbeat alone is stale long before the hold ends
  timing.statePoll = 20s;
  timing.changeGather = 300ms;
  serve();
  PageWindow window(app->port, app->token);
  ASSERT_TRUE(waitFor([&] { return app->windowsHeld == 1; }, 5s));
  std::this_thread::sleep_for(800ms);
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  handOut();
  EXPECT_EQ(find(j.JobID)->status, "waiting");
  EXPECT_NE(windowLog().find("xdotool"), std::string::npos) << "brought forward: " << windowLog();
  EXPECT_EQ(windowLog().find("chromium"), std::string::npos) << "no second window: " << windowLog();
  EXPECT_TRUE(waitFor([&] { return window.answers() >= 2; }, 2s));
}

TEST_F(LiveTest, AWindowThatWentAwayWhileItsRequestWasHeldIsOpenedAgain) {
  timing.statePoll = 20s;
  serve();
  {
    PageWindow window(app->port, app->token);
    ASSERT_TRUE(waitFor([&] { return app->windowsHeld == 1; }, 5s));
    // Closed by the shop keeper: nothing tells the agent, whose request stays held.
  }
  auto j = sim.addJob({.ShopCode = "S1", .NeedsApproval = true});
  auto t = SteadyClock::now();
  handOut();
  EXPECT_EQ(find(j.JobID)->status, "waiting");
  EXPECT_LT(msSince(t), 5000);
  EXPECT_TRUE(waitFor([&] { return windowLog().find("chromium") != std::string::npos; }, 5s))
      << "a new window: " << windowLog();
}
