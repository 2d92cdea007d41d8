// A thousand jobs through a portal that misbehaves at random, with print failures and a shop
// keeper deciding at random through the local API: every job the portal handed out must end
// with exactly one outcome, nothing may stay in the temp folder, and nothing may crash.

#include <random>
#include <set>

#include "integration/worker_fixture.h"
#include "server/server.h"
#include "support/raw_http.h"

using namespace worker_test;

TEST_F(WorkerTest, FaultSoak) {
  const char* envJobs = std::getenv("KPA_SOAK_JOBS");
  const int jobs = envJobs ? std::atoi(envJobs) : 1000;
  timing.offlinePause = 20ms;
  timing.refusedPause = 50ms;
  timing.idleWait = 20ms;
  timing.refreshAfter = 150ms;
  ClientOptions shortLimit;
  shortLimit.timeLimit = 1500ms;
  httpClient().setOptions(shortLimit);
  // The stand-in print program fails on a page choice that only these jobs carry, as a printer
  // refuses some jobs and not others.
  const std::string kRefusedPages = "4242";
  setenv("KPA_FAKE_PRINT_FAIL_ON", (kRefusedPages + ",").c_str(), 1);

  std::mt19937 rng(7);
  for (int i = 0; i < jobs; ++i) {
    bool refused = rng() % 10 == 0;
    sim.addJob({.ShopCode = "S1",
                .FileKind = refused || i % 3 ? "pdf" : "png",
                .FileSize = 4000,
                .CustomPages = refused ? kRefusedPages : "",
                .NeedsApproval = rng() % 5 == 0});
  }
  // Every script but the poll gets faults of every kind. A poll whose answer is lost after the
  // portal handed the job out leaves that job with the portal alone (the agent never learnt of
  // it), so the poll only gets the faults that arrive or leave the portal as it was.
  const std::vector<std::string> chaosScripts = {"job_decision.php", "shop_info.php", "agent_report.php",
                                                 "mark_printed.php", "files"};
  sim.setChaos({.Rate = 0.04, .Seed = 11, .Scripts = chaosScripts, .MaxDelayMs = 2000});
  std::atomic<bool> pollFaults{true};
  std::thread pollFaulter([&] {
    std::mt19937 r(5);
    while (pollFaults) {
      switch (r() % 5) {
        case 0: sim.addFault({.Script = "get_pending_job.php", .Status = 500}); break;
        case 1: sim.addFault({.Script = "get_pending_job.php", .Junk = "<b>Warning</b>: deprecated\n"}); break;
        case 2: sim.addFault({.Script = "get_pending_job.php", .Drop = "before_reply"}); break;
        case 3: sim.addFault({.Script = "get_pending_job.php", .Garbage = true}); break;
        default: sim.addFault({.Script = "get_pending_job.php", .InvalidCredentials = true}); break;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  HttpServer server;
  Router router;
  makeApp();
  ASSERT_TRUE(server.listen(0));
  app->port = server.port();
  app->token = std::string(48, 'e');
  routes(*app, router);
  router.runWaitingOn(server.tasks());
  std::thread serverThread([&] { server.serve(guard(*app, router)); });
  start();

  // The shop keeper: approves most waiting orders and rejects some, through the window's API.
  std::atomic<bool> done{false};
  std::thread keeper([&] {
    std::mt19937 pick(3);
    std::string host = "127.0.0.1:" + std::to_string(app->port);
    std::map<std::string, std::string> tok = {{"X-Token", app->token}};
    while (!done) {
      auto r = rawhttp::get(app->port, "/api/state?ui=1", host, tok);
      auto s = json::parse(r.body);
      if (s && (*s)["approvals"].is_array())
        for (const auto& o : (*s)["approvals"]) {
          std::string d = pick() % 4 == 0 ? "reject" : "approve";
          rawhttp::get(app->port, "/api/decision", host, tok, "POST",
                       R"({"job_id":)" + std::to_string(o["job_id"].get<int64_t>()) + R"(,"decision":")" + d + "\"}");
        }
      std::this_thread::sleep_for(30ms);
    }
  });
  // The pairing stops working for a while in the middle.
  std::thread outage([&] {
    std::this_thread::sleep_for(2s);
    sim.addFault({.Script = "*", .Times = 0, .InvalidCredentials = true});
    std::this_thread::sleep_for(1s);
    sim.clearFaults();
    sim.setChaos({.Rate = 0.04, .Seed = 12, .Scripts = chaosScripts, .MaxDelayMs = 2000});
  });

  auto settled = [&] {
    for (const auto& j : sim.jobs())
      if (!j.Printed && j.Status != "rejected") return false;
    App::Read lock(*app);
    return app->approvals.empty() && app->queued.empty() && app->printing.empty();
  };
  bool finished = waitFor(settled, 600s);
  outage.join();
  pollFaults = false;
  pollFaulter.join();
  done = true;
  keeper.join();
  sim.setChaos({});
  stopAgent();
  server.stop();
  serverThread.join();
  httpClient().setOptions({});
  unsetenv("KPA_FAKE_PRINT_FAIL_ON");

  size_t open = 0;
  for (const auto& j : sim.jobs()) open += !j.Printed && j.Status != "rejected";
  ASSERT_TRUE(finished) << open << " jobs without an outcome";

  std::map<int64_t, std::set<std::string>> told;
  for (const auto& r : sim.requests("mark_printed.php"))
    if (r.Status == 200 && r.Fault.empty()) told[std::stoll(r.Form.at("job_id"))].insert(r.Form.at("success"));
  int printed = 0, failed = 0, rejected = 0;
  for (const auto& j : sim.jobs()) {
    EXPECT_GE(j.Handed, 1) << j.JobID;
    if (j.Status == "rejected") {
      ++rejected;
      EXPECT_FALSE(j.Printed.has_value()) << "job " << j.JobID << " was rejected and also reported";
      continue;
    }
    EXPECT_LE(told[j.JobID].size(), 1u) << "job " << j.JobID << " reported both ways";
    bool shouldFail = j.CustomPages == kRefusedPages;
    if (*j.Printed) ++printed;
    else ++failed;
    if (shouldFail) {
      EXPECT_FALSE(*j.Printed) << "job " << j.JobID;
    }
  }
  EXPECT_EQ(tempFiles(), 0u);
  RecordProperty("printed", printed);
  RecordProperty("failed", failed);
  RecordProperty("rejected", rejected);
  std::printf("soak: %d jobs, %d printed, %d not printed, %d rejected, %zu portal requests\n", jobs, printed, failed,
              rejected, sim.requests().size());
}
